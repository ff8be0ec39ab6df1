// The facade object and its connect, login, disconnect and check operations.
#include "facade/quar_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "diag/quarlog.h"
#include "serial/quarserial.h"

namespace {

const char kSource[] = "Quar_protocol";
// Sent after "login " by QPLogin; the 16-byte command buffer there holds the whole command and its
// NUL.
const char kServiceCode[] = "*6905";

}  // namespace

// protocol is built on *line and sdi on protocol, so each needs the one before it already built;
// members are initialised in their declaration order, whatever the order of this list.
Quar_protocol::Quar_protocol(QuarLog* log_)
    : line(std::make_unique<QuarSerial>(log_)),
      protocol(std::make_unique<KALEN_Protocol>(log_, *line)),
      sdi(std::make_unique<QuarSDI12>(log_, protocol.get())),
      settings{},
      instInfo{},
      deviceType(0),
      deviceInfo{},
      settingsCaptured(false),
      userRecords{},
      eqnRecords{},
      log(log_),
      savedMask(0),
      uncaptured{},
      failedMask(0),
      emptyMask(0),
      failedSlots(0) {}

Quar_protocol::~Quar_protocol() = default;

// A null list is ignored; otherwise the records are released and the count zeroed, so the list
// reads as empty.
void FreeRecords(InstRecordList* list) {
    if (!list) return;
    list->records.reset();
    list->count = 0;
}

// Sends one command and passes the protocol's result through FromInstrument unchanged, so a count
// stays a count and an instrument failure keeps its number; elapsedMs may be null.
FacadeResult Quar_protocol::Exchange(const char* command, unsigned timeoutMs, char* answer, unsigned size,
                                     uint32_t* elapsedMs) {
    unsigned n = size;
    unsigned elapsed = 0;
    // Cleared first, so the callers' strstr checks find no leftover text when nothing arrives.
    if (answer && size) answer[0] = '\0';
    const InstrumentResult r = protocol->DeviceCommand(command, '>', timeoutMs, answer, &n, &elapsed);
    if (elapsedMs) *elapsedMs = elapsed;
    return FromInstrument(r);
}

FacadeResult Quar_protocol::QPConnect(const char* portName, uint8_t baudIndex, unsigned attempts,
                                      DeviceInfo* info) {
    // Both the port name and info are required; an empty name counts as missing.
    if (!portName || !*portName || !info) return FacadeFailure::kMissingArgument;

    LinkOptions options{};
    options.serialTries = attempts;
    FacadeResult r = FromInstrument(protocol->SetOptions(&options));
    if (r.Failed()) {
        LogMessage(log, LogLevel::Failure, kSource,
                   "QPConnect received error %d trying to configure KALEN_Prototcol", r.Code());
        return r;
    }

    ConnectRecord connect{};
    // A longer name is refused rather than cut: a cut name opens another port.
    r = FromInstrument(SetConnectPortName(&connect, portName));
    if (r.Failed()) {
        LogMessage(log, LogLevel::Failure, kSource, "QPConnect received error %d trying to connect to device",
                   r.Code());
        return r;
    }
    connect.linkType = kLinkSerial;
    connect.baudIndex = static_cast<int8_t>(baudIndex);
    InstrumentRecord scratch{};

    r = FromInstrument(protocol->ConnectDevice(&connect));
    if (!r.Failed()) {
        uint32_t mask = 0;
        r = FromInstrument(protocol->GetSettings(&scratch, &mask));
    }
    // Each stage runs only when the ones before it succeeded, so r holds the first failure or the
    // parsed version's result.
    if (!r.Failed()) r = FromImage(ParseVersionReply(scratch.versionText, info));

    // Tested before the failure cases: only a successful parse leaves a count above 0, and then
    // firmware without update support ends the connect as kNotSupported.
    if (r.Count() > 0 && !info->updateSupported) {
        LogMessage(log, LogLevel::Failure, kSource, "QPConnect this firmware version is not supported");
        return FacadeFailure::kNotSupported;
    }
    // This shares its number with the instrument protocol's nobody-listening failure, so that
    // failure ends here, logged only at Result level.
    if (r == FacadeFailure::kNothingAnswered) {
        LogMessage(log, LogLevel::Result, kSource, "QPConnect couldn't connect.");
        return FacadeFailure::kNothingAnswered;
    }
    if (r == FacadeFailure::kLoaderAnswered || r == FacadeFailure::kLoaderWaiting) {
        LogMessage(log, LogLevel::Result, kSource, "QPConnect found the QuarBSL listening (%d)", r.Code());
        return r;
    }
    // An answer of the wrong form or an echo of the command is reported as an unsupported device,
    // not under the number it came with.
    if (r == FacadeFailure::kUnexpectedAnswer || r == FacadeFailure::kEcho) {
        LogMessage(log, LogLevel::Failure, kSource, "QPConnect this device must not be supported");
        return FacadeFailure::kNotSupported;
    }
    if (r.Failed()) {
        LogMessage(log, LogLevel::Failure, kSource, "QPConnect received error %d trying to connect to device",
                   r.Code());
        return r;
    }
    // Copied only after every stage succeeded; the forced NUL keeps versionText a terminated
    // string even when scratch's text fills the array.
    settings.newFirmware = scratch.newFirmware;
    settings.kind = scratch.kind;
    settings.version = scratch.version;
    std::memcpy(settings.versionText, scratch.versionText, sizeof settings.versionText);
    settings.versionText[sizeof settings.versionText - 1] = '\0';
    // Kept for later calls: QPDisconnect reads deviceInfo, QPEraseData reads deviceType, and
    // QPSetTime reads both.
    deviceType = static_cast<int8_t>(info->type);
    deviceInfo = *info;
    LogMessage(log, LogLevel::Result, kSource, "QPConnect successfully connected to device");
    return r;
}

FacadeResult Quar_protocol::QPLogin() {
    SleepMs(1000);
    char command[16];
    std::snprintf(command, sizeof command, "login %s", kServiceCode);
    char answer[32] = {};
    FacadeResult r = FacadeResult::Value(0);
    uint32_t elapsed = 0;
    // Up to three attempts: each flushes the port, types the command one byte every 250 ms (about
    // 2.75 s for its 11 characters), then sends the line ends through Exchange and waits up to 6
    // s.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Port().QSFlush(1);
        for (const char* c = command; *c; ++c) {
            int written = 0;
            Port().QSWrite(c, 1, &written);
            SleepMs(250);
        }
        SleepMs(250);
        r = Exchange("\r\n\r", 6000, answer, sizeof answer, &elapsed);
        // Only an answer with a count and one of the two acceptance texts is a login; the first
        // such answer ends the loop.
        if (r.Count() > 0 && (std::strstr(answer, "OK") || std::strstr(answer, "6905"))) {
            r = FacadeResult::Done();
            break;
        }
        // Answered without the service code's acceptance (or not at all):
        // the settings stay locked, so this is no login.
        if (!r.Failed()) r = FacadeFailure::kLoginFailed;
    }
    // Any failure, an instrument failure of the last attempt included, is reported as
    // kLoginFailed, with the heard answer in the log.
    if (r.Failed()) {
        LogMessage(log, LogLevel::Failure, kSource,
                   "QPConnect couldn't log into the device (%d ms): heard \"%s\"", int(elapsed), answer);
        r = FacadeFailure::kLoginFailed;
    } else {
        // Logged at Failure level, so a success also shows in a log running at kQuietLogLevel.
        LogMessage(log, LogLevel::Failure, kSource, "QPConnect successfully logged into the device (%d ms)",
                   int(elapsed));
    }
    SleepMs(1000);
    return r;
}

FacadeResult Quar_protocol::QPDisconnect(bool sendLogout) {
    // The logout's answer and result are ignored; only the disconnect's result is returned.
    if (deviceInfo.serviceLogin && sendLogout) {
        char answer[32];
        Exchange("logout\r", 2000, answer, sizeof answer, nullptr);
    }
    const FacadeResult r = FromInstrument(protocol->DisconnectDevice(false));
    SleepMs(100);
    return r;
}

FacadeResult Quar_protocol::QPCheckFirmware(bool firstBoot) {
    // Up to three attempts of up to 7 s each; "Code Good!" or "Code Corrupt!" ends the check at
    // once.
    const char* command = firstBoot ? "post -init\r" : "post\r";
    FacadeResult result = FacadeResult::Value(0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        char answer[64];
        const FacadeResult r = Exchange(command, 7000, answer, sizeof answer, nullptr);
        if (r.Count() > 0 && std::strstr(answer, "Code Good!")) {
            LogMessage(log, LogLevel::Result, kSource, "QPCheckFirmware: Device reports good firmware code!");
            return FacadeResult::Done();
        }
        if (r.Count() > 0 && std::strstr(answer, "Code Corrupt!")) {
            LogMessage(log, LogLevel::Failure, kSource,
                       "QPCheckFirmware: Device reports corrupt firmware code!");
            return FacadeFailure::kCorruptFirmware;
        }
        // Any other answer makes the result kUnexpectedAnswer, and no answer keeps the exchange's
        // own result; the last attempt's outcome is returned after the one-second pause that
        // follows every attempt.
        if (r.Count() > 0) {
            result = FacadeFailure::kUnexpectedAnswer;
            LogMessage(log, LogLevel::Failure, kSource,
                       "QPCheckFirmware can't determine firmware code status");
        } else {
            result = r;
            LogMessage(log, LogLevel::Failure, kSource,
                       "QPCheckFirmware can't determine firmware code status (error %d)", r.Code());
        }
        SleepMs(1000);
    }
    return result;
}

FacadeResult Quar_protocol::QPEraseData() {
    // A logger erases by its protocol; an instrument whose update erases its
    // data confirms the erase it was asked for with "yes".
    const DeviceTypeRow* row = DeviceTypeRowOf(deviceType);
    // A type without a row counts as no family and ends in kNotForDevice.
    const SettingsFamily family = row ? row->settings : SettingsFamily::None;
    if (family == SettingsFamily::Logger) return FromInstrument(protocol->EraseData());
    // row is not null here, since only a found row gives the Instrument family.
    if (family == SettingsFamily::Instrument && row->erase) {
        char answer[32];
        uint32_t elapsed = 0;
        FacadeResult r = Exchange("yes\r", 17000, answer, sizeof answer, &elapsed);
        // A failure, or a result without a count, is kept as it came and logged with its number.
        if (r.Count() > 0) {
            if (std::strstr(answer, "OK"))
                r = FacadeResult::Done();
            else if (std::strstr(answer, "DataFlash FAIL"))
                r = FacadeFailure::kMemoryFailed;
            else
                r = FacadeFailure::kUnexpectedAnswer;
        }
        if (r == FacadeResult::Done())
            LogMessage(log, LogLevel::Result, kSource, "QPEraseData erased device data (%d ms)",
                       int(elapsed));
        else if (r == FacadeFailure::kMemoryFailed)
            LogMessage(log, LogLevel::Failure, kSource,
                       "QPEraseData failed due to a broken DataFlash (%d ms)", int(elapsed));
        else
            LogMessage(log, LogLevel::Failure, kSource, "QPEraseData failed with error %d (%d ms)", r.Code(),
                       int(elapsed));
        return r;
    }
    return FacadeFailure::kNotForDevice;
}

FacadeResult Quar_protocol::QPCheckBattery(int32_t* percent) {
    if (!percent) return FacadeFailure::kMissingArgument;
    char answer[32];
    uint32_t elapsed = 0;
    const FacadeResult r = Exchange("get -batt\r", 2000, answer, sizeof answer, &elapsed);
    // A count of 0 covers both a failure and an empty result; percent is then -1 and the result is
    // passed on.
    if (r.Count() == 0) {
        *percent = -1;
        return r;
    }
    int value = 0;
    // The answer's leading integer is the percentage: "87" gives 87.
    if (std::sscanf(answer, "%d", &value) == 1) {
        *percent = value;
        LogMessage(log, LogLevel::Result, kSource, "QPCheckBattery: %d%% battery (%d ms)", value,
                   int(elapsed));
        return FacadeResult::Done();
    }
    LogMessage(log, LogLevel::Failure, kSource, "QPCheckBattery failed to parse battery power (%d ms)",
               int(elapsed));
    return FacadeFailure::kUnexpectedAnswer;
}

FacadeResult Quar_protocol::QPSetTime() {
    if (!deviceInfo.setClock) return FacadeFailure::kNotForDevice;
    FacadeResult outcome = FacadeResult::Value(0);
    long deviceTime = 0;
    uint32_t elapsed = 0;
    const DeviceTypeRow* row = DeviceTypeRowOf(deviceType);
    // A seconds clock gets the system time plus UtcOffsetSeconds(), less a fixed base, in one set
    // command with 20 s to answer; any other device is set through the protocol layer.
    if (row && row->clock == ClockBy::Seconds) {
        const time_t now = std::time(nullptr);
        // A failing system clock is reported as kUnexpectedAnswer, with errno in the log.
        if (now == static_cast<time_t>(-1)) {
            LogMessage(log, LogLevel::Failure, kSource, "QPSetTime failed to get system time with error %d",
                       errno);
            return FacadeFailure::kUnexpectedAnswer;
        }
        deviceTime = static_cast<long>(now) + UtcOffsetSeconds() - 946684800L;
        char command[40];
        std::snprintf(command, sizeof command, "set -sec %ld\r", deviceTime);
        char answer[32];
        outcome = Exchange(command, 20000, answer, sizeof answer, &elapsed);
        if (outcome.Count() > 0)
            outcome = std::strstr(answer, "OK") ? FacadeResult::Done() : FacadeFailure::kUnexpectedAnswer;
    } else {
        const uint32_t start = TickMs();
        outcome = FromInstrument(protocol->SetDeviceTime(&deviceTime));
        elapsed = TickMs() - start;
    }
    // Both outcomes are logged only at Detail level; any result without a count takes the error
    // line.
    if (outcome.Count() > 0)
        LogMessage(log, LogLevel::Detail, kSource, "QPSetTime set the time to: %ld", deviceTime);
    else
        LogMessage(log, LogLevel::Detail, kSource, "QPSetTime got error %d (%d ms)", outcome.Code(),
                   int(elapsed));
    return outcome;
}
