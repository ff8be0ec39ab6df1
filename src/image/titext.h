// Reading TI-Text firmware files into image text, shared by the firmware
// image and the build's embedding tool so both derive the same image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/firmware_image.h"

struct TITextFile {
    std::string text;  // the image text, on success
    uint32_t vectors[kVectorCount] = {};
    bool notRegular = false;  // kNotTIText: a FIFO, device or other non-regular file
    bool tooLarge = false;    // kNotTIText because the file exceeds kMaxTITextFileSize
    TITextDetail detail;      // where and why the text is not valid; the vectors it gave
};

// Only a regular file is read: a FIFO, a device or a directory is refused
// at once, without waiting for a writer or reading a stream that never ends.
// Done() success; kNotTIText not a valid TI-Text file (or not a regular
// one); kOutOfMemory; a FileError when the file cannot be opened or read.
ImageFileResult ReadTITextFile(const char* path, TITextFile* out);

// What is wrong with a file ReadTITextFile refused as kNotTIText, in
// words: "line 12, column 5: 'G' is not a hexadecimal digit".
std::string DescribeTITextProblem(const TITextFile& file);
