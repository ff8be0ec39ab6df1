#pragma once
// The shared register of several stations: a PostgreSQL database that every
// station sends copies of its run records and settings snapshots to. The
// station's own archive stays the truth for the station; the register is
// where a service organisation reads which device got what, from whichever
// station. Records are kept by their identifiers, so sending one twice
// stores it once.

#include <memory>
#include <string>
#include <vector>

#include "archive/records.h"

namespace quarbsl::reg {

namespace pq {
class Connection;
class Result;
}  // namespace pq

// A dead or unreachable register costs this long at most, unless the URL
// names its own connect_timeout.
inline constexpr int kConnectTimeoutSeconds = 3;

// The version of the tables this program writes; a register is brought up to
// it when a station connects.
inline constexpr int kSchemaVersion = 1;

class Register {
public:
    // Connects to a "postgresql://" (or "postgres://") URL and brings the
    // register's tables up to this program's version. Check Ok().
    explicit Register(std::string url);
    ~Register();
    Register(const Register&) = delete;
    Register& operator=(const Register&) = delete;

    // Connected, and the tables are this program's; false once the
    // connection is lost.
    bool Ok() const;
    // The last failure, on one line, naming the register.
    const std::string& Error() const { return error; }

    // Stores a record unless the register holds one with its identifier
    // already. True once the server confirmed it is stored (either way).
    // A run kept while it was still going on is completed by the record of
    // its end.
    bool Store(const archive::RunRecord& run);
    bool Store(const archive::SnapshotRecord& snapshot);

    // Runs of every station, newest first; only those of one serial number
    // when serialNumber is not empty. False (see Error()) when the register
    // could not be read.
    bool History(const std::string& serialNumber, std::vector<archive::RunRecord>* runs);
    // Snapshots of a serial number, newest first (their settings texts
    // without the secrets, as they were sent).
    bool Snapshots(const std::string& serialNumber, std::vector<archive::SnapshotRecord>* snapshots);
    // The snapshot with this identifier; false when there is none or the
    // register could not be read (Error() says which).
    bool FindSnapshot(const std::string& id, archive::SnapshotRecord* snapshot);

private:
    bool Fail(const std::string& what);
    bool Usable();
    bool Refused(const std::string& record, const pq::Result& result);
    bool Migrate();

    std::string url;
    bool ready = false;  // connected and set up
    std::string error;
    std::unique_ptr<pq::Connection> conn;
};

// What a push did.
struct PushReport {
    int runsSent = 0;
    int snapshotsSent = 0;
    int left = 0;       // records still waiting in the outbox
    std::string error;  // why the push stopped; empty when everything went
};

// Sends every record the outbox holds, runs first, and marks each one sent
// once the register confirmed it. Stops at the first failure: what was not
// confirmed stays in the outbox for the next push.
PushReport PushPending(archive::Outbox& outbox, Register& reg);

// Connects and pushes, for the end of a run or --push-records: never more
// than one line to say what happened, returned as *line. True when every
// record went (or there was none).
bool PushToRegister(archive::Outbox& outbox, const std::string& url, std::string* line);

// A URL that can name a register: "postgresql://..." or "postgres://...".
bool IsRegisterUrl(const std::string& url);

// The URL with its password left out, for messages and logs.
std::string UrlForPeople(const std::string& url);

}  // namespace quarbsl::reg
