/*
 * Turns the JSON event lines of each device's run into state on a BatchDevice and into printable
 * lines, and fits all text to a terminal width. ApplyDeviceEvent updates the device and returns an
 * EventEffect. BatchDisplay::Show prints that effect's lines, prefixed by the port. On a terminal
 * it also keeps a block of one fitted line per device below them, which it erases and redraws with
 * ANSI cursor moves. Redraw repaints that block only after something marked it dirty, and Finish
 * forces a last repaint. SummaryTable, RunEndLine and MostSeriousStatus sum up runs that have
 * ended.
 */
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
// Room never drops below one column, even for a width of 0 or less.
constexpr int kMinColumns = 2;
constexpr int kDefaultColumns = 80;
// The bar is at most 30 cells wide and is dropped below 5 cells, leaving the percent text alone.
constexpr std::size_t kMaxBarCells = 30;
constexpr std::size_t kMinBarCells = 5;

// The characters of text (UTF-8 lead bytes count, continuation bytes not).
std::size_t Columns(const std::string& text) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so it counts code points:
    // "é" is two bytes and one column, and a wide character also counts as one.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `columns` characters of text.
std::string Head(const std::string& text, std::size_t columns) {
    // Stops at the byte where character number columns+1 begins, so a multi-byte character is
    // never split: Head("abc", 2) cuts at 'c' and gives "ab", and a count of 0 gives an empty
    // string.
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
    // Missing and null give an empty string; a value that is not a string comes back as its JSON
    // text, so 5 gives "5".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

template <class T>
T Number(const Json& event, const char* key, T otherwise) {
    auto it = event.find(key);
    // A missing or non-numeric value gives otherwise; a number of another kind is converted to T.
    return it != event.end() && it->is_number() ? it->get<T>() : otherwise;
}

void KeepIfGiven(std::string& field, const Json& event, const char* key) {
    std::string value = Text(event, key);
    // An empty or missing value leaves the field as it was, so a later device event naming fewer
    // facts does not erase earlier ones.
    if (!value.empty()) field = value;
}

std::string PercentText(int percent) {
    char text[16];
    // Always six characters after clamping: 7 gives "[  7%]" and -5 gives "[  0%]".
    std::snprintf(text, sizeof text, "[%3d%%]", std::clamp(percent, 0, 100));
    return text;
}

// Message and question texts, a line each.
void AddTextLines(std::vector<std::string>& lines, const std::string& text) {
    std::size_t from = 0;
    // The <= makes one more pass after the last newline, so empty text gives one empty line and a
    // trailing newline gives an empty last line; "a\nb" gives "a" and "b".
    while (from <= text.size()) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
}

constexpr const char kNotKnown[] = "not known";

std::string OrNotKnown(const std::string& text) { return text.empty() ? kNotKnown : text; }

std::string DeviceName(const DeviceFacts& facts) {
    std::string text = facts.device.empty() ? "device" : facts.device;
    if (!facts.type.empty()) text += " (type " + facts.type + ")";
    return text;
}

bool SameVersion(const DeviceFacts& facts) {
    // True when the running version equals the one to be written and no after-version is known
    // yet.
    return !facts.firmwareBefore.empty() && facts.firmwareBefore == facts.firmwareTarget &&
           facts.firmwareAfter.empty();
}

void ApplyResult(BatchDevice& d, const Json& event) {
    RunReport result = RunReportFromJson(event);
    // The result event's own port and device facts are replaced by those gathered from earlier
    // events.
    result.port = d.report.port;
    result.device = d.report.device;
    d.report = result;
    d.ended = true;
}

// front, then as much of tail as fits in room characters ("..." marks a cut).
std::string FitTail(const std::string& front, const std::string& tail, std::size_t room) {
    // With room 20 and a 12-column front, a 15-column tail keeps 20-12-3 = 5 characters plus
    // "...". The strict < keeps at least one tail character. A front that leaves no room past the
    // ellipsis is returned alone, cut to room.
    if (Columns(front) + Columns(tail) <= room) return front + tail;
    if (Columns(front) + kEllipsisColumns < room)
        return front + Head(tail, room - Columns(front) - kEllipsisColumns) + kEllipsis;
    return Head(front, room);
}

// The reason a run failed and what to do, as its row of the failure table
// words it.
std::string FailureAdvice(const RunReport& r) {
    const FailureRow* row = FailureRowOfKey(r.failure);
    // A failure key with no row in the table gives the reason alone with a full stop.
    return "  " + r.reason + (row ? ". " + std::string(row->whatToDo) : std::string("."));
}

// One column less than the width and never below 1: 80 gives 79, and 0 gives 1.
std::size_t Room(int columns) { return static_cast<std::size_t>(std::max(columns, kMinColumns) - 1); }

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;

// An amount in the unit that suits `scale`: "512 B", "24.0 KiB", "1.5 MiB".
std::string Amount(double value, double scale, bool withUnit) {
    char text[32];
    // The unit follows scale, not value, so done and total share one unit: 512000 of 1536000 bytes
    // shows "0.5/1.5 MiB", because the total is at least 1 MiB.
    if (scale >= kMiB)
        std::snprintf(text, sizeof text, "%.1f%s", value / kMiB, withUnit ? " MiB" : "");
    else if (scale >= kKiB)
        std::snprintf(text, sizeof text, "%.1f%s", value / kKiB, withUnit ? " KiB" : "");
    else
        std::snprintf(text, sizeof text, "%.0f%s", value, withUnit ? " B" : "");
    return text;
}

// "0:12", "12:05", "1:02:03".
std::string Duration(double seconds) {
    constexpr long kMaxShown = 99L * 3600 + 59 * 60 + 59;
    // Negative seconds show 0:00, and anything past 99:59:59 shows that value; 725 gives "12:05"
    // and 3723 gives "1:02:03".
    const long s = std::min(std::lround(std::max(seconds, 0.0)), kMaxShown);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// The fullest of texts that fits in room after line; empty when none does.
std::string Fullest(const std::string& line, const std::vector<std::string>& texts, std::size_t room) {
    // texts must come fullest first; the first one that fits after two separating spaces is taken.
    for (const std::string& t : texts)
        if (Columns(line) + 2 + Columns(t) <= room) return t;
    return std::string();
}

// The transfer's figures as a progress event carries them.
TransferFigures FiguresOf(const Json& event) {
    TransferFigures f;
    const std::string step = Text(event, "step");
    if (step == TransferStepWord(TransferStep::Erase)) f.step = TransferStep::Erase;
    if (step == TransferStepWord(TransferStep::Write)) f.step = TransferStep::Write;
    // A step word other than erase or write leaves every figure at its default.
    if (f.step == TransferStep::None) return f;
    f.bytesDone = Number<uint64_t>(event, "bytesDone", 0);
    f.bytesTotal = Number<uint64_t>(event, "bytesTotal", 0);
    f.bytesPerSecond = Number<double>(event, "bytesPerSecond", 0);
    f.secondsLeft = Number<double>(event, "secondsLeft", -1);
    return f;
}

}  // namespace

EventEffect ApplyDeviceEvent(BatchDevice& d, const std::string& jsonLine) {
    EventEffect effect;
    // Parsed without exceptions: a line that is not JSON gives a discarded value, which is not an
    // object. Such a line, like any unknown event kind, gives an empty effect.
    const Json event = Json::parse(jsonLine, nullptr, false);
    if (!event.is_object()) return effect;
    const std::string kind = Text(event, "event");
    if (kind == "status") {
        d.phase = Text(event, "text");
        // A new phase drops the previous step's transfer figures.
        d.transfer = {};
        effect.lineChanged = true;
        effect.isStatus = true;
        // This line is printed only when the output is not a terminal; on a terminal, Show leaves
        // status to the block, which shows the phase.
        effect.lines.push_back(PercentText(d.percent) + " " + d.phase);
    } else if (kind == "progress") {
        // A progress event without a percent keeps the previous one.
        d.percent = std::clamp(Number(event, "percent", d.percent), 0, 100);
        d.transfer = FiguresOf(event);
        effect.lineChanged = true;
    } else if (kind == "message" || kind == "question") {
        effect.lines.push_back("--- " + Text(event, "title") + " ---");
        AddTextLines(effect.lines, Text(event, "text"));
        // Shows which answer the run took, read from the event's answer field.
        if (kind == "question")
            effect.lines.push_back(Text(event, "answer") == "ok" ? "[OK/Cancel] OK (--yes)"
                                                                 : "[OK/Cancel] Cancel (no --yes)");
    } else if (kind == "device") {
        KeepIfGiven(d.report.device.device, event, "device");
        KeepIfGiven(d.report.device.serialNumber, event, "serialNumber");
        KeepIfGiven(d.report.device.firmwareBefore, event, "firmwareBefore");
        KeepIfGiven(d.report.device.firmwareAfter, event, "firmwareAfter");
        KeepIfGiven(d.report.device.firmwareTarget, event, "firmwareTarget");
        KeepIfGiven(d.report.device.type, event, "type");
        effect.lineChanged = true;
        effect.lines.push_back(DeviceLine(d.report.device));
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
    // Port and device columns are padded to widths shared by all devices, so the block lines up.
    // When the whole line does not fit, the device name is dropped and the phase is cut after port
    // and percent. Transfer figures are added only to a line that fits.
    const std::size_t room = Room(columns);
    const std::string front =
        Pad(BlankControls(d.report.port), portWidth) + " " + PercentText(d.percent) + " ";
    const std::string device = Pad(BlankControls(d.report.device.device), deviceWidth) + "  ";
    const std::string phase = BlankControls(d.phase);
    if (Columns(front) + Columns(device) + Columns(phase) <= room) {
        const std::string figures = Fullest(front + device + phase, TransferTexts(d.transfer), room);
        return front + device + phase + (figures.empty() ? "" : "  " + figures);
    }
    return FitTail(front, phase, room);
}

int TerminalColumns(std::FILE* f) {
    struct winsize size {};
    // Gives 80 when f is not a terminal or reports 0 columns.
    if (::ioctl(::fileno(f), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultColumns;
}

std::vector<std::string> TransferTexts(const TransferFigures& f) {
    // Returns texts from fullest to shortest for Fullest. With a known rate these are "bytes,
    // rate/s, time left", "bytes, time left" and "time left"; without a rate, the byte counts
    // alone. Nothing is returned without a step or a total.
    if (f.step == TransferStep::None || f.bytesTotal == 0) return {};
    const double total = static_cast<double>(f.bytesTotal);
    const std::string bytes =
        Amount(static_cast<double>(f.bytesDone), total, false) + "/" + Amount(total, total, true);
    if (!f.RateKnown()) return {bytes};
    const std::string left = Duration(f.secondsLeft) + " left";
    return {bytes + ", " + Amount(f.bytesPerSecond, f.bytesPerSecond, true) + "/s, " + left,
            bytes + ", " + left, left};
}

std::string FitBarLine(int percent, const std::string& status, int columns, const TransferFigures& transfer) {
    const std::size_t room = Room(columns);
    // At 80 columns room is 79 and the bar is 26 cells, 13 of them filled at 50%. At 15 columns or
    // fewer, room/3 drops under 5 and only the percent text is used.
    const std::size_t cells = std::min(kMaxBarCells, room / 3);
    const int value = std::clamp(percent, 0, 100);
    // The bar, and without it the percent alone when that leaves room for
    // the time left.
    std::vector<std::string> fronts;
    if (cells >= kMinBarCells) {
        const std::size_t filled = static_cast<std::size_t>(value) * cells / 100;
        char number[16];
        std::snprintf(number, sizeof number, "] %3d%% ", value);
        fronts.push_back("[" + std::string(filled, '#') + std::string(cells - filled, '-') + number);
    }
    const std::string text = BlankControls(status);
    const std::vector<std::string> figures = TransferTexts(transfer);
    // The percent-only front is a second try. It is added when there is no bar, or when several
    // figure texts exist that the bar may crowd out.
    if (fronts.empty() || figures.size() > 1) fronts.push_back(PercentText(value) + " ");
    for (const std::string& front : fronts) {
        if (Columns(front) + Columns(text) <= room) {
            const std::string beside = Fullest(front + text, figures, room);
            // With several figure texts, a front where none of them fits beside the status gives
            // way to the next front; with one or none, the status alone is enough.
            if (!beside.empty() || figures.size() <= 1)
                return front + text + (beside.empty() ? "" : "  " + beside);
        }
        // The time left before a cut status.
        if (figures.size() > 1 && Columns(front) + Columns(figures.back()) + 2 < room)
            return FitTail(front + figures.back() + "  ", text, room);
    }
    // Nothing fitted whole, so the status is cut after the first front.
    return FitTail(fronts.front(), text, room);
}

std::string DeviceLine(const DeviceFacts& facts) {
    std::string text = DeviceName(facts);
    if (!facts.serialNumber.empty()) text += ", serial number " + facts.serialNumber;
    if (!facts.firmwareBefore.empty()) text += ", firmware " + facts.firmwareBefore;
    // Before 2.1 and target 2.3, with no after-version, give ", firmware 2.1, writing 2.3"; with
    // only a target the line reads ", writing firmware 2.3".
    if (!facts.firmwareAfter.empty())
        text += " -> " + facts.firmwareAfter;
    else if (!facts.firmwareTarget.empty())
        text += (facts.firmwareBefore.empty() ? ", writing firmware " : ", writing ") + facts.firmwareTarget;
    if (SameVersion(facts)) text += " (the same version)";
    return text;
}

std::string UpdatePlanText(const std::string& port, const DeviceFacts& facts) {
    // Each value on its own line, whatever it holds.
    std::string text = "Port:          " + BlankControls(port) + "\n";
    text += "Device:        " + BlankControls(DeviceName(facts)) + "\n";
    text += "Serial number: " + BlankControls(OrNotKnown(facts.serialNumber)) + "\n";
    text += "Firmware:      " + BlankControls(OrNotKnown(facts.firmwareBefore)) + " now, " +
            BlankControls(facts.firmwareTarget) + " to be written\n";
    if (SameVersion(facts))
        text += "The device already runs firmware " + BlankControls(facts.firmwareTarget) +
                "; it is written again.\n";
    return text;
}

std::string RunEndLine(const RunReport& r) {
    const DeviceFacts& facts = r.device;
    std::string after = facts.firmwareAfter;
    const bool untouched = r.outcome == "notUpdated" || r.outcome == "none" || r.outcome == "identified" ||
                           r.outcome == "refused";
    // A missing after-version reads "incomplete" first, then "unchanged" for outcomes that never
    // wrote, and otherwise "not known".
    if (after.empty()) after = r.incompleteFirmware ? "incomplete" : untouched ? "unchanged" : kNotKnown;
    std::string settings = r.settingsRestored;
    if (settings == "n/a") settings = "not needed";
    std::string text =
        "Firmware " + OrNotKnown(facts.firmwareBefore) + " -> " + after + "; settings restored: " + settings;
    if (!r.settingsFile.empty()) text += " (kept in " + r.settingsFile + ")";
    text += "; log: " + (r.log.empty() ? std::string("none") : r.log);
    return BlankControls(text);
}

std::vector<std::string> FinalBarLines(int percent, const std::string& status, int columns) {
    const std::string text = BlankControls(status);
    const std::string bar = FitBarLine(percent, status, columns);
    // Returns one line when the fitted bar ends with the whole status, meaning nothing was cut;
    // otherwise the status is word-wrapped after the percent text.
    if (bar.size() >= text.size() && bar.compare(bar.size() - text.size(), text.size(), text) == 0)
        return {bar};
    const std::size_t room = Room(columns);
    std::vector<std::string> lines;
    std::string line = PercentText(percent);
    std::size_t from = 0;
    while (from < text.size()) {
        if (text[from] == ' ') {
            ++from;
            continue;
        }
        const std::size_t end = std::min(text.find(' ', from), text.size());
        std::string word = text.substr(from, end - from);
        from = end;
        // A word that does not fit pushes the current line and is tried again on an empty one.
        // Only a word wider than a whole line is split with Head.
        while (!word.empty()) {
            const std::size_t used = Columns(line);
            const std::size_t gap = line.empty() ? 0 : 1;
            if (used + gap + Columns(word) <= room) {
                line += (gap ? " " : "") + word;
                break;
            }
            if (!line.empty()) {
                lines.push_back(line);
                line.clear();
                continue;
            }
            // A word wider than a whole line.
            line = Head(word, room);
            // line.size() counts bytes, which matches the byte where Head cut the word.
            word = word.substr(line.size());
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

bool NeedsAnotherRun(const BatchDevice& d) {
    // A device without a result, one that was interrupted, or one left with incomplete firmware
    // needs another run.
    return !d.ended || d.report.outcome == "interrupted" || d.report.incompleteFirmware;
}

std::string ResultText(const BatchDevice& d) {
    std::string text;
    // The checks run in order, so an unknown outcome that has a title reads as not started.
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
    // Each column is as wide as its widest cell, the header included; trailing padding is then
    // trimmed from each line.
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
    for (const BatchDevice& d : devices)
        if (!d.report.log.empty())
            table += BlankControls(d.report.port) + ": its log is " + BlankControls(d.report.log) + "\n";
    return table;
}

int MostSeriousStatus(const std::vector<int>& statuses) {
    // Statuses in order of seriousness; any other counts as kExitFailed.
    auto known = [](int s) { return s == 0 || s == 2 || s == 3 || s > 128 ? s : 1; };
    auto rank = [](int s) { return s > 128 ? 4 : s == 3 ? 3 : s == 1 ? 2 : s == 2 ? 1 : 0; };
    // For example, in {2, 5, 130} the 5 counts as 1 with rank 2, while 130 has rank 4 and is
    // returned. Between two statuses above 128 the larger is kept, and an empty list gives 0.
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
    // The same width changes nothing; a new one marks the block for a full erase on the next
    // Redraw.
    if (c == columns) return;
    columns = c;
    // Lines drawn for a wider terminal may have wrapped: clear the block.
    resized = true;
    dirty = true;
}

void BatchDisplay::Show(std::size_t index, const EventEffect& effect) {
    if (index >= devices.size()) return;
    if (effect.lineChanged) dirty = true;
    // On a terminal, status lines are left to the block. Other lines are printed above it by
    // erasing the block, printing the lines, then drawing the block again.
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
    // Moves the cursor up over the drawn lines, returns to column 0 and clears to the end of the
    // screen.
    if (drawnLines > 0) std::fprintf(out, "\033[%zuA\r\033[J", drawnLines);
    drawnLines = 0;
}

void BatchDisplay::DrawBlock() {
    // Widths are recomputed from every device on each draw, so lines stay aligned as names arrive.
    std::size_t portWidth = 0, deviceWidth = 0;
    for (const BatchDevice& d : devices) {
        portWidth = std::max(portWidth, Columns(BlankControls(d.report.port)));
        deviceWidth = std::max(deviceWidth, Columns(BlankControls(d.report.device.device)));
    }
    // Overwrites the old block in place, and ESC[K clears each line past its end.
    if (drawnLines > 0) std::fprintf(out, "\033[%zuA", drawnLines);
    for (const BatchDevice& d : devices)
        std::fprintf(out, "\r%s\033[K\n", FitDeviceLine(d, portWidth, deviceWidth, columns).c_str());
    drawnLines = devices.size();
    dirty = false;
}

void BatchDisplay::Redraw() {
    // Only a terminal draws the block, and only after a change has marked it dirty.
    if (!terminal || !dirty) return;
    if (resized) EraseBlock();
    resized = false;
    DrawBlock();
    std::fflush(out);
}

void BatchDisplay::Finish() {
    // Forces one last draw of the block, which then stays on the screen.
    if (!terminal) return;
    dirty = true;
    Redraw();
}

}  // namespace app
