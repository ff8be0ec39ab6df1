// Loader frames as bytes, without a port: building a command frame, its
// checksum, and what a reply means. QuarBSLHost sends and reads them.
//
// A frame is the command letter, its payload, then ".CCCC\r": the checksum
// in four upper-case hex digits. The checksum is the sum of every byte before
// it, the '.' included, each taken as a signed value, modulo 0xFFFF (never
// negative).
#pragma once

#include <cstdint>

// Results of the loader layer, beside reply lengths, versions and 1 for
// success. Serial errors of the port underneath (QSOpen, QSWrite, QSWait,
// QSRead) pass through unchanged under their own names.
enum : int {
    kBSLRefused = -1,           // the loader refused the command ('-', '?', "ERROR", a bare '\r'
                                // to a text frame, or a reply it does not recognise)
    kBSLMissingArgument = -10,  // a missing reply buffer, payload or port name
    kBSLOutOfRange = -11,       // a payload or frame over its limit, an image text that is empty or
                                // does not start with '@', an erase starting in the protected area,
                                // a port not open or without a name to hand off
    kBSLNoAnswer = -21,         // not attached, no reply byte within the wait, or no answer to the probe
    kBSLNoTry = -22,            // no try was made (a retry count of 0)
    kBSLStopped = -40,          // the progress call-out asked to stop
    kBSLActive = -80,           // the loader is already running and connected
    kBSLWaiting = -81,          // the loader is running and waits for a connection
    kBSLConnectRefused = -110,  // the device or loader answered "ERROR", or the connect command got no '#'
    kBSLNoLoader = -112,        // "QuarBSL MISSING", no answer to the start command, or no '$' prompt
};

namespace quarbsl {

// Checksum of the n bytes of a frame before its '.' (letter and payload).
unsigned FrameChecksum(const char* bytes, unsigned n);

// Hex-field form: the letter, then count values as "%04X" (or "%05X" with
// wideAddress), then the trailer. Text form: the letter, length payload bytes
// unchanged, the trailer. Both write into frame (capacity bytes, a NUL is
// kept behind the frame) and return the frame length, or kBSLOutOfRange when
// it would not fit.
int BuildHexFrame(char letter, const uint32_t* values, unsigned count, bool wideAddress, char* frame,
                  unsigned capacity);
int BuildTextFrame(char letter, const char* payload, unsigned length, char* frame, unsigned capacity);

// A reply of count bytes to a frame of either form (first matching rule
// wins): '+' in the first two bytes accepts; '-' or '?' first refuses;
// a bare '\r' refuses a text frame; "ERROR" anywhere refuses a hex frame;
// 'e' first accepts; ';' first accepts a hex frame; 0xC3 or 0xF0 first
// accepts a text frame. Accepted gives count, refused kBSLRefused, nothing
// heard kBSLNoAnswer.
int ClassifyReply(const char* reply, unsigned count, bool textForm);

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

// The loader's answer to a probe on the line: kBSLActive when it is active
// ('?'), kBSLWaiting when it waits for a connection ('$'), kBSLNoAnswer
// otherwise.
int ClassifyProbeReply(const char* reply, unsigned count);

// The version in a reply "+<number>+" (up to the first NUL); false when the
// reply does not start so.
bool ParseLoaderVersion(const char* reply, unsigned count, int* version);

}  // namespace quarbsl
