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

namespace {

const char kCli[] = QUARBSL_CLI_PATH;

using clitest::CliRun;
using clitest::ReadFile;
using quarbsl::archive::Archive;
using quarbsl::archive::RunRecord;

struct ArchiveCli : ::testing::Test {
    std::string folder;
    clitest::Bench bench;
    void SetUp() override {
        char tmpl[] = "/tmp/quarbsl-archive-cli-XXXXXX";
        folder = ::mkdtemp(tmpl);
        std::string error;
        ASSERT_TRUE(bench.Start(&error)) << error;
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }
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

}  // namespace
