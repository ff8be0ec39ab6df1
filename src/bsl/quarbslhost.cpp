/*
 * Drives an on-device loader over a serial port. Each loader command is framed into frameBuffer,
 * written, awaited up to a terminating character and read back as a short reply that quarbsl
 * classifies. The address, write, vector and erase transfers are built on those commands, and each
 * frame is repeated up to `retries` times with a pause between tries. Connecting either opens the
 * host's own port, asks the application to start its loader and attaches to its prompt, or adopts
 * a port another protocol hands over open. `line` points at whichever port is in use, `attached`
 * gates every command, and every prescribed wait is summed into pausedMs.
 */
#include "bsl/quarbslhost.h"

#include "bsl/bslframe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/quarlog.h"

namespace {

constexpr const char* kSource = "QuarBSL";

constexpr unsigned kRetryPauseMs = 175;
constexpr unsigned kCommandWaitMs = 1000;
// SendFrame reads at most this many bytes and writes the terminator right after them, which is why
// callers' reply buffers need kMinReplySize (21) bytes.
constexpr unsigned kReplyRead = 20;  // bytes taken from a framed reply
constexpr unsigned kProbeArea = 32;  // reply area of the connection probes
constexpr unsigned kSegmentSize = QuarBSLHost::kEraseSegmentSize;
// First address a 16-bit loader address cannot reach; also where BSLEraseFlash resumes after
// skipping the protected area.
constexpr uint32_t kHighFlash = 0x10000;

// Both bounds are inclusive, so 0xFA00 and 0xFFFF both count as protected.
bool InProtectedArea(uint64_t a) {
    return a >= QuarBSLHost::kProtectedStart && a <= QuarBSLHost::kProtectedEnd;
}

// The start phase's result for an answer of the application firmware.
LoaderResult StartResult(quarbsl::StartReply kind) {
    // BSLInvocation never passes Unclear here; any kind not listed counts as an application that
    // agreed to start its loader.
    switch (kind) {
    case quarbsl::StartReply::Error:
        return LoaderFailure::kConnectRefused;
    case quarbsl::StartReply::Missing:
    case quarbsl::StartReply::Silent:
        return LoaderFailure::kNoLoader;
    case quarbsl::StartReply::AlreadyActive:
        return LoaderFailure::kActive;
    default:
        return LoaderResult::Done();
    }
}

// Unsigned subtraction keeps the difference right across a tick wrap; division truncates, e.g.
// 1999 ms gives 1 s.
long WholeSeconds(uint32_t since) { return static_cast<long>((TickMs() - since) / 1000); }

}  // namespace

// line starts on the host's own port; handedOff and lentRate take their in-class defaults.
QuarBSLHost::QuarBSLHost(QuarLog* log, CommPort& port)
    : image(log),
      constructorError(0),
      loaderVersion(0),
      hostLog(log),
      attached(false),
      reportProgress(false),
      retries(0),
      own(port),
      line(&port),
      progressFn(nullptr),
      progressContext(nullptr),
      pausedMs(0) {
    // Only a negative construction result is kept as an error; zero or positive leaves
    // constructorError at 0.
    if (image.ConstructionResult() < 0) constructorError = image.ConstructionResult();
}

// BSLDisconnect closes only a port the host opened itself; a handed-over port stays open.
QuarBSLHost::~QuarBSLHost() { BSLDisconnect(); }

void QuarBSLHost::Pause(unsigned ms) {
    SleepMs(ms);
    // Every prescribed wait passes through here, so pausedMs covers all of them.
    pausedMs += ms;
}

bool QuarBSLHost::Progress(unsigned total, unsigned done, unsigned phase, char letter) {
    // With no callback installed the transfer always continues.
    if (progressFn == nullptr) return true;
    return progressFn(progressContext, total, done, phase, letter);
}

LoaderResult QuarBSLHost::WriteText(const char* text, int n) {
    int written = 0;
    return LoaderResultOf(line->QSWrite(text, n, &written));
}

// Reads at most capacity - 1 bytes so the terminator always fits; capacity must be at least 1. The
// result's count is the number of bytes kept.
LoaderResult QuarBSLHost::ReadReply(char* reply, unsigned capacity) {
    std::memset(reply, 0, capacity);
    unsigned count = 0;
    const LoaderResult r = LoaderResultOf(line->QSRead(reply, capacity - 1, &count));
    if (r.Failed()) return r;
    // Clamped in case the port reports more bytes than it was asked for.
    if (count > capacity - 1) count = capacity - 1;
    reply[count] = '\0';
    return LoaderResult::Value(static_cast<int>(count));
}

// ---------------------------------------------------------------------------
// Framing

LoaderResult QuarBSLHost::BSLCommand(char letter, const uint32_t* values, unsigned count, char awaited,
                                     char* reply, uint32_t* elapsedMs, bool wideAddress) {
    // Checked before frameBuffer is touched, so a refused call leaves the previous frame in place.
    if (!attached) return LoaderFailure::kNoAnswer;
    if (count > kMaxHexValues) return LoaderFailure::kOutOfRange;
    if (reply == nullptr || (count > 0 && values == nullptr)) return LoaderFailure::kMissingArgument;
    // A request that would not fit is refused before anything is sent.
    const LoaderResult frameLen =
        quarbsl::BuildHexFrame(letter, values, count, wideAddress, frameBuffer.data(), kProtocolBufferSize);
    if (frameLen.Failed()) return frameLen;
    // The tick is taken here, so elapsedMs covers the write, the wait and the read.
    return SendFrame(awaited, reply, elapsedMs, false, static_cast<unsigned>(frameLen.Count()), TickMs());
}

LoaderResult QuarBSLHost::BSLCommand(char letter, const char* payload, unsigned length, char awaited,
                                     char* reply, uint32_t* elapsedMs) {
    if (!attached) return LoaderFailure::kNoAnswer;
    if (length > kMaxTextPayload) return LoaderFailure::kOutOfRange;
    if (reply == nullptr) return LoaderFailure::kMissingArgument;
    // Only the version query 'g' may go without a payload; BSLConnect sends it that way.
    if (payload == nullptr && letter != 'g') return LoaderFailure::kMissingArgument;
    if (payload == nullptr) length = 0;
    const LoaderResult frameLen =
        quarbsl::BuildTextFrame(letter, payload, length, frameBuffer.data(), kProtocolBufferSize);
    if (frameLen.Failed()) return frameLen;
    return SendFrame(awaited, reply, elapsedMs, true, static_cast<unsigned>(frameLen.Count()), TickMs());
}

LoaderResult QuarBSLHost::SendFrame(char awaited, char* reply, uint32_t* elapsedMs, bool textForm,
                                    unsigned frameLen, uint32_t tick) {
    // Every exit below passes through finish, so elapsedMs is set on failures too.
    auto finish = [&](LoaderResult result) {
        if (elapsedMs != nullptr) *elapsedMs = TickMs() - tick;
        return result;
    };
    // Stale bytes are dropped first so the reply read afterwards belongs to this frame.
    line->QSFlush(1);
    // An early failure leaves the caller's reply empty rather than holding an older reply.
    reply[0] = '\0';

    int written = 0;
    LoaderResult r = LoaderResultOf(line->QSWrite(frameBuffer.data(), static_cast<int>(frameLen), &written));
    if (r.Failed()) {
        LogMessage(hostLog, LogLevel::Failure, kSource,
                   "BSLCommand got unexpected response (%d) from QCommWrite", r.Code());
        return finish(r);
    }
    // Waits up to kCommandWaitMs (1000 ms) for the awaited character before reading.
    r = LoaderResultOf(line->QSWait(kCommandWaitMs, awaited));
    if (r.Failed()) {
        LogMessage(hostLog, LogLevel::Failure, kSource,
                   "BSLCommand got unexpected response (%d) from QCommWait", r.Code());
        return finish(r);
    }
    unsigned count = 0;
    r = LoaderResultOf(line->QSRead(reply, kReplyRead, &count));
    if (r.Failed()) {
        LogMessage(hostLog, LogLevel::Failure, kSource,
                   "BSLCommand got unexpected response (%d) from QCommRead", r.Code());
        return finish(r);
    }
    if (count > kReplyRead) count = kReplyRead;
    reply[count] = '\0';
    // The frame's form is passed on because hex-field and text frames are classified differently.
    return finish(quarbsl::ClassifyReply(reply, count, textForm));
}

// ---------------------------------------------------------------------------
// Transfers

LoaderResult QuarBSLHost::BSLSendAddress(int address, bool wideAddress) {
    // Holds a four- or five-digit address and its terminator; n is the length actually printed.
    char text[16];
    const int n =
        std::snprintf(text, sizeof text, wideAddress ? "%05X" : "%04X", static_cast<unsigned>(address));
    char reply[kProbeArea];
    uint32_t elapsed = 0;
    LoaderResult result = LoaderFailure::kNoTry;  // no attempt with a retry count of 0
    for (uint32_t attempt = 0; attempt < retries; ++attempt) {
        if (attempt > 0) Pause(kRetryPauseMs);
        result = BSLCommand('@', text, static_cast<unsigned>(n), '\r', reply, &elapsed);
        // A positive count is an accepted reply; anything else is tried again after a pause.
        if (result.Count() > 0) break;
    }
    if (result.Count() > 0) {
        LogMessage(hostLog, LogLevel::Result, kSource, "BSLSendAddress (%05X) successful",
                   static_cast<unsigned>(address));
    } else {
        LogMessage(hostLog, LogLevel::Failure, kSource, "BSLSendAddress (%05X) failed with error %d",
                   static_cast<unsigned>(address), result.Code());
    }
    return result;
}

// Sends the n pending characters of chunkBuffer; a refused chunk is sent
// again from its start address.
LoaderResult QuarBSLHost::FlushChunk(uint32_t address, unsigned n, bool wideAddress) {
    char reply[kProbeArea];
    uint32_t elapsed = 0;
    LoaderResult result = LoaderFailure::kNoTry;
    for (uint32_t attempt = 0; attempt < retries; ++attempt) {
        // Only retries resend the address; the first attempt relies on the address BSLSendFirmware
        // has already set. A failed address send ends the retries with that failure.
        if (attempt > 0) {
            Pause(kRetryPauseMs);
            const LoaderResult a = BSLSendAddress(static_cast<int>(address), wideAddress);
            if (a.Failed()) return a;
        }
        result = BSLCommand('W', chunkBuffer.data(), n, '\r', reply, &elapsed);
        if (result.Count() > 0) break;
    }
    return result;
}

namespace {

// The first byte of the image text a loader cannot be sent: one above 0xFFFF
// for a loader that takes 16-bit addresses (the leading digit would be
// dropped and the byte written 64 KiB lower), or a record header that is
// no address (kNoAddress). 0 when every byte can be sent.
constexpr int64_t kNoAddress = -1;
// Walks the records: '@', five hex digits, then two hex characters per byte up to the next '@'.
// For example, a 16-bit loader with a record at 0xFF80 holding 512 characters (256 bytes) gives
// end 0x10080, above kHighFlash, so 0x10000 is returned.
int64_t FirstUnsendable(const std::string& text, bool wideAddress) {
    std::size_t p = 0;
    while (p < text.size()) {
        // A header needs all six characters and five uppercase hex digits after the '@'; anything
        // else is reported as kNoAddress.
        if (text[p] != '@' || p + 6 > text.size() ||
            std::strspn(text.c_str() + p + 1, "0123456789ABCDEF") < 5)
            return kNoAddress;
        const uint32_t first =
            static_cast<uint32_t>(std::strtoul(text.substr(p + 1, 5).c_str(), nullptr, 16));
        std::size_t q = p + 6;
        while (q < text.size() && text[q] != '@') ++q;
        // Two characters per byte; integer division drops an odd trailing character.
        const uint64_t end = first + (q - p - 6) / 2;  // past the record's last byte
        // A record that starts below 0x10000 and runs past it reports 0x10000; one that starts
        // above reports its own start. Either way a reported address is at least 0x10000, so it
        // never collides with the 0 that means every byte can be sent.
        if (!wideAddress && end > kHighFlash) return first < kHighFlash ? kHighFlash : first;
        p = q;
    }
    return 0;
}

}  // namespace

LoaderResult QuarBSLHost::BSLSendFirmware(bool wideAddress) {
    const uint32_t start = TickMs();
    const char* text = image.imageText.c_str();
    const unsigned length = image.imageLength;
    // An empty image, or one not opening with a record header, is refused before anything is sent.
    if (length == 0 || text[0] != '@') return LoaderFailure::kOutOfRange;
    // Checked before the first frame: a refusal leaves the flash as it is.
    if (const int64_t bad = FirstUnsendable(image.imageText, wideAddress); bad != 0) {
        if (bad == kNoAddress)
            LogMessage(hostLog, LogLevel::Failure, kSource,
                       "BSLSendFirmware refused: the image text has a record without an address");
        else
            LogMessage(
                hostLog, LogLevel::Failure, kSource,
                "BSLSendFirmware refused: the image has data at %05X, above what 16-bit addresses reach",
                static_cast<unsigned>(bad));
        return LoaderFailure::kOutOfRange;
    }

    LoaderResult result = LoaderResult::Done();
    unsigned p = 0;
    unsigned n = 0;
    uint32_t a = 0;
    // Data characters gather in chunkBuffer. Pending data is flushed before each new header and
    // whenever kChunkChars characters are waiting, so a 'W' frame never spans two records.
    while (p < length && !result.Failed()) {
        // Progress is asked only when p lands exactly on a multiple of kChunkChars; the
        // 6-character header skips can step over one.
        if (reportProgress && p % kChunkChars == 0 && !Progress(length, p, 1, 'W')) {
            result = LoaderFailure::kStopped;
            break;
        }
        if (text[p] == '@') {
            // Pending data belongs to the previous address, so it goes out before the new address
            // is sent.
            if (n > 0) {
                result = FlushChunk(a, n, wideAddress);
                n = 0;
                if (result.Failed()) break;
            }
            if (p + 6 > length) {  // a record header cut short
                result = LoaderFailure::kOutOfRange;
                break;
            }
            char addr[6];
            if (wideAddress) {
                std::memcpy(addr, text + p + 1, 5);
                addr[5] = '\0';
            } else {
                // A 16-bit loader gets the last four digits only; FirstUnsendable has already
                // refused data beyond 0xFFFF.
                std::memcpy(addr, text + p + 2, 4);
                addr[4] = '\0';
            }
            p += 6;
            // Parsed as hex, e.g. "0FF00" gives 0xFF00; a is the address a retry resends.
            a = static_cast<uint32_t>(std::strtoul(addr, nullptr, 16));
            const LoaderResult r = BSLSendAddress(static_cast<int>(a), wideAddress);
            if (r.Failed()) {
                result = r;
                break;
            }
        } else {
            chunkBuffer[n++] = text[p++];
            // A full chunk is 512 characters, or 256 bytes, so after it a moves on by 256, e.g.
            // from 0xC000 to 0xC100.
            if (n == kChunkChars) {
                result = FlushChunk(a, n, wideAddress);
                n = 0;
                if (result.Failed()) break;
                // a changes only after a successful flush; FlushChunk uses it only when a retry
                // must resend the address.
                a += kChunkChars / 2;
            }
        }
    }
    // Sends the tail of the last record, which is shorter than a full chunk.
    if (!result.Failed() && n > 0) result = FlushChunk(a, n, wideAddress);

    // This final call's return value is ignored; the transfer has already ended.
    if (reportProgress) Progress(length, length, 2, 'W');
    if (!result.Failed()) {
        LogMessage(hostLog, LogLevel::Result, kSource, "BSLSendFirmware successful (%d s)",
                   static_cast<int>(WholeSeconds(start)));
    } else {
        LogMessage(hostLog, LogLevel::Failure, kSource, "BSLSendFirmware failed with error %d (%d s)",
                   result.Code(), static_cast<int>(WholeSeconds(start)));
    }
    return result;
}

LoaderResult QuarBSLHost::BSLSendVectors() {
    // A settle wait before the vectors, counted in pausedMs.
    Pause(50);
    char reply[kProbeArea];
    uint32_t elapsed = 0;
    LoaderResult result = LoaderResult::Value(0);
    for (uint32_t attempt = 0; attempt < retries; ++attempt) {
        if (attempt > 0) Pause(kRetryPauseMs);
        // Sends the image's 16 vector values as four-digit hex fields and waits for '+' rather
        // than a carriage return.
        result = BSLCommand('V', image.vectors, 16, '+', reply, &elapsed, false);
        if (result.Count() > 0) break;
    }
    // A result with no positive count is logged and replaced by Value(0), as the header describes
    // for unacknowledged vectors.
    if (result.Count() == 0) {
        LogMessage(hostLog, LogLevel::Failure, kSource, "BSLSendVectors with digital sensor didn't hear ACK");
        result = LoaderResult::Value(0);
    }
    LogMessage(hostLog, LogLevel::Result, kSource, "BSLSendVectors successful");
    return result;
}

// One erase segment, retried; the last result.
LoaderResult QuarBSLHost::SendSegment(uint32_t address, bool wideAddress) {
    char reply[kProbeArea];
    uint32_t elapsed = 0;
    LoaderResult result = LoaderFailure::kNoTry;
    for (uint32_t attempt = 0; attempt < retries; ++attempt) {
        if (attempt > 0) Pause(kRetryPauseMs);
        result = BSLCommand('X', &address, 1, '\r', reply, &elapsed, wideAddress);
        // Counts every attempt except a plain refusal, timeouts and port failures included; three
        // unanswered attempts add 3.
        if (result != LoaderFailure::kRefused) ++erasesNotRefused;
        if (result.Count() > 0) break;
    }
    return result;
}

LoaderResult QuarBSLHost::BSLEraseINFO(uint32_t first, unsigned count, uint32_t step, bool wideAddress) {
    const uint32_t start = TickMs();
    // count 0 returns before any frame is sent.
    if (count == 0) return LoaderResult::Value(0);  // nothing to erase, nothing sent
    LoaderResult result = LoaderResult::Value(0);
    uint32_t a = first;
    for (unsigned i = 0; i < count; ++i) {
        result = SendSegment(a, wideAddress);
        if (result.Count() == 0) break;
        // Segments are step apart, e.g. first 0x1000 with step 0x80 and count 2 erases 0x1000 and
        // 0x1080. The loop stops at the first segment whose result has no positive count.
        a += step;
    }
    const long ms = static_cast<long>(TickMs() - start);
    if (result.Count() > 0) {
        LogMessage(hostLog, LogLevel::Result, kSource, "BSLEraseINFO successful: %d segments @ %X (%ld ms)",
                   static_cast<int>(count), first, ms);
    } else {
        LogMessage(hostLog, LogLevel::Failure, kSource, "BSLEraseINFO failed with error %d (%ld ms)",
                   result.Code(), ms);
    }
    return result;
}

LoaderResult QuarBSLHost::BSLEraseFlash(uint32_t first, uint32_t end, bool wideAddress) {
    const uint32_t start = TickMs();
    // A range that starts inside the protected area is refused outright.
    if (InProtectedArea(first)) return LoaderFailure::kOutOfRange;
    if (first >= end) return LoaderResult::Value(0);  // an empty range: nothing sent

    // Whole segments only, e.g. 0x8000 to 0xFA00 gives 0x7A00 / 512 = 61.
    const unsigned total = (end - first) / kSegmentSize;
    uint64_t a = first;  // wide enough that stepping past 0xFFFFFFFF cannot wrap
    unsigned k = 0;
    LoaderResult result = LoaderResult::Value(0);
    while (a < end) {
        // Progress is reported before every tenth segment, with done derived from the current
        // address.
        if (reportProgress && k % 10 == 0 &&
            !Progress(total, static_cast<unsigned>((a - first) / kSegmentSize), 1, 'X')) {
            result = LoaderFailure::kStopped;
            break;
        }
        ++k;
        result = SendSegment(static_cast<uint32_t>(a), wideAddress);
        if (result.Count() == 0) break;
        a += kSegmentSize;
        // Stepping into the protected area jumps to 0x10000: 0xF800 goes to 0xFA00 and then to
        // 0x10000. If end is 0x10000 or lower, the loop then ends.
        if (InProtectedArea(a)) a = kHighFlash;
    }
    if (reportProgress) Progress(total, total, 2, 'X');
    if (result.Count() > 0) {
        LogMessage(hostLog, LogLevel::Result, kSource, "BSLEraseFlash successful: segment %X to %X (%ld s)",
                   first, end, WholeSeconds(start));
    } else {
        LogMessage(hostLog, LogLevel::Failure, kSource, "BSLEraseFlash failed with error %d (%ld s)",
                   result.Code(), WholeSeconds(start));
    }
    return result;
}

// ---------------------------------------------------------------------------
// Connection

LoaderResult QuarBSLHost::BSLConnect(const char* portName, int loaderBaud, bool progress,
                                     unsigned retryCount) {
    // The settings are stored before the port is opened, so the invocation and attach below use
    // them.
    if (portName == nullptr || portName[0] == '\0') return LoaderFailure::kMissingArgument;
    reportProgress = progress;
    retries = retryCount;

    // A port still held from a hand-off goes back first, because line must point at the host's own
    // port before it is opened.
    if (handedOff) BSLHandBack();
    // Opened at 9600, the rate the start phase uses.
    LoaderResult result = LoaderResultOf(line->QSOpen(portName, 9600));
    if (result.Failed()) {
        LogMessage(hostLog, LogLevel::Failure, kSource,
                   "BSLConnect received error while opening serial port (%d)", result.Code());
        line->QSClose();  // a port held after a failed configuration is let go
        return result;
    }
    attached = true;
    Pause(1000);

    // Without a single pass nothing was heard from the loader.
    result = retries == 0 ? LoaderResult(LoaderFailure::kNoTry) : LoaderResult::Done();
    char reply[kProbeArea];
    uint32_t elapsed = 0;
    // Each pass starts the loader and asks its version. When the invocation fails, the pass goes
    // on only if BSLCheck finds the loader already active.
    for (uint32_t pass = 0; pass < retries; ++pass) {
        const LoaderResult inv = BSLInvocation(loaderBaud);
        if (inv.Failed()) {
            result = inv;
            // Any other probe answer ends the passes with the invocation's failure.
            if (BSLCheck(portName, loaderBaud) != LoaderFailure::kActive) break;
            result = LoaderResult::Done();
        }
        // A failed or "ERROR" version query is tried again after a pause on the next pass.
        const LoaderResult g = BSLCommand('g', nullptr, 0, '\r', reply, &elapsed);
        if (g.Failed()) {
            result = g;
            Pause(kRetryPauseMs);
            continue;
        }
        const auto got = static_cast<unsigned>(g.Count());
        if (quarbsl::ReplyContains(reply, got, "ERROR")) {
            result = LoaderFailure::kConnectRefused;
            Pause(kRetryPauseMs);
            continue;
        }
        int version = 0;
        // Only a parsed version ends the passes early and is stored in loaderVersion.
        if (quarbsl::ParseLoaderVersion(reply, got, &version)) {
            loaderVersion = version;
            result = LoaderResult::Value(version);
            break;
        }
    }

    if (result.Failed()) {
        // A failed connect also closes the port that was just opened.
        BSLDisconnect();
        LogMessage(hostLog, LogLevel::Failure, kSource, "BSLConnect failed to connect to device (error %d)",
                   result.Code());
    } else {
        LogMessage(hostLog, LogLevel::Result, kSource,
                   "BSLConnect connected to device running QuarBSL version %d", loaderVersion);
    }
    return result;
}

LoaderResult QuarBSLHost::BSLDisconnect() {
    // Nothing is attached, so nothing is closed and no pause is taken.
    if (!attached) return LoaderResult::Value(0);
    // A port handed to us stays open for the protocol that handed it.
    const LoaderResult r = handedOff ? LoaderResult::Done() : LoaderResultOf(line->QSClose());
    handedOff = false;
    // Later calls fall back to the host's own port.
    line = &own;
    attached = false;
    // A 100 ms settle, counted in pausedMs.
    Pause(100);
    return r;
}

LoaderResult QuarBSLHost::BSLHandOff(CommPort& port, bool progress, unsigned retryCount) {
    // The handed port must already be open and have a name.
    if (!port.IsOpen() || port.PortName()[0] == '\0') {
        LogMessage(hostLog, LogLevel::Failure, kSource, "BSLHandOff called with some NULL parameters");
        return LoaderFailure::kOutOfRange;
    }
    // An earlier hand-off ends, and a port we opened is closed unless it is
    // the very one handed over.
    if (attached && (handedOff || line != &port)) BSLDisconnect();
    line = &port;
    handedOff = true;
    // Stored so that BSLHandBack can return the port at the rate it came at.
    lentRate = port.Baud();
    reportProgress = progress;
    // Unlike BSLConnect, a retry count of 0 here becomes 3.
    retries = retryCount == 0 ? 3 : retryCount;
    attached = true;
    return LoaderResult::Done();
}

LoaderResult QuarBSLHost::BSLHandBack() {
    // A handed port is never closed here, only set back to its rate and released.
    if (handedOff) {
        // The port goes back at the rate it came at.
        if (line->Baud() != lentRate) line->QSHostBaud(static_cast<int>(lentRate));
        handedOff = false;
        line = &own;
    } else if (attached) {
        // Only a port the host opened itself is closed.
        line->QSClose();  // a port we opened is not left open behind us
    }
    attached = false;
    return LoaderResult::Done();
}

LoaderResult QuarBSLHost::BSLInvocation(int loaderBaud) {
    char reply[kProbeArea];
    char command[16];
    // The start command is "boot ", the start token and a carriage return.
    const int commandLen = std::snprintf(command, sizeof command, "boot %s\r", kStartToken);
    LoaderResult result = LoaderResult::Done();

    // Start phase: ask the application firmware to start its loader.
    bool phaseEnded = false;
    for (uint32_t attempt = 0; attempt < retries && !phaseEnded; ++attempt) {
        line->QSFlush(1);
        std::memset(reply, 0, sizeof reply);
        // The start command always goes out at 9600; the host is switched back on every attempt
        // because the attach phase may have changed the rate.
        if (loaderBaud != 9600) line->QSHostBaud(9600);
        const LoaderResult r = WriteText(command, commandLen);
        if (r.Failed()) {
            result = r;
            phaseEnded = true;
            break;
        }
        Pause(750);
        const LoaderResult n = ReadReply(reply, sizeof reply);
        if (n.Failed()) {
            result = n;
            phaseEnded = true;
            break;
        }
        // "ERROR" and silence are tried again; any other answer ends the phase.
        const quarbsl::StartReply kind = quarbsl::ClassifyStartReply(reply, static_cast<unsigned>(n.Count()));
        // An Unclear answer ends the phase but keeps the result of any earlier attempt; on a first
        // attempt that is Done.
        if (kind != quarbsl::StartReply::Unclear) result = StartResult(kind);
        phaseEnded = kind != quarbsl::StartReply::Error && kind != quarbsl::StartReply::Silent;
        if (!phaseEnded) Pause(kRetryPauseMs);
    }
    // With retries 0, for example, no attempt runs and the Done result becomes kNoTry.
    if (!phaseEnded && result.Count() > 0) result = LoaderFailure::kNoTry;

    // Attach phase: the loader shows '$' and takes the connect command.
    unsigned attachTries = 0;
    if (phaseEnded && result.Count() > 0) {
        // The loader is attached at its own rate, set only after the start phase has succeeded.
        if (loaderBaud != 9600) line->QSHostBaud(loaderBaud);
        result = AttachLoop(kAttachStartedLoader, &attachTries);
    }

    // AttachOutcome turns kActive into Done, so a loader found already connected counts as
    // reached.
    return AttachOutcome("BSLInvocation", result, attachTries);
}

// The attach exchange, tried up to the retry count: a carriage return and
// the loader's prompt, then the connect command 'P' and its '#'. The two
// callers differ in the pauses and in how the prompt and the '#' are read.
LoaderResult QuarBSLHost::AttachLoop(const AttachForm& form, unsigned* tries) {
    char reply[kProbeArea] = {};
    LoaderResult result = LoaderFailure::kNoTry;
    for (uint32_t attempt = 0; attempt < retries; ++attempt) {
        // Counted through the pointer so that AttachOutcome can log attempts made before an early
        // return.
        ++*tries;
        LoaderResult n = Exchange("\r", form.promptPauseMs, reply, sizeof reply, form.flushBeforePrompt);
        if (n.Failed()) return n;
        const auto got = static_cast<unsigned>(n.Count());
        // "?\r" after the carriage return means the loader is already connected, so 'P' is not
        // sent.
        if (form.prompt == AttachForm::Prompt::ActiveMark && quarbsl::ReplyContains(reply, got, "?\r"))
            return LoaderFailure::kActive;
        // No '$' at the start of the reply means no prompt; the next try follows without a pause.
        if (form.prompt == AttachForm::Prompt::DollarFirst && (got == 0 || reply[0] != '$')) {
            result = LoaderFailure::kNoLoader;
            continue;
        }
        n = Exchange("P", form.connectPauseMs, reply, sizeof reply, true);
        if (n.Failed()) return n;
        const auto heard = static_cast<size_t>(n.Count());
        // The freshly started loader may echo other bytes before '#'; a waiting loader must answer
        // with '#' first.
        const bool connected =
            form.hashAnywhere ? std::memchr(reply, '#', heard) != nullptr : heard > 0 && reply[0] == '#';
        if (connected) return LoaderResult::Done();
        result = LoaderFailure::kConnectRefused;
        Pause(kRetryPauseMs);
    }
    return result;
}

// The log line of a way into the loader, and its result: a loader found
// already connected counts as reached.
LoaderResult QuarBSLHost::AttachOutcome(const char* step, LoaderResult result, unsigned tries) {
    if (result.Count() > 0) {
        LogMessage(hostLog, LogLevel::Result, kSource, "%s successful (%d tries)", step,
                   static_cast<int>(tries));
    } else if (result == LoaderFailure::kActive) {
        LogMessage(hostLog, LogLevel::Result, kSource, "%s found the QuarBSL already active", step);
        result = LoaderResult::Done();
    } else {
        LogMessage(hostLog, LogLevel::Failure, kSource, "%s failed with error %d", step, result.Code());
    }
    return result;
}

// One probe: text out, the prescribed pause, the reply in (its count, or
// the error that stopped it). The port's leftovers go first when asked.
LoaderResult QuarBSLHost::Exchange(const char* text, unsigned pauseMs, char* reply, unsigned capacity,
                                   bool flushFirst) {
    // The flush runs before the write, so leftovers never reach the reply read after the pause.
    if (flushFirst) line->QSFlush(1);
    const LoaderResult r = WriteText(text, static_cast<int>(std::strlen(text)));
    if (r.Failed()) return r;
    Pause(pauseMs);
    return ReadReply(reply, capacity);
}

LoaderResult QuarBSLHost::BSLAttach() {
    unsigned tries = 0;
    // For a loader already waiting at the rate the port is set to; nothing is started first.
    const LoaderResult result = AttachLoop(kAttachWaitingLoader, &tries);
    return AttachOutcome("BSLAttach", result, tries);
}

LoaderResult QuarBSLHost::BSLCheck(const char* portName, int loaderBaud) {
    // Attached: only the rate changes. Otherwise the host's own port is opened straight at the
    // loader's rate.
    if (attached) {
        line->QSHostBaud(loaderBaud);
    } else {
        if (portName == nullptr || portName[0] == '\0') return LoaderFailure::kMissingArgument;
        const LoaderResult r = LoaderResultOf(line->QSOpen(portName, loaderBaud));
        if (r.Failed()) {
            LogMessage(hostLog, LogLevel::Failure, kSource,
                       "BSLCheck received error while opening serial port (%d)", r.Code());
            line->QSClose();
            return r;
        }
        attached = true;
    }

    // A 1000 ms settle, then a flush, so the probe reads only the answer to its own carriage
    // return.
    Pause(1000);
    line->QSFlush(1);
    char reply[kProbeArea];
    std::memset(reply, 0, sizeof reply);
    const LoaderResult w = WriteText("\r", 1);
    if (w.Failed()) return w;
    Pause(200);
    const LoaderResult n = ReadReply(reply, sizeof reply);
    if (n.Failed()) return n;

    // Only kActive and kWaiting are passed on; any other classification becomes kNoAnswer.
    const LoaderFailure probe = quarbsl::ClassifyProbeReply(reply, static_cast<unsigned>(n.Count()));
    if (probe == LoaderFailure::kActive) {
        LogMessage(hostLog, LogLevel::Result, kSource, "BSLCheck found the QuarBSL already active");
        return probe;
    }
    if (probe == LoaderFailure::kWaiting) {
        LogMessage(hostLog, LogLevel::Result, kSource, "BSLCheck found the QuarBSL waiting for a connection");
        return probe;
    }
    LogMessage(hostLog, LogLevel::Detail, kSource, "BSLCheck didn't get a response from the QuarBSL");
    return LoaderFailure::kNoAnswer;
}
