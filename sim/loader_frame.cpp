/*
 * Builds and parses loader frames. MakeLoaderFrame and ParseLoaderFrame both use LoaderChecksum,
 * and ParseUpperHex accepts only upper-case hex for payloads and checksums.
 */
#include "loader_frame.h"

#include <cstdio>

namespace qsim {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// For letter '@' and payload "1000": 46 + 64 + 49 + 48·3 = 303, which is 0x012F. Bytes above 0x7F
// count as negative, which can make the sum negative, and the correction step keeps the result in
// the range 0..65534.
unsigned LoaderChecksum(char letter, std::string_view payload) {
    long sum = 46 + static_cast<signed char>(letter);
    for (char c : payload) sum += static_cast<signed char>(c);
    long m = sum % 65535;
    if (m < 0) m += 65535;
    return static_cast<unsigned>(m);
}

std::string MakeLoaderFrame(char letter, std::string_view payload) {
    char tail[8];
    std::snprintf(tail, sizeof tail, ".%04X\r", LoaderChecksum(letter, payload));
    std::string f(1, letter);
    f.append(payload);
    f.append(tail);
    return f;
}

bool ParseUpperHex(std::string_view digits, uint32_t& value) {
    // Eight digits at most, so the value always fits in 32 bits. value is left unchanged on
    // failure.
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t v = 0;
    for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    value = v;
    return true;
}

FrameError ParseLoaderFrame(std::string_view line, LoaderFrame& out) {
    if (line.empty()) return FrameError::Empty;
    // the separator is the fifth character from the end
    if (line.size() < 6 || line[line.size() - 5] != '.') return FrameError::NoSeparator;
    std::string_view payload = line.substr(1, line.size() - 6);
    uint32_t sum = 0;
    if (!ParseUpperHex(line.substr(line.size() - 4), sum)) return FrameError::BadChecksum;
    // The checksum is checked before the payload, so a lower-case payload with a matching sum is
    // reported as BadPayload.
    if (sum != LoaderChecksum(line[0], payload)) return FrameError::BadChecksum;
    for (char c : payload)
        if (HexDigit(c) < 0) return FrameError::BadPayload;
    out.letter = line[0];
    out.payload.assign(payload);
    return FrameError::None;
}

}  // namespace qsim
