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

#include "app/firmware_sums.h"
#include "archive/archive.h"
#include "bsl/quarbslhost.h"
#include "diag/quarlog.h"
#include "diag/work_file.h"
#include "facade/quar_protocol.h"
#include "image/catalogue.h"

namespace app {

namespace {

// The log's source label of the main window's own lines.
constexpr char kFrmMainSource[] = "QuarBSL frmMain";

// Permissions of the folders the program makes.
constexpr mode_t kFolderMode = 0755;

// Oldest reader firmware that relays the loader conversation.
constexpr int kMinReaderVersion = 123;

std::string Decimal(long v) { return std::to_string(v); }

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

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

// ---------------------------------------------------------------------------
// Helpers without state

std::string DefaultWorkFolder() {
    std::string base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !home[0]) return std::string();
        base = std::string(home) + "/.local/share";
    }
    return base + "/Quarnel/QuarBSL";
}

std::string FolderWriteProblem(const std::string& folder) {
    std::string probe = folder + "/.quarbsl-write-test-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return std::string();
}

std::string FolderSharingProblem(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return std::string();
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
        return "every user may write in it, and it has no sticky bit";
    return std::string();
}

bool MakeFolders(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        // Never writable by every user, whatever the umask: such a folder
        // would be refused as the working folder.
        if (::mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExecutableFolder() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    char* slash = std::strrchr(buf, '/');
    if (!slash) return ".";
    if (slash == buf) return "/";
    *slash = '\0';
    return buf;
}

char HardwareRevision(const char* answer, std::size_t size) {
    if (!answer) return 0;
    for (std::size_t i = 0; i < size && answer[i]; ++i) {
        char c = answer[i];
        if (c != ' ' && c != '\r' && c != '\n' && c != '\t') return c;
    }
    return 0;
}

std::string FormatVersion(uint32_t version) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%02u", version / 100, version % 100);
    return buf;
}

namespace {

// clang-format off
const SensorTypeChoice kSensorTypeChoices[] = {
    {kSensorK7W,           {},                                                   "/versionfinder/K7W-Firmware.txt",     true,  true},
    {kSensorK7V,           {},                                                   "/versionfinder/K7V-Firmware.txt",     true,  true},
    {kSensorN4Q,           {},                                                   "/versionfinder/N4Q-Firmware.txt",     true,  true},
    {kSensorN4R,           {},                                                   "/versionfinder/N4R-Firmware.txt",     true,  true},
    {kSensorFamilyWPX,     {kSensorOrbis62, kSensorWPX3, kSensorWPX1},           "/versionfinder/WPX1-Firmware.txt",    true,  true},
    {kSensorDG9,           {},                                                   "/versionfinder/DG9D-Firmware.txt",    true,  true},
    {kSensorFamilyKLT,     {kSensorKLT101, kSensorKLT105, kSensorKLT106, kSensorKLT},
                                                                                 "/versionfinder/KLT-Firmware.txt",     true,  true},
    {kSensorFZ4,           {},                                                   "/versionfinder/FZ4-Firmware.txt",     true,  true},
    {kSensorFZ4R,          {},                                                   "/versionfinder/FZ4-Firmware.txt",     true,  true},
    {kSensorHM5,           {},                                                   "/versionfinder/HM5-Firmware.txt",     true,  true},
    {kSensorHM6,           {},                                                   "/versionfinder/HM6-Firmware.txt",     true,  false},
    {kSensorFamilyNRX,     {},                                                   "/versionfinder/NRX-Firmware.txt",     true,  true},
    {kSensorWN7,           {},                                                   "/versionfinder/WN7-Firmware.txt",     true,  false},
    {kSensorPL8,           {},                                                   "/versionfinder/PL8-Firmware.txt",     true,  true},
    {kSensorZephra3,       {},                                                   "/versionfinder/ZEPHRA3-Firmware.txt", true,  false},
    {kSensorZephra9,       {},                                                   "/versionfinder/ZEPHRA9-Firmware.txt", true,  true},
    {kSensorFamilyOrbis5x, {kSensorOrbis52, kSensorOrbis51},                     "/versionfinder/ORBIS5X-Firmware.txt", true,  true},
    {kSensorZephra6,       {},                                                   "/versionfinder/ZEPHRA6-Firmware.txt", false, false},
};
// clang-format on

}  // namespace

std::span<const SensorTypeChoice> SensorTypeChoices() { return kSensorTypeChoices; }

const SensorTypeChoice* SensorTypeChoiceFor(uint32_t code) {
    for (const SensorTypeChoice& c : kSensorTypeChoices)
        if (c.code == code || SensorTypeListed(c.alsoFor, code)) return &c;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Engine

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
        return restoreResult == kRestoreDiffers || restoreResult == kRestoreIncomplete ||
                       restoreResult == kInfoFileValuesMissing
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

void Engine::SetBar(int position) {
    if (position < 0) position = 0;
    if (position > 100) position = 100;
    bar = position;
    ui.Progress(bar);
}

void Engine::StepBar(int by) { SetBar(bar + by); }

void Engine::WriteControl(char c) {
    if (!protocol || !protocol->protocol) return;
    int written = 0;
    protocol->protocol->QSWrite(&c, 1, &written);
}

// --- start-up --------------------------------------------------------------

void Engine::Open(const StartupOptions& options) {
    // 1. The default sensor type names the device; an instrument product
    // names it by its catalogue name.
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

    // 10. The device objects.
    protocol = std::make_unique<Quar_protocol>(log.get());
    host = std::make_unique<QuarBSLHost>(log.get());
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
    state.writeProgressStep = length ? static_cast<float>(35328.0 / length) : 0.0f;
    state.targetVersion = config.initialTargetVersion;
}

StartupNotices Engine::Notices() const {
    StartupNotices notices;
    notices.launchError = host && host->ConstructorError() < 0;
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

// The port list at start-up, with the stored port chosen when it is there.
void Engine::ShowFirstPortList(const StartupOptions& options) {
    FillPortListInto();
    state.selectedPortIndex = 0;
    if (options.haveSavedPort) {
        for (int i = 0; i < state.portCount; ++i) {
            if (options.savedPortName == state.portList[i].name) {
                state.selectedPortIndex = i;
                break;
            }
        }
    }
    if (state.portCount > 0) {
        std::vector<std::string> items;
        for (int i = 0; i < state.portCount; ++i) items.emplace_back(state.portList[i].description);
        ui.PortsListed(PortList{items, state.selectedPortIndex});
        state.selectedPortName = state.portList[state.selectedPortIndex].name;
        state.selectedPortDescription = state.portList[state.selectedPortIndex].description;
    } else {
        ui.PortsListed(PortList{{}, 0});
        state.selectedPortName.clear();
        state.selectedPortDescription.clear();
        ui.CanStart(false);
    }
}

void Engine::ChooseWorkFolder(const StartupOptions& options) {
    workFolderProblem.clear();
    workFolderRefusal.clear();
    const bool given = !options.workFolder.empty();
    const std::string wanted = given ? options.workFolder : DefaultWorkFolder();
    unwritableFolder = wanted;
    if (wanted.empty()) {
        unwritableFolder = "$HOME/.local/share/Quarnel/QuarBSL";
        workFolderProblem = "HOME is not set";
    } else if (!MakeFolders(wanted)) {
        workFolderProblem = std::strerror(errno);
    } else {
        workFolderProblem = FolderWriteProblem(wanted);
    }
    if (workFolderProblem.empty()) workFolderRefusal = FolderRefusal(wanted);
    if (workFolderProblem.empty() || given) {
        state.workFolder = wanted;
        return;
    }
    // The program's own folder stands in for the default one.
    state.workFolder = ExecutableFolder();
}

// Whoever may write in the working folder could put a link where the log,
// the lock or a settings file goes, and a run as root would then write
// through it; such a folder is not used at all (a private folder made inside
// it would not help: it could be made, or moved, by the others first).
std::string Engine::FolderRefusal(const std::string& folder) const {
    const std::string problem = FolderSharingProblem(folder);
    if (problem.empty()) return std::string();
    return "The " + state.caption + " will not use its working folder\n\"" + folder + "\"\n(" + problem +
           "):\nanyone could put links there in place of its files.\n\nMake the folder yours alone (chmod "
           "o-w \"" +
           folder + "\"), or set XDG_DATA_HOME to a folder only you can write; then start the program again.";
}

std::string Engine::PlantedFileMessage(const std::string& path, const std::string& what) const {
    return "The " + state.caption + " will not use\n\"" + path + "\"\n(it is " +
           (what.empty() ? "not a plain file" : what) +
           ", where the program keeps a file of its own).\n\nRemove it and make sure only you can write in " +
           "the working folder; then start the program again.";
}

std::string Engine::WorkFolderMessage() const {
    if (WorkFolderRefused()) return workFolderRefusal;
    if (workFolderProblem.empty()) return std::string();
    std::string message = "The " + state.caption + " cannot write to its working folder\n\"" +
                          unwritableFolder + "\"\n(" + workFolderProblem + ").\n\n";
    if (state.workFolder != unwritableFolder && FolderWriteProblem(state.workFolder).empty())
        message += "Its log and the settings file of your " + state.deviceName + " go to\n\"" +
                   state.workFolder + "\" for now.\n\n";
    else
        message += "It cannot keep its log or the settings file of your " + state.deviceName + ".\n\n";
    return message +
           "Make sure that this folder can be created and written (your home folder must exist and be " +
           "yours), or set XDG_DATA_HOME to a folder you can write; then start the program again.";
}

bool Engine::TellWorkFolderProblem() {
    const std::string message = WorkFolderMessage();
    if (!message.empty()) TellUser(message, "Working Folder Error", kMsgError);
    if (WorkFolderRefused()) {
        NoteFailure(FailureId::WorkFolder,
                    "the working folder \"" + unwritableFolder + "\" is not safe to use");
        return false;
    } else if (!workFolderProblem.empty() && !FolderWriteProblem(state.workFolder).empty()) {
        // Without a folder it can write, a run could keep neither its log
        // nor the device's settings.
        NoteFailure(FailureId::WorkFolder, "the working folder \"" + unwritableFolder +
                                               "\" cannot be written (" + workFolderProblem + ")");
        return false;
    }
    return true;
}

bool Engine::TellLaunchError() {
    int code = host ? host->ConstructorError() : kImageOutOfMemory;
    std::string message;
    if (code == kImageOutOfMemory) {
        message = "The " + state.caption + " ran out of memory while allocating internal buffers.\n\n" +
                  "Please restart this application and try again.";
    } else if (code == kImageDamaged) {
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

std::string DataEraseWarning(const std::string& caption, const std::string& deviceName) {
    return "WARNING: The " + caption + " will erase all measurement data\n stored in your " + deviceName +
           ".\n\n Please download any data you want to save before continuing.";
}

bool TypeErasesData(unsigned type) {
    DeviceInfo info;
    FillDeviceInfoFor(static_cast<uint8_t>(type), 0, 0, 0, &info);
    return type <= kDeviceTypeEnd && info.eraseData != 0;
}

std::string Engine::EraseWarningText() const { return DataEraseWarning(state.caption, state.deviceName); }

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

// --- port list -------------------------------------------------------------

void Engine::FillPortListInto() {
    int count = kPortListSize;
    int r =
        enumPort ? enumPort->CommPortEnum(state.portList, &count, state.forceFindAll) : kQSMissingArgument;
    state.portCount = (r < 0) ? 0 : count;
    if (state.portCount < 0) state.portCount = 0;
    if (state.portCount > kPortListSize) state.portCount = kPortListSize;
}

void Engine::RefreshPorts() {
    FillPortListInto();
    std::vector<std::string> items;
    for (int i = 0; i < state.portCount; ++i) items.emplace_back(state.portList[i].description);
    if (items.empty()) {
        ui.PortsListed(PortList{{}, -1});
        return;
    }
    int shown = state.selectedPortIndex < static_cast<int>(items.size()) ? state.selectedPortIndex : 0;
    ui.PortsListed(PortList{items, shown});
}

namespace {

// device: the device name a given path led to, when it is another name.
FailureFacts TooLongFacts(FailureFacts facts, const std::string& name, const std::string& device) {
    facts.port = name;
    facts.path = device;
    return facts;
}

}  // namespace

int Engine::SelectPort(int index) {
    if (index < 0 || index >= state.portCount) return kQSMissingArgument;
    const CommPortInfo& p = state.portList[index];
    if (std::strlen(p.name) > kMaxPortNameLength) {
        const FailureRow& row = FailureRowOf(FailureId::PortNameTooLong);
        TellUser(row.message(TooLongFacts(FailureFactsNow(), p.name, std::string())), row.title, kMsgError,
                 row.id);
        NoteFailure(row.id, PortReason(row.id, p.name));
        return kQSOutOfRange;
    }
    state.selectedPortIndex = index;
    state.selectedPortName = p.name;
    state.selectedPortDescription = p.description;
    if (!state.selectedPortName.empty()) ui.CanStart(true);
    return 1;
}

int Engine::SelectPortByName(const std::string& given) {
    if (given.empty()) return kQSMissingArgument;
    for (int i = 0; i < state.portCount; ++i)
        if (given == state.portList[i].name) return SelectPort(i);
    // A path names the device it leads to: a stable name such as
    // /dev/serial/by-id/usb-...-port0, or any other link, is the port of
    // its device. A path under /dev names the same port as its device name.
    std::string name = given;
    char resolved[PATH_MAX];
    const bool path = given.find('/') != std::string::npos;
    const bool leads = path && ::realpath(given.c_str(), resolved);
    const int pathError = leads ? 0 : errno;
    if (leads) name = resolved;
    const std::string target = name;  // the path the given one leads to
    if (name.rfind("/dev/", 0) == 0 && name.size() > 5) name = name.substr(5);
    const bool linked = target != given && given.find('/') != std::string::npos;
    for (int i = 0; i < state.portCount; ++i) {
        if (name != state.portList[i].name) continue;
        const int r = SelectPort(i);
        // Messages quote the port as the user named it.
        if (r == 1 && linked) state.selectedPortDescription = given;
        return r;
    }
    // A path that leads nowhere names no port, however long it is.
    if (path && !leads && (pathError == ENOENT || pathError == ENOTDIR) && name.size() > kMaxPortNameLength) {
        FailureFacts facts = FailureFactsNow();
        facts.port = given;
        const FailureRow& row = FailureRowOf(FailureId::PortMissing);
        TellUser(row.message(facts), row.title, kMsgError, row.id);
        NoteFailure(row.id, PortReason(row.id, given));
        return -kQSErrNoSuchPort;
    }
    if (name.size() > kMaxPortNameLength) {
        const FailureRow& row = FailureRowOf(FailureId::PortNameTooLong);
        TellUser(row.message(TooLongFacts(FailureFactsNow(), given, linked ? target : std::string())),
                 row.title, kMsgError, row.id);
        NoteFailure(row.id, PortReason(row.id, given));
        return kQSOutOfRange;
    }
    state.selectedPortName = name;
    state.selectedPortDescription = given;
    ui.CanStart(true);
    return 1;
}

// --- sensor type -----------------------------------------------------------

void Engine::SetSensorType(uint32_t code) {
    state.targetSensorType = code;
    const SensorTypeChoice* choice = SensorTypeChoiceFor(code);
    if (choice) state.versionFinderPath = choice->versionFinderPath;
    char name[kSensorNameSize];
    SensorName(code, name, sizeof name);
    state.deviceName = name;
    ui.SensorTypeChosen(code, choice && choice->offered ? static_cast<uint32_t>(choice->code) : 0u);
    texts.updates = UpdatesText();
    if (described) ui.Describe(texts);
}

bool Engine::ChooseSensorType(uint32_t code) {
    for (const SensorTypeChoice& c : kSensorTypeChoices) {
        if (c.code != code || !c.offered) continue;
        SetSensorType(code);
        return true;
    }
    return false;
}

// --- gates and notices -----------------------------------------------------

bool Engine::CheckFirmwareWindow(const DeviceInfo& record) {
    if (!record.versionWindow) return true;
    uint32_t version = static_cast<uint32_t>(record.version);
    if (version >= record.minVersion && version <= record.maxVersion) return true;
    std::string message = "The " + state.caption + " doesn't support this " + state.deviceName +
                          "\nrunning version " + FormatVersion(version) +
                          ".\n\nThis updater only works with firmware version ";
    if (version > record.maxVersion)
        message += FormatVersion(record.maxVersion) + " (or older).";
    else
        message += FormatVersion(record.minVersion) + " (or newer).";
    if (state.repMode) {
        message +=
            std::string("\n\nClick OK to force the update anyway.") + "\nClick CANCEL to quit the updater.";
        return Ask(message, "Wrong Firmware Version");
    }
    TellUser(message, "Wrong Firmware Version", kMsgError);
    return false;
}

bool Engine::CheckHardwareRevision() { return CheckHardwareRevisionWith(config.hardwareRevisionGate); }

bool Engine::CheckHardwareRevisionWith(int gate) {
    if (gate != 1 && gate != 2) return true;
    char answer[32] = {};
    unsigned size = sizeof answer, elapsed = 0;
    protocol->protocol->DeviceCommand("get -hver\r", '>', 1500, answer, &size, &elapsed);
    char revision = HardwareRevision(answer, sizeof answer);
    bool refused = (gate == 1) ? revision != 'C' : revision == 'C';
    if (!refused) return true;
    std::string expected = (gate == 1) ? "C" : "A' or 'B";
    std::string rev = revision ? std::string(1, revision) : std::string();
    TellUser("The hardware revision of the connected " + state.deviceName + " is '" + rev + "'" +
                 ".\n\nThis updater only works with " + state.deviceName + " hardware revision '" + expected +
                 "'.",
             "Wrong Hardware Revision", kMsgError);
    return false;
}

namespace {

// What the user is told to calibrate after an update, by device type.
struct CalibrationNotice {
    DeviceType type;
    const char* title;
    const char* message;
};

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

void Engine::ShowCalibrationNotice(unsigned type) {
    for (const CalibrationNotice& n : kCalibrationNotices)
        if (n.type == type) TellUser(n.message, n.title, kMsgWarning);
}

bool Engine::ProgressThunk(void* context, unsigned total, unsigned done, unsigned phase, char letter) {
    return static_cast<Engine*>(context)->TransferProgress(total, done, phase, letter);
}

bool Engine::TransferProgress(unsigned, unsigned, unsigned, char letter) {
    if (letter == 'X') {
        StepBar(state.eraseProgressStep);
    } else if (letter == 'W') {
        // The step fits the carried image's length; with another image's
        // layout the bar still stops short of the restart's 92.
        constexpr float kWriteBarEnd = 91.0f;
        state.progressPosition = std::min(state.progressPosition + state.writeProgressStep, kWriteBarEnd);
        SetBar(static_cast<int>(std::lround(state.progressPosition)));
    }
    return !StopAsked();
}

// --- menu commands ---------------------------------------------------------

bool Engine::FirmwareFileVerified(const std::string& path, const std::string& name) {
    const SumsCheck check = CheckAgainstSums(path);
    std::string message, reason;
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

int Engine::OpenFirmwareFile(const std::string& path) {
    if (!state.repMode || !host) return kResultNotPermitted;
    const std::size_t slash = path.find_last_of('/');
    if (!FirmwareFileVerified(path, slash == std::string::npos ? path : path.substr(slash + 1)))
        return kResultFirmwareNotVerified;
    int r = host->BSLLoadTIFile(path.c_str());
    if (r < 0) {
        // The whole path, so that the user finds the file that was meant.
        char resolved[PATH_MAX];
        const std::string name = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
        FailureFacts facts = FailureFactsNow(r);
        facts.path = name;
        facts.problem = host->Image().LastLoadProblem();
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
    texts.firmware = image.imageLabel;
    texts.updates = UpdatesText();
    ui.Describe(texts);
    ui.Advise("Connect " + state.deviceName + " to computer comm port.");
    state.targetVersion = image.imageVersion;
    state.eraseProgressStep = 1;
    state.writeProgressStep = image.imageLength ? 35328.0f / static_cast<float>(image.imageLength) : 0.0f;
    ui.FirmwareOpened(image.imageLabel);
    return 1;
}

int Engine::DumpFirmwareImage(const std::string& path) {
    if (!host) return kBSLMissingArgument;
    int r = host->BSLWriteTIFile(path.c_str());
    if (r < 0) TellUser("Error saving firmware image: " + Decimal(r), "Error", kMsgWarning);
    return r;
}

// --- the run driver --------------------------------------------------------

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
                   -locked, std::strerror(-locked));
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
        // The sensor's loader has the reader's port on loan; an instrument's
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

std::string Engine::IncompleteGuidance() const {
    const std::string& file = state.settingsFileName;
    std::string text = "The firmware in your " + state.deviceName + " is incomplete; ";
    text +=
        FileExists(file) ? "its settings are saved in\n" + file + "." : "no copy of its settings was saved.";
    text += "\nKeep it connected and " + ui.RunAgainText() + " to finish the update.";
    return text;
}

std::string Engine::InterruptedMessage() const {
    const std::string head = "The update of your " + state.deviceName + " was stopped as you asked.\n\n";
    if (FirmwareIncomplete()) return head + IncompleteGuidance();
    if (!loaderStarted) return head + "Its firmware and settings were not changed.";
    std::string text = head + "Its firmware was not changed, but it is waiting in its firmware loader";
    const std::string& file = state.settingsFileName;
    text += FileExists(file) ? "; its settings are saved in\n" + file + "." : ".";
    return text + "\nKeep it connected and " + ui.RunAgainText() + " to finish the update.";
}

int Engine::TransferFailed(int code, const std::string& message, const std::string& title) {
    if (LinkLostResult(code)) NoteFailure(FailureId::LinkLost, LinkLostReason(state.deviceName, lastStatus));
    const std::string guidance = FirmwareIncomplete()
                                     ? IncompleteGuidance()
                                     : "Nothing in your " + state.deviceName +
                                           " was erased; its firmware and settings are as they were.";
    if (state.keepGoing) TellUser(message + "\n\n" + guidance, title, kMsgError);
    return code;
}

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

// --- messages both sequences use -------------------------------------------

std::string Engine::PortProblemMessage(int r) const { return app::PortProblemMessage(r, FailureFactsNow(r)); }

FailureFacts Engine::FailureFactsNow(int result) const {
    FailureFacts facts;
    facts.caption = state.caption;
    facts.deviceName = state.deviceName;
    facts.port = state.selectedPortDescription;
    facts.result = result;
    facts.words = &ui.Words();
    return facts;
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

std::string Engine::ConnectMessage(int r) const {
    std::string message = PortProblemMessage(r);
    if (!message.empty()) return message;
    message = "The " + state.caption + " is unable to connect to your communication device" +
              "\n on Comm Port \"" + state.selectedPortDescription +
              "\".\n\nPlease check your serial cable and Comm Port choice.";
    if (r != kQPNothingAnswered) return message + "\nError " + Decimal(r);
    return message + SwitchOffAndOnAdvice("Sendra");
}

// What helps when nothing answers although cable and port are right: the
// program puts a reader back in command mode itself, so a device that stays
// silent is hung and only its power switch wakes it.
std::string Engine::SwitchOffAndOnAdvice(const std::string& device) const {
    return "\n\nIf they are right, switch the " + device + " off and on again, then " + ui.RunAgainText() +
           ".";
}

std::string Engine::WorkingErrorMessage(int code) const {
    return FailureRowOf(FailureId::TransferFailed).message(FailureFactsNow(code));
}

int Engine::LoaderConnectFailed() {
    const FailureRow& row = FailureRowOf(FailureId::LoaderFailed);
    TellUser(row.message(FailureFactsNow()), row.title, kMsgError, row.id);
    return kBSLConnectRefused;
}

std::string Engine::KeptSettingsText(bool runAgainRestores) const {
    const std::string& file = state.settingsFileName;
    if (!FileExists(file)) return std::string();
    if (!runAgainRestores) return "\n\nIts settings are kept in\n" + file + ".";
    return "\n\nIts settings are kept in\n" + file + ";\nkeep it connected and " + ui.RunAgainText() +
           " to put them back.";
}

bool Engine::TellSettingsFileNotSaved(int r) {
    std::string why;
    switch (r) {
    case kInfoFileNotFound:
        why = "its folder does not exist";
        break;
    case kInfoFileDenied:
        why = "you may not write there";
        break;
    case kInfoFileBadHandle:
    case kInfoFileFailed:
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

bool Engine::TellSettingsFileUnfit(int* r) {
    const std::string& file = state.settingsFileName;
    const std::string& missing = protocol->infoFileMissing;
    if (*r >= 0 && !missing.empty()) {
        *r = kInfoFileValuesMissing;
        TellUser("The settings file of your " + state.deviceName + "\n" + file + "\nlacks some values (" +
                     missing +
                     "); the values it holds were put back, the others were not.\n\nPlease check the "
                     "settings of your " +
                     state.deviceName + " and enter the missing ones by hand or from your records.",
                 "Settings Error", kMsgError);
        return true;
    }
    const char* problem = *r == kInfoFileValuesMissing ? nullptr : InfoFileProblem(*r);
    if (!problem) return false;
    TellUser("The settings file of your " + state.deviceName + "\n" + file + "\ncannot be used: " + problem +
                 " [Error " + Decimal(*r) + "].\n\nNo settings were put back. Move that file aside and " +
                 ui.RunAgainText() + "; the settings of your " + state.deviceName +
                 " must then be entered by hand or from your records.",
             "Settings Error", kMsgError);
    return true;
}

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
    protocol->uncaptured[0] = '\0';
    return 1;
}

int Engine::WithUncaptured(int restored) const {
    return restored >= 0 && protocol->uncaptured[0] ? kRestoreIncomplete : restored;
}

std::string Engine::UncapturedText() const {
    if (!protocol->uncaptured[0]) return std::string();
    return std::string(
               "\n\nThese settings could not be read from it before the update, so they were not put "
               "back: ") +
           protocol->uncaptured + ".";
}

int Engine::RunSteps(const Step* steps, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const int r = (this->*steps[i])();
        if (r < 0) return r;
    }
    return 1;
}

// --- the loader steps both sequences share ---------------------------------

int Engine::EraseFirmware() {
    if (StopAsked()) return kResultCancelled;
    ReportDevice(false);
    ui.AnnounceUpdate(facts);
    LogMessage(log.get(), LogLevel::Failure, "QuarBSL Host",
               "Writing firmware %s to the %s (serial number %s, firmware %s)", facts.firmwareTarget.c_str(),
               facts.device.c_str(), facts.serialNumber.empty() ? "not known" : facts.serialNumber.c_str(),
               facts.firmwareBefore.empty() ? "not known" : facts.firmwareBefore.c_str());
    eraseStarted = true;
    StepBar(2);
    SetStatus("Erasing firmware memory...");
    const bool wide = deviceInfo.wideAddress != 0;
    const uint64_t erasesBefore = host->ErasesNotRefused();
    int r =
        host->BSLEraseINFO(deviceInfo.infoStart, deviceInfo.infoSegments, deviceInfo.infoSegmentSize, wide);
    if (r < 0) {
        // Every segment refused: nothing was erased.
        if (host->ErasesNotRefused() == erasesBefore) eraseStarted = false;
        return TransferFailed(r, WorkingErrorMessage(r), "INFO Memory Erase Error");
    }
    r = host->BSLEraseFlash(deviceInfo.mainFlashStart, deviceInfo.mainFlashEnd, wide);
    if (r < 0) return TransferFailed(r, WorkingErrorMessage(r), "Firmware Erase Error");
    return 1;
}

int Engine::WriteFirmware() {
    state.progressPosition = 21.0f;
    SetBar(21);
    SetStatus("Uploading new firmware code...");
    SleepMs(kWritePauseMs);
    const int r = host->BSLSendFirmware(deviceInfo.wideAddress != 0);
    if (r < 0) return TransferFailed(r, WorkingErrorMessage(r), "Firmware Upload Error");
    // A cut from here on leaves the device running its new firmware,
    // without its settings.
    LeaveUnfinishedNote(UnfinishedStage::Written);
    return 1;
}

int Engine::SendVectors() {
    SetStatus("Restarting the " + state.deviceName + ", please wait...");
    return host->BSLSendVectors();
}

// --- the digital-sensor sequence -------------------------------------------

int Engine::UpdateDigitalSensor() {
    static constexpr Step kSteps[] = {
        &Engine::ConnectReader,          // the reader, and whether it can relay the loader
        &Engine::CheckReaderBattery,     //
        &Engine::LookForSensorLoader,    // the port lent to the loader host; a loader already running?
        &Engine::SaveSensorSettings,     // (skipped with a connected loader)
        &Engine::CheckSensor,            // version window, newer firmware, sensor type (skipped too)
        &Engine::StartSensorLoader,      // (skipped too)
        &Engine::AttachLoader,           //
        &Engine::EraseFirmware,          //
        &Engine::WriteFirmware,          //
        &Engine::SendSensorVectors,      // the sensor restarts; a failure shows in its check
        &Engine::CheckSensorFirmware,    // back to the reader, "?post!"
        &Engine::RestoreSensorSettings,  // settings and sensor type
        &Engine::LeaveReader,            //
    };
    return RunSteps(kSteps, std::size(kSteps));
}

int Engine::ConnectReader() {
    const int r = protocol->QPConnect(state.selectedPortName.c_str(), 2, 3, &deviceInfo);
    if (r < 0) {
        TellUser(ConnectMessage(r), "Connection Error", kMsgError, ConnectFailure(r));
        NoteFailure(ConnectFailure(r), PortReason(ConnectFailure(r), state.selectedPortDescription));
        return kResultNotConnected;
    }
    return CheckGoBetween();
}

int Engine::CheckGoBetween() {
    int kind = protocol->settings.kind;
    if (kind == kKindCommDev) return 1;
    if (kind == kKindSendra) {
        char answer[32] = {};
        unsigned size = sizeof answer, elapsed = 0;
        int r = protocol->protocol->DeviceCommand("get -hver\r", '>', 1500, answer, &size, &elapsed);
        char revision = (r >= 1) ? HardwareRevision(answer, sizeof answer) : 0;
        int version = protocol->settings.version;
        if (r >= 1 && version >= kMinReaderVersion && revision >= 'B') return 1;
        std::string rev = revision ? std::string(1, revision) : std::string();
        TellUser(std::string("Your ") + deviceInfo.name + " version " +
                     FormatVersion(static_cast<uint32_t>(version)) + " with hardware revision '" + rev +
                     "' " +
                     "doesn't\nsupport bootstrapping digital sensors.\n\nPlease use a supported Sendra (or "
                     "KALEN Comm Device)",
                 "Wrong Device Version", kMsgError);
        return kQPNotSupported;
    }
    TellUser("The " + state.caption + " expected to find a Sendra (or KALEN Comm Device)" +
                 ";\nhowever, it found a " + deviceInfo.name + ".\n\nThis updater can not work with a " +
                 deviceInfo.name + ".",
             "Wrong Device", kMsgError);
    return kResultWrongDevice;
}

int Engine::CheckReaderBattery() {
    StepBar(2);
    SetStatus("Checking Sendra battery power...");
    int32_t percent = -1;
    const int r = protocol->QPCheckBattery(&percent);
    if (r >= 1 && percent < kMinBatteryPercent) {
        FailureFacts facts = FailureFactsNow();
        facts.deviceName = "Sendra";
        const FailureRow& row = FailureRowOf(FailureId::BatteryLow);
        TellUser(row.message(facts), row.title, kMsgError, row.id);
        NoteFailure(row.id, BatteryReason("Sendra", percent));
        return kResultBatteryLow;
    }
    return 1;
}

int Engine::LookForSensorLoader() {
    StepBar(2);
    if (StopAsked()) return kResultCancelled;
    int r = host->BSLHandOff(protocol->protocol->Port(), true, 10);
    if (r < 0) {
        TellUser("The " + state.caption + " is unable to start the QuarBSL engine.\n\nPlease try again.",
                 "Firmware Loader Error", kMsgError);
        return r;
    }
    WriteControl(']');
    SleepMs(500);
    r = host->BSLCheck(state.selectedPortName.c_str(), 9600);
    if (r == kBSLWaiting) {
        WriteControl(kGraveAccent);
        SleepMs(1000);
    }
    loaderFound = (r == kBSLActive);
    loaderWaiting = (r == kBSLWaiting);
    // From here on the facade treats a digital sensor. The record is the
    // device's (the product's type), whatever type the image claims.
    protocol->deviceType = static_cast<int8_t>(kDeviceTypeDigitalSensor);
    FillDeviceInfo(static_cast<uint8_t>(config.deviceType), 999, &deviceInfo);
    return loaderFound ? FinishFromLoader(r) : 1;
}

int Engine::SaveSensorSettings() {
    // A sensor found in its loader says nothing: the layout is the target's.
    if (loaderFound) return CheckSensorImageFit(state.targetSensorType);
    if (StopAsked()) return kResultCancelled;
    SetStatus(identifyOnly ? "Identifying this digital sensor..."
                           : "Saving settings for this digital sensor...");
    WriteControl('[');
    SleepMs(500);
    // Nothing is saved for an image that cannot be written into this sensor.
    if (const int fit = CheckSensorImageFit(IdentifySensorType()); fit < 0) return fit;
    int r;
    if (identifyOnly) {
        const SDIResult read = protocol->sdi->SDIGetSensorInfo();
        if (!read.Failed()) return 1;
        r = read.Code();
    } else {
        r = protocol->QPCaptureInfo();
        const bool captured = r >= 0 || r == kRestoreIncomplete;
        if (!captured && loaderWaiting) return FinishErasedSensor(r);
        if (captured) {
            // Named after the sensor, with what it lost taken from its own
            // unfinished update: only then is the file written.
            IdentifySensor();
            r = std::min(r, protocol->QPSensorUncaptured());
            const int w = protocol->QPKeepInfo(state.settingsFileName.c_str());
            if (w < 0) r = w;
            if (w >= 0) ArchiveSnapshot(state.settingsFileName);
            if (r >= 0) return 1;
        }
    }
    if (TellSettingsFileNotSaved(r)) return r;
    if (r == kRestoreIncomplete) return UncapturedSettings();
    if (!state.repMode && !state.factoryMode) {
        TellUser("This " + state.caption + " could not retrieve the settings from your " + state.deviceName +
                     ".\nPlease try again or contact Quarnel for help.",
                 "Settings Error", kMsgError);
        return r;
    }
    if (!Ask("The " + state.caption + " could not retrieve the settings from your " + state.deviceName +
                 ".\nThis can happen when an instrument is new or doesn't have " +
                 "a serial number set yet.\n\nClick OK to continue loading new firmware." +
                 "\nClick CANCEL to try retrieving the settings again.",
             "Settings Retrieve Error"))
        return kResultCancelled;
    return 1;
}

int Engine::CheckSensor() {
    if (loaderFound) return 1;
    QuarSDI12* sdi = protocol->sdi.get();
    // The version window is the build's target's; the layout the sensor's.
    FillDeviceInfo(static_cast<uint8_t>(config.deviceType), sdi->sensorVersion, &deviceInfo);
    SensorLoaderLayout(layoutSensorType, carriedFirmwareVersion, &deviceInfo);
    ReportDevice(false);
    if (!CheckFirmwareWindow(deviceInfo)) return kQPNotSupported;
    if (!NewerFirmwareAccepted()) return kResultCancelled;
    if (!SensorTypeAccepted(state.targetSensorType, sdi->sensorType)) {
        char name[kSensorNameSize];
        SensorName(sdi->sensorType, name, sizeof name);
        if (!Ask(std::string("The attached sensor is claiming to be a \"") + name + "\"\n\n" +
                     "This firmware updater is for a \"" + state.deviceName + "\".\n\n" +
                     "Are you sure you want to load the firmware for a " + state.deviceName + "?\n",
                 "Wrong Sensor Type"))
            return kResultCancelled;
    }
    return 1;
}

bool Engine::NewerFirmwareAccepted() {
    if (static_cast<uint32_t>(deviceInfo.version) <= static_cast<uint32_t>(state.targetVersion)) return true;
    return Ask("The firmware in your " + state.deviceName +
                   "\nis newer than the version in this updater.\n\n" +
                   "Are you sure you want to load older firmware.",
               "Newer Firmware");
}

int Engine::StartSensorLoader() {
    if (!loaderFound) {
        if (StopAsked()) return kResultCancelled;
        SetBar(6);
        SetStatus("Starting the firmware loader...");
        const SDIResult r = protocol->sdi->SDIInvokeQuarBSL();
        if (r == QuarSDI12::kNoLoader) {
            TellUser(
                "This digital sensor does not have a working firmware loader.\n\nPlease contact Quarnel for "
                "help.",
                "Firmware Loader Error", kMsgError);
            return r.Code();
        }
        if (r.Failed()) return LoaderConnectFailed();
    }
    loaderStarted = true;
    LeaveUnfinishedNote(UnfinishedStage::Loader);
    return 1;
}

int Engine::AttachLoader() { return host->BSLAttach() < 0 ? LoaderConnectFailed() : 1; }

int Engine::SendSensorVectors() {
    SendVectors();
    return 1;
}

int Engine::CheckSensorFirmware() {
    SetBar(92);
    ui.Idle();
    host->BSLHandBack();
    WriteControl('[');
    StepBar(2);
    SetStatus("Checking new firmware...");
    SleepMs(1000);
    const SDIResult check = protocol->sdi->SDICheckBinary();
    const int r = check.Code();
    if (check == QuarSDI12::kCorruptCode)
        return TransferFailed(r,
                              "The new firmware for your " + state.deviceName +
                                  " is corrupt!\n\nPlease try again or contact Quarnel.",
                              "Firmware Error");
    if (r < 0)
        return TransferFailed(r,
                              "The " + state.caption + " was unable to verify the new firmware in your " +
                                  state.deviceName + ".\n\nPlease try again or contact Quarnel.\n\n[Error " +
                                  Decimal(r) + "]",
                              "Firmware Error");
    firmwareChecked = true;
    ReportDevice(true);
    return 1;
}

int Engine::RestoreSensorSettings() {
    StepBar(2);
    SetStatus("Restoring settings...");
    // A sensor found in its loader gave no serial number in this run.
    protocol->deviceSerial.clear();
    protocol->infoFileMissing.clear();
    int r = protocol->QPRestoreInfo(state.settingsFileName.c_str(), nullptr);
    // A value the sensor did not keep makes the restore a failed one.
    if (r >= 0 && state.verifySettings) r = std::min(r, protocol->QPVerifyRestore());
    r = WithUncaptured(r);
    const bool told = TellSettingsFileUnfit(&r);
    restoreResult = r;
    if (r < 0 && !told) {
        // Read back, some values were not what was sent, or some were never read.
        if (r == kRestoreDiffers || r == kRestoreIncomplete)
            TellUser("The " + state.caption + " failed to restore some of the settings for your " +
                         state.deviceName + ".\n\nPlease check the settings after this updater is finished." +
                         UncapturedText() + KeptSettingsText(true),
                     "Settings Error", kMsgError);
        else
            TellUser("The " + state.caption + " failed to restore the calibration and address\n" +
                         "for your " + state.deviceName +
                         ".\n\nPlease calibrate this sensor and check the address.\n\n[Error " + Decimal(r) +
                         "]" + UncapturedText() + KeptSettingsText(true),
                     "Settings Error", kMsgError);
    }
    r = protocol->sdi->SDISetSensorType(state.targetSensorType).Code();
    if (r < 0) {
        TellUser("The " + state.caption + " failed to set the sensor type for your " + state.deviceName +
                     ".\n\nThe sensor type will be auto-determined by the firmware.\n\n[Error " + Decimal(r) +
                     "]",
                 "Settings Error", kMsgError);
    }
    return 1;
}

int Engine::LeaveReader() {
    StepBar(2);
    WriteControl(kGraveAccent);
    protocol->QPDisconnect(false);
    return 1;
}

}  // namespace app
