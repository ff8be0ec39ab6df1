// The instrument of the image the build carries, for the tests of the
// instrument product as built: what the tests know of its type (the build's
// product value is checked against it) and its simulator, at an older
// firmware and holding settings an update must put back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "app/productconfig.h"
#include "sim/bench_instrument_device.h"
#include "sim/logger_device.h"

namespace producttest {

// The simulated instrument's restart after new firmware, cut short for tests.
constexpr long kSimRestartMs = 300;

struct Carried {
    unsigned type;
    const char* kind;  // the simulator's kind word (the image file's key)
    const char* name;
    const char* versionPath;
    const char* post;           // the self-check the new firmware is asked for
    const char* restoreStep;    // a restore command, held back to cut the line there
    const char* restoreMarker;  // the journal line that shows it held back
    std::size_t endLines;       // the simulator's end state: firmware, settings, ...
};

inline const Carried kCarried[] = {
    {3, "LUMOZ", "LumoZ", "/versionfinder/LumoZ-Firmware.html", "post -init", "kalen.set.site:1:1",
     "silent: set -site", 4},
    {15, "SSIX", "Sorvel Six", "/versionfinder/SorvelSeriesSix.txt", "post", "bench.set.config:1:1",
     "silent at \"set -config", 4},
};

// The row of the build's image; the first when there is none (the tests
// then fail on the product value).
inline const Carried& CarriedDevice() {
    for (const Carried& c : kCarried)
        if (c.type == product::kProduct.deviceType) return c;
    return kCarried[0];
}

// other: a second instrument of the type, with an identity and settings of
// its own; start: the state it is found in; radio: a logger has its radio
// modem fitted.
inline std::unique_ptr<qsim::UpdatableInstrument> MakeCarriedInstrument(
    const Carried& carried, const std::string& image, bool other = false,
    qsim::FirmwareConfig::Start start = qsim::FirmwareConfig::Start::Application, bool radio = true) {
    if (carried.type == kDeviceTypeLumoZ) {
        qsim::LoggerConfig c;
        c.radioFitted = radio;
        c.name = other ? "SOUTH07" : "NORTH12";
        c.site = other ? "Lower Ford" : "Pipe 6\" main";  // a quote the settings file must keep
        c.serial = other ? "LZ-2044977" : "LZ-2044913";
        c.records = 500;
        c.firmware.expectImage = image;
        c.firmware.restartMs = kSimRestartMs;
        c.firmware.start = start;
        return std::make_unique<qsim::LoggerDevice>(c);
    }
    qsim::BenchConfig c;
    c.kindWord = carried.kind;
    c.version = "2.03";
    c.settings = qsim::BenchSettingsFor(carried.kind);
    // In name order: the restore writes the records back sorted by name.
    c.settings.eqns = {"Area`mm pi*r^2", "Depth_mm 0.1*x"};
    if (other) c.settings.values["sn"] = "SX-0000977";
    c.loginLocks = qsim::InstrumentRowFor(carried.kind).serviceLogin;
    c.firmware.expectImage = image;
    c.firmware.restartMs = kSimRestartMs;
    c.firmware.start = start;
    return std::make_unique<qsim::BenchInstrument>(c);
}

}  // namespace producttest
