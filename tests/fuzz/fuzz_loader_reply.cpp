// Loader replies and frame payloads of any content: a reply is always
// accepted with its own length, refused, or nothing heard; a frame either
// fits whole with a checksum that reads back, or is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bsl/bslframe.h"

namespace {

void CheckReply(const char* reply, unsigned n) {
    for (bool textForm : {false, true}) {
        // Each reply is classified in both forms: accepted with exactly n as its value, refused,
        // or NoAnswer, and NoAnswer only for an empty reply.
        const LoaderResult r = quarbsl::ClassifyReply(reply, n, textForm);
        if (r != LoaderResult::Value(static_cast<int>(n)) && r != LoaderFailure::kRefused &&
            !(r == LoaderFailure::kNoAnswer && n == 0))
            std::abort();
        // The reverse also holds: an empty reply is always NoAnswer, never refused.
        if (n == 0 && r != LoaderFailure::kNoAnswer) std::abort();
    }
    // A probe reply maps to only three outcomes.
    const LoaderFailure probe = quarbsl::ClassifyProbeReply(reply, n);
    if (probe != LoaderFailure::kActive && probe != LoaderFailure::kWaiting &&
        probe != LoaderFailure::kNoAnswer)
        std::abort();
    // Silent is reserved for the empty reply.
    if (quarbsl::ClassifyStartReply(reply, n) == quarbsl::StartReply::Silent && n != 0) std::abort();
    int version = 0;
    // A version is parsed only from a reply starting with '+', and is never negative; for n 0
    // reply[0] is the string's terminator.
    if (quarbsl::ParseLoaderVersion(reply, n, &version) && (reply[0] != '+' || version < 0)) std::abort();
}

void CheckFrame(char letter, const char* payload, unsigned n) {
    constexpr unsigned kCapacity = 544;
    char frame[kCapacity];
    const LoaderResult built = quarbsl::BuildTextFrame(letter, payload, n, frame, kCapacity);
    if (built.Failed()) {
        // Building may fail only as OutOfRange, and only when the frame and its NUL cannot fit, n
        // + 8 > 544: a 536-byte payload builds, 537 does not.
        if (built != LoaderFailure::kOutOfRange || n + 8 <= kCapacity) std::abort();
        return;
    }
    // Layout: letter, payload, '.', four hex digits, '\r', NUL, the count excluding the NUL; for n
    // 3 the dot sits at 4, the digits at 5..8, '\r' at 9, NUL at 10, count 10.
    if (static_cast<unsigned>(built.Count()) != n + 7 || frame[0] != letter ||
        std::memcmp(frame + 1, payload, n) != 0 || frame[n + 1] != '.' || frame[n + 6] != '\r' ||
        frame[n + 7] != '\0')
        std::abort();
    // The four digits are copied out and read as hex; strtoul stops at the first byte that is not
    // a hex digit.
    const unsigned checksum =
        static_cast<unsigned>(std::strtoul(std::string(frame + n + 2, 4).c_str(), nullptr, 16));
    // The digits must equal the checksum over the letter and payload, n + 1 bytes, and stay below
    // 0xFFFF.
    if (checksum != quarbsl::FrameChecksum(frame, n + 1) || checksum >= 0xFFFF) std::abort();
}

void CheckHexFrame(const uint8_t* data, size_t size) {
    uint32_t values[8] = {};
    // Up to eight 32-bit values are taken from whole groups of four input bytes in host byte
    // order: 13 bytes give 3 values, the rest zero.
    const unsigned count = static_cast<unsigned>(size / 4 < 8 ? size / 4 : 8);
    std::memcpy(values, data, count * 4);
    char frame[64];
    // An odd input size chooses the wide form, so both forms are reached.
    const bool wide = size % 2 == 1;
    const LoaderResult built = quarbsl::BuildHexFrame('X', values, count, wide, frame, sizeof frame);
    const int len = built.Count();
    // A built frame fits the 64 bytes with its NUL and ends in '\r'.
    if (!built.Failed() && (len > 63 || frame[len - 1] != '\r' || frame[len] != '\0')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // n is capped at 600, above the 536-byte payload the frame holds, so the OutOfRange path is
    // reached; 700 input bytes give n 600.
    const unsigned n = static_cast<unsigned>(size > 600 ? 600 : size);
    CheckReply(bytes.c_str(), n);
    // The first byte is both the letter and the payload's first byte; an empty input uses 'W'.
    CheckFrame(size > 0 ? bytes[0] : 'W', bytes.c_str(), n);
    CheckHexFrame(data, size);
    return 0;
}
