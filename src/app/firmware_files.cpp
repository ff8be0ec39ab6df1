// The firmware file commands: another firmware file opened (checked against
// its SHA256SUMS), and the image in use written out.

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

// Accepts the file when no SHA256SUMS sits beside it or when it matches, logging either case. A
// mismatch, a missing entry or a read failure each build a long message for the user and a short
// reason, then share the tail below: the user is told, FileNotVerified is noted and false comes
// back. name only goes into the message; the check itself uses path.
bool Engine::FirmwareFileVerified(const std::string& path, const std::string& name) {
    const SumsCheck check = CheckAgainstSums(path);
    std::string message, reason;
    // The two accepting cases return at once; only the three refusing cases break out to the
    // shared tail.
    switch (check.verdict) {
    case SumsCheck::NoSumsFile:
        LogMessage(log.get(), LogLevel::Result, kFrmMainSource,
                   "No %s beside firmware file %s: its checksum is not checked", kSumsFileName, path.c_str());
        return true;
    case SumsCheck::Matches:
        LogMessage(log.get(), LogLevel::Result, kFrmMainSource,
                   "Firmware file %s matches its SHA-256 %s in %s", path.c_str(), check.actual.c_str(),
                   check.sumsPath.c_str());
        return true;
    case SumsCheck::Mismatch:
        LogMessage(log.get(), LogLevel::Failure, kFrmMainSource,
                   "Firmware file %s has SHA-256 %s; %s lists %s", path.c_str(), check.actual.c_str(),
                   check.sumsPath.c_str(), check.expected.c_str());
        message = "The file \"" + name + "\" does not match its SHA-256 checksum in\n\"" + check.sumsPath +
                  "\":\nthe file is damaged, or it is not the file that was published.\n\n" +
                  "Please download the firmware file again, or choose another one.";
        reason = "does not match its SHA-256 checksum in \"" + check.sumsPath + "\"";
        break;
    case SumsCheck::NotListed:
        message =
            "The file \"" + name + "\" is not listed in \"" + check.sumsPath +
            "\" beside it,\nso it cannot be checked.\n\n" +
            "Please choose a firmware file that SHA256SUMS lists, or keep this file in a folder of its own.";
        reason = "is not listed in \"" + check.sumsPath + "\" beside it";
        break;
    case SumsCheck::Unreadable:
        message = "The " + state.caption + " could not check the file \"" + name +
                  "\" against its SHA256SUMS\n(" + check.problem +
                  ").\n\nPlease make sure both files can be read, then choose the file again.";
        reason = "could not be checked against \"" + check.sumsPath + "\": " + check.problem;
        break;
    }
    TellUser(message, "File Error", kMsgError);
    NoteFailure(FailureId::FileNotVerified, FileReason(FailureId::FileNotVerified, path, reason));
    return false;
}

// Opening is refused outside rep mode or without a host. The checksum check runs before the host
// parses the file, so a file that fails it never becomes the image in use. Returns 1,
// kResultNotPermitted, kResultFirmwareNotVerified, or the host's negative load result.
int Engine::OpenFirmwareFile(const std::string& path) {
    if (!state.repMode || !host) return kResultNotPermitted;
    // The user sees only the part after the last '/': "/fw/new.txt" is shown as "new.txt", and a
    // path with no '/' is shown whole.
    const std::size_t slash = path.find_last_of('/');
    if (!FirmwareFileVerified(path, slash == std::string::npos ? path : path.substr(slash + 1)))
        return kResultFirmwareNotVerified;
    int r = host->BSLLoadTIFile(path.c_str());
    if (r < 0) {
        // The whole path, so that the user finds the file that was meant.
        char resolved[PATH_MAX];
        // realpath fails for a file that no longer exists, and the path as given is then reported
        // instead.
        const std::string name = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
        FailureFacts facts = FailureFactsNow(r);
        facts.path = name;
        facts.problem = host->Image().LastLoadProblem();
        // kImageNotTIText becomes FileDamaged and kImageOutOfMemory becomes OutOfMemory; every
        // other negative result counts as FileUnreadable.
        const FailureId id = r == kImageNotTIText     ? FailureId::FileDamaged
                             : r == kImageOutOfMemory ? FailureId::OutOfMemory
                                                      : FailureId::FileUnreadable;
        TellUser(FailureRowOf(id).message(facts), FailureRowOf(id).title, kMsgError, id);
        NoteFailure(id, FileReason(id, name, facts.problem));
        return r;
    }
    // The device keeps its name, and its settings their file: a file's name
    // says what it holds, not which device is connected.
    const FirmwareImage& image = host->Image();
    // UpdaterTexts goes to the front end whole, so both changed texts are set before Describe
    // sends them.
    texts.firmware = image.imageLabel;
    texts.updates = UpdatesText();
    ui.Describe(texts);
    ui.Advise("Connect " + state.deviceName + " to computer comm port.");
    // The target version and the progress steps now follow the opened image: erasing moves in
    // steps of 1, and the write step comes from the image's length.
    state.targetVersion = image.imageVersion;
    state.eraseProgressStep = 1;
    state.writeProgressStep = WriteProgressStep(image.imageLength);
    ui.FirmwareOpened(image.imageLabel);
    return 1;
}

// Writes the image the host holds now to path. Without a host this returns the missing-argument
// code; a negative write result is shown as a warning with its number and returned unchanged.
int Engine::DumpFirmwareImage(const std::string& path) {
    if (!host) return CodeOf(LoaderFailure::kMissingArgument);
    int r = host->BSLWriteTIFile(path.c_str());
    if (r < 0) TellUser("Error saving firmware image: " + Decimal(r), "Error", kMsgWarning);
    return r;
}

}  // namespace app
