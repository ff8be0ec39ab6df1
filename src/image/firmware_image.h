// The firmware image the loader programs into the device: the image text
// (records "@AAAAA" followed by data words as four hex digits), the sixteen
// interrupt vector words, and the label, version and device type that
// describe it. One object holds the embedded image from construction and is
// replaced by a TI-Text file loaded in factory mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/device_types.h"
#include "image/image_result.h"

class QuarLog;

constexpr int kVectorCount = 16;             // words for 0xFFE0, 0xFFE2 ... 0xFFFE
constexpr std::size_t kImageLabelSize = 65;  // 64 characters and the terminator
// Larger TI-Text files are refused before they are read.
constexpr long kMaxTITextFileSize = 16L * 1024 * 1024;

// Where a TI-Text text is not valid and why, or (for a valid one) which of
// the sixteen vector words it gave.
struct TITextDetail {
    unsigned line = 0;          // 1-based; 0 when the fault has no one place
    unsigned column = 0;        // 1-based byte in the line; 0 for the whole line
    std::string what;           // empty for a valid text
    uint16_t vectorsGiven = 0;  // bit i: the word for 0xFFE0 + 2i was in the file
};

// Converts TI-Text (input, inputLength bytes; need not be terminated) into
// image text. Writes at most outputCapacity bytes into output, always
// terminated when outputCapacity > 0, and stores the needed length (without
// the terminator) in *neededLength, so a caller whose buffer was too small can
// grow it and convert again. The vectors are filled only on success; words
// that the file does not give stay 0xFFFF.
// Bytes are two hexadecimal digits (either case), separated by blanks or
// tabs or written without separators; lines may end in CR LF and carry
// trailing blanks; empty lines are ignored. Anything else - a character that
// is no digit, an odd number of digits, a line that is neither an address,
// data nor "q", text after "q" - makes the text invalid, and detail (when
// given) names the line and column.
// Returns Done() for a valid file, ImageFailure::kNotTIText for an invalid one.
ImageResult ConvertTIText(const char* input, std::size_t inputLength, char* output,
                          std::size_t outputCapacity, std::size_t* neededLength,
                          uint32_t vectors[kVectorCount], TITextDetail* detail = nullptr);

// Label, device type and version from a firmware file name (the part after
// the last '/'). deviceType is changed only when the name has a known key.
void AnalyseFirmwareFileName(const char* path, char label[kImageLabelSize], uint8_t* deviceType,
                             int* version);

// Sum of the character codes taken as signed 8-bit values.
long ImageTextChecksum(const char* text, std::size_t length);

// The start-up integrity check: Value(0) when the text (up to its terminator,
// at most `size` characters) has the length and checksum the build derived
// from the embedded firmware file, else ImageFailure::kDamaged.
ImageResult CheckEmbeddedImageText(const char* text, std::size_t size);

class FirmwareImage {
public:
    // Copies the embedded image and checks it; see ConstructionResult().
    explicit FirmwareImage(QuarLog* log);
    FirmwareImage(const FirmwareImage&) = delete;
    FirmwareImage& operator=(const FirmwareImage&) = delete;

    // Value(0) when the embedded image was copied and verified; kOutOfMemory
    // when the copy could not be allocated; kDamaged when its length or
    // checksum is wrong.
    ImageResult ConstructionResult() const { return constructionResult; }

    // Reads a TI-Text firmware file into the image. Done() on success;
    // kNotTIText not a valid TI-Text file (or larger than
    // kMaxTITextFileSize); kOutOfMemory; a FileError when the file cannot be
    // opened. A failure leaves every image field as it was.
    ImageFileResult BSLLoadTIFile(const char* path);

    // Writes a readable listing of the image text and the vectors. Done()
    // on success, a FileError when the file cannot be created or written.
    ImageFileResult BSLWriteTIFile(const char* path);
    // That listing: the image text with a line end after each record header
    // and after every 32 digits of a record, then "\n@FFE0\n" and the 16
    // vector words as four hex digits, eight per line.
    std::string Listing() const;

    // Image fields. Read them freely; only FirmwareImage changes them.
    char imageLabel[kImageLabelSize] = {};
    int imageVersion = 0;
    uint8_t imageDeviceType = 0;
    unsigned imageLength = 0;  // imageText.size()
    std::string imageText;
    uint32_t vectors[kVectorCount] = {};
    // Bit i set: the image gives the vector word for 0xFFE0 + 2i.
    uint16_t vectorsGiven = 0;
    // The path of the loaded file; empty for the embedded image.
    std::string imagePath;
    // False for a loaded file whose name names no device type: such a file
    // keeps the type the program had, which only a sensor's image may do
    // (sensor images are named after the sensor, instruments' by their key).
    bool typeNamed = true;

    // Why the last BSLLoadTIFile failed, in words ("line 12, column 5: 'G'
    // is not a hexadecimal digit"); empty after a successful load.
    const std::string& LastLoadProblem() const { return loadProblem; }

private:
    std::string loadProblem;
    QuarLog* log;
    ImageResult constructionResult = ImageResult::Value(0);
};
