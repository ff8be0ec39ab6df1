// Several sensors updated by one run of quarbsl-cli, each on its own
// pseudo-terminal with its own simulated reader: one device's trouble never
// touches the others, each keeps its own log and settings file, and a
// device cut short in a batch is finished by a later run of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/batch.h"
#include "app/cli_child.h"
#include "temp_dir.h"

namespace {

const char kFirmware[] = QUARBSL_TEST_FIRMWARE;
const char kCli[] = QUARBSL_CLI_PATH;
const char kLogName[] = "/ORBIS 62 Sensor Firmware Updater.errors.txt";

using clitest::FileExists;
using clitest::ReadFile;

struct BatchFixture : ::testing::Test {
    TempDir temp{"quarbsl-batch"};
    const std::string folder = temp.Path();
    std::vector<std::unique_ptr<clitest::Bench>> benches;
    std::vector<qsim::SensorConfig> before;

    // The settings file of device i, named after its sensor's serial number.
    std::string SettingsFile(size_t i) const {
        return DeviceFolder(i) + "/ORBIS 62 Sensor " + benches[i]->sensor.serial + ".settings.txt";
    }
    // n benches, each sensor with its own serial number and address.
    void Make(int n) {
        for (int i = 0; i < n; ++i) {
            benches.push_back(std::make_unique<clitest::Bench>());
            benches.back()->sensor.serial = "07555" + std::to_string(10 + i);
            benches.back()->sensor.address = static_cast<char>('3' + i);
        }
    }
    void StartAll() {
        for (auto& b : benches) {
            std::string error;
            ASSERT_TRUE(b->Start(&error)) << error;
            before.push_back(b->Live());
        }
    }
    std::string Port(size_t i) const { return benches[i]->runner->PortName(); }
    std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
        for (size_t i = 0; i < benches.size(); ++i) extra.insert(extra.end(), {"--port", Port(i)});
        extra.insert(extra.end(), {"--work-folder", folder});
        return extra;
    }
    std::string DeviceFolder(size_t i) const { return app::DeviceWorkFolder(folder, Port(i)); }

    void ExpectUpdated(size_t i) {
        SCOPED_TRACE("device " + std::to_string(i) + " on " + Port(i));
        benches[i]->ExpectLoaded(kFirmware, before[i]);
        EXPECT_FALSE(FileExists(SettingsFile(i)));
    }
    // Each device's log is its own: it names its sensor's serial number and
    // no other's.
    void ExpectOwnLogs() {
        for (size_t i = 0; i < benches.size(); ++i) {
            const std::string log = ReadFile(DeviceFolder(i) + kLogName);
            ASSERT_FALSE(log.empty()) << DeviceFolder(i);
            for (size_t j = 0; j < benches.size(); ++j) {
                if (j == i) continue;
                EXPECT_EQ(log.find(before[j].serial), std::string::npos) << i << " holds " << j;
            }
        }
    }
    // The line of text that mentions port in text, from its summary row.
    static std::string SummaryRow(const std::string& text, const std::string& port) {
        const size_t header = text.find("Port");
        const size_t at = text.find("\n" + port + " ", header);
        if (header == std::string::npos || at == std::string::npos) return std::string();
        return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    }
};

}  // namespace

TEST_F(BatchFixture, ALowBatteryStopsOnlyItsOwnDevice) {
    Make(3);
    benches[1]->reader.battery = 5;
    StartAll();
    const clitest::CliRun run = clitest::RunProcess(kCli, folder, Args());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    ExpectUpdated(0);
    ExpectUpdated(2);
    std::string report;
    EXPECT_NE(benches[1]->FlashDifferences(kFirmware, &report), 0u) << "the low-battery sensor was written";
    EXPECT_TRUE(clitest::SameSettings(benches[1]->Live(), before[1]));
    ExpectOwnLogs();
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(FileExists(SettingsFile(i)));
    EXPECT_NE(ReadFile(DeviceFolder(1) + kLogName).find("battery"), std::string::npos);

    // Without a terminal every event line names its port; then the summary.
    EXPECT_NE(run.out.find(Port(1) + ": --- "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(Port(0) + ": [100%] Successfully updated firmware in "), std::string::npos)
        << run.out;
    EXPECT_NE(SummaryRow(run.out, Port(0)).find("yes"), std::string::npos) << run.out;
    EXPECT_NE(SummaryRow(run.out, Port(0)).find("updated"), std::string::npos) << run.out;
    // The device that failed is named by its failure, with the reason and what to do.
    EXPECT_NE(SummaryRow(run.out, Port(1)).find("not updated: Batteries Too Low [battery-low]"),
              std::string::npos)
        << run.out;
    EXPECT_NE(
        run.out.find(Port(1) + ":   the battery power of the Sendra is 5 %, below the 10 % an update needs. "
                               "Replace the batteries, then run quarbsl-cli again."),
        std::string::npos)
        << run.out;
    EXPECT_NE(SummaryRow(run.out, Port(2)).find(before[2].serial), std::string::npos) << run.out;
}

// The stream of a batch read as a program reads it; the device whose line
// was cut mid-write is then finished by a single run in a new process.
TEST_F(BatchFixture, CutMidWriteOnOnePortThenThatDeviceAlone) {
    Make(3);
    benches[2]->line.pullAfter = 6000;
    StartAll();
    const clitest::CliRun run = clitest::RunProcess(kCli, folder, Args({"--json"}));
    ASSERT_TRUE(benches[2]->runner->CablePulled());
    EXPECT_EQ(run.status, 1) << run.err;

    std::map<std::string, int> results;
    std::vector<nlohmann::json> summaries;
    std::istringstream lines(run.out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(event.is_object()) << "not a JSON object: " << line;
        ASSERT_TRUE(event.contains("time") && event.contains("port") && event.contains("event")) << line;
        EXPECT_TRUE(summaries.empty()) << "an event after the summary: " << line;
        if (event["event"] == "result") ++results[event["port"].get<std::string>()];
        if (event["event"] == "summary") summaries.push_back(event);
    }
    EXPECT_GT(count, 30);
    EXPECT_EQ(results.size(), 3u);
    for (const auto& [port, n] : results) EXPECT_EQ(n, 1) << port;
    ASSERT_EQ(summaries.size(), 1u);
    const nlohmann::json& devices = summaries[0]["devices"];
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(summaries[0]["exitStatus"], 1);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(devices[i]["port"], Port(i));
        EXPECT_EQ(devices[i]["serialNumber"], before[i].serial);
        EXPECT_EQ(devices[i]["outcome"], i == 2 ? "notUpdated" : "updated");
        EXPECT_EQ(devices[i]["incompleteFirmware"], i == 2);
        EXPECT_EQ(devices[i]["needsAnotherRun"], i == 2);
    }
    EXPECT_NE(run.err.find("Needs another run"), std::string::npos) << run.err;  // human text on stderr
    ExpectUpdated(0);
    ExpectUpdated(1);
    ExpectOwnLogs();
    const std::string kept = ReadFile(SettingsFile(2));
    EXPECT_NE(kept.find(before[2].serial), std::string::npos) << kept;
    EXPECT_NE(kept.find(before[2].calXa), std::string::npos) << kept;

    benches[2]->runner->PlugIn();
    const clitest::CliRun alone =
        clitest::RunProcess(kCli, folder, {"--port", Port(2), "--work-folder", folder});
    EXPECT_EQ(alone.status, 0) << alone.out << alone.err;
    EXPECT_NE(alone.err.find("finishing the update a batch left in " + DeviceFolder(2)), std::string::npos)
        << alone.err;
    ExpectUpdated(2);
}

// The first Ctrl-C reaches every device, which each stop at their next safe
// point; the summary names them as needing another run.
TEST_F(BatchFixture, CtrlCStopsEveryDeviceAtItsNextSafePoint) {
    Make(2);
    // Paced lines make the write last long enough for both devices to be
    // in it when the Ctrl-C comes, however the two started.
    for (auto& b : benches) b->line.baud = 9600;
    StartAll();
    auto writing = [&](size_t i) {
        const std::string sent = benches[i]->runner->Received();
        size_t frames = 0;
        for (size_t p = sent.find("\rW"); p != std::string::npos; p = sent.find("\rW", p + 1)) ++frames;
        return frames >= 5;
    };
    const clitest::CliRun run = clitest::RunProcess(kCli, folder, Args(), [&](pid_t batch) {
        qsim::PtyRunner::WaitFor([&] { return writing(0) && writing(1); }, 60000);
        ::kill(batch, SIGINT);
    });
    EXPECT_EQ(run.status, 130) << run.out << run.err;
    EXPECT_NE(run.err.find("stopping every update at its next safe point"), std::string::npos) << run.err;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(Port(i));
        EXPECT_NE(SummaryRow(run.out, Port(i)).find("stopped, firmware incomplete"), std::string::npos)
            << run.out;
        EXPECT_NE(ReadFile(DeviceFolder(i) + kLogName).find("Update stopped on request at \"Uploading new"),
                  std::string::npos);
        EXPECT_TRUE(FileExists(SettingsFile(i)));
    }
    EXPECT_NE(run.out.find("--port): " + Port(0) + " " + Port(1) + "\n"), std::string::npos) << run.out;
}

// A device's run in a batch never starts a batch of its own, whatever it is
// given.
TEST_F(BatchFixture, ARunInsideABatchStartsNoBatch) {
    ::setenv("QUARBSL_BATCH_CHILD", "1", 1);
    const clitest::CliRun run = clitest::RunProcess(
        kCli, folder, {"--port", "ttyUSB0", "--port", "ttyUSB1", "--work-folder", folder});
    ::unsetenv("QUARBSL_BATCH_CHILD");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("several --port options need quarbsl-cli itself"), std::string::npos) << run.err;
    EXPECT_FALSE(FileExists(folder + "/devices"));
}

namespace {

// The pid of the batch's child that updates port, from the batch's
// children as the system lists them; 0 when there is none.
pid_t ChildFor(pid_t batch, const std::string& port) {
    const std::string list =
        ReadFile("/proc/" + std::to_string(batch) + "/task/" + std::to_string(batch) + "/children");
    std::istringstream pids(list);
    for (pid_t pid; pids >> pid;) {
        std::string args = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (args.find(std::string("--port") + '\0' + port + '\0') != std::string::npos) return pid;
    }
    return 0;
}

// A C0 control other than the line feed, DEL, or the byte of CSI (raw, or
// the last byte of U+009B; no other character of these texts ends in it).
bool HasControl(const std::string& text) {
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n') || u == 0x7F || u == 0x9B) return true;
    }
    return false;
}

}  // namespace

// A device whose update process was killed: the summary names the settings
// file its run left and says it needs another run.
TEST_F(BatchFixture, AKilledDeviceProcessIsReportedWithItsSettingsFile) {
    Make(2);
    benches[1]->line.baud = 9600;
    StartAll();
    const clitest::CliRun run = clitest::RunProcess(kCli, folder, Args({"--json"}), [&](pid_t batch) {
        qsim::PtyRunner::WaitFor(
            [&] { return benches[1]->runner->Received().find("\rW") != std::string::npos; }, 60000);
        const pid_t child = ChildFor(batch, Port(1));
        ASSERT_GT(child, 0);
        ::kill(child, SIGKILL);
    });
    EXPECT_EQ(run.status, 128 + SIGKILL) << run.err;
    const std::string settings = SettingsFile(1);
    ASSERT_TRUE(FileExists(settings));
    nlohmann::json summary;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event["event"] == "summary") summary = event;
    }
    ASSERT_TRUE(summary.is_object()) << run.out;
    const nlohmann::json& killed = summary["devices"][1];
    EXPECT_EQ(killed["settingsFile"], settings);
    EXPECT_EQ(killed["settingsRestored"], "unknown");
    EXPECT_EQ(killed["needsAnotherRun"], true);
    EXPECT_EQ(summary["devices"][0]["outcome"], "updated");
    EXPECT_NE(
        run.err.find("Needs another run (keep it connected and run quarbsl-cli again with its --port): " +
                     Port(1) + "\n" + Port(1) + ": its settings are kept in " + settings + "\n"),
        std::string::npos)
        << run.err;
    ExpectUpdated(0);
}

// A serial number with control characters, C0 and C1: the log keeps it
// escaped on one line, the batch's lines and table show blanks, the events
// carry it as sent.
TEST_F(BatchFixture, ControlCharactersFromADeviceAreEscapedInTheLogAndBlankedOnScreen) {
    Make(2);
    benches[0]->sensor.serial = std::string(
        "07\x1B[2J5\a5\x9B"
        "5\xC2\x9B"
        "1");
    StartAll();
    const clitest::CliRun run = clitest::RunProcess(kCli, folder, Args({"--json"}));
    EXPECT_EQ(run.status, 0) << run.err;

    const std::string log = ReadFile(DeviceFolder(0) + kLogName);
    const std::string escaped = "07\\x1B[2J5\\x075\\x9B5\\u009B1";
    EXPECT_NE(log.find(escaped), std::string::npos) << log;
    std::istringstream logLines(log);
    for (std::string line; std::getline(logLines, line);) {
        EXPECT_EQ(line.back(), '\r') << "a line without its own end: " << line;
        line.pop_back();
        EXPECT_FALSE(HasControl(line)) << line;
    }

    // The batch reads the device's events: the raw byte arrives as U+FFFD.
    const std::string shown =
        "07 [2J5 5\xEF\xBF\xBD"
        "5 1";
    EXPECT_FALSE(HasControl(run.err)) << run.err;
    EXPECT_NE(run.err.find(Port(0) + ": ORBIS 62 Sensor (type 107), serial number " + shown),
              std::string::npos)
        << run.err;
    EXPECT_NE(SummaryRow(run.err, Port(0)).find(" " + shown + " "), std::string::npos) << run.err;

    // JSON escapes what it carries; the byte that is no UTF-8 is replaced.
    std::istringstream events(run.out);
    std::string reported;
    for (std::string line; std::getline(events, line);) {
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event["event"] == "device" && event["port"] == Port(0))
            reported = event["serialNumber"];
    }
    EXPECT_EQ(reported,
              "07\x1B[2J5\a5\xEF\xBF\xBD"
              "5\xC2\x9B"
              "1");
}
