// What a call on a comm port came to.
#pragma once

#include "diag/layer_result.h"

// Why a port could not be opened or used: the categories every system error
// is sorted into. The log lines show a category as a positive number
// ("error 5"); a result carries it negated. The first two follow the
// numbering the device layers were designed around.
enum : int {
    kQSErrOther = 1,        // any other system error; the log gives its text
    kQSErrNoSuchPort = 2,   // ENOENT, ENODEV, ENXIO: nothing by that name
    kQSErrBusy = 5,         // EBUSY, a held lock or exclusive flag: another program has it
    kQSErrPermission = 13,  // EACCES, EPERM, EROFS: the user may not open it
    kQSErrNotSerial = 25,   // ENOTTY: a file or device that is no terminal
    kQSErrIo = 1117,        // EIO, EPIPE, ENOLINK: the adapter stopped answering (unplugged)
};

// The serial layer's failures; the numbers reach log lines and the messages
// of the layers above.
enum class SerialFailure : int {
    kOther = -kQSErrOther,
    kNoSuchPort = -kQSErrNoSuchPort,
    kBusy = -kQSErrBusy,
    kPermission = -kQSErrPermission,
    kNotSerial = -kQSErrNotSerial,
    kIo = -kQSErrIo,
    kNeverOpened = -6,       // QSHostBaud: no port was ever opened on this object
    kMissingArgument = -10,  // a port name, buffer or record array is missing
    kOutOfRange = -11,       // a name too long, a rate the line cannot run, a capacity of 0
    kPortClosed = -21,       // the port is closed, or the system read or write call failed
};

// 1 done, 0 nothing done or a time-out, a count of bytes or the character
// waited for, or a failure.
using SerialResult = LayerResult<SerialFailure>;

// The failure of a system error category (kQSErr...).
constexpr SerialFailure FailureOfCategory(int category) { return static_cast<SerialFailure>(-category); }
