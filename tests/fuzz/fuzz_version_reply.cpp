// Version replies of any content: no crash or overflow, records always
// terminated, and a rejected reply leaves the record untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/catalogue.h"
#include "image/image_result.h"

// Feeds the fuzz bytes, with a terminator added, to ParseVersionReply over a record filled with
// 0x5A bytes and compared against an untouched copy. It returns early on kMissingArgument, or on
// kUnrecognised when no byte of the record changed. Otherwise the result must be Done or
// kUnrecognised, name and versionText must each hold a terminator, and versionText must match the
// start of the reply. The first bytes of the input then form a sensor code, and SensorName must
// write a terminated name for it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> reply(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
    reply.push_back('\0');

    DeviceInfo info, before;
    std::memset(&info, 0x5A, sizeof info);
    std::memcpy(&before, &info, sizeof info);
    const ImageResult r = ParseVersionReply(reply.data(), &info);
    if (r == ImageFailure::kMissingArgument ||
        (r == ImageFailure::kUnrecognised && std::memcmp(&info, &before, sizeof info) == 0))
        return 0;
    if (r != ImageResult::Done() && r != ImageFailure::kUnrecognised) std::abort();
    if (std::memchr(info.name, '\0', sizeof info.name) == nullptr ||
        std::memchr(info.versionText, '\0', sizeof info.versionText) == nullptr)
        std::abort();
    // A Done reply that contains a full stop must identify a known type, and no reply may produce
    // a type at or past kDeviceTypeEnd.
    if (info.type >= kDeviceTypeEnd || (r == ImageResult::Done() && info.type == kDeviceTypeUnknown &&
                                        std::strchr(reply.data(), '.') != nullptr))
        std::abort();
    if (std::strncmp(info.versionText, reply.data(), sizeof info.versionText - 1) != 0) std::abort();

    char name[kSensorNameSize];
    unsigned code = 0;
    std::memcpy(&code, data, size < sizeof code ? size : sizeof code);
    SensorName(code, name);
    if (std::memchr(name, '\0', sizeof name) == nullptr) std::abort();
    return 0;
}
