// What a call of the image layer came to.
#pragma once

#include <cerrno>
#include <ostream>

#include "diag/layer_result.h"

// The image layer's failures; the numbers reach log lines and messages.
enum class ImageFailure : int {
    kMissingArgument = -10,  // ParseVersionReply: no reply, an empty one, or no record
    kUnrecognised = -30,     // ParseVersionReply: no version after the kind, or an unknown kind
    kOutOfMemory = -60,      // the image buffers could not be allocated
    kNotTIText = -100,       // not a valid TI-Text file, or too large
    kDamaged = -101,         // embedded text of the wrong length or checksum
};

// 1 done (a valid text, a recognised reply), 0 for an embedded image that
// checks out, or a failure.
using ImageResult = LayerResult<ImageFailure>;

// What reading or writing a firmware file came to: the layer's result, or
// the system error that kept the file from being opened, read or written.
// Messages and log lines show a file error as minus its errno; it is kept
// apart from the named failures, whose numbers an errno may share.
class ImageFileResult {
public:
    constexpr ImageFileResult(ImageResult r) : result(r) {}
    constexpr ImageFileResult(ImageFailure failure) : result(failure) {}

    static constexpr ImageFileResult Done() { return ImageResult::Done(); }
    // The file could not be used for system error `errnoValue` (EIO when
    // the system named none).
    static constexpr ImageFileResult FileError(int errnoValue) {
        ImageFileResult r(ImageResult::Value(0));
        r.systemError = errnoValue > 0 ? errnoValue : EIO;
        return r;
    }

    constexpr bool Failed() const { return systemError != 0 || result.Failed(); }
    // The errno of a file error, else 0.
    constexpr int SystemError() const { return systemError; }
    // The number as the log lines and messages show it.
    constexpr int Code() const { return systemError != 0 ? -systemError : result.Code(); }

    constexpr bool operator==(const ImageFileResult&) const = default;
    friend constexpr bool operator==(ImageFileResult r, ImageFailure failure) {
        return r.systemError == 0 && r.result == failure;
    }

    friend std::ostream& operator<<(std::ostream& os, ImageFileResult r) {
        if (r.systemError != 0) return os << "file error " << r.systemError;
        return os << r.result;
    }

private:
    ImageResult result;
    int systemError = 0;
};
