// Recovery the way users meet it: the line is cut (or the user presses
// Ctrl-C) somewhere in an update run by quarbsl-cli, and quarbsl-cli runs
// again, as a new process, on the sensor as the first run left it. Every run
// ends with the image in flash and every setting back, and no run reports
// success while a setting is missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/cli_child.h"
#include "app/engine.h"
#include "temp_dir.h"

namespace {

const char kFirmware[] = QUARBSL_TEST_FIRMWARE;
const char kCli[] = QUARBSL_CLI_PATH;

using clitest::Bench;
using clitest::CliRun;
using clitest::FileExists;
using clitest::ReadFile;

// Runs quarbsl-cli as a child on the bench's port; `during` runs while it
// does (it may signal the child).
CliRun RunCli(const std::string& folder, const std::string& port,
              const std::function<void(pid_t)>& during = nullptr) {
    return clitest::RunProcess(kCli, folder, {"--port", port, "--work-folder", folder}, during);
}

struct RecoveryFixture : ::testing::Test {
    TempDir temp{"quarbsl-recovery"};
    const std::string folder = temp.Path();
    Bench bench;
    // The sensor's own settings file, named after its serial number.
    std::string SettingsFile() const {
        return folder + "/ORBIS 62 Sensor " + bench.sensor.serial + ".settings.txt";
    }
    std::string Log() const { return ReadFile(folder + "/ORBIS 62 Sensor Firmware Updater.errors.txt"); }

    // The image in flash, every setting as it was, the settings file gone.
    void ExpectFullyUpdated(const qsim::SensorConfig& before) {
        bench.ExpectLoaded(kFirmware, before);
        EXPECT_FALSE(FileExists(SettingsFile()));
    }
    // A run that says it succeeded lost nothing.
    void ExpectNoSuccessWithASettingLost(const CliRun& run, const qsim::SensorConfig& before) {
        if (run.status != 0) return;
        EXPECT_TRUE(clitest::SameSettings(bench.Live(), before))
            << "a run reported success with a setting lost";
    }
};

// Which build of the program, the simulator (this test) and the image a
// reference update ran with: their files' identities.
std::string BuildIdentity() {
    std::string id;
    for (const char* path : {kCli, "/proc/self/exe", kFirmware}) {
        struct stat st {};
        if (::stat(path, &st) != 0) return std::string();
        id += std::to_string(st.st_dev) + "." + std::to_string(st.st_ino) + "." + std::to_string(st.st_size) +
              "." + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "-";
    }
    return std::to_string(std::hash<std::string>{}(id));
}

// What a whole update sends, to place the cuts. Every row runs in a process
// of its own, so the first one keeps it in a file for the others of the
// same build.
const std::string& ReferenceTranscript() {
    static const std::string transcript = [] {
        const std::string identity = BuildIdentity();
        const std::string kept = "/tmp/quarbsl-reference-" + identity + ".txt";
        if (!identity.empty() && FileExists(kept)) return ReadFile(kept);
        const TempDir folder("quarbsl-reference");
        Bench bench;
        bench.Start();
        CliRun run = RunCli(folder.Path(), bench.runner->PortName());
        if (run.status != 0) return std::string();
        std::string received = bench.runner->Received();
        if (!identity.empty()) {
            // Written whole under another name first: a reader never sees half.
            const std::string part = kept + "." + std::to_string(::getpid());
            std::ofstream(part, std::ios::binary) << received;
            std::rename(part.c_str(), kept.c_str());
        }
        return received;
    }();
    return transcript;
}

// Offsets where `marker` begins in text; loader frames (a capital letter)
// count only where a frame starts, after the previous frame's '\r'.
std::vector<size_t> Occurrences(const std::string& text, const std::string& marker) {
    const bool frame = marker.size() == 1;
    std::vector<size_t> at;
    for (size_t p = text.find(marker); p != std::string::npos; p = text.find(marker, p + 1))
        if (!frame || (p > 0 && text[p - 1] == '\r')) at.push_back(p);
    return at;
}

struct CutRow {
    const char* name;
    const char* marker;  // the line is cut inside this command or frame
    double where;        // which of its occurrences: 0 the first, 1 the last
    int firstStatus;     // exit status of the run that was cut
    bool numericType = false;
};

void PrintTo(const CutRow& row, std::ostream* os) { *os << row.name; }

class CutTable : public RecoveryFixture, public ::testing::WithParamInterface<CutRow> {};

}  // namespace

TEST_P(CutTable, TheNextRunFinishesTheJob) {
    const CutRow& row = GetParam();
    const std::string& reference = ReferenceTranscript();
    ASSERT_FALSE(reference.empty()) << "the uncut reference update failed";
    const std::vector<size_t> at = Occurrences(reference, row.marker);
    ASSERT_FALSE(at.empty()) << row.marker;
    const size_t index = static_cast<size_t>(std::lround(row.where * static_cast<double>(at.size() - 1)));
    bench.line.pullAfter = static_cast<long>(at[index]) + 2;  // two bytes of it pass
    bench.sensor.numericType = row.numericType;
    bench.Start();
    const qsim::SensorConfig before = bench.Live();

    const CliRun first = RunCli(folder, bench.runner->PortName());
    ASSERT_TRUE(bench.runner->CablePulled()) << "the cut never came";
    EXPECT_EQ(first.status, row.firstStatus) << first.err;
    ExpectNoSuccessWithASettingLost(first, before);

    bench.runner->PlugIn();
    const CliRun second = RunCli(folder, bench.runner->PortName());
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    ExpectFullyUpdated(before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CutTable,
    ::testing::Values(CutRow{"Identification", "?I!", 0, 1}, CutRow{"Capture", "?Xa!", 0, 1},
                      CutRow{"LoaderStart", "?B!", 0, 1}, CutRow{"InfoErase", "X", 0, 1},
                      CutRow{"FlashErase", "X", 0.5, 1}, CutRow{"EarlyWrite", "W", 0.05, 1},
                      CutRow{"MiddleWrite", "W", 0.5, 1}, CutRow{"LateWriteNumericType", "W", 0.95, 1, true},
                      CutRow{"Vectors", "V", 0, 1}, CutRow{"SelfCheck", "?post!", 0, 1},
                      CutRow{"RestoreSerialNumber", "?X#", 1, 3},
                      CutRow{"RestoreFirstCalibration", "?X5", 0, 3},
                      CutRow{"RestoreSecondCalibration", "?Xb", 0, 3}),
    [](const ::testing::TestParamInfo<CutRow>& info) { return std::string(info.param.name); });

struct KillRow {
    const char* name;
    const char* marker;  // the updater is killed once this was sent
    double where;        // which of its occurrences: 0 the first, 1 the last
};

void PrintTo(const KillRow& row, std::ostream* os) { *os << row.name; }

class KillTable : public RecoveryFixture, public ::testing::WithParamInterface<KillRow> {};

// The updater killed outright (SIGKILL, a crash, a power cut of the
// computer) runs no cleanup: the reader stays relaying or passing the
// loader through, and the port keeps the exclusive flag, as the reader and
// its line stay up. The next run finishes the update with nothing switched
// off or touched by hand.
TEST_P(KillTable, TheNextRunFinishesWithoutTheReaderSwitchedOff) {
    const KillRow& row = GetParam();
    const std::string& reference = ReferenceTranscript();
    ASSERT_FALSE(reference.empty()) << "the reference update failed";
    const size_t total = Occurrences(reference, row.marker).size();
    ASSERT_GT(total, 0u) << row.marker;
    const size_t count = 1 + static_cast<size_t>(std::lround(row.where * static_cast<double>(total - 1)));
    bench.Start();
    const qsim::SensorConfig before = bench.Live();
    const std::string port = bench.runner->PortName();

    const CliRun first = RunCli(folder, port, [&](pid_t child) {
        qsim::PtyRunner::WaitFor(
            [&] { return Occurrences(bench.runner->Received(), row.marker).size() >= count; }, 60000);
        ::kill(child, SIGKILL);
    });
    ASSERT_EQ(first.status, 128 + SIGKILL) << first.err;
    const qsim::Reader::Mode left = bench.runner->WithDevices(
        [](qsim::Device& head) { return static_cast<qsim::Reader&>(head).GetMode(); });
    EXPECT_NE(left, qsim::Reader::Mode::Command) << "the kill came after the reader was left";

    const CliRun second = RunCli(folder, port);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    ExpectFullyUpdated(before);
}

INSTANTIATE_TEST_SUITE_P(Rows, KillTable,
                         ::testing::Values(KillRow{"CaptureInRelay", "?Xa!", 0},
                                           KillRow{"EarlyWrite", "W", 0.05}, KillRow{"LateWrite", "W", 0.9}),
                         [](const ::testing::TestParamInfo<KillRow>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(RecoveryFixture, CtrlCDuringTheWriteStopsCleanlyAndTheNextRunFinishes) {
    bench.Start();
    const qsim::SensorConfig before = bench.Live();
    const CliRun first = RunCli(folder, bench.runner->PortName(), [&](pid_t child) {
        // Once a few frames of the image went out.
        qsim::PtyRunner::WaitFor([&] { return Occurrences(bench.runner->Received(), "W").size() >= 5; },
                                 60000);
        ::kill(child, SIGINT);
    });
    EXPECT_EQ(first.status, 130) << first.err;
    EXPECT_NE(
        first.err.find("--- Update Stopped ---\nThe update of your ORBIS 62 Sensor was stopped as you asked."
                       "\n\nThe firmware in your ORBIS 62 Sensor is incomplete; its settings are saved in\n" +
                       SettingsFile() +
                       ".\nKeep it connected and run quarbsl-cli again with the same options to finish the "
                       "update."),
        std::string::npos)
        << first.err;
    EXPECT_NE(first.out.find("Update stopped: the firmware is incomplete."), std::string::npos) << first.out;
    const std::string log = Log();
    EXPECT_NE(log.find("Update stopped on request at \"Uploading new firmware code...\" after "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Stopped by signal 2"), std::string::npos);
    ASSERT_TRUE(FileExists(SettingsFile()));
    EXPECT_NE(ReadFile(SettingsFile()).find(before.calXa), std::string::npos);
    // The failure cleanup ran: the reader was left with the grave accent.
    EXPECT_EQ(bench.runner->Received().back(), '`');

    const CliRun second = RunCli(folder, bench.runner->PortName());
    EXPECT_EQ(second.status, 0) << second.err;
    ExpectFullyUpdated(before);
}

// A sensor in its loader and nothing in the working folder to say an update
// of it was cut there: refused without --yes, saying why; with it, loaded,
// and the settings cannot come back.
TEST_F(RecoveryFixture, RecoveryWithoutASettingsFileIsRefusedWithoutYesAndThenEndsWithSettingsNotRestored) {
    bench.sensor.start = qsim::SensorConfig::Start::LoaderConnected;
    bench.Start();
    const CliRun refused = RunCli(folder, bench.runner->PortName());
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.out.find(
                  "--- Device in Loader ---\nThe ORBIS 62 Sensor Firmware Updater found a device in its "
                  "firmware loader on Comm Port \"" +
                  bench.runner->PortName() + "\", but nothing in the working folder\n" + folder +
                  "\nsays that an update of a ORBIS 62 Sensor was cut there."),
              std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("[OK/Cancel] Cancel (no --yes)"), std::string::npos) << refused.out;
    EXPECT_TRUE(Occurrences(bench.runner->Received(), "X").empty()) << "the flash was erased";

    const CliRun run = clitest::RunProcess(
        kCli, folder, {"--port", bench.runner->PortName(), "--work-folder", folder, "--yes"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("--- Settings Error ---"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the settings were not restored,\nand no settings file was found"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("seconds, but the settings were not restored."), std::string::npos) << run.out;
    const std::string log = Log();
    EXPECT_EQ(log.find("Kept the settings file"), std::string::npos);
    // Nothing says which sensor it is: its file would have the product's name.
    EXPECT_NE(log.find("No settings file " + folder + "/ORBIS 62 Sensor.settings.txt to keep"),
              std::string::npos);
    std::string report;
    EXPECT_EQ(bench.FlashDifferences(kFirmware, &report), 0u) << report;
}

// A file written before the sensor type was kept: the restore asks the
// sensor, and the second calibration goes back all the same.
TEST_F(RecoveryFixture, SettingsFileWithoutTheSensorTypeStillRestoresBothCalibrations) {
    bench.sensor.start = qsim::SensorConfig::Start::LoaderConnected;
    bench.sensor.numericType = true;
    bench.Start();
    const qsim::SensorConfig original = bench.Live();
    // Earlier versions named the file after the product only.
    const std::string earlier = folder + "/ORBIS 62 Sensor.settings.txt";
    std::ofstream(earlier, std::ios::binary)
        << "***** Auto-Generated Settings File -- DO NOT EDIT *****\r\n\r\n"
        << "type=\"Digital Sensor\"\r\nidentity=\"QUARNEL T107  4060755501\"\r\naddress=\"3\"\r\n"
        << "addressInt=\"51\"\r\ncalibration=\"" << original.calX4 << "\"\r\ncalibration2=\""
        << original.calXa << "\"\r\nsn=\"" << original.serial << "\"\r\n";
    const CliRun run = RunCli(folder, bench.runner->PortName());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(bench.runner->Received().find("?X8!"), std::string::npos);
    EXPECT_NE(bench.runner->Received().find("?X9 107!"), std::string::npos);  // numeric form, as it answered
    ExpectFullyUpdated(original);
    EXPECT_FALSE(FileExists(earlier));
}

// Two runs in one working folder never touch each other's settings file.
TEST_F(RecoveryFixture, SecondRunOnTheSameDeviceIsRefusedWithoutTouchingAnything) {
    bench.Start();
    const std::string planted = "the other run's settings\r\n";
    std::ofstream(SettingsFile(), std::ios::binary) << planted;
    const int held =
        ::open(app::Engine::LockFileName(folder, "ORBIS 62 Sensor").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const CliRun run = RunCli(folder, bench.runner->PortName());
    ::close(held);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(
        run.err.find("--- Update Already Running ---\nAnother update of an ORBIS 62 Sensor is running from "
                     "the working folder\n" +
                     folder +
                     ".\n\nWait until it has finished, then run "
                     "quarbsl-cli again with the same options."),
        std::string::npos)
        << run.err;
    EXPECT_EQ(ReadFile(SettingsFile()), planted);
    EXPECT_TRUE(bench.runner->Received().empty());
}

namespace {

// Runs quarbsl-cli on a bench and pulls its cable once a few frames of the
// image went out: the sensor is left in its loader, its flash half written
// and its settings erased.
CliRun CutDuringTheWrite(const std::string& folder, Bench& bench, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--port", bench.runner->PortName(), "--work-folder", folder};
    args.insert(args.end(), extra.begin(), extra.end());
    return clitest::RunProcess(kCli, folder, args, [&](pid_t) {
        qsim::PtyRunner::WaitFor([&] { return Occurrences(bench.runner->Received(), "W").size() >= 5; },
                                 60000);
        bench.runner->PullCable();
    });
}

// A second sensor with settings of its own.
void MakeOther(Bench& other) {
    other.sensor.serial = "0755502";
    other.sensor.address = '5';
    other.sensor.calX4 = "0.9870 0.0000 -0.0012 23.10";
    other.sensor.calXa = "1 1.40001 2.01111 2.50002 2.9999";
    other.Start();
}

class TwoSensorsCut : public RecoveryFixture, public ::testing::WithParamInterface<bool> {};

}  // namespace

// Two sensors cut during the write, one after the other, from one working
// folder; then finished in either order. A run cannot tell from a sensor in
// its loader which one it is: it asks, the update cut on its own port first,
// and without --yes lists both and leaves the sensor as it is. Each ends
// with its own settings.
TEST_P(TwoSensorsCut, EachIsFinishedWithItsOwnSettings) {
    bench.Start();
    Bench other;
    MakeOther(other);
    const qsim::SensorConfig beforeA = bench.Live(), beforeB = other.Live();
    ASSERT_EQ(CutDuringTheWrite(folder, bench).status, 1);
    ASSERT_EQ(CutDuringTheWrite(folder, other).status, 1);
    ASSERT_TRUE(bench.runner->CablePulled() && other.runner->CablePulled());
    bench.runner->PlugIn();
    other.runner->PlugIn();

    Bench& first = GetParam() ? bench : other;
    Bench& second = GetParam() ? other : bench;
    const qsim::SensorConfig& firstBefore = GetParam() ? beforeA : beforeB;
    const qsim::SensorConfig& secondBefore = GetParam() ? beforeB : beforeA;

    const size_t sentBefore = first.runner->Received().size();
    const CliRun asked = RunCli(folder, first.runner->PortName());
    EXPECT_EQ(asked.status, 1) << asked.out << asked.err;
    EXPECT_NE(asked.out.find("--- Unfinished Updates ---"), std::string::npos) << asked.out;
    for (const std::string& serial : {beforeA.serial, beforeB.serial})
        EXPECT_NE(asked.out.find("- ORBIS 62 Sensor serial number " + serial), std::string::npos)
            << asked.out;
    EXPECT_TRUE(Occurrences(first.runner->Received().substr(sentBefore), "X").empty()) << "erased unasked";

    const CliRun yes = clitest::RunProcess(
        kCli, folder, {"--port", first.runner->PortName(), "--work-folder", folder, "--yes"});
    EXPECT_EQ(yes.status, 0) << yes.out << yes.err;
    first.ExpectLoaded(kFirmware, firstBefore);

    // The other's update is the only one left: no question.
    const CliRun last = RunCli(folder, second.runner->PortName());
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_EQ(last.out.find("--- Unfinished Updates ---"), std::string::npos) << last.out;
    second.ExpectLoaded(kFirmware, secondBefore);
    for (const std::string& serial : {beforeA.serial, beforeB.serial}) {
        EXPECT_FALSE(FileExists(folder + "/ORBIS 62 Sensor " + serial + ".settings.txt"));
        EXPECT_FALSE(FileExists(folder + "/ORBIS 62 Sensor " + serial + ".unfinished.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Order, TwoSensorsCut, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FirstCutFinishedFirst"
                                                           : "SecondCutFinishedFirst");
                         });

// After a sensor was cut, a new sensor without serial number or calibration
// is updated from the same folder: it keeps its blanks, and the cut one
// then finishes with its own settings.
TEST_F(RecoveryFixture, BlankNewcomerAfterACutSensorIsNotFilled) {
    bench.Start();
    const qsim::SensorConfig before = bench.Live();
    ASSERT_EQ(CutDuringTheWrite(folder, bench).status, 1);
    bench.runner->PlugIn();

    Bench newcomer;
    newcomer.sensor.serial.clear();
    newcomer.sensor.calX4.clear();
    newcomer.sensor.calXa.clear();
    newcomer.sensor.calXO.clear();
    newcomer.sensor.address = '0';
    newcomer.Start();
    const CliRun fresh = RunCli(folder, newcomer.runner->PortName());
    EXPECT_EQ(fresh.status, 0) << fresh.out << fresh.err;
    const qsim::SensorConfig now = newcomer.Live();
    EXPECT_EQ(now.serial, "");
    EXPECT_EQ(now.calX4, "");
    EXPECT_EQ(now.calXa, "");
    EXPECT_EQ(Log().find("took them from the earlier settings file"), std::string::npos);

    const CliRun finish = RunCli(folder, bench.runner->PortName());
    EXPECT_EQ(finish.status, 0) << finish.out << finish.err;
    ExpectFullyUpdated(before);
}

// A rep-mode run given a firmware file, cut during the write: the device
// keeps its name, and the plain run that follows finds its settings.
TEST_F(RecoveryFixture, RepModeRunWithAFirmwareFileLeavesSettingsTheNextPlainRunFinds) {
    bench.Start();
    const qsim::SensorConfig before = bench.Live();
    const CliRun rep = CutDuringTheWrite(folder, bench, {"--rep", "--firmware", kFirmware});
    EXPECT_EQ(rep.status, 1) << rep.err;
    EXPECT_NE(rep.out.find("Connecting to ORBIS 62 Sensor..."), std::string::npos) << rep.out;
    ASSERT_TRUE(FileExists(SettingsFile()));
    bench.runner->PlugIn();
    const CliRun plain = RunCli(folder, bench.runner->PortName());
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    ExpectFullyUpdated(before);
}

// A sensor cut during the write and then switched off and on: its loader
// waits for a connection and its firmware, erased, does not answer. A
// normal run finishes it from its settings file.
TEST_F(RecoveryFixture, ErasedSensorWhoseLoaderWaitsIsFinishedFromItsSettingsFile) {
    bench.Start();
    const qsim::SensorConfig before = bench.Live();
    ASSERT_EQ(CutDuringTheWrite(folder, bench).status, 1);
    bench.runner->PlugIn();
    // Switched off and on: without its vectors the sensor starts its loader.
    const bool waiting = bench.runner->WithDevices([&](qsim::Device&) {
        bench.sdi->GetLoader().Stop();
        bench.sdi->Tick();
        return bench.sdi->GetLoader().GetState() == qsim::Loader::State::Waiting;
    });
    ASSERT_TRUE(waiting);
    const CliRun run = RunCli(folder, bench.runner->PortName());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(Log().find("The digital sensor's loader was waiting and its firmware does not answer"),
              std::string::npos);
    ExpectFullyUpdated(before);
}
