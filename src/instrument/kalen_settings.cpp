// Instrument settings: the get/set commands, the settings pass, the clock
// and the data erase.
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "diag/quarlog.h"
#include "instrument/kalen_answers.h"
#include "instrument/kalen_protocol.h"
#include "instrument/kalen_text.h"

namespace {

// Seconds from the Unix epoch to the clock's epoch: a Unix time minus this gives the seconds since
// 2000 the instrument's clock counts.
constexpr long kEpoch2000 = 946684800L;  // 2000-01-01 00:00:00 UTC in Unix time

// Milliseconds since start on the TickMs clock; the unsigned subtraction still gives the right
// short interval when the tick counter has wrapped between the two readings.
int Elapsed(uint32_t start) { return (int)(TickMs() - start); }

}  // namespace

// --- shared exchanges -------------------------------------------------------

const char* KALEN_Protocol::NewOrOld(const char* newText, const char* oldText) const {
    // The acknowledgement or command text by firmware generation: for example, set commands check
    // for "OK" on new firmware but only for the CR and prompt on old firmware.
    return device.newFirmware ? newText : oldText;
}

// Every set goes through here: it waits up to 1500 ms for the '>' prompt and counts it a success
// when okText appears anywhere in the answer, which is then discarded.
int KALEN_Protocol::SetExchange(const char* command, const char* okText, unsigned bufferSize,
                                unsigned* elapsed) {
    char answer[128];
    // The answer goes into a local 128-byte buffer, so the size is capped at that: a bufferSize of
    // 32 stays 32 and 200 becomes 128.
    unsigned size = bufferSize > sizeof answer ? (unsigned)sizeof answer : bufferSize;
    int r = DeviceCommand(command, '>', 1500, answer, &size, elapsed);
    if (r < 0) return r;
    // A complete exchange whose answer lacks okText, for instance an error text before the prompt,
    // is kUnexpectedAnswer rather than a transport failure.
    return strstr(answer, okText) ? 1 : kUnexpectedAnswer;
}

// size is a copy, so DeviceCommand's written length never reaches the caller's bufferSize; the
// caller reads the answer as NUL-terminated text.
int KALEN_Protocol::GetExchange(const char* command, char* answer, unsigned bufferSize, unsigned* elapsed) {
    unsigned size = bufferSize;
    return DeviceCommand(command, '>', 1500, answer, &size, elapsed);
}

// One line of text as a setting value: a bare prompt after leading white space means the
// instrument holds no value (kEmptyAnswer), and a line that copies nothing is kUnexpectedAnswer.
int KALEN_Protocol::GetTextValue(const char* command, char* dest, unsigned limit, unsigned bufferSize,
                                 unsigned* elapsed) {
    char answer[128];
    if (bufferSize > sizeof answer) bufferSize = sizeof answer;
    int r = GetExchange(command, answer, bufferSize, elapsed);
    if (r < 0) return r;
    const char* p = kalen::SkipWhite(answer);
    if (*p == '>') return kEmptyAnswer;
    char value[128];
    // The value must fit the 128-byte local buffer with its terminator, so a limit of 200 becomes
    // 127.
    if (limit >= sizeof value) limit = sizeof value - 1;
    if (kalen::CopyLine(p, value, limit) == 0) return kUnexpectedAnswer;
    // Copies limit + 1 bytes whatever the line's length, so dest must have room for limit + 1
    // bytes.
    memcpy(dest, value, limit + 1);
    return 1;
}

// --- the settings pass ------------------------------------------------------

int KALEN_Protocol::SettingsPass(uint32_t requested, uint32_t pending, uint32_t* doneOut, StepFn step) {
    // done is shared with the steps through the pointer; GetSettings may already have seeded it
    // with kSetIdentity.
    uint32_t& done = *doneOut;
    // Progress counts only the caller's requested bits, not the extra ones GetSettings adds to
    // pending.
    const uint32_t total = (uint32_t)std::popcount(requested);
    int r = 0;
    int result = 1;
    uint32_t lastMask = 0;
    int savedResult = 1;
    uint32_t reconnects = 0;
    for (;;) {
        uint32_t remaining = (uint32_t)std::popcount(pending);
        // Because pending can hold more bits than were requested, remaining may exceed total;
        // progress is then clamped to 0. For example, total 2 with 3 pending bits gives 0.
        uint32_t progress = total > remaining ? total - remaining : 0;
        if (options.progressEnabled && !ProgressHook(total, progress, 1)) {
            LogMessage(log, LogLevel::Detail, PortName(),
                       "DeviceSettings canceled by user after getting %d of %d settings", (int)progress,
                       (int)total);
            // A cancelled pass still sends phase 2 so the host can close its progress display.
            ProgressHook(total, progress, 2);
            return kCancelled;
        }
        // r is the previous step's result. These three failures end the pass at once and are
        // returned as they are instead of being folded into kSomeFailed.
        if (r == kEcho || r == kRelayActive || r == kNoName) {
            result = r;
            break;
        }
        // Any other failure marks the pass partly failed and goes on with the next step after a
        // 100 ms pause.
        if (r < 0) {
            result = kSomeFailed;
            SleepMs(100);
        }
        bool rerun = false;
        // When a step went unanswered: after a fresh login, pending and result go back to their
        // values before that step, so the step runs again and its failure no longer counts. When
        // LoginAgain answers 0, the pass goes on with pending as it stands.
        if (r == kNoAnswer) {
            const int login = LoginAgain(&reconnects);
            if (login < 0) {
                result = kNoAnswer;
                break;
            }
            if (login > 0) {
                pending = lastMask;
                result = savedResult;
            }
            rerun = true;
        }
        if (!rerun) {
            // The pass ends when nothing is pending, or when the last step left pending unchanged.
            // That happens, for example, when RunStep returned 0 because only bits without a step
            // remain; without this check the loop would never end.
            if (pending == 0 || pending == lastMask) break;
            // Snapshot taken before each step, restored by the relogin rerun above.
            lastMask = pending;
            savedResult = result;
            // A step that made progress resets the reconnect count, so the tries limit applies to
            // each stuck step rather than to the whole pass.
            reconnects = 0;
        }
        bool tooOld = false;
        r = (this->*step)(&pending, &done, &tooOld);
        // Only GetSettingsStep sets tooOld, after VerCommand reports kTooOld; the pass then
        // returns without a finished progress call or any results.
        if (tooOld) {
            LogMessage(log, LogLevel::Detail, PortName(),
                       "DeviceSettings: old VaultCell model 007 not supported");
            return kTooOld;
        }
    }
    // A pass with no failure that served none of a non-empty request reports kNotSupported.
    if (done == 0 && result == 1 && requested != 0) result = kNotSupported;
    return result;
}

// After the instrument stopped answering in a settings pass: 1 when it was
// logged in again (the last step runs again), 0 to try once more, or
// kNoAnswer when the tries are spent, the link is the radio or nobody listens.
int KALEN_Protocol::LoginAgain(uint32_t* reconnects) {
    // The count of tries bounds the relogins; over a radio link there is no relogin at all.
    if (*reconnects >= tries || link.linkType == kLinkRadio) return kNoAnswer;
    ++*reconnects;
    const int login = DeviceLogin(link.instrumentName, &link.baudIndex);
    if (login > 0) {
        LogMessage(log, LogLevel::Detail, "******", "DeviceSettings re-connected to device");
        return 1;
    }
    // Nobody listening ends the pass with kNoAnswer; any other login failure answers 0 and lets
    // the pass try once more.
    return login == kNobodyListening ? kNoAnswer : 0;
}

// Null arguments return before anything is sent.
int KALEN_Protocol::GetSettings(InstrumentRecord* record, uint32_t* mask) {
    if (!record || !mask) return kMissingArgument;
    uint32_t pending = *mask;
    uint32_t done = 0;
    // The identity is read first whenever no version is known yet; otherwise it counts as done
    // already.
    if (device.version == 0)
        pending |= kSetIdentity;
    else
        done |= kSetIdentity;
    // GetRadio needs the trait to tell whether a radio modem is fitted, so an unknown trait is
    // read first in the same pass.
    if ((pending & kSetRadio) && !(device.validMask & kSetTrait)) pending |= kSetTrait;
    // Cleared so that only this pass's empty answers remain.
    emptySettings = 0;
    const int result = SettingsPass(*mask, pending, &done, &KALEN_Protocol::GetSettingsStep);
    // A pass cut short reports nothing.
    if (result == kCancelled || result == kTooOld) return result;
    *mask = done;
    device.validMask |= done;
    *record = device;
    return FinishSettings(*mask, result);
}

// The set commands take their values from device, so the record is copied in first; a cancelled
// pass leaves device already replaced.
int KALEN_Protocol::SetSettings(InstrumentRecord* record, uint32_t* mask) {
    if (!record || !mask) return kMissingArgument;
    device = *record;
    uint32_t done = 0;
    const uint32_t requested = *mask;
    // Every requested bit starts pending. The identity bit is skipped by SetSettingsStep without
    // being counted as done.
    const int result = SettingsPass(requested, requested, &done, &KALEN_Protocol::SetSettingsStep);
    if (result == kCancelled || result == kTooOld) return result;
    *mask = done;
    return FinishSettings(requested, result);
}

// Reports phase 2 with done equal to total whatever the result, then passes the result through.
int KALEN_Protocol::FinishSettings(uint32_t requested, int result) {
    const uint32_t total = (uint32_t)std::popcount(requested);
    if (options.progressEnabled) ProgressHook(total, total, 2);
    return result;
}

namespace {

// One step of the settings pass after the identity: the bits it serves and
// the commands that get and set them. bits comes in as the step's pending
// bits; a step that reports its own bits leaves in it those it did.
using R = InstrumentRecord;
using P = KALEN_Protocol;
using StepCommand = int (*)(P& p, R& d, uint32_t* bits);

// A row of the settings table: get and set act on the protocol's device record. reportsBits means
// the command trims bits itself, and what it leaves there counts as done even when it fails.
struct SettingsStep {
    uint32_t bits;
    StepCommand get;
    StepCommand set;
    // Only latitude, longitude and site set this flag: a failed read clears their valid bits in
    // device.validMask.
    bool forgetOnFailure;  // a failed read leaves the value unknown
    bool reportsBits;
};

// A trait that rules out a radio gives kNoRadioModem with nothing done; an unknown trait still
// tries the radio.
int GetRadio(P& p, R& d, uint32_t* bits) {
    if (p.HasRadioModem() == P::Modem::kAbsent) {
        *bits = 0;
        return P::kNoRadioModem;
    }
    // GetMSRadio both reads the flags asked for and returns those it did; the mask then drops any
    // bits outside kSetRadio.
    int r = p.GetMSRadio(&d.rch, &d.rsch, d.rver, bits);
    *bits &= kSetRadio;
    return r;
}

int SetRadio(P& p, R& d, uint32_t* bits) {
    // Unlike the get, the set does not check the trait before talking to the radio.
    int r = p.SetMSRadio(&d.rch, &d.rsch, bits);
    *bits &= kSetRadio;
    return r;
}

// The field of the record a command takes: a value, or an array's first element.
template <class T>
T* FieldPtr(T& value) {
    // Scalar fields are passed by address.
    return &value;
}
template <class T, std::size_t N>
T* FieldPtr(T (&values)[N]) {
    // An array field such as a name buffer decays to its first element, so the same Step template
    // serves text and numeric settings.
    return values;
}

// A step of one value: the field of the record and its get and set.
template <auto Field, auto Get, auto Set>
constexpr SettingsStep Step(uint32_t bit, bool forgetOnFailure) {
    // The lambdas capture nothing, so they convert to plain function pointers. They ignore bits,
    // so RunStep counts the step's whole bit as done only when the command returns a positive
    // result.
    return {bit, [](P& p, R& d, uint32_t*) { return (p.*Get)(FieldPtr(d.*Field)); },
            [](P& p, R& d, uint32_t*) { return (p.*Set)(FieldPtr(d.*Field)); }, forgetOnFailure, false};
}

// In the order the pass runs them.
const SettingsStep kSettingsSteps[] = {
    Step<&R::instrumentName, &P::GetName, &P::SetName>(kSetName, false),
    Step<&R::deviceId, &P::GetDeviceID, &P::SetDeviceID>(kSetDeviceId, false),
    Step<&R::reportMode, &P::GetReport, &P::SetReport>(kSetReportMode, false),
    Step<&R::depth, &P::GetDepth, &P::SetDepth>(kSetDepth, false),
    Step<&R::latitude, &P::GetLatitude, &P::SetLatitude>(kSetLatitude, true),
    Step<&R::longitude, &P::GetLongitude, &P::SetLongitude>(kSetLongitude, true),
    Step<&R::timeZone, &P::GetTimeZone, &P::SetTimeZone>(kSetTimeZone, false),
    Step<&R::site, &P::GetSite, &P::SetSite>(kSetSite, true),
    Step<&R::serialNumber, &P::GetSN, &P::SetSN>(kSetSerialNumber, false),
    Step<&R::wake, &P::GetWake, &P::SetWake>(kSetWake, false),
    Step<&R::padc, &P::GetPADC, &P::SetPADC>(kSetPadc, false),
    Step<&R::ports, &P::GetPorts, &P::SetPorts>(kSetPorts, false),
    Step<&R::trait, &P::GetTrait, &P::SetTrait>(kSetTrait, false),
    Step<&R::rmode, &P::GetRmode, &P::SetRmode>(kSetRmode, false),
    {kSetRadio, GetRadio, SetRadio, false, true},
    Step<&R::dataParameter, &P::GetDataParameter, &P::SetDataParameter>(kSetDataParameter, false),
    Step<&R::quarBuild, &P::GetQuarBuild, &P::SetQuarBuild>(kSetQuarBuild, false),
    {kSetAdc30, [](P& p, R& d, uint32_t*) { return p.GetADCcal(1, d.adc30Slopes, d.adc30Offsets); },
     [](P& p, R& d, uint32_t*) { return p.SetADCcal(1, d.adc30Slopes, d.adc30Offsets); }, false, false},
    {kSetAdc15, [](P& p, R& d, uint32_t*) { return p.GetADCcal(2, d.adc15Slopes, d.adc15Offsets); },
     [](P& p, R& d, uint32_t*) { return p.SetADCcal(2, d.adc15Slopes, d.adc15Offsets); }, false, false},
    Step<&R::apn, &P::GetAPN, &P::SetAPN>(kSetApn, false),
    Step<&R::apnUser, &P::GetAPNUser, &P::SetAPNUser>(kSetApnUser, false),
    Step<&R::apnPassword, &P::GetAPNPasswd, &P::SetAPNPasswd>(kSetApnPassword, false),
    Step<&R::authKey, &P::GetAuthKey, &P::SetAuthKey>(kSetAuthKey, false),
    Step<&R::host, &P::GetHost, &P::SetHost>(kSetHost, false),
    Step<&R::ipPort, &P::GetIPPort, &P::SetIPPort>(kSetIpPort, false),
};

// The first row in table order with any pending bit; bits that no row serves, such as
// kSetIdentity, never match, and nullptr means only such bits remain.
const SettingsStep* FirstStep(uint32_t pending) {
    for (const SettingsStep& step : kSettingsSteps)
        if (pending & step.bits) return &step;
    return nullptr;
}

// Runs the first step of pending with one of its commands; stepBits
// receives the bits the step serves.
int RunStep(P& p, StepCommand SettingsStep::*command, uint32_t* pending, uint32_t* done, uint32_t* stepBits) {
    const SettingsStep* step = FirstStep(*pending);
    // Returning 0 with pending unchanged lets SettingsPass see no progress and stop.
    if (!step) return 0;  // only bits without a step are left
    *stepBits = step->bits;
    // Only the requested subset of the step's bits is offered to commands that report their own
    // bits.
    uint32_t bits = *pending & step->bits;
    // The commands act on the protocol's device record, not on the caller's.
    const int r = (step->*command)(p, p.device, &bits);
    *pending &= ~step->bits;
    if (r > 0 || step->reportsBits) *done |= bits;
    if (r < 0 && step->forgetOnFailure) p.device.validMask &= ~step->bits;
    return r;
}

}  // namespace

// The identity is served first, then old firmware's show command, then the table.
int KALEN_Protocol::GetSettingsStep(uint32_t* pendingIn, uint32_t* doneIn, bool* tooOld) {
    uint32_t& pending = *pendingIn;
    uint32_t& done = *doneIn;
    const InstrumentRecord& d = device;
    if (pending & kSetIdentity) {
        // A known kind, new firmware, version text and version skip VerCommand and count as
        // success. d refers to device, so the newFirmware test below sees what VerCommand learned.
        int r = (d.kind && d.newFirmware && d.versionText[0] && d.version) ? 1 : VerCommand(false);
        if (d.newFirmware) {
            pending &= ~kSetIdentity;
            if (r > 0) done |= kSetIdentity;
            return r;
        }
        // On old firmware VerCommand also yields name, wake interval and rmode, which count as
        // done. The serial number is dropped unread.
        pending &= ~(kSetName | kSetSerialNumber | kSetIdentity | kSetWake | kSetRmode);
        if (r > 0) done |= kSetName | kSetIdentity | kSetWake | kSetRmode;
        if (r == kTooOld) *tooOld = true;
        return r;
    }
    // Old firmware with its identity already known gets name, wake and rmode in one show exchange.
    // The serial number is again dropped, and the identity counts as done on success.
    if (!d.newFirmware && (pending & (kSetName | kSetWake | kSetRmode))) {
        int r = ParseShowCommand(nullptr);
        pending &= ~(kSetName | kSetSerialNumber | kSetWake | kSetRmode);
        if (r > 0) done |= kSetName | kSetIdentity | kSetWake | kSetRmode;
        return r;
    }
    uint32_t stepBits = 0;
    const int r = RunStep(*this, &SettingsStep::get, pendingIn, doneIn, &stepBits);
    // An empty answer is remembered by the step's bits, so callers can tell "no value" from a
    // refused command.
    if (r == kEmptyAnswer) emptySettings |= stepBits;
    return r;
}

// Returning 0 is no failure, so the pass moves on without marking the identity done.
int KALEN_Protocol::SetSettingsStep(uint32_t* pending, uint32_t* done, bool*) {
    // The identity is the instrument's own: nothing to set.
    if (*pending & kSetIdentity) {
        *pending &= ~kSetIdentity;
        return 0;
    }
    uint32_t stepBits = 0;
    return RunStep(*this, &SettingsStep::set, pending, done, &stepBits);
}

// --- the get/set family -----------------------------------------------------

int KALEN_Protocol::CommandFailed(const char* name, int r, uint32_t start) {
    // Logs only failures and returns r unchanged, so callers can end with return
    // CommandFailed(...).
    if (r < 0)
        LogMessage(log, LogLevel::Failure, PortName(), "%s failed with error %d (%d ms)", name, r,
                   Elapsed(start));
    return r;
}

int KALEN_Protocol::GetName(char* name) {
    uint32_t start = TickMs();
    if (!name) return kMissingArgument;
    char answer[32];
    // The answer is capped at 32 bytes; ParseNameAnswer pulls the name out of it.
    int r = GetExchange("get -i\r", answer, sizeof answer, nullptr);
    // An instrument with no name answers with an empty answer. This returns kNoName without the
    // failure log, and kNoName ends a settings pass at once.
    if (r == kEmptyAnswer) return kNoName;
    if (r > 0) {
        if (kalen::ParseNameAnswer(answer, name)) {
            LogMessage(log, LogLevel::Detail, PortName(), "NameCommand found device named \"%s\" (%d ms)",
                       name, Elapsed(start));
            r = 1;
        } else {
            LogMessage(log, LogLevel::Detail, PortName(), "NameCommand couldn't find device name (%d ms)",
                       Elapsed(start));
            r = kUnexpectedAnswer;
        }
    }
    return CommandFailed("NameCommand", r, start);
}

int KALEN_Protocol::SetName(const char* name) {
    uint32_t start = TickMs();
    if (!name) return kMissingArgument;
    // An illegal name never reaches the instrument; CheckDeviceName's own code is returned.
    int check = CheckDeviceName(name);
    if (check != 1) {
        LogMessage(log, LogLevel::Failure, PortName(),
                   "NameCommand: \"%s\" is an illegal device name (error %d)", name, check);
        return check;
    }
    char command[32];
    snprintf(command, sizeof command, "set -i %s\r", name);
    int r = SetExchange(command, NewOrOld("OK", "\r>"), 32, nullptr);
    if (r > 0)
        LogMessage(log, LogLevel::Detail, PortName(), "NameCommand set device name to \"%s\" (%d ms)", name,
                   Elapsed(start));
    return CommandFailed("NameCommand", r, start);
}

int KALEN_Protocol::GetSN(char* serial) {
    uint32_t start = TickMs();
    if (!serial) return kMissingArgument;
    int r = kUnexpectedAnswer;
    // Up to tries exchanges, moving on after any failure; r keeps the last failure. A tries value
    // of 0 sends nothing and returns kUnexpectedAnswer.
    for (uint32_t attempt = 0; attempt < tries; ++attempt) {
        char answer[32];
        r = GetExchange("get -sn\r", answer, sizeof answer, nullptr);
        if (r < 0) continue;
        char value[16];
        // The text after the first CR holds the value, up to 15 characters; a bare prompt there
        // means no serial number.
        const char* p = kalen::AfterFirstCR(answer);
        if (*p == '>' || kalen::CopyLine(p, value, 15) == 0) {
            r = kUnexpectedAnswer;
            continue;
        }
        // Copies all 16 bytes of value, so serial must hold 16.
        memcpy(serial, value, sizeof value);
        LogMessage(log, LogLevel::Detail, PortName(), "SNCommand found device serial number \"%s\" (%d ms)",
                   serial, Elapsed(start));
        r = 1;
        break;
    }
    return CommandFailed("SNCommand", r, start);
}

int KALEN_Protocol::SetSN(const char* serial) {
    uint32_t start = TickMs();
    if (!serial) return kMissingArgument;
    // Old firmware cannot set the serial number; %.15s below keeps it to the 15 characters GetSN
    // reads.
    if (!device.newFirmware) return kNotSupported;
    char command[40];
    snprintf(command, sizeof command, "set -sn %.15s\r", serial);
    int r = SetExchange(command, "OK", 32, nullptr);
    if (r > 0)
        LogMessage(log, LogLevel::Detail, PortName(), "SNCommand set device serial number to \"%s\" (%d ms)",
                   serial, Elapsed(start));
    return CommandFailed("SNCommand", r, start);
}

int KALEN_Protocol::GetTrait(int32_t* trait) {
    uint32_t start = TickMs();
    if (!trait) return kMissingArgument;
    int r = 1;
    // Four sources: a fixed radio trait for Veltris, the instrument's own "get -trait", no radio
    // when it lacks the radio capability, and otherwise the link or the radio itself.
    if (device.kind == kKindVeltris) {
        *trait = kTraitKnown | kTraitRadio;
        LogMessage(log, LogLevel::Detail, PortName(), "TraitCommand: set trait to %d for Veltris",
                   (int)*trait);
    } else if (device.capabilities & kCapTraitGet) {
        char answer[32];
        r = GetExchange("get -trait\r", answer, sizeof answer, nullptr);
        long x = 0;
        if (r > 0 && kalen::ReadLong(answer, &x) && x >= 0 && x <= 255) {
            *trait = (int32_t)((255 - x) | kTraitKnown);
            LogMessage(log, LogLevel::Detail, PortName(), "TraitCommand: found %d (%d ms)", (int)*trait,
                       Elapsed(start));
            r = 1;
        } else if (r > 0) {
            r = kUnexpectedAnswer;
        }
    } else if (!(device.capabilities & kCapRadio)) {
        *trait = kTraitKnown;
    } else if (link.linkType == kLinkRadio) {
        *trait = kTraitKnown | kTraitRadio;
        LogMessage(log, LogLevel::Detail, PortName(), "TraitCommand (emulated): knows %d", (int)*trait);
    } else {
        r = TraitFromRadio(trait);
    }
    return CommandFailed("TraitCommand", r, start);
}

// The trait of an instrument that cannot be asked for it: a radio version
// means a radio is fitted.
int KALEN_Protocol::TraitFromRadio(int32_t* trait) {
    // Asks only for the radio version; flags keeps kSetRver when a version came back.
    uint32_t flags = kSetRver;
    char version[9] = {0};
    int m = GetMSRadio(nullptr, nullptr, version, &flags);
    *trait = (flags & kSetRver) ? (kTraitKnown | kTraitRadio) : kTraitKnown;
    // When the radio fails, the trait is still set, as known without a radio, but 0 means nothing
    // done: it is not logged as a failure and not counted done.
    if (m < 0) return 0;
    LogMessage(log, LogLevel::Detail, PortName(), "TraitCommand (emulated): found %d", (int)*trait);
    return 1;
}

int KALEN_Protocol::SetTrait(const int32_t* trait) {
    uint32_t start = TickMs();
    if (!trait) return kMissingArgument;
    int r;
    // A trait without kTraitKnown cannot be written, and instruments without the extended
    // capability refuse the write.
    if (!(*trait & kTraitKnown)) {
        r = kOutOfRange;
    } else if (!(device.capabilities & kCapExtended)) {
        r = kWriteRefused;
    } else {
        char command[32];
        // Sends the complement of the low byte, the inverse of GetTrait: low byte 5 goes out as
        // 250.
        snprintf(command, sizeof command, "set -trait %d\r", (int)(~*trait & 0xFF));
        r = SetExchange(command, "OK", 32, nullptr);
        if (r > 0)
            LogMessage(log, LogLevel::Detail, PortName(), "TraitCommand set trait to %d (%d ms)", (int)*trait,
                       Elapsed(start));
    }
    return CommandFailed("TraitCommand", r, start);
}

// The command word of an ADC calibration range: "-adc30" (1) or "-adc15" (2).
static const char* AdcRangeName(int range) { return range == 1 ? "-adc30" : range == 2 ? "-adc15" : nullptr; }

// Like CommandFailed, but names the ADC range in the log.
int KALEN_Protocol::AdcCalFailed(const char* name, int r, uint32_t start) {
    if (r < 0)
        LogMessage(log, LogLevel::Failure, PortName(), "ADCcalCommand (%s) failed with error %d (%d ms)",
                   name, r, Elapsed(start));
    return r;
}

int KALEN_Protocol::SetADCcal(int range, const uint8_t* slopes, const uint8_t* offsets) {
    uint32_t start = TickMs();
    if (!slopes || !offsets) return kMissingArgument;
    if (!(device.capabilities & kCapAdcCal)) return kNotSupported;
    const char* name = AdcRangeName(range);
    if (!name) return kOutOfRange;
    char command[96];
    unsigned sum = 0;
    // The last number is a checksum of the factors modulo 256. The short form has one pair: slope
    // 200 and offset 100 give 300 mod 256 = 44, sent as "set -adc30 200 100 44".
    if (device.capabilities & kCapAdcShort) {
        sum = (slopes[0] + offsets[0]) % 256u;
        snprintf(command, sizeof command, "set %s %u %u %u\r", name, slopes[0], offsets[0], sum);
    } else {
        // The long form sends five slope and offset pairs, interleaved, and their sum modulo 256.
        for (int i = 0; i < 5; ++i) sum += slopes[i] + offsets[i];
        sum %= 256u;
        snprintf(command, sizeof command, "set %s %u %u %u %u %u %u %u %u %u %u %u\r", name, slopes[0],
                 offsets[0], slopes[1], offsets[1], slopes[2], offsets[2], slopes[3], offsets[3], slopes[4],
                 offsets[4], sum);
    }
    char answer[128];
    unsigned size = sizeof answer;
    int r = DeviceCommand(command, '>', 1500, answer, &size, nullptr);
    // An answer without "OK" after a complete exchange is kUnexpectedAnswer.
    if (r > 0 && strstr(answer, "OK")) {
        LogMessage(log, LogLevel::Detail, PortName(),
                   "ADCcalCommand set %s %u %u %u %u %u %u %u %u %u %u %u (%d ms)", name, slopes[0],
                   offsets[0], slopes[1], offsets[1], slopes[2], offsets[2], slopes[3], offsets[3], slopes[4],
                   offsets[4], sum, Elapsed(start));
        r = 1;
    } else if (r > 0) {
        r = kUnexpectedAnswer;
    }
    return AdcCalFailed(name, r, start);
}

int KALEN_Protocol::GetADCcal(int range, uint8_t* slopes, uint8_t* offsets) {
    uint32_t start = TickMs();
    if (!slopes || !offsets) return kMissingArgument;
    // The capability check and the range check both come before any exchange.
    if (!(device.capabilities & kCapAdcCal)) return kNotSupported;
    const char* name = AdcRangeName(range);
    if (!name) return kOutOfRange;
    char command[96];
    snprintf(command, sizeof command, "get %s\r", name);
    char answer[128];
    unsigned size = sizeof answer;
    int r = DeviceCommand(command, '>', 1500, answer, &size, nullptr);
    if (r > 0) r = TakeAdcCal(range, name, answer, slopes, offsets, start);
    return AdcCalFailed(name, r, start);
}

// The factors of a "get -adc.." answer into slopes and offsets: 1, or
// kNotSupported when they are no valid calibration, kUnexpectedAnswer when
// some are missing.
int KALEN_Protocol::TakeAdcCal(int range, const char* name, const char* answer, uint8_t* slopes,
                               uint8_t* offsets, uint32_t start) {
    unsigned long long v[11];
    int count = 0;
    const char* p = answer;
    while (count < 11 && kalen::ReadUnsigned(p, &v[count], &p)) ++count;
    const int n = (device.capabilities & kCapAdcShort) ? 1 : 5;
    // The short form needs exactly 3 numbers and the long form 11; otherwise slopes and offsets
    // are left unchanged.
    if (count != 2 * n + 1) {
        LogMessage(log, LogLevel::Detail, PortName(),
                   "ADCcalCommand only found %d of %d cal %s factors (%d ms)", count, 11, name,
                   Elapsed(start));
        return kUnexpectedAnswer;
    }
    int r = 1;
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 2; ++k) {
            unsigned long long x = v[2 * i + k];
            // Each factor is stored, clamped to 255, even when invalid. A 0, or anything of 255 or
            // more, makes the calibration kNotSupported.
            uint8_t stored = x >= 255 ? 255 : (uint8_t)x;
            if (x == 0 || x >= 255) r = kNotSupported;
            (k == 0 ? slopes : offsets)[i] = stored;
        }
    }
    unsigned sum = 0;
    for (int i = 0; i < 5; ++i) sum += slopes[i] + offsets[i];
    sum %= 256u;
    unsigned long long sumRead = v[2 * n];
    // The checksum read must equal the sum of the stored factors modulo 256.
    if (sumRead != sum) r = kNotSupported;
    // A calibration that is not valid (a 0 or 255 factor, a wrong sum) is
    // none to keep: nothing of it is lost by an update.
    if (r == kNotSupported) emptySettings |= range == 1 ? kSetAdc30 : kSetAdc15;
    LogMessage(log, LogLevel::Detail, PortName(),
               "ADCcalCommand found (%s) %s %u %u %u %u %u %u %u %u %u %u %u (%d ms)",
               r < 0 ? "not valid" : "valid", name, slopes[0], offsets[0], slopes[1], offsets[1], slopes[2],
               offsets[2], slopes[3], offsets[3], slopes[4], offsets[4],
               (unsigned)(sumRead > 0xFFFFFFFFull ? 0xFFFFFFFFu : sumRead), Elapsed(start));
    return r;
}

// Until the trait carries kTraitKnown, neither answer can be given.
KALEN_Protocol::Modem KALEN_Protocol::HasRadioModem() const {
    if (!(device.trait & kTraitKnown)) return Modem::kNotKnown;
    return (device.trait & kTraitRadio) ? Modem::kFitted : Modem::kAbsent;
}

KALEN_Protocol::Modem KALEN_Protocol::HasCellModem() const {
    if (!(device.trait & kTraitKnown)) return Modem::kNotKnown;
    // Only a LumoZ with the cell trait bit counts as having a cell modem.
    return (device.kind == kKindLumoZ && (device.trait & kTraitCell)) ? Modem::kFitted : Modem::kAbsent;
}

// --- clock and data memory ----------------------------------------------------

int KALEN_Protocol::SetDeviceTime(long* value) {
    uint32_t start = TickMs();
    // Without a clock, *value becomes -1 before returning.
    if (!(device.capabilities & kCapClock)) {
        if (value) *value = -1;
        return kNotSupported;
    }
    long quarSeconds;
    struct tm fields {};
    // A given value is seconds since 2000 on the instrument's local clock. gmtime_r on the shifted
    // value splits it into fields with no time-zone shift, so the fields are the wall-clock time
    // as given.
    if (value && *value != 0) {
        quarSeconds = *value;
        time_t t = (time_t)quarSeconds + kEpoch2000;
        gmtime_r(&t, &fields);
    } else {
        errno = 0;
        time_t now = time(nullptr);
        if (now == (time_t)-1) {
            LogMessage(log, LogLevel::Failure, PortName(),
                       "DeviceTime failed to get system time with error %d", errno);
            return kUnexpectedAnswer;
        }
        // For now: local seconds since 2000 are the UTC offset plus Unix time minus the epoch, and
        // that figure is written back to the caller. localtime_r gives the matching fields.
        quarSeconds = UtcOffsetSeconds() + (long)now - kEpoch2000;
        if (value) *value = quarSeconds;
        localtime_r(&now, &fields);
    }
    // A clock that counts seconds takes a single "set -sec"; the others take "set -t" and then
    // "set -d".
    const bool seconds = (device.capabilities & kCapClockSeconds) != 0;
    // A clock whose time of day was refused is not set, whatever the date did.
    const int timeResult = seconds ? 1 : SetTimeOfDay(fields, start);
    int r = SetDate(seconds, quarSeconds, fields, start);
    // A successful date does not hide a refused time of day.
    if (r > 0 && timeResult < 0) r = timeResult;
    return TimeFailed(r, start);
}

// "set -t": 1, or what went wrong.
int KALEN_Protocol::SetTimeOfDay(const struct tm& fields, uint32_t start) {
    char command[48];
    char answer[48];
    unsigned size = sizeof answer;
    // Fields are sent unpadded: 9:05:07 goes out as "set -t 9:5:7".
    snprintf(command, sizeof command, "set -t %d:%d:%d\r", fields.tm_hour, fields.tm_min, fields.tm_sec);
    const int r = DeviceCommand(command, '>', 1500, answer, &size, nullptr);
    if (r > 0 && strstr(answer, NewOrOld("OK", "\r>"))) {
        LogMessage(log, LogLevel::Detail, PortName(), "DeviceTime set device time to %d:%02d:%02d (%d ms)",
                   fields.tm_hour, fields.tm_min, fields.tm_sec, Elapsed(start));
        return 1;
    }
    // A complete exchange without the acknowledgement is kUnexpectedAnswer; transport failures
    // keep their code.
    return r > 0 ? kUnexpectedAnswer : r;
}

// "set -sec" on a clock that counts seconds, else "set -d".
int KALEN_Protocol::SetDate(bool seconds, long quarSeconds, const struct tm& fields, uint32_t start) {
    char command[48];
    char answer[48];
    unsigned size = sizeof answer;
    if (seconds)
        snprintf(command, sizeof command, "set -sec %lu\r", (unsigned long)quarSeconds);
    else
        snprintf(command, sizeof command, "set -d %d-%d-%d\r", fields.tm_year + 1900, fields.tm_mon + 1,
                 fields.tm_mday);
    int r = DeviceCommand(command, '>', 1500, answer, &size, nullptr);
    if (r > 0) {
        // New firmware must answer "OK"; old firmware is satisfied by any answer that holds the
        // prompt.
        bool ok = strstr(answer, "OK") || (!device.newFirmware && strchr(answer, '>'));
        r = ok ? 1 : kUnexpectedAnswer;
    }
    if (r > 0 && seconds)
        LogMessage(log, LogLevel::Detail, PortName(), "DeviceTime set device quarseconds to %d (%d ms)",
                   (int)quarSeconds, Elapsed(start));
    else if (r > 0)
        LogMessage(log, LogLevel::Detail, PortName(), "DeviceTime set device date to %d-%d-%d (%d ms)",
                   fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, Elapsed(start));
    return r;
}

// Logs only failures and passes r through, as CommandFailed does.
int KALEN_Protocol::TimeFailed(int r, uint32_t start) {
    if (r < 0)
        LogMessage(log, LogLevel::Failure, PortName(), "DeviceTime failed with error %d (%d ms)", r,
                   Elapsed(start));
    return r;
}

int KALEN_Protocol::GetDeviceTime(long* value) {
    uint32_t start = TickMs();
    if (!(device.capabilities & kCapClock)) {
        if (value) *value = -1;
        return kNotSupported;
    }
    // The capability check comes before the null check, so a clockless instrument writes -1 when
    // value is given and reports kNotSupported.
    if (!value) return kMissingArgument;
    const bool seconds = (device.capabilities & kCapClockSeconds) != 0;
    char answer[48];
    unsigned size = sizeof answer;
    // The command depends on the clock: "get -sec" for seconds, "get -t" on new firmware, "time"
    // on old firmware.
    const char* get = seconds ? "get -sec\r" : device.newFirmware ? "get -t\r" : "time\r";
    // An out-of-range clock reading is reported as 0; other failures as -1.
    int r = DeviceCommand(get, '>', 3000, answer, &size, nullptr);
    // Every failed exchange is reported as kUnexpectedAnswer, not with its own code.
    if (r < 0) {
        *value = -1;
        r = kUnexpectedAnswer;
    } else {
        r = seconds ? TakeClockSeconds(answer, value, start) : TakeClockDate(answer, value, start);
    }
    return TimeFailed(r, start);
}

// A "get -sec" answer: 1, or kUnexpectedAnswer with *value 0 when the
// count is out of range.
int KALEN_Protocol::TakeClockSeconds(const char* answer, long* value, uint32_t start) {
    unsigned long long v = 0;
    if (!kalen::ReadUnsigned(answer, &v)) {
        *value = -1;
        return kUnexpectedAnswer;
    }
    // Counts above the largest 32-bit signed value give 0 rather than -1.
    if (v > 2147483647ull) {
        *value = 0;
        return kUnexpectedAnswer;
    }
    *value = (long)v;
    LogMessage(log, LogLevel::Detail, PortName(), "DeviceTime found device date/timr %ld QuarSeconds (%d ms)",
               *value, Elapsed(start));
    return 1;
}

// A "Date\Time: y-m-d h:m:s" answer in local time: 1, or kUnexpectedAnswer
// with *value 0 when the date is out of range.
int KALEN_Protocol::TakeClockDate(const char* answer, long* value, uint32_t start) {
    const char* label = strstr(answer, "Date\\Time:");
    // Parsing starts after the label when it is present, otherwise at the start of the answer.
    const char* p = label ? label + strlen("Date\\Time:") : answer;
    int y = 0, mo = 0, da = 0, h = 0, mi = 0, s = 0;
    if (sscanf(p, "%d-%d-%d %d:%d:%d", &y, &mo, &da, &h, &mi, &s) != 6) {
        *value = -1;
        return kUnexpectedAnswer;
    }
    time_t now = time(nullptr);
    struct tm nowFields {};
    localtime_r(&now, &nowFields);
    struct tm fields {};
    fields.tm_year = y - 1900;
    fields.tm_mon = mo - 1;
    fields.tm_mday = da;
    fields.tm_hour = h;
    fields.tm_min = mi;
    fields.tm_sec = s;
    // The instrument's fields are local time. The host's current daylight-saving flag is borrowed
    // so mktime reads them the same way SetDeviceTime wrote them.
    fields.tm_isdst = nowFields.tm_isdst;
    time_t t = mktime(&fields);
    if (t == (time_t)-1) {
        *value = 0;
        return kUnexpectedAnswer;
    }
    *value = UtcOffsetSeconds() + (long)t - kEpoch2000;
    LogMessage(log, LogLevel::Detail, PortName(),
               "DeviceTime found device date/time %d-%d-%d %d:%02d:%02d or %ld (%d ms)", y, mo, da, h, mi, s,
               *value, Elapsed(start));
    return 1;
}

// The erase goes only to the instrument named in device. It re-reads the name from the instrument
// first, with GetName on new firmware or the show command on old firmware, before sending "yes".
int KALEN_Protocol::EraseData() {
    uint32_t start = TickMs();
    char name[9] = {0};
    char terminator;
    int r;
    if (device.newFirmware) {
        r = GetName(name);
        terminator = '>';
    } else {
        r = ParseShowCommand(name);
        // Old firmware ends this exchange with '!' instead of the prompt.
        terminator = '!';
    }
    if (r < 0) {
        LogMessage(log, LogLevel::Failure, PortName(),
                   "EraseData failed checking the identity of device (error %d)", r);
        return kIdentityUnconfirmed;
    }
    // name is zero-filled with room for 8 characters, and the comparison covers those 8.
    if (strncmp(device.instrumentName, name, 8) != 0) {
        LogMessage(log, LogLevel::Failure, PortName(), "EraseData: Identity mismatch. Class: %s, Device: %s",
                   device.instrumentName, name);
        return kIdentityUnconfirmed;
    }
    char answer[32];
    unsigned size = sizeof answer;
    // The erase may take up to 17000 ms.
    r = DeviceCommand("yes\r", terminator, 17000, answer, &size, nullptr);
    if (r > 0) {
        if (strstr(answer, "OK")) {
            LogMessage(log, LogLevel::Detail, PortName(), "InitializeDevice erased device data (%d ms)",
                       Elapsed(start));
            r = 1;
        } else if (strstr(answer, "DataFlash FAIL")) {
            r = kMemoryBroken;
        } else {
            r = kUnexpectedAnswer;
        }
    } else if (r == kRejected || r == kLastTrySilent || r == kNoAnswer) {
        r = kMemoryBroken;
    }
    if (r == kMemoryBroken)
        LogMessage(log, LogLevel::Failure, PortName(), "EraseData failed due to a broken DataFlash (%d ms)",
                   Elapsed(start));
    else if (r < 0)
        LogMessage(log, LogLevel::Failure, PortName(), "EraseData failed with error %d (%d ms)", r,
                   Elapsed(start));
    return r;
}
