// The table of failures: the documentation that lists it, the titles and
// results a run is classified by, and the command line's own words.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "app/engine.h"
#include "app/failures.h"
#include "bsl/bslframe.h"
#include "facade/quar_protocol.h"

namespace {

// A result that no row of the table holds.
constexpr int kResultNoRowKnows = -3;

struct DocumentedRow {
    std::string title;
    std::string exitStatus;
    std::string summary;
    std::string whatToDo;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Trim(const std::string& s) {
    const std::size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The rows of docs/failures.md: "| `key` | title | exit | summary | what to do |".
std::map<std::string, DocumentedRow> MarkdownRows(const std::string& text) {
    std::map<std::string, DocumentedRow> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::istringstream cellText(line.substr(1));
        for (std::string cell; std::getline(cellText, cell, '|');) cells.push_back(Trim(cell));
        if (cells.size() < 5) {
            ADD_FAILURE() << "a row without its five cells: " << line;
            continue;
        }
        const std::string key = cells[0].substr(1, cells[0].size() - 2);  // without the backquotes
        EXPECT_EQ(rows.count(key), 0u) << key << " is listed twice";
        rows[key] = {cells[1], cells[2], cells[3], cells[4]};
    }
    return rows;
}

std::string Unescape(std::string text) {
    for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
    for (std::size_t at; (at = text.find("\\e")) != std::string::npos;) text.replace(at, 2, "\\");
    return text;
}

// The entries of the man page's FAILURES section:
// .TP / .BR key " (title, exit status N)" / summary. / what to do
std::map<std::string, DocumentedRow> ManPageRows(const std::string& text) {
    std::map<std::string, DocumentedRow> rows;
    const std::size_t begin = text.find(".SH FAILURES");
    const std::size_t end = text.find(".SH ", begin + 1);
    if (begin == std::string::npos) {
        ADD_FAILURE() << "the man page has no FAILURES section";
        return rows;
    }
    std::istringstream lines(text.substr(begin, end - begin));
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    for (std::size_t i = 0; i + 3 < all.size(); ++i) {
        if (all[i] != ".TP") continue;
        const std::string head = all[i + 1];  // .BR key " (title, exit status N)"
        const std::size_t open = head.find(" \" (");
        const std::size_t status = head.rfind(", exit status ");
        if (head.rfind(".BR ", 0) != 0 || open == std::string::npos || status == std::string::npos) {
            ADD_FAILURE() << "an entry without its head: " << head;
            continue;
        }
        const std::string key = Unescape(head.substr(4, open - 4));
        const std::string title = head.substr(open + 4, status - open - 4);
        const std::string exit = head.substr(status + 14, head.size() - status - 14 - 2);
        std::string summary = Unescape(all[i + 2]);
        if (!summary.empty() && summary.back() == '.') summary.pop_back();
        rows[key] = {title, exit, summary, Unescape(all[i + 3])};
    }
    return rows;
}

void ExpectSameAsTheCode(const std::map<std::string, DocumentedRow>& documented, const char* where) {
    SCOPED_TRACE(where);
    std::set<std::string> keys;
    for (const app::FailureRow& row : app::FailureTable()) {
        keys.insert(row.key);
        const auto it = documented.find(row.key);
        if (it == documented.end()) {
            ADD_FAILURE() << row.key << " is not documented";
            continue;
        }
        EXPECT_EQ(it->second.title, row.title) << row.key;
        EXPECT_EQ(it->second.exitStatus, std::to_string(row.exitStatus)) << row.key;
        EXPECT_EQ(it->second.summary, row.summary) << row.key;
        EXPECT_EQ(it->second.whatToDo, row.whatToDo) << row.key;
    }
    for (const auto& [key, row] : documented)
        EXPECT_EQ(keys.count(key), 1u) << key << " is no failure of the program";
}

TEST(FailureTable, DocumentationListsEveryRowAndNoOther) {
    ExpectSameAsTheCode(MarkdownRows(ReadText(QUARBSL_DOCS_DIR "/failures.md")), "docs/failures.md");
    ExpectSameAsTheCode(ManPageRows(ReadText(QUARBSL_DOCS_DIR "/man/quarbsl-cli.1")),
                        "docs/man/quarbsl-cli.1");
}

// Identifiers are what scripts keep: one row each, found again by its key.
TEST(FailureTable, IdentifiersAreUniqueAndLeadBackToTheirRow) {
    std::set<std::string> keys;
    for (const app::FailureRow& row : app::FailureTable()) {
        EXPECT_TRUE(keys.insert(row.key).second) << row.key;
        ASSERT_NE(app::FailureRowOfKey(row.key), nullptr) << row.key;
        EXPECT_EQ(app::FailureRowOfKey(row.key)->id, row.id) << row.key;
        EXPECT_EQ(app::FailureRowOf(row.id).key, std::string(row.key));
    }
    EXPECT_EQ(app::FailureRowOfKey("no-such-failure"), nullptr);
}

// A run that recorded no failure of its own is classified by the title it
// told and its result: every row with results is reached that way, and the
// titles that share a row lead to it.
TEST(FailureTable, TitleAndResultLeadToTheRow) {
    for (const app::FailureRow& row : app::FailureTable()) {
        if (row.results[0] == 0) continue;
        EXPECT_EQ(app::FailureRowOf(app::FailureFromTitle(row.title, row.results[0])).key,
                  std::string(row.key))
            << row.title << " " << row.results[0];
    }
    const struct {
        const char* title;
        int result;
        const char* key;
    } cases[] = {
        {"INFO Memory Erase Error", CodeOf(LoaderFailure::kNoAnswer), "link-lost"},  // the loader fell silent
        {"Firmware Erase Error", CodeOf(LoaderFailure::kNoAnswer), "link-lost"},
        {"INFO Memory Erase Error", CodeOf(LoaderFailure::kRefused),
         "transfer-failed"},  // the loader refused
        {"Firmware Upload Error", CodeOf(LoaderFailure::kRefused), "transfer-failed"},
        {"Firmware Too Old", CodeOf(FacadeFailure::kNotSupported), "wrong-firmware-version"},
        {"Settings Retrieve Error", app::kResultCancelled, "settings-not-saved"},
        {"Connection Error", CodeOf(FacadeFailure::kFileFailed),
         "no-device"},                             // a title's first row when no result matches
        {"", app::kResultCancelled, "cancelled"},  // a question answered Cancel tells nothing
        {"", kResultNoRowKnows, "failed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::FailureRowOf(app::FailureFromTitle(c.title, c.result)).key, std::string(c.key))
            << c.title << " " << c.result;
}

// The window's words name its buttons and lists; the command line's never do.
TEST(FailureTable, MessagesUseTheFrontEndsWords) {
    app::FailureFacts facts;
    facts.caption = "ORBIS 62 Sensor Firmware Updater";
    facts.deviceName = "ORBIS 62 Sensor";
    facts.port = "ttyUSB0";
    facts.path = "/home/tech/fw/ORBIS 4.06.txt";
    facts.problem = "line 3: no data";
    facts.result = CodeOf(LoaderFailure::kNoAnswer);
    for (const app::FailureRow& row : app::FailureTable()) {
        if (!row.message) continue;
        facts.words = &app::kCommandLineWording;
        const std::string cli = row.message(facts);
        EXPECT_FALSE(cli.empty()) << row.key;
        for (const char* widget : {"Press Start", "press Start", "Comm Port to use", "Click "})
            EXPECT_EQ(cli.find(widget), std::string::npos) << row.key << ": " << cli;
    }
    facts.words = &app::kWindowWording;
    EXPECT_EQ(app::FailureRowOf(app::FailureId::PortBusy).message(facts),
              "Comm Port \"ttyUSB0\" is already in use by another application.\n"
              "Please choose a new Comm Port to use or quit the application using this port.");
    facts.words = &app::kCommandLineWording;
    EXPECT_EQ(app::FailureRowOf(app::FailureId::PortBusy).message(facts),
              "Comm Port \"ttyUSB0\" is already in use by another application.\n"
              "Please choose another port with --port or quit the application using this port.");
    EXPECT_EQ(
        app::FailureRowOf(app::FailureId::UpdateRunning).message(facts),
        "Another update of an ORBIS 62 Sensor is running from the working folder\n"
        "/home/tech/fw/ORBIS 4.06.txt.\n\nWait until it has finished, then run quarbsl-cli again with the "
        "same options.");
}

// The last line of a failed run: title, identifier, reason and result,
// then what to do; a lost link points at the cable and the adapter.
TEST(FailureTable, FailureLineNamesWhatWhyAndWhatToDo) {
    EXPECT_EQ(
        app::FailureLine({app::FailureId::LinkLost,
                          app::LinkLostReason("ORBIS 62 Sensor", "Uploading new firmware code...")},
                         CodeOf(LoaderFailure::kNoAnswer)),
        "Firmware Upload Error [link-lost]: the link to the ORBIS 62 Sensor was lost at \"Uploading new "
        "firmware code...\" (result -21).\nCheck the cable and the serial adapter (is it plugged in "
        "firmly?), keep the device connected, then run quarbsl-cli again.");
    // Without a reason of its own the row's words stand in; no result, no number.
    EXPECT_EQ(app::FailureLine({app::FailureId::Cancelled, ""}, 0),
              "Update Cancelled [cancelled]: a question was answered Cancel.\n"
              "Run quarbsl-cli again and answer OK, or give --yes.");
}

}  // namespace
