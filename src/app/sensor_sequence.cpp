// The digital-sensor update: the sensor types a build can write, and the
// sequence of steps that updates a sensor through the Sendra reader.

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

namespace {

// Oldest reader firmware that relays the loader conversation.
constexpr int kMinReaderVersion = 123;
// How long a sensor takes to settle after its restart, or after its waiting
// loader was sent away.
constexpr unsigned kSensorSettleMs = 1000;
// The rate of a sensor's loader, and the hand-off's retries.
constexpr int kSensorLoaderBaud = 9600;
// Passed to BSLHandOff as its retry count.
constexpr unsigned kHandOffRetries = 10;

}  // namespace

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

// The whole table, entries not offered for choice included.
std::span<const SensorTypeChoice> SensorTypeChoices() { return kSensorTypeChoices; }

// The first entry whose own code matches, or whose alsoFor list names the code, so a family entry
// also stands for each member it lists; null for a code in no entry.
const SensorTypeChoice* SensorTypeChoiceFor(uint32_t code) {
    for (const SensorTypeChoice& c : kSensorTypeChoices)
        if (c.code == code || SensorTypeListed(c.alsoFor, code)) return &c;
    return nullptr;
}

// Records the target type, then derives what depends on it: the version-finder path only when an
// entry is found (else the previous path stays), the device name from SensorName, the choice the
// ui shows (the entry's own code when offered, so a family member shows as its family; 0
// otherwise), and the updates text, passed to the ui only once it has been described.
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

// Accepts only a code that is an offered entry's own code; a code found only in an alsoFor list,
// or an entry not offered, returns false and changes nothing.
bool Engine::ChooseSensorType(uint32_t code) {
    for (const SensorTypeChoice& c : kSensorTypeChoices) {
        if (c.code != code || !c.offered) continue;
        SetSensorType(code);
        return true;
    }
    return false;
}

// RunSteps runs these in order; the steps noted as skipped test loaderFound themselves, so with a
// loader already running the sequence goes on to attaching it.
int Engine::UpdateDigitalSensor() {
    static constexpr Step kSteps[] = {
        &Engine::ConnectReader,          // the reader, and whether it can relay the loader
        &Engine::CheckReaderBattery,     //
        &Engine::LookForSensorLoader,    // the port handed to the loader host; a loader already running?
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

// A negative connect result is told, noted with the port as reason, and ends the run as
// kResultNotConnected; any other result goes on to check which device answered.
int Engine::ConnectReader() {
    const int r =
        protocol->QPConnect(state.selectedPortName.c_str(), kConnectBaudIndex, kConnectAttempts, &deviceInfo)
            .Code();
    if (r < 0) {
        TellUser(ConnectMessage(r), "Connection Error", kMsgError, ConnectFailure(r));
        NoteFailure(ConnectFailure(r), PortReason(ConnectFailure(r), state.selectedPortDescription));
        return kResultNotConnected;
    }
    return CheckGoBetween();
}

// The kind that answered decides: the comm-device kind passes at once; the reader passes only if
// it answers the revision command with a version of at least kMinReaderVersion and a revision
// letter of at least 'B' (revision 'A' with a new enough version is still refused as
// kNotSupported); any other kind is the wrong device.
int Engine::CheckGoBetween() {
    int kind = protocol->settings.kind;
    if (kind == kKindCommDev) return 1;
    if (kind == kKindSendra) {
        char answer[32] = {};
        unsigned size = sizeof answer, elapsed = 0;
        int r = protocol->protocol
                    ->DeviceCommand(kHardwareRevisionCommand, '>', kHardwareRevisionTimeoutMs, answer, &size,
                                    &elapsed)
                    .Code();
        // A failed command leaves revision 0, shown in the message as an empty revision in quotes.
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
        return CodeOf(FacadeFailure::kNotSupported);
    }
    TellUser("The " + state.caption + " expected to find a Sendra (or KALEN Comm Device)" +
                 ";\nhowever, it found a " + deviceInfo.name + ".\n\nThis updater can not work with a " +
                 deviceInfo.name + ".",
             "Wrong Device", kMsgError);
    return kResultWrongDevice;
}

// percent starts at -1 but is compared only when the read succeeded, so a battery that cannot be
// read does not stop the update. The facts name the reader instead of the sensor, since it is the
// reader's battery.
int Engine::CheckReaderBattery() {
    StepBar(kBarStep);
    SetStatus("Checking Sendra battery power...");
    int32_t percent = -1;
    const int r = protocol->QPCheckBattery(&percent).Code();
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

// Hands the open port to the loader host, switches the reader to relay the loader, and probes at
// the sensor loader's rate. A waiting loader is sent away and given time to settle; an active one
// lets the run finish from the loader. loaderFound and loaderWaiting steer the steps that follow.
int Engine::LookForSensorLoader() {
    StepBar(kBarStep);
    if (StopAsked()) return kResultCancelled;
    LoaderResult r = host->BSLHandOff(protocol->Port(), true, kHandOffRetries);
    if (r.Failed()) {
        TellUser("The " + state.caption + " is unable to start the QuarBSL engine.\n\nPlease try again.",
                 "Firmware Loader Error", kMsgError);
        return r.Code();
    }
    WriteControl(kReaderLoaderMode);
    SleepMs(kReaderSwitchMs);
    r = host->BSLCheck(state.selectedPortName.c_str(), kSensorLoaderBaud);
    if (r == LoaderFailure::kWaiting) {
        WriteControl(kGraveAccent);
        SleepMs(kSensorSettleMs);
    }
    loaderFound = (r == LoaderFailure::kActive);
    loaderWaiting = (r == LoaderFailure::kWaiting);
    // From here on the facade treats a digital sensor. The record is the
    // device's (the product's type), whatever type the image claims.
    protocol->deviceType = static_cast<int8_t>(kDeviceTypeDigitalSensor);
    // Filled for the build's device type with any version accepted; the sensor's real version is
    // put in by CheckSensor.
    FillDeviceInfo(static_cast<uint8_t>(config.deviceType), kAnyFirmwareVersion, &deviceInfo);
    // With an active loader the step's result comes from FinishFromLoader, given the probe's code;
    // otherwise the next step reads the sensor.
    return loaderFound ? FinishFromLoader(r.Code()) : 1;
}

// Without a loader, switches the reader to SDI mode, checks the image fits the identified sensor
// and, unless only identifying, captures the settings, names the file after the sensor and writes
// it.
int Engine::SaveSensorSettings() {
    // A sensor found in its loader says nothing: the layout is the target's.
    if (loaderFound) return CheckSensorImageFit(state.targetSensorType);
    if (StopAsked()) return kResultCancelled;
    SetStatus(identifyOnly ? "Identifying this digital sensor..."
                           : "Saving settings for this digital sensor...");
    WriteControl(kReaderSdiMode);
    SleepMs(kReaderSwitchMs);
    // Nothing is saved for an image that cannot be written into this sensor.
    if (const int fit = CheckSensorImageFit(IdentifySensorType()); fit < 0) return fit;
    // r carries the worst code met; the reports below run only when it is a failure.
    int r;
    if (identifyOnly) {
        const SDIResult read = protocol->sdi->SDIGetSensorInfo();
        if (!read.Failed()) return 1;
        r = read.Code();
    } else {
        r = protocol->QPCaptureInfo().Code();
        // kRestoreIncomplete still counts as captured: some settings were read, so the file is
        // written anyway.
        const bool captured = r >= 0 || r == CodeOf(FacadeFailure::kRestoreIncomplete);
        // Nothing read while a loader was waiting ends the step through FinishErasedSensor, before
        // any file is named or written.
        if (!captured && loaderWaiting) return FinishErasedSensor(r);
        if (captured) {
            // Named after the sensor, with what it lost taken from its own
            // unfinished update: only then is the file written.
            IdentifySensor();
            // std::min keeps the worse code: e.g. r 1 with kRestoreIncomplete from the sensor's
            // unfinished update leaves r at kRestoreIncomplete, which after the file is kept leads
            // to UncapturedSettings below.
            r = std::min(r, protocol->QPSensorUncaptured().Code());
            // A failed write replaces r, so it is reported below as a file error; only a written
            // file is archived.
            const int w = protocol->QPKeepInfo(state.settingsFileName.c_str()).Code();
            if (w < 0) r = w;
            if (w >= 0) ArchiveSnapshot(state.settingsFileName);
            if (r >= 0) return 1;
        }
    }
    // Order of reports: a file that could not be written, then settings left unread (a question in
    // rep and factory modes), then a plain error outside those modes; in them the user may go on
    // without settings.
    if (TellSettingsFileNotSaved(r)) return r;
    if (r == CodeOf(FacadeFailure::kRestoreIncomplete)) return UncapturedSettings();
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

// Does nothing with a loader already found. Otherwise refills deviceInfo with the sensor's version
// for the build's window and the layout from layoutSensorType and carriedFirmwareVersion, reports
// the device, refuses a version outside the window, and asks before older firmware or a sensor of
// another type; Cancel gives kResultCancelled.
int Engine::CheckSensor() {
    if (loaderFound) return 1;
    QuarSDI12* sdi = protocol->sdi.get();
    // The version window is the build's target's; the layout the sensor's.
    FillDeviceInfo(static_cast<uint8_t>(config.deviceType), sdi->sensorVersion, &deviceInfo);
    SensorLoaderLayout(layoutSensorType, carriedFirmwareVersion, &deviceInfo);
    ReportDevice(false);
    if (!CheckFirmwareWindow(deviceInfo)) return CodeOf(FacadeFailure::kNotSupported);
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

// Compared as unsigned, so equal versions pass without a question; only firmware newer than
// state.targetVersion asks.
bool Engine::NewerFirmwareAccepted() {
    if (static_cast<uint32_t>(deviceInfo.version) <= static_cast<uint32_t>(state.targetVersion)) return true;
    return Ask("The firmware in your " + state.deviceName +
                   "\nis newer than the version in this updater.\n\n" +
                   "Are you sure you want to load older firmware.",
               "Newer Firmware");
}

// Only a sensor not already in its loader is told to start it; kNoLoader gets its own message and
// code, any other failure the loader-failure message. Both paths that go on end in LoaderRunning.
int Engine::StartSensorLoader() {
    if (!loaderFound) {
        if (StopAsked()) return kResultCancelled;
        SetBar(kBarLoaderStart);
        SetStatus("Starting the firmware loader...");
        const SDIResult r = protocol->sdi->SDIInvokeQuarBSL();
        if (r == QuarSDI12::kNoLoader) return NoWorkingLoader("digital sensor", r.Code());
        if (r.Failed()) return LoaderConnectFailed();
    }
    return LoaderRunning();
}

// A failed attach tells the loader failure and returns the connect-refused code.
int Engine::AttachLoader() { return host->BSLAttach().Failed() ? LoaderConnectFailed() : 1; }

int Engine::SendSensorVectors() {
    SendVectors();
    return 1;
}

// The port is handed back from the loader host and the reader switched to SDI mode before the
// sensor, given time to settle after its restart, checks its binary. A corrupt-code answer and any
// other negative code fail through TransferFailed with different texts; firmwareChecked is set
// only after a passing check, before the device is reported.
int Engine::CheckSensorFirmware() {
    SetBar(kBarFirmwareCheck);
    ui.Idle();
    host->BSLHandBack();
    WriteControl(kReaderSdiMode);
    StepBar(kBarStep);
    SetStatus("Checking new firmware...");
    SleepMs(kSensorSettleMs);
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

// Clears the serial number and the missing-values list first so neither carries over; restores
// from the settings file, verifies only a restore that did not fail when verifySettings is set
// (LowerOf keeps the worse), and folds in settings never read. restoreResult keeps the final code.
int Engine::RestoreSensorSettings() {
    StepBar(kBarStep);
    SetStatus("Restoring settings...");
    // A sensor found in its loader gave no serial number in this run.
    protocol->deviceSerial.clear();
    protocol->infoFileMissing.clear();
    FacadeResult r = protocol->QPRestoreInfo(state.settingsFileName.c_str(), nullptr);
    // A value the sensor did not keep makes the restore a failed one.
    if (!r.Failed() && state.verifySettings) r = LowerOf(r, protocol->QPVerifyRestore());
    r = WithUncaptured(r);
    // File problems are told by TellSettingsFileUnfit; only other failures are told here, so each
    // problem is told once.
    const bool told = TellSettingsFileUnfit(&r);
    restoreResult = r.Code();
    if (r.Failed() && !told) {
        // Read back, some values were not what was sent, or some were never read.
        if (r == FacadeFailure::kRestoreDiffers || r == FacadeFailure::kRestoreIncomplete)
            TellUser("The " + state.caption + " failed to restore some of the settings for your " +
                         state.deviceName + ".\n\nPlease check the settings after this updater is finished." +
                         UncapturedText() + KeptSettingsText(true),
                     "Settings Error", kMsgError);
        else
            TellUser("The " + state.caption + " failed to restore the calibration and address\n" +
                         "for your " + state.deviceName +
                         ".\n\nPlease calibrate this sensor and check the address.\n\n[Error " +
                         Decimal(r.Code()) + "]" + UncapturedText() + KeptSettingsText(true),
                     "Settings Error", kMsgError);
    }
    // The sensor type is written whatever the restore gave; a failure is told but, like a failed
    // restore, does not fail the step, which returns 1 in every case.
    const int typeSet = protocol->sdi->SDISetSensorType(state.targetSensorType).Code();
    if (typeSet < 0) {
        TellUser("The " + state.caption + " failed to set the sensor type for your " + state.deviceName +
                     ".\n\nThe sensor type will be auto-determined by the firmware.\n\n[Error " +
                     Decimal(typeSet) + "]",
                 "Settings Error", kMsgError);
    }
    return 1;
}

// Sends the reader the same control character used to send a waiting loader away, then
// disconnects.
int Engine::LeaveReader() {
    StepBar(kBarStep);
    WriteControl(kGraveAccent);
    protocol->QPDisconnect(false);
    return 1;
}

}  // namespace app
