// SDI-12 replies of any content: every reader stays inside the reply and its
// destination, leaves its texts terminated, and the calibration rewrite
// leaves no "-1" value behind and changes nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sdi12/sdi12_replies.h"

namespace {

// True when a NUL lies within the first size bytes of the field.
bool Terminated(const char* text, size_t size) { return std::memchr(text, '\0', size) != nullptr; }

void CheckMinusOnes(const std::string& reply) {
    std::string text = reply;
    // The rewrite edits the string's own bytes in place through its terminated buffer.
    const bool changed = sdi12::ReplaceMinusOnes(text.data());
    // The length never changes, and the returned flag is true exactly when some byte changed.
    if (text.size() != reply.size() || changed == (text == reply)) std::abort();
    // The scan stops at the first NUL, where the rewrite's C string ends.
    const size_t end = std::strlen(text.c_str());
    // No "-1" followed by a space or '\r' may remain before that end.
    for (size_t i = 0; i + 2 < end; ++i)
        if (text[i] == '-' && text[i + 1] == '1' && (text[i + 2] == ' ' || text[i + 2] == '\r')) std::abort();
    // Every byte, past an embedded NUL too, is unchanged, a '-' turned '+', or a '1' turned '0';
    // so "-1 " may become "+0 " and nothing else moves.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] != reply[i] && !(reply[i] == '-' && text[i] == '+') &&
            !(reply[i] == '1' && text[i] == '0'))
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const auto length = static_cast<unsigned>(size);

    const sdi12::IdentReply ident = sdi12::ParseIdentReply(reply.c_str(), length);
    // The info text stays terminated and the version within 0..999.
    if (!Terminated(ident.info, sizeof ident.info) || ident.version > 999) std::abort();
    // The address is the reply's first byte, or NUL for an empty reply.
    if (size == 0 ? ident.address != '\0' : ident.address != reply[0]) std::abort();

    char value[16];
    // The destination size comes from the first byte, 1..16: a first byte of 35 gives 4; an empty
    // reply uses all 16.
    const unsigned cap = size > 0 ? 1 + data[0] % sizeof value : sizeof value;
    sdi12::ReplyValue(value, cap, reply.c_str());
    // The value is terminated within cap and holds no '\r'.
    if (!Terminated(value, cap) || std::strchr(value, '\r')) std::abort();
    char serial[32];
    // A parsed serial number is terminated, and needs a reply of at least 2 bytes.
    if (sdi12::ParseSerialReply(reply.c_str(), length, serial, sizeof serial) &&
        (!Terminated(serial, sizeof serial) || size < 2))
        std::abort();

    const sdi12::TypeReply type = sdi12::ParseTypeReply(reply.c_str());
    // A numeric type is only ever reported when a type was found.
    if (type.numeric && !type.found) std::abort();
    const uint8_t model = sdi12::TypeFromModel(reply.c_str());
    // The model lookup yields only these four values.
    if (model != 0 && model != 122 && model != 125 && model != 127) std::abort();
    const SDIResult check = sdi12::ClassifyCheckReply(reply.c_str());
    // The check reply has only three outcomes.
    if (check != SDIResult::Done() && check != SDIFailure::kCorruptCode && check != SDIFailure::kNoVerdict)
        std::abort();
    CheckMinusOnes(reply);
    return 0;
}
