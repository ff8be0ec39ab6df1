// The instrument product as built: quarbsl-cli carrying a logger image,
// run as a process against the simulated logger. A whole update, the run
// that finishes an update cut during the write (a new process on the logger
// as the cut left it), the listing of the carried image and the help text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/productconfig.h"
#include "cli_process.h"
#include "sim/logger_device.h"
#include "sim/pty_runner.h"

namespace {

const char kCli[] = QUARBSL_CLI_PATH;
const char kFirmware[] = QUARBSL_TEST_FIRMWARE;

using clitest::CliRun;
using clitest::ReadFile;

CliRun RunCli(const std::string& folder, std::vector<std::string> args) {
    return clitest::RunProcess(kCli, folder, std::move(args));
}

struct InstrumentProductTest : ::testing::Test {
    std::string folder;
    std::unique_ptr<qsim::PtyRunner> runner;
    qsim::LoggerDevice* logger = nullptr;

    void SetUp() override {
        char tmpl[] = "/tmp/quarbsl-product-XXXXXX";
        folder = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        if (runner) runner->Stop();
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    void StartLogger() {
        qsim::LoggerConfig c;
        c.name = "NORTH12";
        c.site = "Upper Meadow";
        c.serial = "LZ-2044913";
        c.records = 500;
        c.firmware.expectImage = kFirmware;
        c.firmware.restartMs = 300;
        auto d = std::make_unique<qsim::LoggerDevice>(c);
        std::string error;
        ASSERT_TRUE(d->LoadExpectedImage(&error)) << error;
        logger = d.get();
        runner = std::make_unique<qsim::PtyRunner>(std::move(d));
        ASSERT_TRUE(runner->Start(&error)) << error;
    }
    std::vector<std::string> EndState() {
        return runner->WithDevices([&](qsim::Device&) { return logger->EndState(); });
    }
    CliRun Update() { return RunCli(folder, {"--port", runner->PortName(), "--work-folder", folder}); }
};

}  // namespace

TEST_F(InstrumentProductTest, UpdatesTheLoggerItCarriesTheImageOf) {
    StartLogger();
    const CliRun r = Update();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Successfully updated firmware in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Connecting to LumoZ..."), std::string::npos) << r.out;
    const std::vector<std::string> end = EndState();
    ASSERT_EQ(end.size(), 4u);
    EXPECT_EQ(end[0], "firmware LUMOZ 2.05, post -init answered Code Good!");
    EXPECT_EQ(end[1], "settings as at start");
    EXPECT_EQ(end[2], "clock within a second of local time");
    EXPECT_EQ(end[3], "data erased");
}

TEST_F(InstrumentProductTest, ARunCutDuringTheWriteIsFinishedByTheNextRun) {
    StartLogger();
    // The loader leaves the tenth frame of the write unanswered; while the
    // updater waits for that answer, the cable is pulled.
    ASSERT_TRUE(runner->Context().faults.AddSilence("bsl.W:10:1"));
    std::thread puller([&] {
        qsim::PtyRunner::WaitFor([&] { return runner->Context().journal.Contains("silent at W"); }, 60000);
        runner->PullCable();
    });
    const CliRun first = Update();
    puller.join();
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    EXPECT_NE(first.err.find("Firmware Upload Error"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("is incomplete; its settings are saved in"), std::string::npos) << first.err;
    EXPECT_TRUE(runner->WithDevices([&](qsim::Device&) { return logger->InLoader(); }));

    runner->PlugIn();
    const CliRun second = Update();
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(second.out.find("Saving settings"), std::string::npos) << second.out;
    const std::vector<std::string> end = EndState();
    ASSERT_EQ(end.size(), 4u);
    EXPECT_EQ(end[0], "firmware LUMOZ 2.05, post -init answered Code Good!");
    EXPECT_EQ(end[1], "settings as at start");
}

TEST_F(InstrumentProductTest, DumpsTheCarriedImageAndNamesTheInstrumentInItsHelp) {
    const std::string listing = folder + "/image.txt";
    CliRun r = RunCli(folder, {"--work-folder", folder, "--dump-image", listing});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = ReadFile(listing);
    // The logger image's records: code from 0x1100, the segment at 0xFE00.
    EXPECT_EQ(text.rfind("@01100\n", 0), 0u) << text.substr(0, 400);
    EXPECT_NE(text.find("@0FE00\n"), std::string::npos);

    r = RunCli(folder, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Updates the firmware of the LumoZ connected to a comm port"), std::string::npos) << r.out;
    EXPECT_STREQ(product::kProduct.deviceName, "LumoZ");
    EXPECT_STREQ(product::kProduct.versionFinderPath, "/versionfinder/LumoZ-Firmware.html");
}
