// The station's archive as users meet it: quarbsl-cli as a process of its
// own on a simulated sensor, the line cut or the process killed, and the
// archive read afterwards as the next run reads it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/cli_child.h"
#include "archive/archive.h"
#include "nlohmann/json.hpp"
#include "temp_dir.h"

namespace {

const char kCli[] = QUARBSL_CLI_PATH;

using clitest::CliRun;
using clitest::ReadFile;
using quarbsl::archive::Archive;
using quarbsl::archive::RunRecord;

struct ArchiveCli : ::testing::Test {
    TempDir temp{"quarbsl-archive-cli"};
    const std::string folder = temp.Path();
    clitest::Bench bench;
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(bench.Start(&error)) << error;
    }
    std::string ArchivePath() const { return folder + "/" + quarbsl::archive::kArchiveFileName; }
    std::string SettingsFile() const {
        return folder + "/ORBIS 62 Sensor " + bench.sensor.serial + ".settings.txt";
    }
    CliRun Run(std::vector<std::string> extra, const std::function<void(pid_t)>& during = nullptr) {
        std::vector<std::string> args = {"--port", bench.runner->PortName(), "--work-folder", folder};
        args.insert(args.end(), extra.begin(), extra.end());
        return clitest::RunProcess(kCli, folder, args, during);
    }
    // "ok" when SQLite finds the archive whole, else what it found.
    std::string IntegrityCheck() const {
        sqlite3* db = nullptr;
        std::string result = "cannot open";
        if (sqlite3_open_v2(ArchivePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_stmt* s = nullptr;
            result.clear();
            if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK)
                while (sqlite3_step(s) == SQLITE_ROW)
                    result += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return result;
    }
};

// The line is cut once the sensor's loader was asked to start: the capture
// is in the archive, word for word the settings file the next run restores
// from, with the run that took it, which says it failed.
TEST_F(ArchiveCli, CutAfterTheCaptureLeavesTheRunAndItsSnapshot) {
    const CliRun cut = Run({}, [&](pid_t) {
        qsim::PtyRunner::WaitFor([&] { return bench.runner->Received().find("?B!") != std::string::npos; },
                                 60000);
        bench.runner->PullCable();
    });
    ASSERT_EQ(cut.status, 1) << cut.out << cut.err;
    ASSERT_TRUE(clitest::FileExists(SettingsFile()));

    Archive archive(ArchivePath());
    const std::vector<RunRecord> runs = archive.Runs(bench.sensor.serial);
    ASSERT_EQ(runs.size(), 1u);
    const RunRecord& run = runs.front();
    EXPECT_EQ(run.kind, "update");
    EXPECT_EQ(run.outcome, "failed");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_GE(run.endedAt, run.startedAt);
    EXPECT_GT(run.startedAt, 0);
    EXPECT_EQ(run.firmwareBefore, "4.06");
    EXPECT_TRUE(run.firmwareAfter.empty());
    EXPECT_EQ(run.logFile, folder + "/ORBIS 62 Sensor Firmware Updater.errors.txt");
    const auto snapshots = archive.Snapshots(run.deviceType, bench.sensor.serial);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].runId, run.id);
    EXPECT_EQ(snapshots[0].domain, "sensor");
    EXPECT_EQ(snapshots[0].settingsText, ReadFile(SettingsFile()));
    EXPECT_NE(snapshots[0].settingsText.find(bench.sensor.calXa), std::string::npos);
}

// An archive that cannot be used costs one warning line, never the update.
TEST_F(ArchiveCli, AnUnusableArchiveWarnsAndTheUpdateGoesOn) {
    ASSERT_EQ(::symlink("/nonexistent/elsewhere", ArchivePath().c_str()), 0);
    const CliRun run = Run({});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::string warning = "quarbsl-cli: warning: The archive of runs and settings is not kept";
    const std::size_t at = run.err.find(warning);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(warning, at + 1), std::string::npos) << "warned more than once";
    EXPECT_NE(ReadFile(folder + "/ORBIS 62 Sensor Firmware Updater.errors.txt").find("not kept for this run"),
              std::string::npos);
}

// quarbsl-cli killed outright at random moments of its runs, the archive's
// creation among them: after each kill SQLite finds the archive whole, every
// run that had begun is there, and the runs that ended keep their ends.
TEST_F(ArchiveCli, SurvivesKillsAtRandomMoments) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr int kKills = 4;
    int begun = 0;
    for (int i = 0; i < kKills; ++i) {
        const std::size_t bytesBefore = bench.runner->Received().size();
        // The first kill comes within the first milliseconds, while the
        // archive is made; the others once some bytes of the run went out.
        const int delayUs = std::uniform_int_distribution<int>(0, 40000)(random);
        const std::size_t bytes = std::uniform_int_distribution<std::size_t>(1, 20000)(random);
        const CliRun killed = Run({}, [&](pid_t child) {
            if (i == 0) {
                ::usleep(static_cast<useconds_t>(delayUs));
            } else {
                qsim::PtyRunner::WaitFor(
                    [&] { return bench.runner->Received().size() >= bytesBefore + bytes; }, 60000);
            }
            ::kill(child, SIGKILL);
        });
        ASSERT_EQ(killed.status, 128 + SIGKILL);
        if (!clitest::FileExists(ArchivePath())) continue;  // killed before the archive was made
        ASSERT_EQ(IntegrityCheck(), "ok");
        const std::vector<RunRecord> runs = Archive(ArchivePath()).Runs();
        // Each run stores its start before it speaks to the device.
        if (i > 0) ++begun;
        if (i == 0 && !runs.empty()) ++begun;
        ASSERT_EQ(runs.size(), static_cast<std::size_t>(begun));
        for (const RunRecord& r : runs) {
            EXPECT_EQ(r.outcome, "running");
            EXPECT_EQ(r.endedAt, 0);
        }
    }
    const CliRun last = Run({});
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    ASSERT_EQ(IntegrityCheck(), "ok");
    const std::vector<RunRecord> runs = Archive(ArchivePath()).Runs();
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(begun + 1));
    EXPECT_EQ(runs.front().outcome, "succeeded");
    EXPECT_EQ(runs.front().exitStatus, 0);
    EXPECT_EQ(runs.front().firmwareAfter, "4.06");
    EXPECT_EQ(runs.front().imageSha256.size(), 64u);
}

// A sensor whose settings all differ from the bench's.
void MakeOther(clitest::Bench& other, const std::string& serial) {
    other.sensor.serial = serial;
    other.sensor.address = '7';
    other.sensor.calX4 = "0.9870 0.0000 -0.0012 23.10";
    other.sensor.calXa = "1 1.40001 2.01111 2.50002 2.9999";
}

bool SameCalibration(const qsim::SensorConfig& a, const qsim::SensorConfig& b) {
    return a.address == b.address && a.calX4 == b.calX4 && a.calXa == b.calXa;
}

// Settings saved by one process come back whole through another: into a
// board that came back from repair with the same serial number and other
// settings, every value read back equal, the firmware untouched.
TEST_F(ArchiveCli, BackupThenRestoreInNewProcessesGivesEverySettingBack) {
    const qsim::SensorConfig saved = bench.Live();
    const CliRun backup = Run({"--backup-settings"});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    EXPECT_NE(backup.out.find("Saved the settings as snapshot"), std::string::npos) << backup.out;
    EXPECT_FALSE(clitest::FileExists(SettingsFile())) << "a backup left a settings file for recovery to find";
    bench.runner->Stop();

    clitest::Bench repaired;
    MakeOther(repaired, bench.sensor.serial);
    std::string error;
    ASSERT_TRUE(repaired.Start(&error)) << error;
    ASSERT_FALSE(SameCalibration(repaired.Live(), saved));
    const CliRun restore = clitest::RunProcess(
        kCli, folder,
        {"--port", repaired.runner->PortName(), "--work-folder", folder, "--restore-settings", "--json"});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_NE(restore.out.find("\"outcome\":\"restored\""), std::string::npos) << restore.out;
    EXPECT_TRUE(SameCalibration(repaired.Live(), saved));
    EXPECT_EQ(repaired.Live().serial, saved.serial);
    EXPECT_EQ(repaired.runner->Received().find("?B!"), std::string::npos) << "the loader was started";

    const std::vector<RunRecord> runs = Archive(ArchivePath()).Runs(saved.serial);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].kind, "restore");
    EXPECT_EQ(runs[1].kind, "backup");
}

// Another sensor's snapshot is put back only when the user says so: without
// --yes the question is answered Cancel and nothing changes; with it the
// settings go in. The history of that sensor then lists both runs, newest
// first, and no run of the sensor the snapshot came from.
TEST_F(ArchiveCli, AnotherSerialNumbersSnapshotNeedsYes) {
    const qsim::SensorConfig saved = bench.Live();
    ASSERT_EQ(Run({"--backup-settings"}).status, 0);
    const std::string id = Archive(ArchivePath()).Snapshots(10, saved.serial).at(0).id;

    clitest::Bench other;
    MakeOther(other, "0755502");
    std::string error;
    ASSERT_TRUE(other.Start(&error)) << error;
    const qsim::SensorConfig own = other.Live();
    const std::vector<std::string> args = {"--port", other.runner->PortName(), "--work-folder",
                                           folder,   "--restore-settings",     id.substr(0, 8)};
    const CliRun refused = clitest::RunProcess(kCli, folder, args);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE((refused.out + refused.err).find("Another Device's Settings"), std::string::npos)
        << refused.out;
    EXPECT_TRUE(SameCalibration(other.Live(), own));

    std::vector<std::string> withYes = args;
    withYes.push_back("--yes");
    const CliRun confirmed = clitest::RunProcess(kCli, folder, withYes);
    EXPECT_EQ(confirmed.status, 0) << confirmed.out << confirmed.err;
    EXPECT_TRUE(SameCalibration(other.Live(), saved));

    const CliRun history = clitest::RunProcess(
        kCli, folder, {"--work-folder", folder, "--history", "--serial", "0755502", "--json"});
    ASSERT_EQ(history.status, 0) << history.err;
    std::vector<nlohmann::json> lines;
    for (std::size_t at = 0, end; (end = history.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(nlohmann::json::parse(history.out.substr(at, end - at)));
    ASSERT_EQ(lines.size(), 2u) << history.out;
    EXPECT_EQ(lines[0]["kind"], "restore");
    EXPECT_EQ(lines[0]["exitStatus"], 0);
    EXPECT_EQ(lines[1]["outcome"], "failed");
    EXPECT_EQ(lines[1]["exitStatus"], 1);
    EXPECT_EQ(lines[1]["serialNumber"], "0755502");
}

}  // namespace
