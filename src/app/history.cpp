/*
 * Shows the runs of an archive for --history. RunJson maps each record field to a key in a fixed
 * order, and Row turns a record into display cells, with "-" wherever a value is empty.
 * HistoryTable pads each column to its widest cell. ShowLocalHistory finds the archive file in the
 * working folder's archive folder and reports no runs when it is absent. Otherwise it opens the
 * archive, takes the runs (only those of serialNumber when one is given) and prints them through
 * PrintHistory; an exception becomes one error line and kExitFailed.
 */
#include "app/history.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "app/cli.h"
#include "app/engine.h"
#include "archive/archive.h"
#include "diag/control_chars.h"
#include "diag/work_file.h"

namespace app {

using quarbsl::archive::RunRecord;

// ordered_json keeps the keys in the order listed here, so every JSON line has the same key order.
nlohmann::ordered_json RunJson(const RunRecord& r) {
    return {{"id", r.id},
            {"kind", r.kind},
            {"startedAt", r.startedAt},
            {"endedAt", r.endedAt},
            {"station", r.station},
            {"user", r.user},
            {"product", r.product},
            {"port", r.port},
            {"adapter", r.adapter},
            {"deviceType", r.deviceType},
            {"deviceName", r.deviceName},
            {"serialNumber", r.serialNumber},
            {"firmwareBefore", r.firmwareBefore},
            {"firmwareAfter", r.firmwareAfter},
            {"imageSha256", r.imageSha256},
            {"outcome", r.outcome},
            {"exitStatus", r.exitStatus},
            {"failureId", r.failureId},
            {"logFile", r.logFile}};
}

std::string LocalTime(std::int64_t seconds) {
    // Zero or negative times, and any conversion failure, come out as "-". localtime_r leaves no
    // shared state behind; the 19-character result fits the 32-byte buffer.
    if (seconds <= 0) return "-";
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char text[32];
    if (!::localtime_r(&t, &tm) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return "-";
    return text;
}

namespace {

// Empty text becomes "-"; any other text passes through BlankControls before it is printed.
std::string OrDash(const std::string& text) { return text.empty() ? "-" : BlankControls(text); }

std::vector<std::string> Row(const RunRecord& r) {
    // The firmware cell reads, for example, "4.05 -> 4.06", or "- -> 4.06" when the version before
    // the run is unknown.
    const std::string firmware = OrDash(r.firmwareBefore) + " -> " + OrDash(r.firmwareAfter);
    return {LocalTime(r.startedAt),
            OrDash(r.kind),
            OrDash(r.deviceName),
            OrDash(r.serialNumber),
            firmware,
            OrDash(r.outcome),
            r.exitStatus < 0 ? "-" : std::to_string(r.exitStatus),
            OrDash(r.station),
            OrDash(r.port)};
}

}  // namespace

std::string HistoryTable(const std::vector<RunRecord>& runs) {
    if (runs.empty()) return "No runs recorded.\n";
    std::vector<std::vector<std::string>> rows = {
        {"Started", "Kind", "Device", "Serial number", "Firmware", "Outcome", "Status", "Station", "Port"}};
    for (const RunRecord& r : runs) rows.push_back(Row(r));
    // Each width is the longest cell in its column, header included: a "Kind" header of 4
    // characters under a value of 6 gives a width of 6.
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    std::string table;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i)
            table += i + 1 < row.size() ? row[i] + std::string(widths[i] - row[i].size() + 2, ' ') : row[i];
        table += '\n';
    }
    return table;
}

void PrintHistory(const std::vector<RunRecord>& runs, std::FILE* out, bool json) {
    if (!json) {
        std::fputs(HistoryTable(runs).c_str(), out);
        return;
    }
    // JSON Lines output: one compact object per run. An empty list prints nothing here, whereas
    // the table prints its "No runs recorded." line.
    for (const RunRecord& r : runs) std::fprintf(out, "%s\n", RunJson(r).dump().c_str());
}

int ShowLocalHistory(const std::string& workFolder, const std::string& serialNumber, bool json,
                     std::FILE* out, std::FILE* err) {
    // An empty workFolder falls back to DefaultWorkFolder.
    const std::string folder = ArchiveFolderOf(workFolder.empty() ? DefaultWorkFolder() : workFolder);
    const std::string path = folder + "/" + quarbsl::archive::kArchiveFileName;
    // Looking never makes an archive where there is none.
    if (::access(path.c_str(), F_OK) != 0 && workfile::NotPlainFile(path).empty()) {
        if (!json) std::fprintf(out, "No runs recorded in %s.\n", folder.c_str());
        return kExitOk;
    }
    try {
        quarbsl::archive::Archive archive(path);
        PrintHistory(archive.Runs(serialNumber), out, json);
        return kExitOk;
    } catch (const std::exception& e) {
        std::fprintf(err, "quarbsl-cli: cannot read the archive: %s\n", BlankControls(e.what()).c_str());
        return kExitFailed;
    }
}

}  // namespace app
