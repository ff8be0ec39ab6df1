// Every device type this updater knows, one row each, and every digital
// sensor type, one row each. A fact about a type lives in its row; the
// catalogue, the settings file, the settings capture, the sensor layer and
// the engine read it from there. Adding a type means adding its constant and
// its row here (and to the table tests beside them); a layer that keeps a fact
// of its own about a type keys it by the constant.
#pragma once

#include <cstddef>
#include <cstdint>

// ------------------------------------------------------------ device types

// The numbers are those the devices, the firmware files and the settings
// files use; 0 and kDeviceTypeEnd delimit the table and name no device.
enum DeviceType : uint8_t {
    kDeviceTypeUnknown = 0,
    kDeviceTypeLumo = 1,
    kDeviceTypeLumoK = 2,
    kDeviceTypeLumoZ = 3,
    kDeviceTypeVeltris = 4,
    kDeviceTypePellion = 5,
    kDeviceTypeSorvelMini = 6,
    kDeviceTypeThermonH1 = 7,
    kDeviceTypeLumentaRX20 = 8,
    kDeviceTypeStomex = 9,
    kDeviceTypeDigitalSensor = 10,
    kDeviceTypeTiberonQX = 11,
    kDeviceTypeSorvelMark2 = 12,
    kDeviceTypeHBX = 13,
    kDeviceTypeSendra = 14,  // the hand-held reader
    kDeviceTypeSorvelSix = 15,
    kDeviceTypeSorvelISX = 16,
    kDeviceTypeDewlin = 17,
    kDeviceTypeCirro = 18,
    kDeviceTypeMarloLogger = 19,
    kDeviceTypeSorvelBase = 20,
    kDeviceTypeFieldlet = 21,
    kDeviceTypeSorvelSixOPT = 22,
    kDeviceTypeMoravi = 23,
    kDeviceTypeFlowKit = 24,
    kDeviceTypeEnd = 25,
};
constexpr int kDeviceTypeCount = kDeviceTypeEnd + 1;

// Which kind of settings file a type's settings are kept in (None: the
// updater keeps no settings of that type).
enum class SettingsFamily : uint8_t { None, Logger, Instrument, Sensor };

// How the updater sets a device's clock after an update.
enum class ClockBy : uint8_t {
    None,      // it does not
    Protocol,  // the instrument protocol's time command
    Seconds,   // "set -sec" with seconds since 2000
};

// When the updater offers a type an update.
enum class UpdateRule : uint8_t {
    No,
    Yes,
    FromVersion,    // from firmware minVersion on
    Window,         // always, firmware files between minVersion and maxVersion
    DigitalSensor,  // by the sensor type's row (SensorTypeRow)
};

// Where the device's loader finds its memory, and the loader's baud rate.
struct LoaderLayout {
    uint8_t wideAddress;
    uint32_t mainFlashStart, mainFlashEnd;
    uint32_t infoStart, infoSegments, infoSegmentSize;
    uint32_t loaderBaud;
};

// One device type. The columns:
//   name      what the user reads ("Sorvel Six")
//   key       the kind in the device's version reply and in firmware file
//             and settings file names ("SSIX"), upper case
//   settings  the settings-file family
//   steps of an update, each 0 or 1:
//     save    the settings are captured before and restored after
//     erase   the update erases the measurement data
//     warn    the user is warned about that before the update starts
//     batt    the battery is checked first
//     login   a service login is needed
//     post    the device is initialised after the restart
//     calib   the user is reminded to calibrate afterwards
//   clock     how the clock is set afterwards
//   restart   milliseconds the device takes to restart into its firmware
//   layout    the loader's memory layout
//   update, minVersion, maxVersion: when an update is offered
struct DeviceTypeRow {
    DeviceType type;
    const char* name;
    const char* key;
    SettingsFamily settings;
    uint8_t save, erase, warn, batt, login, post, calib;
    ClockBy clock;
    int32_t restartMs;
    const LoaderLayout* layout;
    UpdateRule update;
    unsigned minVersion, maxVersion;
};

// The row of `type`, or null for a number outside 0..kDeviceTypeEnd.
const DeviceTypeRow* DeviceTypeRowOf(int type);

// The settings family of `type`; None for a number no row has.
SettingsFamily SettingsFamilyOf(int type);

// The key of `type`; "UNKNOWN" for a number no row has.
const char* DeviceTypeKey(int type);

// Type 1..24 whose key equals `key` exactly (upper case), else 0.
int FindDeviceTypeKey(const char* key);

// ------------------------------------------------------------ sensor types

// The types a digital sensor reports ("?X9!"), and the family codes a
// firmware file may be built for (a family's firmware fits several types).
enum SensorType : unsigned {
    kSensorNone = 0,  // the type could not be learnt
    kSensorZephra3 = 92,
    kSensorZephra9 = 93,
    kSensorPL8 = 94,
    kSensorWN7 = 95,
    kSensorKLT101 = 101,
    kSensorHM6 = 102,
    kSensorOrbis52 = 103,
    kSensorOrbis51 = 104,
    kSensorKLT105 = 105,
    kSensorKLT106 = 106,
    kSensorOrbis62 = 107,
    kSensorWPX3 = 108,
    kSensorFZ4R = 109,
    kSensorNRX110 = 110,
    kSensorNRX111 = 111,
    kSensorHM5 = 112,
    kSensorFZ4 = 113,
    kSensorNRX114 = 114,
    kSensorNRX115 = 115,
    kSensorKLT = 116,
    kSensorDG9 = 117,
    kSensorN4R = 118,
    kSensorN4Q = 119,
    kSensorK7V = 120,
    kSensorWPX1 = 121,
    kSensorK7W = 122,
    kSensorZephra6 = 123,
    kSensorBrennaTX = 124,
    kSensorBRMV = 125,
    kSensorBrennaTX126 = 126,
    kSensorBrennaTX127 = 127,
    kSensorFamilyNRX = 260,
    kSensorFamilyWPX = 261,  // WPX-1, WPX-3 and ORBIS 62
    kSensorFamilyKLT = 262,
    kSensorFamilyHMx = 263,
    kSensorFamilyOrbis5x = 264,
};

// What the loader needs for one sensor type, and the firmware versions a
// file for it may carry (both 0: any).
struct SensorLoad {
    const LoaderLayout* layout;  // null: the updater cannot load this type
    unsigned minVersion, maxVersion;
};

// A build carrying firmware below this version loads some types by their
// older layout (SensorTypeRow::loadBefore).
constexpr unsigned kSensorLayoutChangeVersion = 250;

constexpr std::size_t kFamilySize = 4;

// One sensor type or family code. The columns:
//   name        what the user reads; null: "Unknown Sensor (type N)"
//   load        the loader layout and version window
//   loadBefore  used instead of load when the build carries firmware below
//               kSensorLayoutChangeVersion; a null layout: load applies
//   fits        a family code: the sensor types its firmware is accepted
//               for (none: only a sensor of this very type)
//   retypes     a family code: the types a sensor may have when it is given
//               this code as its type (it keeps its own type)
//   familyWord  the family's name in the log when a sensor is not one of them
struct SensorTypeRow {
    SensorType type;
    const char* name;
    SensorLoad load;
    SensorLoad loadBefore;
    SensorType fits[kFamilySize];
    SensorType retypes[kFamilySize];
    const char* familyWord;
};

// The row of a sensor type, or null for a type no row has.
const SensorTypeRow* SensorTypeRowOf(unsigned sensorType);

// Whether a firmware built for targetType may go into a sensor of sensorType.
bool SensorTypeAccepted(unsigned targetType, unsigned sensorType);

// Whether any of the first n entries of `types` (zero-terminated earlier) is `type`.
bool SensorTypeListed(const SensorType (&types)[kFamilySize], unsigned type);
