#pragma once
// A thin owning wrapper over libpq: one connection, one result. Queries go
// with their values as separate text parameters, never spliced into the SQL.

#include <memory>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace quarbsl::reg::pq {

// The answer to one statement.
class Result {
public:
    explicit Result(pg_result* result);
    // A command that completed or a query that returned its rows.
    bool Ok() const;
    // The server's (or the library's) message when not Ok().
    std::string Error() const;
    int Rows() const;
    // The value as text; empty for NULL.
    std::string Text(int row, int column) const;
    bool IsNull(int row, int column) const;
    long long Number(int row, int column) const;

private:
    struct Clear {
        void operator()(pg_result* r) const;
    };
    std::unique_ptr<pg_result, Clear> result;
};

class Connection {
public:
    // Connects to a URL or key=value connection string. A connection string
    // without its own connect_timeout waits at most connectTimeoutSeconds.
    Connection(const std::string& target, int connectTimeoutSeconds);
    bool Ok() const;
    // Why the connection failed or broke, on one line.
    std::string Error() const;
    Result Exec(const std::string& sql);
    Result Exec(const std::string& sql, const std::vector<std::string>& params);

private:
    struct Finish {
        void operator()(pg_conn* c) const;
    };
    std::unique_ptr<pg_conn, Finish> conn;
};

// libpq's messages end in a line end and may run over several lines: one
// line, trimmed.
std::string OneLine(const char* message);

}  // namespace quarbsl::reg::pq
