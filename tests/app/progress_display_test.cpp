// What the command line shows of its updates: lines fitted to the
// terminal's width, a batch's event lines, its summary and its exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/progress_display.h"

namespace {

// Characters as a terminal counts them (UTF-8 continuation bytes do not).
std::size_t Columns(const std::string& text) {
    std::size_t n = 0;
    // A byte counts unless its top two bits are 10, so a UTF-8 continuation byte adds nothing: "é"
    // is C3 A9, which masks to 0xC0 and 0x80, and counts once.
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// True for a C0 control byte (below 0x20) or DEL; the cast keeps the bytes of multi-byte UTF-8
// characters at 0x80 and above, so they never count as controls.
bool HasControl(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// Two statuses of different lengths: by the rows below, kShort fits whole on a device line from 50
// columns, kLong only at 120.
const std::string kShort = "Erasing firmware memory...";
const std::string kLong =
    "Restarting the ORBIS 62 Sensor, please wait while it checks its new firmware and comes back...";

// One width to fit a device line to, with whether the device's name and the whole status are
// expected to show at that width.
struct FitRow {
    int columns;
    std::string status;
    bool deviceShown;
    bool statusWhole;
};

}  // namespace

TEST(ProgressDisplay, DeviceLinesFitTheTerminal) {
    // At 20 columns neither the name nor the status fits, at 50 only the short status does, and at
    // 120 both do, whatever the status.
    const FitRow rows[] = {
        {20, kShort, false, false}, {20, kLong, false, false}, {50, kShort, false, true},
        {50, kLong, false, false},  {120, kShort, true, true}, {120, kLong, true, true},
    };
    for (const FitRow& row : rows) {
        app::BatchDevice d;
        d.report.port = "ttyUSB12";
        d.report.device.device = "ORBIS 62 Sensor";
        d.percent = 21;
        d.phase = row.status;
        const std::string line = app::FitDeviceLine(d, 10, 20, row.columns);
        SCOPED_TRACE(std::to_string(row.columns) + " columns: " + line);
        // A fitted line leaves the terminal's last column free, e.g. at most 19 columns at 20.
        EXPECT_LE(Columns(line), static_cast<std::size_t>(row.columns - 1));
        EXPECT_EQ(line.rfind("ttyUSB12", 0), 0u);
        // The percent is checked only from 20 columns up; the port, which always leads, is checked
        // at every width.
        if (row.columns >= 20) {
            EXPECT_NE(line.find("[ 21%]"), std::string::npos);
        }
        EXPECT_EQ(line.find("ORBIS 62 Sensor") != std::string::npos, row.deviceShown);
        EXPECT_EQ(line.find(row.status) != std::string::npos, row.statusWhole);
        // A status that had to be cut ends with "..." once the line is wider than 20 columns.
        if (!row.statusWhole && row.columns > 20) {
            EXPECT_EQ(line.substr(line.size() - 3), "...");
        }
    }
}

TEST(ProgressDisplay, BarLineFitsTheTerminalAndShowsNoControlCharacters) {
    for (int columns : {8, 20, 50, 120}) {
        // The third status carries ESC, CR and LF, which must all be gone from the fitted line; at
        // 8 columns only the width and the absence of controls are checked.
        for (const std::string& status : {kShort, kLong, std::string("Serial \033[2J\r\nnumber")}) {
            const std::string line = app::FitBarLine(42, status, columns);
            SCOPED_TRACE(std::to_string(columns) + " columns: " + line);
            EXPECT_LE(Columns(line), static_cast<std::size_t>(columns - 1));
            EXPECT_FALSE(HasControl(line));
            if (columns >= 20) {
                EXPECT_NE(line.find("42%"), std::string::npos);
            }
        }
    }
    // With room to spare nothing is cut: 50 percent fills 15 of the bar's 30 cells with '#' and
    // the rest with '-'.
    EXPECT_EQ(app::FitBarLine(50, kShort, 120), "[###############---------------]  50% " + kShort);
    // A cut keeps whole UTF-8 characters.
    const std::string cut = app::FitBarLine(0, std::string(40, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9", 51);
    EXPECT_EQ(Columns(cut), 50u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
}

TEST(ProgressDisplay, MostSeriousStatusOfABatch) {
    const struct {
        std::vector<int> statuses;
        int expected;
    } cases[] = {
        {{0, 0, 0}, 0}, {{0, 1, 0}, 1},    {{1, 3, 0}, 3}, {{3, 130, 1}, 130}, {{2, 1}, 1}, {{2, 0}, 2},
        {{0, 127}, 1},  {{143, 130}, 143}, {{}, 0},        {{137, 3, 2}, 137},
    };
    for (const auto& c : cases) {
        std::string list;
        // The statuses are joined only to label a failing case.
        for (int s : c.statuses) list += std::to_string(s) + " ";
        EXPECT_EQ(app::MostSeriousStatus(c.statuses), c.expected) << list;
    }
}

// Two devices' streams as their runs write them: the summary names what
// each ended with and which one needs another run.
TEST(ProgressDisplay, EventsMakeTheSummary) {
    std::vector<app::BatchDevice> devices(2);
    devices[0].report.port = "pts/4";
    devices[1].report.port = "pts/5";
    const char* first[] = {
        R"({"time":"t","port":"pts/4","event":"status","text":"Connecting..."})",
        R"({"time":"t","port":"pts/4","event":"device","device":"ORBIS 62 Sensor","serialNumber":"0755501","firmwareBefore":"4.05","firmwareAfter":""})",
        R"({"time":"t","port":"pts/4","event":"progress","percent":100})",
        R"({"time":"t","port":"pts/4","event":"device","device":"ORBIS 62 Sensor","serialNumber":"0755501","firmwareBefore":"4.05","firmwareAfter":"4.06"})",
        R"({"time":"t","port":"pts/4","event":"result","exitStatus":0,"resultCode":1,"outcome":"updated","settingsRestored":"yes","settingsFile":null,"log":"/x/log","seconds":61.2,"incompleteFirmware":false})",
    };
    // The second stream holds a line that is no JSON, which must add nothing to what is shown: the
    // five expected lines come from the question and the result alone.
    const char* second[] = {
        R"({"time":"t","port":"pts/5","event":"question","title":"Old Firmware","text":"Go on?\nReally?","answer":"cancel"})",
        "not json at all",
        R"({"time":"t","port":"pts/5","event":"result","exitStatus":130,"resultCode":-30,"outcome":"interrupted","settingsRestored":"no","settingsFile":"/x/s","log":"/x/log","seconds":12,"incompleteFirmware":true})",
    };
    // The first device's lines only build its state for the table; what they return is not
    // checked.
    for (const char* line : first) app::ApplyDeviceEvent(devices[0], line);
    std::vector<std::string> shown;
    // A question is shown framed by its title, its text split at each newline, then the answer and
    // whether --yes gave it.
    for (const char* line : second)
        for (const std::string& l : app::ApplyDeviceEvent(devices[1], line).lines) shown.push_back(l);
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "--- Old Firmware ---", "Go on?", "Really?", "[OK/Cancel] Cancel (no --yes)",
                         "ended with status 130: stopped, firmware incomplete (12 s)"}));
    const std::string table = app::SummaryTable(devices);
    EXPECT_NE(table.find("pts/4  ORBIS 62 Sensor  0755501        4.05 -> 4.06  yes                updated"),
              std::string::npos)
        << table;
    // pts/5 sent no device event, so its device, serial number and versions show as "-".
    EXPECT_NE(table.find(
                  "pts/5  -                -              - -> -        no                 stopped, firmware "
                  "incomplete  12"),
              std::string::npos)
        << table;
    // Only the device that ended badly is listed for another run; the check below makes sure pts/4
    // is not.
    EXPECT_NE(table.find("run quarbsl-cli again with its --port): pts/5\n"), std::string::npos) << table;
    EXPECT_NE(table.find("pts/4: its log is /x/log\n"), std::string::npos) << table;
    EXPECT_EQ(table.find("): pts/4"), std::string::npos);
}

// The last status of a single update is never cut, however narrow the
// terminal: every word of it is shown, on lines that fit.
TEST(ProgressDisplay, FinalBarLinesKeepTheWholeStatus) {
    // The path in the second status is longer than a narrow line holds, so it has to be split
    // across lines there.
    const std::string statuses[] = {
        "Successfully updated firmware in 62 s",
        "Updated; settings kept in /home/tech/.local/share/Quarnel/QuarBSL/ORBIS-62-Sensor-0755501.txt",
        "Done",
    };
    for (const std::string& status : statuses) {
        for (int columns = 20; columns <= 120; ++columns) {
            const std::vector<std::string> lines = app::FinalBarLines(100, status, columns);
            ASSERT_FALSE(lines.empty());
            std::string shown;
            for (const std::string& line : lines) {
                // Bytes equal columns here, as every status is ASCII.
                EXPECT_LE(line.size(), static_cast<std::size_t>(columns - 1)) << columns << ": " << line;
                shown += line;
            }
            // Spaces are dropped from both sides, so where the lines break does not matter, only
            // that every other character of the status appears once and in order.
            std::string words;
            for (char c : status)
                if (c != ' ') words += c;
            std::string shownWords;
            // After the bar's "] 100% " or the "[100%] " of the wrapped lines.
            std::size_t at = shown.find("100%") + 4;
            // The wrapped form's first line starts "[100%] ", so the ']' after "100%" is skipped
            // too.
            if (shown[at] == ']') ++at;
            for (char c : shown.substr(at))
                if (c != ' ') shownWords += c;
            EXPECT_EQ(shownWords, words) << columns;
            // Where the bar's line holds the whole status, it stays as drawn.
            const std::string bar = app::FitBarLine(100, status, columns);
            if (bar.find(status) != std::string::npos) {
                EXPECT_EQ(lines, std::vector<std::string>{bar});
            }
        }
    }
    // At 20 columns the limit is 19: "[100%] " (7) plus "Successfully" (12) is 19, and "updated
    // firmware in" is 19, so "62 s" wraps alone.
    EXPECT_EQ(app::FinalBarLines(100, "Successfully updated firmware in 62 s", 20),
              (std::vector<std::string>{"[100%] Successfully", "updated firmware in", "62 s"}));
}

// The last line of a run says what became of the firmware for every way a
// run ends, and the device line what is being written.
TEST(ProgressDisplay, RunEndLineAndDeviceLine) {
    struct Case {
        const char* outcome;
        const char* after;
        bool incomplete;
        const char* settings;
        const char* settingsFile;
        const char* expected;
    } const kCases[] = {
        {"updated", "4.06", false, "yes", "", "Firmware 4.05 -> 4.06; settings restored: yes; log: /x/log"},
        {"notUpdated", "", false, "n/a", "",
         "Firmware 4.05 -> unchanged; settings restored: not needed; log: /x/log"},
        {"notUpdated", "", true, "no", "/x/s",
         "Firmware 4.05 -> incomplete; settings restored: no (kept in /x/s); log: /x/log"},
        {"interrupted", "", false, "no", "/x/s",
         "Firmware 4.05 -> not known; settings restored: no (kept in /x/s); log: /x/log"},
    };
    for (const Case& c : kCases) {
        app::RunReport r;
        r.outcome = c.outcome;
        r.device.firmwareBefore = "4.05";
        r.device.firmwareAfter = c.after;
        r.incompleteFirmware = c.incomplete;
        r.settingsRestored = c.settings;
        r.settingsFile = c.settingsFile;
        r.log = "/x/log";
        EXPECT_EQ(app::RunEndLine(r), c.expected);
    }
    // The fields are the device, type, serial number, firmware before, after and target, as in the
    // report built in the JSON test.
    app::DeviceFacts facts{"LumoZ", "12", "SN\r\n1", "4.06", "", "4.06"};
    // The one-line form keeps the serial number's CR and LF as they are.
    EXPECT_EQ(app::DeviceLine(facts),
              "LumoZ (type 12), serial number SN\r\n1, firmware 4.06, writing 4.06 (the same version)");
    const std::string plan = app::UpdatePlanText("pts/4", facts);
    // The plan text turns each of CR and LF into a space, hence two spaces in "SN  1".
    EXPECT_NE(plan.find("Serial number: SN  1\n"), std::string::npos) << plan;
    // With no firmware known before, the plan says "not known now" in place of a version.
    facts.firmwareBefore.clear();  // found in its loader
    EXPECT_NE(app::UpdatePlanText("pts/4", facts).find("Firmware:      not known now, 4.06 to be written\n"),
              std::string::npos);
}

// Without a terminal every line names its port; on one, the devices' block
// is redrawn in place and ends with a newline.
TEST(ProgressDisplay, PrintedAndRedrawnDisplays) {
    std::vector<app::BatchDevice> devices(2);
    devices[0].report.port = "pts/4";
    devices[1].report.port = "pts/5";
    for (bool terminal : {false, true}) {
        std::FILE* f = std::tmpfile();
        // Each mode writes to its own temporary file, so its whole output can be read back and
        // compared.
        app::BatchDisplay display(f, terminal, devices);
        display.SetColumns(50);
        display.Redraw();
        display.Show(1, app::ApplyDeviceEvent(devices[1], R"({"event":"status","text":"Erasing..."})"));
        display.Show(0, app::ApplyDeviceEvent(
                            devices[0], R"({"event":"message","title":"Battery","text":"Low\u001b[2J"})"));
        display.Redraw();
        display.Finish();
        std::rewind(f);
        std::string text;
        for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
        std::fclose(f);
        SCOPED_TRACE(text);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        if (!terminal) {
            // A control character from the device never reaches the terminal.
            EXPECT_EQ(text, "pts/5: [  0%] Erasing...\npts/4: --- Battery ---\npts/4: Low [2J\n");
        } else {
            // ESC [2A moves the cursor up two lines, one per device, before the block is drawn
            // again.
            EXPECT_NE(text.find("\033[2A"), std::string::npos);  // back to the block's first line
            EXPECT_NE(text.find("pts/4: --- Battery ---\n"), std::string::npos);
            // ESC [K erases to the end of the line, so a redrawn line that is shorter than the one
            // before leaves no old characters behind.
            EXPECT_NE(text.rfind("pts/5 [  0%]   Erasing...\033[K\n"), std::string::npos);
        }
    }
}
