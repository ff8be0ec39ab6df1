// The runs a station's archive (or the shared register) holds, shown to
// people as a table and to scripts as JSON Lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/records.h"

namespace app {

// The record's fields under their own names, times in seconds since the epoch.
nlohmann::ordered_json RunJson(const quarbsl::archive::RunRecord& run);
// The runs as a table with a header line, one run a line, in the order
// given ("No runs recorded." when there are none).
std::string HistoryTable(const std::vector<quarbsl::archive::RunRecord>& runs);
// Prints runs in the order given: one JSON object per line, or the table.
void PrintHistory(const std::vector<quarbsl::archive::RunRecord>& runs, std::FILE* out, bool json);

// A time in seconds since the epoch as local time, "2026-12-13 12:15:10";
// "-" for 0.
std::string LocalTime(std::int64_t seconds);

// --history: the runs of the working folder's archive, newest first, those
// of serialNumber only when it is not empty. The exit status.
int ShowLocalHistory(const std::string& workFolder, const std::string& serialNumber, bool json,
                     std::FILE* out, std::FILE* err);

}  // namespace app
