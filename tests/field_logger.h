// Loggers the tests share: one that is updated, one whose settings are
// captured and written back.
#pragma once

#include <string>

#include "sim/logger_device.h"

namespace testdevices {

// The field logger several tests update: a LumoZ at 2.04 with settings in
// every group and records in its memory, waiting for the given image.
inline qsim::LoggerConfig FieldLogger(const std::string& image, long restartMs) {
    qsim::LoggerConfig c;
    c.kindWord = "LUMOZ";
    c.version = "2.04";
    c.name = "NORTH12";
    c.site = "Upper Meadow";
    c.serial = "LZ-2044913";
    c.wake = 300;
    c.rch = 5;
    c.adc30[0] = 101;
    c.latitude = 46.52011;
    c.records = 500;
    c.firmware.expectImage = image;
    c.firmware.restartMs = restartMs;
    return c;
}

// A LumoZ whose every value the settings capture keeps differs from the
// factory's, so that each value lost on the way back shows; it has no
// cellular modem.
inline qsim::LoggerConfig OrchardLogger() {
    qsim::LoggerConfig c;
    c.name = "FARM3";
    c.deviceId = "D0042";
    c.site = "Upper orchard";
    c.wake = 300;
    c.padc = 10;
    c.rch = 5;
    c.rsch = 17;
    c.timeZone = -28;
    c.latitude = 46.73;
    c.longitude = -117.18;
    c.reportMode = 1;
    c.cellFitted = false;
    for (int i = 0; i < 5; ++i) {
        c.ports[i] = 10 + i;
        c.depth[i] = 20 + i;
    }
    return c;
}

}  // namespace testdevices
