#include "register/register.h"

#include <cstdint>
#include <utility>

#include "register/pq.h"
#include "register/secrets.h"

namespace quarbsl::reg {

using archive::RunRecord;
using archive::SnapshotRecord;

namespace {

// ------------------------------------------------------------ the tables

// Each step brings the register from the version before it to its own;
// a step is never changed once released, a later one is added instead.
const char* const kMigrations[kSchemaVersion] = {
    // 1: runs and snapshots, as the stations' archives keep them.
    "CREATE TABLE runs ("
    " id uuid PRIMARY KEY,"
    " kind text NOT NULL,"
    " started_at timestamptz,"
    " ended_at timestamptz,"
    " station text NOT NULL,"
    " os_user text NOT NULL,"
    " product text NOT NULL,"
    " port text NOT NULL,"
    " adapter text NOT NULL,"
    " device_type integer NOT NULL,"
    " device_name text NOT NULL,"
    " serial_number text NOT NULL,"
    " firmware_before text NOT NULL,"
    " firmware_after text NOT NULL,"
    " image_sha256 text NOT NULL,"
    " outcome text NOT NULL,"
    " exit_status integer NOT NULL,"
    " failure_id text NOT NULL,"
    " log_file text NOT NULL,"
    " received_at timestamptz NOT NULL DEFAULT now());"
    "CREATE INDEX runs_by_serial ON runs (serial_number, started_at DESC);"
    "CREATE TABLE snapshots ("
    " id uuid PRIMARY KEY,"
    " run_id uuid NOT NULL,"
    " taken_at timestamptz,"
    " station text NOT NULL,"
    " device_type integer NOT NULL,"
    " device_name text NOT NULL,"
    " serial_number text NOT NULL,"
    " firmware text NOT NULL,"
    " domain text NOT NULL,"
    " settings_text text NOT NULL,"
    " received_at timestamptz NOT NULL DEFAULT now());"
    "CREATE INDEX snapshots_by_serial ON snapshots (serial_number, taken_at DESC);",
};

constexpr int kStatementTimeoutMs = 30'000;

// Two stations that meet an old register at the same moment take turns.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7310405286401)";

enum class Kind { Text, Number, Time };

// One field of a record and the column that keeps it.
template <class R>
struct Column {
    const char* name;
    Kind kind;
    std::string R::*text = nullptr;
    int R::*number = nullptr;
    std::int64_t R::*time = nullptr;
};

template <class R>
Column<R> TextColumn(const char* name, std::string R::*field) {
    return {name, Kind::Text, field, nullptr, nullptr};
}
template <class R>
Column<R> NumberColumn(const char* name, int R::*field) {
    return {name, Kind::Number, nullptr, field, nullptr};
}
template <class R>
Column<R> TimeColumn(const char* name, std::int64_t R::*field) {
    return {name, Kind::Time, nullptr, nullptr, field};
}

const Column<RunRecord> kRunColumns[] = {
    TextColumn("id", &RunRecord::id),
    TextColumn("kind", &RunRecord::kind),
    TimeColumn("started_at", &RunRecord::startedAt),
    TimeColumn("ended_at", &RunRecord::endedAt),
    TextColumn("station", &RunRecord::station),
    TextColumn("os_user", &RunRecord::user),
    TextColumn("product", &RunRecord::product),
    TextColumn("port", &RunRecord::port),
    TextColumn("adapter", &RunRecord::adapter),
    NumberColumn("device_type", &RunRecord::deviceType),
    TextColumn("device_name", &RunRecord::deviceName),
    TextColumn("serial_number", &RunRecord::serialNumber),
    TextColumn("firmware_before", &RunRecord::firmwareBefore),
    TextColumn("firmware_after", &RunRecord::firmwareAfter),
    TextColumn("image_sha256", &RunRecord::imageSha256),
    TextColumn("outcome", &RunRecord::outcome),
    NumberColumn("exit_status", &RunRecord::exitStatus),
    TextColumn("failure_id", &RunRecord::failureId),
    TextColumn("log_file", &RunRecord::logFile),
};

const Column<SnapshotRecord> kSnapshotColumns[] = {
    TextColumn("id", &SnapshotRecord::id),
    TextColumn("run_id", &SnapshotRecord::runId),
    TimeColumn("taken_at", &SnapshotRecord::takenAt),
    TextColumn("station", &SnapshotRecord::station),
    NumberColumn("device_type", &SnapshotRecord::deviceType),
    TextColumn("device_name", &SnapshotRecord::deviceName),
    TextColumn("serial_number", &SnapshotRecord::serialNumber),
    TextColumn("firmware", &SnapshotRecord::firmware),
    TextColumn("domain", &SnapshotRecord::domain),
    TextColumn("settings_text", &SnapshotRecord::settingsText),
};

// "INSERT INTO table (columns) VALUES ($1, ...)": times go as seconds since
// the epoch, 0 (not known) as NULL.
template <class R, std::size_t N>
std::string InsertSql(const char* table, const Column<R> (&columns)[N]) {
    std::string names, values;
    for (std::size_t i = 0; i < N; ++i) {
        const std::string p = "$" + std::to_string(i + 1);
        names += (i ? ", " : "") + std::string(columns[i].name);
        values += i ? ", " : "";
        switch (columns[i].kind) {
        case Kind::Text:
            values += p;
            break;
        case Kind::Number:
            values += p + "::integer";
            break;
        case Kind::Time:
            values += "to_timestamp(NULLIF(" + p + "::bigint, 0))";
            break;
        }
    }
    return "INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + values + ")";
}

// The length of the UTF-8 sequence at text[i], or 0 when none starts there.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead >= 0x01 && lead < 0x80) return 1;
    std::size_t n = 0;
    unsigned min = 0;
    unsigned code = 0;
    if ((lead & 0xE0) == 0xC0) {
        n = 2, min = 0x80, code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3, min = 0x800, code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, code = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return code < min || code > 0x10FFFF || surrogate ? 0 : n;
}

// Texts come partly from devices: a byte the database cannot keep (a NUL,
// or one that is not UTF-8) goes as U+FFFD, so the record is not refused
// for ever.
std::string ForTheServer(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8Length(text, i);
        out += n ? text.substr(i, n) : "\xEF\xBF\xBD";
        i += n ? n : 1;
    }
    return out;
}

template <class R, std::size_t N>
std::vector<std::string> Params(const R& record, const Column<R> (&columns)[N]) {
    std::vector<std::string> params;
    for (const Column<R>& c : columns) {
        switch (c.kind) {
        case Kind::Text:
            params.push_back(ForTheServer(record.*c.text));
            break;
        case Kind::Number:
            params.push_back(std::to_string(record.*c.number));
            break;
        case Kind::Time:
            params.push_back(std::to_string(record.*c.time));
            break;
        }
    }
    return params;
}

template <class R, std::size_t N>
std::string SelectSql(const char* table, const Column<R> (&columns)[N]) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < N; ++i) {
        const std::string name = columns[i].name;
        sql += i ? ", " : "";
        sql += columns[i].kind == Kind::Time   ? "COALESCE(extract(epoch FROM " + name + ")::bigint, 0)"
               : columns[i].kind == Kind::Text ? name + "::text"
                                               : name;
    }
    return sql + " FROM " + table;
}

template <class R, std::size_t N>
std::vector<R> Records(const pq::Result& result, const Column<R> (&columns)[N]) {
    std::vector<R> records(static_cast<std::size_t>(result.Rows()));
    for (int row = 0; row < result.Rows(); ++row) {
        R& r = records[static_cast<std::size_t>(row)];
        for (std::size_t i = 0; i < N; ++i) {
            const int col = static_cast<int>(i);
            switch (columns[i].kind) {
            case Kind::Text:
                r.*columns[i].text = result.Text(row, col);
                break;
            case Kind::Number:
                r.*columns[i].number = static_cast<int>(result.Number(row, col));
                break;
            case Kind::Time:
                r.*columns[i].time = result.Number(row, col);
                break;
            }
        }
    }
    return records;
}

// A run stored while it was going on (or cut) is completed by the record of
// its end; a finished run is never changed again.
std::string StoreRunSql() {
    std::string sql = InsertSql("runs", kRunColumns) + " ON CONFLICT (id) DO UPDATE SET ";
    bool first = true;
    for (const auto& c : kRunColumns) {
        if (std::string(c.name) == "id") continue;
        sql += (first ? "" : ", ") + std::string(c.name) + " = EXCLUDED." + c.name;
        first = false;
    }
    return sql + " WHERE runs.outcome = 'running' AND EXCLUDED.outcome <> 'running'";
}

const std::string kStoreRun = StoreRunSql();
const std::string kStoreSnapshot = InsertSql("snapshots", kSnapshotColumns) + " ON CONFLICT (id) DO NOTHING";
const std::string kSelectRuns = SelectSql("runs", kRunColumns) +
                                " WHERE $1 = '' OR serial_number = $1"
                                " ORDER BY started_at DESC NULLS LAST, received_at DESC";
const std::string kSelectSnapshots = SelectSql("snapshots", kSnapshotColumns);

}  // namespace

// ------------------------------------------------------------ URLs

bool IsRegisterUrl(const std::string& url) {
    return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

std::string UrlForPeople(const std::string& url) {
    // postgresql://user:password@host/... -> postgresql://user@host/...
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t start = scheme + 3;
    const std::size_t at = url.find('@', start);
    const std::size_t slash = url.find('/', start);
    if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
    const std::size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon) + url.substr(at);
}

// ------------------------------------------------------------ Register

Register::Register(std::string u) : url(std::move(u)) {
    if (!IsRegisterUrl(url)) {
        error = "the register \"" + UrlForPeople(url) +
                "\" is not a PostgreSQL URL: give one as postgresql://user@host/database";
        return;
    }
    conn = std::make_unique<pq::Connection>(url, kConnectTimeoutSeconds);
    if (!conn->Ok()) {
        Fail("could not be reached: " + conn->Error());
        return;
    }
    // A statement held up by another station's lock gives up rather than
    // keep the program from ending.
    pq::Result limit = conn->Exec("SET statement_timeout = " + std::to_string(kStatementTimeoutMs));
    ready = (limit.Ok() || Fail("could not be set up: " + limit.Error())) && Migrate();
}

Register::~Register() = default;

bool Register::Ok() const { return ready && conn && conn->Ok(); }

bool Register::Refused(const std::string& record, const pq::Result& result) {
    if (!conn->Ok()) return Fail("could not be reached any more: " + result.Error());
    return Fail("refused " + record + ": " + result.Error());
}

bool Register::Usable() {
    if (Ok()) return true;
    if (ready) Fail("could not be reached any more: " + conn->Error());
    return false;
}

bool Register::Fail(const std::string& what) {
    error = "the register " + UrlForPeople(url) + " " + what;
    return false;
}

bool Register::Migrate() {
    pq::Connection& c = *conn;
    auto run = [&](const std::string& sql) {
        pq::Result r = c.Exec(sql);
        if (!r.Ok()) {
            c.Exec("ROLLBACK");
            Fail("could not be set up: " + r.Error());
        }
        return r;
    };
    if (!run("BEGIN").Ok() || !run(kMigrationLock).Ok() ||
        !run("CREATE TABLE IF NOT EXISTS quarbsl_schema (version integer NOT NULL)").Ok())
        return false;
    pq::Result current = run("SELECT max(version) FROM quarbsl_schema");
    if (!current.Ok()) return false;
    const long long version = current.Number(0, 0);
    for (long long v = version; v < kSchemaVersion; ++v)
        if (!run(kMigrations[v]).Ok()) return false;
    if (version < kSchemaVersion && !run("DELETE FROM quarbsl_schema; INSERT INTO quarbsl_schema VALUES (" +
                                         std::to_string(kSchemaVersion) + ")")
                                         .Ok())
        return false;
    return run("COMMIT").Ok();
}

bool Register::Store(const RunRecord& record) {
    if (!Usable()) return false;
    pq::Result r = conn->Exec(kStoreRun, Params(record, kRunColumns));
    return r.Ok() || Refused("run " + record.id, r);
}

bool Register::Store(const SnapshotRecord& record) {
    if (!Usable()) return false;
    // Secrets never leave the station.
    SnapshotRecord sent = record;
    sent.settingsText = StripSecrets(record.settingsText);
    pq::Result r = conn->Exec(kStoreSnapshot, Params(sent, kSnapshotColumns));
    return r.Ok() || Refused("snapshot " + record.id, r);
}

bool Register::History(const std::string& serialNumber, std::vector<RunRecord>* runs) {
    if (!Usable()) return false;
    pq::Result r = conn->Exec(kSelectRuns, {ForTheServer(serialNumber)});
    if (!r.Ok()) return Fail("could not be read: " + r.Error());
    *runs = Records(r, kRunColumns);
    return true;
}

bool Register::Snapshots(const std::string& serialNumber, std::vector<SnapshotRecord>* snapshots) {
    if (!Usable()) return false;
    pq::Result r = conn->Exec(
        kSelectSnapshots + " WHERE serial_number = $1 ORDER BY taken_at DESC NULLS LAST, received_at DESC",
        {ForTheServer(serialNumber)});
    if (!r.Ok()) return Fail("could not be read: " + r.Error());
    *snapshots = Records(r, kSnapshotColumns);
    return true;
}

bool Register::FindSnapshot(const std::string& id, SnapshotRecord* snapshot) {
    if (!Usable()) return false;
    // Compared as text: an identifier that is no UUID is simply not there.
    pq::Result r = conn->Exec(kSelectSnapshots + " WHERE id::text = lower($1)", {ForTheServer(id)});
    if (!r.Ok()) return Fail("could not be read: " + r.Error());
    if (r.Rows() == 0) return Fail("holds no snapshot " + id);
    *snapshot = Records(r, kSnapshotColumns).front();
    return true;
}

}  // namespace quarbsl::reg
