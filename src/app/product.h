// What a build of the updater updates: the device family, how the device is
// named, which version the carried image holds and the options of the
// instrument sequence. A shipped program carries exactly one value
// (product::kProduct in the generated productconfig.h); the engine takes it
// as a value, so one test binary can run the sequences of both products.
#pragma once

#include "image/device_types.h"

namespace product {

// Build options of the instrument product; all off unless the build asks.
struct InstrumentOptions {
    bool probeLoaderWhenSilent = false;
    bool showBaudHint = false;
    bool checkTestRunning = false;
    bool resetActuator = false;
    // The version check asks the fixed Sendra-C path instead of the type's.
    bool sendraCVersionPath = false;
};

struct ProductConfig {
    // Digital sensors through the Sendra reader (true) or instruments
    // connected directly (false).
    bool digitalSensorBuild;
    // The instrument's catalogue name; empty in the sensor product, where
    // the chosen sensor type names the device.
    const char* deviceName;
    const char* displayName;  // comm-port label
    const char* shortName;    // connect hint
    unsigned defaultSensorType;
    // Device type of the carried image (10 in the sensor product).
    unsigned deviceType;
    // The version the updater loads until a firmware file replaces it.
    int initialTargetVersion;
    // Request path of the version check; empty: none (sensor product: from
    // the sensor type).
    const char* versionFinderPath;
    bool probeLoaderWhenSilent;
    bool showBaudHint;
    bool checkTestRunning;
    bool resetActuator;
    // Hardware-revision gate before the loader starts: 0 off, 1 accept only
    // revision 'C', 2 refuse revision 'C'.
    int hardwareRevisionGate;
};

// Request paths of the version check by instrument device type; a type
// without a row has no version check.
struct VersionPathRow {
    DeviceType type;
    const char* path;
};
// clang-format off
inline constexpr VersionPathRow kInstrumentVersionPaths[] = {
    {kDeviceTypeLumo,          "/versionfinder/Lumo-Firmware.html"},
    {kDeviceTypeLumoK,         "/versionfinder/LumoK-Firmware.html"},
    {kDeviceTypeLumoZ,         "/versionfinder/LumoZ-Firmware.html"},
    {kDeviceTypeVeltris,       "/versionfinder/Veltris-Firmware.html"},
    {kDeviceTypeSorvelMini,    "/versionfinder/SorvelMini-Firmware.txt"},
    {kDeviceTypeThermonH1,     "/versionfinder/thermonh1-firmware.html"},
    {kDeviceTypeLumentaRX20,   "/versionfinder/RX20Firmware.txt"},
    {kDeviceTypeStomex,        "/versionfinder/stomex-firmware.html"},
    {kDeviceTypeTiberonQX,     "/versionfinder/TBQX-Firmware.txt"},
    {kDeviceTypeSorvelMark2,   "/versionfinder/SorvelMk2-Firmware.txt"},
    {kDeviceTypeSendra,        "/versionfinder/Sendra-Firmware.html"},
    {kDeviceTypeSorvelSix,     "/versionfinder/SorvelSeriesSix.txt"},
    {kDeviceTypeSorvelISX,     "/versionfinder/ISXFirmware.txt"},
    {kDeviceTypeDewlin,        "/versionfinder/DEWLIN-Firmware.txt"},
    {kDeviceTypeCirro,         "/versionfinder/Cirro-Firmware.html"},
    {kDeviceTypeMarloLogger,   "/versionfinder/Marlo-Firmware.html"},
    {kDeviceTypeSorvelBase,    "/versionfinder/Sbase-Firmware.txt"},
    {kDeviceTypeSorvelSixOPT,  "/versionfinder/SSIXOPT-Firmware.txt"},
    {kDeviceTypeMoravi,        "/versionfinder/MRV-Firmware.txt"},
    {kDeviceTypeFlowKit,       "/versionfinder/FlowKit-Firmware.txt"},
};
// clang-format on
inline constexpr char kSendraCVersionPath[] = "/versionfinder/Sendra-C-Firmware.txt";

constexpr const char* InstrumentVersionPath(unsigned type, bool sendraC) {
    if (sendraC) return kSendraCVersionPath;
    for (const VersionPathRow& row : kInstrumentVersionPaths)
        if (row.type == type) return row.path;
    return "";
}

// The digital-sensor product: the ORBIS 62 image (type 10, version 4.06).
constexpr ProductConfig SensorProduct() {
    return {true,
            "",
            "Sendra and Digital Sensor",
            "Sendra",
            kSensorOrbis62,
            kDeviceTypeDigitalSensor,
            406,
            "",
            false,
            false,
            false,
            false,
            0};
}

// The instrument product carrying an image of deviceType at version, with
// catalogueName the catalogue's name of that type.
constexpr ProductConfig InstrumentProduct(unsigned deviceType, int version, const char* catalogueName,
                                          InstrumentOptions o = {}) {
    return {false,
            catalogueName,
            catalogueName,
            catalogueName,
            kSensorOrbis62,
            deviceType,
            version,
            InstrumentVersionPath(deviceType, o.sendraCVersionPath),
            o.probeLoaderWhenSilent,
            o.showBaudHint,
            o.checkTestRunning,
            o.resetActuator,
            0};
}

// Version of the command protocol shown in the About text.
inline constexpr char kProtocolVersion[] = "1.8.4";

}  // namespace product
