// A facade talking to a chain of simulated devices over a real
// pseudo-terminal, with its log in a file of its own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "diag/quarlog.h"
#include "facade/quar_protocol.h"
#include "serial/clock.h"
#include "serial/quarserial.h"
#include "sim/bench_instrument_device.h"
#include "sim/pty_runner.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"
#include "temp_dir.h"
#include "virtual_clock.h"

class FacadeRig {
public:
    explicit FacadeRig(std::unique_ptr<qsim::Device> chain) : runner_(std::move(chain)) {
        logPath_ = dir_ + "/facade.errors.txt";
        log_ = std::make_unique<QuarLog>(logPath_.c_str(), LogLevel::Detail, true);
        started_ = runner_.Start(nullptr);
        NewRun();
    }
    ~FacadeRig() {
        qp_.reset();
        runner_.Stop();
    }

    // The facade of a new program run: nothing captured in memory.
    Quar_protocol& NewRun() {
        qp_.reset();
        qp_ = std::make_unique<Quar_protocol>(log_.get());
        return *qp_;
    }

    bool Started() const { return started_; }
    Quar_protocol& Qp() { return *qp_; }
    qsim::PtyRunner& Runner() { return runner_; }
    const std::string& PortName() const { return runner_.PortName(); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& Dir() const { return dir_; }

    FacadeResult Connect() {
        DeviceInfo info{};
        return qp_->QPConnect(runner_.PortName().c_str(), 2, 3, &info);
    }

    std::string Log() const { return Slurp(logPath_); }
    bool Logged(const std::string& line) const { return Log().find(line) != std::string::npos; }

    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    template <class D, class F>
    auto With(F f) {
        return runner_.WithDevices([&](qsim::Device& head) { return f(static_cast<D&>(head)); });
    }

private:
    qsim::PtyRunner runner_;
    // Waits the simulator is sure to leave unanswered pass at once; every
    // wait first lets it take in and answer what the host has written.
    testclock::QuietFarEndClock clock_{[this](unsigned ms, const std::function<bool()>& hostWaitsForNothing) {
        return runner_.SkipIfQuiet(ms, hostWaitsForNothing);
    }};
    ScopedClock useClock_{clock_};
    TempDir folder_{"quar_facade"};
    std::string dir_ = folder_.Path();
    std::string logPath_;
    std::unique_ptr<QuarLog> log_;
    std::unique_ptr<Quar_protocol> qp_;
    bool started_ = false;
};

// A sensor behind the reader on a rig's line, and what the sensor sequence
// does around the facade: the reader into relaying and out again, and the
// erase of the sensor's information memory that an update does.
struct SensorOnReader {
    static std::unique_ptr<qsim::Device> Chain(const qsim::SensorConfig& sc) {
        auto reader = std::make_unique<qsim::Reader>(qsim::ReaderConfig{});
        reader->Attach(std::make_unique<qsim::SdiSensor>(sc));
        return reader;
    }
    FacadeRig& rig;

    qsim::SensorConfig Live() {
        return rig.With<qsim::Reader>(
            [](qsim::Reader& r) { return static_cast<qsim::SdiSensor*>(r.Downstream())->Config(); });
    }
    // The sensor's ticks make it notice its loader start and stop, here
    // rather than whenever the simulator's thread gets to it. True when the
    // first calibration went with the erase.
    bool Wipe() {
        rig.With<qsim::Reader>([](qsim::Reader& r) {
            auto* s = static_cast<qsim::SdiSensor*>(r.Downstream());
            s->GetLoader().Start();
            s->Tick();
            s->GetFlash().EraseSegment(0x1000);
            s->GetLoader().Stop();
            s->Tick();
        });
        return Live().calX4.empty();
    }
    void Relay() {
        int written = 0;
        rig.Qp().Port().QSWrite("[", 1, &written);
        SleepMs(50);
        rig.Qp().deviceType = kDeviceTypeDigitalSensor;
    }
    void Leave() {
        int written = 0;
        rig.Qp().Port().QSWrite("`", 1, &written);
        SleepMs(50);
        rig.Qp().QPDisconnect(false);
    }
};

inline std::unique_ptr<qsim::Device> Bench(const std::string& kind, const std::string& version) {
    qsim::BenchConfig c;
    c.kindWord = kind;
    c.version = version;
    c.settings = qsim::BenchSettingsFor(kind);
    return std::make_unique<qsim::BenchInstrument>(c);
}

// RFC 4648 Base64, as the instruments keep their user records.
inline std::string Base64(const std::string& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? abc[v & 63] : '=';
    }
    return out;
}

// A new program run in a process of its own: connect, restore from the file
// and, with verify, read the settings back. The result is the first one
// that was not 1, carried by the exit status.
inline int RestoreInNewProcess(const std::string& port, const std::string& path, bool verify = false) {
    pid_t child = fork();
    if (child == 0) {
        // The test's clock asks the simulator's thread, which the child does
        // not have: the child waits in real time on the line the parent serves.
        ScopedClock real(SystemClock());
        Quar_protocol qp(nullptr);
        DeviceInfo info{};
        FacadeResult r = qp.QPConnect(port.c_str(), 2, 3, &info);
        if (!r.Failed()) r = qp.QPRestoreInfo(path.c_str(), nullptr);
        if (verify && r == FacadeResult::Done()) r = qp.QPVerifyRestore();
        qp.QPDisconnect(false);
        const int code = r.Code();
        _exit(code == 1 ? 0 : code < 0 && code > -250 ? -code : 250);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 250;
    const int code = WEXITSTATUS(status);
    return code == 0 ? 1 : -code;
}
