/*
 * Wraps the SQLite C API so that each object frees what it owns and each failure becomes an
 * SqliteError. Statement keeps a reference to its Database and uses it to check results and to
 * take error messages, so it must not outlive that Database. Transaction pairs BEGIN IMMEDIATE
 * with a ROLLBACK in its destructor unless Commit succeeded.
 */
#include "archive/sqlite_db.h"

#include <sqlite3.h>

namespace quarbsl::sqlite {

namespace {

// How long a writer waits for another process's transaction to end.
constexpr int kBusyTimeoutMs = 10000;

}  // namespace

Database::Database(const std::string& path, bool create) {
    // NOFOLLOW makes the open fail on a symbolic link, and FULLMUTEX puts the connection in
    // serialized threading mode.
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOFOLLOW |
                      SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // On failure the library may still hand back a handle that carries the message. Without
        // one, only the generic text for rc exists.
        const std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(text);
    }
    // A locked database is retried for up to ten seconds before the call fails with a busy error.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() { sqlite3_close_v2(db_); }

void Database::Check(int rc, const char* what) const {
    // Row and done count as success, so Step can pass every result code through here.
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    throw SqliteError(std::string(what) + ": " + sqlite3_errmsg(db_));
}

void Database::Execute(const std::string& sql) {
    char* message = nullptr;
    // sqlite3_exec runs each statement in the string in turn, which lets one migration string hold
    // several statements.
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return;
    const std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw SqliteError(text);
}

std::int64_t Database::QueryInt(const std::string& sql) {
    Statement s(*this, sql);
    return s.Step() ? s.Int(0) : 0;
}

std::string Database::QueryText(const std::string& sql) {
    Statement s(*this, sql);
    return s.Step() ? s.Text(0) : std::string();
}

Statement::Statement(Database& db, const std::string& sql) : db_(db) {
    // sqlite3_prepare_v2 compiles only the first statement of sql, so a Statement runs a single
    // statement.
    db_.Check(sqlite3_prepare_v2(db.Handle(), sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr),
              "prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes the library copy the text, so the caller's string may go away before
    // Step.
    db_.Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT),
              "bind");
    return *this;
}

Statement& Statement::Bind(int index, std::int64_t value) {
    db_.Check(sqlite3_bind_int64(stmt_, index, value), "bind");
    return *this;
}

bool Statement::Step() {
    const int rc = sqlite3_step(stmt_);
    db_.Check(rc, "step");
    return rc == SQLITE_ROW;
}

void Statement::Run() {
    while (Step()) {}
}

std::string Statement::Text(int column) const {
    // The text is fetched before its byte count is taken. A NULL column gives a null pointer and
    // an empty string.
    const auto* text = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
                : std::string();
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

// IMMEDIATE takes the write lock at the start, so a competing writer waits out the busy timeout
// here rather than failing at its first write.
Transaction::Transaction(Database& db) : db_(db) { db_.Execute("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (done_) return;
    try {
        db_.Execute("ROLLBACK");
    } catch (const SqliteError&) {
        // The transaction is gone already (the library rolled it back).
    }
}

// done_ is set only after COMMIT succeeds, so a failed commit is still rolled back by the
// destructor.
void Transaction::Commit() {
    db_.Execute("COMMIT");
    done_ = true;
}

}  // namespace quarbsl::sqlite
