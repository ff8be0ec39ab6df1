// Every device type's capture through the settings file: a record holding a
// distinct value for every bit the type's capture asks for is written and
// read into an empty facade, and every value comes back with its bit and no
// bit more.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "facade/quar_protocol.h"

namespace {

// mkstemp creates the file with a unique name and fills in the XXXXXX. The descriptor is closed at
// once, because only the path is used. Every capture row overwrites this one file.
std::string TempPath() {
    char tmpl[] = "/tmp/quar_roundtrip_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return tmpl;
}

// A distinct text for value n that holds no key of the file.
template <std::size_t N>
void Distinct(char (&field)[N], int n) {
    // The text is "v", then n modulo 1000, a dot, and 7n modulo 13. For example, n=3 gives "v3.8"
    // and n=1020 gives "v20.3". snprintf cuts the text to fit the field and always ends it with a
    // terminator.
    const std::string text = "v" + std::to_string(n % 1000) + "." + std::to_string(n * 7 % 13);
    std::snprintf(field, N, "%s", text.c_str());
}

// Replaces the list with count new records whose texts come from first through first+count-1. The
// user bit 0x8000000 has n=28, so it gives records 28, 29 and 30.
void Records(InstRecordList& list, int first, int count) {
    list = {count, std::make_unique<InstRecord[]>(count)};
    for (int i = 0; i < count; ++i) Distinct(list.records[i].text, first + i);
}

// What each instrument bit carries, filled with distinct values.
void FillInstrumentBit(Quar_protocol& qp, uint32_t bit, int n) {
    // Some bits fill several fields. Bit 0x4 fills calibration slots 0–5 and 7 and leaves slot 6
    // empty as a gap, while 0x200000 fills slots 0–3. n*20+slot gives each slot its own number, so
    // bit 0x4 (n=3) writes from 60 to 67. Any bit with no case fails the row, because FAIL()
    // returns from this function.
    InstInfo& ii = qp.instInfo;
    switch (bit) {
    case 0x1:
        Distinct(ii.name, n);
        break;
    case 0x2:
        Distinct(ii.sn, n);
        break;
    case 0x4:
        for (int slot : {0, 1, 2, 3, 4, 5, 7}) Distinct(ii.cal[slot], n * 20 + slot);
        break;
    case 0x8:
        ii.lang = n;
        break;
    case 0x10:
        // Negated so that a sign lost in the file shows up.
        ii.contr = -n;
        break;
    case 0x20:
        Distinct(ii.fvals, n);
        break;
    case 0x40:
        Distinct(ii.uvals, n);
        break;
    case 0x80:
        ii.units = n + 1000;
        break;
    case 0x100:
        Distinct(ii.adc, n);
        break;
    case 0x400:
        Distinct(ii.adccal, n);
        break;
    case 0x800:
        Distinct(ii.config, n);
        break;
    case 0x1000:
        Distinct(ii.wtoffset, n);
        break;
    case 0x2000:
        Distinct(ii.p1offset, n);
        break;
    case 0x4000:
        Distinct(ii.autosec, n);
        break;
    case 0x8000:
        Distinct(ii.usage, n);
        break;
    case 0x20000:
        Distinct(ii.wtfactory, n);
        break;
    case 0x40000:
        Distinct(ii.adc15, n);
        break;
    case 0x80000:
        Distinct(ii.adc30, n);
        break;
    case 0x100000:
        Distinct(ii.sample, n);
        break;
    case 0x200000:
        for (int slot = 0; slot < 4; ++slot) Distinct(ii.cal[slot], n * 20 + slot);
        break;
    case 0x400000:
        Distinct(ii.fvals, n);
        // Only device type 16 carries uvals and calprefs under this bit as well.
        if (qp.deviceType == 16) {
            Distinct(ii.uvals, n + 100);
            Distinct(ii.calprefs, n + 200);
        }
        break;
    case 0x800000:
        Distinct(ii.SNDUnits, n);
        break;
    case 0x1000000:
        Distinct(ii.location, n);
        break;
    case 0x2000000:
        Distinct(ii.chai, n);
        break;
    case 0x4000000:
        Distinct(ii.extCal, n);
        break;
    case 0x8000000:
        Records(qp.userRecords, n, 3);
        break;
    case 0x10000000:
        Records(qp.eqnRecords, n + 50, 2);
        break;
    case 0x20000000:
        Distinct(ii.tadj, n);
        break;
    case 0x40000000:
        Distinct(ii.hadj, n);
        // Filled together with hadj, so the tau value travels under the same bit.
        ii.tau = n + 7;
        break;
    case 0x80000000:
        Distinct(ii.sys, n);
        break;
    default:
        FAIL() << "no value for bit " << std::hex << bit;
    }
}

// The count is checked with ASSERT so that the loop never indexes past b's records.
void ExpectSameRecords(const InstRecordList& a, const InstRecordList& b, const char* what) {
    ASSERT_EQ(a.count, b.count) << what;
    for (int i = 0; i < a.count; ++i) EXPECT_STREQ(a.records[i].text, b.records[i].text) << what << i;
}

// These macros compare the same-named field of parameters that must be called a and b, and they
// name the field in the failure. They are undefined after the two comparers.
#define QP_SAME_TEXT(f) EXPECT_STREQ(a.f, b.f) << #f
#define QP_SAME(f) EXPECT_EQ(a.f, b.f) << #f

// Every field is compared whatever the mask holds. Fields the capture did not ask for stay at
// their defaults in w, so a value read into the wrong field shows up as a mismatch.
void ExpectSameInstInfo(const InstInfo& a, const InstInfo& b) {
    QP_SAME_TEXT(sn);
    QP_SAME_TEXT(name);
    QP_SAME_TEXT(location);
    QP_SAME(lang);
    QP_SAME(contr);
    QP_SAME(units);
    QP_SAME(intValue);
    QP_SAME_TEXT(config);
    QP_SAME_TEXT(autosec);
    QP_SAME_TEXT(calprefs);
    QP_SAME_TEXT(SNDUnits);
    QP_SAME_TEXT(sample);
    QP_SAME_TEXT(chai);
    QP_SAME_TEXT(fvals);
    QP_SAME_TEXT(uvals);
    QP_SAME_TEXT(adc);
    QP_SAME_TEXT(adccal);
    QP_SAME_TEXT(wtoffset);
    QP_SAME_TEXT(wtfactory);
    QP_SAME_TEXT(p1offset);
    QP_SAME_TEXT(sys);
    QP_SAME_TEXT(adc15);
    QP_SAME_TEXT(adc30);
    QP_SAME_TEXT(extCal);
    QP_SAME_TEXT(tadj);
    QP_SAME_TEXT(hadj);
    QP_SAME(tau);
    QP_SAME_TEXT(usage);
    // All slots are compared, so the empty slot 6 left by bit 0x4 must also come back empty.
    for (int i = 0; i < kInstCalSlots; ++i) EXPECT_STREQ(a.cal[i], b.cal[i]) << "cal " << i;
}

void ExpectSameLogger(const InstrumentRecord& a, const InstrumentRecord& b) {
    QP_SAME_TEXT(deviceId);
    QP_SAME_TEXT(instrumentName);
    QP_SAME_TEXT(serialNumber);
    QP_SAME(trait);
    QP_SAME(wake);
    QP_SAME(padc);
    QP_SAME_TEXT(site);
    QP_SAME(latitude);
    QP_SAME(longitude);
    QP_SAME(timeZone);
    QP_SAME(dataParameter);
    QP_SAME(reportMode);
    QP_SAME(rmode);
    QP_SAME(rch);
    QP_SAME(rsch);
    QP_SAME_TEXT(apn);
    QP_SAME_TEXT(apnUser);
    QP_SAME_TEXT(apnPassword);
    QP_SAME_TEXT(authKey);
    QP_SAME_TEXT(host);
    QP_SAME(ipPort);
    QP_SAME_TEXT(quarBuild);
    // Each of these arrays is compared byte-for-byte over five entries.
    EXPECT_EQ(0, std::memcmp(a.ports, b.ports, 5)) << "ports";
    EXPECT_EQ(0, std::memcmp(a.depth, b.depth, 5)) << "depth";
    EXPECT_EQ(0, std::memcmp(a.adc15Slopes, b.adc15Slopes, 5)) << "adc15Slopes";
    EXPECT_EQ(0, std::memcmp(a.adc15Offsets, b.adc15Offsets, 5)) << "adc15Offsets";
    EXPECT_EQ(0, std::memcmp(a.adc30Slopes, b.adc30Slopes, 5)) << "adc30Slopes";
    EXPECT_EQ(0, std::memcmp(a.adc30Offsets, b.adc30Offsets, 5)) << "adc30Offsets";
}

#undef QP_SAME_TEXT
#undef QP_SAME

// Fills the fields for one logger bit. five writes n*5+i+1 into entry i. Bit 0x20 has n=6, so the
// ports become 31 to 35, and every bit's array gets its own values.
void FillLoggerBit(InstrumentRecord& s, uint32_t bit, int n) {
    auto five = [n](uint8_t* v) {
        for (int i = 0; i < 5; ++i) v[i] = static_cast<uint8_t>(n * 5 + i + 1);
    };
    switch (bit) {
    case 0x1:
        Distinct(s.instrumentName, n);
        break;
    case 0x2:
        Distinct(s.serialNumber, n);
        break;
    case 0x4:
        break;  // the identity is the device's own, not restored
    case 0x8:
        s.trait = 0x4001;
        break;  // known, radio fitted
    case 0x10:
        s.wake = n + 60;
        break;
    case 0x20:
        five(s.ports);
        break;
    case 0x40:
        s.padc = n + 100;
        break;
    case 0x80:
        Distinct(s.deviceId, n);
        break;
    case 0x100:
        s.dataParameter = -n;
        break;
    case 0x200:
        s.rmode = n;
        break;
    case 0x400:
        s.rch = n + 3;
        break;
    case 0x800:
        s.rsch = n + 4;
        break;
    case 0x2000:
        five(s.depth);
        break;
    case 0x4000:
        Distinct(s.site, n);
        break;
    case 0x8000:
        s.latitude = 45.125 + n;
        break;
    case 0x10000:
        s.longitude = -117.5 - n;
        break;
    case 0x20000:
        s.timeZone = -n;
        break;
    case 0x40000:
        Distinct(s.apn, n);
        break;
    case 0x80000:
        Distinct(s.apnUser, n);
        break;
    case 0x100000:
        Distinct(s.apnPassword, n);
        break;
    case 0x200000:
        Distinct(s.host, n);
        break;
    case 0x400000:
        // The key is n as 32 uppercase hex digits. Bit 0x400000 has n=23, so it gives thirty zeros
        // followed by "17".
        std::snprintf(s.authKey, sizeof s.authKey, "%032X", unsigned(n));
        break;
    case 0x800000:
        s.ipPort = 8000 + n;
        break;
    case 0x1000000:
        s.reportMode = n;
        break;
    case 0x2000000:
        five(s.adc30Slopes);
        five(s.adc30Offsets);
        break;
    case 0x4000000:
        five(s.adc15Slopes);
        five(s.adc15Offsets);
        break;
    case 0x8000000:
        Distinct(s.quarBuild, n);
        break;
    default:
        FAIL() << "no value for bit " << std::hex << bit;
    }
}

// Capture gives a device type and the bit mask the capture obtains. In kCaptures the LumoZ row
// without a cell modem clears 0xFC0000, the six bits from apn through ipPort, and the Marlo row
// clears 0x6000000, the two ADC calibration bits.
struct Capture {
    int type;
    uint32_t mask;  // what the capture obtained
    const char* note;
};

// The masks the capture asks for, by device type and version; a logger's
// radio items bring the trait with them.
const Capture kCaptures[] = {
    {2, 0x8000077, "LumoK"},
    {3, 0x7FFEFFF, "LumoZ, all"},
    {3, 0x7FFEFFF & ~0xFC0000u, "LumoZ without a cell modem"},
    {18, 0x7FFEFFF, "Cirro"},
    {19, 0x7FFEFFF & ~0x6000000u, "Marlo without ADC calibration"},
    {4, 0xD0F, "Veltris"},
    {6, 0x4000007A, ""},
    {7, 0x100192, ""},
    {8, 0x7000400, "version 1.99"},
    {8, 0x7000C12, "version 2.00"},
    {9, 0xB2, ""},
    {11, 0x80027402, ""},
    {12, 0xC00, ""},
    {13, 0x3, ""},
    {14, 0x2C0013, ""},
    {15, 0x38000802, "version 2.04"},
    {15, 0x38000842, "version 2.05"},
    {16, 0x28400802, ""},
    {17, 0x802, ""},
    {20, 0x802, ""},
    {22, 0x38000806, ""},
    {23, 0x20C08012, ""},
    {24, 0x2, ""},
};

// Chooses between the logger record and the instrument fields, for both filling and comparing.
bool IsLogger(int type) { return SettingsFamilyOf(type) == SettingsFamily::Logger; }

}  // namespace

// Each capture row fills every bit of its mask with distinct values, writes the file, and reads it
// into a new facade of the same type. The row passes only if every field and the returned mask
// match.
TEST(SettingsFileRoundTrip, EveryCapturedValueOfEveryDeviceTypeComesBack) {
    const std::string path = TempPath();
    // Gives a logger its kind name by type when the type is below 5. Other loggers are named Cirro
    // for kDeviceTypeCirro and Marlo otherwise.
    const char* kinds[] = {"", "", "LumoK", "LumoZ", "Veltris"};
    for (const Capture& c : kCaptures) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " " << c.note);
        Quar_protocol w(nullptr);
        w.deviceType = static_cast<int8_t>(c.type);
        int n = 1;
        // n is the bit position plus one, so each bit gets the same number whichever mask it sits
        // in. Shifting past 0x80000000 gives zero in a uint32_t, which ends the loop after 32
        // bits.
        for (uint32_t bit = 1; bit != 0; bit <<= 1, ++n) {
            if (!(c.mask & bit)) continue;
            if (IsLogger(c.type))
                FillLoggerBit(w.settings, bit, n);
            else
                FillInstrumentBit(w, bit, n);
        }
        if (IsLogger(c.type)) {
            std::snprintf(w.settings.kindName, sizeof w.settings.kindName, "%s",
                          c.type < 5                   ? kinds[c.type]
                          : c.type == kDeviceTypeCirro ? "Cirro"
                                                       : "Marlo");
            // The logger's valid mask includes 0x4 even though no value was filled for it.
            w.settings.validMask = c.mask;
        } else {
            w.instInfo.validMask = c.mask;
        }
        ASSERT_EQ(WriteInfoFile(&w, path.c_str()), FacadeResult::Done());

        // Only the type is set, so ReadInfoFile must find everything else in the file.
        Quar_protocol r(nullptr);
        r.deviceType = w.deviceType;
        ASSERT_EQ(ReadInfoFile(&r, path.c_str()), FacadeResult::Done());
        if (IsLogger(c.type)) {
            ExpectSameLogger(w.settings, r.settings);
            // The identity bit 0x4 is written but not read back, so it is the one bit a logger
            // loses.
            EXPECT_EQ(r.savedMask, c.mask & ~0x4u) << std::hex << r.savedMask;
        } else {
            ExpectSameInstInfo(w.instInfo, r.instInfo);
            ExpectSameRecords(w.userRecords, r.userRecords, "user");
            ExpectSameRecords(w.eqnRecords, r.eqnRecords, "eqn");
            // An exact match means the read reports no bit beyond those written.
            EXPECT_EQ(r.instInfo.validMask, c.mask) << std::hex << r.instInfo.validMask;
        }
    }
    std::remove(path.c_str());
}
