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

constexpr long kEpoch2000 = 946684800L;  // 2000-01-01 00:00:00 UTC in Unix time

int Elapsed(uint32_t start) { return (int)(TickMs() - start); }

}  // namespace

// --- shared exchanges -------------------------------------------------------

const char* KALEN_Protocol::NewOrOld(const char* newText, const char* oldText) const {
    return device.newFirmware ? newText : oldText;
}

int KALEN_Protocol::SetExchange(const char* command, const char* okText, unsigned bufferSize,
                                unsigned* elapsed) {
    char answer[128];
    unsigned size = bufferSize > sizeof answer ? (unsigned)sizeof answer : bufferSize;
    int r = DeviceCommand(command, '>', 1500, answer, &size, elapsed);
    if (r < 0) return r;
    return strstr(answer, okText) ? 1 : kUnexpectedAnswer;
}

int KALEN_Protocol::GetExchange(const char* command, char* answer, unsigned bufferSize, unsigned* elapsed) {
    unsigned size = bufferSize;
    return DeviceCommand(command, '>', 1500, answer, &size, elapsed);
}

int KALEN_Protocol::GetTextValue(const char* command, char* dest, unsigned limit, unsigned bufferSize,
                                 unsigned* elapsed) {
    char answer[128];
    if (bufferSize > sizeof answer) bufferSize = sizeof answer;
    int r = GetExchange(command, answer, bufferSize, elapsed);
    if (r < 0) return r;
    const char* p = kalen::SkipWhite(answer);
    if (*p == '>') return kEmptyAnswer;
    char value[128];
    if (limit >= sizeof value) limit = sizeof value - 1;
    if (kalen::CopyLine(p, value, limit) == 0) return kUnexpectedAnswer;
    memcpy(dest, value, limit + 1);
    return 1;
}

// --- the settings pass ------------------------------------------------------

int KALEN_Protocol::DeviceSettings(InstrumentRecord* record, uint32_t* mask, int direction) {
    if (!record || !mask) return kMissingArgument;
    if (direction != 0 && direction != 1) return kOutOfRange;
    const uint32_t requested = *mask;
    uint32_t pending = requested;
    uint32_t done = 0;
    if (direction == 1) {
        device = *record;
    } else if (device.version == 0) {
        pending |= kSetIdentity;
    } else {
        done |= kSetIdentity;
    }
    if (direction == 0 && (pending & kSetRadio) && !(device.validMask & kSetTrait)) pending |= kSetTrait;
    if (direction == 0) emptySettings = 0;

    const uint32_t total = (uint32_t)std::popcount(requested);
    int r = 0;
    int result = 1;
    uint32_t lastMask = 0;
    int savedResult = 1;
    uint32_t reconnects = 0;
    for (;;) {
        uint32_t remaining = (uint32_t)std::popcount(pending);
        uint32_t progress = total > remaining ? total - remaining : 0;
        if (options.progressEnabled && !ProgressHook(total, progress, 1)) {
            LogMessage(log, LogLevel::Detail, PortName(),
                       "DeviceSettings canceled by user after getting %d of %d settings", (int)progress,
                       (int)total);
            ProgressHook(total, progress, 2);
            return kCancelled;
        }
        if (r == kEcho || r == kRelayActive || r == kNoName) {
            result = r;
            break;
        }
        if (r < 0) {
            result = kSomeFailed;
            SleepMs(100);
        }
        bool rerun = false;
        if (r == kNoAnswer) {
            if (reconnects >= tries || link.linkType == kLinkRadio) {
                result = kNoAnswer;
                break;
            }
            ++reconnects;
            int login = DeviceLogin(link.instrumentName, &link.baudIndex);
            if (login > 0) {
                LogMessage(log, LogLevel::Detail, "******", "DeviceSettings re-connected to device");
                pending = lastMask;
                result = savedResult;
                rerun = true;
            } else if (login == kNobodyListening) {
                result = kNoAnswer;
                break;
            } else {
                rerun = true;
            }
        }
        if (!rerun) {
            if (pending == 0 || pending == lastMask) break;
            lastMask = pending;
            savedResult = result;
            reconnects = 0;
        }
        bool tooOld = false;
        r = RunSettingsStep(&pending, &done, direction, &tooOld);
        if (tooOld) {
            LogMessage(log, LogLevel::Detail, PortName(),
                       "DeviceSettings: old VaultCell model 007 not supported");
            return kTooOld;
        }
    }
    if (done == 0 && result == 1 && requested != 0) result = kNotSupported;
    *mask = done;
    if (direction == 0) {
        device.validMask |= done;
        *record = device;
    }
    if (options.progressEnabled) ProgressHook(total, total, 2);
    return result;
}

namespace {

// One step of the settings pass after the identity: the bits it serves and
// the command that serves them. bits comes in as the step's pending bits;
// a step that reports its own bits leaves in it those it did.
struct SettingsStep {
    uint32_t bits;
    int (*run)(KALEN_Protocol& p, InstrumentRecord& d, int direction, uint32_t* bits);
    bool forgetOnFailure;  // a failed read leaves the value unknown
    bool reportsBits;
};

using R = InstrumentRecord;
using P = KALEN_Protocol;

int RadioStep(P& p, R& d, int direction, uint32_t* bits) {
    if (direction == 0 && p.HasRadioModem() == 0) {
        *bits = 0;
        return P::kNoRadioModem;
    }
    int r = p.MSRadioCommand(&d.rch, &d.rsch, d.rver, direction, bits);
    *bits &= kSetRadio;
    return r;
}

// In the order the pass runs them.
const SettingsStep kSettingsSteps[] = {
    {kSetName, [](P& p, R& d, int dir, uint32_t*) { return p.NameCommand(d.instrumentName, dir); }, false,
     false},
    {kSetDeviceId, [](P& p, R& d, int dir, uint32_t*) { return p.DeviceIDCommand(d.deviceId, dir); }, false,
     false},
    {kSetReportMode, [](P& p, R& d, int dir, uint32_t*) { return p.ReportCommand(&d.reportMode, dir); },
     false, false},
    {kSetDepth, [](P& p, R& d, int dir, uint32_t*) { return p.DepthCommand(d.depth, dir); }, false, false},
    {kSetLatitude, [](P& p, R& d, int dir, uint32_t*) { return p.LatitudeCommand(&d.latitude, dir); }, true,
     false},
    {kSetLongitude, [](P& p, R& d, int dir, uint32_t*) { return p.LongitudeCommand(&d.longitude, dir); },
     true, false},
    {kSetTimeZone, [](P& p, R& d, int dir, uint32_t*) { return p.TimeZoneCommand(&d.timeZone, dir); }, false,
     false},
    {kSetSite, [](P& p, R& d, int dir, uint32_t*) { return p.SiteCommand(d.site, dir); }, true, false},
    {kSetSerialNumber, [](P& p, R& d, int dir, uint32_t*) { return p.SNCommand(d.serialNumber, dir); }, false,
     false},
    {kSetWake, [](P& p, R& d, int dir, uint32_t*) { return p.WakeCommand(&d.wake, dir); }, false, false},
    {kSetPadc, [](P& p, R& d, int dir, uint32_t*) { return p.PADCCommand(&d.padc, dir); }, false, false},
    {kSetPorts, [](P& p, R& d, int dir, uint32_t*) { return p.PortsCommand(d.ports, dir); }, false, false},
    {kSetTrait, [](P& p, R& d, int dir, uint32_t*) { return p.TraitCommand(&d.trait, dir); }, false, false},
    {kSetRmode, [](P& p, R& d, int dir, uint32_t*) { return p.RmodeCommand(&d.rmode, dir); }, false, false},
    {kSetRadio, RadioStep, false, true},
    {kSetDataParameter,
     [](P& p, R& d, int dir, uint32_t*) { return p.DataParameterCommand(&d.dataParameter, dir); }, false,
     false},
    {kSetQuarBuild, [](P& p, R& d, int dir, uint32_t*) { return p.QuarBuildCommand(d.quarBuild, dir); },
     false, false},
    {kSetAdc30,
     [](P& p, R& d, int dir, uint32_t*) { return p.ADCcalCommand(1, d.adc30Slopes, d.adc30Offsets, dir); },
     false, false},
    {kSetAdc15,
     [](P& p, R& d, int dir, uint32_t*) { return p.ADCcalCommand(2, d.adc15Slopes, d.adc15Offsets, dir); },
     false, false},
    {kSetApn, [](P& p, R& d, int dir, uint32_t*) { return p.APNCommand(d.apn, dir); }, false, false},
    {kSetApnUser, [](P& p, R& d, int dir, uint32_t*) { return p.APNUserCommand(d.apnUser, dir); }, false,
     false},
    {kSetApnPassword, [](P& p, R& d, int dir, uint32_t*) { return p.APNPasswdCommand(d.apnPassword, dir); },
     false, false},
    {kSetAuthKey, [](P& p, R& d, int dir, uint32_t*) { return p.AuthKeyCommand(d.authKey, dir); }, false,
     false},
    {kSetHost, [](P& p, R& d, int dir, uint32_t*) { return p.HostCommand(d.host, dir); }, false, false},
    {kSetIpPort, [](P& p, R& d, int dir, uint32_t*) { return p.IPPortCommand(&d.ipPort, dir); }, false,
     false},
};

}  // namespace

int KALEN_Protocol::RunSettingsStep(uint32_t* pendingIn, uint32_t* doneIn, int direction, bool* tooOld) {
    uint32_t& pending = *pendingIn;
    uint32_t& done = *doneIn;
    const bool read = direction == 0;
    InstrumentRecord& d = device;
    auto take = [&](uint32_t bit, int r) {
        pending &= ~bit;
        if (r > 0) done |= bit;
        return r;
    };

    if (pending & kSetIdentity) {
        if (!read) {
            pending &= ~kSetIdentity;
            return 0;
        }
        int r = (d.kind && d.newFirmware && d.versionText[0] && d.version) ? 1 : VerCommand(false);
        if (d.newFirmware) return take(kSetIdentity, r);
        pending &= ~(kSetName | kSetSerialNumber | kSetIdentity | kSetWake | kSetRmode);
        if (r > 0) done |= kSetName | kSetIdentity | kSetWake | kSetRmode;
        if (r == kTooOld) *tooOld = true;
        return r;
    }
    if (read && !d.newFirmware && (pending & (kSetName | kSetWake | kSetRmode))) {
        int r = ParseShowCommand(nullptr);
        pending &= ~(kSetName | kSetSerialNumber | kSetWake | kSetRmode);
        if (r > 0) done |= kSetName | kSetIdentity | kSetWake | kSetRmode;
        return r;
    }
    for (const SettingsStep& step : kSettingsSteps) {
        if (!(pending & step.bits)) continue;
        uint32_t bits = pending & step.bits;
        int r = step.run(*this, d, direction, &bits);
        pending &= ~step.bits;
        if (r > 0 || step.reportsBits) done |= bits;
        if (r == kEmptyAnswer && read) emptySettings |= step.bits;
        if (r < 0 && step.forgetOnFailure) d.validMask &= ~step.bits;
        return r;
    }
    return 0;  // only bits without a step are left
}

// --- the get/set family -----------------------------------------------------

int KALEN_Protocol::NameCommand(char* name, int direction) {
    uint32_t start = TickMs();
    if (!name) return kMissingArgument;
    int r;
    if (direction == 1) {
        int check = CheckDeviceName(name);
        if (check != 1) {
            LogMessage(log, LogLevel::Failure, PortName(),
                       "NameCommand: \"%s\" is an illegal device name (error %d)", name, check);
            return check;
        }
        char command[32];
        snprintf(command, sizeof command, "set -i %s\r", name);
        r = SetExchange(command, NewOrOld("OK", "\r>"), 32, nullptr);
        if (r > 0)
            LogMessage(log, LogLevel::Detail, PortName(), "NameCommand set device name to \"%s\" (%d ms)",
                       name, Elapsed(start));
    } else {
        char answer[32];
        r = GetExchange("get -i\r", answer, sizeof answer, nullptr);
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
    }
    if (r < 0)
        LogMessage(log, LogLevel::Failure, PortName(), "NameCommand failed with error %d (%d ms)", r,
                   Elapsed(start));
    return r;
}

int KALEN_Protocol::SNCommand(char* serial, int direction) {
    uint32_t start = TickMs();
    if (!serial) return kMissingArgument;
    int r = kUnexpectedAnswer;
    if (direction == 1) {
        if (!device.newFirmware) return kNotSupported;
        char command[40];
        snprintf(command, sizeof command, "set -sn %.15s\r", serial);
        r = SetExchange(command, "OK", 32, nullptr);
        if (r > 0)
            LogMessage(log, LogLevel::Detail, PortName(),
                       "SNCommand set device serial number to \"%s\" (%d ms)", serial, Elapsed(start));
    } else {
        for (uint32_t attempt = 0; attempt < tries; ++attempt) {
            char answer[32];
            r = GetExchange("get -sn\r", answer, sizeof answer, nullptr);
            if (r < 0) continue;
            char value[16];
            const char* p = kalen::AfterFirstCR(answer);
            if (*p == '>' || kalen::CopyLine(p, value, 15) == 0) {
                r = kUnexpectedAnswer;
                continue;
            }
            memcpy(serial, value, sizeof value);
            LogMessage(log, LogLevel::Detail, PortName(),
                       "SNCommand found device serial number \"%s\" (%d ms)", serial, Elapsed(start));
            r = 1;
            break;
        }
    }
    if (r < 0)
        LogMessage(log, LogLevel::Failure, PortName(), "SNCommand failed with error %d (%d ms)", r,
                   Elapsed(start));
    return r;
}

int KALEN_Protocol::TraitCommand(int32_t* trait, int direction) {
    uint32_t start = TickMs();
    if (!trait) return kMissingArgument;
    int r;
    if (direction == 1) {
        if (!(*trait & kTraitKnown)) {
            r = kOutOfRange;
        } else if (!(device.capabilities & kCapExtended)) {
            r = kWriteRefused;
        } else {
            char command[32];
            snprintf(command, sizeof command, "set -trait %d\r", (int)(~*trait & 0xFF));
            r = SetExchange(command, "OK", 32, nullptr);
            if (r > 0)
                LogMessage(log, LogLevel::Detail, PortName(), "TraitCommand set trait to %d (%d ms)",
                           (int)*trait, Elapsed(start));
        }
    } else if (device.kind == kKindVeltris) {
        *trait = kTraitKnown | kTraitRadio;
        LogMessage(log, LogLevel::Detail, PortName(), "TraitCommand: set trait to %d for Veltris",
                   (int)*trait);
        r = 1;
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
        r = 1;
    } else if (link.linkType == kLinkRadio) {
        *trait = kTraitKnown | kTraitRadio;
        LogMessage(log, LogLevel::Detail, PortName(), "TraitCommand (emulated): knows %d", (int)*trait);
        r = 1;
    } else {
        uint32_t flags = kSetRver;
        char version[9] = {0};
        int m = MSRadioCommand(nullptr, nullptr, version, 0, &flags);
        *trait = (flags & kSetRver) ? (kTraitKnown | kTraitRadio) : kTraitKnown;
        if (m >= 0) {
            LogMessage(log, LogLevel::Detail, PortName(), "TraitCommand (emulated): found %d", (int)*trait);
            r = 1;
        } else {
            r = 0;
        }
    }
    if (r < 0)
        LogMessage(log, LogLevel::Failure, PortName(), "TraitCommand failed with error %d (%d ms)", r,
                   Elapsed(start));
    return r;
}

int KALEN_Protocol::ADCcalCommand(int range, uint8_t* slopes, uint8_t* offsets, int direction) {
    uint32_t start = TickMs();
    if (!slopes || !offsets) return kMissingArgument;
    if (!(device.capabilities & kCapAdcCal)) return kNotSupported;
    const char* name = range == 1 ? "-adc30" : range == 2 ? "-adc15" : nullptr;
    if (!name) return kOutOfRange;
    const bool shortForm = (device.capabilities & kCapAdcShort) != 0;
    char answer[128];
    unsigned size = sizeof answer;
    char command[96];
    int r;
    if (direction == 1) {
        unsigned sum;
        if (shortForm) {
            sum = (slopes[0] + offsets[0]) % 256u;
            snprintf(command, sizeof command, "set %s %u %u %u\r", name, slopes[0], offsets[0], sum);
        } else {
            sum = 0;
            for (int i = 0; i < 5; ++i) sum += slopes[i] + offsets[i];
            sum %= 256u;
            snprintf(command, sizeof command, "set %s %u %u %u %u %u %u %u %u %u %u %u\r", name, slopes[0],
                     offsets[0], slopes[1], offsets[1], slopes[2], offsets[2], slopes[3], offsets[3],
                     slopes[4], offsets[4], sum);
        }
        r = DeviceCommand(command, '>', 1500, answer, &size, nullptr);
        if (r > 0 && strstr(answer, "OK")) {
            LogMessage(log, LogLevel::Detail, PortName(),
                       "ADCcalCommand set %s %u %u %u %u %u %u %u %u %u %u %u (%d ms)", name, slopes[0],
                       offsets[0], slopes[1], offsets[1], slopes[2], offsets[2], slopes[3], offsets[3],
                       slopes[4], offsets[4], sum, Elapsed(start));
            r = 1;
        } else if (r > 0) {
            r = kUnexpectedAnswer;
        }
    } else {
        snprintf(command, sizeof command, "get %s\r", name);
        r = DeviceCommand(command, '>', 1500, answer, &size, nullptr);
        if (r > 0) {
            unsigned long long v[11];
            int count = 0;
            const char* p = answer;
            while (count < 11 && kalen::ReadUnsigned(p, &v[count], &p)) ++count;
            const int n = shortForm ? 1 : 5;
            if (count != 2 * n + 1) {
                LogMessage(log, LogLevel::Detail, PortName(),
                           "ADCcalCommand only found %d of %d cal %s factors (%d ms)", count, 11, name,
                           Elapsed(start));
                r = kUnexpectedAnswer;
            } else {
                r = 1;
                for (int i = 0; i < n; ++i) {
                    for (int k = 0; k < 2; ++k) {
                        unsigned long long x = v[2 * i + k];
                        uint8_t stored = x >= 255 ? 255 : (uint8_t)x;
                        if (x == 0 || x >= 255) r = kNotSupported;
                        (k == 0 ? slopes : offsets)[i] = stored;
                    }
                }
                unsigned sum = 0;
                for (int i = 0; i < 5; ++i) sum += slopes[i] + offsets[i];
                sum %= 256u;
                unsigned long long sumRead = v[2 * n];
                if (sumRead != sum) r = kNotSupported;
                // A calibration that is not valid (a 0 or 255 factor, a wrong
                // sum) is none to keep: nothing of it is lost by an update.
                if (r == kNotSupported && direction == 0) emptySettings |= range == 1 ? kSetAdc30 : kSetAdc15;
                LogMessage(log, LogLevel::Detail, PortName(),
                           "ADCcalCommand found (%s) %s %u %u %u %u %u %u %u %u %u %u %u (%d ms)",
                           r < 0 ? "not valid" : "valid", name, slopes[0], offsets[0], slopes[1], offsets[1],
                           slopes[2], offsets[2], slopes[3], offsets[3], slopes[4], offsets[4],
                           (unsigned)(sumRead > 0xFFFFFFFFull ? 0xFFFFFFFFu : sumRead), Elapsed(start));
            }
        }
    }
    if (r < 0)
        LogMessage(log, LogLevel::Failure, PortName(), "ADCcalCommand (%s) failed with error %d (%d ms)",
                   name, r, Elapsed(start));
    return r;
}

int KALEN_Protocol::HasRadioModem() const {
    if (!(device.trait & kTraitKnown)) return kModemNotKnown;
    return (device.trait & kTraitRadio) ? 1 : 0;
}

int KALEN_Protocol::HasCellModem() const {
    if (!(device.trait & kTraitKnown)) return kModemNotKnown;
    return (device.kind == kKindLumoZ && (device.trait & kTraitCell)) ? 1 : 0;
}

// --- clock and data memory ----------------------------------------------------

int KALEN_Protocol::DeviceTime(long* value, int direction) {
    uint32_t start = TickMs();
    if (!(device.capabilities & kCapClock)) {
        if (value) *value = -1;
        return kNotSupported;
    }
    const bool seconds = (device.capabilities & kCapClockSeconds) != 0;
    char answer[48];
    unsigned size = sizeof answer;
    char command[48];
    bool reportZero = false;
    int r;
    if (direction == 1) {
        long quarSeconds;
        struct tm fields {};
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
            quarSeconds = UtcOffsetSeconds() + (long)now - kEpoch2000;
            if (value) *value = quarSeconds;
            localtime_r(&now, &fields);
        }
        int timeResult = 1;
        if (!seconds) {
            snprintf(command, sizeof command, "set -t %d:%d:%d\r", fields.tm_hour, fields.tm_min,
                     fields.tm_sec);
            r = DeviceCommand(command, '>', 1500, answer, &size, nullptr);
            if (r > 0 && strstr(answer, NewOrOld("OK", "\r>"))) {
                LogMessage(log, LogLevel::Detail, PortName(),
                           "DeviceTime set device time to %d:%02d:%02d (%d ms)", fields.tm_hour,
                           fields.tm_min, fields.tm_sec, Elapsed(start));
            } else {
                timeResult = r > 0 ? kUnexpectedAnswer : r;
            }
        }
        if (seconds)
            snprintf(command, sizeof command, "set -sec %lu\r", (unsigned long)quarSeconds);
        else
            snprintf(command, sizeof command, "set -d %d-%d-%d\r", fields.tm_year + 1900, fields.tm_mon + 1,
                     fields.tm_mday);
        size = sizeof answer;
        r = DeviceCommand(command, '>', 1500, answer, &size, nullptr);
        if (r > 0) {
            bool ok = strstr(answer, "OK") || (!device.newFirmware && strchr(answer, '>'));
            r = ok ? 1 : kUnexpectedAnswer;
        }
        if (r > 0) {
            if (seconds)
                LogMessage(log, LogLevel::Detail, PortName(),
                           "DeviceTime set device quarseconds to %d (%d ms)", (int)quarSeconds,
                           Elapsed(start));
            else
                LogMessage(log, LogLevel::Detail, PortName(),
                           "DeviceTime set device date to %d-%d-%d (%d ms)", fields.tm_year + 1900,
                           fields.tm_mon + 1, fields.tm_mday, Elapsed(start));
        }
        // A clock whose time of day was refused is not set, whatever the date did.
        if (r > 0 && timeResult < 0) r = timeResult;
    } else {
        if (!value) return kMissingArgument;
        const char* get = seconds ? "get -sec\r" : device.newFirmware ? "get -t\r" : "time\r";
        r = DeviceCommand(get, '>', 3000, answer, &size, nullptr);
        if (r < 0) {
            r = kUnexpectedAnswer;
        } else if (seconds) {
            unsigned long long v = 0;
            if (!kalen::ReadUnsigned(answer, &v)) {
                r = kUnexpectedAnswer;
            } else if (v > 2147483647ull) {
                *value = 0;
                reportZero = true;
                r = kUnexpectedAnswer;
            } else {
                *value = (long)v;
                r = 1;
                LogMessage(log, LogLevel::Detail, PortName(),
                           "DeviceTime found device date/timr %ld QuarSeconds (%d ms)", *value,
                           Elapsed(start));
            }
        } else {
            const char* label = strstr(answer, "Date\\Time:");
            const char* p = label ? label + strlen("Date\\Time:") : answer;
            int y = 0, mo = 0, da = 0, h = 0, mi = 0, s = 0;
            if (sscanf(p, "%d-%d-%d %d:%d:%d", &y, &mo, &da, &h, &mi, &s) == 6) {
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
                fields.tm_isdst = nowFields.tm_isdst;
                time_t t = mktime(&fields);
                if (t == (time_t)-1) {
                    *value = 0;
                    reportZero = true;
                    r = kUnexpectedAnswer;
                } else {
                    *value = UtcOffsetSeconds() + (long)t - kEpoch2000;
                    r = 1;
                    LogMessage(log, LogLevel::Detail, PortName(),
                               "DeviceTime found device date/time %d-%d-%d %d:%02d:%02d or %ld (%d ms)", y,
                               mo, da, h, mi, s, *value, Elapsed(start));
                }
            } else {
                r = kUnexpectedAnswer;
            }
        }
    }
    if (r < 0) {
        // An out-of-range clock reading is reported as 0; other failures as -1.
        if (direction != 1 && value && !reportZero) *value = -1;
        LogMessage(log, LogLevel::Failure, PortName(), "DeviceTime failed with error %d (%d ms)", r,
                   Elapsed(start));
    }
    return r;
}

int KALEN_Protocol::EraseData() {
    uint32_t start = TickMs();
    char name[9] = {0};
    char terminator;
    int r;
    if (device.newFirmware) {
        r = NameCommand(name, 0);
        terminator = '>';
    } else {
        r = ParseShowCommand(name);
        terminator = '!';
    }
    if (r < 0) {
        LogMessage(log, LogLevel::Failure, PortName(),
                   "EraseData failed checking the identity of device (error %d)", r);
        return kIdentityUnconfirmed;
    }
    if (strncmp(device.instrumentName, name, 8) != 0) {
        LogMessage(log, LogLevel::Failure, PortName(), "EraseData: Identity mismatch. Class: %s, Device: %s",
                   device.instrumentName, name);
        return kIdentityUnconfirmed;
    }
    char answer[32];
    unsigned size = sizeof answer;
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
