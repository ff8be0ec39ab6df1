// Configure-time tool: what a firmware file's name tells, by the rules the
// program uses when it loads a file: "<type>;<version>;<catalogue name>".
// Usage: describe_image_name @<file holding the name or path>
// (the name is passed in a file: names have blanks, "LumoZ 2.05.txt").
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "diag/owned_file.h"
#include "image/catalogue.h"
#include "image/firmware_image.h"

// The catalogue's rule for the digital sensor reads the carried version; a
// file's name is described without one.
const unsigned carriedFirmwareVersion = 0;

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] != '@') {
        std::fprintf(stderr, "usage: %s @<file holding the firmware file's path>\n", argv[0]);
        return 2;
    }
    char path[4096] = {};
    const OwnedFile f = OpenFile(argv[1] + 1, "r");
    if (!f || !std::fgets(path, sizeof path, f.get())) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1] + 1);
        return 1;
    }
    path[std::strcspn(path, "\r\n")] = '\0';
    char label[kImageLabelSize] = {};
    uint8_t type = kDeviceTypeUnknown;
    int version = 0;
    AnalyseFirmwareFileName(path, label, &type, &version);
    std::printf("%u;%d;%s", static_cast<unsigned>(type), version, DeviceTypeName(type));
    return 0;
}
