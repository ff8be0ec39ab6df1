// An outbox held in memory: the station side of a push, for tests of the
// register against a real server.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "archive/records.h"

namespace regtest {

using quarbsl::archive::RunRecord;
using quarbsl::archive::SnapshotRecord;

class MemoryOutbox : public quarbsl::archive::Outbox {
public:
    std::vector<RunRecord> runs;
    std::vector<SnapshotRecord> snapshots;
    std::set<std::string> sent;
    // When set, the confirmation of a stored record is lost on the way back
    // (the station never learns it was stored).
    bool loseConfirmations = false;

    std::vector<RunRecord> PendingRuns() override { return Pending(runs); }
    std::vector<SnapshotRecord> PendingSnapshots() override { return Pending(snapshots); }
    void MarkSent(const std::string& id) override {
        if (!loseConfirmations) sent.insert(id);
    }

private:
    template <class R>
    std::vector<R> Pending(const std::vector<R>& all) const {
        std::vector<R> pending;
        std::copy_if(all.begin(), all.end(), std::back_inserter(pending),
                     [this](const R& r) { return !sent.count(r.id); });
        return pending;
    }
};

}  // namespace regtest
