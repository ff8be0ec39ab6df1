// Command exchange: construction, options, DeviceCommand, the radio query,
// the old-command-set show command and the name check.
#include "instrument/kalen_protocol.h"

#include "instrument/kalen_answers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "diag/quarlog.h"
#include "instrument/kalen_text.h"

using enum InstrumentFailure;

// Display names for the device kinds, in the same order as kindWords; both tables hold 14 entries.
const char* const kindNames[14] = {
    "Unknown",        "Unknown Logger",   "Lumo",   "LumoZ", "Veltris", "Pellion",     "LumoK", "Generic",
    "KALEN Comm Dev", "KALEN Calibrator", "Sendra", "Cirro", "Marlo",   "END of List",
};

// Short words for the same kinds, index for index with kindNames; a kind with no word holds
// nullptr, so a reader must check for null before using an entry.
const char* const kindWords[14] = {
    nullptr, nullptr, "LUMO",      "LUMOZ", "VT",    "PN",  "LUMOK",
    nullptr, "HBX",   "KALEN_CAL", "SND",   "CIRRO", "MRL", nullptr,
};

// CheckDeviceName rejects a name that equals one of these exactly; strcmp is case-sensitive, so
// "show" is reserved but "Show" passes this table.
const char* const reservedNames[25] = {
    "ERROR", "Unsupported", "volt",   "show", "yes",  "hertz", "time", "dump", "erase",
    "login", "logout",      "query",  "help", "temp", "scan",  "term", "ping", "post",
    "get",   "set",         "teltst", "ack",  "nack", "OK",    "boot",
};

// Nine rates in ascending order from index 1; entry 0 holds 0.
const int baudTable[9] = {0, 1200, 9600, 19200, 38400, 57600, 115200, 230400, 460800};

InstrumentResult SetConnectPortName(ConnectRecord* record, const char* name) {
    if (!record || !name) return InstrumentFailure::kMissingArgument;
    size_t n = strlen(name);
    // A name of exactly kLinkPortNameMax characters is accepted and copied with its NUL, so n+1
    // bytes land in portName.
    if (n > kLinkPortNameMax) return InstrumentFailure::kOutOfRange;
    memcpy(record->portName, name, n + 1);
    return InstrumentResult::Done();
}

namespace {

// Commands that carry a password or a key; the log never shows them.
bool IsSecretCommand(const char* command) {
    // Both patterns end in a space, so a command ending in "-passwd" with no argument after it is
    // not matched.
    return strstr(command, "-passwd ") || strstr(command, "-authkey ");
}

// A NUL is never part of an answer: a line that breaks (a device that
// restarts, a cable plugged in) brings them. They are dropped, so the text
// behind one is still read and checked whole instead of ending at it.
unsigned WithoutNuls(char* text, unsigned count) {
    // std::remove shifts the remaining bytes left in their order and returns the new end; for
    // example "A\0B" with count 3 becomes "AB" and 2 is returned. Bytes past the new count are
    // left as they were.
    return static_cast<unsigned>(std::remove(text, text + count, '\0') - text);
}

// The defaults keep the hooks non-null: progress never cancels and trace text is discarded. Both
// setters fall back to these when given null.
bool DefaultProgress(void*, uint32_t, uint32_t, int) { return true; }
void DefaultTrace(void*, const char*) {}

}  // namespace

// tries starts at 3, the same as serialTries, and the link starts as kLinkNone, so the destructor
// disconnects only after a link type has been set.
KALEN_Protocol::KALEN_Protocol(QuarLog* logIn, CommPort& port)
    : status(1),
      options{},
      device{},
      link{},
      tries(3),
      resetCount(0),
      progressHook(DefaultProgress),
      progressContext(nullptr),
      traceSink(DefaultTrace),
      traceContext(nullptr),
      log(logIn),
      line(port) {
    // These are the same values SetOptions substitutes when a caller passes zero tries.
    options.serialTries = 3;
    options.radioTries = 5;
    link.linkType = kLinkNone;
}

KALEN_Protocol::~KALEN_Protocol() {
    if (link.linkType != kLinkNone) {
        // keepPortOpen is cleared before DisconnectDevice so that this disconnect does not keep
        // the port open.
        options.keepPortOpen = false;
        DisconnectDevice(false);
    }
}

void KALEN_Protocol::SetProgressHook(ProgressFn hook, void* context) {
    progressHook = hook ? hook : DefaultProgress;
    progressContext = context;
}

void KALEN_Protocol::SetTraceSink(TraceFn sink, void* context) {
    traceSink = sink ? sink : DefaultTrace;
    traceContext = context;
}

bool KALEN_Protocol::ProgressHook(uint32_t total, uint32_t done, int phase) {
    return progressHook(progressContext, total, done, phase);
}

// A null text reaches the sink as an empty string, so sinks never receive null.
void KALEN_Protocol::TraceText(const char* text) { traceSink(traceContext, text ? text : ""); }

InstrumentResult KALEN_Protocol::GetOptions(LinkOptions* record) const {
    if (!record) return kMissingArgument;
    *record = options;
    return InstrumentResult::Done();
}

// The caller's record may be changed: zero tries become 3 or 5 before the later range checks. So
// serialTries 0 with traceMode 4 writes 3 back into the record, returns kOutOfRange and leaves
// options unchanged.
InstrumentResult KALEN_Protocol::SetOptions(LinkOptions* record) {
    if (!record) return kMissingArgument;
    if (record->serialTries > 12 || record->radioTries > 12) return kOutOfRange;
    if (record->serialTries == 0) record->serialTries = 3;
    if (record->radioTries == 0) record->radioTries = 5;
    // traceMode is a two-bit mask; DeviceCommand traces answers on bit 1 and commands on bit 2.
    if (record->traceMode < 0 || record->traceMode > 3 || record->extraWaitMs > 30000) return kOutOfRange;
    options = *record;
    // tries is refreshed for the current link type, so new options take effect on a link that is
    // already open.
    tries = (link.linkType == kLinkRadio) ? options.radioTries : options.serialTries;
    return InstrumentResult::Done();
}

// Runs up to tries attempts of flush, write, wait for the terminator, then read. Port failures and
// echoes stop the loop at once, while empty or rejected answers are retried. On success it returns
// the count of non-NUL bytes read, which can exceed what fits in answer.
InstrumentResult KALEN_Protocol::DeviceCommand(const char* command, char terminator, unsigned waitMs,
                                               char* answer, unsigned* size, unsigned* elapsed) {
    uint32_t start = TickMs();
    InstrumentResult result = InstrumentResult::Done();
    unsigned emptyReads = 0;
    unsigned count = 0;
    if (!command) {
        result = kMissingArgument;
        // Setting this to all ones means it can never equal tries at the kNoAnswer check, so
        // kMissingArgument is kept.
        emptyReads = ~0u;
    } else {
        int length = (int)strlen(command);
        for (uint32_t attempt = 0; attempt < tries; ++attempt) {
            // Flushing before each attempt drops stale bytes from an earlier attempt, so they are
            // not read as this answer.
            line.QSFlush(1);
            answerBuffer[0] = 0;
            count = 0;
            int written = 0;
            const InstrumentResult w = InstrumentCodeOf(line.QSWrite(command, length, &written));
            if (options.traceMode & 2) TraceText(command);
            if (w.Failed()) {
                LogMessage(log, LogLevel::Detail, PortName(),
                           "DeviceCommand got unexpected response (%d) from QCommWrite", w.Code());
                result = w;
                break;
            }
            const InstrumentResult wr =
                InstrumentCodeOf(line.QSWait(waitMs + options.extraWaitMs, terminator));
            if (wr.Failed()) {
                LogMessage(log, LogLevel::Detail, PortName(),
                           "DeviceCommand got unexpected response (%d) from QCommWait", wr.Code());
                result = wr;
                break;
            }
            unsigned got = 0;
            const InstrumentResult rr =
                InstrumentCodeOf(line.QSRead(answerBuffer.data(), QuarSerial::kReadBufferSize, &got));
            if (rr.Failed()) {
                LogMessage(log, LogLevel::Detail, PortName(),
                           "DeviceCommand got unexpected response (%d) from QCommRead", rr.Code());
                result = rr;
                break;
            }
            // With got clamped, count is at most kReadBufferSize, which bounds where the
            // terminating NUL below is written.
            got = got > QuarSerial::kReadBufferSize ? QuarSerial::kReadBufferSize : got;
            count = WithoutNuls(answerBuffer.data(), got);
            if (count < got)
                LogMessage(log, LogLevel::Detail, PortName(),
                           "DeviceCommand dropped %u NUL bytes of line noise", got - count);
            // An empty read pauses 50 ms and retries. If every attempt is empty, emptyReads equals
            // tries and the result becomes kNoAnswer; for example, three empty reads with tries 3
            // give kNoAnswer.
            if (count == 0) {
                ++emptyReads;
                PollWaitMs(50);
                result = kLastTrySilent;
                continue;
            }
            answerBuffer[count] = 0;
            if (options.traceMode & 1) TraceText(answerBuffer.data());
            // The length check matters because strstr finds an empty needle in any text. Hearing
            // the command's own text back ends the loop with no retry.
            if (length > 0 && strstr(answerBuffer.data(), command)) {
                LogMessage(log, LogLevel::Failure, PortName(),
                           "DeviceCommand is hearing echoed commands -- device is broken? Relay active?");
                result = kEcho;
                break;
            }
            // A '?' anywhere in the answer counts as a rejection. A rejection is retried, and if
            // the last attempt is also rejected, kRejected is returned.
            if (strstr(answerBuffer.data(), "ERROR") || strchr(answerBuffer.data(), '?') ||
                strstr(answerBuffer.data(), "Unsupported")) {
                result = kRejected;
                continue;
            }
            result = InstrumentResult::Done();
            break;
        }
    }
    if (elapsed) *elapsed = TickMs() - start;
    if (emptyReads == tries) result = kNoAnswer;
    if (result.Failed()) {
        // On failure the caller's answer is emptied only when it has room for the NUL, and *size
        // is set to 0.
        if (answer && size && *size > 0) answer[0] = 0;
        if (size) *size = 0;
        return result;
    }
    if (answer && size && *size > 0) {
        // At most *size-1 bytes are copied and *size becomes the copied length, while the return
        // value stays the full count. For example, *size 180 with count 250 copies 179 bytes and
        // logs 71 extra.
        size_t length = strnlen(answerBuffer.data(), *size - 1);
        memcpy(answer, answerBuffer.data(), length);
        answer[length] = 0;
        *size = (unsigned)length;
        if (length < count)
            LogMessage(log, LogLevel::Detail, PortName(),
                       "DeviceCommand got %d more bytes than expected (%s)", (int)(count - length),
                       IsSecretCommand(command) ? kSecretMask : command);
    }
    // This check reads the internal buffer, so it applies even when the caller passed no answer
    // buffer; answer has already been filled by then.
    if (answerBuffer[0] == '\r' && answerBuffer[1] == '\r' && answerBuffer[2] == '>') {
        LogMessage(log, LogLevel::Detail, PortName(), "DeviceCommand: device returned empty answer");
        return kEmptyAnswer;
    }
    return InstrumentResult::Value((int)count);
}

// Mode 1 reads a device name of up to 8 characters into buffer, which needs 9 bytes. Any other
// positive mode is the buffer size for the raw answer. tries is forced to 1 so that each outer
// pass makes one DeviceCommand attempt, reporting progress as phase 4, and the saved value is
// restored afterwards.
InstrumentResult KALEN_Protocol::QueryCommand(char* buffer, int mode) {
    if (mode <= 0 || !buffer) return kMissingArgument;
    uint32_t start = TickMs();
    uint32_t saved = tries;
    tries = 1;
    InstrumentResult r = kNoAnswer;
    for (uint32_t n = 1; n <= saved; ++n) {
        // A progress hook that returns false cancels the query before the next attempt.
        if (options.progressEnabled && !ProgressHook(saved, n, 4)) {
            r = kCancelled;
            break;
        }
        unsigned elapsed = 0;
        if (mode == 1) {
            char answer[180];
            unsigned size = sizeof answer;
            r = DeviceCommand("\rquery\r", '\r', 3000, answer, &size, &elapsed);
            if (r.Count() > 0) {
                memset(buffer, 0, 9);
                size_t i = 0;
                // Copies the characters before the first CR, up to eight; for example,
                // "LOGGER01\r\r>" gives "LOGGER01". An invalid name leaves the loop going for
                // another attempt.
                while (i < 8 && answer[i] && answer[i] != '\r') {
                    buffer[i] = answer[i];
                    ++i;
                }
                buffer[i] = 0;
                if (CheckDeviceName(buffer) == InstrumentResult::Done()) break;
            } else if (r == kEcho) {
                break;
            }
        } else {
            unsigned size = (unsigned)mode;
            r = DeviceCommand("\rquery\r", '>', 3000, buffer, &size, &elapsed);
            if (r.Count() > 0 || r == kEcho) break;
        }
    }
    tries = saved;
    int elapsed = (int)(TickMs() - start);
    if (r.Count() > 0) {
        LogMessage(log, LogLevel::Detail, PortName(), "QueryCommand heard from: %s (%d ms)", buffer, elapsed);
        // A successful query waits 2500 ms before returning Done.
        SleepMs(2500);
        return InstrumentResult::Done();
    }
    if (r == kCancelled) {
        LogMessage(log, LogLevel::Detail, PortName(), "QueryCommand canceled by user");
        return kCancelled;
    }
    if (r == kEcho) {
        LogMessage(log, LogLevel::Failure, PortName(),
                   "QueryCommand is hearing \"query\" -- a relay must be active (%d ms)", elapsed);
        return kRelayActive;
    }
    if (r == kNoAnswer) {
        LogMessage(log, LogLevel::Detail, PortName(),
                   "QueryCommand didn't get any answers after %d tries (%d ms)", (int)tries, elapsed);
        // When no attempt got an answer, kNoAnswer is reported as kLastTrySilent; other failures
        // are returned unchanged.
        return kLastTrySilent;
    }
    LogMessage(log, LogLevel::Failure, PortName(), "QueryCommand failed with error %d (%d ms)", r.Code(),
               elapsed);
    return r;
}

// Checks run in order: empty, longer than 8, reserved word, then character by character. For
// example, "a b" fails on the space (32) with kNameBadCharacter, and byte 255 is caught as a bad
// character before the high-character test.
InstrumentResult KALEN_Protocol::CheckDeviceName(const char* name) {
    if (!name || !name[0]) return kNameMissing;
    if (strlen(name) > 8) return kNameTooLong;
    for (const char* reserved : reservedNames)
        if (strcmp(name, reserved) == 0) return kNameReserved;
    for (const unsigned char* p = (const unsigned char*)name; *p; ++p) {
        unsigned c = *p;
        if (c <= 32 || c == 127 || c == 255) return kNameBadCharacter;
        // c is nonzero here, so strchr cannot match the list's terminating NUL.
        if (strchr("?\\\"/<>*|:;,", (int)c)) return kNameForbidden;
        if (c >= 128) return kNameHighCharacter;
    }
    return InstrumentResult::Done();
}

InstrumentResult KALEN_Protocol::ParseShowCommand(char* identity) {
    uint32_t start = TickMs();
    if (identity) identity[0] = 0;
    // Only a Lumo on old firmware is accepted; identity is cleared even when this check fails.
    if (device.kind != kKindLumo || device.newFirmware) {
        LogMessage(log, LogLevel::Failure, PortName(),
                   "ParseShowCommand doesn't work with devices running \"new\" firmware.");
        return kOutOfRange;
    }
    char answer[180];
    unsigned size = sizeof answer;
    InstrumentResult r = DeviceCommand("show\r", '>', 1500, answer, &size, nullptr);
    int errors = 0;
    if (r.Count() > 0) {
        const kalen::ShowAnswer show = kalen::ParseShowAnswer(answer);
        // When the caller passes identity and the answer has an id field, only the id is copied
        // into identity (which must hold sizeof show.idText bytes) and device is left untouched.
        if (show.id.present && identity) {
            if (show.id.read) memcpy(identity, show.idText, sizeof show.idText);
            return show.id.read ? InstrumentResult::Done() : kUnexpectedAnswer;
        }
        if (show.id.read) memcpy(device.instrumentName, show.idText, sizeof show.idText);
        if (show.version.present) {
            memcpy(device.versionText, show.versionText, sizeof device.versionText);
            if (show.version.read) device.version = (int32_t)show.version.value;
            // Firmware below 1.10 speaks a dialect this class does not serve.
            if (show.version.read && device.version < 110) return kTooOld;
        }
        if (show.radio.read) device.rmode = (int32_t)show.radio.value;
        if (show.wake.read) device.wake = (int32_t)show.wake.value;
        if (show.resets.read) resetCount = (int)show.resets.value;
        errors = show.errors;
    }
    // The serial number is cleared on both the failure and the success path below.
    device.serialNumber[0] = 0;
    int elapsed = (int)(TickMs() - start);
    // A silent or malformed show answer resets the device fields to empty, -1 and 0, so no partial
    // values from this parse remain.
    if (r.Count() == 0 || errors != 0) {
        LogMessage(log, LogLevel::Failure, PortName(),
                   "ParseShowCommand failed with errors %d and %d (%d ms)", r.Code(), errors, elapsed);
        device.instrumentName[0] = 0;
        device.versionText[0] = 0;
        device.version = -1;
        device.wake = -1;
        device.rmode = 0;
        return kUnexpectedAnswer;
    }
    LogMessage(log, LogLevel::Failure, PortName(), "ParseShowCommand found %s:%s:%d:%d:%d (%d ms)",
               device.instrumentName, device.versionText, (int)device.rmode, (int)device.wake, resetCount,
               elapsed);
    return InstrumentResult::Done();
}
