// The instrument's single-value settings commands as one table: each row
// gives the gate, the command texts of both command sets, where the value
// stands in the answer and the log lines. One generic get and one generic
// set serve every row; the members of the family are their entries.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "diag/quarlog.h"
#include "instrument/kalen_answers.h"
#include "instrument/kalen_protocol.h"
#include "instrument/kalen_text.h"

namespace kalen {

// How a row decides whether the instrument has the setting: None always passes, Capability tests
// its bit in device.capabilities, and CellModem passes only when HasCellModem reports
// Modem::kFitted.
enum class Gate : uint8_t { None, Capability, CellModem };

// One row describes one setting completely; SettingGet, SettingSet and the log calls take
// everything about the setting from it. Set and found lines take the value, then the elapsed
// milliseconds.
struct SettingRow {
    Gate gate;
    // Read only when gate is Capability, which is why the cell rows carry 0.
    uint32_t capability;
    // Fixes the field's type: Number an int32_t, Real a double, Text a char array of limit+1
    // bytes, Five five bytes.
    ValueKind kind;
    const char* setNew;       // printf form of the set command, new command set
    const char* setOld;       // the same for the old command set; null: setNew
    const char* setZero;      // Real: the command that sends the value 0
    bool oldSetEndsInPrompt;  // the old set answers "\r>" instead of "OK"
    const char* getNew;
    const char* getOld;  // null: getNew
    // Passed unchanged to ParseSettingAnswer to say where in the get answer the value is looked
    // for.
    Where where;
    unsigned limit;       // Text: characters kept
    // SetExchange receives it as given, while a get uses at most 128 of it.
    unsigned answerSize;  // answer buffer of get and set
    int missingCode;      // a get answer without the value
    int fillWithout;      // Five: a get without the capability stores this; -1 none
    bool nonNegative;     // a negative value is refused (kOutOfRange) before sending
    bool secret;          // the value never reaches the log
    const char* setLine;
    const char* foundLine;
    const char* missingLine;  // null: none
    const char* failedLine;
};

namespace {

using G = Gate;
using K = ValueKind;
using W = Where;
// The two codes rows choose between for missingCode: latitude, longitude and ipport give kEmpty
// when the value is missing, and every other row gives kUnexpected.
constexpr int kUnexpected = KALEN_Protocol::kUnexpectedAnswer;
constexpr int kEmpty = KALEN_Protocol::kEmptyAnswer;

}  // namespace

// clang-format off
const SettingRow kDeviceId = {G::Capability, kCapExtended, K::Text, "set -devid %s\r", nullptr, nullptr, false,
    "get -devid\r", nullptr, W::Start, 8, 32, kUnexpected, -1, false, false,
    "DeviceIDCommand set DeviceID to \"%s\" (%d ms)", "DeviceIDCommand found DeviceID \"%s\" (%d ms)", nullptr,
    "DeviceIDCommand failed with error %d (%d ms)"};
const SettingRow kReport = {G::Capability, kCapExtended, K::Number, "set -report %d\r", nullptr, nullptr, false,
    "get -report\r", nullptr, W::Start, 0, 32, kUnexpected, -1, false, false,
    "ReportCommand set report mode to %d (%d ms)", "ReportCommand found device report mode %d (%d ms)",
    "ReportCommand could not find device report mode (%d ms)", "ReportCommand failed with error %d (%d ms)"};
// Depths are sent as five bytes through %d. When kCapExtended is missing, GetSetting fills all
// five bytes with 255 (fillWithout).
const SettingRow kDepth = {G::Capability, kCapExtended, K::Five, "set -depth %d %d %d %d %d\r", nullptr, nullptr,
    false, "get -depth\r", nullptr, W::Start, 0, 32, kUnexpected, 255, false, false,
    "DepthCommand set depths to %d %d %d %d %d (%d ms)", "DepthCommand: depths are %d %d %d %d %d (%d ms)",
    "DepthCommand only found %d of %d port depths (%d ms)", "DepthCommand failed with error %d (%d ms)"};
// A latitude of exactly 0 sends setZero, the command with no number. Any other value gets a sign
// and five decimals, e.g. 51.5 becomes "set -lat +51.50000\r".
const SettingRow kLatitude = {G::Capability, kCapPosition, K::Real, "set -lat %+.5f\r", nullptr, "set -lat \r",
    false, "get -lat\r", nullptr, W::Start, 0, 32, kEmpty, -1, false, false,
    "LatitudeCommand set latitude to %+.5f (%d ms)", "LatitudeCommand found device latitude %+.5f (%d ms)",
    "LatitudeCommand could not find device latitude (%d ms)", "LatitudeCommand failed with error %d (%d ms)"};
const SettingRow kLongitude = {G::Capability, kCapPosition, K::Real, "set -long %+.5f\r", nullptr, "set -long \r",
    false, "get -long\r", nullptr, W::Start, 0, 32, kEmpty, -1, false, false,
    "LongitudeCommand set longitude to %+.5f (%d ms)", "LongitudeCommand found device longitude %+.5f (%d ms)",
    "LongitudeCommand could not find device longitude (%d ms)", "LongitudeCommand failed with error %d (%d ms)"};
const SettingRow kTimeZone = {G::Capability, kCapExtended, K::Number, "set -tz %d\r", nullptr, nullptr, false,
    "get -tz\r", nullptr, W::Start, 0, 32, kUnexpected, -1, false, false,
    "TimeZoneCommand set time zone to %d (%d ms)", "TimeZoneCommand found device time zone %d (%d ms)",
    "TimeZoneCommand could not find device time zone (%d ms)", "TimeZoneCommand failed with error %d (%d ms)"};
const SettingRow kSite = {G::Capability, kCapExtended, K::Text, "set -site %s\r", nullptr, nullptr, false,
    "get -site\r", nullptr, W::Start, 25, 32, kUnexpected, -1, false, false,
    "SiteCommand set site to \"%s\" (%d ms)", "SiteCommand found site name \"%s\" (%d ms)", nullptr,
    "SiteCommand failed with error %d (%d ms)"};
// Wake refuses negative intervals before sending and reads its value after the first CR of the
// answer. Under the old command set, its set is confirmed by "\r>" instead of "OK".
const SettingRow kWake = {G::Capability, kCapWake, K::Number, "set -w %d\r", nullptr, nullptr, true,
    "get -w\r", nullptr, W::AfterFirstCR, 0, 32, kUnexpected, -1, true, false,
    "WakeCommand set device measurement interval to %d (%d ms)",
    "WakeCommand found device measurement interval %d (%d ms)",
    "WakeCommand could not find device measurement interval (%d ms)", "WakeCommand failed with error %d (%d ms)"};
// PADC differs between command sets in both commands: the old set sends "set -p %d" and asks with
// "hertz".
const SettingRow kPadc = {G::Capability, kCapWake, K::Number, "set -padc %d\r", "set -p %d\r", nullptr, true,
    "get -padc\r", "hertz\r", W::AfterFirstCR, 0, 32, kUnexpected, -1, true, false,
    "PADCCommand set device PADC %d Hz (%d ms)", "PADCCommand found device PADC %d Hz (%d ms)",
    "PADCCommand could not find device PADC value (%d ms)", "PADCCommand failed with error %d (%d ms)"};
// A get without kCapPorts stores five zero bytes.
const SettingRow kPorts = {G::Capability, kCapPorts, K::Five, "set -ports %d %d %d %d %d\r", nullptr, nullptr,
    false, "get -ports\r", nullptr, W::Start, 0, 32, kUnexpected, 0, false, false,
    "PortsCommand set ports to %d %d %d %d %d (%d ms)", "PortsCommand: ports are %d %d %d %d %d (%d ms)",
    "PortsCommand only found %d of %d ports (%d ms)", "PortsCommand failed with error %d (%d ms)"};
const SettingRow kRmode = {G::Capability, kCapRmode, K::Number, "set -r %d\r", nullptr, nullptr, true,
    "get -r\r", nullptr, W::Start, 0, 32, kUnexpected, -1, false, false,
    "RmodeCommand set rmode to %d (%d ms)", "RmodeCommand found rmode %d (%d ms)",
    "RmodeCommand could not find device rmode (%d ms)", "RmodeCommand failed with error %d (%d ms)"};
const SettingRow kDataParameter = {G::Capability, kCapDataParameter, K::Number, "set -data %d\r", nullptr,
    nullptr, false, "get -data\r", nullptr, W::Start, 0, 32, kUnexpected, -1, false, false,
    "DataParameterCommand set data parameter to %d (%d ms)", "DataParameterCommand found data parameter %d (%d ms)",
    "DataParameterCommand could not find device data parameter (%d ms)",
    "DataParameterCommand failed with error %d (%d ms)"};
// The build text keeps at most 16 characters and is read after the first CR of the answer.
const SettingRow kQuarBuild = {G::Capability, kCapQuarBuild, K::Text, "set -build %s\r", nullptr, nullptr, false,
    "get -build\r", nullptr, W::AfterFirstCR, 16, 32, kUnexpected, -1, false, false,
    "QuarBuildCommand set QuarBuild number to \"%s\" (%d ms)", "QuarBuildCommand found QuarBuild info \"%s\" (%d ms)",
    nullptr, "QuarBuildCommand failed with error %d (%d ms)"};
// Cell rows ignore capability and open only with a fitted cell modem. A set sends at most limit
// characters, here 35.
const SettingRow kApn = {G::CellModem, 0, K::Text, "set -apn %s\r", nullptr, nullptr, false,
    "get -apn\r", nullptr, W::Start, 35, 64, kUnexpected, -1, false, false,
    "APNCommand set APN to \"%s\" (%d ms)", "APNCommand found APN \"%s\" (%d ms)", nullptr,
    "APNCommand failed with error %d (%d ms)"};
const SettingRow kApnUser = {G::CellModem, 0, K::Text, "set -user %s\r", nullptr, nullptr, false,
    "get -user\r", nullptr, W::Start, 35, 64, kUnexpected, -1, false, false,
    "APNUserCommand set APN user name to \"%s\" (%d ms)", "APNUserCommand found APN user name \"%s\" (%d ms)",
    nullptr, "APNUserCommand failed with error %d (%d ms)"};
// secret makes every set and found line show kSecretMask in place of the password.
const SettingRow kApnPassword = {G::CellModem, 0, K::Text, "set -passwd %s\r", nullptr, nullptr, false,
    "get -passwd\r", nullptr, W::Start, 35, 64, kUnexpected, -1, false, true,
    "APNPasswdCommand set APN password to \"%s\" (%d ms)", "APNPasswdCommand found APN password \"%s\" (%d ms)",
    nullptr, "APNPasswdCommand failed with error %d (%d ms)"};
const SettingRow kAuthKey = {G::CellModem, 0, K::Text, "set -authkey %s\r", nullptr, nullptr, false,
    "get -authkey\r", nullptr, W::Start, 32, 64, kUnexpected, -1, false, true,
    "AuthKeyCommand set authkey to \"%s\" (%d ms)", "AuthKeyCommand found authkey \"%s\" (%d ms)", nullptr,
    "AuthKeyCommand failed with error %d (%d ms)"};
// Older firmware calls the key "teakey".
const SettingRow kTeaKey = {G::CellModem, 0, K::Text, nullptr, nullptr, nullptr, false,
    "get -teakey\r", nullptr, W::Start, 32, 64, kUnexpected, -1, false, true,
    nullptr, "AuthKeyCommand found authkey (as teakey) \"%s\" (%d ms)", nullptr,
    "AuthKeyCommand failed with error %d (%d ms)"};
// The host name allows 63 characters and needs a 96-byte answer.
const SettingRow kHost = {G::CellModem, 0, K::Text, "set -host %s\r", nullptr, nullptr, false,
    "get -host\r", nullptr, W::Start, 63, 96, kUnexpected, -1, false, false,
    "HostCommand set remote host name to \"%s\" (%d ms)", "HostCommand found the remote host name \"%s\" (%d ms)",
    nullptr, "HostCommand failed with error %d (%d ms)"};
const SettingRow kIpPort = {G::CellModem, 0, K::Number, "set -ipport %d\r", nullptr, nullptr, false,
    "get -ipport\r", nullptr, W::Start, 0, 64, kEmpty, -1, false, false,
    "IPPortCommand set ipport to %d (%d ms)", "IPPortCommand found device ipport %d (%d ms)",
    "IPPortCommand could not find device ipport (%d ms)", "IPPortCommand failed with error %d (%d ms)"};
// clang-format on

}  // namespace kalen

using kalen::SettingRow;
using kalen::ValueKind;

namespace {

// Unsigned subtraction keeps the result right across one wrap of the millisecond counter.
int Elapsed(uint32_t start) { return (int)(TickMs() - start); }

// The text a log line shows for a value.
const char* Shown(const SettingRow& row, const char* value) { return row.secret ? kSecretMask : value; }

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

// Builds the command from the row's form and the caller's value, sends it, and logs the set line
// only on a positive result. Zero or negative results go back unlogged for SettingFailed or
// AuthKeyFailed to report. field must point to the type that row.kind names.
int KALEN_Protocol::SettingSet(const SettingRow& row, const void* field, uint32_t start) {
    // A row without an old form uses setNew under both command sets.
    const char* form = row.setOld ? NewOrOld(row.setNew, row.setOld) : row.setNew;
    // The expected confirmation is "OK" unless the row's old set ends in a prompt and NewOrOld
    // picks the old text.
    const char* okText = row.oldSetEndsInPrompt ? NewOrOld("OK", "\r>") : "OK";
    char command[160];
    char text[100] = "";
    int32_t number = 0;
    double real = 0;
    const uint8_t* five = static_cast<const uint8_t*>(field);
    switch (row.kind) {
    case ValueKind::Number:
        number = *static_cast<const int32_t*>(field);
        // A refused negative number never reaches the instrument.
        if (row.nonNegative && number < 0) return kOutOfRange;
        snprintf(command, sizeof command, form, (int)number);
        break;
    case ValueKind::Real:
        real = *static_cast<const double*>(field);
        // Exactly 0.0 selects setZero, which has no conversion, so the double passed with it is
        // ignored.
        snprintf(command, sizeof command, real == 0 ? row.setZero : form, real);
        break;
    case ValueKind::Text:
        // The text is cut to row.limit characters first, and the log line shows the same cut text.
        // For example, a 40-character APN is sent as its first 35.
        snprintf(text, sizeof text, "%.*s", (int)row.limit, static_cast<const char*>(field));
        snprintf(command, sizeof command, form, text);
        break;
    case ValueKind::Five:
        // Each byte is promoted to int for %d, so 255 prints as 255.
        snprintf(command, sizeof command, form, five[0], five[1], five[2], five[3], five[4]);
        break;
    }
    int r = SetExchange(command, okText, row.answerSize, nullptr);
    if (r <= 0) return r;
    switch (row.kind) {
    case ValueKind::Number:
        LogMessage(log, LogLevel::Detail, PortName(), row.setLine, (int)number, Elapsed(start));
        break;
    case ValueKind::Real:
        LogMessage(log, LogLevel::Detail, PortName(), row.setLine, real, Elapsed(start));
        break;
    case ValueKind::Text:
        LogMessage(log, LogLevel::Detail, PortName(), row.setLine, Shown(row, text), Elapsed(start));
        break;
    case ValueKind::Five:
        LogMessage(log, LogLevel::Detail, PortName(), row.setLine, five[0], five[1], five[2], five[3],
                   five[4], Elapsed(start));
        break;
    }
    return r;
}

// Stores an already parsed value into the caller's field and logs the row's found line with it.
void KALEN_Protocol::TakeSetting(const SettingRow& row, const kalen::SettingValue& v, void* field,
                                 uint32_t start) {
    switch (row.kind) {
    case ValueKind::Number:
        *static_cast<int32_t*>(field) = (int32_t)v.number;
        LogMessage(log, LogLevel::Detail, PortName(), row.foundLine, (int)v.number, Elapsed(start));
        break;
    case ValueKind::Real:
        *static_cast<double*>(field) = v.real;
        LogMessage(log, LogLevel::Detail, PortName(), row.foundLine, v.real, Elapsed(start));
        break;
    case ValueKind::Text:
        // Copies limit+1 bytes, so a Text field must hold at least that many, e.g. 17 for the
        // build text.
        memcpy(field, v.text, row.limit + 1);
        LogMessage(log, LogLevel::Detail, PortName(), row.foundLine, Shown(row, v.text), Elapsed(start));
        break;
    case ValueKind::Five: {
        const uint8_t* five = v.five;
        memcpy(field, five, sizeof v.five);
        LogMessage(log, LogLevel::Detail, PortName(), row.foundLine, five[0], five[1], five[2], five[3],
                   five[4], Elapsed(start));
        break;
    }
    }
}

// Sends the get form, parses the answer and maps each outcome to a result. The result is 1 with
// the value stored, or an error code with the field untouched.
int KALEN_Protocol::SettingGet(const SettingRow& row, void* field, uint32_t start) {
    char answer[128];
    const char* get = row.getOld ? NewOrOld(row.getNew, row.getOld) : row.getNew;
    // The answer size is capped at the local 128-byte buffer, which the 64 of the cell rows and
    // the 96 of the host fit.
    int r =
        GetExchange(get, answer, row.answerSize > sizeof answer ? sizeof answer : row.answerSize, nullptr);
    if (r <= 0) return r;
    const kalen::SettingValue v = kalen::ParseSettingAnswer(row.kind, row.where, row.limit, answer);
    switch (v.outcome) {
    case kalen::ValueOutcome::Prompt:
        return kEmptyAnswer;
    case kalen::ValueOutcome::Empty:
        return kUnexpectedAnswer;
    case kalen::ValueOutcome::Short:
        // The missing line receives the count found and 5 as the total, as in the Five rows' "only
        // found %d of %d" lines.
        LogMessage(log, LogLevel::Detail, PortName(), row.missingLine, v.count, 5, Elapsed(start));
        return kUnexpectedAnswer;
    case kalen::ValueOutcome::Missing:
        break;
    case kalen::ValueOutcome::Found:
        TakeSetting(row, v, field, start);
        return 1;
    }
    // Text rows have no missing line, so they only return missingCode.
    if (row.missingLine) LogMessage(log, LogLevel::Detail, PortName(), row.missingLine, Elapsed(start));
    return row.missingCode;
}

// Decides from the row's gate alone; the PADC firmware rule and the LumoZ rule are applied by
// LacksPadc and HeldSettings.
bool KALEN_Protocol::GateOpen(const SettingRow& row) const {
    switch (row.gate) {
    case kalen::Gate::None:
        return true;
    case kalen::Gate::Capability:
        return (device.capabilities & row.capability) != 0;
    case kalen::Gate::CellModem:
        return HasCellModem() == Modem::kFitted;
    }
    // Reached only for a gate value outside the enum.
    return false;
}

// The timer starts first so a logged failure covers all elapsed time. A null field fails before
// the gate is tested, and a closed gate returns kNotSupported after the optional fill.
int KALEN_Protocol::GetSetting(const SettingRow& row, void* field) {
    const uint32_t start = TickMs();
    if (!field) return kMissingArgument;
    if (!GateOpen(row)) {
        // Only the Five rows set fillWithout, so exactly five bytes are written: 255 for depths, 0
        // for ports.
        if (row.fillWithout >= 0) memset(field, row.fillWithout, 5);
        return kNotSupported;
    }
    return SettingFailed(row, SettingGet(row, field, start), start);
}

int KALEN_Protocol::SetSetting(const SettingRow& row, const void* field) {
    const uint32_t start = TickMs();
    if (!field) return kMissingArgument;
    if (!GateOpen(row)) return kNotSupported;
    return SettingFailed(row, SettingSet(row, field, start), start);
}

// Logs only negative results, with the row's failure line; zero and positive results pass through
// unlogged.
int KALEN_Protocol::SettingFailed(const SettingRow& row, int r, uint32_t start) {
    if (r < 0) LogMessage(log, LogLevel::Failure, PortName(), row.failedLine, r, Elapsed(start));
    return r;
}

#pragma GCC diagnostic pop

// --- the members of the family ----------------------------------------------

// The settings that are one row of the table each.
int KALEN_Protocol::GetDeviceID(char* value) { return GetSetting(kalen::kDeviceId, value); }
int KALEN_Protocol::SetDeviceID(const char* value) { return SetSetting(kalen::kDeviceId, value); }

int KALEN_Protocol::GetReport(int32_t* value) { return GetSetting(kalen::kReport, value); }
int KALEN_Protocol::SetReport(const int32_t* value) { return SetSetting(kalen::kReport, value); }

int KALEN_Protocol::GetDepth(uint8_t* value) { return GetSetting(kalen::kDepth, value); }
int KALEN_Protocol::SetDepth(const uint8_t* value) { return SetSetting(kalen::kDepth, value); }

int KALEN_Protocol::GetLatitude(double* value) { return GetSetting(kalen::kLatitude, value); }
int KALEN_Protocol::SetLatitude(const double* value) { return SetSetting(kalen::kLatitude, value); }

int KALEN_Protocol::GetLongitude(double* value) { return GetSetting(kalen::kLongitude, value); }
int KALEN_Protocol::SetLongitude(const double* value) { return SetSetting(kalen::kLongitude, value); }

int KALEN_Protocol::GetSite(char* value) { return GetSetting(kalen::kSite, value); }
int KALEN_Protocol::SetSite(const char* value) { return SetSetting(kalen::kSite, value); }

int KALEN_Protocol::GetWake(int32_t* value) { return GetSetting(kalen::kWake, value); }
int KALEN_Protocol::SetWake(const int32_t* value) { return SetSetting(kalen::kWake, value); }

int KALEN_Protocol::GetPorts(uint8_t* value) { return GetSetting(kalen::kPorts, value); }
int KALEN_Protocol::SetPorts(const uint8_t* value) { return SetSetting(kalen::kPorts, value); }

int KALEN_Protocol::GetDataParameter(int32_t* value) { return GetSetting(kalen::kDataParameter, value); }
int KALEN_Protocol::SetDataParameter(const int32_t* value) {
    return SetSetting(kalen::kDataParameter, value);
}

int KALEN_Protocol::GetQuarBuild(char* value) { return GetSetting(kalen::kQuarBuild, value); }
int KALEN_Protocol::SetQuarBuild(const char* value) { return SetSetting(kalen::kQuarBuild, value); }

int KALEN_Protocol::GetAPN(char* value) { return GetSetting(kalen::kApn, value); }
int KALEN_Protocol::SetAPN(const char* value) { return SetSetting(kalen::kApn, value); }

int KALEN_Protocol::GetAPNUser(char* value) { return GetSetting(kalen::kApnUser, value); }
int KALEN_Protocol::SetAPNUser(const char* value) { return SetSetting(kalen::kApnUser, value); }

int KALEN_Protocol::GetAPNPasswd(char* value) { return GetSetting(kalen::kApnPassword, value); }
int KALEN_Protocol::SetAPNPasswd(const char* value) { return SetSetting(kalen::kApnPassword, value); }

int KALEN_Protocol::GetHost(char* value) { return GetSetting(kalen::kHost, value); }
int KALEN_Protocol::SetHost(const char* value) { return SetSetting(kalen::kHost, value); }

int KALEN_Protocol::GetIPPort(int32_t* value) { return GetSetting(kalen::kIpPort, value); }
int KALEN_Protocol::SetIPPort(const int32_t* value) { return SetSetting(kalen::kIpPort, value); }

int KALEN_Protocol::GetTimeZone(int32_t* zone) { return GetSetting(kalen::kTimeZone, zone); }

// A zone value that asks for the host's own zone.
constexpr int32_t kHostTimeZone = -2;

// Overwrites the caller's kHostTimeZone with the host offset before sending, so the caller sees
// the zone actually sent. For example, +19800 s gives 19800/900 = 22. Without kCapExtended the
// value stays -2, and SetSetting returns kNotSupported because the row is gated on the same bit.
int KALEN_Protocol::SetTimeZone(int32_t* zone) {
    // kHostTimeZone stands for the host's own zone, in quarter hours.
    if (zone && *zone == kHostTimeZone && (device.capabilities & kCapExtended))
        *zone = (int32_t)(UtcOffsetSeconds() / 900);
    return SetSetting(kalen::kTimeZone, zone);
}

// Such instruments still pass GateOpen for kPadc, so the PADC calls and HeldSettings test this
// first.
bool KALEN_Protocol::LacksPadc() const {
    // Old firmware below 1.65 has no PADC setting.
    return (device.capabilities & kCapWake) && !device.newFirmware && device.version < 165;
}

// A null rate skips the shortcut and gets kMissingArgument from GetSetting.
int KALEN_Protocol::GetPADC(int32_t* rate) {
    if (LacksPadc() && rate) {
        *rate = -1;
        return kNotSupported;
    }
    return GetSetting(kalen::kPadc, rate);
}

// On old firmware the caller's rate is overwritten with -1 and nothing is sent.
int KALEN_Protocol::SetPADC(int32_t* rate) {
    if (LacksPadc() && rate) {
        *rate = -1;
        return kNotSupported;
    }
    return SetSetting(kalen::kPadc, rate);
}

// A Cirro is always in mode 16: nothing to ask and nothing to set.
bool KALEN_Protocol::FixedRmode() const {
    // Both the rmode capability and the Cirro kind are needed. The detail line is logged on every
    // call that takes the shortcut.
    if (!(device.capabilities & kCapRmode) || device.kind != kKindCirro) return false;
    LogMessage(log, LogLevel::Detail, PortName(), "RmodeCommand found an Cirro that is always mode %d", 16);
    return true;
}

int KALEN_Protocol::GetRmode(int32_t* mode) {
    if (mode && FixedRmode()) {
        *mode = 16;
        // The fixed mode counts as found without asking the instrument.
        return 1;
    }
    return GetSetting(kalen::kRmode, mode);
}

int KALEN_Protocol::SetRmode(const int32_t* mode) {
    // Setting a Cirro succeeds without sending, whatever mode was asked for.
    if (mode && FixedRmode()) return 1;
    return SetSetting(kalen::kRmode, mode);
}

// Unlike GetSetting, the modem check comes before the null check, and AuthKeyFailed logs in place
// of the row's own failure line.
int KALEN_Protocol::GetAuthKey(char* key) {
    const uint32_t start = TickMs();
    if (HasCellModem() != Modem::kFitted) return kNotSupported;
    if (!key) return kMissingArgument;
    int r = SettingGet(kalen::kAuthKey, key, start);
    // A kRejected answer to "get -authkey" retries with the teakey row, which has no set command;
    // the same start time covers both tries.
    if (r == kRejected) r = SettingGet(kalen::kTeaKey, key, start);
    return AuthKeyFailed(r, start);
}

int KALEN_Protocol::SetAuthKey(char* key) {
    const uint32_t start = TickMs();
    if (HasCellModem() != Modem::kFitted) return kNotSupported;
    if (!key) return kMissingArgument;
    // 32 hexadecimal digits; the check stops at a short key's NUL.
    bool hex = true;
    // A non-hex character, including a NUL before the 32nd position, ends the check. For example,
    // a 31-digit key fails with kOutOfRange without sending.
    for (int i = 0; i < 32 && hex; ++i)
        if (!isxdigit((unsigned char)key[i])) hex = false;
    if (!hex) return AuthKeyFailed(kOutOfRange, start);
    // SettingSet sends at most the row's 32 characters of the key.
    const int r = SettingSet(kalen::kAuthKey, key, start);
    // The caller's key is then cut at 32 characters too, so key needs at least 33 bytes.
    key[32] = 0;
    return AuthKeyFailed(r, start);
}

int KALEN_Protocol::AuthKeyFailed(int r, uint32_t start) {
    if (r < 0)
        LogMessage(log, LogLevel::Failure, PortName(), "AuthKeyCommand failed with error %d (%d ms)", r,
                   Elapsed(start));
    return r;
}

// Returns the subset of mask the instrument is taken to keep. Fixed bits come first, then bits
// from firmware and capabilities, one bit per gated row whose GateOpen passes, and finally the
// adjustments below.
uint32_t KALEN_Protocol::HeldSettings(uint32_t mask) const {
    struct Gated {
        uint32_t bit;
        const SettingRow& row;
    };
    // Pairs each mask bit with the row whose gate decides it. The cell settings are absent because
    // their bits follow the LumoZ rule below.
    static const Gated kGated[] = {
        {kSetDeviceId, kalen::kDeviceId},   {kSetReportMode, kalen::kReport},
        {kSetDepth, kalen::kDepth},         {kSetLatitude, kalen::kLatitude},
        {kSetLongitude, kalen::kLongitude}, {kSetTimeZone, kalen::kTimeZone},
        {kSetSite, kalen::kSite},           {kSetWake, kalen::kWake},
        {kSetPadc, kalen::kPadc},           {kSetPorts, kalen::kPorts},
        {kSetRmode, kalen::kRmode},         {kSetDataParameter, kalen::kDataParameter},
        {kSetQuarBuild, kalen::kQuarBuild},
    };
    // Every instrument has a name; the old command set keeps no serial
    // number of its own, and a trait that cannot be asked is derived, not kept.
    uint32_t held = kSetIdentity | kSetName;
    if (device.newFirmware) held |= kSetSerialNumber;
    if (device.capabilities & kCapTraitGet) held |= kSetTrait;
    for (const Gated& g : kGated)
        if (GateOpen(g.row)) held |= g.bit;
    // Cleared after the loop because kPadc's gate alone passes old firmware.
    if (LacksPadc()) held &= ~kSetPadc;
    if (device.capabilities & kCapAdcCal) held |= kSetAdc30 | kSetAdc15;
    // A modem not yet known to be missing may be there.
    if ((device.capabilities & kCapRadio) && HasRadioModem() != Modem::kAbsent) held |= kSetRadio;
    // Cell bits need the LumoZ kind and a modem not known to be absent; GateOpen asks for a fitted
    // one.
    if (device.kind == kKindLumoZ && HasCellModem() != Modem::kAbsent)
        held |= kSetApn | kSetApnUser | kSetApnPassword | kSetAuthKey | kSetHost | kSetIpPort;
    return mask & held;
}
