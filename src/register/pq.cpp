#include "register/pq.h"

#include <libpq-fe.h>

#include <cstdlib>

namespace quarbsl::reg::pq {

namespace {
// Data the far end has not acknowledged for this long ends the connection.
constexpr char kUnacknowledgedMs[] = "10000";
}  // namespace

std::string OneLine(const char* message) {
    std::string text = message ? message : "";
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    text.erase(text.find_last_not_of(' ') + 1);
    return text.substr(first);
}

void Result::Clear::operator()(pg_result* r) const { PQclear(r); }

Result::Result(pg_result* r) : result(r) {}

bool Result::Ok() const {
    if (!result) return false;
    const ExecStatusType status = PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string Result::Error() const {
    return result ? OneLine(PQresultErrorMessage(result.get())) : "no answer from the server";
}

int Result::Rows() const { return result ? PQntuples(result.get()) : 0; }

std::string Result::Text(int row, int column) const {
    return std::string(PQgetvalue(result.get(), row, column), PQgetlength(result.get(), row, column));
}

bool Result::IsNull(int row, int column) const { return PQgetisnull(result.get(), row, column) != 0; }

long long Result::Number(int row, int column) const {
    return IsNull(row, column) ? 0 : std::strtoll(PQgetvalue(result.get(), row, column), nullptr, 10);
}

void Connection::Finish::operator()(pg_conn* c) const { PQfinish(c); }

Connection::Connection(const std::string& target, int connectTimeoutSeconds) {
    // Later keywords override earlier ones, and "dbname" expands the URL into
    // its own keywords: the URL's connect_timeout, if it has one, wins.
    // A network that drops the line mid-way ends the connection within
    // seconds instead of the system's retransmission time-out (minutes).
    const std::string timeout = std::to_string(connectTimeoutSeconds);
    const char* const keys[] = {"connect_timeout", "tcp_user_timeout", "application_name", "dbname", nullptr};
    const char* const values[] = {timeout.c_str(), kUnacknowledgedMs, "quarbsl", target.c_str(), nullptr};
    conn.reset(PQconnectdbParams(keys, values, 1));
    // The server's notices ("already exists, skipping") are not for people.
    if (conn)
        PQsetNoticeProcessor(
            conn.get(), [](void*, const char*) {}, nullptr);
}

bool Connection::Ok() const { return conn && PQstatus(conn.get()) == CONNECTION_OK; }

std::string Connection::Error() const { return conn ? OneLine(PQerrorMessage(conn.get())) : "out of memory"; }

Result Connection::Exec(const std::string& sql) { return Result(PQexec(conn.get(), sql.c_str())); }

Result Connection::Exec(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params) values.push_back(p.c_str());
    return Result(PQexecParams(conn.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0));
}

}  // namespace quarbsl::reg::pq
