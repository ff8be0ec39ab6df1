// Instrument answers of any content: every reader stays inside its answer
// and its fields, leaves its texts terminated, and reports only what the
// answer holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "instrument/instrument_record.h"
#include "instrument/kalen_answers.h"

namespace {

// True when a NUL occurs within the first size bytes; a field filled to its last byte with no NUL
// fails, which is the overrun every check below looks for.
bool Terminated(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

void CheckVersion(const char* answer) {
    kalen::VersionInfo info;
    const kalen::VersionAnswer kind = kalen::ParseVersionAnswer(answer, &info);
    // The text is checked whatever kind of answer was reported, so every outcome, Unknown
    // included, must leave it terminated.
    if (!Terminated(info.text, sizeof info.text)) std::abort();
    if (kind == kalen::VersionAnswer::Version) {
        // A Version answer needs a kind inside 0..kKindEnd-1, a non-empty text, and a '.'
        // somewhere in the answer itself.
        if (info.kind < 0 || info.kind >= kKindEnd || info.text[0] == '\0' || !std::strchr(answer, '.'))
            std::abort();
        // The reported text must occur in the answer, so the parser can only copy text, never make
        // it up.
        if (!std::strstr(answer, info.text)) std::abort();
    }
    // LoaderActive may be reported only for an answer that holds a '+'.
    if (kind == kalen::VersionAnswer::LoaderActive && !std::strchr(answer, '+')) std::abort();
}

void CheckShow(const char* answer) {
    const kalen::ShowAnswer show = kalen::ParseShowAnswer(answer);
    if (!Terminated(show.idText, sizeof show.idText) ||
        !Terminated(show.versionText, sizeof show.versionText))
        std::abort();
    // present must match the presence of "ID:" both ways: neither reported without it nor missed
    // with it.
    if (show.id.present != (std::strstr(answer, "ID:") != nullptr)) std::abort();
    // A read ID is a non-empty text that occurs in the answer.
    if (show.id.read && (show.idText[0] == '\0' || !std::strstr(answer, show.idText))) std::abort();
    // The error count stays within 0..31.
    if (show.errors < 0 || show.errors > 31) std::abort();
}

void CheckSettings(const char* answer, unsigned limit) {
    // Each of the four kinds is parsed from both starting places, eight parses of the same answer
    // with the same limit.
    for (kalen::ValueKind kind :
         {kalen::ValueKind::Number, kalen::ValueKind::Real, kalen::ValueKind::Text, kalen::ValueKind::Five}) {
        for (kalen::Where where : {kalen::Where::Start, kalen::Where::AfterFirstCR}) {
            const kalen::SettingValue v = kalen::ParseSettingAnswer(kind, where, limit, answer);
            // The text never exceeds limit characters; a limit of 0 must give an empty text.
            if (!Terminated(v.text, sizeof v.text) || std::strlen(v.text) > limit) std::abort();
            if (v.count < 0 || v.count > 5) std::abort();
            // Only a found Text value is held to the answer; numbers may be reformatted.
            if (kind == kalen::ValueKind::Text && v.outcome == kalen::ValueOutcome::Found &&
                (v.text[0] == '\0' || !std::strstr(answer, v.text)))
                std::abort();
        }
    }
    char name[9];
    // The nine bytes start as non-NUL filler, so a parser that reports success without writing a
    // terminator fails the check below.
    std::memset(name, 0x5A, sizeof name);
    // A parsed name is terminated, non-empty and does not start with '>'.
    if (kalen::ParseNameAnswer(answer, name) &&
        (!Terminated(name, sizeof name) || name[0] == '>' || name[0] == '\0'))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The copy adds a terminator, so c_str() is a C string; an embedded NUL ends the answer early
    // for every parser.
    const std::string answer(reinterpret_cast<const char*>(data), size);
    // The limit comes from the first byte, 0..127: a first byte of 200 gives 72; an empty input
    // uses 8.
    const unsigned limit = size > 0 ? data[0] % 128 : 8;
    CheckVersion(answer.c_str());
    CheckShow(answer.c_str());
    CheckSettings(answer.c_str(), limit);
    return 0;
}
