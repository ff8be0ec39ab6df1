// What a call of the instrument protocol came to.
#pragma once

#include "diag/layer_result.h"
#include "serial/serial_result.h"

// The instrument protocol's failures. The numbers reach log lines and the
// messages of the update, so they never change. A failure of the port comes
// up under the port's own number; where that number is also one of the
// protocol's own, both names are kept, as the messages above this layer have
// always shown them.
enum class InstrumentFailure : int {
    // The instrument lacks the capability, option or command set; nothing
    // was done although something was asked; a bad ADC calibration value.
    kNotSupported = -1,
    kPortOther = CodeOf(SerialFailure::kOther),  // a system error the port sorts nowhere else
    kPortNotFound = CodeOf(SerialFailure::kNoSuchPort),
    kPortBusy = CodeOf(SerialFailure::kBusy),
    kPortNeverOpened = CodeOf(SerialFailure::kNeverOpened),
    // An argument is missing, or a link type that is not listed (also the port's).
    kMissingArgument = -10,
    // An option or value not allowed (link type 0 among them), or a show
    // command the instrument does not serve (also the port's: a name too long,
    // a rate the line cannot run).
    kOutOfRange = -11,
    // Radio settings over the radio link; the trait without its capability.
    kWriteRefused = -12,
    // Firmware below 1.10, or a link type this build does not serve.
    kTooOld = -13,
    kPortPermission = CodeOf(SerialFailure::kPermission),  // the user may not open the port
    // Nothing answers (serial or radio), or the host cannot change its baud rate.
    kNobodyListening = -20,
    // No attempt received a byte; no answer to the version command.
    kNoAnswer = -21,
    kPortClosed = CodeOf(SerialFailure::kPortClosed),  // the port is closed or its read or write failed
    // The last attempt received nothing; nobody answered the query; a quiet radio logout.
    kLastTrySilent = -22,
    // The host radio modem would not take commands, or radio items asked of
    // an instrument without a radio.
    kNoRadioModem = -23,
    kPortNotSerial = CodeOf(SerialFailure::kNotSerial),  // a file or device that is no terminal
    kUnexpectedAnswer = -30,  // the answer does not parse, or the value is not in it
    kEmptyAnswer = -31,       // an empty line and the prompt only, where a value belongs
    // The answer holds the command itself, or a bare prompt to the version command.
    kEcho = -32,
    kRelayActive = -33,          // the query heard its own probe: a relay must be active
    kRejected = -34,             // the last attempt was answered "ERROR", "Unsupported" or with a '?'
    kSomeFailed = -35,           // some items were done and others failed
    kNoName = -36,               // an empty answer to the name query
    kIdentityUnconfirmed = -37,  // the erase could not confirm whom it talks to
    kCancelled = -40,            // the progress hook asked to stop
    kNoRadio = -45,              // the instrument reports "No Radio" or a radio version starting "00"
    // The checks of an instrument name.
    kNameBadCharacter = -50,               // a space, a control character, 127 or 255
    kNameForbidden = -51,                  // one of ? \ " / < > * | : ; ,
    kNameReserved = -52,                   // a reserved word
    kNameMissing = -53,                    // no name, or an empty one
    kNameTooLong = -54,                    // longer than 8 characters
    kNameHighCharacter = -56,              // a character of 128 or more
    kMemoryBroken = -65,                   // the instrument's data memory is broken (the erase failed)
    kLoaderAnswered = -80,                 // the bootstrap loader answered the version command
    kLoaderWaiting = -81,                  // the version command was answered twice with '$'
    kPortIo = CodeOf(SerialFailure::kIo),  // the adapter stopped answering (unplugged)
};

// 1 done, 0 nothing done, a count or a time, or a failure.
using InstrumentResult = LayerResult<InstrumentFailure>;

// A result of the port as the instrument protocol's: a failure under the
// port's own number, anything else as the count it is.
constexpr InstrumentResult InstrumentCodeOf(SerialResult r) {
    return r.Failed() ? InstrumentResult(static_cast<InstrumentFailure>(r.Code()))
                      : InstrumentResult::Value(r.Code());
}
