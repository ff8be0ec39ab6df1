// The run driver: start-up, the run under its lock, its clean-up and its
// outcome, and what the engine tells its front end along the way.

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
#include "diag/error_text.h"
#include "diag/quarlog.h"
#include "diag/work_file.h"
#include "facade/quar_protocol.h"
#include "image/catalogue.h"

namespace app {

using namespace engine_parts;

namespace {

// One device, one run at a time in a working folder: the run holds an
// exclusive lock on a file beside the device's settings file, so that two
// runs never read, move or delete each other's settings file. The lock goes
// with the descriptor, however the process ends; a run that ends normally
// also removes the file. It removes it while still holding the lock, and a
// run that takes a lock checks that its file is still the one at the path,
// so that two runs can never hold locks on two different files.
class RunLock {
public:
    RunLock() = default;
    ~RunLock() {
        if (fd < 0) return;
        ::unlink(path.c_str());
        ::close(fd);
    }
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // 1 when held, 0 when another run holds it, negative errno when the
    // lock file cannot be used: -ELOOP or -EINVAL when something else stands
    // in its place (the run is refused), any other (the run then goes on
    // unguarded).
    int Take(const std::string& lockPath) {
        for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
            const int taken = workfile::Open(lockPath.c_str(), O_RDWR | O_CREAT);
            if (taken < 0) return -errno;
            if (::flock(taken, LOCK_EX | LOCK_NB) != 0) {
                const int e = errno;
                ::close(taken);
                return e == EWOULDBLOCK ? 0 : -e;
            }
            struct stat held {
            }, named{};
            if (::fstat(taken, &held) == 0 && ::lstat(lockPath.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
                fd = taken;
                path = lockPath;
                return 1;
            }
            // The run before removed the file as it ended: take the new one.
            ::close(taken);
        }
        return 0;
    }

private:
    static constexpr int kTakeAttempts = 8;
    int fd = -1;
    std::string path;
};

}  // namespace

char HardwareRevision(const char* answer, std::size_t size) {
    if (!answer) return 0;
    for (std::size_t i = 0; i < size && answer[i]; ++i) {
        char c = answer[i];
        if (c != ' ' && c != '\r' && c != '\n' && c != '\t') return c;
    }
    return 0;
}

float WriteProgressStep(unsigned imageLength) {
    constexpr double kWriteBarScale = 35328.0;
    return imageLength ? static_cast<float>(kWriteBarScale / imageLength) : 0.0f;
}

std::string FormatVersion(uint32_t version) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%02u", version / 100, version % 100);
    return buf;
}

Engine::Engine(FrontEnd& frontEnd, const product::ProductConfig& product) : ui(frontEnd), config(product) {}

Engine::~Engine() {
    if (host) host->SetTransferProgress(nullptr, nullptr);
}

void Engine::TellUser(const std::string& message, const std::string& title, int kind, FailureId failure) {
    ui.Tell(Message{title, message, kind, failure});
    if (state.updateRunning) lastToldTitle = title;
    if (log) LogMessage(log.get(), LogLevel::Failure, "ErrorOK Told User:", "%s", message.c_str());
}

bool Engine::Ask(const std::string& message, const std::string& title) {
    return ui.Ask(Question{title, message});
}

void Engine::SetStatus(const std::string& text) {
    lastStatus = text;
    ui.Status(text);
    ui.Idle();
}

namespace {

std::string FixedText(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

void Engine::ReportDevice(bool afterUpdate) {
    DeviceFacts now = facts;
    // A sensor names its type; an instrument is named by its kind.
    if (config.digitalSensorBuild && protocol->sdi->sensorType != kSensorNone) {
        char name[kSensorNameSize];
        SensorName(protocol->sdi->sensorType, name, sizeof name);
        now.device = name;
    } else if (!config.digitalSensorBuild && deviceInfo.name[0]) {
        now.device = FixedText(deviceInfo.name, sizeof deviceInfo.name);
    } else if (now.device.empty()) {
        now.device = state.deviceName;
    }
    const std::string serial =
        config.digitalSensorBuild
            ? FixedText(protocol->sdi->serialNumber, sizeof protocol->sdi->serialNumber)
            : FixedText(protocol->settings.serialNumber, sizeof protocol->settings.serialNumber);
    if (!serial.empty()) now.serialNumber = serial;
    if (config.digitalSensorBuild && protocol->sdi->sensorType != 0)
        now.type = std::to_string(protocol->sdi->sensorType);
    else if (!config.digitalSensorBuild && deviceInfo.type != 0)
        now.type = std::to_string(deviceInfo.type);
    now.firmwareTarget = FormatVersion(static_cast<uint32_t>(state.targetVersion));
    // A device found in its loader did not say what it ran before.
    if (!afterUpdate && !loaderFound && deviceInfo.version > 0)
        now.firmwareBefore = FormatVersion(static_cast<uint32_t>(deviceInfo.version));
    // An instrument reconnected after its restart and told its version; a
    // sensor runs the image whose check it just passed.
    if (afterUpdate)
        now.firmwareAfter = FormatVersion(static_cast<uint32_t>(
            config.digitalSensorBuild || deviceInfo.version <= 0 ? state.targetVersion : deviceInfo.version));
    if (now == facts) return;
    facts = now;
    ui.ReportDevice(facts);
}

SettingsRestore Engine::LastSettingsRestore() const {
    switch (lastOutcome) {
    case RunOutcome::Updated:
        return SettingsRestore::Yes;
    case RunOutcome::SettingsNotRestored:
        return restoreResult == CodeOf(FacadeFailure::kRestoreDiffers) ||
                       restoreResult == CodeOf(FacadeFailure::kRestoreIncomplete) ||
                       restoreResult == CodeOf(FacadeFailure::kFileValuesMissing)
                   ? SettingsRestore::Partly
                   : SettingsRestore::No;
    case RunOutcome::NotUpdated:
    case RunOutcome::Interrupted:
        // Once the erase began the settings live only in the settings file.
        return eraseStarted ? SettingsRestore::No : SettingsRestore::NotApplicable;
    case RunOutcome::None:
        break;
    }
    return SettingsRestore::NotApplicable;
}

bool Engine::StopAsked() {
    ui.Idle();
    if (ui.StopRequested()) state.keepGoing = false;
    return !state.keepGoing;
}

void Engine::SetBar(int position, const TransferFigures& transfer) {
    if (position < 0) position = 0;
    if (position > 100) position = 100;
    bar = position;
    ui.Progress(bar, transfer);
}

void Engine::StepBar(int by, const TransferFigures& transfer) { SetBar(bar + by, transfer); }

void Engine::WriteControl(char c) {
    if (!protocol || !protocol->protocol) return;
    int written = 0;
    protocol->Port().QSWrite(&c, 1, &written);
}

// Start-up's steps 1 to 3: the default sensor type names the device (an
// instrument product names it by its catalogue name), and the captions.
void Engine::NameProduct() {
    SetSensorType(config.defaultSensorType);
    if (!config.digitalSensorBuild) {
        state.deviceName = config.deviceName;
        state.versionFinderPath = config.versionFinderPath;
    }

    // 2, 3. Names and captions; the caption stays as computed here, and so
    // does the name the device files begin with.
    state.productName = state.deviceName;
    state.caption = state.deviceName + " Firmware Updater";
    texts.caption = state.caption;
    texts.title = state.deviceName + " Updater";
    texts.aboutCaption = "About " + state.deviceName + " Firmware Updater";
}

// Steps 4 to 6: the switches and the stored options.
void Engine::ChooseMode(const StartupOptions& options) {
    // 4. Switches, compared exactly.
    for (const std::string& arg : options.arguments) {
        if (arg == "-factory") {
            state.factoryMode = true;
            state.repMode = true;
        } else if (arg == "-rep") {
            state.repMode = true;
        }
    }

    // 5, 6. The mode and the stored options.
    state.forceFindAll = options.forceFindAll;
    state.verboseLog = true;
    state.verifySettings = options.verifySettings;
    TellMode();
    state.selectedPortName = options.haveSavedPort ? options.savedPortName : std::string();
}

// Steps 7 to 9: the working folder and the log, none in a refused folder.
void Engine::OpenWorkFolderAndLog(const StartupOptions& options) {
    // 7. Working folder.
    if (options.readOnly) {
        workFolderProblem.clear();
        workFolderRefusal.clear();
    } else {
        ChooseWorkFolder(options);
    }

    // 8, 9. The log; none in a refused folder.
    state.errorsFileName = state.workFolder + "/" + state.caption + ".errors.txt";
    if (options.readOnly) {
        state.errorsFileName.clear();
    } else if (workFolderProblem.empty()) {
        const std::string what = workfile::NotPlainFile(state.errorsFileName);
        if (!what.empty()) workFolderRefusal = PlantedFileMessage(state.errorsFileName, what);
    }
    log = std::make_unique<QuarLog>(WorkFolderRefused() ? "" : state.errorsFileName.c_str(),
                                    state.verboseLog ? kVerboseLogLevel : kQuietLogLevel, false);
}

void Engine::Open(const StartupOptions& options) {
    NameProduct();
    ChooseMode(options);
    OpenWorkFolderAndLog(options);

    // 10. The device objects.
    protocol = std::make_unique<Quar_protocol>(log.get());
    host = std::make_unique<QuarBSLHost>(log.get(), protocol->Port());
    host->SetTransferProgress(&Engine::ProgressThunk, this);

    // 11. The port list.
    enumPort = std::make_unique<QuarSerial>(log.get());
    ShowFirstPortList(options);

    // 12. Texts.
    texts.firmware = host->Image().imageLabel;
    texts.updates = UpdatesText();
    texts.connectWith = std::string("Connect to ") + config.displayName + " with Comm Port";
    described = true;
    ui.Describe(texts);
    ui.Advise(std::string("Connect ") + config.shortName + " to computer comm port.");

    // 13. Progress parameters of the embedded image.
    state.eraseProgressStep = 1;
    const unsigned length = host->Image().imageLength;
    state.writeProgressStep = WriteProgressStep(length);
    state.targetVersion = config.initialTargetVersion;
}

StartupNotices Engine::Notices() const {
    StartupNotices notices;
    notices.launchError = host && host->ConstructorError().Failed();
    notices.workFolder = !workFolderProblem.empty() || WorkFolderRefused();
    notices.dataErase = host && DeviceTypeErasesWarning(host->Image().imageDeviceType) && !state.repMode &&
                        !state.factoryMode;
    return notices;
}

void Engine::TellMode() {
    ModeFacts mode;
    mode.mode = state.factoryMode ? ProgramMode::Factory
                : state.repMode   ? ProgramMode::Rep
                                  : ProgramMode::Normal;
    mode.sensorTypes = config.digitalSensorBuild;
    mode.findAllPorts = state.forceFindAll;
    mode.verboseLog = state.verboseLog;
    mode.verifySettings = state.verifySettings;
    ui.ModeChosen(mode);
}

std::string Engine::UpdatesText() const {
    return "This utility updates " + state.deviceName + " firmware to";
}

bool Engine::TellLaunchError() {
    const ImageResult result = host ? host->ConstructorError() : ImageFailure::kOutOfMemory;
    const int code = result.Code();
    std::string message;
    if (result == ImageFailure::kOutOfMemory) {
        message = "The " + state.caption + " ran out of memory while allocating internal buffers.\n\n" +
                  "Please restart this application and try again.";
    } else if (result == ImageFailure::kDamaged) {
        message = "The internal firmware file for this " + state.caption + " is corrupt.\n\n" +
                  "Please restart this application and try again.";
    } else {
        message = "The " + state.caption + " got an unexpected error starting up.\n" +
                  "[Error: " + Decimal(code) + "]\n\n" + "Please restart this application and try again.";
    }
    TellUser(message, "Application Launch Error", kMsgError, FailureId::LaunchError);
    NoteFailure(FailureId::LaunchError, std::string(FailureRowOf(FailureId::LaunchError).summary) +
                                            " (result " + Decimal(code) + ")");
    if (log)
        LogMessage(log.get(), LogLevel::Failure, "QuarBSL frmMain",
                   "HostBSL class got an constructor error (%d)", code);
    return false;
}

bool TypeErasesData(unsigned type) {
    DeviceInfo info;
    FillDeviceInfoFor(static_cast<uint8_t>(type), 0, 0, 0, &info);
    return type <= kDeviceTypeEnd && info.eraseData != 0;
}

void Engine::WarnDataErase() { TellUser(EraseWarningText(), "Data Erase Warning", kMsgWarning); }

bool Engine::DataWillBeErased() const {
    return !config.digitalSensorBuild && !state.dontEraseData && host &&
           TypeErasesData(host->Image().imageDeviceType);
}

bool Engine::ConfirmDataErase() {
    if (!DataWillBeErased()) return true;
    if (!ui.UserPresent()) {
        TellUser(EraseWarningText(), "Data Erase Warning", kMsgWarning);
        return true;
    }
    if (Ask(EraseWarningText() + kDataEraseQuestion, "Data Erase Warning")) return true;
    LogMessage(log.get(), LogLevel::Failure, kFrmMainSource,
               "Update not started: the user kept the data in the %s", state.deviceName.c_str());
    const FailureRow& row = FailureRowOf(FailureId::DataKept);
    TellUser(row.message(FailureFactsNow()), row.title, kMsgInformation, row.id);
    NoteFailure(FailureId::DataKept, std::string());
    return false;
}

int Engine::RunDeviceSequence() {
    if (runKind == RunKind::Backup) return BackUpSettingsRun();
    if (runKind == RunKind::Restore) return RestoreSettingsRun();
    return config.digitalSensorBuild ? UpdateDigitalSensor() : UpdateInstrument();
}

std::string Engine::LockFileName(const std::string& workFolder, const std::string& deviceName) {
    return workFolder + "/" + deviceName + ".lock";
}

// The device sequence, under the lock that keeps a second run on the same
// device out of the working folder.
int Engine::RunUnderLock() {
    RunLock lock;
    const std::string lockFile = LockFileName(state.workFolder, state.productName);
    const int locked = lock.Take(lockFile);
    if (locked == -ELOOP || locked == -EINVAL) {
        TellUser(PlantedFileMessage(lockFile, workfile::NotPlainFile(lockFile)), "Working Folder Error",
                 kMsgError);
        return kResultFilePlanted;
    }
    if (locked < 0 && log)
        LogMessage(log.get(), LogLevel::Failure, "QuarBSL Host",
                   "Could not use the lock file %s (error %d: %s); running unguarded", lockFile.c_str(),
                   -locked, SystemErrorText(-locked));
    if (locked != 0) return RunDeviceSequence();
    FailureFacts facts = FailureFactsNow();
    facts.path = state.workFolder;
    const FailureRow& row = FailureRowOf(FailureId::UpdateRunning);
    TellUser(row.message(facts), row.title, kMsgError, row.id);
    return kResultOtherRunActive;
}

void Engine::Run() {
    // 1.
    state.updateRunning = true;
    state.keepGoing = true;
    ui.RunStarted();
    SetBar(0);
    restoreResult = 0;
    loaderStarted = eraseStarted = firmwareChecked = loaderFound = loaderWaiting = false;
    deviceModel.clear();
    lastStatus.clear();
    lastToldTitle.clear();
    failure = {};

    // 2.
    ui.Advise("Do NOT disconnect " + state.deviceName + " until finished.");
    // Until the device says who it is, its files are the product's.
    NameFilesAfter(std::string());
    noteName.clear();

    // 3.
    std::memset(&protocol->settings, 0, sizeof protocol->settings);
    std::memset(&protocol->instInfo, 0, sizeof protocol->instInfo);
    std::memset(&deviceInfo, 0, sizeof deviceInfo);
    protocol->settingsCaptured = false;
    facts = {};

    // 4.
    ui.Status("Connecting to " + state.deviceName + "...");
    ui.Idle();

    // 5.
    startTick = TickMs();
    ArchiveRunBegins(RunKindWord(runKind));
    const int result = RunUnderLock();
    lastResult = result;

    if (result < 0) {
        // 6. The status line keeps what happened until the next Start.
        SetBar(0);
        WriteControl(kGraveAccent);
        // The sensor's loader was handed the reader's port; an instrument's
        // loader has a port of its own.
        if (config.digitalSensorBuild)
            host->BSLHandBack();
        else
            host->BSLDisconnect();
        protocol->QPDisconnect(false);
        lastSeconds = 0;
    } else {
        // 7.
        int seconds = static_cast<int>((TickMs() - startTick) / 1000);
        lastSeconds = seconds;
        if (deviceInfo.calibrationReminder) ShowCalibrationNotice(deviceInfo.type);
        SetBar(100);
    }
    if (runKind == RunKind::Update)
        ReportOutcome(result);
    else
        ReportSettingsRun(result);
    ArchiveRunEnds();

    // 8. A new serial number is written once.
    state.replaceSerialNumber = false;
    state.updateRunning = false;
    ui.RunEnded(RunEnd{lastOutcome, lastResult, lastSeconds});
}

// The last words of a run: the status line (left visible), the connect
// label, the log and the settings file, which goes only when every value
// it holds is back in the device.
void Engine::ReportOutcome(int result) {
    const std::string& file = state.settingsFileName;
    const bool fileKept = FileExists(file);
    QuarLog* l = log.get();
    if (result < 0) {
        const bool incomplete = FirmwareIncomplete();
        if (!state.keepGoing) {
            lastOutcome = RunOutcome::Interrupted;
            const int seconds = static_cast<int>((TickMs() - startTick) / 1000);
            LogMessage(l, LogLevel::Failure, "QuarBSL Host",
                       "Update stopped on request at \"%s\" after %d seconds%s%s", lastStatus.c_str(),
                       seconds, fileKept ? "; kept the settings file " : "", fileKept ? file.c_str() : "");
            TellUser(InterruptedMessage(), "Update Stopped", kMsgError);
            ui.Status(incomplete ? "Update stopped: the firmware is incomplete."
                                 : "Update stopped; the firmware was not changed.");
        } else {
            lastOutcome = RunOutcome::NotUpdated;
            ui.Status(FailureAccount(result));
        }
        ui.Advise(incomplete ? "Keep your " + state.deviceName + " connected and press Start again."
                             : "Connect " + state.deviceName + " to computer comm port.");
        return;
    }
    const std::string seconds = Decimal(lastSeconds);
    if (restoreResult >= 0) {
        lastOutcome = RunOutcome::Updated;
        ui.Status("Successfully updated firmware in " + seconds + " seconds.");
    } else {
        lastOutcome = RunOutcome::SettingsNotRestored;
        ui.Status("Updated firmware in " + seconds + " seconds, but the settings were not restored.");
    }
    ui.Idle();
    LogMessage(l, LogLevel::Failure, "QuarBSL Host", "Finished updating device in %d seconds", lastSeconds);
    // The note stays with settings still to put back, for the next run.
    if (restoreResult >= 0 || !fileKept) RemoveUnfinishedNote();
    if (!state.keepGoing)
        LogMessage(l, LogLevel::Failure, "QuarBSL Host",
                   "A stop was asked for after the firmware was written; the update was finished");
    if (restoreResult >= 0)
        std::remove(file.c_str());
    else if (fileKept)
        LogMessage(l, LogLevel::Failure, "QuarBSL Host",
                   "Kept the settings file %s: the settings were not restored (%d)", file.c_str(),
                   restoreResult);
    else
        LogMessage(l, LogLevel::Failure, "QuarBSL Host",
                   "No settings file %s to keep: the settings were not restored (%d)", file.c_str(),
                   restoreResult);
    ui.Advise("You may disconnect your " + state.deviceName + " now.");
}

void Engine::NoteFailure(FailureId id, std::string reason) {
    failure.id = id;
    failure.reason = std::move(reason);
}

Failure Engine::LastFailure() const {
    switch (lastOutcome) {
    case RunOutcome::Updated:
        return {};
    case RunOutcome::Interrupted:
        return {FailureId::Stopped, FailureRowOf(FailureId::Stopped).summary};
    case RunOutcome::SettingsNotRestored:
        return {FailureId::SettingsNotRestored, FailureRowOf(FailureId::SettingsNotRestored).summary};
    case RunOutcome::NotUpdated:
        if (failure.Failed()) return failure;
        {
            const FailureId id = FailureFromTitle(lastToldTitle, lastResult);
            return {id, FailureRowOf(id).summary};
        }
    case RunOutcome::None:
        break;
    }
    return failure;
}

}  // namespace app
