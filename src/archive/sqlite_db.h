#pragma once
// A thin owner of the SQLite C library's objects: a connection, a prepared
// statement and a transaction, each released by its destructor. Every
// failure throws SqliteError with the library's own text, so callers write
// straight-line code and handle a broken database in one place.

#include <cstdint>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace quarbsl::sqlite {

class SqliteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Database {
public:
    // Opens (creating it when create is set) the database file at path.
    Database(const std::string& path, bool create);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements that return no rows.
    void Execute(const std::string& sql);
    // The single integer a query such as "PRAGMA user_version" returns.
    std::int64_t QueryInt(const std::string& sql);
    // The single text a query returns (empty when it returns no row).
    std::string QueryText(const std::string& sql);
    sqlite3* Handle() const { return db_; }
    // Throws the library's message for a result code that is not rc_ok.
    void Check(int rc, const char* what) const;

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(Database& db, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1, as in the library.
    Statement& Bind(int index, const std::string& text);
    Statement& Bind(int index, std::int64_t value);
    Statement& Bind(int index, int value) { return Bind(index, static_cast<std::int64_t>(value)); }
    // True while a row is there to read; false once the statement is done.
    bool Step();
    // Runs a statement that returns no rows.
    void Run();
    // Columns are numbered from 0, as in the library.
    std::string Text(int column) const;
    std::int64_t Int(int column) const;

private:
    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless Commit()
// ran: a write that throws half-way leaves nothing behind.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void Commit();

private:
    Database& db_;
    bool done_ = false;
};

}  // namespace quarbsl::sqlite
