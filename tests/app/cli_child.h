// quarbsl-cli run as a child process against simulated sensors on
// pseudo-terminals, as users meet it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/pty_runner.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"

namespace clitest {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool FileExists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// A reader with a sensor whose settings all differ from the defaults a
// blank sensor comes up with, so that each lost value shows.
struct Bench {
    qsim::ReaderConfig reader;
    qsim::SensorConfig sensor;
    qsim::LineOptions line;
    std::unique_ptr<qsim::PtyRunner> runner;
    qsim::SdiSensor* sdi = nullptr;

    Bench() {
        sensor.address = '3';
        sensor.serial = "0755501";
    }
    ~Bench() {
        if (runner) runner->Stop();
    }
    // False (with the reason) when the simulator did not start.
    bool Start(std::string* error) {
        auto head = std::make_unique<qsim::Reader>(reader);
        sdi = static_cast<qsim::SdiSensor*>(head->Attach(std::make_unique<qsim::SdiSensor>(sensor)));
        runner = std::make_unique<qsim::PtyRunner>(std::move(head), line);
        return runner->Start(error);
    }
    qsim::SensorConfig Live() {
        return runner->WithDevices([&](qsim::Device&) { return sdi->Config(); });
    }
    size_t FlashDifferences(const std::string& firmware, std::string* report) {
        qsim::TiImage image;
        std::string error;
        if (!qsim::LoadTiTextFile(firmware, image, &error)) {
            *report = error;
            return 1;
        }
        return runner->WithDevices([&](qsim::Device&) { return sdi->GetFlash().Compare(image, report); });
    }
};

// Every setting of a sensor as it was.
inline bool SameSettings(const qsim::SensorConfig& a, const qsim::SensorConfig& b) {
    return a.address == b.address && a.serial == b.serial && a.calX4 == b.calX4 && a.calXa == b.calXa;
}

struct CliRun {
    int status;  // the exit status; 128 + n after signal n
    std::string out;
    std::string err;
};

// Runs program with args as a child, its output and errors into files in
// folder; `during` runs while it does (it may signal the child).
inline CliRun RunChild(const std::string& program, std::vector<std::string> args, const std::string& folder,
                       const std::function<void(pid_t)>& during = nullptr) {
    const std::string out = folder + "/cli.out", err = folder + "/cli.err";
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(99);
        ::execv(program.c_str(), argv.data());
        ::_exit(98);
    }
    if (child > 0 && during) during(child);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return {-1, "", "fork or wait failed"};
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, ReadFile(out), ReadFile(err)};
}

}  // namespace clitest
