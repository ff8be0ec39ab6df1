// The update engine: the application state, start-up, the run driver and
// the digital-sensor update sequence, independent of the window it runs in.
// A front end (frontend.h) shows what the engine tells it and calls the
// engine's commands: Open, the startup notices, the port list, Run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/device_files.h"
#include "app/frontend.h"
#include "app/product.h"
#include "app/productconfig.h"
#include "facade/facade_result.h"
#include "image/catalogue.h"
#include "instrument/instrument_record.h"
#include "serial/quarserial.h"

#include "archive/records.h"

class QuarLog;
class QuarBSLHost;
class Quar_protocol;
namespace quarbsl::archive {
class Archive;
}

namespace app {

constexpr int kPortListSize = 16;
// The instrument protocol's connection records hold port names of at most
// this many characters.
constexpr std::size_t kMaxPortNameLength = kLinkPortNameMax;

// Everything the main window keeps for the whole run.
struct AppState {
    std::string caption;  // window caption, fixed at start-up
    std::string deviceName;
    // The device's name at start-up, fixed like the caption: the files of
    // every device this product updates begin with it (device_files.h).
    std::string productName;
    bool factoryMode = false;
    bool repMode = false;
    bool forceFindAll = false;
    bool verboseLog = true;
    bool dontEraseData = false;
    bool replaceSerialNumber = false;
    // The serial number typed for replaceSerialNumber (factory mode).
    std::string newSerialNumber;
    bool verifySettings = true;  // read the restored settings back and compare

    CommPortInfo portList[kPortListSize] = {};
    int portCount = 0;
    int selectedPortIndex = 0;
    std::string selectedPortName;
    // The text messages quote for the chosen port: the listed description,
    // or the name when the port is not in the list.
    std::string selectedPortDescription;

    std::string workFolder;
    std::string errorsFileName;
    std::string settingsFileName;
    std::string versionFinderPath;

    bool updateRunning = false;
    bool keepGoing = true;
    int eraseProgressStep = 1;
    float writeProgressStep = 0.0f;
    float progressPosition = 0.0f;
    int targetVersion = 0;
    uint32_t targetSensorType = 0;
};

// What the program was started with, and what the front end stored.
struct StartupOptions {
    std::vector<std::string> arguments;  // after the program name
    bool forceFindAll = false;           // stored "find all ports" option
    bool verifySettings = true;          // stored "verify restored settings" option
    bool haveSavedPort = false;
    std::string savedPortName;
    // Overrides the working folder when not empty.
    std::string workFolder;
    // Nothing is written: no working folder is made or checked, no log is
    // kept (listing the ports).
    bool readOnly = false;
};

// The working folder: $XDG_DATA_HOME (else ~/.local/share) + "/Quarnel/QuarBSL".
// Empty when neither the variable nor a home folder is known.
std::string DefaultWorkFolder();
// Why no file can be created in folder (the system's reason), or empty when
// one can.
std::string FolderWriteProblem(const std::string& folder);
// Why other users could turn files in folder against whoever runs the
// program (every user may write in it and it has no sticky bit), or empty.
std::string FolderSharingProblem(const std::string& folder);
// Creates a folder with its missing parents. True when it exists afterwards.
bool MakeFolders(const std::string& path);
// Folder of the running executable (no trailing slash).
std::string ExecutableFolder();

// The first character of answer[0..size) that is neither a blank nor a
// carriage return, line feed or tab; 0 when there is none.
char HardwareRevision(const char* answer, std::size_t size);

// True when an update of a device of this type erases its measurement data.
bool TypeErasesData(unsigned type);
// The data-erase warning of the updater called caption for deviceName.
std::string DataEraseWarning(const std::string& caption, const std::string& deviceName);
// What the question before such an update adds to the warning.
constexpr const char kDataEraseQuestion[] = "\n\nErase the measurement data and update the firmware?";

// Version numbers times 100 as the user reads them: 406 -> "4.06".
std::string FormatVersion(uint32_t version);

// The sensor types a digital-sensor update can write, in the order a front
// end offers them: each entry's code (a type or a family), the other types a
// connected sensor may report that it stands for, and the request path of
// its version check.
struct SensorTypeChoice {
    SensorType code;
    SensorType alsoFor[4];
    const char* versionFinderPath;
    bool offered;        // the user may choose it (an entry without names only its version list)
    bool inFactoryMenu;  // factory mode offers it
};
std::span<const SensorTypeChoice> SensorTypeChoices();
// The entry a sensor type (or family) code falls under; null for none.
const SensorTypeChoice* SensorTypeChoiceFor(uint32_t code);

// The notices start-up leaves for when the front end is up, in the order
// they are told.
struct StartupNotices {
    bool launchError = false;  // TellLaunchError
    bool workFolder = false;   // TellWorkFolderProblem
    bool dataErase = false;    // WarnDataErase: the carried image erases the data, outside rep mode
};

// Whether the last run put the device's settings back.
enum class SettingsRestore {
    NotApplicable,  // the run changed nothing that needs them
    Yes,            // every value is back
    Partly,         // some values are back, others not
    No,             // none (or it is not known which) are back
};

// Result of a run refused because another run holds the device's lock.
constexpr int kResultOtherRunActive = -42;
// Result of the user's keeping the measurement data an update would erase.
constexpr int kResultDataEraseDeclined = -40;
// Result of opening a firmware file that its SHA256SUMS does not vouch for.
constexpr int kResultFirmwareNotVerified = -103;
// Result of a run refused because something else stands where the run's
// own file goes in the working folder.
constexpr int kResultFilePlanted = -43;
// Result of a run refused because the image does not fit the device.
constexpr int kResultImageDoesNotFit = -121;
// Result of a step that found another device than the one it updates.
constexpr int kResultWrongDevice = -121;
// Result of a run the user stopped, or a question answered with Cancel.
constexpr int kResultCancelled = -40;
// Result of a connection that the device (or the Sendra) did not answer.
constexpr int kResultNotConnected = -20;
// Result of a battery below kMinBatteryPercent.
constexpr int kResultBatteryLow = -130;
// Result of opening a firmware file outside rep mode, or with no loader host.
constexpr int kResultNotPermitted = -12;
// Result of a settings backup or restore that needs the station's archive
// when it cannot be used.
constexpr int kResultArchiveUnusable = -44;
// Result of a restore that found no snapshot to put back.
constexpr int kResultNoSnapshot = -46;

// The reader's modes: after kReaderLoaderMode it relays the loader's frames,
// after kReaderSdiMode SDI-12 commands; kGraveAccent ends either. A switch
// takes kReaderSwitchMs.
constexpr char kReaderLoaderMode = ']';
constexpr char kReaderSdiMode = '[';
constexpr char kGraveAccent = 0x60;
constexpr unsigned kReaderSwitchMs = 500;
// The loader's connect command, answered by '#', and the pause before and
// after it when the reader relays it to a sensor's waiting loader.
constexpr char kLoaderConnect = 'P';
constexpr unsigned kLoaderConnectPauseMs = 100;
// The command that asks a reader or an instrument for its hardware
// revision, and how long its answer may take.
constexpr const char kHardwareRevisionCommand[] = "get -hver\r";
constexpr unsigned kHardwareRevisionTimeoutMs = 1500;

// What Start runs: an update, or the device's settings saved into the
// archive or put back from it without the firmware being touched.
enum class RunKind { Update, Backup, Restore };
// "update", "backup", "restore": the run's kind in its record.
const char* RunKindWord(RunKind kind);

// The folder whose archive a run in workFolder uses: a batch's device
// folders use the batch's.
std::string ArchiveFolderOf(const std::string& workFolder);

// What --identify learnt: the device, its firmware and the image's, and
// what an update would do (or why it would be refused).
struct IdentifyReport {
    int result = 0;      // 1: an update could go ahead; else the code it would stop with
    std::string device;  // "ORBIS 62 Sensor (sensor type 107)"
    std::string serialNumber;
    std::string firmware;  // what the device runs, "4.06"; empty when not known
    std::string image;     // the image an update would write
    std::string plan;      // what an update would do, or why it would not
};
// A new serial number has at most this many characters.
constexpr std::size_t kMaxSerialNumberLength = 15;
// Below this battery level (percent) no update starts.
constexpr int kMinBatteryPercent = 10;
// The pause before the first frame of the write.
constexpr unsigned kWritePauseMs = 100;

// How a run connects to the device or the reader: the instrument protocol's
// rate index (9600 baud) and the attempts before nothing counts as answering.
constexpr uint8_t kConnectBaudIndex = 2;
constexpr unsigned kConnectAttempts = 3;
// The firmware version whose loader layout a device record describes when
// the version the device runs is not known: the newest.
constexpr unsigned kAnyFirmwareVersion = 999;

// The progress bar: where the loader starts, where the write begins (after
// the erase), where the write ends at the latest, where the check of the new
// firmware begins, and the step of each other stage.
constexpr int kBarLoaderStart = 6;
constexpr int kBarWriteStart = 21;
constexpr int kBarWriteEnd = 91;
constexpr int kBarFirmwareCheck = 92;
constexpr int kBarStep = 2;
// The bar's advance for each frame of the write, for an image of the given
// length: fitted to the carried image, whose frames take the bar from
// kBarWriteStart to kBarWriteEnd.
float WriteProgressStep(unsigned imageLength);

class Engine {
public:
    // The engine of the product config describes; the program's own by default.
    explicit Engine(FrontEnd& ui, const product::ProductConfig& config = product::kProduct);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Start-up, in its order: sensor type, names and captions, switches,
    // working folder and file names, log, facade and loader host, port
    // list, texts, progress parameters.
    void Open(const StartupOptions& options);
    // What start-up left to tell once the front end is up.
    StartupNotices Notices() const;
    // Each tells its notice; false when the program must end after it.
    bool TellLaunchError();
    // Tells the user that the working folder cannot be written, if so; a
    // folder refused as unsafe, or none that can be written, ends the program.
    bool TellWorkFolderProblem();
    void WarnDataErase();
    // That message; empty when the working folder can be written.
    std::string WorkFolderMessage() const;
    bool WorkFolderRefused() const { return !workFolderRefusal.empty(); }

    // The shared message: told, then logged at level 1.
    void TellUser(const std::string& message, const std::string& title, int kind,
                  FailureId failure = FailureId::None);

    // Port list. RefreshPorts rebuilds the list (as when it is opened);
    // SelectPort picks a listed port by index, SelectPortByName a listed
    // port by name or any device name or path. Both refuse names longer than
    // kMaxPortNameLength with a message and return kOutOfRange; done on
    // success, kMissingArgument for an empty name or an index outside the
    // list, kNoSuchPort for a path that leads nowhere.
    void RefreshPorts();
    SerialResult SelectPort(int index);
    SerialResult SelectPortByName(const std::string& name);

    // One run of the kind SetRunKind chose, on the selected port: from
    // RunStarted to RunEnded.
    void Run();
    // Connects, identifies the device and runs every gate and the image
    // fit check as an update would, then leaves the device as it found it:
    // nothing is erased or written, no settings file is written.
    IdentifyReport IdentifyDevice();
    // The two update sequences; Run runs the one of the product.
    int UpdateDigitalSensor();
    int UpdateInstrument();
    // Outcome of the last Run.
    int LastResult() const { return lastResult; }
    int LastSeconds() const { return lastSeconds; }
    int LastRestoreResult() const { return restoreResult; }
    RunOutcome LastOutcome() const { return lastOutcome; }
    SettingsRestore LastSettingsRestore() const;
    // What the last run learnt about its device.
    const DeviceFacts& Facts() const { return facts; }
    // Why the last run (or the step before it: the firmware file, the port)
    // failed, from the failure table; FailureId::None when nothing failed.
    Failure LastFailure() const;
    // The firmware of the last run's device is incomplete (its erase began
    // and the new firmware did not pass its check).
    bool FirmwareIncomplete() const { return eraseStarted && !firmwareChecked; }
    // The lock file of a device's runs in a working folder.
    static std::string LockFileName(const std::string& workFolder, const std::string& deviceName);

    void SetSensorType(uint32_t code);
    // The user's choice of an offered entry of SensorTypeChoices; false for
    // any other code.
    bool ChooseSensorType(uint32_t code);
    bool CheckFirmwareWindow(const DeviceInfo& record);
    bool CheckHardwareRevision();
    void ShowCalibrationNotice(unsigned type);
    // Progress of the loader's erase and write.
    bool TransferProgress(unsigned total, unsigned done, unsigned phase, char letter);

    // The Open Firmware File command after the file was chosen; only while
    // the command is enabled (rep or factory mode). 1 on success, else the
    // loader host's code (-12 when the command is disabled,
    // kResultFirmwareNotVerified when its SHA256SUMS refuses it), after the
    // message.
    int OpenFirmwareFile(const std::string& path);
    // A firmware file checked against the SHA256SUMS beside it, if there is
    // one; false (after the message) when it does not match or is not listed.
    bool FirmwareFileVerified(const std::string& path, const std::string& name);
    // The Dump Firmware Image command after the path was chosen.
    int DumpFirmwareImage(const std::string& path);

    // The text of the data-erase warning.
    std::string EraseWarningText() const;
    // True when an update from here would erase the device's measurement
    // data: the image's device type erases it and Don't Erase Data is off.
    bool DataWillBeErased() const;
    // Before an update that erases the measurement data: where a user is
    // there to answer (FrontEnd::UserPresent), asks, and on Cancel says
    // that nothing was started and returns false; otherwise warns and goes
    // on. True at once when nothing will be erased.
    bool ConfirmDataErase();

    // What the next Start runs. A restore puts back restoreSource: a
    // snapshot's id (or a unique start of it), a settings file (a path with
    // a '/'), or, when empty, the newest snapshot of the connected device.
    // An id the station's archive does not hold is looked up whole in the
    // shared register at registerUrl, when one is given.
    void SetRunKind(RunKind kind, const std::string& restoreSource = std::string(),
                    const std::string& registerUrl = std::string());
    RunKind Kind() const { return runKind; }
    // The snapshot the last backup stored (empty: none).
    const std::string& LastSnapshot() const { return archivedSnapshot; }
    // The command line's exit status of the last run, for its record.
    void ArchiveExitStatus(int status);
    // The station's archive (null when it cannot be used; one warning said why).
    quarbsl::archive::Archive* OpenArchive();

    const product::ProductConfig& Config() const { return config; }
    AppState& State() { return state; }
    const AppState& State() const { return state; }
    QuarLog* Log() const { return log.get(); }
    Quar_protocol* Protocol() const { return protocol.get(); }
    QuarBSLHost* Host() const { return host.get(); }
    DeviceInfo& Info() { return deviceInfo; }
    int ProgressBar() const { return bar; }

private:
    void SetStatus(const std::string& text);
    // Tells the front end what is known of the device now, if that changed;
    // after the new firmware's check also the version it runs.
    void ReportDevice(bool afterUpdate);
    // True (and keepGoing cleared) once the front end asked the run to stop.
    bool StopAsked();
    // The guidance after a run that left the firmware incomplete.
    std::string IncompleteGuidance() const;
    std::string InterruptedMessage() const;
    void ReportOutcome(int result);
    // Tells the user about a failed erase, write or check unless the run
    // was asked to stop; returns code.
    int TransferFailed(int code, const std::string& message, const std::string& title);
    void SetBar(int position, const TransferFigures& transfer = {});
    void StepBar(int by, const TransferFigures& transfer = {});
    // The loader's counts as the bytes of flash erased or written.
    TransferFigures MeasureTransfer(unsigned total, unsigned done, char letter);
    bool Ask(const std::string& message, const std::string& title);
    void WriteControl(char c);
    int RunDeviceSequence();
    void FillPortListInto();
    void ChooseWorkFolder(const StartupOptions& options);
    // The refusal of a working folder others may write in, or of a file of
    // the program's that something else stands in place of; empty when none.
    std::string FolderRefusal(const std::string& folder) const;
    std::string PlantedFileMessage(const std::string& path, const std::string& what) const;
    int RunUnderLock();
    void ShowFirstPortList(const StartupOptions& options);
    // Open's steps.
    void NameProduct();
    void ChooseMode(const StartupOptions& options);
    void OpenWorkFolderAndLog(const StartupOptions& options);
    void TellMode();
    std::string UpdatesText() const;
    std::string FailureAccount(int result) const;
    bool CheckHardwareRevisionWith(int gate);

    // A sequence is the list of its steps; each returns 1 to go on, or the
    // negative result that ends the run (after telling the user).
    using Step = int (Engine::*)();
    int RunSteps(const Step* steps, std::size_t count);

    // Messages both sequences use.
    std::string PortProblemMessage(int r) const;
    // The facts a failure's message names, as this run knows them.
    FailureFacts FailureFactsNow(int result = 0) const;
    // Records why the run fails, for LastFailure.
    void NoteFailure(FailureId id, std::string reason);
    std::string ConnectMessage(int r) const;
    // The closing advice of a connection message when nothing answered.
    std::string SwitchOffAndOnAdvice(const std::string& device) const;
    std::string WorkingErrorMessage(int code) const;
    std::string KeptSettingsText(bool runAgainRestores) const;
    // When a save's result says the settings file could not be written: the
    // message naming the file and what to do (shown, the run stops), else
    // false. The settings themselves were read; without the file a cut
    // line later could lose them, so the update does not go on.
    bool TellSettingsFileNotSaved(int r);
    // After a restore: a settings file that was refused, or read without
    // some of the values a whole file holds (*r then becomes that result), is
    // told to the user - the file, what is wrong, what to do - and true
    // returned; otherwise false with *r unchanged.
    bool TellSettingsFileUnfit(FacadeResult* r);
    // Values the capture could not read: in the representative and factory
    // modes the user may go on without them (1) or stop (-40); otherwise the
    // update goes on and ends with the settings not all restored.
    int UncapturedSettings();
    // A restore's result once values the capture could not read count, and
    // the sentence that names them ("" when there are none).
    FacadeResult WithUncaptured(FacadeResult restored) const;
    std::string UncapturedText() const;
    int LoaderConnectFailed();
    // The device (named as the message names it) has no working loader:
    // told, and code is the run's result.
    int NoWorkingLoader(const std::string& device, int code);
    // The loader runs: a run cut from here on finds the device in it.
    int LoaderRunning();
    bool NewerFirmwareAccepted();

    // The image fit check before the loader starts (image_check.cpp): the
    // message naming the file, what does not fit and that nothing was
    // changed, and kResultImageDoesNotFit; 1 when the image fits deviceInfo.
    int CheckImageFits();
    std::string ImageName() const;
    std::string ConnectedDeviceName() const;
    // The sensor type the loader layout follows: the type the sensor
    // reports, or the target type when it says none.
    unsigned IdentifySensorType();
    int CheckSensorImageFit(unsigned sensorType);
    std::string UpdatePlan() const;
    IdentifyReport IdentifyAccount(int result) const;

    // The loader steps both sequences share.
    int EraseFirmware();
    int WriteFirmware();
    int SendVectors();

    // The digital-sensor sequence.
    int ConnectReader();
    int CheckGoBetween();
    int CheckReaderBattery();
    int LookForSensorLoader();
    int SaveSensorSettings();
    int CheckSensor();
    int StartSensorLoader();
    int AttachLoader();
    int SendSensorVectors();
    int CheckSensorFirmware();
    int RestoreSensorSettings();
    int LeaveReader();

    // The instrument sequence (instrument_sequence.cpp).
    std::string InstrumentConnectMessage(int r) const;
    std::string InstrumentRestoreMessage(int r) const;
    int ProbeLoaderWhenSilent();
    bool TestRunning();
    int ConnectInstrument();
    int CheckInstrument();
    int CheckInstrumentBattery();
    int SaveInstrumentSettings();
    int StartInstrumentLoader();
    int SendInstrumentVectors();
    int ReconnectAfterRestart();
    int CheckInstrumentFirmware();
    int RestoreInstrumentSettings();
    int FinishInstrument();
    bool ResumesUnfinishedUpdate();

    // The device's files and the unfinished updates of the working folder
    // (device_recovery.cpp). An update leaves a note from the loader's start
    // until the device's settings are back: a run cut after the firmware was
    // erased, whose device then waits in its loader or comes up in its new
    // firmware with its settings gone, is finished by a later run from the
    // settings file it names, and a device without such a note is never
    // given another device's settings.
    void NameFilesAfter(const std::string& serialNumber);
    void TakeOverRun(const UnfinishedRun& run);
    std::vector<UnfinishedRun> UnfinishedRuns(const DeviceSeen& device) const;
    bool ChooseRun(std::vector<UnfinishedRun> runs, UnfinishedRun* chosen);
    int FinishFromLoader(int found);
    std::string NoEvidenceText(int found) const;
    void IdentifySensor();
    int FinishErasedSensor(int captureResult);
    void LeaveUnfinishedNote(UnfinishedStage stage);
    void RemoveUnfinishedNote();

    // The run's record and its settings snapshots in the archive
    // (archive_hooks.cpp); none of them stops or fails the run.
    void ArchiveRunBegins(const char* kind);
    // Stores the settings file as a snapshot of the device; true once stored.
    bool ArchiveSnapshot(const std::string& settingsFile);
    void ArchiveRunEnds();
    void ArchiveDevice();
    void ArchiveRun();
    void ArchiveFailed(const std::string& why);

    // Backup and restore of the settings alone (settings_runs.cpp).
    int BackUpSettingsRun();
    int RestoreSettingsRun();
    int ConnectForSettings();
    int BackUpSettings();
    int ChooseSnapshot();
    int SnapshotFromRegister(std::optional<quarbsl::archive::SnapshotRecord>* found);
    int PutSnapshotBack();
    int KeepOwnSecrets();
    int SensorToDefaultAddress();
    int LeaveAfterSettings();
    void ReportSettingsRun(int result);
    std::string SettingsRunFile(const char* what) const;

    static bool ProgressThunk(void* context, unsigned total, unsigned done, unsigned phase, char letter);

    FrontEnd& ui;
    const product::ProductConfig config;
    AppState state;
    std::unique_ptr<QuarLog> log;
    std::unique_ptr<Quar_protocol> protocol;
    std::unique_ptr<QuarBSLHost> host;
    std::unique_ptr<QuarSerial> enumPort;
    DeviceInfo deviceInfo = {};
    TransferMeter transferMeter;
    // The write's text offsets as data bytes, made when a write begins.
    std::optional<ImageByteMap> writeBytes;
    int bar = 0;
    uint32_t startTick = 0;
    int lastResult = 0;
    int lastSeconds = 0;
    int restoreResult = 0;
    RunOutcome lastOutcome = RunOutcome::None;
    bool loaderStarted = false;
    bool eraseStarted = false;
    bool firmwareChecked = false;
    // The device was found in its loader, left there by an earlier run.
    bool loaderFound = false;
    // A sensor's loader was found waiting for a connection.
    bool loaderWaiting = false;
    // Who the device is, as far as this run knows, and the note of its
    // update (empty until the loader starts or an earlier one is taken over).
    std::string deviceSerial;
    std::string deviceModel;
    std::string noteName;
    // IdentifyDevice is running: nothing may be saved, erased or written.
    bool identifyOnly = false;
    // The sensor type whose loader layout deviceInfo holds.
    unsigned layoutSensorType = 0;
    std::string lastStatus;
    // The working folder that cannot be written, and why (empty: it can).
    std::string unwritableFolder;
    std::string workFolderProblem;
    // The message that refuses the working folder (empty: none).
    std::string workFolderRefusal;
    // Title of the last message told during the running update.
    std::string lastToldTitle;
    DeviceFacts facts;
    // What the front end was told the program is called and updates; sent
    // whole from the end of Open on.
    UpdaterTexts texts;
    bool described = false;
    // The failure a step recorded (FailureId::None: none did).
    Failure failure;
    std::unique_ptr<quarbsl::archive::Archive> archive;
    bool archiveRefused = false;  // warned once; not tried again until the next run
    quarbsl::archive::RunRecord archivedRun;
    std::string archivedSnapshot;  // the id of this run's snapshot
    RunKind runKind = RunKind::Update;
    std::string restoreFrom;           // what a restore puts back, as given
    std::string restoreText;           // the snapshot chosen, or
    std::string restoreFile;           // the settings file chosen
    std::string restoreRegister;       // the register a restore may take its snapshot from
    bool restoreFromRegister = false;  // the snapshot chosen came from there
};

}  // namespace app
