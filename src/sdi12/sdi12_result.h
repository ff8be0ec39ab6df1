// What a call of the sensor layer came to.
#pragma once

#include "diag/layer_result.h"

// The sensor layer's failures; the numbers reach log lines and messages.
// Some share a number, as the messages above this layer have always shown
// them.
enum class SDIFailure : int {
    kNoVerdict = -1,         // the sensor type or the firmware check gave no answer that tells
    kMissingArgument = -10,  // no command to send
    kBadSensorType = -11,    // a sensor type of 0 or 255 was asked for
    kTooLong = -11,          // a value over the limit of its field
    kNoSensor = -21,         // neither the command nor the "?!" probe got an answer
    kPortClosed = -21,       // the port under the reader failed (the port's own number)
    kUnconfirmed = -22,      // the sensor answers the probe but never confirmed the command
    kRefused = -30,          // an address or type change refused, or a family that does not match
    kWriteError = -34,       // the sensor answered "ERROR" to a write
    kReadRefused = -34,      // the sensor answered "ERROR" to a read
    kCorruptCode = -66,      // the sensor's firmware check reports corrupt code
    kNoLoader = -82,         // the sensor reports that it has no loader
};

// 1 done, 0 nothing done, a count of reply bytes or a version, or a failure.
using SDIResult = LayerResult<SDIFailure>;
