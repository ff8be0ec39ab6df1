/*
 * Holds the device-type and sensor-type tables and the lookups that the catalogue and the settings
 * code run over them. kDeviceTypes has one row per device type, from the unknown type through the
 * END delimiter. Each row gives the display name, the version-reply key, the settings family, the
 * flags, the clock method, the restart wait, a pointer to a shared loader layout and the update
 * rule with its version bounds. kSensorTypes is searched by value rather than indexed. For each
 * sensor type or family code it gives a name, the load (a layout and a version window), an
 * optional earlier load and the list of types a target accepts. The layout constants are shared by
 * pointer, so changing one changes every row that uses it.
 */
#include "image/device_types.h"

#include <cstring>

namespace {

// clang-format off
//                                      wide  flash start  flash end  info    segs  size  baud
constexpr LoaderLayout kSmallFlash   = {0,    0x1100,      0xF9FF,    0x1000, 2,    128,   9600};
// Narrow addresses at 9600 baud, with main flash from 0x8000 to 0xF9FF. Information memory has
// three 64-byte segments, 192 bytes from 0x1000, where kSmallFlash has two of 128. It is used by
// the FlowKit row and by most sensor loads, including the family codes and the later loads of K7V
// and K7W.
constexpr LoaderLayout kFlash8000    = {0,    0x8000,      0xF9FF,    0x1000, 3,     64,   9600};
// Wide addresses at 57600 baud, with main flash from 0x2100 to 0x1FF00, an end beyond 0xFFFF.
// Information memory is three 64-byte segments from 0x1000. It is used by the Sendra, Sorvel Six,
// fieldlet and MORAVI rows.
constexpr LoaderLayout kWide2100     = {1,    0x2100,      0x1FF00,   0x1000, 3,     64,  57600};
// Wide addresses at 57600 baud, with main flash from 0x5C00 to 0x3BFFF. Information memory is
// three 128-byte segments, 384 bytes from 0x1800. Of the rows shown, only the Sorvel ISX row uses
// it.
constexpr LoaderLayout kWide5C00     = {1,    0x5C00,      0x3BFFF,   0x1800, 3,    128,  57600};
// Wide addresses at 57600 baud, with main flash from 0x8000 to 0x27FFF. Information memory is four
// 128-byte segments, 512 bytes from 0x1800. Only the Sorvel Six OPT row uses it.
constexpr LoaderLayout kWide8000     = {1,    0x8000,      0x27FFF,   0x1800, 4,    128,  57600};
// Has the same start and information memory as kWide8000, but main flash ends at 0x88000 and the
// loader runs at 9600 baud. It is used by the ZEPHRA 3 and ZEPHRA 9 sensor rows.
constexpr LoaderLayout kWide88000    = {1,    0x8000,      0x88000,   0x1800, 4,    128,   9600};
// Wide addresses at 9600 baud, with main flash from 0x4400 to 0x24400 and four 128-byte
// information segments from 0x1800. It is used by ORBIS 51, ORBIS 52 and the ORBIS 5x family code.
constexpr LoaderLayout kWide24400    = {1,    0x4400,      0x24400,   0x1800, 4,    128,   9600};

using SF = SettingsFamily;
using CB = ClockBy;
using UR = UpdateRule;

// Indexed by type. The columns are explained beside DeviceTypeRow.
constexpr DeviceTypeRow kDeviceTypes[kDeviceTypeCount] = {
    // type                    name              key         settings          save erase warn batt login post calib
    //                                                       clock            restart  layout          update          min  max
    {kDeviceTypeUnknown,       "UNKNOWN",        "UNKNOWN",   SF::None,       0, 0, 0, 0, 0, 0, 0,
                                                             CB::None,          7000, &kSmallFlash, UR::No,           0,   0},
    {kDeviceTypeLumo,          "Lumo",           "LUMO",      SF::None,       1, 0, 1, 1, 0, 1, 0,
                                                             CB::Protocol,      1000, &kSmallFlash, UR::No,           0,   0},
    {kDeviceTypeLumoK,         "LumoK",          "LUMOK",     SF::Logger,     1, 0, 1, 1, 0, 1, 0,
                                                             CB::Protocol,      1000, &kSmallFlash, UR::Yes,          0,   0},
    {kDeviceTypeLumoZ,         "LumoZ",          "LUMOZ",     SF::Logger,     1, 1, 1, 1, 0, 1, 0,
                                                             CB::Protocol,      6000, &kSmallFlash, UR::FromVersion, 103,   0},
    {kDeviceTypeVeltris,       "Veltris",        "VT",        SF::Logger,     1, 1, 1, 1, 0, 1, 0,
                                                             CB::None,          6000, &kSmallFlash, UR::FromVersion, 105,   0},
    {kDeviceTypePellion,       "Pellion",        "PN",        SF::None,       1, 1, 1, 0, 0, 1, 0,
                                                             CB::None,          4000, &kSmallFlash, UR::No,           0,   0},
    {kDeviceTypeSorvelMini,    "Sorvel Mini",    "SVMIN",     SF::Instrument, 1, 0, 0, 0, 1, 0, 0,
                                                             CB::None,          8500, &kSmallFlash, UR::FromVersion, 118,   0},
    {kDeviceTypeThermonH1,     "Thermon H1",     "TH1",       SF::Instrument, 1, 1, 1, 1, 0, 0, 0,
                                                             CB::Protocol,      7000, &kSmallFlash, UR::Yes,          0,   0},
    {kDeviceTypeLumentaRX20,   "Lumenta RX-20",  "RX20",      SF::Instrument, 1, 1, 1, 0, 0, 0, 1,
                                                             CB::Seconds,       3000, &kSmallFlash, UR::FromVersion, 150,   0},
    {kDeviceTypeStomex,        "Stomex",         "SX",        SF::Instrument, 1, 1, 1, 1, 0, 0, 1,
                                                             CB::Protocol,      7000, &kSmallFlash, UR::Yes,          0,   0},
    {kDeviceTypeDigitalSensor, "Digital Sensor", "BRENNA-TX", SF::Sensor,     0, 0, 0, 0, 0, 0, 0,
                                                             CB::None,          1000, &kSmallFlash, UR::DigitalSensor, 0,   0},
    {kDeviceTypeTiberonQX,     "Tiberon QX",     "TBQX",      SF::Instrument, 1, 1, 1, 0, 0, 0, 0,
                                                             CB::Seconds,       2000, &kSmallFlash, UR::Yes,          0,   0},
    {kDeviceTypeSorvelMark2,   "Sorvel Mark 2",  "SM2",       SF::Instrument, 1, 0, 0, 0, 1, 0, 0,
                                                             CB::None,          2000, &kSmallFlash, UR::FromVersion, 351,   0},
    {kDeviceTypeHBX,           "HBX",            "HBX",       SF::Instrument, 1, 0, 0, 1, 0, 0, 0,
                                                             CB::None,          7000, &kSmallFlash, UR::Yes,          0,   0},
    {kDeviceTypeSendra,        "Sendra",         "SND",       SF::Instrument, 1, 1, 1, 1, 0, 0, 0,
                                                             CB::Protocol,      2000, &kWide2100,   UR::Yes,          0,   0},
    {kDeviceTypeSorvelSix,     "Sorvel Six",     "SSIX",      SF::Instrument, 1, 1, 1, 0, 1, 0, 0,
                                                             CB::Seconds,      14000, &kWide2100,   UR::Window,     202, 999},
    {kDeviceTypeSorvelISX,     "Sorvel ISX",     "ISX",       SF::Instrument, 1, 1, 1, 0, 0, 0, 0,
                                                             CB::Seconds,       9500, &kWide5C00,   UR::Yes,          0,   0},
    {kDeviceTypeDewlin,        "DEWLIN",         "DEWLIN",    SF::Instrument, 1, 0, 0, 0, 1, 0, 0,
                                                             CB::None,          2000, &kSmallFlash, UR::Yes,          0,   0},
    {kDeviceTypeCirro,         "Cirro",          "CIRRO",     SF::Logger,     1, 1, 1, 1, 0, 1, 0,
                                                             CB::Protocol,      6000, &kSmallFlash, UR::Yes,          0,   0},
    {kDeviceTypeMarloLogger,   "Marlo Logger",   "MRL",       SF::Logger,     1, 1, 1, 0, 0, 1, 0,
                                                             CB::Protocol,      6000, &kSmallFlash, UR::Yes,          0,   0},
    {kDeviceTypeSorvelBase,    "Sorvel Base",    "SBASE",     SF::Instrument, 1, 0, 0, 0, 1, 0, 0,
                                                             CB::None,          2000, &kSmallFlash, UR::Yes,          0,   0},
    {kDeviceTypeFieldlet,      "fieldlet",       "FIELDLET",  SF::Instrument, 1, 0, 0, 0, 0, 1, 0,
                                                             CB::Seconds,       6000, &kWide2100,   UR::Yes,          0,   0},
    {kDeviceTypeSorvelSixOPT,  "Sorvel Six OPT", "SSIXOPT",   SF::Instrument, 1, 1, 1, 0, 0, 0, 0,
                                                             CB::Seconds,       8000, &kWide8000,   UR::Window,     200, 299},
    {kDeviceTypeMoravi,        "MORAVI",         "MRV",       SF::Instrument, 1, 1, 1, 1, 0, 0, 0,
                                                             CB::Seconds,       8000, &kWide2100,   UR::Yes,          0,   0},
    {kDeviceTypeFlowKit,       "FlowKit",        "FLOWKIT",   SF::Instrument, 1, 0, 0, 1, 0, 0, 0,
                                                             CB::None,          2000, &kFlash8000,  UR::Yes,          0,   0},
    {kDeviceTypeEnd,           "END",            "END",       SF::None,       0, 0, 0, 0, 0, 0, 0,
                                                             CB::None,             0, &kSmallFlash, UR::No,           0,   0},
};

// A null layout with no window. As a row's load it makes ApplySensorRow report the sensor as not
// updatable, which is the case for KLT101, HM-6, KLT105, KLT106, the four NRX types and N4R. As
// the earlier load it makes LoadOf always take the main load. Only K7V and K7W have a real earlier
// load: kSmallFlash with 100..249 for builds carrying a version below kSensorLayoutChangeVersion,
// and otherwise kFlash8000 with 250..999.
constexpr SensorLoad kNoLoad = {nullptr, 0, 0};

// The columns are explained beside SensorTypeRow.
const SensorTypeRow kSensorTypes[] = {
    // type                name                     load                         load before
    //                     fits                                             retypes                                          family
    {kSensorZephra3,       "ZEPHRA 3 Anemometer",   {&kWide88000, 0, 0},         kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorZephra9,       "ZEPHRA 9 Sensor Suite", {&kWide88000, 0, 0},         kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorPL8,           "PL-8 Rain Gauge",       {&kFlash8000, 0, 0},         kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorWN7,           "WN-7 Anemometer",       {&kFlash8000, 0, 0},         kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorKLT101,        nullptr,                 kNoLoad,                     kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorHM6,           "HM-6 Sensor",           kNoLoad,                     kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorOrbis52,       "ORBIS 52 Sensor",       {&kWide24400, 0, 0},         kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorOrbis51,       "ORBIS 51 Sensor",       {&kWide24400, 0, 0},         kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorKLT105,        nullptr,                 kNoLoad,                     kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorKLT106,        nullptr,                 kNoLoad,                     kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorOrbis62,       "ORBIS 62 Sensor",       {&kFlash8000, 406, 999},     kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorWPX3,          "WPX-3 Sensor",          {&kFlash8000, 0, 0},         kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorFZ4R,          "FZ-4R Sensor",          {&kFlash8000, 0, 0},         kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorNRX110,        nullptr,                 kNoLoad,                     kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorNRX111,        nullptr,                 kNoLoad,                     kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorHM5,           "HM-5 Sensor",           {&kFlash8000, 388, 999},     kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorFZ4,           "FZ-4 Sensor",           {&kFlash8000, 0, 0},         kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorNRX114,        nullptr,                 kNoLoad,                     kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorNRX115,        nullptr,                 kNoLoad,                     kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorKLT,           "KLT Sensor",            {&kFlash8000, 0, 0},         kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorDG9,           "DG-9 Drain Gauge",      {&kFlash8000, 0, 0},         kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorN4R,           nullptr,                 kNoLoad,                     kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorN4Q,           "N4Q Sensor",            {&kFlash8000, 100, 999},     kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorK7V,           "K7V Sensor",            {&kFlash8000, 250, 999},     {&kSmallFlash, 100, 249},
                           {},                                              {},                                              nullptr},
    {kSensorWPX1,          "WPX-1 Sensor",          {&kFlash8000, 0, 0},         kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorK7W,           "K7W Sensor",            {&kFlash8000, 250, 999},     {&kSmallFlash, 100, 249},
                           {},                                              {},                                              nullptr},
    {kSensorZephra6,       "ZEPHRA 6 Sensor",       {&kFlash8000, 0, 0},         kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorBrennaTX,      "BRENNA-TX Sensor",      {&kSmallFlash, 0, 0},        kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorBRMV,          "BR-MV Sensor",          {&kSmallFlash, 0, 0},        kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorBrennaTX126,   "BRENNA-TX Sensor",      {&kSmallFlash, 0, 0},        kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorBrennaTX127,   "BRENNA-TX Sensor",      {&kSmallFlash, 0, 0},        kNoLoad,
                           {},                                              {},                                              nullptr},
    {kSensorFamilyNRX,     "NRX Family",            {&kFlash8000, 0, 0},         kNoLoad,
                           {kSensorNRX115, kSensorNRX114, kSensorNRX111, kSensorNRX110},
                           {kSensorNRX115, kSensorNRX114, kSensorNRX111, kSensorNRX110},                     "NRX"},
    {kSensorFamilyWPX,     "WPX-1 WPX-3 ORBIS 62",  {&kFlash8000, 0, 0},         kNoLoad,
                           {kSensorWPX1, kSensorWPX3, kSensorOrbis62},      {kSensorWPX1, kSensorWPX3},                      "WPX"},
    {kSensorFamilyKLT,     "KLT Family",            {&kFlash8000, 0, 0},         kNoLoad,
                           {kSensorKLT, kSensorKLT106, kSensorKLT105, kSensorKLT101},
                           {kSensorKLT, kSensorKLT106, kSensorKLT105, kSensorKLT101},                        "KLT"},
    {kSensorFamilyHMx,     nullptr,                 {&kFlash8000, 0, 0},         kNoLoad,
                           {},                                              {kSensorHM5, kSensorHM6},                        "HM-x"},
    {kSensorFamilyOrbis5x, "ORBIS 5x Family",       {&kWide24400, 0, 0},         kNoLoad,
                           {kSensorOrbis51, kSensorOrbis52},                {kSensorOrbis51, kSensorOrbis52},                "ORBIS 5x"},
};
// clang-format on

}  // namespace

// The rows are listed in type order, so a type indexes its own row, and anything outside
// 0..kDeviceTypeCount-1 gives null. The FromVersion minimums are LumoZ 103, Veltris 105, Sorvel
// Mini 118, Lumenta RX-20 150 and Sorvel Mark 2 351. The Window rows are Sorvel Six (202..999) and
// Sorvel Six OPT (200..299).
const DeviceTypeRow* DeviceTypeRowOf(int type) {
    return type >= 0 && type < kDeviceTypeCount ? &kDeviceTypes[type] : nullptr;
}

// Out-of-range types count as None, as do the unknown, Lumo, Pellion and END rows. QPVerifyRestore
// and QPSerialNumber choose their path by this value. The Logger family covers LumoK, LumoZ,
// Veltris, Cirro and Marlo Logger. Sensor covers the digital sensor alone, and every other shown
// row is Instrument.
SettingsFamily SettingsFamilyOf(int type) {
    const DeviceTypeRow* row = DeviceTypeRowOf(type);
    return row ? row->settings : SettingsFamily::None;
}

const char* DeviceTypeKey(int type) {
    // An out-of-range type gets the unknown row's key "UNKNOWN" rather than null.
    const DeviceTypeRow* row = DeviceTypeRowOf(type);
    return row ? row->key : kDeviceTypes[kDeviceTypeUnknown].key;
}

int FindDeviceTypeKey(const char* key) {
    if (key == nullptr) return kDeviceTypeUnknown;
    // The search skips the first row and stops before END, so the keys "UNKNOWN" and "END" never
    // match. The comparison is exact and case-sensitive, so "LUMO" finds Lumo and not LumoK, and
    // "SSIX" finds Sorvel Six while the display name "Sorvel Six" matches nothing.
    for (int i = kDeviceTypeUnknown + 1; i < kDeviceTypeEnd; ++i)
        if (std::strcmp(key, kDeviceTypes[i].key) == 0) return i;
    // A null or unmatched key gives kDeviceTypeUnknown, which ParseVersionReply reports as
    // kUnrecognised.
    return kDeviceTypeUnknown;
}

const SensorTypeRow* SensorTypeRowOf(unsigned sensorType) {
    // The search is linear and the first row with that value wins. Family codes such as
    // kSensorFamilyNRX are found the same way as single sensor types.
    for (const SensorTypeRow& row : kSensorTypes)
        if (row.type == sensorType) return &row;
    return nullptr;
}

bool SensorTypeListed(const SensorType (&types)[kFamilySize], unsigned type) {
    // Entries equal to kSensorNone are treated as padding and never match, so asking for
    // kSensorNone itself always gives false.
    for (SensorType t : types)
        if (t != kSensorNone && t == type) return true;
    return false;
}

bool SensorTypeAccepted(unsigned targetType, unsigned sensorType) {
    const SensorTypeRow* row = SensorTypeRowOf(targetType);
    // With no row, or a fits list whose first entry is kSensorNone, only the target type itself is
    // accepted; PL-8, for example, accepts only PL-8.
    if (row == nullptr || row->fits[0] == kSensorNone) return sensorType == targetType;
    // A list replaces the exact match: the ORBIS 5x family code accepts ORBIS 51 and ORBIS 52 but
    // not a sensor reporting the family code itself, and kSensorFamilyWPX accepts WPX-1, WPX-3 and
    // ORBIS 62.
    return SensorTypeListed(row->fits, sensorType);
}
