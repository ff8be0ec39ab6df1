// The instruments' answers read as values, without a port: the version
// answer, the "show" report of old firmware and the answers of the settings
// commands. Every input is a NUL-terminated answer text as DeviceCommand
// returns it; nothing is read past its NUL.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalen {

// --- "get -ver" ---------------------------------------------------------

enum class VersionAnswer {
    EchoedPrompt,   // a prompt as the second character: the command was echoed
    Empty,          // "\r" or ">" alone
    Version,        // "<family> <major>.<minor digit><build digit>" up to a CR
    Unfinished,     // a version text without its CR
    Unreadable,     // a version line that does not read as one
    LoaderActive,   // "+" and at least three characters more: the loader answers
    Plus,           // a shorter text starting with or holding '+'
    LoaderWaiting,  // '$': the loader waits for a connection
    Other,
};

struct VersionInfo {
    char text[21] = {};  // the version line, at most 20 characters
    int version = 0;     // major * 100 + minor * 10 + build
    int kind = 0;        // index into kindNames; kKindUnknown when the word is not known
};

// Reads a version answer; info is filled for Version (text also for Unreadable).
VersionAnswer ParseVersionAnswer(const char* answer, VersionInfo* info);

// --- "show" ---------------------------------------------------------------

// One labelled field of the report: present when its label is there, read
// when its value could be read too.
struct ShowField {
    bool present = false;
    bool read = false;
    long value = 0;
};

struct ShowAnswer {
    ShowField id;
    char idText[9] = {};  // "ID:" word, at most 8 characters
    ShowField version;    // value: major * 100 + minor * 10 + build
    char versionText[21] = {};
    ShowField radio, wake, resets;
    // Bits of the fields present but unreadable: 1 ID, 2 version, 4 radio,
    // 8 wake, 16 resets.
    int errors = 0;
};

ShowAnswer ParseShowAnswer(const char* answer);

// --- the single-value settings commands -----------------------------------

enum class ValueKind : uint8_t { Number, Real, Text, Five };
// Where the value stands in a get answer.
enum class Where : uint8_t {
    Start,         // at the start (leading white space skipped)
    AfterFirstCR,  // behind the first carriage return, or from the start
};

enum class ValueOutcome {
    Found,
    Missing,  // no number where one should stand
    Prompt,   // a text value that is only the prompt
    Empty,    // a text value with no characters
    Short,    // fewer than five numbers
};

struct SettingValue {
    ValueOutcome outcome = ValueOutcome::Missing;
    long number = 0;
    double real = 0;
    char text[128] = {};   // Text: at most the row's limit of characters
    uint8_t five[5] = {};  // Five: each number clamped to 0..255 (out of range gives 255)
    int count = 0;         // Five: the numbers found
};

// limit: the characters a Text value keeps (at most 127).
SettingValue ParseSettingAnswer(ValueKind kind, Where where, unsigned limit, const char* answer);

// "get -i": the name word behind the first CR, at most 8 characters into
// name (9 bytes); false when there is none or it is the prompt.
bool ParseNameAnswer(const char* answer, char* name);

}  // namespace kalen
