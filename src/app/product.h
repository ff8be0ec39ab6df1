// What a build of the updater updates: the device family, how the device is
// named, which version the carried image holds and the options of the
// instrument sequence. A shipped program carries exactly one value
// (product::kProduct in the generated productconfig.h); the engine takes it
// as a value, so one test binary can run the sequences of both products.
#pragma once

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

// Request paths of the version check by instrument device type (0..24).
inline constexpr const char* kInstrumentVersionPaths[25] = {
    "",
    "/versionfinder/Lumo-Firmware.html",
    "/versionfinder/LumoK-Firmware.html",
    "/versionfinder/LumoZ-Firmware.html",
    "/versionfinder/Veltris-Firmware.html",
    "",
    "/versionfinder/SorvelMini-Firmware.txt",
    "/versionfinder/thermonh1-firmware.html",
    "/versionfinder/RX20Firmware.txt",
    "/versionfinder/stomex-firmware.html",
    "",
    "/versionfinder/TBQX-Firmware.txt",
    "/versionfinder/SorvelMk2-Firmware.txt",
    "",
    "/versionfinder/Sendra-Firmware.html",
    "/versionfinder/SorvelSeriesSix.txt",
    "/versionfinder/ISXFirmware.txt",
    "/versionfinder/DEWLIN-Firmware.txt",
    "/versionfinder/Cirro-Firmware.html",
    "/versionfinder/Marlo-Firmware.html",
    "/versionfinder/Sbase-Firmware.txt",
    "",
    "/versionfinder/SSIXOPT-Firmware.txt",
    "/versionfinder/MRV-Firmware.txt",
    "/versionfinder/FlowKit-Firmware.txt",
};
inline constexpr char kSendraCVersionPath[] = "/versionfinder/Sendra-C-Firmware.txt";

constexpr const char* InstrumentVersionPath(unsigned type, bool sendraC) {
    if (sendraC) return kSendraCVersionPath;
    return type < 25 ? kInstrumentVersionPaths[type] : "";
}

// The digital-sensor product: the ORBIS 62 image (type 10, version 4.06).
constexpr ProductConfig SensorProduct() {
    return {true, "", "Sendra and Digital Sensor", "Sendra", 107, 10, 406, "", false, false, false, false, 0};
}

// The instrument product carrying an image of deviceType at version, with
// catalogueName the catalogue's name of that type.
constexpr ProductConfig InstrumentProduct(unsigned deviceType, int version, const char* catalogueName,
                                          InstrumentOptions o = {}) {
    return {false,
            catalogueName,
            catalogueName,
            catalogueName,
            107,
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
