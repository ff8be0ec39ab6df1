// A real PostgreSQL server for the register's tests, started by the test
// itself: a new cluster (initdb) in a temporary folder, listening only on a
// Unix socket there. As root the server runs as "nobody" (PostgreSQL refuses
// root). It dies with the test process, and the folder goes with the
// fixture, also when a test fails.
#pragma once

#include <sys/types.h>

#include <string>

namespace regtest {

class PostgresServer {
public:
    PostgresServer();  // initdb and start; check Error()
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Empty while the server is fine; else what failed, with its log.
    const std::string& Error() const { return error; }
    // The register URL of the server's database.
    std::string Url() const;
    bool Start();
    void Stop();  // a fast shutdown: sessions end, committed data stays

private:
    bool Fail(const std::string& what);
    int RunAsOwner(const std::string& program, const char* const* args, bool dieWithTest);
    std::string Log() const;

    std::string bin;     // the server's programs
    std::string folder;  // the temporary folder, with data/ and socket/
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t server = -1;
    std::string error;
};

}  // namespace regtest
