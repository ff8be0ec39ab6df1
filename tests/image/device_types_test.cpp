// The device-type and sensor-type rows: what each row says that the
// catalogue tests do not already see through the device record.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "image/device_types.h"

namespace {

using SF = SettingsFamily;
using CB = ClockBy;

// For each type row this checks its number, key, settings family and clock source, both through
// the row and through the single-field lookups. It also checks that looking up the key returns the
// same type.
TEST(DeviceTypes, KeySettingsFamilyAndClockOfEveryType) {
    struct Row {
        DeviceType type;
        int number;  // the type's number in replies, file names and settings files
        const char* key;
        SettingsFamily settings;
        ClockBy clock;
    };
    // clang-format off
    const Row rows[] = {
        {kDeviceTypeUnknown,         0, "UNKNOWN",   SF::None,       CB::None},
        {kDeviceTypeLumo,            1, "LUMO",      SF::None,       CB::Protocol},
        {kDeviceTypeLumoK,           2, "LUMOK",     SF::Logger,     CB::Protocol},
        {kDeviceTypeLumoZ,           3, "LUMOZ",     SF::Logger,     CB::Protocol},
        {kDeviceTypeVeltris,         4, "VT",        SF::Logger,     CB::None},
        {kDeviceTypePellion,         5, "PN",        SF::None,       CB::None},
        {kDeviceTypeSorvelMini,      6, "SVMIN",     SF::Instrument, CB::None},
        {kDeviceTypeThermonH1,       7, "TH1",       SF::Instrument, CB::Protocol},
        {kDeviceTypeLumentaRX20,     8, "RX20",      SF::Instrument, CB::Seconds},
        {kDeviceTypeStomex,          9, "SX",        SF::Instrument, CB::Protocol},
        {kDeviceTypeDigitalSensor,  10, "BRENNA-TX", SF::Sensor,     CB::None},
        {kDeviceTypeTiberonQX,      11, "TBQX",      SF::Instrument, CB::Seconds},
        {kDeviceTypeSorvelMark2,    12, "SM2",       SF::Instrument, CB::None},
        {kDeviceTypeHBX,            13, "HBX",       SF::Instrument, CB::None},
        {kDeviceTypeSendra,         14, "SND",       SF::Instrument, CB::Protocol},
        {kDeviceTypeSorvelSix,      15, "SSIX",      SF::Instrument, CB::Seconds},
        {kDeviceTypeSorvelISX,      16, "ISX",       SF::Instrument, CB::Seconds},
        {kDeviceTypeDewlin,         17, "DEWLIN",    SF::Instrument, CB::None},
        {kDeviceTypeCirro,          18, "CIRRO",     SF::Logger,     CB::Protocol},
        {kDeviceTypeMarloLogger,    19, "MRL",       SF::Logger,     CB::Protocol},
        {kDeviceTypeSorvelBase,     20, "SBASE",     SF::Instrument, CB::None},
        {kDeviceTypeFieldlet,       21, "FIELDLET",  SF::Instrument, CB::Seconds},
        {kDeviceTypeSorvelSixOPT,   22, "SSIXOPT",   SF::Instrument, CB::Seconds},
        {kDeviceTypeMoravi,         23, "MRV",       SF::Instrument, CB::Seconds},
        {kDeviceTypeFlowKit,        24, "FLOWKIT",   SF::Instrument, CB::None},
        {kDeviceTypeEnd,            25, "END",       SF::None,       CB::None},
    };
    // clang-format on
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        // The enum value must equal the number that replies, file names and settings files use.
        EXPECT_EQ(r.type, r.number);
        const DeviceTypeRow* row = DeviceTypeRowOf(r.type);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->type, r.type);
        EXPECT_STREQ(row->key, r.key);
        EXPECT_STREQ(DeviceTypeKey(r.type), r.key);
        EXPECT_EQ(row->settings, r.settings);
        EXPECT_EQ(SettingsFamilyOf(r.type), r.settings);
        EXPECT_EQ(row->clock, r.clock);
        // The delimiters are never found by their key.
        const bool delimiter = r.type == kDeviceTypeUnknown || r.type == kDeviceTypeEnd;
        // FindDeviceTypeKey returns 0 when nothing matches. Because UNKNOWN and END also give 0,
        // their keys can never be told apart from a miss.
        EXPECT_EQ(FindDeviceTypeKey(r.key), delimiter ? 0 : r.type);
    }
    // Types outside 0 to 25, on either side, have no row; the key lookup returns "UNKNOWN" and the
    // family lookup returns None.
    for (int type : {-1, 26, 255}) {
        SCOPED_TRACE("type " + std::to_string(type));
        EXPECT_EQ(DeviceTypeRowOf(type), nullptr);
        EXPECT_STREQ(DeviceTypeKey(type), "UNKNOWN");
        EXPECT_EQ(SettingsFamilyOf(type), SF::None);
    }
    // Keys match exactly: upper case, whole word.
    for (const char* key : {"lumoz", "LUMOZ ", "SSI", "", "K7W"}) EXPECT_EQ(FindDeviceTypeKey(key), 0) << key;
    EXPECT_EQ(FindDeviceTypeKey(nullptr), 0);
}

// The sensor types below 300 a firmware for `target` is accepted for.
std::set<unsigned> Accepted(unsigned target) {
    // Only sensor types 0 to 299 are scanned, so acceptance above 299 goes unchecked.
    std::set<unsigned> out;
    for (unsigned s = 0; s < 300; ++s)
        if (SensorTypeAccepted(target, s)) out.insert(s);
    return out;
}

// Gives an empty set for a code with no row. kSensorNone entries are skipped, so the retype list
// can hold unused slots without showing up in the result.
std::set<unsigned> Retypes(unsigned code) {
    std::set<unsigned> out;
    const SensorTypeRow* row = SensorTypeRowOf(code);
    if (row == nullptr) return out;
    for (SensorType t : row->retypes)
        if (t != kSensorNone) out.insert(t);
    return out;
}

// A family code accepts its members, and plain types accept only themselves. Acceptance and
// retyping can differ: the WPX family accepts ORBIS 62 but does not retype it, and HM-x accepts
// only itself while retyping HM6 and HM5. Type 200 has no row, yet it still accepts itself.
TEST(SensorTypes, FamilyCodesAcceptAndRetypeTheirMembers) {
    struct Case {
        unsigned code;
        std::set<unsigned> accepted;  // sensor types its firmware goes into
        std::set<unsigned> retypes;   // types that keep their own when given the code
        const char* familyWord;
    };
    const Case cases[] = {
        {kSensorFamilyNRX,
         {kSensorNRX110, kSensorNRX111, kSensorNRX114, kSensorNRX115},
         {kSensorNRX110, kSensorNRX111, kSensorNRX114, kSensorNRX115},
         "NRX"},
        {kSensorFamilyWPX, {kSensorOrbis62, kSensorWPX3, kSensorWPX1}, {kSensorWPX3, kSensorWPX1}, "WPX"},
        {kSensorFamilyKLT,
         {kSensorKLT101, kSensorKLT105, kSensorKLT106, kSensorKLT},
         {kSensorKLT101, kSensorKLT105, kSensorKLT106, kSensorKLT},
         "KLT"},
        {kSensorFamilyHMx, {kSensorFamilyHMx}, {kSensorHM6, kSensorHM5}, "HM-x"},
        {kSensorFamilyOrbis5x,
         {kSensorOrbis52, kSensorOrbis51},
         {kSensorOrbis52, kSensorOrbis51},
         "ORBIS 5x"},
        // Sensor types accept only themselves and retype nothing.
        {kSensorOrbis62, {kSensorOrbis62}, {}, nullptr},
        {kSensorK7W, {kSensorK7W}, {}, nullptr},
        {kSensorN4R, {kSensorN4R}, {}, nullptr},
        // A type no row names all the same.
        {200, {200}, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        EXPECT_EQ(Accepted(c.code), c.accepted);
        EXPECT_EQ(Retypes(c.code), c.retypes);
        const SensorTypeRow* row = SensorTypeRowOf(c.code);
        // Only family codes carry a family word; a plain sensor type that has a row must leave it
        // null.
        if (c.familyWord) {
            ASSERT_NE(row, nullptr);
            EXPECT_STREQ(row->familyWord, c.familyWord);
        } else if (row) {
            EXPECT_EQ(row->familyWord, nullptr);
        }
    }
}

}  // namespace
