// Texts from outside the program, as the log keeps them and as a terminal
// shows them.
#include "diag/control_chars.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One input text with its expected log form, where controls are escaped, and its terminal form,
// where each control is replaced by a single space.
struct Row {
    const char* name;
    std::string text;
    std::string escaped;
    std::string blanked;
};

}  // namespace

TEST(ControlChars, EscapedForTheLogAndBlankedForTheTerminal) {
    const Row rows[] = {
        {"plain text and UTF-8 stay", "LZ-2044913 \xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
         "LZ-2044913 \xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "LZ-2044913 \xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
        {"C0 and DEL", "a\x1B[2Jb\a\x7F", "a\\x1B[2Jb\\x07\\x7F", "a [2Jb  "},
        {"line ends and tab", "a\r\nb\tc", "a\\r\\nb\\tc", "a  b c"},
        {"raw C1 byte",
         "a\x9B"
         "1m",
         "a\\x9B1m", "a 1m"},
        {"C1 in UTF-8",
         "a\xC2\x9B"
         "1m\xC2\x85",
         "a\\u009B1m\\u0085", "a 1m "},
        // 0x9B inside a character is no control: U+00DB.
        {"continuation byte of a letter", "\xC3\x9B", "\xC3\x9B", "\xC3\x9B"},
        {"U+00A0 follows the C1 range", "\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},
        {"overlong ESC is no character", "\xC0\x9B", "\xC0\\x9B", "\xC0 "},
        {"cut character at the end", "ab\xC2", "ab\xC2", "ab\xC2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(EscapeControls(row.text), row.escaped);
        EXPECT_EQ(BlankControls(row.text), row.blanked);
    }
    // With true, '\n' stays a line break, while ESC and BEL still become spaces. Without it, as
    // the line-end row shows, "\r\n" becomes two spaces.
    EXPECT_EQ(BlankControls("Error\n\x1B]0;x\a\nagain", true), "Error\n ]0;x \nagain");
}
