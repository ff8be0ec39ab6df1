/*
 * Holds the one table of run failures and the functions that map layer results, window titles and
 * keys onto its rows, then turn a row and its facts into text. Rows are found by id (FailureRowOf,
 * which falls back to the last row), by key (FailureRowOfKey), or by title and result
 * (FailureFromTitle, which uses the results to choose among rows that share a title). Text comes
 * in three layers: each row's fixed summary and advice, the reason functions that fill facts into
 * a short clause, and the message functions that build a full message from FailureFacts, reached
 * through each row's pointer. The Wording that the facts point at picks the front end's phrasing.
 */
#include "app/failures.h"

#include <algorithm>
#include <iterator>

#include "app/cli.h"
#include "app/engine.h"
#include "bsl/loader_result.h"
#include "facade/quar_protocol.h"
#include "image/image_result.h"
#include "sdi12/sdi12_result.h"
#include "serial/quarserial.h"

namespace app {

// The window's words fill the sentence frames that Wording describes. PortProblemMessage
// recognises this wording by its address, so a copy of it counts as the command line's wording.
const Wording kWindowWording = {
    "press Start again",
    "Press Start to try again.",
    "Please choose a new Comm Port to use",
};

// The command line's words name its options and its program name, so messages built with this
// wording tell the user what to type rather than which button to press.
const Wording kCommandLineWording = {
    "run quarbsl-cli again with the same options",
    "To try again, run quarbsl-cli again.",
    "Please choose another port with --port",
};

namespace {

std::string Decimal(long v) { return std::to_string(v); }

// The table's port rows list the negated kQSErr constants, and PortProblemMessage compares against
// those negated values too. Negating here lets each wrapper pass a positive constant and still
// reach the same branch that the row's results name.
std::string PortProblemOf(int code, const FailureFacts& f) { return PortProblemMessage(-code, f); }

// Each of these wrappers fixes one port problem, so it has the plain FailureFacts signature that a
// row's message pointer needs.
std::string PortBusyMessage(const FailureFacts& f) { return PortProblemOf(kQSErrBusy, f); }
std::string PortMissingMessage(const FailureFacts& f) { return PortProblemOf(kQSErrNoSuchPort, f); }
std::string PortNotSerialMessage(const FailureFacts& f) { return PortProblemOf(kQSErrNotSerial, f); }
std::string PortUnpluggedMessage(const FailureFacts& f) { return PortProblemOf(kQSErrIo, f); }
std::string PortPermissionMessage(const FailureFacts& f) { return PortProblemOf(kQSErrPermission, f); }

// facts.path: the device a given link led to, when it names another one.
std::string PortNameTooLongMessage(const FailureFacts& f) {
    // With an empty path the user's own name is quoted. Otherwise both names are shown: port
    // "link" leading to path "/dev/ttyUSB0" gives "link" (device "/dev/ttyUSB0").
    const std::string what =
        f.path.empty() ? "name \"" + f.port + "\"" : "\"" + f.port + "\" (device \"" + f.path + "\")";
    return "The Comm Port " + what + " is too long.\n" + "Comm Port names may have at most " +
           std::to_string(kMaxPortNameLength) + " characters; please choose another Comm Port.";
}

// facts.deviceName: what holds the batteries when it is not the device
// updated (the reader of a digital sensor); empty for the device itself.
std::string BatteryLowMessage(const FailureFacts& f) {
    // An empty deviceName adds no location, which gives "The battery power is too low!". Setting
    // it to "Sendra" gives "The battery power in the Sendra is too low!".
    const std::string where = f.deviceName.empty() ? "" : " in the " + f.deviceName;
    return "The battery power" + where + " is too low!\n\n" +
           "Please replace the batteries before running this updater.";
}

std::string TransferMessage(const FailureFacts& f) {
    // The layer's result goes at the end as a signed decimal, so the window shows the code the log
    // would need.
    return "The " + f.caption + " encountered an error working with your " + f.deviceName +
           ".\n\nPlease try again.\n\n[Error " + Decimal(f.result) + "]";
}

std::string LoaderFailedMessage(const FailureFacts& f) {
    return "The " + f.caption + " is unable to connect to the firmware loader in your " + f.deviceName +
           ".\n\nPlease try again.";
}

// facts.path: the working folder.
std::string UpdateRunningMessage(const FailureFacts& f) {
    // Dereferences words, which FailureFacts points at the window wording by default. runAgain
    // completes the sentence "then <runAgain>.".
    return "Another update of an " + f.deviceName + " is running from the working folder\n" + f.path +
           ".\n\nWait until it has finished, then " + f.words->runAgain + ".";
}

std::string FileUnreadableMessage(const FailureFacts& f) {
    return "The " + f.caption + " could not open \"" + f.path + "\" (" + f.problem + ").\n" +
           "Please try again.\nError " + Decimal(f.result);
}

std::string FileDamagedMessage(const FailureFacts& f) {
    return "The file \"" + f.path + "\" is not a valid firmware file:\n" + f.problem + ".\n" +
           "Please choose a new firmware file to open.";
}

std::string OutOfMemoryMessage(const FailureFacts& f) {
    return "The " + f.caption + " ran out of memory opening \"" + f.path + "\".\n" +
           "Please restart this application and try again.";
}

std::string DataKeptMessage(const FailureFacts& f) {
    return "The " + f.caption + " did not start the update: the measurement data in your " + f.deviceName +
           " stays as it is.\n\nDownload the data you want to keep, then start the " +
           "update again and answer OK.";
}

// The only row that does not use kExitFailed, kExitSettingsNotRestored or kExitUsage, so a script
// can tell a requested stop apart from a failure.
constexpr int kExitStopped = kExitSignalBase + 2;  // Ctrl-C; SIGTERM gives 143

// Row order matters. FailureRowOf returns the last row for an id it cannot find, so Unknown must
// stay last. FailureFromTitle falls back to the first row of a shared title: "Connection Error"
// falls back to NoDevice, "File Error" to FileUnreadable and "Settings Error" to SettingsNotSaved.
// Zeros pad results and never match. Rows whose results are all zero are reached only by id, key
// or that fallback. The same result can appear under different titles; kResultCancelled, for
// example, is listed by both TestRunning and Cancelled.
constexpr FailureRow kFailures[] = {
    {FailureId::NoDevice,
     "no-device",
     "Connection Error",
     kExitFailed,
     "nothing answered on the port",
     "Check the cable and the port (quarbsl-cli --list-ports); if they are right, switch the device "
     "off and on again, then run quarbsl-cli again.",
     {kResultNotConnected, CodeOf(SerialFailure::kPortClosed), CodeOf(LoaderFailure::kNoAnswer), 0},
     nullptr},
    {FailureId::PortBusy,
     "port-busy",
     "Connection Error",
     kExitFailed,
     "the port is in use by another program",
     "Quit the program that uses the port, or choose another port with --port.",
     {-kQSErrBusy, 0, 0, 0},
     PortBusyMessage},
    {FailureId::PortMissing,
     "port-missing",
     "Connection Error",
     kExitFailed,
     "the port does not exist",
     "Choose a port that quarbsl-cli --list-ports shows, with --port.",
     {-kQSErrNoSuchPort, 0, 0, 0},
     PortMissingMessage},
    {FailureId::PortNotSerial,
     "port-not-serial",
     "Connection Error",
     kExitFailed,
     "the port named is not a serial port",
     "Choose a serial port that quarbsl-cli --list-ports shows, with --port.",
     {-kQSErrNotSerial, 0, 0, 0},
     PortNotSerialMessage},
    {FailureId::PortUnplugged,
     "port-unplugged",
     "Connection Error",
     kExitFailed,
     "the serial adapter stopped answering",
     "Plug the adapter in again, then run quarbsl-cli again.",
     {-kQSErrIo, 0, 0, 0},
     PortUnpluggedMessage},
    {FailureId::PortPermission,
     "port-permission",
     "Connection Error",
     kExitFailed,
     "you may not use the port",
     "Ask your administrator to add your user to the 'dialout' group, log in again, then run quarbsl-cli "
     "again.",
     {-kQSErrPermission, 0, 0, 0},
     PortPermissionMessage},
    {FailureId::PortNameTooLong,
     "port-name-too-long",
     "Connection Error",
     kExitFailed,
     "the port's name is longer than the device protocol allows",
     "Name the port by its device name (ttyUSB0) with --port.",
     {CodeOf(SerialFailure::kOutOfRange), 0, 0, 0},
     PortNameTooLongMessage},
    {FailureId::BatteryLow,
     "battery-low",
     "Batteries Too Low",
     kExitFailed,
     "the battery power is too low",
     "Replace the batteries, then run quarbsl-cli again.",
     {kResultBatteryLow, 0, 0, 0},
     BatteryLowMessage},
    {FailureId::WrongDevice,
     "wrong-device",
     "Wrong Device",
     kExitFailed,
     "the device connected is not one this program updates",
     "Connect a device of the kind this program updates (see quarbsl-cli --help), then run quarbsl-cli "
     "again.",
     {kResultWrongDevice, 0, 0, 0},
     nullptr},
    {FailureId::ReaderUnsupported,
     "reader-unsupported",
     "Wrong Device Version",
     kExitFailed,
     "the Sendra's firmware or hardware revision cannot pass firmware on to a digital sensor",
     "Use a Sendra with firmware 1.23 or newer and hardware revision B or later (or a KALEN Comm Device).",
     {CodeOf(FacadeFailure::kNotSupported), 0, 0, 0},
     nullptr},
    {FailureId::WrongFirmwareVersion,
     "wrong-firmware-version",
     "Wrong Firmware Version",
     kExitFailed,
     "the device runs a firmware version this updater does not update",
     "Use the updater for that firmware version, or run quarbsl-cli with --rep to force the update.",
     {CodeOf(FacadeFailure::kNotSupported), 0, 0, 0},
     nullptr},
    {FailureId::WrongHardware,
     "wrong-hardware",
     "Wrong Hardware Revision",
     kExitFailed,
     "the device's hardware revision is not one this updater supports",
     "Use the updater for that hardware revision.",
     {CodeOf(FacadeFailure::kNotSupported), 0, 0, 0},
     nullptr},
    {FailureId::TestRunning,
     "test-running",
     "Test Running Error",
     kExitFailed,
     "the device is running a test",
     "Stop the test and save its data, then run quarbsl-cli again.",
     {kResultCancelled, 0, 0, 0},
     nullptr},
    {FailureId::LoginFailed,
     "login-failed",
     "Login Error",
     kExitFailed,
     "the device refused the service login",
     "Check the device's settings, then run quarbsl-cli again; if it goes on, contact Quarnel.",
     {CodeOf(FacadeFailure::kLoginFailed), 0, 0, 0},
     nullptr},
    {FailureId::LoaderFailed,
     "loader-failed",
     "Firmware Loader Error",
     kExitFailed,
     "the device's firmware loader could not be reached",
     "Run quarbsl-cli again; if it goes on, contact Quarnel.",
     {CodeOf(LoaderFailure::kConnectRefused), CodeOf(LoaderFailure::kNoLoader), CodeOf(SDIFailure::kNoLoader),
      0},
     LoaderFailedMessage},
    {FailureId::SettingsNotSaved,
     "settings-not-saved",
     "Settings Error",
     kExitFailed,
     "the device's settings could not be read or saved before the update",
     "Make sure the working folder can be written, then run quarbsl-cli again; with --rep the update can "
     "go on without them.",
     {CodeOf(FacadeFailure::kFileNotFound), CodeOf(FacadeFailure::kFileDenied),
      CodeOf(FacadeFailure::kFileFailed), CodeOf(FacadeFailure::kUnexpectedAnswer)},
     nullptr},
    {FailureId::LinkLost,
     "link-lost",
     "Firmware Upload Error",
     kExitFailed,
     "the link to the device was lost during the transfer",
     "Check the cable and the serial adapter (is it plugged in firmly?), keep the device connected, then "
     "run quarbsl-cli again.",
     {CodeOf(LoaderFailure::kNoAnswer), CodeOf(SerialFailure::kPortClosed), 0, 0},
     TransferMessage},
    {FailureId::TransferFailed,
     "transfer-failed",
     "Firmware Erase Error",
     kExitFailed,
     "the device's loader refused the erase or the write",
     "Keep the device connected and run quarbsl-cli again; if it goes on, contact Quarnel.",
     {CodeOf(LoaderFailure::kRefused), 0, 0, 0},
     TransferMessage},
    {FailureId::FirmwareCheckFailed,
     "firmware-check-failed",
     "Firmware Error",
     kExitFailed,
     "the new firmware did not pass its check",
     "Keep the device connected and run quarbsl-cli again; if it goes on, contact Quarnel.",
     {CodeOf(SDIFailure::kCorruptCode), CodeOf(FacadeFailure::kCorruptFirmware), 0, 0},
     nullptr},
    {FailureId::ImageDoesNotFit,
     "image-does-not-fit",
     "Firmware Does Not Fit",
     kExitFailed,
     "the firmware image does not fit the device; nothing was changed",
     "Use the firmware file made for this device (--firmware).",
     {kResultImageDoesNotFit, 0, 0, 0},
     nullptr},
    {FailureId::FileUnreadable,
     "file-unreadable",
     "File Error",
     kExitFailed,
     "the firmware file cannot be read",
     "Check the path and the file's permissions, then run quarbsl-cli again.",
     {0, 0, 0, 0},
     FileUnreadableMessage},
    {FailureId::FileDamaged,
     "file-damaged",
     "File Error",
     kExitFailed,
     "the firmware file is damaged",
     "Download the firmware file again, or name another one with --firmware.",
     {CodeOf(ImageFailure::kNotTIText), 0, 0, 0},
     FileDamagedMessage},
    {FailureId::FileNotVerified,
     "file-not-verified",
     "File Error",
     kExitFailed,
     "the firmware file does not match the SHA256SUMS beside it, or is not listed there",
     "Download the firmware file again, or choose one that its SHA256SUMS lists.",
     {kResultFirmwareNotVerified, 0, 0, 0},
     nullptr},
    {FailureId::OutOfMemory,
     "out-of-memory",
     "File Error",
     kExitFailed,
     "the program ran out of memory opening the firmware file",
     "Close other programs, then run quarbsl-cli again.",
     {CodeOf(ImageFailure::kOutOfMemory), 0, 0, 0},
     OutOfMemoryMessage},
    {FailureId::UpdateRunning,
     "update-running",
     "Update Already Running",
     kExitFailed,
     "another update runs from the same working folder",
     "Wait until the other update has finished, then run quarbsl-cli again.",
     {kResultOtherRunActive, 0, 0, 0},
     UpdateRunningMessage},
    {FailureId::FilePlanted,
     "file-planted",
     "Working Folder Error",
     kExitFailed,
     "something else stands where the program keeps a file of its own",
     "Remove it, make sure only you can write in the working folder, then run quarbsl-cli again.",
     {kResultFilePlanted, 0, 0, 0},
     nullptr},
    {FailureId::WorkFolder,
     "work-folder",
     "Working Folder Error",
     kExitFailed,
     "the working folder cannot be used",
     "Give a folder you alone can write with --work-folder (or set XDG_DATA_HOME).",
     {0, 0, 0, 0},
     nullptr},
    {FailureId::DataKept,
     "data-kept",
     "Update Not Started",
     kExitFailed,
     "the update would erase the device's measurement data, and the answer was Cancel",
     "Download the data you want to keep, then run quarbsl-cli again and answer OK (or give --yes).",
     {kResultDataEraseDeclined, 0, 0, 0},
     DataKeptMessage},
    {FailureId::Cancelled,
     "cancelled",
     "Update Cancelled",
     kExitFailed,
     "a question was answered Cancel",
     "Run quarbsl-cli again and answer OK, or give --yes.",
     {kResultCancelled, 0, 0, 0},
     nullptr},
    {FailureId::Stopped,
     "stopped",
     "Update Stopped",
     kExitStopped,
     "the update was stopped as asked",
     "Keep the device connected and run quarbsl-cli again to finish the update.",
     {CodeOf(LoaderFailure::kStopped), 0, 0, 0},
     nullptr},
    {FailureId::SettingsNotRestored,
     "settings-not-restored",
     "Settings Error",
     kExitSettingsNotRestored,
     "the firmware was updated, but the settings were not (all) put back",
     "Keep the device connected and run quarbsl-cli again to put them back from the settings file it "
     "names.",
     {CodeOf(FacadeFailure::kRestoreDiffers), CodeOf(FacadeFailure::kRestoreIncomplete),
      CodeOf(FacadeFailure::kFileValuesMissing), 0},
     nullptr},
    {FailureId::LaunchError,
     "launch-error",
     "Application Launch Error",
     kExitFailed,
     "the program could not start",
     "Reinstall the program, then run quarbsl-cli again.",
     {CodeOf(ImageFailure::kDamaged), 0, 0, 0},
     nullptr},
    {FailureId::Usage,
     "usage",
     "Usage Error",
     kExitUsage,
     "the options given are not ones the program takes",
     "See quarbsl-cli --help, then run quarbsl-cli again.",
     {0, 0, 0, 0},
     nullptr},
    {FailureId::Unknown,
     "failed",
     "Update Failed",
     kExitFailed,
     "the update failed",
     "Run quarbsl-cli again; if it goes on, send the log to Quarnel.",
     {0, 0, 0, 0},
     nullptr},
};

// The zero test keeps a result of 0 from matching the zero padding that fills most results arrays.
bool Holds(const FailureRow& row, int result) {
    return result != 0 &&
           std::find(std::begin(row.results), std::end(row.results), result) != std::end(row.results);
}

// Titles the window gives failures that share a row with another title.
struct TitleAlias {
    const char* title;
    FailureId id;
};
// Consulted only after no row carries the title. "Firmware Too Old", for instance, maps to
// WrongFirmwareVersion, whose own row title is "Wrong Firmware Version".
constexpr TitleAlias kTitleAliases[] = {
    {"Firmware Too Old", FailureId::WrongFirmwareVersion},
    {"Settings Retrieve Error", FailureId::SettingsNotSaved},
    {"Data Erase Error", FailureId::Unknown},
};

}  // namespace

// The span views a static array, so the rows it exposes stay valid for the whole run.
std::span<const FailureRow> FailureTable() { return kFailures; }

// A linear search by id. An id with no row, None included, gets the last row, which is Unknown, so
// callers always receive a row to print.
const FailureRow& FailureRowOf(FailureId id) {
    for (const FailureRow& row : kFailures)
        if (row.id == id) return row;
    return kFailures[std::size(kFailures) - 1];
}

// Matches the stable key exactly. The Unknown row's key is "failed", so a lookup of "unknown"
// returns null.
const FailureRow* FailureRowOfKey(std::string_view key) {
    for (const FailureRow& row : kFailures)
        if (key == row.key) return &row;
    return nullptr;
}

// These three titles skip row matching, and the result alone decides. Take "Firmware Upload
// Error", which is LinkLost's own title: with CodeOf(LoaderFailure::kRefused) it becomes
// TransferFailed. With kNoAnswer or kPortClosed it becomes LinkLost, whichever of the three titles
// was told.
FailureId FailureFromTitle(const std::string& title, int result) {
    // An erase or a write ends with a lost link, or with the loader's refusal.
    for (const char* t : {"INFO Memory Erase Error", "Firmware Erase Error", "Firmware Upload Error"})
        if (title == t) return LinkLostResult(result) ? FailureId::LinkLost : FailureId::TransferFailed;
    // Remembers the first row with this title, the fallback used when no row of that title lists
    // the result.
    const FailureRow* first = nullptr;
    for (const FailureRow& row : kFailures) {
        if (title != row.title) continue;
        // Example: title "Connection Error" with -kQSErrBusy returns PortBusy. With a result none
        // of those rows list, the loop ends and NoDevice, the first row of that title, is chosen.
        if (Holds(row, result)) return row.id;
        if (!first) first = &row;
    }
    if (first) return first->id;
    for (const TitleAlias& alias : kTitleAliases)
        if (title == alias.title) return alias.id;
    // Reached only when no row and no alias carries the title, so the result alone separates a
    // cancelled question from an unknown failure.
    return result == kResultCancelled ? FailureId::Cancelled : FailureId::Unknown;
}

// Example: a Failure of PortMissing with an empty reason and result 0 gives "Connection Error
// [port-missing]: the port does not exist." and then the advice on its own line. A reason that the
// run recorded replaces the summary.
std::string FailureLine(const Failure& failure, int result) {
    const FailureRow& row = FailureRowOf(failure.id);
    std::string line = std::string(row.title) + " [" + row.key +
                       "]: " + (failure.reason.empty() ? row.summary : failure.reason);
    // Only negative results are appended, so 0 and positive results leave the line unchanged.
    if (result < 0) line += " (result " + Decimal(result) + ")";
    return line + ".\n" + row.whatToDo;
}

// Builds a clause with the port in quotes and without a closing full stop, because FailureLine
// adds one. Any id other than these seven falls back to its row's summary.
std::string PortReason(FailureId id, const std::string& port) {
    const std::string quoted = "\"" + port + "\"";
    switch (id) {
    case FailureId::NoDevice:
        return "nothing answered on Comm Port " + quoted;
    case FailureId::PortBusy:
        return "Comm Port " + quoted + " is in use by another program";
    case FailureId::PortMissing:
        return "Comm Port " + quoted + " does not exist";
    case FailureId::PortNotSerial:
        return quoted + " is not a serial port";
    case FailureId::PortUnplugged:
        return "the adapter of Comm Port " + quoted + " stopped answering (unplugged?)";
    case FailureId::PortPermission:
        return "you may not use Comm Port " + quoted;
    case FailureId::PortNameTooLong:
        return "the Comm Port name " + quoted + " is longer than " + std::to_string(kMaxPortNameLength) +
               " characters";
    default:
        return FailureRowOf(id).summary;
    }
}

// For FileNotVerified, problem follows the quoted path after a single space, so it must read as
// the rest of the sentence. Passing "is not listed in SHA256SUMS" with path "a.txt" gives "a.txt"
// is not listed in SHA256SUMS.
std::string FileReason(FailureId id, const std::string& path, const std::string& problem) {
    const std::string quoted = "\"" + path + "\"";
    switch (id) {
    case FailureId::FileUnreadable:
        return "cannot open " + quoted + ": " + problem;
    case FailureId::FileDamaged:
        return quoted + " is not a valid firmware file: " + problem;
    case FailureId::OutOfMemory:
        return "ran out of memory opening " + quoted;
    case FailureId::FileNotVerified:
        return quoted + " " + problem;
    default:
        // Any other id gets the quoted path, then its row's summary.
        return quoted + ": " + FailureRowOf(id).summary;
    }
}

// Example: holder "Sendra" with percent 12 gives "the battery power of the Sendra is 12 %, below
// the …" followed by kMinBatteryPercent and " % an update needs".
std::string BatteryReason(const std::string& holder, int percent) {
    return "the battery power of the " + holder + " is " + std::to_string(percent) + " %, below the " +
           std::to_string(kMinBatteryPercent) + " % an update needs";
}

std::string LinkLostReason(const std::string& deviceName, const std::string& during) {
    // An empty during adds nothing. Otherwise the step is quoted: "the link to the ORBIS 62 Sensor
    // was lost at "erase"".
    return "the link to the " + deviceName + " was lost" + (during.empty() ? "" : " at \"" + during + "\"");
}

// r arrives already in the negated form that the table lists, so each branch compares with the
// negated constant.
std::string PortProblemMessage(int r, const FailureFacts& f) {
    const std::string& description = f.port;
    // Copies from words, which must not be null. choosePort carries no full stop, so each use adds
    // its own ending.
    const std::string choose = f.words->choosePort;
    if (r == -kQSErrBusy)
        return "Comm Port \"" + description + "\" is already in use by another application.\n" + choose +
               " or quit the application using this port.";
    if (r == -kQSErrNoSuchPort) return "Comm Port \"" + description + "\" isn't available.\n" + choose + ".";
    if (r == -kQSErrNotSerial)
        return "\"" + description + "\" is not a serial port.\n" +
               "Please choose a Comm Port from the list (or name a serial device).";
    // The closing advice depends on the words pointer: only the address of kWindowWording says
    // "press Start.", and any other Wording gets the command line's ending.
    if (r == -kQSErrIo)
        return "Comm Port \"" + description + "\": the adapter stopped answering — was it unplugged?\n" +
               "Plug it in again and " +
               (f.words == &kWindowWording ? "press Start." : "run quarbsl-cli again.");
    if (r == -kQSErrPermission)
        return "You don't have permission to use Comm Port \"" + description + "\".\n" +
               "Ask your administrator to add your user to the 'dialout' group, then log in again.";
    // Results that are not port problems give an empty message, and the caller can take that to
    // mean no port wording applies.
    return std::string();
}

// Checks each port row's results in turn. PortNameTooLong is not among them, so its result, and
// any other result including 0, comes back as NoDevice.
FailureId ConnectFailure(int r) {
    for (FailureId id : {FailureId::PortBusy, FailureId::PortMissing, FailureId::PortNotSerial,
                         FailureId::PortUnplugged, FailureId::PortPermission})
        if (Holds(FailureRowOf(id), r)) return id;
    return FailureId::NoDevice;
}

// These are the two codes that the LinkLost row lists. The NoDevice row lists them as well, which
// is why FailureFromTitle uses this test only for its erase and upload titles.
bool LinkLostResult(int r) {
    return r == CodeOf(LoaderFailure::kNoAnswer) || r == CodeOf(SerialFailure::kPortClosed);
}

}  // namespace app
