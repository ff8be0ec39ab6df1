/*
 * Keeps the station's run and snapshot records in an SQLite file and tracks which of them the
 * register has confirmed. The constructor checks the file and its companion files, opens it,
 * switches to a write-ahead log with full syncs and then migrates the schema, in that order. Each
 * record type has a column table that pairs column names with member pointers. Save and Load build
 * their SQL and bind or read fields by walking that table in order. The sent flag is cleared by
 * every save, the Pending methods read rows where it is 0 (oldest first), and MarkSent sets it to
 * 1.
 */
#include "archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <variant>

#include "archive/sqlite_db.h"
#include "diag/error_text.h"
#include "diag/owned_file.h"
#include "diag/work_file.h"

namespace quarbsl::archive {

namespace {

// Each step brings the schema from its index to the next version; the
// archive's user_version says how many have run.
constexpr const char* kMigrations[] = {
    // 1: runs and snapshots, each with the flag of the register's receipt.
    "CREATE TABLE runs ("
    " id TEXT PRIMARY KEY, kind TEXT NOT NULL, started_at INTEGER NOT NULL, ended_at INTEGER NOT NULL,"
    " station TEXT NOT NULL, user TEXT NOT NULL, product TEXT NOT NULL, port TEXT NOT NULL,"
    " adapter TEXT NOT NULL, device_type INTEGER NOT NULL, device_name TEXT NOT NULL,"
    " serial_number TEXT NOT NULL, firmware_before TEXT NOT NULL, firmware_after TEXT NOT NULL,"
    " image_sha256 TEXT NOT NULL, outcome TEXT NOT NULL, exit_status INTEGER NOT NULL,"
    " failure_id TEXT NOT NULL, log_file TEXT NOT NULL, sent INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX runs_by_serial ON runs (serial_number, started_at);"
    "CREATE TABLE snapshots ("
    " id TEXT PRIMARY KEY, run_id TEXT NOT NULL, taken_at INTEGER NOT NULL, station TEXT NOT NULL,"
    " device_type INTEGER NOT NULL, device_name TEXT NOT NULL, serial_number TEXT NOT NULL,"
    " firmware TEXT NOT NULL, domain TEXT NOT NULL, settings_text TEXT NOT NULL,"
    " sent INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX snapshots_by_device ON snapshots (device_type, serial_number, taken_at);",
};

// One column of a record's table and the field it holds.
template <typename Record>
struct Column {
    // Column name as it appears in the table's schema and in the generated SQL.
    const char* name;
    // The member pointer's type chooses the path: Save binds a string as text and an integer as
    // int64, and Load reads it back the same way.
    std::variant<std::string Record::*, std::int64_t Record::*, int Record::*> field;
};

// Entry i is bound as parameter i+1 by Save and read from result column i by Load, so one order
// serves the select list, the insert and the read. The sent column is not listed here because Save
// sets it itself.
const Column<RunRecord> kRunColumns[] = {
    {"id", &RunRecord::id},
    {"kind", &RunRecord::kind},
    {"started_at", &RunRecord::startedAt},
    {"ended_at", &RunRecord::endedAt},
    {"station", &RunRecord::station},
    {"user", &RunRecord::user},
    {"product", &RunRecord::product},
    {"port", &RunRecord::port},
    {"adapter", &RunRecord::adapter},
    {"device_type", &RunRecord::deviceType},
    {"device_name", &RunRecord::deviceName},
    {"serial_number", &RunRecord::serialNumber},
    {"firmware_before", &RunRecord::firmwareBefore},
    {"firmware_after", &RunRecord::firmwareAfter},
    {"image_sha256", &RunRecord::imageSha256},
    {"outcome", &RunRecord::outcome},
    {"exit_status", &RunRecord::exitStatus},
    {"failure_id", &RunRecord::failureId},
    {"log_file", &RunRecord::logFile},
};

const Column<SnapshotRecord> kSnapshotColumns[] = {
    {"id", &SnapshotRecord::id},
    {"run_id", &SnapshotRecord::runId},
    {"taken_at", &SnapshotRecord::takenAt},
    {"station", &SnapshotRecord::station},
    {"device_type", &SnapshotRecord::deviceType},
    {"device_name", &SnapshotRecord::deviceName},
    {"serial_number", &SnapshotRecord::serialNumber},
    {"firmware", &SnapshotRecord::firmware},
    {"domain", &SnapshotRecord::domain},
    {"settings_text", &SnapshotRecord::settingsText},
};

// Builds the comma-separated names in table order, e.g. "id, kind, started_at, ..." for runs.
template <typename Record, std::size_t N>
std::string ColumnList(const Column<Record> (&columns)[N]) {
    std::string list;
    // The separator goes in front of every name except the first, so the list has no trailing
    // comma.
    for (const auto& c : columns) list += std::string(list.empty() ? "" : ", ") + c.name;
    return list;
}

// Inserts the record, or updates the one with its id in place (it keeps its
// place among records stored in the same second); either way the register
// has not seen this state of it yet.
template <typename Record, std::size_t N>
void Save(sqlite::Database& db, const char* table, const Column<Record> (&columns)[N], const Record& record) {
    // For N = 2 this gives places "?, ?" and updates "id = excluded.id, kind = excluded.kind, ";
    // the trailing ", " is closed by "sent = 0" below.
    std::string places, updates;
    for (std::size_t i = 0; i < N; ++i) {
        places += i ? ", ?" : "?";
        updates += std::string(columns[i].name) + " = excluded." + columns[i].name + ", ";
    }
    // On an id conflict the row is updated rather than replaced, so it keeps its rowid. Both paths
    // leave sent at 0.
    sqlite::Statement s(db, std::string("INSERT INTO ") + table + " (" + ColumnList(columns) +
                                ", sent) VALUES (" + places + ", 0) ON CONFLICT (id) DO UPDATE SET " +
                                updates + "sent = 0");
    for (std::size_t i = 0; i < N; ++i)
        std::visit([&](auto member) { s.Bind(static_cast<int>(i) + 1, record.*member); }, columns[i].field);
    s.Run();
}

template <typename Record, std::size_t N>
std::vector<Record> Load(sqlite::Statement& s, const Column<Record> (&columns)[N]) {
    std::vector<Record> records;
    while (s.Step()) {
        Record& r = records.emplace_back();
        for (std::size_t i = 0; i < N; ++i) {
            const int at = static_cast<int>(i);
            std::visit(
                [&](auto member) {
                    using Field = std::remove_reference_t<decltype(r.*member)>;
                    // Strings are read as text. Both int64 and int members are read as int64, and
                    // int members are narrowed by the cast.
                    if constexpr (std::is_same_v<Field, std::string>)
                        r.*member = s.Text(at);
                    else
                        r.*member = static_cast<Field>(s.Int(at));
                },
                columns[i].field);
        }
    }
    return records;
}

// condition is appended after FROM, so callers pass their own WHERE, ORDER BY and LIMIT clauses.
std::string RunQuery(const std::string& condition) {
    return "SELECT " + ColumnList(kRunColumns) + " FROM runs " + condition;
}

std::string SnapshotQuery(const std::string& condition) {
    return "SELECT " + ColumnList(kSnapshotColumns) + " FROM snapshots " + condition;
}

// The archive's files may be made by the program running as root in a
// folder others can reach: none is used through a link or when it belongs
// to someone else, and the archive is for its owner's eyes only.
void CheckFile(const std::string& path) {
    // The empty suffix checks the database file itself; the others are the files SQLite may create
    // beside it for the write-ahead log, shared memory and rollback journal.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string file = path + suffix;
        if (const std::string why = workfile::NotPlainFile(file); !why.empty())
            throw std::runtime_error(file + " is " + why + "; remove it");
    }
    // Creating the file here, with mode 0600, means the Database below is opened with create unset
    // and never makes the file itself.
    OwnedFd fd(workfile::Open(path.c_str(), O_RDWR | O_CREAT, 0600));
    if (fd.get() < 0) throw std::runtime_error(path + ": " + SystemErrorText(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(path + ": " + SystemErrorText(errno));
    // The owner is compared with the effective uid, which is the identity the file was just opened
    // under.
    if (st.st_uid != ::geteuid())
        throw std::runtime_error(path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                                 "); move it away or run as its owner");
    // The 07777 mask also covers the setuid, setgid and sticky bits, so any mode except exactly
    // 0600 is reset through the descriptor already opened.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
        throw std::runtime_error(path + ": " + SystemErrorText(errno));
}

void Migrate(sqlite::Database& db) {
    // known is the number of migration steps, which is also the version a fully migrated archive
    // has.
    const auto known = static_cast<std::int64_t>(std::size(kMigrations));
    // The version is read inside the transaction. Any step that throws rolls back both the tables
    // and the version together.
    sqlite::Transaction t(db);
    const std::int64_t version = db.QueryInt("PRAGMA user_version");
    if (version > known)
        throw std::runtime_error("the archive was written by a newer version of the program (schema " +
                                 std::to_string(version) + ", this one knows " + std::to_string(known) + ")");
    // A new file has user_version 0, so with one step it runs kMigrations[0] and then records
    // version 1.
    for (std::int64_t v = version; v < known; ++v) db.Execute(kMigrations[v]);
    // Skipped when already current, so opening an up-to-date archive writes nothing.
    if (version < known) db.Execute("PRAGMA user_version = " + std::to_string(known));
    t.Commit();
}

}  // namespace

// The size of the migration list, the same number Migrate writes into user_version.
int SchemaVersion() { return static_cast<int>(std::size(kMigrations)); }

// CheckFile runs outside the try, because its messages already name the file. Failures inside the
// try are rethrown with the path in front.
Archive::Archive(const std::string& path) {
    CheckFile(path);
    try {
        // The false argument means open only; CheckFile has already made the file.
        db_ = std::make_unique<sqlite::Database>(path, false);
        // WAL keeps every committed transaction through a killed process;
        // FULL syncs each commit, so a power cut loses none either.
        if (db_->QueryText("PRAGMA journal_mode = WAL") != "wal")
            throw std::runtime_error("the database cannot use a write-ahead log");
        db_->Execute("PRAGMA synchronous = FULL");
        Migrate(*db_);
    } catch (const std::runtime_error& e) {
        // SqliteError derives from std::runtime_error, so database failures are caught and
        // prefixed here too.
        throw std::runtime_error(path + ": " + e.what());
    }
}

Archive::~Archive() = default;

void Archive::SaveRun(const RunRecord& run) { Save(*db_, "runs", kRunColumns, run); }

void Archive::SaveSnapshot(const SnapshotRecord& snapshot) {
    Save(*db_, "snapshots", kSnapshotColumns, snapshot);
}

// "?1 = ''" makes an empty serialNumber match every row, with the one parameter used twice. rowid
// breaks ties within the same second.
std::vector<RunRecord> Archive::Runs(const std::string& serialNumber) {
    sqlite::Statement s(*db_,
                        RunQuery("WHERE ?1 = '' OR serial_number = ?1 ORDER BY started_at DESC, rowid DESC"));
    s.Bind(1, serialNumber);
    return Load(s, kRunColumns);
}

// deviceType goes through the int overload of Bind; both values are bound in one chain.
std::vector<SnapshotRecord> Archive::Snapshots(int deviceType, const std::string& serialNumber) {
    sqlite::Statement s(*db_, SnapshotQuery("WHERE device_type = ?1 AND serial_number = ?2 "
                                            "ORDER BY taken_at DESC, rowid DESC"));
    s.Bind(1, deviceType).Bind(2, serialNumber);
    return Load(s, kSnapshotColumns);
}

std::optional<SnapshotRecord> Archive::FindSnapshot(const std::string& id) {
    // Without this check an empty prefix would match every snapshot.
    if (id.empty()) return std::nullopt;
    // substr() keeps LIKE's own wildcards in id from matching anything.
    sqlite::Statement s(*db_, SnapshotQuery("WHERE substr(id, 1, length(?1)) = ?1 LIMIT 2"));
    s.Bind(1, id);
    std::vector<SnapshotRecord> found = Load(s, kSnapshotColumns);
    // Both no match and an ambiguous prefix, e.g. "3f" shared by two ids, give nullopt.
    if (found.size() != 1) return std::nullopt;
    return found.front();
}

std::vector<RunRecord> Archive::PendingRuns() {
    // Oldest first, with rowid breaking ties, so pending rows come out in the order they were
    // stored.
    sqlite::Statement s(*db_, RunQuery("WHERE sent = 0 ORDER BY started_at, rowid"));
    return Load(s, kRunColumns);
}

std::vector<SnapshotRecord> Archive::PendingSnapshots() {
    sqlite::Statement s(*db_, SnapshotQuery("WHERE sent = 0 ORDER BY taken_at, rowid"));
    return Load(s, kSnapshotColumns);
}

// Only an id is given, so both tables are updated. An unknown id changes no row.
void Archive::MarkSent(const std::string& id) {
    sqlite::Transaction t(*db_);
    for (const char* table : {"runs", "snapshots"})
        sqlite::Statement(*db_, std::string("UPDATE ") + table + " SET sent = 1 WHERE id = ?1")
            .Bind(1, id)
            .Run();
    t.Commit();
}

}  // namespace quarbsl::archive
