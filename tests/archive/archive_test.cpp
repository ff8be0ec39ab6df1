// The station's archive in a folder of its own: what goes in comes out
// whole, in the order a technician reads it, and the file is guarded like
// the program's other files.
#include "archive/archive.h"
#include "record_print.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

using quarbsl::archive::Archive;
using quarbsl::archive::RunRecord;
using quarbsl::archive::SnapshotRecord;

namespace {

class ArchiveTest : public ::testing::Test {
protected:
    TempDir dir{"quarbsl-archive"};
    const std::string& folder = dir.Path();
    const std::string path = dir.File(quarbsl::archive::kArchiveFileName);
};

RunRecord MakeRun(const std::string& serial, std::int64_t started) {
    RunRecord r;
    r.id = quarbsl::archive::NewRecordId();
    r.kind = "update";
    r.startedAt = started;
    r.endedAt = started + 70;
    r.station = "bench-2";
    r.user = "tech";
    r.product = "ORBIS 62 Sensor";
    r.port = "/dev/ttyUSB0";
    r.adapter = "/dev/serial/by-id/usb-FTDI_A10K3QZ2-if00-port0";
    r.deviceType = 10;
    r.deviceName = "ORBIS 62 Sensor";
    r.serialNumber = serial;
    r.firmwareBefore = "4.05";
    r.firmwareAfter = "4.06";
    r.imageSha256 = std::string(64, 'a');
    r.outcome = "succeeded";
    r.exitStatus = 3;
    r.failureId = "settings-not-restored";
    r.logFile = "/home/tech/ORBIS 62 Sensor Firmware Updater.errors.txt";
    return r;
}

SnapshotRecord MakeSnapshot(const std::string& serial, std::int64_t taken, const std::string& text) {
    SnapshotRecord s;
    s.id = quarbsl::archive::NewRecordId();
    s.runId = quarbsl::archive::NewRecordId();
    s.takenAt = taken;
    s.station = "bench-2";
    s.deviceType = 10;
    s.deviceName = "ORBIS 62 Sensor";
    s.serialNumber = serial;
    s.firmware = "4.05";
    s.domain = "sensor";
    s.settingsText = text;
    return s;
}

// Every field comes back as stored, after the archive was closed and opened
// again; runs come newest first, a serial number selects its own, a run
// stored again under its id replaces the first.
TEST_F(ArchiveTest, RecordsComeBackWholeNewestFirst) {
    const RunRecord older = MakeRun("0755501", 1000), other = MakeRun("0755502", 2000);
    RunRecord newer = MakeRun("0755501", 3000);
    // Text from devices and files, quotes, CR LF, a byte outside ASCII.
    const std::string text =
        "type=\"ORBIS\"\r\ncal=\"1;'2\"\r\nsite=\"P\xC3\xA9"
        "che\"\r\n";
    const SnapshotRecord first = MakeSnapshot("0755501", 1000, "old"),
                         second = MakeSnapshot("0755501", 3000, text);
    {
        Archive archive(path);
        archive.SaveRun(older);
        archive.SaveRun(newer);
        archive.SaveRun(other);
        newer.outcome = "failed";
        newer.exitStatus = 1;
        archive.SaveRun(newer);
        archive.SaveSnapshot(first);
        archive.SaveSnapshot(second);
        archive.SaveSnapshot(MakeSnapshot("0755502", 4000, "other"));
    }
    Archive archive(path);
    const std::vector<RunRecord> all = archive.Runs();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], newer);
    EXPECT_EQ(all[1], other);
    EXPECT_EQ(all[2], older);
    const std::vector<RunRecord> own = archive.Runs("0755501");
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].id, newer.id);
    EXPECT_EQ(own[1].id, older.id);
    EXPECT_TRUE(archive.Runs("0755599").empty());

    const std::vector<SnapshotRecord> snaps = archive.Snapshots(10, "0755501");
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0].id, second.id);
    EXPECT_EQ(snaps[0].settingsText, text);
    EXPECT_EQ(snaps[0].runId, second.runId);
    EXPECT_EQ(snaps[0].takenAt, 3000);
    EXPECT_EQ(snaps[0].domain, "sensor");
    EXPECT_TRUE(archive.Snapshots(11, "0755501").empty());
}

// A snapshot is found by its id or a unique start of it, never by a start
// that fits two, nor through LIKE's wildcards.
TEST_F(ArchiveTest, SnapshotFoundByUniqueIdPrefix) {
    Archive archive(path);
    SnapshotRecord a = MakeSnapshot("1", 1, "a"), b = MakeSnapshot("2", 2, "b");
    a.id = "abc1-0000";
    b.id = "abc2-0000";
    archive.SaveSnapshot(a);
    archive.SaveSnapshot(b);
    struct Case {
        const char* given;
        const char* found;  // null: none
    } cases[] = {{"abc1-0000", "abc1-0000"}, {"abc2", "abc2-0000"}, {"abc", nullptr}, {"%", nullptr},
                 {"abc_", nullptr},          {"", nullptr}};
    for (const Case& c : cases) {
        const auto found = archive.FindSnapshot(c.given);
        if (c.found) {
            ASSERT_TRUE(found) << c.given;
            EXPECT_EQ(found->id, c.found);
        } else {
            EXPECT_FALSE(found) << c.given;
        }
    }
}

// Records wait in the outbox until the register confirms them; a run
// stored again (it ended) goes out again.
TEST_F(ArchiveTest, OutboxHoldsWhatWasNotConfirmed) {
    Archive archive(path);
    RunRecord run = MakeRun("7", 10);
    const SnapshotRecord snap = MakeSnapshot("7", 10, "x");
    archive.SaveRun(run);
    archive.SaveSnapshot(snap);
    ASSERT_EQ(archive.PendingRuns().size(), 1u);
    ASSERT_EQ(archive.PendingSnapshots().size(), 1u);
    archive.MarkSent(run.id);
    archive.MarkSent(snap.id);
    EXPECT_TRUE(archive.PendingRuns().empty());
    EXPECT_TRUE(archive.PendingSnapshots().empty());
    run.endedAt = 99;
    archive.SaveRun(run);
    ASSERT_EQ(archive.PendingRuns().size(), 1u);
    EXPECT_EQ(archive.PendingRuns()[0].endedAt, 99);
    EXPECT_TRUE(archive.PendingSnapshots().empty());
}

// A new archive is its owner's alone and uses a write-ahead log; one left
// open to others is closed to them when opened.
TEST_F(ArchiveTest, FileIsPrivateAndLogged) {
    { Archive archive(path); }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    { Archive archive(path); }
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), quarbsl::archive::SchemaVersion());
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// What may not be used is refused with a reason, and nothing is written
// through it.
TEST_F(ArchiveTest, RefusesLinksStrangersAndNewerArchives) {
    const std::string target = folder + "/elsewhere";
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    try {
        Archive archive(path);
        ADD_FAILURE() << "a link was used";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("symbolic link"), std::string::npos) << e.what();
    }
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);

    { Archive archive(path); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string newer =
        "PRAGMA user_version = " + std::to_string(quarbsl::archive::SchemaVersion() + 1);
    ASSERT_EQ(sqlite3_exec(db, newer.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    try {
        Archive archive(path);
        ADD_FAILURE() << "a newer archive was used";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("newer version"), std::string::npos) << e.what();
    }

    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    { Archive archive(path); }
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    try {
        Archive archive(path);
        ADD_FAILURE() << "another user's archive was used";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("another user"), std::string::npos) << e.what();
    }
}

}  // namespace
