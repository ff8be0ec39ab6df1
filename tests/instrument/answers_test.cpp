// The instruments' answers read as values, from bytes alone.
#include "instrument/kalen_answers.h"

#include "instrument/instrument_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kalen::ValueKind;
using kalen::ValueOutcome;
using kalen::VersionAnswer;
using kalen::Where;

// Each row gives a raw answer and the kind, text, number and family the parser should report. The
// number joins the digits around the point, with two places after it: "2.34" gives 234, "1.0"
// gives 100 and "10.57b" gives 1057. The text is cut to 20 characters, as the VT row and the
// overflow row show.
TEST(InstrumentAnswers, VersionAnswers) {
    const struct {
        std::string answer;
        VersionAnswer kind;
        std::string text;
        int version;
        int family;
    } cases[] = {
        {"\rLumoZ 2.34\r>", VersionAnswer::Version, "LumoZ 2.34", 234, kKindLumoZ},
        {"snd 1.0\r\n>", VersionAnswer::Version, "snd 1.0", 100, kKindSendra},  // one digit after the point
        {"Cirro 10.57b\r>", VersionAnswer::Version, "Cirro 10.57b", 1057, kKindCirro},
        {"Foo 3.21\r>", VersionAnswer::Version, "Foo 3.21", 321, kKindUnknown},
        {"VT 1.23 with a long tail of text\r>", VersionAnswer::Version, "VT 1.23 with a long ", 123,
         kKindVeltris},
        {"LumoZ 2.34", VersionAnswer::Unfinished, "", 0, 0},
        {"LumoZ x.34\r>", VersionAnswer::Unreadable, "LumoZ x.34", 0, 0},
        {".\r", VersionAnswer::Unreadable, ".", 0, 0},
        {"LumoZ 766666666661.23\r>", VersionAnswer::Unreadable, "LumoZ 766666666661.2", 0, 0},
        {"LumoZ 99999.99\r>", VersionAnswer::Version, "LumoZ 99999.99", 9999999, kKindLumoZ},
        {"\r>", VersionAnswer::EchoedPrompt, "", 0, 0},
        {"\r", VersionAnswer::Empty, "", 0, 0},
        {">", VersionAnswer::Empty, "", 0, 0},
        {"\r+12+", VersionAnswer::LoaderActive, "", 0, 0},
        {"+1+", VersionAnswer::Plus, "", 0, 0},
        {"x+12+", VersionAnswer::Plus, "", 0, 0},
        {"$", VersionAnswer::LoaderWaiting, "", 0, 0},
        {"what?", VersionAnswer::Other, "", 0, 0},
        {"", VersionAnswer::Other, "", 0, 0},
    };
    // A fresh VersionInfo is used for each row. Rows that report no version expect empty text and
    // zeros, so those fields must read that way after a failed parse.
    for (const auto& c : cases) {
        kalen::VersionInfo info;
        EXPECT_EQ(kalen::ParseVersionAnswer(c.answer.c_str(), &info), c.kind) << c.answer;
        EXPECT_EQ(std::string(info.text), c.text) << c.answer;
        EXPECT_EQ(info.version, c.version) << c.answer;
        EXPECT_EQ(info.kind, c.family) << c.answer;
    }
}

// A full report fills every field. "1.23" reads as 123 and keeps its text, and errors stays 0 when
// each label has a readable value.
TEST(InstrumentAnswers, ShowReport) {
    const kalen::ShowAnswer full = kalen::ParseShowAnswer(
        "show\r\nID: PUMP7\r\nVersion: 1.23\r\nRadio: 2\r\nWake: 15\r\nResets: 4\r\n>");
    EXPECT_EQ(std::string(full.idText), "PUMP7");
    EXPECT_TRUE(full.version.read);
    EXPECT_EQ(full.version.value, 123);
    EXPECT_EQ(std::string(full.versionText), "1.23");
    EXPECT_EQ(full.radio.value, 2);
    EXPECT_EQ(full.wake.value, 15);
    EXPECT_EQ(full.resets.value, 4);
    EXPECT_EQ(full.errors, 0);

    // errors is a bit set with one bit per label. The rows show Version as 2 and Wake as 8, and
    // all five labels unreadable give 31. idPresent records that an ID label was seen, even when
    // its value is missing.
    const struct {
        std::string answer;
        int errors;
        bool idPresent;
    } cases[] = {
        // Labels without readable values; an empty value would read the next
        // line's label, so "ID:" stands last.
        {"Version: x\r\nRadio: -\r\nWake:\r\nResets: ?\r\nID:", 1 + 2 + 4 + 8 + 16, true},
        {"ID:\r\nVersion: 1.23", 0, true},          // the ID is the next word, whatever it is
        {"Version: 1.2\r>", 2, false},              // three digits are needed
        {"Version: 766666666661.23\r>", 2, false},  // no version: it would not fit a number
        {"ID: ABCDEFGHIJ\r>", 0, true},             // a long name is cut to eight characters
        {"nothing to report", 0, false},
        {"Wake:", 8, false},  // the label at the very end
    };
    for (const auto& c : cases) {
        const kalen::ShowAnswer show = kalen::ParseShowAnswer(c.answer.c_str());
        EXPECT_EQ(show.errors, c.errors) << c.answer;
        EXPECT_EQ(show.id.present, c.idPresent) << c.answer;
    }
    // The ID text keeps eight characters, so "ABCDEFGHIJ" reads back as "ABCDEFGH".
    EXPECT_EQ(std::string(kalen::ParseShowAnswer("ID: ABCDEFGHIJ\r>").idText), "ABCDEFGH");
}

// Each row picks a value kind, where reading starts and a text limit. AfterFirstCR skips the
// echoed command, so "get -x\r42\r>" yields 42. For Five, -1 and 256 both come back as 255 and a
// sixth number is dropped, while three numbers give Short with a count of 3.
TEST(InstrumentAnswers, SettingValues) {
    const struct {
        ValueKind kind;
        Where where;
        unsigned limit;
        std::string answer;
        ValueOutcome outcome;
        std::string value;  // as the kind shows it
    } cases[] = {
        {ValueKind::Number, Where::Start, 0, " -3\r>", ValueOutcome::Found, "-3"},
        {ValueKind::Number, Where::AfterFirstCR, 0, "get -x\r42\r>", ValueOutcome::Found, "42"},
        {ValueKind::Number, Where::Start, 0, "\r>", ValueOutcome::Missing, ""},
        {ValueKind::Real, Where::Start, 0, "+47.12345\r>", ValueOutcome::Found, "47.12345"},
        {ValueKind::Real, Where::Start, 0, "north\r>", ValueOutcome::Missing, ""},
        {ValueKind::Text, Where::Start, 8, "  RIVER-BEND-NORTH\r>", ValueOutcome::Found, "RIVER-BE"},
        {ValueKind::Text, Where::AfterFirstCR, 15, "get -sn\rSN 0042\r>", ValueOutcome::Found, "SN 0042"},
        {ValueKind::Text, Where::Start, 8, " >", ValueOutcome::Prompt, ""},
        {ValueKind::Text, Where::Start, 8, "\r>", ValueOutcome::Prompt, ""},  // white space skipped first
        {ValueKind::Text, Where::AfterFirstCR, 8, "x\r\r>", ValueOutcome::Empty, ""},
        {ValueKind::Text, Where::Start, 500, "y", ValueOutcome::Found, "y"},  // limit kept to the buffer
        {ValueKind::Five, Where::Start, 0, "1 2 3 4 5\r>", ValueOutcome::Found, "1 2 3 4 5"},
        {ValueKind::Five, Where::Start, 0, "-1 256 255 0 9 8\r>", ValueOutcome::Found, "255 255 255 0 9"},
        {ValueKind::Five, Where::Start, 0, "1 2 3\r>", ValueOutcome::Short, "3 numbers"},
    };
    for (const auto& c : cases) {
        const kalen::SettingValue v = kalen::ParseSettingAnswer(c.kind, c.where, c.limit, c.answer.c_str());
        EXPECT_EQ(v.outcome, c.outcome) << c.answer;
        // The result becomes one string per outcome so a single column can check every kind. Short
        // shows the count and other non-Found outcomes show nothing. A Real is cut to eight
        // characters because std::to_string prints six decimals, turning 47.12345 into "47.123450"
        // before the cut.
        std::string shown;
        if (c.outcome == ValueOutcome::Short)
            shown = std::to_string(v.count) + " numbers";
        else if (c.outcome != ValueOutcome::Found)
            shown = "";
        else if (c.kind == ValueKind::Number)
            shown = std::to_string(v.number);
        else if (c.kind == ValueKind::Real)
            shown = std::to_string(v.real).substr(0, 8);
        else if (c.kind == ValueKind::Text)
            shown = v.text;
        else
            for (int i = 0; i < 5; ++i) shown += (i ? " " : "") + std::to_string(v.five[i]);
        EXPECT_EQ(shown, c.value) << c.answer;
    }
}

// The name buffer holds eight characters and a terminator. Leading spaces are skipped,
// "LONGNAME99" is cut to "LONGNAME", and an answer with no CR is read from its start.
TEST(InstrumentAnswers, NameAnswer) {
    const struct {
        std::string answer;
        bool found;
        std::string name;
    } cases[] = {
        {"get -i\rPUMP7\r>", true, "PUMP7"},
        {"get -i\r  LONGNAME99\r>", true, "LONGNAME"},
        {"get -i\r>", false, ""},
        {"PUMP7", true, "PUMP7"},  // no CR: from the start
        {"get -i\r", false, ""},
    };
    for (const auto& c : cases) {
        // The buffer is zero-filled so that a row which finds nothing compares as an empty string.
        char name[9] = {};
        EXPECT_EQ(kalen::ParseNameAnswer(c.answer.c_str(), name), c.found) << c.answer;
        EXPECT_EQ(std::string(name), c.name) << c.answer;
    }
}

}  // namespace
