#include "app/progress_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/failures.h"
#include "diag/control_chars.h"

namespace app {

namespace {

constexpr const char kEllipsis[] = "...";
constexpr std::size_t kEllipsisColumns = 3;
constexpr int kMinColumns = 2;
constexpr int kDefaultColumns = 80;
constexpr std::size_t kMaxBarCells = 30;
constexpr std::size_t kMinBarCells = 5;

// The characters of text (UTF-8 lead bytes count, continuation bytes not).
std::size_t Columns(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `columns` characters of text.
std::string Head(const std::string& text, std::size_t columns) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == columns) return text.substr(0, i);
    }
    return text;
}

std::string Pad(const std::string& text, std::size_t columns) {
    const std::size_t have = Columns(text);
    return have >= columns ? text : text + std::string(columns - have, ' ');
}

std::string Text(const Json& event, const char* key) {
    auto it = event.find(key);
    if (it == event.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->dump();
}

template <class T>
T Number(const Json& event, const char* key, T otherwise) {
    auto it = event.find(key);
    return it != event.end() && it->is_number() ? it->get<T>() : otherwise;
}

void KeepIfGiven(std::string& field, const Json& event, const char* key) {
    std::string value = Text(event, key);
    if (!value.empty()) field = value;
}

std::string PercentText(int percent) {
    char text[16];
    std::snprintf(text, sizeof text, "[%3d%%]", std::clamp(percent, 0, 100));
    return text;
}

// Message and question texts, a line each.
void AddTextLines(std::vector<std::string>& lines, const std::string& text) {
    std::size_t from = 0;
    while (from <= text.size()) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
}

std::string DeviceText(const BatchDevice& d) {
    std::string text = d.report.device.device.empty() ? "device" : d.report.device.device;
    if (!d.report.device.serialNumber.empty()) text += ", serial number " + d.report.device.serialNumber;
    if (!d.report.device.firmwareBefore.empty()) text += ", firmware " + d.report.device.firmwareBefore;
    if (!d.report.device.firmwareAfter.empty()) text += " -> " + d.report.device.firmwareAfter;
    return text;
}

void ApplyResult(BatchDevice& d, const Json& event) {
    RunReport result = RunReportFromJson(event);
    result.port = d.report.port;
    result.device = d.report.device;
    d.report = result;
    d.ended = true;
}

// front, then as much of tail as fits in room characters ("..." marks a cut).
std::string FitTail(const std::string& front, const std::string& tail, std::size_t room) {
    if (Columns(front) + Columns(tail) <= room) return front + tail;
    if (Columns(front) + kEllipsisColumns < room)
        return front + Head(tail, room - Columns(front) - kEllipsisColumns) + kEllipsis;
    return Head(front, room);
}

// The reason a run failed and what to do, as its row of the failure table
// words it.
std::string FailureAdvice(const RunReport& r) {
    const FailureRow* row = FailureRowOfKey(r.failure);
    return "  " + r.reason + (row ? ". " + std::string(row->whatToDo) : std::string("."));
}

std::size_t Room(int columns) { return static_cast<std::size_t>(std::max(columns, kMinColumns) - 1); }

}  // namespace

EventEffect ApplyDeviceEvent(BatchDevice& d, const std::string& jsonLine) {
    EventEffect effect;
    const Json event = Json::parse(jsonLine, nullptr, false);
    if (!event.is_object()) return effect;
    const std::string kind = Text(event, "event");
    if (kind == "status") {
        d.phase = Text(event, "text");
        effect.lineChanged = true;
        effect.isStatus = true;
        effect.lines.push_back(PercentText(d.percent) + " " + d.phase);
    } else if (kind == "progress") {
        d.percent = std::clamp(Number(event, "percent", d.percent), 0, 100);
        effect.lineChanged = true;
    } else if (kind == "message" || kind == "question") {
        effect.lines.push_back("--- " + Text(event, "title") + " ---");
        AddTextLines(effect.lines, Text(event, "text"));
        if (kind == "question")
            effect.lines.push_back(Text(event, "answer") == "ok" ? "[OK/Cancel] OK (--yes)"
                                                                 : "[OK/Cancel] Cancel (no --yes)");
    } else if (kind == "device") {
        KeepIfGiven(d.report.device.device, event, "device");
        KeepIfGiven(d.report.device.serialNumber, event, "serialNumber");
        KeepIfGiven(d.report.device.firmwareBefore, event, "firmwareBefore");
        KeepIfGiven(d.report.device.firmwareAfter, event, "firmwareAfter");
        effect.lineChanged = true;
        effect.lines.push_back(DeviceText(d));
    } else if (kind == "result") {
        ApplyResult(d, event);
        d.phase = ResultText(d);
        effect.lineChanged = true;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.0f", d.report.seconds);
        effect.lines.push_back("ended with status " + std::to_string(d.report.exitStatus) + ": " + d.phase +
                               " (" + seconds + " s)");
        if (!d.report.reason.empty()) effect.lines.push_back(FailureAdvice(d.report));
    }
    return effect;
}

std::string FitDeviceLine(const BatchDevice& d, std::size_t portWidth, std::size_t deviceWidth, int columns) {
    const std::size_t room = Room(columns);
    const std::string front =
        Pad(BlankControls(d.report.port), portWidth) + " " + PercentText(d.percent) + " ";
    const std::string device = Pad(BlankControls(d.report.device.device), deviceWidth) + "  ";
    const std::string phase = BlankControls(d.phase);
    if (Columns(front) + Columns(device) + Columns(phase) <= room) return front + device + phase;
    return FitTail(front, phase, room);
}

int TerminalColumns(std::FILE* f) {
    struct winsize size {};
    if (::ioctl(::fileno(f), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultColumns;
}

std::string FitBarLine(int percent, const std::string& status, int columns) {
    const std::size_t room = Room(columns);
    const std::size_t cells = std::min(kMaxBarCells, room / 3);
    const int value = std::clamp(percent, 0, 100);
    std::string front;
    if (cells >= kMinBarCells) {
        const std::size_t filled = static_cast<std::size_t>(value) * cells / 100;
        char number[16];
        std::snprintf(number, sizeof number, "] %3d%% ", value);
        front = "[" + std::string(filled, '#') + std::string(cells - filled, '-') + number;
    } else {
        front = PercentText(value) + " ";
    }
    return FitTail(front, BlankControls(status), room);
}

bool NeedsAnotherRun(const BatchDevice& d) {
    return !d.ended || d.report.outcome == "interrupted" || d.report.incompleteFirmware;
}

std::string ResultText(const BatchDevice& d) {
    std::string text;
    if (!d.ended)
        text = "ended without a result (status " + std::to_string(d.report.exitStatus) + ")";
    else if (d.report.outcome == "updated")
        text = "updated";
    else if (d.report.outcome == "settingsNotRestored")
        text = "updated, settings not restored";
    else if (d.report.outcome == "interrupted")
        text = "stopped";
    else if (d.report.outcome == "notUpdated" && !d.report.title.empty())
        text = "not updated: " + d.report.title + " [" + d.report.failure + "]";
    else if (d.report.outcome == "notUpdated")
        text = "not updated (result " + std::to_string(d.report.resultCode) + ")";
    else if (!d.report.title.empty())
        text = "not started: " + d.report.title + " [" + d.report.failure + "]";
    else
        text = "not started (status " + std::to_string(d.report.exitStatus) + ")";
    if (d.ended && d.report.incompleteFirmware) text += ", firmware incomplete";
    return text;
}

std::string SummaryTable(const std::vector<BatchDevice>& devices) {
    static const std::vector<std::string> kHeader = {
        "Port", "Device", "Serial number", "Firmware", "Settings restored", "Result", "Seconds"};
    std::vector<std::vector<std::string>> rows = {kHeader};
    for (const BatchDevice& d : devices) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.0f", d.report.seconds);
        const std::string before =
            d.report.device.firmwareBefore.empty() ? "-" : d.report.device.firmwareBefore;
        const std::string after = d.report.device.firmwareAfter.empty() ? "-" : d.report.device.firmwareAfter;
        const DeviceFacts& facts = d.report.device;
        rows.push_back({BlankControls(d.report.port),
                        BlankControls(facts.device.empty() ? "-" : facts.device),
                        BlankControls(facts.serialNumber.empty() ? "-" : facts.serialNumber),
                        BlankControls(before + " -> " + after), BlankControls(d.report.settingsRestored),
                        ResultText(d), seconds});
    }
    std::vector<std::size_t> widths(kHeader.size(), 0);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Columns(row[c]));
    std::string table;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) line += (c ? "  " : "") + Pad(row[c], widths[c]);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        table += line + "\n";
    }
    std::string again;
    for (const BatchDevice& d : devices)
        if (NeedsAnotherRun(d)) again += (again.empty() ? "" : " ") + BlankControls(d.report.port);
    if (!again.empty())
        table += "Needs another run (keep it connected and run quarbsl-cli again with its --port): " + again +
                 "\n";
    for (const BatchDevice& d : devices)
        if (!d.report.settingsFile.empty())
            table += BlankControls(d.report.port) + ": its settings are kept in " +
                     BlankControls(d.report.settingsFile) + "\n";
    return table;
}

int MostSeriousStatus(const std::vector<int>& statuses) {
    // Statuses in order of seriousness; any other counts as kExitFailed.
    auto known = [](int s) { return s == 0 || s == 2 || s == 3 || s > 128 ? s : 1; };
    auto rank = [](int s) { return s > 128 ? 4 : s == 3 ? 3 : s == 1 ? 2 : s == 2 ? 1 : 0; };
    int worst = 0;
    for (int s : statuses) {
        const int n = known(s);
        if (rank(n) > rank(worst) || (rank(n) == rank(worst) && n > worst)) worst = n;
    }
    return worst;
}

// --- the display -----------------------------------------------------------

BatchDisplay::BatchDisplay(std::FILE* o, bool t, const std::vector<BatchDevice>& d)
    : out(o), terminal(t), devices(d) {}

void BatchDisplay::SetColumns(int c) {
    if (c == columns) return;
    columns = c;
    // Lines drawn for a wider terminal may have wrapped: clear the block.
    resized = true;
    dirty = true;
}

void BatchDisplay::Show(std::size_t index, const EventEffect& effect) {
    if (index >= devices.size()) return;
    if (effect.lineChanged) dirty = true;
    if (terminal && effect.isStatus) return;
    if (effect.lines.empty()) return;
    if (terminal) EraseBlock();
    const std::string port = BlankControls(devices[index].report.port);
    for (const std::string& line : effect.lines)
        std::fprintf(out, "%s: %s\n", port.c_str(), BlankControls(line).c_str());
    if (terminal) DrawBlock();
    std::fflush(out);
}

void BatchDisplay::EraseBlock() {
    if (drawnLines > 0) std::fprintf(out, "\033[%zuA\r\033[J", drawnLines);
    drawnLines = 0;
}

void BatchDisplay::DrawBlock() {
    std::size_t portWidth = 0, deviceWidth = 0;
    for (const BatchDevice& d : devices) {
        portWidth = std::max(portWidth, Columns(BlankControls(d.report.port)));
        deviceWidth = std::max(deviceWidth, Columns(BlankControls(d.report.device.device)));
    }
    if (drawnLines > 0) std::fprintf(out, "\033[%zuA", drawnLines);
    for (const BatchDevice& d : devices)
        std::fprintf(out, "\r%s\033[K\n", FitDeviceLine(d, portWidth, deviceWidth, columns).c_str());
    drawnLines = devices.size();
    dirty = false;
}

void BatchDisplay::Redraw() {
    if (!terminal || !dirty) return;
    if (resized) EraseBlock();
    resized = false;
    DrawBlock();
    std::fflush(out);
}

void BatchDisplay::Finish() {
    if (!terminal) return;
    dirty = true;
    Redraw();
}

}  // namespace app
