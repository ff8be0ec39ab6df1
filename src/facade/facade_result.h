// What an operation of the facade or of its settings file came to, and the
// one place where a result of a layer below enters the facade's results.
#pragma once

#include "diag/layer_result.h"
#include "image/image_result.h"
#include "instrument/instrument_result.h"
#include "sdi12/sdi12_result.h"

// The facade's failures; the numbers reach log lines, the update's messages
// and the JSON stream, so they never change. Some share a number, as the
// messages above this layer have always shown them.
enum class FacadeFailure : int {
    // --- the device operations
    kCorruptFirmware = -1,   // the device reports corrupt firmware code
    kMissingArgument = -10,  // an argument is missing, or a record list without its array
    kBadRecordKind = -11,    // a record kind other than kRecordKindEqn and kRecordKindUser
    kSerialRefused = -12,    // the device refused the serial number
    kNotForDevice = -13,     // the operation does not apply to this device type or device
    // nothing answered on the port (the instrument protocol's "nobody listening")
    kNothingAnswered = CodeOf(InstrumentFailure::kNobodyListening),
    kLoginFailed = -25,       // the service login failed
    kUnexpectedAnswer = -30,  // the device answered, but not as expected; no progress on a mask
    // Some of the values could not be captured or put back; the others were
    // (the instrument protocol's "some failed" number).
    kRestoreIncomplete = CodeOf(InstrumentFailure::kSomeFailed),
    kNeverSetUp = -36,      // a logger that was never set up: nothing captured
    kRestoreDiffers = -39,  // read back after a restore, the device holds other values than were sent
    kNoMemory = -60,        // no memory for the records
    kMemoryFailed = -65,    // the device's data memory reports a failure
    kNotSupported = -120,   // the device or its firmware version is not supported

    // --- the settings file. A system error is sorted into one of these; its
    // number and text go to the log (a bare errno would read as one of the
    // device layers' results).
    kFileTooLarge = -60,    // over the size limit, or its text cannot be held (kNoMemory's number)
    kFileNotFound = -102,   // no such file, or its folder is missing
    kFileDenied = -105,     // the user may not read or write it there
    kFileBadHandle = -106,  // the system lost the open file
    kFileFailed = -107,     // any other system error (a full disk, an I/O error, a folder)
    // A settings file that is there but not fit to be read is refused with
    // one of these; the log names the file and what is wrong with it.
    kFileCut = -150,          // it ends before its checksum line: cut short
    kFileChecksum = -151,     // its contents do not match its checksum
    kFileBadBytes = -152,     // it holds bytes a settings file never holds (NUL, control bytes)
    kFileOtherDevice = -153,  // it names another serial number than the device gave
    kFileNotRegular = -154,   // a pipe, device, folder or link in the file's place
    kFileNewerForm = -155,    // written by a newer version of this program
    // Read, but a value a whole file for the device holds was not in it (a
    // file of the earlier form, cut short): the values it held were
    // restored, the others were not.
    kFileValuesMissing = -156,

    // --- failures of the instrument protocol that the facade acts on and
    // passes on under their own numbers (see FromInstrument)
    // the device stopped answering, or the port failed
    kNoAnswer = CodeOf(InstrumentFailure::kNoAnswer),
    // answered without a value where one belongs
    kEmptyAnswer = CodeOf(InstrumentFailure::kEmptyAnswer),
    // the answer holds the command itself
    kEcho = CodeOf(InstrumentFailure::kEcho),
    // a relay echoes the line
    kRelayActive = CodeOf(InstrumentFailure::kRelayActive),
    // answered "ERROR", "Unsupported" or '?'
    kRejected = CodeOf(InstrumentFailure::kRejected),
    // a logger's empty name: never set up (kNeverSetUp's number)
    kNoName = CodeOf(InstrumentFailure::kNoName),
    // the loader answered instead of the application
    kLoaderAnswered = CodeOf(InstrumentFailure::kLoaderAnswered),
    // the loader waits for a connection
    kLoaderWaiting = CodeOf(InstrumentFailure::kLoaderWaiting),
};

// 1 done, 0 nothing asked or no records, a count or a row's own value, or a
// failure: the facade's own or one passed on from a layer below.
using FacadeResult = LayerResult<FacadeFailure>;

namespace facade_detail {
// A number of a layer below as the facade's result, unchanged.
constexpr FacadeResult OfCode(int code) {
    return code < 0 ? FacadeResult(static_cast<FacadeFailure>(code)) : FacadeResult::Value(code);
}
}  // namespace facade_detail

// A result of the instrument protocol entering the facade, under its own
// number: a failure the facade names (kNoAnswer, kRejected, ...) or one it
// passes on as it came (kMissingArgument's -10 among them), or a count.
constexpr FacadeResult FromInstrument(InstrumentResult r) { return facade_detail::OfCode(r.Code()); }

// A result of the sensor layer entering the facade, under its own number.
constexpr FacadeResult FromSensor(SDIResult r) { return facade_detail::OfCode(r.Code()); }

// A result of the image layer's reading of a version reply, under its own
// number.
constexpr FacadeResult FromImage(ImageResult r) { return facade_detail::OfCode(r.Code()); }

// The lower-numbered of two results: a failure before a value, the smaller
// of two values, the first of two alike.
constexpr FacadeResult LowerOf(FacadeResult a, FacadeResult b) { return b.Code() < a.Code() ? b : a; }

// A failure of one value (refused, not understood, answered without a
// value), after which a pass over a mask goes on with the next; any other
// failure (the device stopped answering, echoes) ends it.
constexpr bool OneValueFailed(FacadeResult r) {
    return r == FacadeFailure::kRejected || r == FacadeFailure::kUnexpectedAnswer ||
           r == FacadeFailure::kEmptyAnswer;
}
