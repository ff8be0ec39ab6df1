// Which files belong to the device of a run, and which unfinished update a
// device is finishing. A device is known by its type and serial number; one
// found in its loader, or running its new firmware without a serial number
// after a cut, says nothing of itself, so it is matched with the notes that
// cut updates left, and the user is asked when several could be its own.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/engine.h"
#include "bsl/quarbslhost.h"
#include "diag/error_text.h"
#include "diag/quarlog.h"
#include "facade/quar_protocol.h"
#include "image/catalogue.h"

namespace app {

namespace {

const char kSource[] = "QuarBSL Host";
constexpr int kCancelled = kResultCancelled;
constexpr int kLoaderConnected = CodeOf(LoaderFailure::kActive);
// A serial number as the settings file and the instrument give it.
constexpr std::size_t kSerialNumberSize = 32;
// A sensor's identification starts with the vendor (8 characters) and the
// model (6 characters).
constexpr std::size_t kVendorModelChars = 14;

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string Held(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

// The note beside a settings file.
std::string NoteBeside(const std::string& settingsFile) {
    const std::string suffix = SettingsFileOf("");
    const std::string stem = settingsFile.size() > suffix.size()
                                 ? settingsFile.substr(0, settingsFile.size() - suffix.size())
                                 : settingsFile;
    return UnfinishedNoteOf(stem);
}

}  // namespace

void Engine::NameFilesAfter(const std::string& serialNumber) {
    deviceSerial = serialNumber;
    const std::string stem = DeviceFileStem(state.workFolder, state.productName, serialNumber);
    state.settingsFileName = SettingsFileOf(stem);
    noteName = UnfinishedNoteOf(stem);
}

void Engine::TakeOverRun(const UnfinishedRun& run) {
    deviceSerial = run.serialNumber;
    if (deviceModel.empty()) deviceModel = run.model;
    state.settingsFileName = run.settingsFile;
    noteName = run.note.empty() ? NoteBeside(run.settingsFile) : run.note;
}

std::vector<UnfinishedRun> Engine::UnfinishedRuns(const DeviceSeen& device) const {
    return MatchingRuns(FindUnfinishedRuns(state.workFolder, state.productName), device);
}

// The only candidate, or the one the user names: one question each, those
// cut on this port first.
bool Engine::ChooseRun(std::vector<UnfinishedRun> runs, UnfinishedRun* chosen) {
    if (runs.empty()) return false;
    std::stable_partition(runs.begin(), runs.end(),
                          [&](const UnfinishedRun& r) { return r.port == state.selectedPortName; });
    if (runs.size() == 1) {
        *chosen = runs.front();
        return true;
    }
    std::string list;
    for (const UnfinishedRun& r : runs) list += DescribeRun(r, state.productName) + "\n";
    for (const UnfinishedRun& r : runs) {
        if (Ask("The working folder\n" + state.workFolder + "\nholds " + std::to_string(runs.size()) +
                    " unfinished updates that could be this " + state.deviceName + "'s:\n" + list +
                    "\nIs it this one?\n" + DescribeRun(r, state.productName) +
                    "\n\nClick OK to finish the update with its settings.\nClick CANCEL if it is another " +
                    state.deviceName + ".",
                "Unfinished Updates")) {
            *chosen = r;
            return true;
        }
    }
    LogMessage(log.get(), LogLevel::Failure, kSource, "None of %d unfinished updates in %s was chosen",
               static_cast<int>(runs.size()), state.workFolder.c_str());
    return false;
}

std::string Engine::NoEvidenceText(int found) const {
    const std::string where =
        found == kLoaderConnected ? "in its firmware loader" : "waiting in its firmware loader";
    return "The " + state.caption + " found a device " + where + " on Comm Port \"" +
           state.selectedPortDescription + "\", but nothing in the working folder\n" + state.workFolder +
           "\nsays that an update of a " + state.productName +
           " was cut there. It may be another device, left in its loader by another updater.\n\n" +
           "Loading this firmware erases its firmware and its information memory, and no settings can be put "
           "back.\n\n" +
           "If it is a " + state.productName + " whose update was cut, " + ui.RunAgainText() +
           " in the working folder of that update, or put its settings file (\"" + state.productName +
           " <serial number>.settings.txt\") in this one.\n\n" +
           "Click OK to load the firmware anyway.\nClick CANCEL to leave the device as it is.";
}

// A device in its loader is loaded only when the working folder holds the
// note (or, from an earlier version, the settings file) of an update of
// this product cut there, or when the user says so; factory mode loads the
// bare loaders of new boards.
int Engine::FinishFromLoader(int found) {
    // Identifying the device changes nothing and asks nothing.
    if (identifyOnly) return 1;
    DeviceSeen seen;
    seen.deviceType = deviceInfo.type;
    seen.inLoader = true;
    const std::vector<UnfinishedRun> runs = UnfinishedRuns(seen);
    UnfinishedRun run;
    if (ChooseRun(runs, &run)) {
        TakeOverRun(run);
        LogMessage(log.get(), LogLevel::Failure, kSource,
                   "Found the %s in its firmware loader (%d); finishing the update whose settings are in %s",
                   state.deviceName.c_str(), found, run.settingsFile.c_str());
        return 1;
    }
    if (!runs.empty()) {
        TellUser("None of the unfinished updates in the working folder\n" + state.workFolder +
                     "\nwas chosen, so the device was left in its firmware loader.\n\nTo finish it, " +
                     ui.RunAgainText() + " and choose its own update.",
                 "Unfinished Updates", kMsgError);
        return kCancelled;
    }
    if (state.factoryMode) {
        LogMessage(log.get(), LogLevel::Failure, kSource,
                   "Found a device in its firmware loader (%d) without an unfinished update in %s; loading "
                   "it (factory mode)",
                   found, state.workFolder.c_str());
        return 1;
    }
    if (Ask(NoEvidenceText(found), "Device in Loader")) {
        LogMessage(log.get(), LogLevel::Failure, kSource,
                   "Found a device in its firmware loader (%d) without an unfinished update in %s; loading "
                   "it as asked",
                   found, state.workFolder.c_str());
        return 1;
    }
    LogMessage(
        log.get(), LogLevel::Failure, kSource,
        "Left the device in its firmware loader (%d): nothing in %s says an update of a %s was cut there",
        found, state.workFolder.c_str(), state.productName.c_str());
    return kCancelled;
}

// After the capture: the sensor's files are its own, and a sensor that
// lost its settings in a cut gets the missing ones from the update that
// was cut, never from another sensor's.
void Engine::IdentifySensor() {
    const QuarSDI12& s = *protocol->sdi;
    DeviceSeen seen;
    seen.deviceType = deviceInfo.type;
    seen.serialNumber = Held(s.serialNumber, sizeof s.serialNumber);
    seen.model = Held(s.info, std::min<std::size_t>(kVendorModelChars, sizeof s.info));
    seen.version = static_cast<int>(s.sensorVersion);
    deviceModel = seen.model;
    NameFilesAfter(seen.serialNumber);
    std::vector<UnfinishedRun> runs = UnfinishedRuns(seen);
    UnfinishedRun run;
    // Runs of the same serial number are the same sensor's: the newest counts.
    if (!seen.serialNumber.empty() && runs.size() > 1) runs.resize(1);
    if (!ChooseRun(runs, &run)) return;
    if (AdoptEarlierSensorFile(protocol.get(), run.settingsFile.c_str()).Count() == 0) return;
    TakeOverRun(run);
    deviceSerial = Held(s.serialNumber, sizeof s.serialNumber);
}

// A waiting loader whose sensor then does not answer: its firmware was
// erased by a cut run. It is finished from that run's settings file, or the
// user learns how to finish it.
int Engine::FinishErasedSensor(int captureResult) {
    LogMessage(log.get(), LogLevel::Failure, kSource,
               "The digital sensor's loader was waiting and its firmware does not answer (%d)",
               captureResult);
    // The loader waits (as the instrument protocol numbers it).
    const int r = FinishFromLoader(CodeOf(InstrumentFailure::kLoaderWaiting));
    if (r < 0) return r;
    // Back to the loader, which waits behind the reader.
    WriteControl(kReaderLoaderMode);
    SleepMs(kLoaderConnectPauseMs);
    WriteControl(kLoaderConnect);
    SleepMs(kLoaderConnectPauseMs);
    loaderFound = true;
    return 1;
}

// The instrument of an unfinished update (its serial number, or none in
// one that lost it while its new firmware was written) gets the settings
// of that update's file, not the ones it comes up with in its new firmware.
// Another instrument is saved as usual, in a file of its own.
bool Engine::ResumesUnfinishedUpdate() {
    char held[kSerialNumberSize] = "";
    protocol->QPSerialNumber(held, sizeof held);
    NameFilesAfter(held);
    DeviceSeen seen;
    seen.deviceType = deviceInfo.type;
    seen.serialNumber = held;
    seen.version = deviceInfo.version;
    std::vector<UnfinishedRun> noted;
    for (const UnfinishedRun& r : FindUnfinishedRuns(state.workFolder, state.productName))
        if (!r.note.empty()) noted.push_back(r);
    std::vector<UnfinishedRun> runs = MatchingRuns(noted, seen);
    if (held[0] && runs.size() > 1) runs.resize(1);
    UnfinishedRun run;
    if (!ChooseRun(runs, &run) || !FileExists(run.settingsFile)) {
        if (!noted.empty())
            LogMessage(log.get(), LogLevel::Failure, kSource,
                       "The %s (serial number \"%s\") is not the one an unfinished update left; saving its "
                       "own settings",
                       state.deviceName.c_str(), held);
        return false;
    }
    TakeOverRun(run);
    LogMessage(log.get(), LogLevel::Failure, kSource,
               "Finishing an earlier update of this %s: its settings come from %s", state.deviceName.c_str(),
               state.settingsFileName.c_str());
    return true;
}

void Engine::LeaveUnfinishedNote(UnfinishedStage stage) {
    if (noteName.empty()) noteName = NoteBeside(state.settingsFileName);
    UnfinishedRun run;
    run.note = noteName;
    run.settingsFile = state.settingsFileName;
    run.deviceType = deviceInfo.type;
    run.serialNumber = deviceSerial;
    run.model = deviceModel;
    run.version = state.targetVersion;
    run.stage = stage;
    run.port = state.selectedPortName;
    if (const int e = WriteUnfinishedNote(run, state.productName); e != 0)
        LogMessage(log.get(), LogLevel::Failure, kSource,
                   "Could not write %s (%s); a cut run could not be finished from its settings file",
                   noteName.c_str(), SystemErrorText(e));
}

void Engine::RemoveUnfinishedNote() {
    if (!noteName.empty()) std::remove(noteName.c_str());
}

}  // namespace app
