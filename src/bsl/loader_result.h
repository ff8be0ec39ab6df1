// What a call of the loader host came to.
#pragma once

#include "diag/layer_result.h"
#include "serial/serial_result.h"

// The loader layer's failures, its own and those of the port underneath
// (QSOpen, QSWrite, QSWait, QSRead), which pass through under the port's
// numbers. The numbers reach log lines and the messages of the layers above;
// where the loader's and the port's share one, both names are kept.
enum class LoaderFailure : int {
    kRefused = -1,           // the loader refused the command ('-', '?', "ERROR", a bare '\r'
                             // to a text frame, or a reply it does not recognise)
    kMissingArgument = -10,  // a missing reply buffer, payload or port name (the port's too)
    kOutOfRange = -11,       // a payload or frame over its limit, an image text that is empty or
                             // does not start with '@', an erase starting in the protected area,
                             // a port not open or without a name to hand off (the port's too)
    kNoAnswer = -21,         // not attached, no reply byte within the wait, or no answer to the probe
    kNoTry = -22,            // no try was made (a retry count of 0)
    kStopped = -40,          // the progress call-out asked to stop
    kActive = -80,           // the loader is already running and connected
    kWaiting = -81,          // the loader is running and waits for a connection
    kConnectRefused = -110,  // the device or loader answered "ERROR", or the connect command got no '#'
    kNoLoader = -112,        // "QuarBSL MISSING", no answer to the start command, or no '$' prompt

    // The port's failures, passed through.
    kPortOther = CodeOf(SerialFailure::kOther),  // shares -1 with kRefused
    kNoSuchPort = CodeOf(SerialFailure::kNoSuchPort),
    kPortBusy = CodeOf(SerialFailure::kBusy),
    kNeverOpened = CodeOf(SerialFailure::kNeverOpened),
    kPermission = CodeOf(SerialFailure::kPermission),
    kNotSerial = CodeOf(SerialFailure::kNotSerial),
    kPortIo = CodeOf(SerialFailure::kIo),
    kPortClosed = CodeOf(SerialFailure::kPortClosed),  // shares -21 with kNoAnswer
};

// 1 done, 0 nothing done, a reply length or a loader version, or a failure.
using LoaderResult = LayerResult<LoaderFailure>;

// A failure of the port under the loader's name for it; the number stays
// the port's. The switch makes a new port failure a compile-time question
// here.
constexpr LoaderFailure LoaderFailureOf(SerialFailure port) {
    switch (port) {
    case SerialFailure::kOther:
        return LoaderFailure::kPortOther;
    case SerialFailure::kNoSuchPort:
        return LoaderFailure::kNoSuchPort;
    case SerialFailure::kBusy:
        return LoaderFailure::kPortBusy;
    case SerialFailure::kPermission:
        return LoaderFailure::kPermission;
    case SerialFailure::kNotSerial:
        return LoaderFailure::kNotSerial;
    case SerialFailure::kIo:
        return LoaderFailure::kPortIo;
    case SerialFailure::kNeverOpened:
        return LoaderFailure::kNeverOpened;
    case SerialFailure::kMissingArgument:
        return LoaderFailure::kMissingArgument;
    case SerialFailure::kOutOfRange:
        return LoaderFailure::kOutOfRange;
    case SerialFailure::kPortClosed:
        return LoaderFailure::kPortClosed;
    }
    return static_cast<LoaderFailure>(CodeOf(port));  // a number no category names, kept as it is
}

// A result of the port as the loader passes it on: its failure under the
// loader's name, or its value unchanged.
constexpr LoaderResult LoaderResultOf(SerialResult port) {
    return port.Failed() ? LoaderResult(LoaderFailureOf(port.AsFailure()))
                         : LoaderResult::Value(port.Count());
}
