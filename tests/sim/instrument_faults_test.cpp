// The simulated instruments' fault switches and the states an updater finds
// them in, over a real pseudo-terminal; and the stand-in images they are
// updated with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host_port.h"
#include "sim/bench_instrument_device.h"
#include "sim/loader_frame.h"
#include "sim/logger_device.h"
#include "sim/pty_runner.h"
#include "temp_dir.h"

namespace {

using qsim::PtyRunner;

// Every call to Open makes a new host connection to the same simulator, so a test ends a
// connection just by letting the returned port be destroyed, which closes it.
struct Sim {
    std::unique_ptr<PtyRunner> runner;
    // Polls the runner's shared journal until the text appears or ms pass, and returns whether it
    // appeared.
    bool Journal(const std::string& text, int ms = 5000) {
        return PtyRunner::WaitFor([&] { return runner->Context().journal.Contains(text); }, ms);
    }
    std::unique_ptr<HostPort> Open() { return std::make_unique<HostPort>(runner->PortName()); }
};

// A device made by the tool's factory from option words ("name" or "name=value").
Sim Start(const std::string& kind, const std::vector<std::string>& words) {
    // Each word is split at its first '=': "battery=9" sets battery to "9", while a bare
    // "no-loader" finds no '=' and is set with an empty value.
    qsim::Options o;
    for (const std::string& w : words) {
        size_t eq = w.find('=');
        o.Set(w.substr(0, eq), eq == std::string::npos ? "" : w.substr(eq + 1));
    }
    const qsim::KindInfo* info = qsim::KindRegistry::Instance().Find(kind);
    EXPECT_NE(info, nullptr) << kind;
    std::string error;
    std::unique_ptr<qsim::Device> d = info->make(o, error);
    EXPECT_NE(d, nullptr) << error;
    // The runner takes ownership of the device; starting it opens the pseudo-terminal whose name
    // Open uses.
    Sim s{std::make_unique<PtyRunner>(std::move(d))};
    EXPECT_TRUE(s.runner->Start(&error)) << error;
    return s;
}

// The device kind and its option words pick the device and its switches. The command is sent as
// is, and the raw reply is read until the `until` text appears. The reply must then equal the
// answer exactly, so nothing may come before the terminator.
struct Row {
    const char* kind;
    std::vector<std::string> options;
    const char* command;
    const char* until;
    const char* answer;  // the raw answer
};

TEST(InstrumentFaults, SwitchesShowInTheAnswers) {
    const Row rows[] = {
        {"logger", {}, "boot KRAW\r", "\r", "\rOK\r"},
        {"logger", {"no-loader"}, "boot KRAW\r", ">", "\rQuarBSL MISSING\r>"},
        {"logger", {"refuse-boot"}, "boot KRAW\r", ">", "\rERROR\r>"},
        {"logger", {}, "boot KRAM\r", ">", "\rERROR\r>"},
        {"logger", {"loader-waiting"}, "get -ver\r", "\r", "$\r"},
        {"logger", {"loader-connected"}, "get -ver\r", "+\r", "+21+\r"},
        {"logger", {"loader-connected"}, "boot KRAW\r", "\r", "?\r"},
        {"logger", {"dataflash-fail"}, "yes\r", ">", "\rDataFlash FAIL\r>"},
        {"logger", {"corrupt-post"}, "post -init\r", ">", "\rCode Corrupt!\r>"},
        {"logger", {"battery=9"}, "get -batt\r", ">", "\r9\r>"},
        {"logger", {"kind=VT", "version=1.02"}, "get -ver\r", ">", "\rVT 1.02\r>"},
        {"bench", {}, "post\r", ">", "\rCode Good!\r>"},
        {"bench", {}, "get -sn\r", ">", "\rERROR\r>"},  // SSIX: locked until the service login
        {"bench", {"login-open"}, "get -sn\r", ">", "\rBX-1001\r>"},
        {"bench", {"bench-kind=ISX"}, "ping -stat\r", ">", "\r-1\r>"},
        {"bench", {"bench-kind=ISX", "test-running=2"}, "ping -stat\r", ">", "\r2\r>"},
        {"bench", {"bench-kind=ISX"}, "set -act 30\r", ">", "\rOK\r>"},
        {"bench", {"bench-kind=ISX", "dataflash-fail"}, "yes\r", ">", "\rDataFlash FAIL\r>"},
        {"bench", {"bench-kind=SSIXOPT", "bench-version=3.01"}, "get -ver\r", ">", "\rSSIXOPT 3.01\r>"},
    };
    // Each row starts a fresh simulator, so no switch or loader state carries over from one row to
    // the next.
    for (const Row& r : rows) {
        Sim s = Start(r.kind, r.options);
        auto p = s.Open();
        ASSERT_TRUE(p->Ok());
        EXPECT_EQ(p->Ask(r.command, r.until), r.answer) << r.kind << " " << r.command;
    }
}

// A waiting loader that the host lets go of gives way to the old
// application at once: no restart, no new version.
TEST(InstrumentFaults, AWaitingLoaderGivesWayToTheApplication) {
    Sim s = Start("logger", {"loader-waiting"});
    // The temporary port closes at the end of this statement, which is the host letting go of the
    // waiting loader.
    s.Open()->Ask("get -ver\r", "$\r");
    ASSERT_TRUE(s.Journal("loader: application started"));
    EXPECT_EQ(s.Open()->Ask("get -ver\r", ">"), "\rLUMOZ 2.04\r>");
    EXPECT_FALSE(s.runner->Context().journal.Contains("restarting"));
}

// Builds one loader frame from a command letter and its text payload.
std::string Frame(char letter, const std::string& payload) { return qsim::MakeLoaderFrame(letter, payload); }

// The loader erases the main flash's first segment and writes a vector
// table: enough for new firmware to start when the host lets go.
void LoadVectorsOnly(HostPort& p, const std::string& firstSegment) {
    ASSERT_EQ(p.Ask(Frame('X', firstSegment), "\r"), "+\r");
    // The payload is fifteen groups of four 'F's followed by "2100", 64 characters in all, which
    // makes sixteen four-character groups.
    ASSERT_EQ(p.Ask(Frame('V', std::string(15 * 4, 'F') + "2100"), "\r"), "+\r");
}

TEST(InstrumentFaults, AnUpdateCutBeforeTheVectorsIsFoundInTheLoaderAt9600) {
    // With restart-ms=0 the restart into new firmware happens at once, so the journal line shows
    // "(0 ms)".
    Sim s = Start("bench", {"login-open", "restart-ms=0"});  // SSIX: loader at 57600
    {
        auto p = s.Open();
        ASSERT_EQ(p->Ask("boot KRAW\r", "OK\r"), "\rOK\r");
        // The rate changes only after the application has answered OK to the boot command, because
        // the application talks at 9600 and the loader talks at 57600.
        p->SetRate(B57600);
        ASSERT_EQ(p->Ask("\r", "$\r"), "$\r");
        ASSERT_EQ(p->Ask("P", "#\r"), "#\r");
        ASSERT_EQ(p->Ask(Frame('X', "02100"), "\r"), "+\r");
    }  // the host goes away in the middle
    // Only the first segment was erased before the port closed, so the loader keeps the connection
    // and goes back to the 9600 line rate.
    ASSERT_TRUE(s.Journal("loader: left without vectors; still connected"));
    ASSERT_TRUE(s.Journal("line rate 9600"));
    {
        // A HostPort always starts at 9600, so this run talks at the rate the loader fell back to.
        auto p = s.Open();  // the next run, at 9600
        EXPECT_EQ(p->Ask("get -ver\r", "+\r"), "+21+\r");
        EXPECT_EQ(p->Ask("boot KRAW\r", "\r"), "?\r");
        LoadVectorsOnly(*p, "02100");
    }
    ASSERT_TRUE(s.Journal("restarting into new firmware 2.05 (0 ms)"));
    EXPECT_EQ(s.Open()->Ask("get -ver\r", ">"), "\rSSIX 2.05\r>");
}

TEST(InstrumentFaults, TheFirstConnectionsAfterTheRestartGoUnanswered) {
    Sim s =
        Start("logger", {"loader-connected", "quiet-after-restart=2", "restart-ms=0", "new-version=2.06"});
    // The port is destroyed at the end of the statement, and that release is what starts the
    // restart.
    LoadVectorsOnly(*s.Open(), "1100");
    ASSERT_TRUE(s.Journal("restarting into new firmware 2.06 (0 ms)"));
    // With quiet-after-restart=2 the device ignores two connections, and the journal counts them
    // down from "1 more" to "0 more".
    for (const char* left : {"1 more", "0 more"}) {
        // The port only writes and then closes. The check on Sent afterwards shows that nothing
        // was answered.
        s.Open()->Write("get -ver\r");
        ASSERT_TRUE(s.Journal("quiet after the restart: bytes ignored"));
        ASSERT_TRUE(s.Journal(std::string("a connection after the restart went unanswered; ") + left));
    }
    EXPECT_EQ(s.runner->Sent().find("LUMOZ"), std::string::npos);
    // The third connection is answered, and the reply carries the version set by new-version.
    EXPECT_EQ(s.Open()->Ask("get -ver\r", ">"), "\rLUMOZ 2.06\r>");
}

// Reads the whole file as bytes. A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(StandInImages, CommittedInstrumentImagesAreWhatTheGeneratorWrites) {
    const TempDir dir("quarbsl-standin");
    const std::pair<const char*, const char*> images[] = {
        {QUARBSL_STANDIN_LOGGER_FILE, QUARBSL_STANDIN_LOGGER_ARGS_FILE},
        {QUARBSL_STANDIN_BENCH_FILE, QUARBSL_STANDIN_BENCH_ARGS_FILE},
    };
    for (const auto& [file, argsFile] : images) {
        const std::string out = dir.File(file);
        // Runs the generator with its output in the temporary directory. Each non-empty line of
        // the args file is added as one single-quoted argument.
        std::string cmd = std::string("'") + QUARBSL_GEN_FIRMWARE + "' --out '" + out + "'";
        std::ifstream args(argsFile);
        for (std::string a; std::getline(args, a);)
            if (!a.empty()) cmd += " '" + a + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        // The generated file must match the committed copy byte for byte.
        EXPECT_TRUE(ReadFile(out) == ReadFile(std::string(QUARBSL_FIRMWARE_DIR) + "/" + file))
            << "firmware/" << file << " differs from the generator's output; rebuild target regen-firmware";
    }
}

}  // namespace
