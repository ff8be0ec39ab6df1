// The messages of a run that more than one step tells: what went wrong, what
// became of the device and its settings, and what the user does next.

#include "app/engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/engine_parts.h"
#include "app/firmware_sums.h"
#include "archive/archive.h"
#include "bsl/quarbslhost.h"
#include "diag/quarlog.h"
#include "diag/work_file.h"
#include "facade/quar_protocol.h"
#include "image/catalogue.h"

namespace app {

using namespace engine_parts;

// Whoever may write in the working folder could put a link where the log,
// the lock or a settings file goes, and a run as root would then write
// through it; such a folder is not used at all (a private folder made inside
// it would not help: it could be made, or moved, by the others first).
std::string Engine::FolderRefusal(const std::string& folder) const {
    // An empty problem means others cannot write in the folder, so the refusal is empty too; any
    // other text is quoted in the message beside the folder and the chmod command that would close
    // it.
    const std::string problem = FolderSharingProblem(folder);
    if (problem.empty()) return std::string();
    return "The " + state.caption + " will not use its working folder\n\"" + folder + "\"\n(" + problem +
           "):\nanyone could put links there in place of its files.\n\nMake the folder yours alone (chmod "
           "o-w \"" +
           folder + "\"), or set XDG_DATA_HOME to a folder only you can write; then start the program again.";
}

// When the caller cannot say what was found (empty what), the message falls back to "not a plain
// file"; e.g. what "a symbolic link" gives "(it is a symbolic link, where the program keeps a file
// of its own)".
std::string Engine::PlantedFileMessage(const std::string& path, const std::string& what) const {
    return "The " + state.caption + " will not use\n\"" + path + "\"\n(it is " +
           (what.empty() ? "not a plain file" : what) +
           ", where the program keeps a file of its own).\n\nRemove it and make sure only you can write in " +
           "the working folder; then start the program again.";
}

// A refusal of a shared folder outranks a write problem, and the message is empty when neither was
// recorded; otherwise the write problem's text and the folder that failed are quoted.
std::string Engine::WorkFolderMessage() const {
    if (WorkFolderRefused()) return workFolderRefusal;
    if (workFolderProblem.empty()) return std::string();
    std::string message = "The " + state.caption + " cannot write to its working folder\n\"" +
                          unwritableFolder + "\"\n(" + workFolderProblem + ").\n\n";
    // The log and settings file are said to go to state.workFolder only when it is a different
    // folder and FolderWriteProblem finds it writable now; otherwise the user learns that neither
    // can be kept.
    if (state.workFolder != unwritableFolder && FolderWriteProblem(state.workFolder).empty())
        message += "Its log and the settings file of your " + state.deviceName + " go to\n\"" +
                   state.workFolder + "\" for now.\n\n";
    else
        message += "It cannot keep its log or the settings file of your " + state.deviceName + ".\n\n";
    return message +
           "Make sure that this folder can be created and written (your home folder must exist and be " +
           "yours), or set XDG_DATA_HOME to a folder you can write; then start the program again.";
}

// A free function taking caption and device name as arguments, so the warning can be built without
// an Engine; EraseWarningText below feeds it the run's own names.
std::string DataEraseWarning(const std::string& caption, const std::string& deviceName) {
    return "WARNING: The " + caption + " will erase all measurement data\n stored in your " + deviceName +
           ".\n\n Please download any data you want to save before continuing.";
}

std::string Engine::EraseWarningText() const { return DataEraseWarning(state.caption, state.deviceName); }

// Whether the settings file exists is checked on disk at each call, so the text names the file
// only if it is there now.
std::string Engine::IncompleteGuidance() const {
    const std::string& file = state.settingsFileName;
    std::string text = "The firmware in your " + state.deviceName + " is incomplete; ";
    text +=
        FileExists(file) ? "its settings are saved in\n" + file + "." : "no copy of its settings was saved.";
    text += "\nKeep it connected and " + ui.RunAgainText() + " to finish the update.";
    return text;
}

// Three cases in order: incomplete firmware wins and gets the guidance above; a stop before the
// loader started means nothing changed; otherwise the device sits in its loader and a rerun is
// asked for, naming the settings file only if it exists.
std::string Engine::InterruptedMessage() const {
    const std::string head = "The update of your " + state.deviceName + " was stopped as you asked.\n\n";
    if (FirmwareIncomplete()) return head + IncompleteGuidance();
    if (!loaderStarted) return head + "Its firmware and settings were not changed.";
    std::string text = head + "Its firmware was not changed, but it is waiting in its firmware loader";
    const std::string& file = state.settingsFileName;
    text += FileExists(file) ? "; its settings are saved in\n" + file + "." : ".";
    return text + "\nKeep it connected and " + ui.RunAgainText() + " to finish the update.";
}

// The first case that holds decides: incomplete firmware (with no try-again words), then the title
// of the last message told, then a cancel, then the bare code; e.g. result -7 with lastToldTitle
// "Settings Error" gives "Update failed: Settings Error (error -7)." followed by the try-again
// words.
std::string Engine::FailureAccount(int result) const {
    const std::string again = std::string(" ") + ui.Words().tryAgain;
    if (FirmwareIncomplete())
        return "Update failed: " + lastToldTitle + " (error " + Decimal(result) +
               "); the firmware is incomplete.";
    if (!lastToldTitle.empty())
        return "Update failed: " + lastToldTitle + " (error " + Decimal(result) + ")." + again;
    if (result == kResultCancelled) return "Update cancelled." + again;
    return "Update failed (error " + Decimal(result) + ")." + again;
}

// Returns the port-specific text for r, or an empty string when r names no port problem, which is
// what ConnectMessage tests for.
std::string Engine::PortProblemMessage(int r) const { return app::PortProblemMessage(r, FailureFactsNow(r)); }

// The facts hold the address of the ui's words, so they are usable only while ui lives.
FailureFacts Engine::FailureFactsNow(int result) const {
    FailureFacts facts;
    facts.caption = state.caption;
    facts.deviceName = state.deviceName;
    facts.port = state.selectedPortDescription;
    facts.result = result;
    facts.words = &ui.Words();
    return facts;
}

// A port-specific message takes precedence; otherwise the generic one is completed either with the
// error number or, when nothing answered at all, with the advice to switch the reader off and on
// instead of a number.
std::string Engine::ConnectMessage(int r) const {
    std::string message = PortProblemMessage(r);
    if (!message.empty()) return message;
    message = "The " + state.caption + " is unable to connect to your communication device" +
              "\n on Comm Port \"" + state.selectedPortDescription +
              "\".\n\nPlease check your serial cable and Comm Port choice.";
    if (r != CodeOf(FacadeFailure::kNothingAnswered)) return message + "\nError " + Decimal(r);
    return message + SwitchOffAndOnAdvice("Sendra");
}

// What helps when nothing answers although cable and port are right: the
// program puts a reader back in command mode itself, so a device that stays
// silent is hung and only its power switch wakes it.
std::string Engine::SwitchOffAndOnAdvice(const std::string& device) const {
    // Starts with a blank line so it can be appended to a message; "they" refers to the cable and
    // port named by the sentence it follows.
    return "\n\nIf they are right, switch the " + device + " off and on again, then " + ui.RunAgainText() +
           ".";
}

// Uses the transfer-failure row's text, filled with code as the result.
std::string Engine::WorkingErrorMessage(int code) const {
    return FailureRowOf(FailureId::TransferFailed).message(FailureFactsNow(code));
}

// Tells the loader-failure row's message and title, tagged with the row's id, and returns the
// connect-refused code so a step can return it directly.
int Engine::LoaderConnectFailed() {
    const FailureRow& row = FailureRowOf(FailureId::LoaderFailed);
    TellUser(row.message(FailureFactsNow()), row.title, kMsgError, row.id);
    return CodeOf(LoaderFailure::kConnectRefused);
}

// Passes code through unchanged so the caller can return this call's result as its own.
int Engine::NoWorkingLoader(const std::string& device, int code) {
    TellUser(
        "This " + device + " does not have a working firmware loader.\n\nPlease contact Quarnel for help.",
        "Firmware Loader Error", kMsgError);
    return code;
}

// Empty when no settings file exists; the leading blank line lets callers append it. With
// runAgainRestores the text also says a rerun puts the settings back.
std::string Engine::KeptSettingsText(bool runAgainRestores) const {
    const std::string& file = state.settingsFileName;
    if (!FileExists(file)) return std::string();
    if (!runAgainRestores) return "\n\nIts settings are kept in\n" + file + ".";
    return "\n\nIts settings are kept in\n" + file + ";\nkeep it connected and " + ui.RunAgainText() +
           " to put them back.";
}

// Returns true only after telling the user about one of the four file errors; any other code
// returns false and tells nothing, leaving the caller to report it. Bad handle and general failure
// share a reason that points to the log.
bool Engine::TellSettingsFileNotSaved(int r) {
    std::string why;
    switch (r) {
    case CodeOf(FacadeFailure::kFileNotFound):
        why = "its folder does not exist";
        break;
    case CodeOf(FacadeFailure::kFileDenied):
        why = "you may not write there";
        break;
    case CodeOf(FacadeFailure::kFileBadHandle):
    case CodeOf(FacadeFailure::kFileFailed):
        why = "the system refused the file; the log names the reason";
        break;
    default:
        return false;
    }
    TellUser("This " + state.caption + " could not save the settings of your " + state.deviceName + " to\n" +
                 state.settingsFileName + "\n(" + why +
                 ").\n\nMake sure that folder exists, that you may write " +
                 "there and that the disk has room, then " + ui.RunAgainText() + ".",
             "Settings Error", kMsgError);
    return true;
}

// Two cases. A restore that reported success although the file lacked values is turned into
// kFileValuesMissing in *r, and the user learns which values; a failure InfoFileProblem can
// describe is told as an unusable file. Returns true when it told the user.
bool Engine::TellSettingsFileUnfit(FacadeResult* r) {
    const std::string& file = state.settingsFileName;
    const std::string& missing = protocol->infoFileMissing;
    if (!r->Failed() && !missing.empty()) {
        *r = FacadeFailure::kFileValuesMissing;
        TellUser("The settings file of your " + state.deviceName + "\n" + file + "\nlacks some values (" +
                     missing +
                     "); the values it holds were put back, the others were not.\n\nPlease check the "
                     "settings of your " +
                     state.deviceName + " and enter the missing ones by hand or from your records.",
                 "Settings Error", kMsgError);
        return true;
    }
    // A kFileValuesMissing already in *r is not told again; InfoFileProblem giving null means the
    // code is not about the file and the caller must report it.
    const char* problem = *r == FacadeFailure::kFileValuesMissing ? nullptr : InfoFileProblem(*r);
    if (!problem) return false;
    TellUser("The settings file of your " + state.deviceName + "\n" + file + "\ncannot be used: " + problem +
                 " [Error " + Decimal(r->Code()) +
                 "].\n\nNo settings were put back. Move that file aside and " + ui.RunAgainText() +
                 "; the settings of your " + state.deviceName +
                 " must then be entered by hand or from your records.",
             "Settings Error", kMsgError);
    return true;
}

// Returns 1 to go on when nothing was left unread, or outside rep and factory modes, where the
// names stay listed for the restore's report; in those modes the user chooses, and Cancel returns
// kResultCancelled.
int Engine::UncapturedSettings() {
    const std::string names = protocol->uncaptured;
    if (names.empty() || (!state.repMode && !state.factoryMode)) return 1;
    if (!Ask("The " + state.caption + " could not retrieve these settings from your " + state.deviceName +
                 ": " + names + ".\n\nClick OK to continue loading new firmware without them." +
                 "\nClick CANCEL to try retrieving the settings again.",
             "Settings Retrieve Error"))
        return kResultCancelled;
    LogMessage(log.get(), LogLevel::Failure, "QuarBSL Host", "Going on without %s, as the user chose",
               names.c_str());
    // Emptying the list means WithUncaptured and UncapturedText no longer count these settings as
    // lost once the user chose to go on without them.
    protocol->uncaptured[0] = '\0';
    return 1;
}

// A successful restore still counts as kRestoreIncomplete while any setting is listed as never
// read; a failure keeps its own code.
FacadeResult Engine::WithUncaptured(FacadeResult restored) const {
    return !restored.Failed() && protocol->uncaptured[0] ? FacadeFailure::kRestoreIncomplete : restored;
}

// Empty when every setting was read; otherwise a paragraph naming those not put back, ready to
// append to a message.
std::string Engine::UncapturedText() const {
    if (!protocol->uncaptured[0]) return std::string();
    return std::string(
               "\n\nThese settings could not be read from it before the update, so they were not put "
               "back: ") +
           protocol->uncaptured + ".";
}

namespace {

// What the user is told to calibrate after an update, by device type.
struct CalibrationNotice {
    // Matched against the device type passed to ShowCalibrationNotice.
    DeviceType type;
    const char* title;
    const char* message;
};

// One entry per device type that needs calibration after an update; a type absent here gets no
// notice.
const CalibrationNotice kCalibrationNotices[] = {
    {kDeviceTypeThermonH1, "Thermon H1 Calibration",
     "The calibration of your Thermon H1 is outdated or missing.\n\n"
     "Please contact Quarnel or your authorized Quarnel representative\n"
     "to have your Thermon H1 calibrated."},
    {kDeviceTypeLumentaRX20, "Please Calibrate Your RX-20",
     "Updating the firmware in your Lumenta RX-20 requires you to calibrate\n"
     "the internal sensors using the external sensor as a reference.\n\n"
     "Please see your RX-20 user manual for probe calibration instructions.\n\n"
     "Please also reset the Daylight Savings setting in your Lumenta RX-20."},
    {kDeviceTypeStomex, "Please Calibrate Your Stomex",
     "Updating the firmware in your Stomex requires you to calibrate\n"
     "the sensor head using the Quarnel-supplied calibration plate.\n\n"
     "Please see the Stomex user manual (version 7 or newer) for\n"
     "calibration instructions. The latest user manual is available for download from:\n"
     "https://www.example.com/quarnel/literature"},
};

}  // namespace

// Tells every entry whose type matches, as a warning; an unlisted type shows nothing.
void Engine::ShowCalibrationNotice(unsigned type) {
    for (const CalibrationNotice& n : kCalibrationNotices)
        if (n.type == type) TellUser(n.message, n.title, kMsgWarning);
}

}  // namespace app
