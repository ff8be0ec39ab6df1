// The field logger several tests update: a LumoZ at 2.04 with settings in
// every group and records in its memory, waiting for the given image.
#pragma once

#include <string>

#include "sim/logger_device.h"

namespace testdevices {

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

}  // namespace testdevices
