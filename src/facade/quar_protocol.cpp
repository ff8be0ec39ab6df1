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
const char kServiceCode[] = "*6905";

}  // namespace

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

void FreeRecords(InstRecordList* list) {
    if (!list) return;
    list->records.reset();
    list->count = 0;
}

int Quar_protocol::Exchange(const char* command, unsigned timeoutMs, char* answer, unsigned size,
                            uint32_t* elapsedMs) {
    unsigned n = size;
    unsigned elapsed = 0;
    if (answer && size) answer[0] = '\0';
    int r = protocol->DeviceCommand(command, '>', timeoutMs, answer, &n, &elapsed).Code();
    if (elapsedMs) *elapsedMs = elapsed;
    return r;
}

int Quar_protocol::QPConnect(const char* portName, uint8_t baudIndex, unsigned attempts, DeviceInfo* info) {
    if (!portName || !*portName || !info) return kQPMissingArgument;

    LinkOptions options{};
    options.serialTries = attempts;
    int r = protocol->SetOptions(&options).Code();
    if (r < 0) {
        LogMessage(log, LogLevel::Failure, kSource,
                   "QPConnect received error %d trying to configure KALEN_Prototcol", r);
        return r;
    }

    ConnectRecord connect{};
    // A longer name is refused rather than cut: a cut name opens another port.
    r = SetConnectPortName(&connect, portName).Code();
    if (r < 0) {
        LogMessage(log, LogLevel::Failure, kSource, "QPConnect received error %d trying to connect to device",
                   r);
        return r;
    }
    connect.linkType = kLinkSerial;
    connect.baudIndex = static_cast<int8_t>(baudIndex);
    InstrumentRecord scratch{};

    r = protocol->ConnectDevice(&connect).Code();
    if (r >= 0) {
        uint32_t mask = 0;
        r = protocol->GetSettings(&scratch, &mask).Code();
    }
    if (r >= 0) r = ParseVersionReply(scratch.versionText, info).Code();

    if (r > 0 && !info->updateSupported) {
        LogMessage(log, LogLevel::Failure, kSource, "QPConnect this firmware version is not supported");
        return kQPNotSupported;
    }
    if (r == CodeOf(InstrumentFailure::kNobodyListening)) {
        LogMessage(log, LogLevel::Result, kSource, "QPConnect couldn't connect.");
        return kQPNothingAnswered;
    }
    if (r == CodeOf(InstrumentFailure::kLoaderAnswered) || r == CodeOf(InstrumentFailure::kLoaderWaiting)) {
        LogMessage(log, LogLevel::Result, kSource, "QPConnect found the QuarBSL listening (%d)", r);
        return r;
    }
    if (r == CodeOf(InstrumentFailure::kUnexpectedAnswer) || r == CodeOf(InstrumentFailure::kEcho)) {
        LogMessage(log, LogLevel::Failure, kSource, "QPConnect this device must not be supported");
        return kQPNotSupported;
    }
    if (r < 0) {
        LogMessage(log, LogLevel::Failure, kSource, "QPConnect received error %d trying to connect to device",
                   r);
        return r;
    }
    settings.newFirmware = scratch.newFirmware;
    settings.kind = scratch.kind;
    settings.version = scratch.version;
    std::memcpy(settings.versionText, scratch.versionText, sizeof settings.versionText);
    settings.versionText[sizeof settings.versionText - 1] = '\0';
    deviceType = static_cast<int8_t>(info->type);
    deviceInfo = *info;
    LogMessage(log, LogLevel::Result, kSource, "QPConnect successfully connected to device");
    return r;
}

int Quar_protocol::QPLogin() {
    SleepMs(1000);
    char command[16];
    std::snprintf(command, sizeof command, "login %s", kServiceCode);
    char answer[32] = {};
    int r = 0;
    uint32_t elapsed = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Port().QSFlush(1);
        for (const char* c = command; *c; ++c) {
            int written = 0;
            Port().QSWrite(c, 1, &written);
            SleepMs(250);
        }
        SleepMs(250);
        r = Exchange("\r\n\r", 6000, answer, sizeof answer, &elapsed);
        if (r > 0 && (std::strstr(answer, "OK") || std::strstr(answer, "6905"))) {
            r = 1;
            break;
        }
        // Answered without the service code's acceptance (or not at all):
        // the settings stay locked, so this is no login.
        if (r >= 0) r = kQPLoginFailed;
    }
    if (r < 0) {
        LogMessage(log, LogLevel::Failure, kSource,
                   "QPConnect couldn't log into the device (%d ms): heard \"%s\"", int(elapsed), answer);
        r = kQPLoginFailed;
    } else {
        LogMessage(log, LogLevel::Failure, kSource, "QPConnect successfully logged into the device (%d ms)",
                   int(elapsed));
    }
    SleepMs(1000);
    return r;
}

int Quar_protocol::QPDisconnect(bool sendLogout) {
    if (deviceInfo.serviceLogin && sendLogout) {
        char answer[32];
        Exchange("logout\r", 2000, answer, sizeof answer, nullptr);
    }
    int r = protocol->DisconnectDevice(false).Code();
    SleepMs(100);
    return r;
}

int Quar_protocol::QPCheckFirmware(bool firstBoot) {
    const char* command = firstBoot ? "post -init\r" : "post\r";
    int result = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        char answer[64];
        int r = Exchange(command, 7000, answer, sizeof answer, nullptr);
        if (r > 0 && std::strstr(answer, "Code Good!")) {
            LogMessage(log, LogLevel::Result, kSource, "QPCheckFirmware: Device reports good firmware code!");
            return 1;
        }
        if (r > 0 && std::strstr(answer, "Code Corrupt!")) {
            LogMessage(log, LogLevel::Failure, kSource,
                       "QPCheckFirmware: Device reports corrupt firmware code!");
            return kQPCorruptFirmware;
        }
        if (r > 0) {
            result = kQPUnexpectedAnswer;
            LogMessage(log, LogLevel::Failure, kSource,
                       "QPCheckFirmware can't determine firmware code status");
        } else {
            result = r;
            LogMessage(log, LogLevel::Failure, kSource,
                       "QPCheckFirmware can't determine firmware code status (error %d)", r);
        }
        SleepMs(1000);
    }
    return result;
}

int Quar_protocol::QPEraseData() {
    // A logger erases by its protocol; an instrument whose update erases its
    // data confirms the erase it was asked for with "yes".
    const DeviceTypeRow* row = DeviceTypeRowOf(deviceType);
    const SettingsFamily family = row ? row->settings : SettingsFamily::None;
    if (family == SettingsFamily::Logger) return protocol->EraseData().Code();
    if (family == SettingsFamily::Instrument && row->erase) {
        char answer[32];
        uint32_t elapsed = 0;
        int r = Exchange("yes\r", 17000, answer, sizeof answer, &elapsed);
        if (r > 0) {
            if (std::strstr(answer, "OK"))
                r = 1;
            else if (std::strstr(answer, "DataFlash FAIL"))
                r = kQPMemoryFailed;
            else
                r = kQPUnexpectedAnswer;
        }
        if (r == 1)
            LogMessage(log, LogLevel::Result, kSource, "QPEraseData erased device data (%d ms)",
                       int(elapsed));
        else if (r == kQPMemoryFailed)
            LogMessage(log, LogLevel::Failure, kSource,
                       "QPEraseData failed due to a broken DataFlash (%d ms)", int(elapsed));
        else
            LogMessage(log, LogLevel::Failure, kSource, "QPEraseData failed with error %d (%d ms)", r,
                       int(elapsed));
        return r;
    }
    return kQPNotForDevice;
}

int Quar_protocol::QPCheckBattery(int32_t* percent) {
    if (!percent) return kQPMissingArgument;
    char answer[32];
    uint32_t elapsed = 0;
    int r = Exchange("get -batt\r", 2000, answer, sizeof answer, &elapsed);
    if (r <= 0) {
        *percent = -1;
        return r;
    }
    int value = 0;
    if (std::sscanf(answer, "%d", &value) == 1) {
        *percent = value;
        LogMessage(log, LogLevel::Result, kSource, "QPCheckBattery: %d%% battery (%d ms)", value,
                   int(elapsed));
        return 1;
    }
    LogMessage(log, LogLevel::Failure, kSource, "QPCheckBattery failed to parse battery power (%d ms)",
               int(elapsed));
    return kQPUnexpectedAnswer;
}

int Quar_protocol::QPSetTime() {
    if (!deviceInfo.setClock) return kQPNotForDevice;
    int outcome;
    long deviceTime = 0;
    uint32_t elapsed = 0;
    const DeviceTypeRow* row = DeviceTypeRowOf(deviceType);
    if (row && row->clock == ClockBy::Seconds) {
        const time_t now = std::time(nullptr);
        if (now == static_cast<time_t>(-1)) {
            LogMessage(log, LogLevel::Failure, kSource, "QPSetTime failed to get system time with error %d",
                       errno);
            return kQPUnexpectedAnswer;
        }
        deviceTime = static_cast<long>(now) + UtcOffsetSeconds() - 946684800L;
        char command[40];
        std::snprintf(command, sizeof command, "set -sec %ld\r", deviceTime);
        char answer[32];
        outcome = Exchange(command, 20000, answer, sizeof answer, &elapsed);
        if (outcome > 0) outcome = std::strstr(answer, "OK") ? 1 : kQPUnexpectedAnswer;
    } else {
        const uint32_t start = TickMs();
        outcome = protocol->SetDeviceTime(&deviceTime).Code();
        elapsed = TickMs() - start;
    }
    if (outcome > 0)
        LogMessage(log, LogLevel::Detail, kSource, "QPSetTime set the time to: %ld", deviceTime);
    else
        LogMessage(log, LogLevel::Detail, kSource, "QPSetTime got error %d (%d ms)", outcome, int(elapsed));
    return outcome;
}
