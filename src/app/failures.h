// The failures of a run, each described once: its stable identifier (what
// scripts and the run archive keep), the title the window's message carries,
// the exit status of the command line, what the user does about it in the
// command line's words, and the layer results behind it. The window, the
// command line, the JSON stream, the batch summary and docs/failures.md all
// read this table.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace app {

enum class FailureId {
    None,  // the run did not fail
    NoDevice,
    PortBusy,
    PortMissing,
    PortNotSerial,
    PortUnplugged,
    PortPermission,
    PortNameTooLong,
    BatteryLow,
    WrongDevice,
    ReaderUnsupported,
    WrongFirmwareVersion,
    WrongHardware,
    TestRunning,
    LoginFailed,
    LoaderFailed,
    SettingsNotSaved,
    LinkLost,
    TransferFailed,
    FirmwareCheckFailed,
    ImageDoesNotFit,
    FileUnreadable,
    FileDamaged,
    FileNotVerified,
    OutOfMemory,
    UpdateRunning,
    FilePlanted,
    WorkFolder,
    DataKept,
    Cancelled,
    Stopped,
    SettingsNotRestored,
    LaunchError,
    Usage,
    Unknown,
};

// How a front end words what the user does next: the window's words name
// its buttons and lists, the command line's its options.
struct Wording {
    const char* runAgain;    // ends "..., then <runAgain>."
    const char* tryAgain;    // a sentence of its own
    const char* choosePort;  // a sentence without its full stop
};
extern const Wording kWindowWording;
extern const Wording kCommandLineWording;

// The facts a failure's message and reason name.
struct FailureFacts {
    std::string caption;     // "ORBIS 62 Sensor Firmware Updater"
    std::string deviceName;  // "ORBIS 62 Sensor"
    std::string port;        // the port as the user named it
    std::string path;        // a file's whole path
    std::string problem;     // the system's (or the file reader's) reason
    int result = 0;          // the layer's result
    const Wording* words = &kWindowWording;
};

struct FailureRow {
    FailureId id;
    const char* key;    // stable identifier: "battery-low"
    const char* title;  // the window message's title
    int exitStatus;     // of quarbsl-cli
    // What happened, in plain words and without the facts; the reason of a
    // run that recorded none of its own.
    const char* summary;
    const char* whatToDo;  // the command line's advice
    // The layer results (and engine results) that end a run this way; a
    // title shared by several rows is told apart by them.
    int results[4];
    // The message the window shows (and the command line prints), from the
    // facts; null where the step that failed builds it from what only it knows.
    std::string (*message)(const FailureFacts&);
};

// Every row, in the order docs/failures.md lists them.
std::span<const FailureRow> FailureTable();
const FailureRow& FailureRowOf(FailureId id);
// Null for an unknown identifier.
const FailureRow* FailureRowOfKey(std::string_view key);
// The failure a run stands for that told title and ended with result, for
// steps that record none themselves: among the rows of that title, the one
// whose results hold result, else the first; Cancelled or Unknown without
// a row of that title.
FailureId FailureFromTitle(const std::string& title, int result);

// A run's failure: what it was and, in plain words with the facts, why.
struct Failure {
    FailureId id = FailureId::None;
    std::string reason;
    bool Failed() const { return id != FailureId::None; }
};

// "Connection Error [port-missing]: Comm Port "pts/9" does not exist (result -20)."
// and the advice on a line of its own.
std::string FailureLine(const Failure& failure, int result);

// Reasons with the facts filled in.
std::string PortReason(FailureId id, const std::string& port);
std::string FileReason(FailureId id, const std::string& path, const std::string& problem);
// holder: whose batteries ("Sendra", or the device's name).
std::string BatteryReason(const std::string& holder, int percent);
std::string LinkLostReason(const std::string& deviceName, const std::string& during);

// The messages of the port problems (busy, missing, not a serial port,
// unplugged, no permission) of a connect result, or empty for other results.
std::string PortProblemMessage(int result, const FailureFacts& facts);
// The failure a connect result stands for: a port problem, else NoDevice.
FailureId ConnectFailure(int result);
// True for the transfer results that mean the line to the device went dead.
bool LinkLostResult(int result);

}  // namespace app
