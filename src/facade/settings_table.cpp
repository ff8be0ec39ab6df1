/*
 * Tables tie each device type to the mask bits it requests, each file key to an InstInfo field,
 * each mask bit to its get and set step, and each logger key to an InstrumentRecord field.
 * TypeRowOf finds a type's row, from which RequestMask, OptionalMask and FileMask derive bit sets.
 * FirstToGet and FirstToSet pick the next bit from a pending set, in kBits order or by setOrder.
 * TextOf and NumberOf reach the InstInfo field that a kValues entry describes.
 */
#include "facade/settings_table.h"

#include <cstdio>

namespace settings_table {

namespace {

using VF = VersionFrom;

// The bit of the hadj/tau row in kBits. SorvelSix and SorvelSixOPT name it in readAlso, so
// FileMask takes it although neither row's mask has it.
constexpr uint32_t kHadjTau = 0x40000000;
// The uvals bit. SorvelSix requests it through its versionMask from version 205 on, while
// SorvelSixOPT only reads it from files.
constexpr uint32_t kUserValues = 0x40;
// Serves as a readAlso bit for the LumoZ, Cirro and MarloLogger rows, so their FileMask includes
// it.
constexpr uint32_t kQuarBuild = kSetQuarBuild;

// Request masks by device type. readAlso: values the file reader of earlier
// versions of this program took for the type although its capture never
// asks for them.
const TypeRow kTypes[] = {
    // type  mask         version mask  from  min  read also
    {kDeviceTypeLumoK, 0x8000077, 0, VF::None, 0, 0},
    {kDeviceTypeLumoZ, 0x7FFEFFF, 0, VF::None, 0, kQuarBuild},
    {kDeviceTypeVeltris, 0xD07, 0, VF::None, 0, 0},
    {kDeviceTypeSorvelMini, 0x4000007A, 0, VF::None, 0, 0},
    {kDeviceTypeThermonH1, 0x100192, 0, VF::None, 0, 0},
    {kDeviceTypeLumentaRX20, 0x7000400, 0x812, VF::DeviceInfo, 200, 0},
    {kDeviceTypeStomex, 0xB2, 0, VF::None, 0, 0},
    {kDeviceTypeDigitalSensor, 0, 0, VF::None, 0, 0},
    {kDeviceTypeTiberonQX, 0x80027402, 0, VF::None, 0, 0},
    {kDeviceTypeSorvelMark2, 0xC00, 0, VF::None, 0, 0},
    {kDeviceTypeHBX, 0x3, 0, VF::None, 0, 0},
    {kDeviceTypeSendra, 0x2C0013, 0, VF::None, 0, 0},
    {kDeviceTypeSorvelSix, 0x38000802, 0x40, VF::Settings, 205, kHadjTau},
    {kDeviceTypeSorvelISX, 0x28400802, 0, VF::None, 0, 0},
    {kDeviceTypeDewlin, 0x802, 0, VF::None, 0, 0},
    {kDeviceTypeCirro, 0x7FFEFFF, 0, VF::None, 0, kQuarBuild},
    {kDeviceTypeMarloLogger, 0x7FFEFFF, 0, VF::None, 0, kQuarBuild},
    {kDeviceTypeSorvelBase, 0x802, 0, VF::None, 0, 0},
    {kDeviceTypeSorvelSixOPT, 0x38000806, 0, VF::None, 0, kHadjTau | kUserValues},
    {kDeviceTypeMoravi, 0x20C08012, 0, VF::None, 0, 0},
    {kDeviceTypeFlowKit, 0x2, 0, VF::None, 0, 0},
};

// Each macro expands to a Value's key, its kind, the offset and byte size of the named InstInfo
// field, and the field's name as a string, so every entry follows InstInfo's layout.
#define QP_TEXT(key, field) key, Kind::Text, offsetof(InstInfo, field), sizeof(InstInfo::field), #field
#define QP_NUMBER(key, field) key, Kind::Number, offsetof(InstInfo, field), sizeof(InstInfo::field), #field

}  // namespace

// The instrument file's lines after "type", in their order. The last five
// keyed values came with this version of the file; files of earlier
// versions lack them.
const Value kValues[kValueCount] = {
    {QP_TEXT("name", name)},
    {QP_TEXT("sn", sn)},
    {QP_NUMBER("lang", lang)},
    {"QuarBuild", Kind::EmptyText, 0, 0, "QuarBuild"},
    {QP_NUMBER("contr", contr)},
    {QP_TEXT("config", config)},
    {QP_TEXT("fvals", fvals)},
    {QP_TEXT("uvals", uvals)},
    {QP_NUMBER("units", units)},
    {QP_TEXT("adc", adc)},
    {QP_TEXT("adccal", adccal)},
    {QP_TEXT("calprefs", calprefs)},
    {QP_TEXT("SNDUnits", SNDUnits)},
    {QP_TEXT("sample", sample)},
    {QP_TEXT("usage", usage)},
    {QP_TEXT("adc15", adc15)},
    {QP_TEXT("adc30", adc30)},
    {QP_TEXT("location", location)},
    {QP_TEXT("chai", chai)},
    {QP_TEXT("extCal", extCal)},
    {QP_TEXT("tadj", tadj)},
    {QP_NUMBER("tau", tau)},
    {QP_TEXT("hadj", hadj)},
    {QP_TEXT("wtoffset", wtoffset)},
    {QP_TEXT("wtfactory", wtfactory)},
    {QP_TEXT("p1offset", p1offset)},
    {QP_TEXT("sys", sys)},
    {QP_TEXT("autosec", autosec)},
    {QP_NUMBER(nullptr, intValue)},
};

#undef QP_TEXT
#undef QP_NUMBER

// The bits in GetInstInfo's order; setOrder gives SetInstInfo's.
const Bit kBits[] = {
    // bit        word        form             values                       set line name   set
    {0x8, "lang", Form::Plain, {vLang, vNone, vNone}, "device language", 2},
    {0x2, "sn", Form::Serial, {vSn, vNone, vNone}, "device serial number", 1},
    {0x10, "contr", Form::Plain, {vContr, vNone, vNone}, "device contrast", 3},
    {0x800, "config", Form::Plain, {vConfig, vNone, vNone}, "config", 5},
    {0x20, "fvals", Form::Plain, {vFvals, vNone, vNone}, "fvals", 4},
    {0x40, "uvals", Form::UserValues, {vUvals, vNone, vNone}, "uvals/pvuser", 6},
    {0x80, "units", Form::Plain, {vUnits, vNone, vNone}, "device units", 7},
    {0x100, "adc", Form::Plain, {vAdc, vNone, vNone}, "adc", 8},
    {0x100000, "sample", Form::Optional, {vSample, vNone, vNone}, "sample", 9},
    {0x8000, "usage", Form::Plain, {vUsage, vNone, vNone}, "usage", 10},
    {0x200, "int", Form::Plain, {vIntValue, vNone, vNone}, nullptr, 0},
    {0x400, "adccal", Form::Plain, {vAdccal, vNone, vNone}, "adccal", 11},
    {0x1000, "wtoffset", Form::Plain, {vWtoffset, vNone, vNone}, "wtoffset", 12},
    {0x20000, "wtfactory", Form::Plain, {vWtfactory, vNone, vNone}, "wtfactory", 13},
    {0x2000, "p1offset", Form::Plain, {vP1offset, vNone, vNone}, "p1offset", 14},
    {0x80000000, "sys", Form::Plain, {vSys, vNone, vNone}, "sys", 15},
    {0x4000, "auto", Form::Plain, {vAutosec, vNone, vNone}, "autosec", 16},
    {0x800000, "units", Form::Plain, {vSNDUnits, vNone, vNone}, "sndUnits", 17},
    {0x1, "i", Form::Plain, {vName, vNone, vNone}, "name", 18},
    {0x40000, "adc15", Form::Plain, {vAdc15, vNone, vNone}, "adc15", 19},
    {0x80000, "adc30", Form::Plain, {vAdc30, vNone, vNone}, "adc30", 20},
    {0x4, nullptr, Form::Laser, {vNone, vNone, vNone}, nullptr, 21},
    {0x200000, "cal", Form::CalSlots, {vNone, vNone, vNone}, nullptr, 22},
    {0x1000000, "loc", Form::Plain, {vLocation, vNone, vNone}, "location", 23},
    {0x2000000, "x", Form::Plain, {vChai, vNone, vNone}, "chai", 24},
    {0x4000000, "ext", Form::Plain, {vExtCal, vNone, vNone}, "ext", 25},
    {0x10000000, "eqn", Form::EqnRecords, {vNone, vNone, vNone}, nullptr, 29},
    {0x8000000, "user", Form::UserRecords, {vNone, vNone, vNone}, nullptr, 30},
    {0x20000000, "tadj", Form::Plain, {vTadj, vNone, vNone}, "tadj", 26},
    {kHadjTau, "hadj", Form::HadjTau, {vHadj, vTau, vNone}, nullptr, 27},
    {0x400000, "p", Form::PSet, {vFvals, vUvals, vCalprefs}, nullptr, 28},
};
// Derived from the array, so adding a row to kBits updates the count.
const std::size_t kBitCount = sizeof kBits / sizeof kBits[0];

// Each entry pairs a key with a number; the numbers run 0 to 5 and then 7, skipping 6.
const LaserValue kLaser[7] = {{"p0", 0},    {"p3", 1},      {"p5", 2}, {"lwidth", 3},
                              {"ltemp", 4}, {"current", 5}, {"p1", 7}};

// Gives the offset and byte size of an InstrumentRecord field, which fill the two columns after
// each LKind.
#define QP_FIELD(field) offsetof(InstrumentRecord, field), sizeof(InstrumentRecord::field)
// The slopes and offsets rows of one ADC share a set bit, so a pending kSetAdc15 stands for two
// rows. The last column is true only for the four ADC rows and QuarBuild.
const LoggerValue kLoggerValues[28] = {
    {"deviceid", LKind::Text, QP_FIELD(deviceId), kSetDeviceId, false},
    {"name", LKind::Text, QP_FIELD(instrumentName), kSetName, false},
    {"sn", LKind::Text, QP_FIELD(serialNumber), kSetSerialNumber, false},
    {"trait", LKind::Int, QP_FIELD(trait), kSetTrait, false},
    {"wake", LKind::Int, QP_FIELD(wake), kSetWake, false},
    {"padc", LKind::Int, QP_FIELD(padc), kSetPadc, false},
    {"ports", LKind::Five, QP_FIELD(ports), kSetPorts, false},
    {"depth", LKind::Five, QP_FIELD(depth), kSetDepth, false},
    {"ADC15 slopes", LKind::CalSlopes, QP_FIELD(adc15Slopes), kSetAdc15, true},
    {"ADC15 offsets", LKind::CalOffsets, QP_FIELD(adc15Offsets), kSetAdc15, true},
    {"ADC30 slopes", LKind::CalSlopes, QP_FIELD(adc30Slopes), kSetAdc30, true},
    {"ADC30 offsets", LKind::CalOffsets, QP_FIELD(adc30Offsets), kSetAdc30, true},
    {"rmode", LKind::Int, QP_FIELD(rmode), kSetRmode, false},
    {"rch", LKind::Int, QP_FIELD(rch), kSetRch, false},
    {"rsch", LKind::Int, QP_FIELD(rsch), kSetRsch, false},
    {"data", LKind::Int, QP_FIELD(dataParameter), kSetDataParameter, false},
    {"site", LKind::Text, QP_FIELD(site), kSetSite, false},
    {"lat", LKind::Real, QP_FIELD(latitude), kSetLatitude, false},
    {"lon", LKind::Real, QP_FIELD(longitude), kSetLongitude, false},
    {"timezone", LKind::Int, QP_FIELD(timeZone), kSetTimeZone, false},
    {"report", LKind::Unsigned, QP_FIELD(reportMode), kSetReportMode, false},
    {"apn", LKind::Text, QP_FIELD(apn), kSetApn, false},
    {"user", LKind::Text, QP_FIELD(apnUser), kSetApnUser, false},
    {"passwd", LKind::Text, QP_FIELD(apnPassword), kSetApnPassword, false},
    {"host", LKind::Text, QP_FIELD(host), kSetHost, false},
    {"authkey", LKind::Text, QP_FIELD(authKey), kSetAuthKey, false},
    {"ipport", LKind::Unsigned, QP_FIELD(ipPort), kSetIpPort, false},
    {"QuarBuild", LKind::Text, QP_FIELD(quarBuild), kSetQuarBuild, true},
};
#undef QP_FIELD

// Linear search of kTypes; a type without a row, such as kDeviceTypeFieldlet, gives null, so
// callers must check before using the row.
const TypeRow* TypeRowOf(int type) {
    for (const TypeRow& row : kTypes)
        if (row.type == type) return &row;
    return nullptr;
}

// With VF::None the mask stands alone. Otherwise the version comes from the device info or the
// settings record, and versionMask joins the mask at or above minVersion: LumentaRX20 at version
// 200 gives 0x7000400 | 0x812 = 0x7000C12, and at 199 gives 0x7000400.
uint32_t RequestMask(const TypeRow& row, const DeviceInfo& info, const InstrumentRecord& settings) {
    int32_t version = 0;
    switch (row.versionFrom) {
    case VF::None:
        return row.mask;
    case VF::DeviceInfo:
        version = info.version;
        break;
    case VF::Settings:
        version = settings.version;
        break;
    }
    return row.mask | (version >= row.minVersion ? row.versionMask : 0u);
}

// The versionMask bits that RequestMask left out: LumentaRX20 at version 199 gives 0x812 and at
// 200 gives 0. Every VF::None row has versionMask 0, so it gives 0.
uint32_t OptionalMask(const TypeRow& row, const DeviceInfo& info, const InstrumentRecord& settings) {
    return row.versionMask & ~RequestMask(row, info, settings);
}

// Every bit a file of this type may hold, whatever the version. For SorvelSix this is 0x38000802 |
// 0x40 | 0x40000000 = 0x78000842.
uint32_t FileMask(const TypeRow& row) { return row.mask | row.versionMask | row.readAlso; }

// Adds v.offset to the struct's address, so v must be a kValues entry of a text kind; the field
// then holds v.size bytes.
char* TextOf(InstInfo& ii, const Value& v) { return reinterpret_cast<char*>(&ii) + v.offset; }
const char* TextOf(const InstInfo& ii, const Value& v) {
    return reinterpret_cast<const char*>(&ii) + v.offset;
}
// Reads the field as int32_t, so it is valid only for Kind::Number entries.
int32_t* NumberOf(InstInfo& ii, const Value& v) {
    return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(&ii) + v.offset);
}
int32_t NumberOf(const InstInfo& ii, const Value& v) {
    return *reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(&ii) + v.offset);
}

// Matches a single bit exactly; a value with several bits set, or an unknown bit, gives null.
const Bit* BitRow(uint32_t bit) {
    for (const Bit& row : kBits)
        if (row.bit == bit) return &row;
    return nullptr;
}

// Picks by array order, which is GetInstInfo's order: pending 0x8 | 0x2 gives the lang row, the
// first of the two in kBits.
const Bit* FirstToGet(uint32_t pending) {
    for (const Bit& row : kBits)
        if (pending & row.bit) return &row;
    return nullptr;
}

// Picks the lowest non-zero setOrder: pending 0x8 | 0x2 gives sn (1) before lang (2). The int row
// has setOrder 0 and is never chosen, so pending 0x200 alone gives null.
const Bit* FirstToSet(uint32_t pending) {
    const Bit* first = nullptr;
    for (const Bit& row : kBits)
        if ((pending & row.bit) && row.setOrder && (!first || row.setOrder < first->setOrder)) first = &row;
    return first;
}

// Indexes past the three slots or empty slots carry nothing. The PSet row carries only fvals at
// index 0, except for SorvelISX, which also carries uvals and calprefs.
bool CarriesValue(const Bit& row, int valueIndex, int type) {
    if (valueIndex >= 3 || row.values[valueIndex] == vNone) return false;
    return row.form != Form::PSet || valueIndex == 0 || type == kDeviceTypeSorvelISX;
}

// Fieldlet devices have 7 calibration slots; every other type has kInstCalSlots.
int CalSlotCount(int type) { return type == kDeviceTypeFieldlet ? 7 : kInstCalSlots; }

// Fieldlet numbers slots from 1 with no space, so slot 0 becomes "verb -cal1". Other types keep
// slot 0 as "verb -cal 0". snprintf truncates the command to n bytes.
void CalCommand(char* out, std::size_t n, const char* verb, int type, int slot) {
    if (type == kDeviceTypeFieldlet)
        std::snprintf(out, n, "%s -cal%d", verb, slot + 1);
    else
        std::snprintf(out, n, "%s -cal %d", verb, slot);
}

}  // namespace settings_table
