// Read-back after a restore: every value that should be back in the device
// (all that was captured, which the update erased) is read from it again,
// each asked once, and every value that came back other than it was sent is
// logged. A device that accepted a value and kept another is thus caught
// before the settings file goes.
// Also here: the serial number a device holds now, by which a later run
// knows the device an unfinished update left.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "diag/quarlog.h"
#include "facade/quar_protocol.h"
#include "facade/settings_table.h"
#include "sdi12/sdi12_replies.h"

namespace st = settings_table;

namespace {

const char kSource[] = "Quar_protocol";

// A latitude or longitude travels with five decimals.
constexpr double kRealTolerance = 0.000005;

bool SameLoggerValue(const st::LoggerValue& v, const InstrumentRecord& a, const InstrumentRecord& b) {
    switch (v.kind) {
    case st::LKind::Text:
        return std::strncmp(&st::FieldOf<char>(a, v), &st::FieldOf<char>(b, v), v.size) == 0;
    case st::LKind::Int:
    case st::LKind::Unsigned:
        // The trait goes to the device as its low byte and the known bit.
        if (v.bit == kSetTrait)
            return (st::FieldOf<int32_t>(a, v) & 0x40FF) == (st::FieldOf<int32_t>(b, v) & 0x40FF);
        return st::FieldOf<int32_t>(a, v) == st::FieldOf<int32_t>(b, v);
    case st::LKind::Real:
        return std::fabs(st::FieldOf<double>(a, v) - st::FieldOf<double>(b, v)) < kRealTolerance;
    default:
        return std::memcmp(&st::FieldOf<uint8_t>(a, v), &st::FieldOf<uint8_t>(b, v), 5) == 0;
    }
}

void ShowLoggerValue(const st::LoggerValue& v, const InstrumentRecord& s, char* out, std::size_t n) {
    switch (v.kind) {
    case st::LKind::Text:
        std::snprintf(out, n, "%.*s", int(v.size), &st::FieldOf<char>(s, v));
        break;
    case st::LKind::Int:
    case st::LKind::Unsigned:
        std::snprintf(out, n, "%d", int(st::FieldOf<int32_t>(s, v)));
        break;
    case st::LKind::Real:
        std::snprintf(out, n, "%+.5f", st::FieldOf<double>(s, v));
        break;
    default: {
        const uint8_t* b = &st::FieldOf<uint8_t>(s, v);
        std::snprintf(out, n, "%u %u %u %u %u", b[0], b[1], b[2], b[3], b[4]);
    }
    }
}

bool IsSecret(uint32_t loggerBit) { return loggerBit == kSetApnPassword || loggerBit == kSetAuthKey; }

}  // namespace

namespace {

// Logs one value that came back other than it was sent; counts 1.
int Differs(QuarLog* log, const char* name, const char* expected, const char* found, bool secret) {
    LogMessage(log, LogLevel::Failure, kSource, "QPVerifyRestore %s: expected \"%s\", found \"%s\"", name,
               secret ? kSecretMask : expected, secret ? kSecretMask : found);
    return 1;
}

}  // namespace

FacadeResult Quar_protocol::QPVerifyRestore() {
    const st::TypeRow* row = st::TypeRowOf(deviceType);
    if (!row || !settingsCaptured) return FacadeFailure::kNotForDevice;
    switch (SettingsFamilyOf(deviceType)) {
    case SettingsFamily::None:
        break;
    case SettingsFamily::Logger:
        return VerifyLogger();
    case SettingsFamily::Sensor:
        return VerifySensor();
    case SettingsFamily::Instrument:
        return VerifyInstrument();
    }
    return FacadeFailure::kNotForDevice;
}

FacadeResult Quar_protocol::VerifyLogger() {
    // Every value captured (the update erased them all) and any the restore
    // added, whatever the restore managed to write.
    const uint32_t restored = (savedMask | settings.validMask) & ~(kSetIdentity | kSetRver);
    InstrumentRecord found{};
    uint32_t read = restored;
    const FacadeResult r = FromInstrument(protocol->GetSettings(&found, &read));
    if (r.Failed() && r != FacadeFailure::kRestoreIncomplete) return r;
    int differences = 0;
    for (const st::LoggerValue& v : st::kLoggerValues) {
        if (!(restored & v.bit)) continue;
        char expected[80], got[80];
        ShowLoggerValue(v, settings, expected, sizeof expected);
        if (!(read & v.bit))
            std::snprintf(got, sizeof got, "(not read)");
        else
            ShowLoggerValue(v, found, got, sizeof got);
        const bool same = (read & v.bit) && SameLoggerValue(v, settings, found);
        if (!same) differences += Differs(log, v.key, expected, got, IsSecret(v.bit));
    }
    return differences ? FacadeFailure::kRestoreDiffers : FacadeResult::Done();
}

namespace {

// The restored instrument values and what the device gave back.
struct InstCompare {
    Quar_protocol& qp;
    const InstInfo& sent;
    const InstInfo& found;
    int differences = 0;

    void Text(const char* name, const char* a, const char* b) {
        if (std::strcmp(a, b) != 0) differences += Differs(qp.log, name, a, b, false);
    }
    // unread: the device did not give it (a number would read as 0).
    void Value(const st::Value& v, bool unread) {
        char a[24], b[24];
        const char* expected = a;
        if (v.kind == st::Kind::Text)
            expected = st::TextOf(sent, v);
        else
            std::snprintf(a, sizeof a, "%ld", long(st::NumberOf(sent, v)));
        if (unread) {
            differences += Differs(qp.log, v.label, expected, "(not read)", false);
            return;
        }
        if (v.kind == st::Kind::Text) return Text(v.label, expected, st::TextOf(found, v));
        std::snprintf(b, sizeof b, "%ld", long(st::NumberOf(found, v)));
        Text(v.label, a, b);
    }
    void Slot(int slot) {
        char name[16];
        std::snprintf(name, sizeof name, "cal%02d", slot);
        Text(name, sent.cal[slot], found.cal[slot]);
    }
    void Records(const char* word, const InstRecordList& a, const InstRecordList& b) {
        for (int i = 0; i < a.count || i < b.count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "%s%02d", word, i);
            Text(name, i < a.count ? a.records[i].text : "", i < b.count ? b.records[i].text : "");
        }
    }
};

}  // namespace

FacadeResult Quar_protocol::VerifyInstrument() {
    uint32_t restored = 0;
    for (std::size_t b = 0; b < st::kBitCount; ++b)
        if (st::kBits[b].setOrder) restored |= instInfo.validMask & st::kBits[b].bit;
    if (restored == 0) return FacadeResult::Done();
    // Read into a cleared record and fresh lists; the restored ones come back after.
    const InstInfo sent = instInfo;
    InstRecordList sentUsers = std::exchange(userRecords, InstRecordList{});
    InstRecordList sentEqns = std::exchange(eqnRecords, InstRecordList{});
    std::memset(&instInfo, 0, sizeof instInfo);
    const FacadeResult r = GetInstInfo(restored);
    const uint32_t unread = failedMask;

    InstCompare c{*this, sent, instInfo};
    for (std::size_t b = 0; b < st::kBitCount; ++b) {
        const st::Bit& row = st::kBits[b];
        if (!(restored & row.bit)) continue;
        switch (row.form) {
        case st::Form::Laser:
            for (const auto& laser : st::kLaser)
                if (sent.cal[laser.slot][0] || (laser.slot != 0 && laser.slot != 7)) c.Slot(laser.slot);
            break;
        case st::Form::CalSlots:
            for (int i = 0; i < st::CalSlotCount(deviceType); ++i) c.Slot(i);
            break;
        case st::Form::EqnRecords:
            c.Records("eqn", sentEqns, eqnRecords);
            break;
        case st::Form::UserRecords:
            c.Records("user", sentUsers, userRecords);
            break;
        default:
            for (int k = 0; k < 3; ++k) {
                const bool optional = row.form == st::Form::PSet && row.values[k] == st::vCalprefs;
                if (st::CarriesValue(row, k, deviceType) && !(optional && !sent.calprefs[0]))
                    c.Value(st::kValues[row.values[k]], (unread & row.bit) != 0);
            }
        }
    }
    userRecords = std::move(sentUsers);
    eqnRecords = std::move(sentEqns);
    instInfo = sent;
    if (c.differences) return FacadeFailure::kRestoreDiffers;
    // A value not read shows as a difference above; only a device that
    // stopped answering fails the read-back itself.
    return r.Failed() && r != FacadeFailure::kRestoreIncomplete && !OneValueFailed(r) ? r
                                                                                      : FacadeResult::Done();
}

FacadeResult Quar_protocol::VerifySensor() {
    QuarSDI12& s = *sdi;
    // Each value is asked once: the identification gives the address and,
    // when it carries it, the serial number; the serial number's own
    // command settles only a difference.
    char reply[QuarSDI12::kReplySize];
    unsigned len = sizeof reply;
    SDIResult r = s.SDISendCommand("?I!", reply, &len, nullptr);
    if (r.Failed()) return FromSensor(r);
    int differences = 0;
    const char a[2] = {s.address, 0}, b[2] = {reply[0], 0};
    if (s.address != reply[0]) differences += Differs(log, "address", a, b, false);

    char found[QuarSDI12::kCalSize];
    sdi12::IdentSerial(reply, len, found, QuarSDI12::kSerialSize);
    if (std::strcmp(s.serialNumber, found) != 0) {
        r = s.SDIQueryValue("?X#!", found, QuarSDI12::kSerialSize);
        if (r.Failed() && r != QuarSDI12::kTooLong) return FromSensor(r);
        if (std::strcmp(s.serialNumber, found) != 0)
            differences += Differs(log, "sn", s.serialNumber, found, false);
    }
    struct {
        const char* command;
        const char* name;
        const char* sent;
        bool written;
    } const calibrations[] = {
        {"?X4!", "calibration", s.calX4, s.sensorType != kSensorPL8 && s.calX4[0]},
        {"?Xa!", "calibration2", s.calXa,
         s.sensorType != kSensorPL8 && s.calX4[0] && s.WritesSecondCalibration()},
        {"?XO!", "calibration3", s.calXO, s.sensorType == kSensorZephra9 && s.hasXO && s.calX4[0]},
    };
    for (const auto& c : calibrations) {
        if (!c.written) continue;
        r = s.SDIQueryValue(c.command, found, sizeof found);
        if (r.Failed() && r != QuarSDI12::kTooLong && r != QuarSDI12::kReadRefused) return FromSensor(r);
        if (std::strcmp(c.sent, found) != 0) differences += Differs(log, c.name, c.sent, found, false);
    }
    return differences ? FacadeFailure::kRestoreDiffers : FacadeResult::Done();
}

FacadeResult Quar_protocol::QPSerialNumber(char* out, std::size_t n) {
    if (!out || n == 0) return FacadeFailure::kMissingArgument;
    out[0] = '\0';
    const st::TypeRow* row = st::TypeRowOf(deviceType);
    const SettingsFamily family = SettingsFamilyOf(deviceType);
    if (!row || family == SettingsFamily::Sensor) return FacadeFailure::kNotForDevice;
    if (family == SettingsFamily::Instrument) {
        GetValueString("get -sn", 2000, out, n - 1);
        return FacadeResult::Done();
    }
    InstrumentRecord found{};
    uint32_t mask = kSetSerialNumber;
    const FacadeResult r = FromInstrument(protocol->GetSettings(&found, &mask));
    if ((!r.Failed() || r == FacadeFailure::kRestoreIncomplete) && (mask & kSetSerialNumber))
        std::snprintf(out, n, "%.*s", int(sizeof found.serialNumber), found.serialNumber);
    return FacadeResult::Done();
}
