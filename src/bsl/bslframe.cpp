/*
 * Builds loader command frames and classifies the loader's replies, using plain byte buffers.
 * BuildHexFrame and BuildTextFrame write the letter and the payload, and FinishFrame appends the
 * checksum trailer after checking that it fits. The reply classifiers test their rules in a fixed
 * order, so an earlier rule overrides a later one.
 */
#include "bsl/bslframe.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace quarbsl {

namespace {

// '.' opens the trailer and counts towards the checksum.
constexpr char kSeparator = '.';
// 0xFFFF, not 0x10000, so a sum of exactly 65535 gives checksum 0.
constexpr unsigned kModulus = 0xFFFF;
// Six visible characters plus the NUL that snprintf writes, so the returned length is pos + 6.
constexpr unsigned kTrailerSize = 7;  // ".CCCC\r" and the NUL behind it

// Bytes at 0x80 and above count as negative, e.g. 0xC3 adds -61.
int SignedByte(char c) { return static_cast<signed char>(c); }

bool ContainsChar(const char* text, unsigned n, char c) {
    return n > 0 && std::memchr(text, c, n) != nullptr;
}

// Appends the trailer behind pos bytes of frame; returns the frame length.
LoaderResult FinishFrame(char* frame, unsigned pos, unsigned capacity) {
    // Example: pos 1 and capacity 8 just fit ".CCCC\r" plus the NUL and give length 7.
    if (pos + kTrailerSize > capacity) return LoaderFailure::kOutOfRange;
    const unsigned checksum = FrameChecksum(frame, pos);
    std::snprintf(frame + pos, capacity - pos, "%c%04X\r", kSeparator, checksum);
    return LoaderResult::Value(static_cast<int>(pos + kTrailerSize - 1));
}

}  // namespace

unsigned FrameChecksum(const char* bytes, unsigned n) {
    long sum = kSeparator;
    // Frame "A": 46 for '.' plus 65 gives 111, sent as ".006F\r".
    for (unsigned i = 0; i < n; ++i) sum += SignedByte(bytes[i]);
    long checksum = sum % static_cast<long>(kModulus);
    // Negative sums, possible through high bytes, are brought back into 0 to 65534.
    if (checksum < 0) checksum += kModulus;
    return static_cast<unsigned>(checksum);
}

LoaderResult BuildHexFrame(char letter, const uint32_t* values, unsigned count, bool wideAddress, char* frame,
                           unsigned capacity) {
    if (capacity < 1 + kTrailerSize) return LoaderFailure::kOutOfRange;
    unsigned pos = 0;
    frame[pos++] = letter;
    for (unsigned i = 0; i < count; ++i) {
        // %04X is a minimum width, so a value above 0xFFFF prints more digits. w is the full
        // would-be length even when the output was cut, which the next test catches.
        const int w = std::snprintf(frame + pos, capacity - pos, wideAddress ? "%05X" : "%04X",
                                    static_cast<unsigned>(values[i]));
        if (w < 0 || pos + static_cast<unsigned>(w) + kTrailerSize > capacity)
            return LoaderFailure::kOutOfRange;
        pos += static_cast<unsigned>(w);
    }
    return FinishFrame(frame, pos, capacity);
}

LoaderResult BuildTextFrame(char letter, const char* payload, unsigned length, char* frame,
                            unsigned capacity) {
    // The first test keeps 1 + length + kTrailerSize from wrapping around when length is huge.
    if (length > capacity || 1 + length + kTrailerSize > capacity) return LoaderFailure::kOutOfRange;
    frame[0] = letter;
    if (length > 0) std::memcpy(frame + 1, payload, length);
    return FinishFrame(frame, 1 + length, capacity);
}

bool ReplyContains(const char* text, unsigned n, const char* what) {
    const size_t len = std::strlen(what);
    // An empty pattern never matches. The scan compares raw bytes, so NULs in the reply do not
    // stop it.
    if (len == 0 || n < len) return false;
    for (unsigned i = 0; i + len <= n; ++i) {
        if (std::memcmp(text + i, what, len) == 0) return true;
    }
    return false;
}

LoaderResult ClassifyReply(const char* reply, unsigned count, bool textForm) {
    // Missing bytes read as 0, which no rule matches, so count 0 falls through to kNoAnswer.
    const unsigned char b0 = count > 0 ? static_cast<unsigned char>(reply[0]) : 0;
    const unsigned char b1 = count > 1 ? static_cast<unsigned char>(reply[1]) : 0;
    const LoaderResult accepted = LoaderResult::Value(static_cast<int>(count));
    // Checked before "ERROR", so a reply starting "+ERROR" is accepted.
    if (b0 == '+' || b1 == '+') return accepted;
    if (b0 == '-' || b0 == '?') return LoaderFailure::kRefused;
    if (b0 == '\r' && textForm) return LoaderFailure::kRefused;
    if (!textForm && ReplyContains(reply, count, "ERROR")) return LoaderFailure::kRefused;
    if (b0 == 'e') return accepted;
    if (b0 == ';' && !textForm) return accepted;
    if ((b0 == 0xC3 || b0 == 0xF0) && textForm) return accepted;
    // Any other nonempty reply is refused; for example a bare "\r" to a hex frame ends up here.
    return count == 0 ? LoaderFailure::kNoAnswer : LoaderFailure::kRefused;
}

StartReply ClassifyStartReply(const char* reply, unsigned count) {
    // The order decides mixed replies: "ERROR" beats everything, and '?' beats '$' and "OK".
    if (ReplyContains(reply, count, "ERROR")) return StartReply::Error;
    if (ReplyContains(reply, count, "QuarBSL MISSING")) return StartReply::Missing;
    if (ContainsChar(reply, count, '?')) return StartReply::AlreadyActive;
    if (count == 0) return StartReply::Silent;
    if (ReplyContains(reply, count, "OK") || ContainsChar(reply, count, '$')) return StartReply::Started;
    return StartReply::Unclear;
}

LoaderFailure ClassifyProbeReply(const char* reply, unsigned count) {
    // '?' is tested first, so a reply holding both '?' and '$' counts as active.
    if (ContainsChar(reply, count, '?')) return LoaderFailure::kActive;
    if (ContainsChar(reply, count, '$')) return LoaderFailure::kWaiting;
    return LoaderFailure::kNoAnswer;
}

bool ParseLoaderVersion(const char* reply, unsigned count, int* version) {
    // A version is a plain decimal number: a sign or a number too large for
    // an int is no version (it would pass for a failure or overflow).
    if (count < 2 || reply[0] != '+') return false;
    int parsed = 0;
    const auto [end, error] = std::from_chars(reply + 1, reply + count, parsed);
    if (error != std::errc() || end == reply + 1 || reply[1] == '-') return false;
    *version = parsed;
    return true;
}

}  // namespace quarbsl
