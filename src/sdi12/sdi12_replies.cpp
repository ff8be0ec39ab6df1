/*
 * Turns the text of SDI-12 replies into values without touching a port: identification fields read
 * at fixed offsets, a value behind the address, a serial number, a type code, a calibration
 * rewrite and a firmware-check verdict. Two helpers carry most of it: CopyToCR bounds every copy
 * by its destination and stops at a NUL or CR, and BehindAddress skips the address character and
 * one blank. No state is kept between calls.
 */
#include "sdi12/sdi12_replies.h"

#include <cstdlib>
#include <cstring>

#include "sdi12/quarsdi12.h"

namespace sdi12 {

namespace {

// Offsets count from 0: the info starts at the fourth character, the version at the eighteenth,
// and an identification serial number right behind the version, at the twenty-first.
constexpr unsigned kInfoStart = 3;
constexpr unsigned kVersionStart = 17;
constexpr unsigned kVersionDigits = 3;
constexpr unsigned kIdentSerialStart = kVersionStart + kVersionDigits;
constexpr unsigned long kMaxVersion = 999;

// Characters of src up to its NUL or CR, at most cap - 1, into dest; false
// when more were left.
bool CopyToCR(char* dest, unsigned cap, const char* src) {
    unsigned i = 0;
    // i + 1 < cap keeps one byte for the NUL. With cap 4 and "12345\r", "123" is copied and src[3]
    // is '4', so the result is false; with "123\r" the result is true.
    while (i + 1 < cap && src[i] && src[i] != '\r') {
        dest[i] = src[i];
        ++i;
    }
    dest[i] = '\0';
    return !src[i] || src[i] == '\r';
}

const char* BehindAddress(const char* reply) {
    const char* p = reply;
    // An empty reply keeps p on its NUL rather than stepping past it.
    if (*p) ++p;
    if (*p == ' ') ++p;
    return p;
}

}  // namespace

IdentReply ParseIdentReply(const char* reply, unsigned length) {
    IdentReply ident;
    ident.address = reply[0];
    if (length > kInfoStart) CopyToCR(ident.info, sizeof ident.info, reply + kInfoStart);
    char digits[kVersionDigits + 1] = {};
    if (length > kVersionStart) {
        // n is the smaller of the characters left and three. For example, length 19 copies two
        // digits.
        const unsigned n = length - kVersionStart < kVersionDigits ? length - kVersionStart : kVersionDigits;
        std::memcpy(digits, reply + kVersionStart, n);
    }
    // Three characters hold at most 999; more means a sign wrapped the number.
    const unsigned long version = std::strtoul(digits, nullptr, 10);
    ident.version = version <= kMaxVersion ? static_cast<uint32_t>(version) : 0;
    return ident;
}

bool ReplyValue(char* dest, unsigned cap, const char* reply) {
    return CopyToCR(dest, cap, BehindAddress(reply));
}

bool RefusedReply(const char* reply) {
    char value[8];
    // An 8-byte buffer holds "ERROR" but not a longer value, which fails ReplyValue and so never
    // counts as a refusal.
    return ReplyValue(value, sizeof value, reply) && std::strcmp(value, "ERROR") == 0;
}

void IdentSerial(const char* reply, unsigned length, char* dest, unsigned cap) {
    if (cap == 0) return;
    dest[0] = '\0';
    if (length > kIdentSerialStart) CopyToCR(dest, cap, reply + kIdentSerialStart);
}

bool ParseSerialReply(const char* reply, unsigned length, char* dest, unsigned cap) {
    // Unlike BehindAddress, the address is skipped unconditionally because length 2 or more
    // guarantees that it is there. A serial number longer than cap - 1 is cut and still counts as
    // found.
    if (length < 2 || reply[1] == '\r') return false;
    const char* p = reply + 1;  // behind the address, whatever it is
    if (*p == ' ') ++p;
    CopyToCR(dest, cap, p);
    return true;
}

TypeReply ParseTypeReply(const char* reply) {
    TypeReply t;
    char code[4] = {};
    CopyToCR(code, sizeof code, BehindAddress(reply));
    // code holds up to three characters. "12" gives numeric type 12, "1A" gives 1 because strtoul
    // stops at the letter, and "A" gives type 65, which is non-numeric.
    if (code[0] >= '0' && code[0] <= '9') {
        t.found = t.numeric = true;
        t.type = static_cast<uint8_t>(std::strtoul(code, nullptr, 10));
    } else if (code[0]) {
        t.found = true;
        t.type = static_cast<uint8_t>(code[0]);
    }
    return t;
}

uint8_t TypeFromModel(const char* info) {
    static const struct {
        const char* model;
        uint8_t type;
    } kModels[] = {{"K7W   ", 122}, {"BR-MV ", 125}, {"BR-TX ", 127}};
    // strstr matches a model anywhere in the text, and the first entry found wins.
    for (const auto& m : kModels)
        if (std::strstr(info, m.model)) return m.type;
    return 0;
}

bool ReplaceMinusOnes(char* calibration) {
    bool changed = false;
    // p moves past each "-1" whether or not it was replaced. "1 -1 2 -1\r" becomes "1 +0 2 +0\r",
    // while "-12" and a "-1" at the string's end are left alone.
    for (char* p = calibration; (p = std::strstr(p, "-1")) != nullptr; p += 2) {
        if (p[2] == ' ' || p[2] == '\r') {
            p[0] = '+';
            p[1] = '0';
            changed = true;
        }
    }
    return changed;
}

SDIResult ClassifyCheckReply(const char* reply) {
    // "Code Good" is looked for first, so a reply that holds both words counts as good.
    if (std::strstr(reply, "Code Good")) return SDIResult::Done();
    if (std::strstr(reply, "Code Corrupt")) return SDIFailure::kCorruptCode;
    return SDIFailure::kNoVerdict;
}

}  // namespace sdi12
