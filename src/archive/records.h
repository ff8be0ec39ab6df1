#pragma once
// What a station keeps of its work: one record per run and one snapshot per
// settings capture. The local archive stores them first; the shared register
// of several stations receives copies. Both sides read and write exactly
// these fields, so a record means the same thing wherever it is read.

#include <cstdint>
#include <string>
#include <vector>

namespace quarbsl::archive {

// A new record identifier: a random (version 4) UUID in lower-case text.
// Identifiers are made by the station that first stores the record, so a
// record pushed twice to the register is still one record.
std::string NewRecordId();

// The exit status of a run that has none (yet): one still going on, or cut.
inline constexpr int kNoExitStatus = -1;

// One update, settings backup or settings restore, as the station saw it.
// Times are seconds since the epoch (UTC); 0 means not (yet) known.
struct RunRecord {
    std::string id;    // NewRecordId()
    std::string kind;  // "update", "backup" or "restore"
    std::int64_t startedAt = 0;
    std::int64_t endedAt = 0;  // 0 while the run is going on or when it was cut
    std::string station;       // host name
    std::string user;          // login name
    std::string product;       // the product this build updates
    std::string port;          // the port as chosen, e.g. /dev/ttyUSB0
    std::string adapter;       // the adapter's stable identity (its by-id name), empty if unknown
    int deviceType = 0;        // the catalogue's type number
    std::string deviceName;
    std::string serialNumber;
    std::string firmwareBefore;      // as the device reported it, e.g. "4.05"
    std::string firmwareAfter;       // empty when nothing was written
    std::string imageSha256;         // of the image written, lower-case hex; empty if none
    std::string outcome;             // "running", "succeeded", "failed", "cancelled"
    int exitStatus = kNoExitStatus;  // the command line's exit status
    std::string failureId;           // the failure's stable identifier, empty on success
    std::string logFile;             // full path of the run's log

    bool operator==(const RunRecord&) const = default;
};

// The settings of one device as captured, in the settings file's own text
// (the same text the settings file holds, for the device's domain).
struct SnapshotRecord {
    std::string id;     // NewRecordId()
    std::string runId;  // the run that captured it
    std::int64_t takenAt = 0;
    std::string station;
    int deviceType = 0;
    std::string deviceName;
    std::string serialNumber;
    std::string firmware;  // the firmware that was running when captured
    std::string domain;    // "sensor" or "instrument"
    std::string settingsText;

    bool operator==(const SnapshotRecord&) const = default;
};

// Records stored locally that the shared register has not yet confirmed.
// The local archive implements it; pushing to the register reads it.
class Outbox {
public:
    virtual ~Outbox() = default;
    virtual std::vector<RunRecord> PendingRuns() = 0;
    virtual std::vector<SnapshotRecord> PendingSnapshots() = 0;
    // The register holds the record with this identifier: do not send it again.
    virtual void MarkSent(const std::string& id) = 0;
};

}  // namespace quarbsl::archive
