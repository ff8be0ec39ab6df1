// The settings the facade captures, writes to the settings file, reads back
// and restores, as tables: which values each device type keeps (its request
// mask), and for every bit of an instrument's InstInfo the command word, the
// file key and the record field. The capture, the restore, the file writer,
// the file reader and the read-back all work from these rows, so a value
// cannot be captured without being written, or written without being read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "facade/quar_protocol.h"

namespace settings_table {

// ------------------------------------------------------------ device types

// Where the version that widens a request mask comes from.
enum class VersionFrom : uint8_t { None, DeviceInfo, Settings };

// The settings a device type keeps; its settings family is in its device
// type row (image/device_types.h).
struct TypeRow {
    DeviceType type;
    uint32_t mask;         // the request mask of the capture
    uint32_t versionMask;  // added to it from firmware version minVersion on
    VersionFrom versionFrom;
    int32_t minVersion;
    uint32_t readAlso;  // bits the file reader also takes (files of older programs)
};

// The row of a device type, or null when the type keeps no settings.
const TypeRow* TypeRowOf(int type);
// The request mask for a device at the given versions.
uint32_t RequestMask(const TypeRow& row, const DeviceInfo& info, const InstrumentRecord& settings);
// Values a device below the type's version may hold all the same (kept by an
// earlier firmware, or not announced by its version): asked for too, but a
// device that does not give them has not failed.
uint32_t OptionalMask(const TypeRow& row, const DeviceInfo& info, const InstrumentRecord& settings);
// Every bit a file of this device type may hold.
uint32_t FileMask(const TypeRow& row);

// ------------------------------------------------------------ InstInfo values

enum class Kind : uint8_t { Text, Number, EmptyText };

// One value of InstInfo in the settings file, in the file's order.
struct Value {
    const char* key;  // file key; null: the value has no line
    Kind kind;
    std::size_t offset;  // the field in InstInfo
    std::size_t size;    // the field's size in bytes
    const char* label;   // its name in read-back reports
};

enum ValueId : uint8_t {
    vName,
    vSn,
    vLang,
    vQuarBuild,
    vContr,
    vConfig,
    vFvals,
    vUvals,
    vUnits,
    vAdc,
    vAdccal,
    vCalprefs,
    vSNDUnits,
    vSample,
    vUsage,
    vAdc15,
    vAdc30,
    vLocation,
    vChai,
    vExtCal,
    vTadj,
    vTau,
    vHadj,
    vWtoffset,
    vWtfactory,
    vP1offset,
    vSys,
    vAutosec,
    vIntValue,
    kValueCount,
    vNone = kValueCount,
};
extern const Value kValues[kValueCount];

char* TextOf(InstInfo& ii, const Value& v);
const char* TextOf(const InstInfo& ii, const Value& v);
int32_t* NumberOf(InstInfo& ii, const Value& v);
int32_t NumberOf(const InstInfo& ii, const Value& v);

// How a bit's values travel.
enum class Form : uint8_t {
    Plain,       // one value, "get -word" / "set -word value"
    Serial,      // the serial number: up to three tries each way
    Optional,    // a failed read does not count as a failure
    UserValues,  // "pvuser" on the six-port types, else the row's word
    Laser,       // the laser values in cal slots 0 to 5 and 7
    CalSlots,    // calibration records in the cal slots
    HadjTau,     // hadj and tau together
    PSet,        // "p" (fvals); the ISX also "pv" (uvals) and "c76" (calprefs)
    EqnRecords,
    UserRecords,
};

// One bit of InstInfo.validMask, in the order GetInstInfo serves them.
struct Bit {
    uint32_t bit;
    const char* word;  // the command word after "get -" and "set -"
    Form form;
    ValueId values[3];    // the values the bit carries (vNone after the last)
    const char* setName;  // the name in the "SetInstInfo set %s to" line
    uint8_t setOrder;     // position among SetInstInfo's rows; 0: never set
};
extern const Bit kBits[];
extern const std::size_t kBitCount;

const Bit* BitRow(uint32_t bit);
// The first bit of pending in GetInstInfo's order, or in SetInstInfo's.
const Bit* FirstToGet(uint32_t pending);
const Bit* FirstToSet(uint32_t pending);

// Whether the bit's value v is used by this device type (the ISX alone sends
// uvals and calprefs with the "p" set).
bool CarriesValue(const Bit& row, int valueIndex, int type);

// The laser values: command words and the cal slots they occupy.
struct LaserValue {
    const char* word;
    int slot;
};
extern const LaserValue kLaser[7];

// Cal slots the calibration records use on this device type, and the form
// of their command ("-cal" numbered from 1, or "-cal " numbered from 0).
int CalSlotCount(int type);
void CalCommand(char* out, std::size_t n, const char* verb, int type, int slot);

// ------------------------------------------------------------ logger values

enum class LKind : uint8_t { Text, Int, Unsigned, Real, Five, CalSlopes, CalOffsets };

// The logger file's lines after "type", in their order: key, form, field
// of InstrumentRecord, the settings bit, and whether the line is left out
// when the value was not captured.
struct LoggerValue {
    const char* key;
    LKind kind;
    std::size_t offset;
    std::size_t size;
    uint32_t bit;
    bool onlyWhenHeld;
};
extern const LoggerValue kLoggerValues[28];

template <class T>
T& FieldOf(InstrumentRecord& s, const LoggerValue& v) {
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(&s) + v.offset);
}
template <class T>
const T& FieldOf(const InstrumentRecord& s, const LoggerValue& v) {
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&s) + v.offset);
}

}  // namespace settings_table
