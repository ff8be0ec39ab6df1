/*
 * Holds the firmware image the loader programs. The constructor copies the build's embedded image
 * and checks its length and checksum, recording the outcome instead of throwing. BSLLoadTIFile
 * replaces the text and vectors with a parsed TI-Text file and takes the label, version and device
 * type from the file's name. Listing formats the current text and vectors, and BSLWriteTIFile
 * writes that listing to a file. Load failures leave the image fields untouched and only set
 * loadProblem.
 */
#include "image/firmware_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "diag/error_text.h"
#include "diag/owned_file.h"
#include "diag/quarlog.h"
#include "image/embedded_image.h"
#include "image/titext.h"
#include "serial/quarserial.h"

namespace {
const char* const kSource = "QuarBSL";

// Milliseconds since `start`, as an int so the log's %d can print it.
int ElapsedMs(uint32_t start) { return static_cast<int>(TickMs() - start); }
}  // namespace

ImageResult CheckEmbeddedImageText(const char* text, std::size_t size) {
    if (text == nullptr) return ImageFailure::kDamaged;
    // strnlen never reads past `size`, so an unterminated buffer is not overrun; a NUL inside the
    // text shortens the length and fails the exact comparison.
    const std::size_t length = strnlen(text, size);
    if (length != embeddedLength || ImageTextChecksum(text, length) != embeddedChecksum)
        return ImageFailure::kDamaged;
    return ImageResult::Value(0);
}

FirmwareImage::FirmwareImage(QuarLog* log_) : log(log_) {
    std::snprintf(imageLabel, sizeof imageLabel, "%s", embeddedLabel);
    imageDeviceType = embeddedDeviceType;
    imageVersion = embeddedVersion;
    std::memcpy(vectors, embeddedVectors, sizeof vectors);
    vectorsGiven = embeddedVectorsGiven;

    // On bad_alloc the constructor returns before imageLength is set, so imageLength stays 0 and
    // imageText stays empty.
    try {
        imageText.assign(embeddedText, embeddedLength);
    } catch (const std::bad_alloc&) {
        constructionResult = ImageFailure::kOutOfMemory;
        return;
    }
    imageLength = embeddedLength;
    // The +1 lets strnlen reach the terminator of a full-length text.
    constructionResult = CheckEmbeddedImageText(imageText.c_str(), imageText.size() + 1);
}

ImageFileResult FirmwareImage::BSLLoadTIFile(const char* path) {
    const uint32_t start = TickMs();
    const char* shown = path ? path : "(null)";
    TITextFile file;
    const ImageFileResult r = ReadTITextFile(path, &file);
    if (r.Failed()) {
        // A system error is checked first, then an invalid text; any other failure is taken as
        // lack of memory.
        if (const int e = r.SystemError(); e != 0) {
            loadProblem = SystemErrorText(e);
            LogMessage(log, LogLevel::Failure, kSource,
                       "BSLLoadTIFile got error %d (%s) trying to open datafile %s", e, SystemErrorText(e),
                       shown);
        } else if (r == ImageFailure::kNotTIText) {
            loadProblem = DescribeTITextProblem(file);
            LogMessage(log, LogLevel::Result, kSource,
                       "BSLLoadTIFile: file %s is not a valid TI-Text file (%d ms)", shown, ElapsedMs(start));
            LogMessage(log, LogLevel::Failure, kSource, "BSLLoadTIFile refused %s: %s", shown,
                       loadProblem.c_str());
        } else {
            loadProblem = "not enough memory";
        }
        // Returning here, before any image field is assigned, keeps the previous image whole; only
        // loadProblem has changed.
        return r;
    }
    loadProblem.clear();
    imageText = std::move(file.text);
    imageLength = static_cast<unsigned>(imageText.size());
    std::memcpy(vectors, file.vectors, sizeof vectors);
    vectorsGiven = file.detail.vectorsGiven;
    imagePath = path;
    uint8_t namedType = 0;
    // namedType starts at 0 and is changed only for a known key, so 0 means the name names no type
    // and imageDeviceType keeps its previous value.
    AnalyseFirmwareFileName(path, imageLabel, &namedType, &imageVersion);
    typeNamed = namedType != 0;
    if (typeNamed) imageDeviceType = namedType;
    LogMessage(log, LogLevel::Result, kSource, "BSLLoadTIFile loaded file %s (%d ms)", shown,
               ElapsedMs(start));
    return ImageFileResult::Done();
}

std::string FirmwareImage::Listing() const {
    std::string out;
    const char* t = imageText.c_str();
    int digits = 0;
    // digits restarts at each header, so a line break follows every 32 characters within a record;
    // a 70-character record prints as 32, 32 and 6.
    for (std::size_t i = 0; t[i] != '\0';) {
        if (t[i] == '@') {
            // The header: '@' and its five address digits, then a line end.
            std::size_t h = 0;
            // At most six characters ('@' and five digits) are copied; a following '@' or the end
            // stops it earlier.
            do {
                out += t[i++];
            } while (++h < 6 && t[i] != '\0' && t[i] != '@');
            out += '\n';
            digits = 0;
            continue;
        }
        out += t[i++];
        if (++digits % 32 == 0) out += '\n';
    }
    char line[16];
    std::snprintf(line, sizeof line, "\n@%X\n", 0xFFE0u);
    out += line;
    for (int v = 0; v < kVectorCount; ++v) {
        // A line ends after words 7 and 15 (eight per line), and the mask keeps each word to four
        // hex digits.
        std::snprintf(line, sizeof line, (v % 8 == 7) ? "%04X\n" : "%04X",
                      static_cast<unsigned>(vectors[v] & 0xFFFF));
        out += line;
    }
    return out;
}

ImageFileResult FirmwareImage::BSLWriteTIFile(const char* path) {
    const uint32_t start = TickMs();
    const char* shown = path ? path : "(null)";
    OwnedFile file = OpenFile(path, "wb");
    std::FILE* const f = file.get();
    if (f == nullptr) {
        // A failed open may leave errno at 0, so EIO is reported then; a null path reports EINVAL.
        const int e = path ? (errno ? errno : EIO) : EINVAL;
        LogMessage(log, LogLevel::Failure, kSource,
                   "BSLWriteTIFile got error %d (%s) trying to open datafile %s", e, SystemErrorText(e),
                   shown);
        return ImageFileResult::FileError(e);
    }

    const std::string listing = Listing();
    // The byte count is not checked; a write failure is read from the stream's error flag just
    // below.
    std::fwrite(listing.data(), 1, listing.size(), f);

    const bool writeFailed = std::ferror(f) != 0;
    int e = writeFailed ? (errno ? errno : EIO) : 0;
    // The file is always closed, and a close error is reported only when no write error came
    // first.
    if (CloseFile(file) != 0 && e == 0) e = errno ? errno : EIO;
    if (e != 0) {
        LogMessage(log, LogLevel::Failure, kSource,
                   "BSLWriteTIFile got error %d (%s) trying to write datafile %s", e, SystemErrorText(e),
                   shown);
        return ImageFileResult::FileError(e);
    }
    LogMessage(log, LogLevel::Result, kSource, "BSLWriteTIFile wrote file %s (%d ms)", shown,
               ElapsedMs(start));
    return ImageFileResult::Done();
}
