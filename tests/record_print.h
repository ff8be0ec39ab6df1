// How a failed comparison of archive records prints them: the fields that
// tell one run or snapshot from another.
#pragma once

#include <ostream>

#include "archive/records.h"

namespace quarbsl::archive {

inline void PrintTo(const RunRecord& r, std::ostream* os) {
    *os << r.id << " " << r.kind << " " << r.station << " " << r.serialNumber << " " << r.startedAt << "-"
        << r.endedAt << " " << r.outcome << " (" << r.exitStatus << " " << r.failureId << ")";
}

inline void PrintTo(const SnapshotRecord& s, std::ostream* os) {
    *os << s.id << " of run " << s.runId << " " << s.station << " " << s.serialNumber << " at " << s.takenAt
        << " (" << s.domain << ", " << s.settingsText.size() << " bytes)";
}

}  // namespace quarbsl::archive
