#pragma once
// The station's archive: an SQLite database in the working folder that keeps
// every run and every settings snapshot, and the records the shared register
// has not yet received. Every method throws std::runtime_error when the
// database cannot be read or written; the caller decides what that costs
// (an update goes on without its archive).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/records.h"

namespace quarbsl::sqlite {
class Database;
}

namespace quarbsl::archive {

// The archive's file in a working folder.
constexpr const char kArchiveFileName[] = "QuarBSL archive.sqlite";

// The schema version this program writes; older archives are brought up to
// it when opened, newer ones are refused.
int SchemaVersion();

class Archive : public Outbox {
public:
    // Opens the archive at path, creating it (mode 0600) when missing. A
    // symbolic link, something other than a plain file, a file of another
    // user or an archive of a newer version is refused.
    explicit Archive(const std::string& path);
    ~Archive() override;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Stores the run, replacing the stored one with its id; it is sent to the
    // register (again) once more.
    void SaveRun(const RunRecord& run);
    void SaveSnapshot(const SnapshotRecord& snapshot);

    // Runs, newest first; only those of serialNumber when it is not empty.
    std::vector<RunRecord> Runs(const std::string& serialNumber = std::string());
    // Snapshots of a device (type and serial number), newest first.
    std::vector<SnapshotRecord> Snapshots(int deviceType, const std::string& serialNumber);
    // The snapshot whose id is id, or starts with id when that is unique.
    std::optional<SnapshotRecord> FindSnapshot(const std::string& id);

    std::vector<RunRecord> PendingRuns() override;
    std::vector<SnapshotRecord> PendingSnapshots() override;
    void MarkSent(const std::string& id) override;

private:
    std::unique_ptr<sqlite::Database> db_;
};

}  // namespace quarbsl::archive
