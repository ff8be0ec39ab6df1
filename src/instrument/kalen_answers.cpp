/*
 * Turns the instruments' answer texts into values without touching a port. ParseVersionAnswer
 * sorts a "get -ver" answer by the first telltale it finds: a prompt as the second character, a
 * bare "\r" or ">", a dot, a '+', a '$'. Only an answer holding a dot is parsed further into a
 * VersionInfo. ParseShowAnswer looks up each label of the old firmware's show report on its own
 * and collects the fields it cannot read in one bit mask. ParseSettingAnswer and ParseNameAnswer
 * read one value with the scanning helpers, and no state is kept between calls.
 */
#include "instrument/kalen_answers.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "instrument/instrument_record.h"
#include "instrument/kalen_text.h"

namespace kalen {

namespace {

constexpr size_t kVersionChars = 20;
constexpr size_t kNameChars = 8;
// Version texts are read as "<major>.<minor digit><build digit>"; a major of
// more than five digits is no version (and would overflow the number).

int KindOfWord(char* word) {
    // The word is upper-cased in place before the lookup. Null entries of kindWords are skipped,
    // and the last entry that matches wins; with no match the kind stays kKindUnknown.
    for (char* q = word; *q; ++q) *q = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
    int kind = kKindUnknown;
    for (int k = 0; k < kKindEnd; ++k)
        if (kindWords[k] && std::strcmp(kindWords[k], word) == 0) kind = k;
    return kind;
}

VersionAnswer ParseVersionLine(const char* answer, VersionInfo* info) {
    const char* p = answer;
    while (*p == '\r') ++p;
    const char* cr = std::strchr(p, '\r');
    if (!cr) return VersionAnswer::Unfinished;
    size_t len = static_cast<size_t>(cr - p);
    // The line is cut to 20 characters, so the 21-byte text always keeps its NUL.
    if (len > kVersionChars) len = kVersionChars;
    std::memset(info->text, 0, sizeof info->text);
    std::memcpy(info->text, p, len);
    char word[21] = {0};
    int a = 0, b = 0, c = 0;
    // Three fields (word, major, minor) are enough; a missing build digit stays 0, so "ABC 2.1"
    // gives 210 while "ABC 2." reads only two fields and is Unreadable. The text is already copied
    // at this point.
    if (std::sscanf(info->text, "%20s %5d.%1d%1d", word, &a, &b, &c) < 3) return VersionAnswer::Unreadable;
    // Example: "ABC 2.04" gives a=2, b=0, c=4, so the version is 204.
    info->version = a * 100 + b * 10 + c;
    info->kind = KindOfWord(word);
    return VersionAnswer::Version;
}

// A labelled number of the show report: the label, one separator, the value.
void ReadShowNumber(const char* answer, const char* label, ShowField* field, int errorBit, int* errors) {
    const char* at = std::strstr(answer, label);
    if (!at) return;
    field->present = true;
    // Only the first occurrence of the label counts. The value is read one character past the
    // label, which is the separator.
    field->read = ReadLong(Skip(at, std::strlen(label) + 1), &field->value);
    // Each field is read once per report, so adding its bit works as setting it.
    if (!field->read) *errors += errorBit;
}

}  // namespace

VersionAnswer ParseVersionAnswer(const char* answer, VersionInfo* info) {
    // The order of the tests matters: an answer holding both a dot and a '+' counts as a version
    // line, and an echoed prompt wins over everything.
    if (std::strlen(answer) >= 2 && answer[1] == '>') return VersionAnswer::EchoedPrompt;
    if (std::strcmp(answer, "\r") == 0 || std::strcmp(answer, ">") == 0) return VersionAnswer::Empty;
    if (std::strchr(answer, '.')) return ParseVersionLine(answer, info);
    if (std::strchr(answer, '+')) {
        const char* p = answer;
        while (*p == '\r') ++p;
        // Leading CRs are skipped. A text starting with '+' and at least four characters long
        // means the loader answered; any shorter text, or a '+' further in, is only Plus.
        return p[0] == '+' && std::strlen(p) >= 4 ? VersionAnswer::LoaderActive : VersionAnswer::Plus;
    }
    if (std::strchr(answer, '$')) return VersionAnswer::LoaderWaiting;
    return VersionAnswer::Other;
}

ShowAnswer ParseShowAnswer(const char* answer) {
    ShowAnswer show;
    if (const char* label = std::strstr(answer, "ID:")) {
        show.id.present = true;
        // The label plus one separator is skipped; the word keeps at most 8 characters.
        show.id.read = ReadWord(Skip(label, 4), show.idText, kNameChars);
        if (!show.id.read) show.errors += 1;
    }
    if (const char* label = std::strstr(answer, "Version:")) {
        show.version.present = true;
        int a = 0, b = 0, c = 0;
        // Unlike the version line, all three digits must be read here: "1.1" is unreadable in a
        // show report.
        show.version.read = ReadWord(Skip(label, 9), show.versionText, kVersionChars) &&
                            std::sscanf(show.versionText, "%5d.%1d%1d", &a, &b, &c) == 3;
        if (show.version.read)
            show.version.value = a * 100 + b * 10 + c;
        else
            show.errors += 2;
    }
    ReadShowNumber(answer, "Radio:", &show.radio, 4, &show.errors);
    ReadShowNumber(answer, "Wake:", &show.wake, 8, &show.errors);
    ReadShowNumber(answer, "Resets:", &show.resets, 16, &show.errors);
    return show;
}

SettingValue ParseSettingAnswer(ValueKind kind, Where where, unsigned limit, const char* answer) {
    SettingValue v;
    const char* p = where == Where::AfterFirstCR ? AfterFirstCR(answer) : answer;
    switch (kind) {
    case ValueKind::Number:
        if (ReadLong(p, &v.number)) v.outcome = ValueOutcome::Found;
        break;
    case ValueKind::Real:
        if (ReadDouble(p, &v.real)) v.outcome = ValueOutcome::Found;
        break;
    case ValueKind::Text:
        if (where == Where::Start) p = SkipWhite(p);
        // A limit is capped to 127 so the copy and its NUL fit the 128-byte text.
        if (limit >= sizeof v.text) limit = sizeof v.text - 1;
        // A leading '>' means the instrument answered with only its prompt, so nothing is copied.
        if (*p == '>')
            v.outcome = ValueOutcome::Prompt;
        else
            v.outcome = CopyLine(p, v.text, limit) == 0 ? ValueOutcome::Empty : ValueOutcome::Found;
        break;
    case ValueKind::Five: {
        long numbers[5];
        v.count = ReadLongs(p, numbers, 5);
        for (int i = 0; i < v.count; ++i)
            v.five[i] = (numbers[i] > 255 || numbers[i] < 0) ? 255 : (uint8_t)numbers[i];
        // With fewer than five numbers, the ones found are still stored; count tells how many.
        v.outcome = v.count < 5 ? ValueOutcome::Short : ValueOutcome::Found;
        break;
    }
    }
    return v;
}

bool ParseNameAnswer(const char* answer, char* name) {
    char word[kNameChars + 1];
    // A '>' as the word means the prompt was read where the name belongs.
    if (!ReadWord(AfterFirstCR(answer), word, kNameChars) || word[0] == '>') return false;
    // All 9 bytes, NUL included, are copied, so name must hold 9 bytes.
    std::memcpy(name, word, sizeof word);
    return true;
}

}  // namespace kalen
