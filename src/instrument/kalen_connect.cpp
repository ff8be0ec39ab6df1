// Connection, login, identification, baud rate and the radio modem.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "diag/quarlog.h"
#include "instrument/kalen_answers.h"
#include "instrument/kalen_protocol.h"
#include "instrument/kalen_text.h"

namespace {

constexpr int kNoBaudCode = -1;

// The instrument's code for a rate of its "set -baud" command, kNoBaudCode for none.
int InstrumentBaudCode(int rate) {
    // The index in this table is the instrument's code: 9600 gives 0, 115200 gives 4, and 1200
    // gives kNoBaudCode.
    static const int rates[7] = {9600, 19200, 38400, 57600, 115200, 230400, 460800};
    for (int i = 0; i < 7; ++i)
        if (rates[i] == rate) return i;
    return kNoBaudCode;
}

int Elapsed(uint32_t start) { return (int)(TickMs() - start); }

constexpr unsigned kRadioWaitMs = 2000;  // for the answer to a radio setting

// What a connection on a cable sends first: the reader's grave accent, which
// ends relay and pass-through and is taken out of the stream in command mode,
// then a carriage return that ends whatever a cut run left half typed.
constexpr char kBackToCommandMode[] = "`\r";
// How long the prompt that answers it is waited for.
constexpr unsigned kBackToCommandModeWaitMs = 500;

}  // namespace

// Forgets everything known about the instrument. It runs before each connection and after each
// disconnection, so stale identity or capabilities never carry over.
void KALEN_Protocol::ClearDevice() {
    device = InstrumentRecord{};
    resetCount = 0;
}

int KALEN_Protocol::ConnectDevice(ConnectRecord* record) {
    if (!record) return kMissingArgument;
    ClearDevice();
    // Link types 20, 40, 100, 110 and 120 are known but not served here (kTooOld); any type not
    // listed is kMissingArgument; the empty type 0 is out of range.
    switch (record->linkType) {
    case kLinkNone:
        return kOutOfRange;
    case kLinkSerial:
        // The retry count for every later command comes from the options of this link type.
        tries = options.serialTries;
        break;
    case kLinkRadio:
        tries = options.radioTries;
        break;
    case 20:
    case 40:
    case 100:
    case 110:
    case 120:
        return kTooOld;
    default:
        return kMissingArgument;
    }
    // Index 0 asks for the default index 2. Afterwards 0..8 are valid, the range DeviceLogin uses
    // to index baudTable.
    if (record->baudIndex == 0) record->baudIndex = 2;
    if (record->baudIndex < 0 || record->baudIndex > 8) return kOutOfRange;
    // strnlen is bounded by the buffer, so a name without a NUL is still measured safely and
    // refused.
    if (strnlen(record->portName, sizeof record->portName) > kLinkPortNameMax) {
        // Never open a port under a name cut to fit: it may be another port.
        LogMessage(log, LogLevel::Failure, "KALEN_Protocol",
                   "ConnectDevice refused a port name longer than %d characters", (int)kLinkPortNameMax);
        return kOutOfRange;
    }
    // The port is opened only when no link is open. With keepPortOpen a port left open by an
    // earlier connection is reused as it is. The port always opens at 9600.
    if (link.linkType == kLinkNone) {
        const InstrumentResult r = InstrumentCodeOf(line.QSOpen(record->portName, 9600));
        if (r.Failed()) return r.Code();
    }
    // The record is stored before any command goes out, because DeviceLogin, VerCommand and the
    // Tk9 routines read the link type from link.
    link = *record;
    SleepMs(100);
    if (record->linkType == kLinkSerial) BackToCommandMode();
    // On a radio link with a known channel, the host's modem is set to it first, with three tries.
    // Any result but 1, kSomeFailed included, counts as no modem.
    if (record->linkType == kLinkRadio && record->radioKnown) {
        tries = 3;
        uint32_t flags = kSetRch | kSetRsch;
        int r = SetTk9Config(&record->radioChannel, &record->radioSubchannel, &flags);
        if (r != 1) {
            if (!options.keepPortOpen) {
                link.linkType = kLinkNone;
                line.QSClose();
            }
            return kNoRadioModem;
        }
        tries = options.radioTries;
    }
    // Failing logins close the port unless keepPortOpen is set; on success the port stays open
    // with the rate DeviceLogin chose.
    int result = DeviceLogin(record->instrumentName, &record->baudIndex);
    if (result < 0 && !options.keepPortOpen) {
        line.QSClose();
        link.linkType = kLinkNone;
    }
    return result;
}

// A run that was killed (or lost its computer) while the reader relayed
// SDI-12 commands or passed the loader conversation through leaves it so:
// it hears no command line until it is back in command mode, and only
// switching it off and on would do that otherwise. So every connection on a
// cable starts with the grave accent and a carriage return. A reader in
// command mode, or an instrument on the cable, sees one empty (or unknown)
// command line; its answer, and anything else that was waiting, is dropped.
void KALEN_Protocol::BackToCommandMode() {
    // Flushing before and after keeps the reader's answer, and anything that was waiting, from
    // being taken as the answer to the next command.
    line.QSFlush(1);
    int written = 0;
    // A failed write just ends this step; the connection goes on to the login, which reports the
    // real trouble.
    if (line.QSWrite(kBackToCommandMode, (int)(sizeof kBackToCommandMode - 1), &written).Failed()) return;
    // The wait for '>' (500 ms) only decides the log line; nothing else depends on it.
    const InstrumentResult r = InstrumentCodeOf(line.QSWait(kBackToCommandModeWaitMs, '>'));
    LogMessage(log, LogLevel::Detail, PortName(),
               "ConnectDevice sent the command-mode character and a line end first (%s)",
               r.Count() > 0 ? "a prompt answered" : "no prompt");
    line.QSFlush(1);
}

int KALEN_Protocol::DisconnectDevice(bool quiet) {
    // Disconnecting without a link does nothing and returns 0.
    if (link.linkType == kLinkNone) return 0;
    int result = 1;
    if (link.linkType == kLinkSerial) {
        // A serial instrument is put back to 9600 so the next connection, which always starts at
        // 9600, finds it. The result of that command is not used.
        if (Baud() != 9600) SetBaudCommand(9600);
        result = 1;
    } else {
        // Over the radio the result starts as kLastTrySilent. With quiet the logout is skipped and
        // that result is returned.
        result = kLastTrySilent;
        if (!quiet) {
            char login[32];
            snprintf(login, sizeof login, "login %s\r", device.instrumentName);
            // Each attempt sends "logout", then after 100 ms a login under the instrument's name.
            // A read that gets nothing means the instrument has left and counts as success. Bytes
            // heard mean it is still there, so the pair is sent again, up to tries times.
            for (uint32_t attempt = 0; attempt < tries; ++attempt) {
                line.QSFlush(1);
                answerBuffer[0] = 0;
                int written = 0;
                line.QSWrite("logout\r", 7, &written);
                if (options.traceMode & 2) TraceText("logout\r");
                SleepMs(100);
                line.QSWrite(login, (int)strlen(login), &written);
                if (options.traceMode & 2) TraceText(login);
                unsigned got = 0;
                const InstrumentResult rr = InstrumentCodeOf(line.QSRead(answerBuffer.data(), 31, &got));
                if (rr.Count() == 0 || got == 0) {
                    result = 1;
                    break;
                }
                // The read takes at most 31 bytes, so the NUL always lands inside the buffer.
                answerBuffer[got] = 0;
                if (options.traceMode & 1) TraceText(answerBuffer.data());
                LogMessage(log, LogLevel::Detail, PortName(),
                           "DisconnectDevice: Device didn't disconnect, retrying");
            }
        }
    }
    ClearDevice();
    // With keepPortOpen only the host rate goes back to 9600. If that fails the port is closed
    // anyway, so a kept port is never left at another rate.
    if (options.keepPortOpen) {
        const InstrumentResult h = InstrumentCodeOf(line.QSHostBaud(9600));
        if (h.Failed()) {
            line.QSClose();
            link.linkType = kLinkNone;
            LogMessage(log, LogLevel::Failure, PortName(),
                       "DisconnectDevice: Error setting host baud rate; can't keep port open (error %d)",
                       h.Code());
        }
    } else {
        line.QSClose();
        link.linkType = kLinkNone;
    }
    if (result > 0) LogMessage(log, LogLevel::Detail, PortName(), "DisconnectDevice successful");
    return result;
}

int KALEN_Protocol::DeviceLogin(char* name, int8_t* baudIndex) {
    if (!name || !baudIndex) return kMissingArgument;
    // Every instrument starts at 9600, so the host is brought back to it before anything is asked.
    if (Baud() != 9600) {
        const InstrumentResult h = InstrumentCodeOf(line.QSHostBaud(9600));
        if (h.Failed()) {
            LogMessage(log, LogLevel::Detail, PortName(),
                       "DeviceLogin: host reports it can't change baud (error %d)", h.Code());
            return kNobodyListening;
        }
    }
    // The radio login loops at most twice. A pass that gets silence (no name from the query, or no
    // answer to the login) sends one wake sequence and tries again. A second silent pass ends the
    // loop.
    if (link.linkType == kLinkRadio) {
        int result = 1;
        bool wakeAllowed = true;
        for (;;) {
            bool wake = false;
            if (name[0] == 0) {
                char heard[9] = {0};
                int q = QueryCommand(heard, 1);
                if (q > 0) {
                    // The queried name is copied with its NUL (9 bytes), so name must hold 9
                    // bytes.
                    memcpy(name, heard, sizeof heard);
                } else if (q == kNoAnswer || q == kLastTrySilent) {
                    wake = true;
                } else if (q == kCancelled) {
                    return kCancelled;
                } else {
                    result = q;
                    break;
                }
            }
            if (!wake) {
                int l = LoginCommand(name);
                if (l > 0) {
                    // The name is kept with at most 8 characters and always NUL-terminated.
                    strncpy(device.instrumentName, name, 8);
                    device.instrumentName[8] = 0;
                    result = 1;
                    break;
                }
                // Any answer other than silence, a failure included, ends the loop at once without
                // a wake.
                if (l != kNoAnswer) {
                    result = l;
                    break;
                }
            }
            if (!wakeAllowed) break;
            wakeAllowed = false;
            if (SendWake() == kCancelled) return kCancelled;
        }
        if (result == kLastTrySilent || result == kNoAnswer) {
            LogMessage(log, LogLevel::Detail, PortName(), "DeviceLogin: nothing is listening over the radio");
            return kNobodyListening;
        }
        // An echoed command over the radio means the probe came back to itself, so a relay is
        // reported.
        if (result == kEcho) {
            LogMessage(log, LogLevel::Failure, PortName(), "DeviceLogin thinks a relay must be active");
            return kRelayActive;
        }
        if (result < 0) {
            LogMessage(log, LogLevel::Detail, PortName(), "DeviceLogin failed with error %d", result);
            return result;
        }
        // When the second pass is also silent, result is still 1. Only the empty name, cleared by
        // ClearDevice, shows that nobody logged in.
        if (device.instrumentName[0] == 0) {
            LogMessage(log, LogLevel::Detail, PortName(), "DeviceLogin: nothing is listening over the radio");
            return kNobodyListening;
        }
        *baudIndex = 2;
        LogMessage(log, LogLevel::Detail, PortName(),
                   "DeviceLogin communicating with a device running %s at %d baud", device.versionText,
                   (int)Baud());
        return 1;
    }

    // The quick version check skips the show report of old Lumo firmware.
    int v = VerCommand(true);
    if (v == kNoAnswer) {
        LogMessage(log, LogLevel::Detail, PortName(),
                   "DeviceLogin: nothing is listening over the serial port");
        return kNobodyListening;
    }
    if (v < 0) {
        LogMessage(log, LogLevel::Detail, PortName(), "DeviceLogin failed with error %d", v);
        return v;
    }
    int index = *baudIndex;
    // An index outside 0..8 falls back to 9600.
    int rate = (index >= 0 && index <= 8) ? baudTable[index] : 9600;
    // A rate the instrument has no code for (1200) is never negotiated: the
    // host would switch while the instrument stays at 9600.
    if ((device.capabilities & kCapBaud) && InstrumentBaudCode(rate) >= 0 && rate != (int)Baud()) {
        // The instrument is switched first and the host follows. If the instrument refuses, both
        // stay at the old rate and index 2 is reported.
        int s = SetBaudCommand(rate);
        if (s > 0) {
            const InstrumentResult h = InstrumentCodeOf(line.QSHostBaud(rate));
            if (h.Failed()) {
                LogMessage(log, LogLevel::Failure, PortName(),
                           "DeviceLogin: host reports it can't change baud (error %d)", h.Code());
                return kNobodyListening;
            }
        } else {
            LogMessage(log, LogLevel::Detail, PortName(),
                       "DeviceLogin: device didn't change baud rate (error %d)", s);
            *baudIndex = 2;
        }
    } else {
        *baudIndex = 2;
    }
    LogMessage(log, LogLevel::Detail, PortName(),
               "DeviceLogin communicating with a device running %s at %d baud", device.versionText,
               (int)Baud());
    return 1;
}

int KALEN_Protocol::LoginCommand(const char* name) {
    size_t n = name ? strlen(name) : 0;
    // Names longer than 8 characters are refused before anything is sent; a null or empty name
    // sends a bare "login".
    if (n > 8) {
        LogMessage(log, LogLevel::Failure, PortName(),
                   "LoginCommand: Device name %s is wrong length (%d characters)", name, (int)n);
        return kNameTooLong;
    }
    char command[32];
    if (n == 0)
        snprintf(command, sizeof command, "login\r");
    else
        snprintf(command, sizeof command, "login %s\r", name);
    char answer[10];
    unsigned size = sizeof answer;
    int r = DeviceCommand(command, '>', 1500, answer, &size, nullptr);
    // An answer counts only when it holds the prompt; an answer of only the prompt (kEmptyAnswer)
    // also means logged in.
    if (r > 0) return strchr(answer, '>') ? 1 : kUnexpectedAnswer;
    if (r == kEmptyAnswer) return 1;
    return r;
}

int KALEN_Protocol::SendWake() {
    // 909 carriage returns about 55 ms apart keep the line busy for about 50 seconds (909 × 55 ms
    // ≈ 50 s).
    const uint32_t packets = 909;
    if (options.traceMode & 2) TraceText("\r<Sending Query Mode wake sequence...>\r");
    bool tooSlow = false;
    for (uint32_t i = 0; i < packets; ++i) {
        int written = 0;
        line.QSWrite("\r", 1, &written);
        if (options.progressEnabled && !tooSlow) {
            uint32_t t0 = TickMs();
            // The progress hook runs every 18 packets, at i = 0, 18, …, 900, which makes 51 calls.
            // A false return cancels the wake.
            if (i % 18 == 0 && !ProgressHook(packets, i, 1)) {
                LogMessage(log, LogLevel::Detail, PortName(),
                           "SendWake canceled by user after sending %d of %d packets", (int)i, (int)packets);
                return kCancelled;
            }
            // The time the hook took is subtracted from the 55 ms pause. Once a call takes 55 ms
            // or more, progress reports stop and plain 55 ms pauses follow, so the timing of the
            // packets is kept.
            uint32_t d = TickMs() - t0;
            if (d < 55)
                SleepMs(55 - d);
            else
                tooSlow = true;
        } else {
            SleepMs(55);
        }
    }
    if (tooSlow)
        LogMessage(log, LogLevel::Detail, PortName(),
                   "SendWake executing too slow to send status (PIG status)!");
    LogMessage(log, LogLevel::Detail, PortName(), "SendWake sent %d packets", (int)packets);
    // The last report, in phase 2, tells that all packets were sent.
    if (options.progressEnabled) ProgressHook(packets, packets, 2);
    return 1;
}

// Only an instrument that answered "get -ver" with a version line comes here, so it is marked as
// new firmware. SetCapabilities runs last because it reads kind and version.
void KALEN_Protocol::TakeVersion(const kalen::VersionInfo& info) {
    std::memcpy(device.versionText, info.text, sizeof device.versionText);
    device.version = info.version;
    device.newFirmware = true;
    device.kind = (int8_t)info.kind;
    // info.kind is an index KindOfWord found or kKindUnknown, so it indexes kindNames.
    snprintf(device.kindName, sizeof device.kindName, "%s", kindNames[info.kind]);
    SetCapabilities();
}

// An instrument that rejects "get -ver" is taken as a Lumo with old firmware; unless quick, its
// show report is read as well.
void KALEN_Protocol::TakeOldLumo(bool quick, uint32_t start) {
    device.newFirmware = false;
    device.kind = kKindLumo;
    snprintf(device.kindName, sizeof device.kindName, "%s", kindNames[kKindLumo]);
    LogMessage(log, LogLevel::Detail, PortName(), "VerCommand found Lumo with old firmware (%d ms)",
               Elapsed(start));
    if (!quick) ParseShowCommand(nullptr);
    SetCapabilities();
}

int KALEN_Protocol::VerCommand(bool quick) {
    uint32_t start = TickMs();
    // Once an old Lumo is known, its show report stands in for the version command.
    if (device.kind == kKindLumo && !device.newFirmware) return ParseShowCommand(nullptr);
    unsigned wait = (link.linkType == kLinkRadio) ? 800 : 400;
    int result = 1;
    int emptyAnswers = 0;
    char answer[32];
    // Up to tries + 3 passes. An empty answer starts the count again, and three empty answers end
    // the loop with kUnexpectedAnswer.
    for (uint32_t pass = 0; pass < tries + 3; ++pass) {
        unsigned size = sizeof answer;
        int r = DeviceCommand("get -ver\r", '>', wait, answer, &size, nullptr);
        // With a single try, silence does not end the loop as it does further down; all four
        // passes are used.
        if (tries == 1 && r == kNoAnswer) {
            result = kNoAnswer;
            continue;
        }
        kalen::VersionInfo info;
        const kalen::VersionAnswer kind = kalen::ParseVersionAnswer(answer, &info);
        if (kind == kalen::VersionAnswer::EchoedPrompt) {
            result = kEcho;
            continue;
        }
        if (kind == kalen::VersionAnswer::Empty) {
            result = kUnexpectedAnswer;
            if (++emptyAnswers >= 3) break;
            // The value wraps to 0 at the loop's increment, so counting starts again.
            pass = (uint32_t)-1;  // the pass count starts again
            SleepMs(wait);
            continue;
        }
        // A rejected command is parsed too, because old firmware answers "get -ver" with a
        // rejection.
        if (r > 0 || r == kRejected) {
            switch (kind) {
            case kalen::VersionAnswer::Version:
                TakeVersion(info);
                result = 1;
                LogMessage(log, LogLevel::Detail, PortName(), "VerCommand found \"%s\" ver %d (%d ms)",
                           device.versionText, (int)device.version, Elapsed(start));
                break;
            // A version line without its CR is read again after 400 ms without changing the
            // result.
            case kalen::VersionAnswer::Unfinished:
                SleepMs(400);
                continue;
            case kalen::VersionAnswer::Unreadable:
                std::memcpy(device.versionText, info.text, sizeof device.versionText);
                result = kUnexpectedAnswer;
                SleepMs(400);
                continue;
            case kalen::VersionAnswer::LoaderActive:
                result = kLoaderAnswered;
                break;
            case kalen::VersionAnswer::Plus:
                continue;
            case kalen::VersionAnswer::LoaderWaiting:
                // A second '$' ends with kLoaderWaiting; the first waits 3 s for the loader and
                // asks again.
                if (result == kLoaderWaiting) break;
                result = kLoaderWaiting;
                SleepMs(3000);
                continue;
            default:
                // A rejection while result is still 1 is only retried. A rejection after any
                // failed pass (usually the first rejection) settles on old Lumo firmware.
                if (r == kRejected) {
                    if (result == 1) {
                        result = kUnexpectedAnswer;
                        SleepMs(400);
                        continue;
                    }
                    TakeOldLumo(quick, start);
                    result = 1;
                    break;
                }
                result = kUnexpectedAnswer;
                LogMessage(log, LogLevel::Detail, PortName(), "VerCommand couldn't decipher \"%s\" (%d ms)",
                           answer, Elapsed(start));
                continue;
            }
            // Leaves the loop for a version, an active loader, old firmware or a second '$'.
            break;
        }
        // With more than one try, silence ends the loop at once. Other failures keep result and
        // are retried.
        if (r == kNoAnswer) {
            result = kNoAnswer;
            break;
        }
        result = r;
    }
    // A failed check forgets the identity, so SetCapabilities and SetBaudCommand later see old
    // firmware of an unknown kind.
    if (result < 0) {
        LogMessage(log, LogLevel::Failure, PortName(), "VerCommand failed with error %d (%d ms)", result,
                   Elapsed(start));
        device.newFirmware = false;
        device.kind = kKindUnknown;
        device.kindName[0] = 0;
        device.versionText[0] = 0;
        device.version = 0;
    }
    return result;
}

// Each kind gets a base mask, and newer versions add bits; the version is major × 100 + minor × 10
// + build. A LumoZ at 1.19 gets 0x7737 | 0x80 | 0x40 | 0x8800 | 0x70000 | 0xC00000 | 0x200000 =
// 0xE7FFF7. Unknown kinds get 0x1005.
void KALEN_Protocol::SetCapabilities() {
    uint32_t c = 0;
    int v = device.version;
    switch (device.kind) {
    case kKindLumo:
        c = device.newFirmware ? 0x371F : 0x331C;
        break;
    case kKindLumoZ:
        c = 0x7737;
        if (v >= 105) c |= 0x80;
        if (v >= 108) c |= 0x40;
        if (v >= 112) c |= 0x8800;
        if (v >= 114) c |= 0x70000;
        if (v >= 118) c |= 0xC00000;
        if (v >= 119) c |= 0x200000;
        if (v >= 200) c |= 0x1000000;
        if (v >= 202) c |= 0x4000000;
        break;
    case kKindVeltris:
        c = 0x4503;
        if (v >= 105) c |= 0x80;
        if (v >= 109) c |= 0x20000;
        break;
    case kKindLumoK:
        c = 0x74BE;
        if (v >= 204) c |= 0x40000;
        break;
    case kKindCommDev:
        c = 0x3007;
        break;
    case kKindCalibrator:
        c = 0x10026;
        break;
    case kKindSendra:
        c = 0x1D3083;
        break;
    case kKindCirro:
        c = 0x5E3FFF7;
        break;
    case kKindMarlo:
        c = 0x7C3F6F7;
        break;
    default:
        c = 0x1005;
        break;
    }
    device.capabilities = c;
}

int KALEN_Protocol::SetBaudCommand(int rate) {
    uint32_t start = TickMs();
    if (!device.newFirmware) {
        LogMessage(log, LogLevel::Detail, PortName(), "SetBaudCommand: device (%s) can't change baud rate",
                   device.instrumentName);
        return kNotSupported;
    }
    int code = InstrumentBaudCode(rate);
    // A rate without a code sends code 0, while rate keeps its value for the checks below.
    if (code < 0) {
        LogMessage(log, LogLevel::Detail, PortName(), "SetBaudCommand: unsupported baud rate %d, using 9600",
                   rate);
        code = 0;
    }
    char command[32];
    snprintf(command, sizeof command, "set -baud %d\r", code);
    int result = kNoAnswer;
    for (uint32_t attempt = 0; attempt < tries; ++attempt) {
        char answer[32];
        unsigned size = sizeof answer;
        // The answer is awaited up to the 'K' of "OK".
        int r = DeviceCommand(command, 'K', 1500, answer, &size, nullptr);
        if (r == kNoAnswer) {
            // Silence when going to 9600 counts as done; for other rates it is retried, with a 1.5
            // s pause while the host is still at 9600.
            if (rate == 9600) {
                result = 1;
                break;
            }
            result = kNoAnswer;
            if (Baud() == 9600) SleepMs(1500);
            continue;
        }
        if (r < 0) {
            result = r;
            continue;
        }
        if (strstr(answer, "OK")) {
            LogMessage(log, LogLevel::Detail, PortName(), "SetBaudCommand set device baud rate to %d (%d ms)",
                       rate, Elapsed(start));
            result = 1;
            break;
        }
        // An answer without OK or a prompt is unknown and ends the tries; a prompt without OK is
        // retried.
        if (!strstr(answer, "\r>")) {
            LogMessage(log, LogLevel::Detail, PortName(), "SetBaudCommand failed: heard: %s (%d ms)", answer,
                       Elapsed(start));
            result = kUnexpectedAnswer;
            break;
        }
        result = kUnexpectedAnswer;
        LogMessage(log, LogLevel::Detail, PortName(),
                   "SetBaudCommand failed (heard prompt): trying again (%d ms)", Elapsed(start));
    }
    if (result < 0)
        LogMessage(log, LogLevel::Failure, PortName(), "SetBaudCommand failed with error %d (%d ms)", result,
                   Elapsed(start));
    // A 100 ms pause follows every outcome before the caller moves the host rate.
    SleepMs(100);
    return result;
}

namespace {

// The Tk9's channel and subchannel: their AT commands, their bit in a
// pass's errors, and their log lines.
struct Tk9Item {
    uint32_t bit;
    const char* getCommand;
    const char* setFormat;
    // The item's value in the errors sum of a pass: 1 for the channel, 2 for the subchannel. The
    // version adds 4 and the save adds 8.
    int error;
    const char* found;
    const char* missing;
    const char* setLine;
};
const Tk9Item kTk9Items[2] = {
    {kSetRch, "ATHP\r", "ATHP%X\r", 1, "Tk9Config found rch %d (%d ms)",
     "Tk9Config could not find rch (%d ms)", "Tk9Config set rch to %d (%d ms)"},
    {kSetRsch, "ATDT\r", "ATDT%X\r", 2, "Tk9Config found rsch %d (%d ms)",
     "Tk9Config could not find rsch (%d ms)", "Tk9Config set rsch to %d (%d ms)"},
};

}  // namespace

// Puts the Tk9 radio modem in AT command mode ("+++", twice at most): 1,
// or kNoRadioModem with no flags done.
int KALEN_Protocol::Tk9Enter(uint32_t* flags, uint32_t start) {
    if (!flags) return kMissingArgument;
    char answer[32];
    int code = kNoRadioModem;
    // "+++" goes without a line end. Only the failure of the last attempt is kept, and it is used
    // only for the log.
    for (int attempt = 0; attempt < 2; ++attempt) {
        unsigned size = sizeof answer;
        int r = DeviceCommand("+++", 'K', 1500, answer, &size, nullptr);
        if (r > 0 && strstr(answer, "OK")) return 1;
        code = (r < 0) ? r : kNoRadioModem;
    }
    LogMessage(log, LogLevel::Failure, PortName(), "Tk9Config failed to get into AT command mode: %d (%d ms)",
               code, Elapsed(start));
    *flags = 0;
    return kNoRadioModem;
}

// Leaves AT command mode ("ATCN") and reports the tally: its result, or
// the error of leaving.
int KALEN_Protocol::Tk9Leave(const Tk9Tally& tally, uint32_t* flags, uint32_t start) {
    char answer[32];
    unsigned size = sizeof answer;
    int r = DeviceCommand("ATCN\r", 'K', 1500, answer, &size, nullptr);
    // An answer without OK counts as kNotSupported.
    if (r > 0 && !strstr(answer, "OK")) r = kNotSupported;
    // If leaving fails, its error is returned and flags keep what was asked.
    if (r < 0) {
        LogMessage(log, LogLevel::Failure, PortName(),
                   "Tk9Config failed to get out of AT command mode: %d (%d ms)", r, Elapsed(start));
        return r;
    }
    int result = tally.result;
    // Failures after some items were done become kSomeFailed; flags then tell what was done.
    if (result < 0 || tally.errors != 0) {
        if (tally.done != 0) result = kSomeFailed;
        LogMessage(log, LogLevel::Failure, PortName(), "Tk9Config failed with error %d and %d (%d ms)",
                   result, tally.errors, Elapsed(start));
    }
    *flags = tally.done;
    SleepMs(100);
    return result;
}

int KALEN_Protocol::GetTk9Config(int32_t* channel, int32_t* subchannel, char* version, uint32_t* flags) {
    uint32_t start = TickMs();
    if (const int entered = Tk9Enter(flags, start); entered != 1) return entered;
    // What was asked is read only after entering command mode; a failed entry has set flags to 0.
    const uint32_t requested = *flags;
    Tk9Tally tally;
    int32_t* values[2] = {channel, subchannel};
    char answer[32];
    for (int i = 0; i < 2; ++i) {
        const Tk9Item& item = kTk9Items[i];
        if (!(requested & item.bit) || !values[i]) continue;
        unsigned size = sizeof answer;
        int r = DeviceCommand(item.getCommand, '\r', 1500, answer, &size, nullptr);
        unsigned long v = 0;
        if (r < 0) {
            tally.errors += item.error;
        } else if (kalen::ReadHex(answer, &v) && v <= 0x7fffffffUL) {
            *values[i] = (int32_t)v;
            tally.done |= item.bit;
            LogMessage(log, LogLevel::Detail, PortName(), item.found, (int)v, Elapsed(start));
        } else {
            LogMessage(log, LogLevel::Detail, PortName(), item.missing, Elapsed(start));
            tally.errors += item.error;
        }
    }
    // The version is read only when asked for and given a buffer.
    if ((requested & kSetRver) && version) Tk9GetVersion(version, tally, start);
    return Tk9Leave(tally, flags, start);
}

void KALEN_Protocol::Tk9GetVersion(char* version, Tk9Tally& tally, uint32_t start) {
    char answer[32];
    unsigned size = sizeof answer;
    int r = DeviceCommand("ATVR\r", '\r', 1500, answer, &size, nullptr);
    char word[9];
    if (r < 0) {
        tally.errors += 4;
    } else if (kalen::ReadWord(answer, word, 8)) {
        memcpy(version, word, sizeof word);
        LogMessage(log, LogLevel::Detail, PortName(), "Tk9Config found rver %s (%d ms)", version,
                   Elapsed(start));
        tally.done |= kSetRver;
    } else {
        LogMessage(log, LogLevel::Detail, PortName(), "Tk9Config could not find rver (%d ms)",
                   Elapsed(start));
        tally.errors += 4;
    }
}

int KALEN_Protocol::SetTk9Config(const int32_t* channel, const int32_t* subchannel, uint32_t* flags) {
    uint32_t start = TickMs();
    if (const int entered = Tk9Enter(flags, start); entered != 1) return entered;
    const uint32_t requested = *flags;
    Tk9Tally tally;
    const int32_t* values[2] = {channel, subchannel};
    char answer[32];
    char command[32];
    for (int i = 0; i < 2; ++i) {
        const Tk9Item& item = kTk9Items[i];
        if (!(requested & item.bit) || !values[i]) continue;
        // Values go out in hex: a subchannel of 4660 is sent as "ATDT1234".
        snprintf(command, sizeof command, item.setFormat, (unsigned)*values[i]);
        unsigned size = sizeof answer;
        int r = DeviceCommand(command, 'K', 1500, answer, &size, nullptr);
        if (r < 0) {
            tally.errors += item.error;
            tally.result = r;
        } else if (strstr(answer, "OK")) {
            LogMessage(log, LogLevel::Detail, PortName(), item.setLine, (int)*values[i], Elapsed(start));
            tally.done |= item.bit;
        } else {
            tally.errors += item.error;
        }
    }
    // The save runs even when no item was set. Its result replaces tally.result.
    Tk9Save(tally, start);
    return Tk9Leave(tally, flags, start);
}

// "ATWR": the modem keeps what was set.
void KALEN_Protocol::Tk9Save(Tk9Tally& tally, uint32_t start) {
    char answer[32];
    unsigned size = sizeof answer;
    int r = DeviceCommand("ATWR\r", 'K', 2000, answer, &size, nullptr);
    if (r < 0) {
        tally.errors += 8;
        tally.result = r;
    } else if (strstr(answer, "OK")) {
        LogMessage(log, LogLevel::Detail, PortName(), "Tk9Config saved configuration (%d ms)",
                   Elapsed(start));
        tally.result = 1;
    } else {
        tally.errors += 8;
    }
}

// One radio setting asked or set, tried up to the retry count. "No Radio"
// ends the tries as no radio; take reads any other answer. What an empty
// answer means differs between the commands.
void KALEN_Protocol::RadioTries(const char* command, uint32_t bit, EmptyRadioAnswer empty, char* answer,
                                unsigned capacity, RadioTally& tally,
                                const std::function<RadioTake()>& take) {
    for (uint32_t attempt = 0; attempt < tries; ++attempt) {
        unsigned size = capacity;
        const int r = DeviceCommand(command, '>', kRadioWaitMs, answer, &size, nullptr);
        // An empty answer means no radio unless the command treats it as an error. Only
        // NoRadioMissing also marks the item failed, and the tries go on.
        if (r == kEmptyAnswer && empty != EmptyRadioAnswer::Error) {
            tally.result = 0;  // an empty answer: no radio fitted
            if (empty == EmptyRadioAnswer::NoRadioMissing) tally.failed |= bit;
            continue;
        }
        // With EmptyRadioAnswer::Error an empty answer arrives here as an ordinary failure.
        if (r < 0) {
            tally.failed |= bit;
            tally.result = r;
            continue;
        }
        // "No Radio" anywhere in the answer wins before take reads it.
        const RadioTake taken = strstr(answer, "No Radio") ? RadioTake::NoRadio : take();
        if (taken == RadioTake::Done) {
            tally.done |= bit;
            // Success on a later attempt clears the failure an earlier attempt left.
            tally.failed &= ~bit;
            return;
        }
        tally.failed |= bit;
        // No radio ends the tries at once: asking again would not change it.
        if (taken == RadioTake::NoRadio) {
            tally.result = kNoRadio;
            return;
        }
    }
}

namespace {

// The radio's channel and subchannel: their commands, the largest value
// each takes, and their log lines.
struct RadioItem {
    uint32_t bit;
    const char* setFormat;
    const char* setLine;
    const char* getCommand;
    // The largest value accepted when read: the channel goes up to 6, the subchannel up to 0xFFFF.
    unsigned long limit;
    const char* found;
    const char* missing;
};
const RadioItem kRadioItems[2] = {
    {kSetRch, "set -rch %X\r", "MSRadioCommand set rch to %d (%d ms)", "get -rch\r", 6,
     "MSRadioCommand found rch %d (%d ms)", "MSRadioCommand could not find rch (%d ms)"},
    {kSetRsch, "set -rsch %X\r", "MSRadioCommand set rsch to %d (%d ms)", "get -rsch\r", 0xFFFF,
     "MSRadioCommand found rsch %d (%d ms)", "MSRadioCommand could not find rsch (%d ms)"},
};

// The value in a radio answer: after the "OK" when there is one.
const char* RadioValueStart(const char* answer) {
    const char* k = strchr(answer, 'K');
    // Two characters past the 'K' of "OK"; an answer without a 'K' is read from the start.
    return k ? kalen::Skip(k, 2) : answer;
}

// A radio version the instrument reports: four hex digits.
bool FourHexDigits(const char* word) {
    if (strlen(word) != 4) return false;
    for (int i = 0; i < 4; ++i)
        if (!isxdigit((unsigned char)word[i])) return false;
    return true;
}

}  // namespace

// An old Lumo passes "term" through to its Tk9 modem and back.
int KALEN_Protocol::ThroughTerminal(const std::function<int()>& tk9) {
    // Only an instrument known as a Lumo passes "term" through; any other gets kNoAnswer.
    if (device.kind != kKindLumo) return kNoAnswer;
    int written = 0;
    line.QSWrite("term\r", 5, &written);
    if (options.traceMode & 2) TraceText("term\r");
    // The 500 ms pauses let the modem link settle on each side of the Tk9 conversation. The
    // closing "term" ends the pass-through; its answer is not used.
    SleepMs(500);
    const int result = tk9();
    SleepMs(500);
    char answer[32];
    unsigned size = sizeof answer;
    DeviceCommand("term\r", '>', 1500, answer, &size, nullptr);
    return result;
}

// Over the radio link the channel and subchannel are those of the link: known
// from connecting, else asked of the Tk9 at this end. The version is not known.
int KALEN_Protocol::RadioOverRadio(int32_t* channel, int32_t* subchannel, char* version, uint32_t* flags) {
    if (link.radioKnown) {
        if (channel) *channel = link.radioChannel;
        if (subchannel) *subchannel = link.radioSubchannel;
        if (version) version[0] = 0;
        *flags = kSetRch | kSetRsch;
        LogMessage(log, LogLevel::Detail, PortName(),
                   "MSRadioCommand knows the RCH is %d and RSCH is %d (can't get RVER)",
                   (int)link.radioChannel, (int)link.radioSubchannel);
        return 1;
    }
    *flags = kSetRch | kSetRsch;
    int result = GetTk9Config(channel, subchannel, version, flags);
    if (version) version[0] = 0;
    LogMessage(log, LogLevel::Detail, PortName(),
               "MSRadioCommand asked the Tk9 and found the RCH is %d and RSCH is %d (can't get RVER)",
               channel ? (int)*channel : 0, subchannel ? (int)*subchannel : 0);
    return result;
}

int KALEN_Protocol::GetMSRadio(int32_t* channel, int32_t* subchannel, char* version, uint32_t* flags) {
    uint32_t start = TickMs();
    if (!flags) return kMissingArgument;
    if (!(device.capabilities & kCapRadio)) {
        *flags = 0;
        return kNotSupported;
    }
    // The checks go in order: capability, radio link, old firmware; only new firmware reaches the
    // instrument's own radio commands.
    if (link.linkType == kLinkRadio) return RadioOverRadio(channel, subchannel, version, flags);
    if (!device.newFirmware)
        return ThroughTerminal([&] { return GetTk9Config(channel, subchannel, version, flags); });

    const uint32_t requested = *flags;
    RadioTally tally;
    char answer[32];
    // The version is asked first: when it shows no radio, the channel reads below are skipped.
    if ((requested & kSetRver) && version) GetRadioVersion(version, answer, sizeof answer, tally, start);
    int32_t* values[2] = {channel, subchannel};
    for (int i = 0; i < 2; ++i) {
        const RadioItem& item = kRadioItems[i];
        int32_t* value = values[i];
        if (!(requested & item.bit) || !value || tally.result == kNoRadio) continue;
        RadioTries(item.getCommand, item.bit, EmptyRadioAnswer::NoRadioMissing, answer, sizeof answer, tally,
                   [&] {
                       unsigned long v = 0;
                       // A value above the item's limit (a channel of 7) is read again, as if it
                       // were unreadable.
                       if (!kalen::ReadHex(RadioValueStart(answer), &v) || v > item.limit)
                           return RadioTake::Again;
                       *value = (int32_t)v;
                       LogMessage(log, LogLevel::Detail, PortName(), item.found, (int)v, Elapsed(start));
                       return RadioTake::Done;
                   });
        if (tally.failed & item.bit)
            LogMessage(log, LogLevel::Detail, PortName(), item.missing, Elapsed(start));
    }
    return RadioOutcome(tally, flags, start);
}

void KALEN_Protocol::GetRadioVersion(char* version, char* answer, unsigned capacity, RadioTally& tally,
                                     uint32_t start) {
    RadioTries("get -rver\r", kSetRver, EmptyRadioAnswer::NoRadio, answer, capacity, tally, [&] {
        char word[9];
        if (!kalen::ReadWord(RadioValueStart(answer), word, 8)) return RadioTake::Again;
        if (word[0] == '0' && word[1] == '0') {
            version[0] = 0;
            return RadioTake::NoRadio;
        }
        if (!FourHexDigits(word)) return RadioTake::Again;
        memcpy(version, word, sizeof word);
        LogMessage(log, LogLevel::Detail, PortName(), "MSRadioCommand found rver %s (%d ms)", version,
                   Elapsed(start));
        return RadioTake::Done;
    });
    if (tally.failed & kSetRver)
        LogMessage(log, LogLevel::Detail, PortName(), "MSRadioCommand could not find rver (%d ms)",
                   Elapsed(start));
}

int KALEN_Protocol::SetMSRadio(const int32_t* channel, const int32_t* subchannel, uint32_t* flags) {
    uint32_t start = TickMs();
    if (!flags) return kMissingArgument;
    if (!(device.capabilities & kCapRadio)) {
        *flags = 0;
        return kNotSupported;
    }
    if (link.linkType == kLinkRadio) {
        *flags = 0;
        LogMessage(log, LogLevel::Detail, PortName(),
                   "MSRadioCommand can't set radio parameters while connected over the radio");
        // The radio link would be cut by its own settings, so nothing is sent and flags are
        // cleared.
        return kWriteRefused;
    }
    if (!device.newFirmware) return ThroughTerminal([&] { return SetTk9Config(channel, subchannel, flags); });

    const uint32_t requested = *flags;
    RadioTally tally;
    char answer[32];
    // A Lumo on new firmware answers a radio setting with two OKs; other kinds need only one.
    const char* success = (device.kind == kKindLumo) ? "OK\r\rOK" : "OK";
    const int32_t* values[2] = {channel, subchannel};
    for (int i = 0; i < 2; ++i) {
        const RadioItem& item = kRadioItems[i];
        const int32_t* value = values[i];
        if (!(requested & item.bit) || !value) continue;
        char command[32];
        snprintf(command, sizeof command, item.setFormat, (unsigned)*value);
        // EmptyRadioAnswer::Error makes an empty answer a failure of the setting.
        RadioTries(command, item.bit, EmptyRadioAnswer::Error, answer, sizeof answer, tally, [&] {
            if (!strstr(answer, success)) return RadioTake::Again;
            LogMessage(log, LogLevel::Detail, PortName(), item.setLine, (int)*value, Elapsed(start));
            return RadioTake::Done;
        });
    }
    return RadioOutcome(tally, flags, start);
}

// The end of a radio pass: what was done goes to flags; the result, or
// kSomeFailed when some of it was done.
int KALEN_Protocol::RadioOutcome(const RadioTally& tally, uint32_t* flags, uint32_t start) {
    int result = tally.result;
    // Nothing done and no radio found (result 0 or kNoRadio) is logged and returned as it is.
    // Failures after some items were done become kSomeFailed.
    if ((result == 0 || result == kNoRadio) && tally.done == 0) {
        LogMessage(log, LogLevel::Detail, PortName(), "MSRadioCommand couldn't find a radio (%d ms)",
                   Elapsed(start));
    } else if (result < 0 || tally.failed != 0) {
        if (tally.done != 0) result = kSomeFailed;
        LogMessage(log, LogLevel::Failure, PortName(),
                   "MSRadioCommand failed with error %d setting %d (%d ms)", result, (int)tally.failed,
                   Elapsed(start));
    }
    *flags = tally.done;
    return result;
}
