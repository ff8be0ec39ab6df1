// Configure-time tool: what a firmware file's name tells, by the rules the
// program uses when it loads a file: "<type>;<version>;<catalogue name>".
// Usage: describe_image_name <file name or path>
#include <cstdint>
#include <cstdio>

#include "image/catalogue.h"
#include "image/firmware_image.h"

// The catalogue's rule for the digital sensor reads the carried version; a
// file's name is described without one.
const unsigned carriedFirmwareVersion = 0;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <firmware file>\n", argv[0]);
        return 2;
    }
    char label[kImageLabelSize] = {};
    uint8_t type = 0;
    int version = 0;
    AnalyseFirmwareFileName(argv[1], label, &type, &version);
    std::printf("%u;%d;%s", static_cast<unsigned>(type), version, DeviceTypeName(type));
    return 0;
}
