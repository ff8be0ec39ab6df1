// Loader frames as bytes, without a port: building a command frame, its
// checksum, and what a reply means. QuarBSLHost sends and reads them.
//
// A frame is the command letter, its payload, then ".CCCC\r": the checksum
// in four upper-case hex digits. The checksum is the sum of every byte before
// it, the '.' included, each taken as a signed value, modulo 0xFFFF (never
// negative).
#pragma once

#include <cstdint>

#include "bsl/loader_result.h"

namespace quarbsl {

// Checksum of the n bytes of a frame before its '.' (letter and payload).
unsigned FrameChecksum(const char* bytes, unsigned n);

// Hex-field form: the letter, then count values as "%04X" (or "%05X" with
// wideAddress), then the trailer. Text form: the letter, length payload bytes
// unchanged, the trailer. Both write into frame (capacity bytes, a NUL is
// kept behind the frame) and return the frame length, or kOutOfRange when
// it would not fit.
LoaderResult BuildHexFrame(char letter, const uint32_t* values, unsigned count, bool wideAddress, char* frame,
                           unsigned capacity);
LoaderResult BuildTextFrame(char letter, const char* payload, unsigned length, char* frame,
                            unsigned capacity);

// A reply of count bytes to a frame of either form (first matching rule
// wins): '+' in the first two bytes accepts; '-' or '?' first refuses;
// a bare '\r' refuses a text frame; "ERROR" anywhere refuses a hex frame;
// 'e' first accepts; ';' first accepts a hex frame; 0xC3 or 0xF0 first
// accepts a text frame. Accepted gives count, refused kRefused, nothing
// heard kNoAnswer.
LoaderResult ClassifyReply(const char* reply, unsigned count, bool textForm);

// Whether count bytes of a reply hold the text what anywhere.
bool ReplyContains(const char* reply, unsigned count, const char* what);

// The application firmware's answer to the command that starts the loader,
// by the first rule that matches.
enum class StartReply {
    Error,          // "ERROR": try again
    Missing,        // "QuarBSL MISSING": the device has no loader
    AlreadyActive,  // '?': the loader is running already
    Silent,         // nothing: try again
    Started,        // "OK" or '$': the loader is starting
    Unclear,        // anything else: the try before stands
};
StartReply ClassifyStartReply(const char* reply, unsigned count);

// The loader's answer to a probe on the line: kActive when it is active
// ('?'), kWaiting when it waits for a connection ('$'), kNoAnswer
// otherwise.
LoaderFailure ClassifyProbeReply(const char* reply, unsigned count);

// The version in a reply "+<number>+", the number in plain decimal digits;
// false when the reply does not start so.
bool ParseLoaderVersion(const char* reply, unsigned count, int* version);

}  // namespace quarbsl
