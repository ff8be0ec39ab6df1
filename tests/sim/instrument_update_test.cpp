// A logger and a bench instrument updated over a real pseudo-terminal, with
// the host side written here as the updater's steps look on the wire: the
// start command, the loader at its rate, erase, write and vectors, the
// restart, the settings written back, the clock and the data erase. Then the
// faults an updater has to live with.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "field_logger.h"
#include "host_port.h"
#include "sim/bench_instrument_device.h"
#include "sim/loader_frame.h"
#include "sim/logger_device.h"
#include "sim/pty_runner.h"

namespace {

using qsim::PtyRunner;

// The firmware images in TI text form that the devices expect and that the flash is compared
// against after each update.
const std::string kLoggerImage = std::string(QUARBSL_FIRMWARE_DIR) + "/LumoZ 2.05.txt";
const std::string kBenchImage = std::string(QUARBSL_FIRMWARE_DIR) + "/SSIX 2.05.txt";
// Restart delay given to both devices; the journal lines the tests wait for quote it as "(300
// ms)", so changing it means changing those strings too.
constexpr long kRestartMs = 300;

// The text of an answer "\r<text>\r>".
std::string Body(const std::string& answer) {
    // Strips one leading CR and a trailing "\r>" prompt, so "\rOK\r>" becomes "OK"; an answer
    // without the prompt keeps its end, so "\rOK\r" becomes "OK\r".
    std::string s = answer;
    if (!s.empty() && s[0] == '\r') s.erase(0, 1);
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\r>") == 0) s.resize(s.size() - 2);
    return s;
}

// Holds the runner that serves one device on a pseudo-terminal, plus a typed pointer to that
// device for use under the runner's lock.
template <class D>
struct Line {
    explicit Line(std::unique_ptr<D> device) {
        // The raw pointer is read before the unique_ptr is handed to the runner.
        raw = device.get();
        runner = std::make_unique<PtyRunner>(std::move(device));
        std::string error;
        // EXPECT rather than ASSERT because a constructor cannot return early; each test checks
        // started with ASSERT right after.
        started = runner->Start(&error);
        EXPECT_TRUE(started) << error;
    }
    // Each call opens a fresh host port; the tests close it by ending its scope, so a second Open
    // is a reopen after the device restarts.
    std::unique_ptr<HostPort> Open() {
        auto p = std::make_unique<HostPort>(runner->PortName());
        EXPECT_TRUE(p->Ok());
        return p;
    }
    template <class F>
    auto With(F f) {
        // The Device& that WithDevices passes is ignored and f gets the typed raw pointer instead,
        // so f runs under the same lock; f's result is returned.
        return runner->WithDevices([&](qsim::Device&) { return f(*raw); });
    }
    // Polls the runner's journal for text for up to ms and returns false on time-out.
    bool Journal(const std::string& text, int ms = 5000) {
        return PtyRunner::WaitFor([&] { return runner->Context().journal.Contains(text); }, ms);
    }
    std::unique_ptr<PtyRunner> runner;
    D* raw = nullptr;
    bool started = false;
};

// Appends the CR a command line needs and waits for the "\r>" prompt, which Body then removes.
std::string Ask(HostPort& p, const std::string& command) { return Body(p.Ask(command + "\r", "\r>")); }

// The loader conversation of an update, from the host's side.
struct LoaderSide {
    HostPort& port;
    // wide picks five hex digits for addresses instead of four, so 0x8000 is sent as "08000"
    // rather than "8000".
    bool wide;

    std::string Send(char letter, const std::string& payload) {
        // Each loader reply ends at its CR: "+\r" accepts, "-\r" refuses, and 'g' answers
        // "+21+\r".
        return port.Ask(qsim::MakeLoaderFrame(letter, payload), "\r");
    }
    std::string Address(uint32_t a) {
        char b[8];
        std::snprintf(b, sizeof b, wide ? "%05X" : "%04X", a);
        return b;
    }
    // Order matters: a CR must be answered "$\r", then "P" "#\r", before any framed command.
    // ASSERTs in these helpers leave only the helper, not the test.
    void Attach() {
        ASSERT_EQ(port.Ask("\r", "$\r"), "$\r");
        ASSERT_EQ(port.Ask("P", "#\r"), "#\r");
        ASSERT_EQ(Send('g', ""), "+21+\r");
    }
    void Erase(const qsim::FlashLayout& l) {
        // Information segments are erased first, then main memory in 512-byte steps.
        for (uint32_t i = 0; i < l.infoSegments; ++i)
            ASSERT_EQ(Send('X', Address(l.infoStart + i * l.infoSegmentSize)), "+\r");
        for (uint32_t a = l.mainStart; a < l.mainEnd;) {
            ASSERT_EQ(Send('X', Address(a)), "+\r") << std::hex << a;
            a += 512;
            // Erasing never touches 0xFA00–0xFFFF. For example, 0xF800 + 512 = 0xFA00, which jumps
            // to 0x10000.
            if (a >= 0xFA00 && a <= 0xFFFF) a = 0x10000;
        }
    }
    // Writes the image's bytes below `until` in address order, 256 a frame.
    void Write(const qsim::TiImage& image, uint32_t from = 0, uint32_t until = 0xFFFFF) {
        // next starts at an address that cannot match, so the first word written is always
        // preceded by an '@' frame.
        uint32_t next = ~0u;
        std::string words;
        auto flush = [&] {
            if (!words.empty()) {
                ASSERT_EQ(Send('W', words), "+\r");
            }
            words.clear();
        };
        for (uint32_t a = from; a < until && a < 0x100000; a += 2) {
            // The vector table is sent separately by Vectors.
            if (a >= 0xFFE0 && a < 0x10000) continue;
            // Only the even byte is checked; a negative value there marks a word the image does
            // not hold, which leaves a gap.
            if (image.bytes[a] < 0) continue;
            // A frame is closed at a gap, or when it holds 512 hex characters (128 words, 256
            // bytes).
            if (a != next || words.size() == 512) {
                flush();
                // After a full frame with no gap, no '@' is sent, because the loader advances the
                // address by itself.
                if (a != next) {
                    ASSERT_EQ(Send('@', Address(a)), "+\r");
                }
            }
            char w[8];
            // High byte first: 0x34 at a and 0x12 at a+1 give "1234".
            std::snprintf(w, sizeof w, "%02X%02X", image.bytes[a + 1] & 0xFF, image.bytes[a] & 0xFF);
            words += w;
            next = a + 2;
        }
        flush();
    }
    void Vectors(const qsim::TiImage& image) {
        std::string words;
        // All 16 vectors, 0xFFE0 to 0xFFFE, go in one 'V' frame of 64 hex characters. It is sent
        // last, and the tests then wait for the restart in the journal.
        for (uint32_t a = 0xFFE0; a < 0x10000; a += 2) {
            char w[8];
            std::snprintf(w, sizeof w, "%02X%02X", image.bytes[a + 1] & 0xFF, image.bytes[a] & 0xFF);
            words += w;
        }
        ASSERT_EQ(Send('V', words), "+\r");
    }
};

qsim::TiImage Image(const std::string& path) {
    qsim::TiImage image;
    std::string error;
    // A load failure is recorded, but the function still returns the image it has.
    EXPECT_TRUE(qsim::LoadTiTextFile(path, image, &error)) << path << ": " << error;
    return image;
}

// "set -t" and "set -d" with the host's local time, as the updater sets a logger's clock.
void SetLoggerClock(HostPort& p) {
    time_t now = time(nullptr);
    tm t{};
    // Host local time; fields are unpadded, so 9:05:03 is sent as "set -t 9:5:3".
    localtime_r(&now, &t);
    char cmd[48];
    std::snprintf(cmd, sizeof cmd, "set -t %d:%d:%d", t.tm_hour, t.tm_min, t.tm_sec);
    EXPECT_EQ(Ask(p, cmd), "OK");
    std::snprintf(cmd, sizeof cmd, "set -d %d-%d-%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    EXPECT_EQ(Ask(p, cmd), "OK");
}

// Each word is read as "get -<word>" before the boot and written back as "set -<word> <value>"
// after the restart.
const std::vector<std::string> kLoggerWords = {"i",    "devid",  "report",  "depth", "lat",   "long",  "tz",
                                               "site", "sn",     "w",       "padc",  "ports", "trait", "r",
                                               "rch",  "rsch",   "data",    "build", "adc30", "adc15", "apn",
                                               "user", "passwd", "authkey", "host",  "ipport"};

qsim::LoggerConfig FieldLogger() { return testdevices::FieldLogger(kLoggerImage, kRestartMs); }

template <class D>
std::unique_ptr<D> Loaded(std::unique_ptr<D> d) {
    std::string error;
    EXPECT_TRUE(d->LoadExpectedImage(&error)) << error;
    return d;
}

std::vector<std::string> EndStateAfterUpdate(qsim::UpdatableInstrument& d, const qsim::TiImage& image) {
    std::string report;
    // The flash must match the image with zero differences before the device's end-state lines are
    // taken.
    EXPECT_EQ(d.GetFlash().Compare(image, &report), 0u) << report;
    return d.EndState();
}

TEST(InstrumentUpdate, LoggerComesBackWithNewFirmwareItsSettingsClockAndNoData) {
    Line<qsim::LoggerDevice> line(Loaded(std::make_unique<qsim::LoggerDevice>(FieldLogger())));
    ASSERT_TRUE(line.started);
    const qsim::TiImage image = Image(kLoggerImage);
    std::map<std::string, std::string> saved;
    {
        auto p = line.Open();
        ASSERT_EQ(Ask(*p, "get -ver"), "LUMOZ 2.04");
        for (const std::string& w : kLoggerWords) saved[w] = Ask(*p, "get -" + w);
        // The boot answer "\rOK\r" has no prompt, so the raw port Ask is used rather than Ask.
        ASSERT_EQ(p->Ask("boot KRAW\r", "OK\r"), "\rOK\r");
        LoaderSide loader{*p, false};  // type 3: 16-bit addresses, loader at 9600
        loader.Attach();
        loader.Erase(line.With([](qsim::LoggerDevice& d) { return d.Row().layout; }));
        loader.Write(image);
        loader.Vectors(image);
    }
    ASSERT_TRUE(line.Journal("restarting into new firmware 2.05 (300 ms)"));
    {
        auto p = line.Open();
        // Commands are sent only once the device no longer reports itself restarting.
        ASSERT_TRUE(PtyRunner::WaitFor(
            [&] { return !line.With([](qsim::LoggerDevice& d) { return d.Restarting(); }); }, 5000));
        ASSERT_EQ(Ask(*p, "get -ver"), "LUMOZ 2.05");
        EXPECT_EQ(Ask(*p, "get -site"), "");  // the information memory was erased
        EXPECT_EQ(Ask(*p, "get -i"), "LUMOZ");
        EXPECT_EQ(Ask(*p, "post -init"), "Code Good!");
        for (const auto& [word, value] : saved) {
            std::string v = value.rfind("OK\r", 0) == 0 ? value.substr(3) : value;  // radio values
            // Only the answer's start is checked, since it must begin with "OK".
            EXPECT_EQ(Ask(*p, "set -" + word + " " + v).find("OK"), 0u) << word;
        }
        SetLoggerClock(*p);
        EXPECT_EQ(Ask(*p, "yes"), "OK");
    }
    // The result is ignored; this only gives the device up to 5 s to register that the port
    // closed.
    line.Journal("line: host closed the port");
    const auto state = line.With([&](qsim::LoggerDevice& d) { return EndStateAfterUpdate(d, image); });
    ASSERT_EQ(state.size(), 4u);
    EXPECT_EQ(state[0], "firmware LUMOZ 2.05, post -init answered Code Good!");
    EXPECT_EQ(state[1], "settings as at start");
    EXPECT_EQ(state[2], "clock within a second of local time");
    EXPECT_EQ(state[3], "data erased");
}

qsim::BenchConfig FieldBench() {
    qsim::BenchConfig c;
    c.kindWord = "SSIX";
    c.version = "2.03";
    c.settings = qsim::BenchSettingsFor("SSIX");
    // With loginLocks set, "get -sn" answers ERROR until the service login succeeds.
    c.loginLocks = true;
    c.firmware.expectImage = kBenchImage;
    c.firmware.restartMs = kRestartMs;
    return c;
}

// The settings a type-15 updater captures and writes back.
const std::vector<std::string> kBenchWords = {"sn", "config", "pvuser", "tadj"};

TEST(InstrumentUpdate, BenchInstrumentNeedsItsLoginAndItsLoaderRate) {
    Line<qsim::BenchInstrument> line(Loaded(std::make_unique<qsim::BenchInstrument>(FieldBench())));
    ASSERT_TRUE(line.started);
    const qsim::TiImage image = Image(kBenchImage);
    std::map<std::string, std::string> saved;
    std::vector<std::string> users, eqns;
    {
        auto p = line.Open();
        ASSERT_EQ(Ask(*p, "get -ver"), "SSIX 2.03");
        EXPECT_EQ(Ask(*p, "get -sn"), "ERROR");  // locked until the service login
        EXPECT_EQ(Ask(*p, "login *1234"), "ERROR");
        ASSERT_EQ(Ask(*p, "login *6905"), "OK");
        for (const std::string& w : kBenchWords) saved[w] = Ask(*p, "get -" + w);
        // "get -user" and "get -eqn" return a count; each entry is then read by its index and
        // written back by the same index after the update.
        for (int i = 0, n = std::stoi(Ask(*p, "get -user")); i < n; ++i)
            users.push_back(Ask(*p, "get -user " + std::to_string(i)));
        for (int i = 0, n = std::stoi(Ask(*p, "get -eqn")); i < n; ++i)
            eqns.push_back(Ask(*p, "get -eqn " + std::to_string(i)));
        ASSERT_EQ(p->Ask("boot KRAW\r", "OK\r"), "\rOK\r");

        // The loader talks at 57600 now: at 9600 it hears nothing.
        p->Write("\r");
        // Only the device's journal shows the lost bytes, because the host hears nothing at the
        // wrong rate.
        ASSERT_TRUE(line.Journal("bytes lost at the wrong rate (host 9600, device 57600)"));
        p->SetRate(B57600);
        // This loader takes five-digit addresses.
        LoaderSide loader{*p, true};
        loader.Attach();
        loader.Erase(line.With([](qsim::BenchInstrument& d) { return d.Row().layout; }));
        loader.Write(image);
        loader.Vectors(image);
    }
    ASSERT_TRUE(line.Journal("restarting into new firmware 2.05 (300 ms)"));
    {
        auto p = line.Open();
        ASSERT_TRUE(PtyRunner::WaitFor(
            [&] { return !line.With([](qsim::BenchInstrument& d) { return d.Restarting(); }); }, 5000));
        ASSERT_EQ(Ask(*p, "get -ver"), "SSIX 2.05");
        ASSERT_EQ(Ask(*p, "login *6905"), "OK");  // the restart logged it out
        EXPECT_EQ(Ask(*p, "get -sn"), "");
        EXPECT_EQ(Ask(*p, "get -lang"), "1");  // not in the information memory
        EXPECT_EQ(Ask(*p, "post"), "Code Good!");
        for (const auto& [word, value] : saved)
            EXPECT_EQ(Ask(*p, "set -" + word + " " + value), "OK") << word;
        for (size_t i = 0; i < users.size(); ++i)
            EXPECT_EQ(Ask(*p, "set -user " + std::to_string(i) + " " + users[i]), "OK");
        for (size_t i = 0; i < eqns.size(); ++i)
            EXPECT_EQ(Ask(*p, "set -eqn " + std::to_string(i) + " " + eqns[i]), "OK");
        // The clock is set as one "set -sec" value rather than as time and date.
        EXPECT_EQ(Ask(*p, "set -sec " + std::to_string(qsim::LocalQuarSecondsNow())), "OK");
        EXPECT_EQ(Ask(*p, "yes"), "OK");
        EXPECT_EQ(Ask(*p, "logout"), "OK");
    }
    const auto state = line.With([&](qsim::BenchInstrument& d) { return EndStateAfterUpdate(d, image); });
    ASSERT_EQ(state.size(), 4u);
    EXPECT_EQ(state[0], "firmware SSIX 2.05, post answered Code Good!");
    EXPECT_EQ(state[1], "settings as at start");
    EXPECT_EQ(state[2], "clock within a second of local time");
    EXPECT_EQ(state[3], "data erased");
}

}  // namespace
