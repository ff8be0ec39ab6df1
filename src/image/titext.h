// Reading TI-Text firmware files into image text, shared by the firmware
// image and the build's embedding tool so both derive the same image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/firmware_image.h"

struct TITextFile {
    std::string text;            // the image text, on success
    uint32_t vectors[kVectorCount] = {};
    int openErrno = 0;           // set when the file could not be opened or read as a file
    bool quiet = false;          // kImageNotTIText for a missing leading '@' or a missing 'q'
    bool tooLarge = false;       // kImageNotTIText because the file exceeds kMaxTITextFileSize
};

// 1 success; kImageNotTIText not a valid TI-Text file; kImageOutOfMemory; minus errno
// when the file cannot be opened (openErrno tells that case apart).
int ReadTITextFile(const char* path, TITextFile* out);
