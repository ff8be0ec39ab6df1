// The shared register as users meet it from the command line: quarbsl-cli
// as a process of its own on two stations (two working folders) with a
// simulated sensor, sending to a real PostgreSQL server the test starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli_child.h"
#include "archive/archive.h"
#include "nlohmann/json.hpp"
#include "postgres_server.h"
#include "register/register.h"
#include "temp_dir.h"

namespace {

const char kCli[] = QUARBSL_CLI_PATH;
// A register nobody serves: its socket folder does not exist.
const char kDeadRegister[] = "postgresql://quar:s3cret-word@/quarbsl?host=/nonexistent/quarbsl-socket";

using clitest::CliRun;
using quarbsl::archive::Archive;

std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(nlohmann::json::parse(text.substr(at, end - at)));
    return lines;
}

struct RegisterCli : ::testing::Test {
    regtest::PostgresServer server;
    TempDir folderA{"quarbsl-register-cli"}, folderB{"quarbsl-register-cli"};
    const std::string stationA = folderA.Path(), stationB = folderB.Path();
    clitest::Bench bench;
    void SetUp() override {
        ASSERT_EQ(server.Error(), "");
        std::string error;
        ASSERT_TRUE(bench.Start(&error)) << error;
    }
    CliRun Run(const std::string& folder, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--work-folder", folder};
        args.insert(args.end(), extra.begin(), extra.end());
        return clitest::RunProcess(kCli, folder, args);
    }
    CliRun OnDevice(const std::string& folder, clitest::Bench& device, std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--port", device.runner->PortName()});
        return Run(folder, extra);
    }
    static std::string ArchivePath(const std::string& folder) {
        return folder + "/" + quarbsl::archive::kArchiveFileName;
    }
};

// Two stations back up the same sensor and send their records: --history
// with --register on either lists both runs, newest first, while without it
// each station lists only its own. A register out of reach is one line that
// names it without its password, and exit status 1.
TEST_F(RegisterCli, HistoryListsTheRunsOfEveryStation) {
    for (const std::string& station : {stationA, stationB}) {
        const CliRun backup = OnDevice(station, bench, {"--backup-settings", "--register", server.Url()});
        ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    }
    const std::string runA = Archive(ArchivePath(stationA)).Runs("").at(0).id;
    const std::string runB = Archive(ArchivePath(stationB)).Runs("").at(0).id;

    const CliRun shared =
        Run(stationA, {"--history", "--serial", bench.sensor.serial, "--json", "--register", server.Url()});
    ASSERT_EQ(shared.status, 0) << shared.err;
    const std::vector<nlohmann::json> lines = JsonLines(shared.out);
    ASSERT_EQ(lines.size(), 2u) << shared.out;
    EXPECT_EQ(lines[0]["id"], runB);
    EXPECT_EQ(lines[1]["id"], runA);
    for (const nlohmann::json& line : lines) {
        EXPECT_EQ(line["kind"], "backup");
        EXPECT_EQ(line["serialNumber"], bench.sensor.serial);
        EXPECT_EQ(line["exitStatus"], 0);
    }
    const CliRun table = Run(stationB, {"--history", "--register", server.Url()});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find(bench.sensor.serial), std::string::npos) << table.out;

    const CliRun local = Run(stationA, {"--history", "--json"});
    ASSERT_EQ(local.status, 0) << local.err;
    const std::vector<nlohmann::json> own = JsonLines(local.out);
    ASSERT_EQ(own.size(), 1u) << local.out;
    EXPECT_EQ(own[0]["id"], runA);

    const CliRun dead = Run(stationA, {"--history", "--register", kDeadRegister});
    EXPECT_EQ(dead.status, 1) << dead.out << dead.err;
    EXPECT_EQ(dead.out, "");
    EXPECT_NE(dead.err.find("the register " + quarbsl::reg::UrlForPeople(kDeadRegister)), std::string::npos)
        << dead.err;
    EXPECT_EQ(dead.err.find("s3cret-word"), std::string::npos) << dead.err;
}

// A snapshot only the register holds (another station's backup) is put back
// by a station whose archive never saw it: into a repaired board with other
// settings, every value comes back, and the board's settings from before
// the restore stay in that station's archive. An id neither holds, or a
// register out of reach, changes nothing.
TEST_F(RegisterCli, RestoreTakesAnotherStationsSnapshotFromTheRegister) {
    const qsim::SensorConfig saved = bench.Live();
    const CliRun backup = OnDevice(stationA, bench, {"--backup-settings", "--register", server.Url()});
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    const std::string id = Archive(ArchivePath(stationA)).Snapshots(10, saved.serial).at(0).id;
    bench.runner->Stop();

    clitest::Bench repaired;
    repaired.sensor.serial = saved.serial;
    repaired.sensor.address = '7';
    repaired.sensor.calX4 = "0.9870 0.0000 -0.0012 23.10";
    repaired.sensor.calXa = "1 1.40001 2.01111 2.50002 2.9999";
    std::string error;
    ASSERT_TRUE(repaired.Start(&error)) << error;
    const qsim::SensorConfig before = repaired.Live();
    ASSERT_FALSE(clitest::SameSettings(before, saved));

    const struct {
        const char* what;
        std::string id, url, expected;
    } refused[] = {
        {"an id neither holds", "00000000-0000-4000-8000-000000000000", server.Url(),
         "Neither the archive nor the register"},
        {"a register out of reach", id, kDeadRegister,
         "the register " + quarbsl::reg::UrlForPeople(kDeadRegister) + " could not be reached"},
    };
    for (const auto& c : refused) {
        const CliRun r = OnDevice(stationB, repaired, {"--restore-settings", c.id, "--register", c.url});
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err.find("s3cret-word"), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_TRUE(clitest::SameSettings(repaired.Live(), before)) << c.what;
    }

    const CliRun restore =
        OnDevice(stationB, repaired, {"--restore-settings", id, "--register", server.Url(), "--json"});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_NE(restore.out.find("\"outcome\":\"restored\""), std::string::npos) << restore.out;
    EXPECT_TRUE(clitest::SameSettings(repaired.Live(), saved));
    EXPECT_EQ(repaired.runner->Received().find("?B!"), std::string::npos) << "the loader was started";

    const auto kept = Archive(ArchivePath(stationB)).Snapshots(10, saved.serial);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(kept[0].id, id);
    EXPECT_NE(kept[0].settingsText.find("0.9870"), std::string::npos) << kept[0].settingsText;
}

}  // namespace
