// The register against a real PostgreSQL server that each test starts:
// stations push their outboxes to it, it is stopped and started under them,
// and what it holds is read back with plain SQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "facade/settings_file_form.h"
#include "memory_outbox.h"
#include "postgres_server.h"
#include "record_print.h"
#include "register/pq.h"
#include "register/register.h"
#include "register/register_commands.h"
#include "register/secrets.h"
#include "temp_dir.h"

namespace {

using namespace regtest;
using quarbsl::reg::PushPending;
using quarbsl::reg::PushToRegister;
using quarbsl::reg::Register;

// A logger's settings file of the current form, closed with its checksum.
std::string LoggerSettings(const std::string& serial, const std::string& password, const std::string& key) {
    const std::string body =
        "***** Auto-Generated Settings File -- DO NOT EDIT *****\r\n\r\n"
        "type=\"LumoZ\"\r\nfileFormat=\"2\"\r\ndeviceid=\"D1\"\r\nname=\"FIELD7\"\r\nsn=\"" +
        serial +
        "\"\r\nsite=\"Pipe 6%22 main\"\r\napn=\"apn.example\"\r\nuser=\"joe\"\r\n"
        "passwd=\"" +
        password + "\"\r\nhost=\"data.example.net\"\r\nauthkey=\"" + key + "\"\r\nipport=\"8080\"\r\n";
    return body + info_file_form::ChecksumLine(body);
}

// One update station: its records go to its own outbox first.
struct Station {
    std::string name;
    MemoryOutbox outbox;

    RunRecord Update(const std::string& serial, std::int64_t startedAt,
                     const std::string& outcome = "succeeded") {
        RunRecord run;
        run.id = quarbsl::archive::NewRecordId();
        run.kind = "update";
        run.startedAt = startedAt;
        run.endedAt = outcome == "running" ? 0 : startedAt + 90;
        run.station = name;
        run.user = "tech";
        run.product = "sensor";
        run.port = "/dev/ttyUSB0";
        run.adapter = "usb-Quarnel_Sendra_A1-if00-port0";
        run.deviceType = 3;
        run.deviceName = "LumoZ";
        run.serialNumber = serial;
        run.firmwareBefore = "4.05";
        run.firmwareAfter = outcome == "succeeded" ? "4.07" : "";
        run.imageSha256 = std::string(64, 'a');
        run.outcome = outcome;
        run.exitStatus = outcome == "succeeded" ? 0
                         : outcome == "running" ? quarbsl::archive::kNoExitStatus
                                                : 1;
        run.failureId = outcome == "failed" ? "loader-silent" : "";
        run.logFile = "/home/tech/.local/share/Quarnel/QuarBSL/quarbsl.log";
        outbox.runs.push_back(run);

        SnapshotRecord snap;
        snap.id = quarbsl::archive::NewRecordId();
        snap.runId = run.id;
        snap.takenAt = startedAt + 5;
        snap.station = name;
        snap.deviceType = run.deviceType;
        snap.deviceName = run.deviceName;
        snap.serialNumber = serial;
        snap.firmware = run.firmwareBefore;
        snap.domain = "instrument";
        snap.settingsText = LoggerSettings(serial, "se%22cret-" + name, "KEY-" + name);
        outbox.snapshots.push_back(snap);
        return run;
    }
};

class RegisterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(server.Error(), ""); }

    // A count straight from the server, not through the register's code.
    long long Count(const std::string& sql) {
        quarbsl::reg::pq::Connection c(server.Url(), 5);
        EXPECT_TRUE(c.Ok()) << c.Error();
        quarbsl::reg::pq::Result r = c.Exec(sql);
        EXPECT_TRUE(r.Ok()) << r.Error();
        return r.Rows() ? r.Number(0, 0) : -1;
    }

    PostgresServer server;
};

TEST_F(RegisterTest, TwoStationsShareOneHistoryNewestFirst) {
    Station a{"bench-a", {}}, b{"bench-b", {}};
    const RunRecord a1 = a.Update("SN-1", 1'700'000'000);
    const RunRecord b1 = b.Update("SN-1", 1'700'000'100, "failed");
    const RunRecord b2 = b.Update("SN-2", 1'700'000'200);
    const RunRecord a2 = a.Update("SN-1", 1'700'000'300);

    for (Station* s : {&a, &b}) {
        Register reg(server.Url());
        ASSERT_TRUE(reg.Ok()) << reg.Error();
        const quarbsl::reg::PushReport report = PushPending(s->outbox, reg);
        EXPECT_EQ(report.error, "");
        EXPECT_EQ(report.left, 0);
        EXPECT_EQ(report.runsSent, 2);
        EXPECT_EQ(report.snapshotsSent, 2);
    }

    Register reader(server.Url());
    std::vector<RunRecord> all, sn1;
    ASSERT_TRUE(reader.History("", &all)) << reader.Error();
    ASSERT_TRUE(reader.History("SN-1", &sn1)) << reader.Error();
    EXPECT_EQ(all, (std::vector<RunRecord>{a2, b2, b1, a1}));
    EXPECT_EQ(sn1, (std::vector<RunRecord>{a2, b1, a1}));

    std::vector<SnapshotRecord> snaps;
    ASSERT_TRUE(reader.Snapshots("SN-2", &snaps));
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].id, b.outbox.snapshots[1].id);
    EXPECT_EQ(snaps[0].runId, b2.id);
    EXPECT_EQ(snaps[0].station, "bench-b");
    EXPECT_EQ(snaps[0].takenAt, b2.startedAt + 5);
    SnapshotRecord found;
    EXPECT_TRUE(reader.FindSnapshot(snaps[0].id, &found));
    EXPECT_EQ(found.settingsText, snaps[0].settingsText);
    EXPECT_FALSE(reader.FindSnapshot("not-a-snapshot", &found));
}

// Stations that meet a new register at the same moment set it up once and
// all go on.
TEST_F(RegisterTest, StationsMeetingANewRegisterAtOnceAllGetIt) {
    constexpr int kStations = 4;
    std::vector<std::string> errors(kStations);
    std::vector<std::thread> stations;
    for (int i = 0; i < kStations; ++i)
        stations.emplace_back([&, i] {
            Register reg(server.Url());
            errors[static_cast<std::size_t>(i)] = reg.Ok() ? "" : reg.Error();
        });
    for (std::thread& t : stations) t.join();
    EXPECT_EQ(errors, std::vector<std::string>(kStations));
    EXPECT_EQ(Count("SELECT count(*) FROM quarbsl_schema"), 1);
    EXPECT_EQ(Count("SELECT max(version) FROM quarbsl_schema"), quarbsl::reg::kSchemaVersion);
}

TEST_F(RegisterTest, RegisterStoppedDuringARunLosesAndDoublesNothing) {
    Station s{"bench-a", {}};
    s.Update("SN-1", 1'700'000'000);
    std::string line;
    ASSERT_TRUE(PushToRegister(s.outbox, server.Url(), &line)) << line;

    // The register goes away while the next run is on, under a station that
    // was connected to it and one that connects after; the records wait.
    Register connected(server.Url());
    ASSERT_TRUE(connected.Ok()) << connected.Error();
    server.Stop();
    s.Update("SN-2", 1'700'000'500);
    const quarbsl::reg::PushReport report = PushPending(s.outbox, connected);
    EXPECT_EQ(report.runsSent + report.snapshotsSent, 0);
    EXPECT_EQ(report.left, 2);
    EXPECT_NE(report.error.find("could not be reached any more"), std::string::npos) << report.error;
    EXPECT_FALSE(PushToRegister(s.outbox, server.Url(), &line));
    EXPECT_NE(line.find("could not be reached"), std::string::npos) << line;
    EXPECT_EQ(s.outbox.PendingRuns().size(), 1u);
    EXPECT_EQ(s.outbox.PendingSnapshots().size(), 1u);

    ASSERT_TRUE(server.Start()) << server.Error();
    EXPECT_TRUE(PushToRegister(s.outbox, server.Url(), &line)) << line;
    EXPECT_EQ(line, "1 run(s) and 1 snapshot(s) sent to the register");
    EXPECT_EQ(Count("SELECT count(*) FROM runs"), 2);
    EXPECT_EQ(Count("SELECT count(*) FROM snapshots"), 2);
    EXPECT_EQ(Count("SELECT count(DISTINCT serial_number) FROM runs"), 2);
}

TEST_F(RegisterTest, ARetryAfterALostConfirmationStoresEachRecordOnce) {
    Station s{"bench-a", {}};
    const RunRecord cut = s.Update("SN-1", 1'700'000'000, "running");
    s.outbox.loseConfirmations = true;
    for (int push = 0; push < 2; ++push) {
        Register reg(server.Url());
        const quarbsl::reg::PushReport report = PushPending(s.outbox, reg);
        EXPECT_EQ(report.error, "");  // the register takes a record it holds as stored
        EXPECT_EQ(report.left, 2);    // never confirmed, so still pending
    }
    EXPECT_EQ(Count("SELECT count(*) FROM runs"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM snapshots"), 1);

    // The run was stored while going on: the record of its end completes it,
    // and a late copy of the running one does not undo that.
    RunRecord ended = cut;
    ended.endedAt = cut.startedAt + 60;
    ended.outcome = "failed";
    ended.exitStatus = 1;
    ended.failureId = "cable-pulled";
    Register reg(server.Url());
    ASSERT_TRUE(reg.Store(ended)) << reg.Error();
    ASSERT_TRUE(reg.Store(cut)) << reg.Error();
    std::vector<RunRecord> runs;
    ASSERT_TRUE(reg.History("SN-1", &runs));
    EXPECT_EQ(runs, std::vector<RunRecord>{ended});
}

TEST_F(RegisterTest, ARecordTheRegisterRefusesWaitsWhileTheOthersGo) {
    Station s{"bench-a", {}};
    s.Update("SN-1", 1'700'000'000);
    s.outbox.runs[0].id = "run-7";  // no UUID: the server refuses it
    s.Update("SN-2", 1'700'000'100);
    // Bytes from a device that the database cannot keep as they are.
    s.outbox.runs[1].deviceName = std::string("Lumo\0Z", 6);
    s.outbox.runs[1].serialNumber = "SN-\xff\xc3";
    Register reg(server.Url());
    const quarbsl::reg::PushReport report = PushPending(s.outbox, reg);
    EXPECT_EQ(report.runsSent, 1);
    EXPECT_EQ(report.snapshotsSent, 2);
    EXPECT_EQ(report.left, 1);
    EXPECT_NE(report.error.find("refused run run-7"), std::string::npos) << report.error;
    ASSERT_EQ(s.outbox.PendingRuns().size(), 1u);
    EXPECT_EQ(s.outbox.PendingRuns()[0].id, "run-7");
    std::vector<RunRecord> runs;
    ASSERT_TRUE(reg.History("SN-\xEF\xBF\xBD\xEF\xBF\xBD", &runs)) << reg.Error();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].deviceName, "Lumo\xEF\xBF\xBDZ");
}

TEST_F(RegisterTest, APushedSnapshotHoldsNoSecretsAndARestoreKeepsTheDevicesOwn) {
    Station s{"bench-a", {}};
    s.Update("SN-1", 1'700'000'000);
    const std::string local = s.outbox.snapshots[0].settingsText;
    std::string line;
    ASSERT_TRUE(PushToRegister(s.outbox, server.Url(), &line)) << line;

    EXPECT_EQ(Count("SELECT count(*) FROM snapshots WHERE settings_text LIKE '%cret-bench-a%'"
                    " OR settings_text LIKE '%KEY-bench-a%'"),
              0);
    Register reg(server.Url());
    SnapshotRecord kept;
    ASSERT_TRUE(reg.FindSnapshot(s.outbox.snapshots[0].id, &kept)) << reg.Error();
    EXPECT_EQ(kept.settingsText, LoggerSettings("SN-1", "", ""));
    FacadeFailure code = FacadeFailure::kFileBadBytes;
    EXPECT_EQ(info_file_form::FindDamage(kept.settingsText, &code), nullptr);

    // Restored onto the device, whose secrets have changed since.
    const std::string device = LoggerSettings("SN-1", "new-pass", "NEW-KEY");
    const quarbsl::reg::KeptSecrets restore = quarbsl::reg::KeepDeviceSecrets(kept.settingsText, device);
    EXPECT_EQ(restore.text, device);
    EXPECT_EQ(restore.keptKeys, (std::vector<std::string>{"passwd", "authkey"}));
    EXPECT_EQ(quarbsl::reg::KeptSecretsMessage(restore.keptKeys),
              "The register keeps no secrets: the device keeps its own APN password and auth key.");
    EXPECT_NE(local, kept.settingsText);
}

// What a stream received, read back from its temporary file.
std::string Written(std::FILE* f) {
    std::string text;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    return text;
}

// A register that cannot be reached, or is named wrongly, costs the run one
// warning line; the records wait; the password never shows.
TEST(RegisterUnreachable, ADeadRegisterIsOneWarningLineAndTheRecordsWait) {
    const TempDir folder("quarbsl-no-register");
    Station s{"bench-a", {}};
    s.Update("SN-1", 1'700'000'000);
    const struct {
        std::string url;
        std::string says;
    } kCases[] = {
        {"postgresql://tech:hunter2@/register?host=" + folder.Path(),
         "quarbsl-cli: warning: the register postgresql://tech@/register"},
        {"mysql://tech:hunter2@host/register", "is not a PostgreSQL URL"},
    };
    for (const auto& c : kCases) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        quarbsl::reg::PushAfterRun(s.outbox, {c.url, "--register"}, out, err);
        const std::string warning = Written(err);
        EXPECT_EQ(Written(out), "");
        EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
        EXPECT_NE(warning.find(c.says), std::string::npos) << warning;
        EXPECT_NE(warning.find("2 record(s) wait"), std::string::npos) << warning;
        EXPECT_EQ(warning.find("hunter2"), std::string::npos) << warning;
        EXPECT_EQ(quarbsl::reg::PushRecordsCommand(s.outbox, {c.url, "--register"}, out, err), 1);
        EXPECT_TRUE(s.outbox.sent.empty());
        std::fclose(out);
        std::fclose(err);
    }
}

// Without a register a run says nothing of it; --push-records says how to
// choose one.
TEST(RegisterUnreachable, WithoutARegisterNothingIsPushed) {
    Station s{"bench-a", {}};
    s.Update("SN-1", 1'700'000'000);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    quarbsl::reg::PushAfterRun(s.outbox, {}, out, err);
    EXPECT_EQ(Written(out) + Written(err), "");
    EXPECT_EQ(quarbsl::reg::PushRecordsCommand(s.outbox, {}, out, err), 2);
    EXPECT_NE(Written(err).find("no register is chosen: give one with --register"), std::string::npos);
    std::fclose(out);
    std::fclose(err);
}

}  // namespace
