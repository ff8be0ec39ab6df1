// The update sequence of instruments and loggers connected directly to the
// port: identify and check the instrument, save its settings, start its
// loader, erase and write the flash (the loader steps the digital-sensor
// sequence uses too), let it restart, check the new firmware, put the
// settings back, set the clock and erase the old data.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/engine.h"
#include "bsl/quarbslhost.h"
#include "diag/quarlog.h"
#include "facade/quar_protocol.h"
#include "image/catalogue.h"

namespace app {

namespace {

std::string Decimal(long v) { return std::to_string(v); }

// QPConnect's codes for an instrument whose loader is already running
// (connected, or waiting for the host).
constexpr int kLoaderConnected = CodeOf(FacadeFailure::kLoaderAnswered);
constexpr int kLoaderWaiting = CodeOf(FacadeFailure::kLoaderWaiting);
constexpr int kSettingsIncomplete = CodeOf(FacadeFailure::kRestoreIncomplete);
constexpr int kNoSettingsFile = CodeOf(FacadeFailure::kFileNotFound);
constexpr int kDataMemoryErrors = CodeOf(FacadeFailure::kMemoryFailed);
// What "ping -stat" answers while no test runs.
constexpr long kNoTestRunning = -1;

// The connection after the restart: attempts, and the pause after attempt
// n (n times this).
constexpr int kReconnectAttempts = 3;
constexpr unsigned kReconnectPauseStepMs = 1500;

constexpr unsigned kTestRunningWaitMs = 3000;
constexpr unsigned kActuatorWaitMs = 1500;
constexpr std::size_t kCommandAnswerSize = 512;
// A bench instrument whose ADC calibration holds this value was never calibrated.
constexpr char kUncalibratedAdc[] = "50.98";

}  // namespace

int Engine::UpdateInstrument() {
    static constexpr Step kSteps[] = {
        &Engine::ConnectInstrument,          // or find its loader running, after an interrupted run
        &Engine::CheckInstrument,            // type, support, newer firmware, test, revision, version
        &Engine::CheckInstrumentBattery,     //
        &Engine::SaveInstrumentSettings,     // with the service login where the type needs it
        &Engine::StartInstrumentLoader,      // the application starts it at the type's loader rate
        &Engine::EraseFirmware,              //
        &Engine::WriteFirmware,              //
        &Engine::SendInstrumentVectors,      //
        &Engine::ReconnectAfterRestart,      // the type's restart time, then three attempts
        &Engine::CheckInstrumentFirmware,    // "post" or "post -init"
        &Engine::RestoreInstrumentSettings,  // from the capture, or from the file of an earlier run
        &Engine::FinishInstrument,           // clock, data erase, calibration reminder, logout
    };
    return RunSteps(kSteps, std::size(kSteps));
}

std::string Engine::InstrumentConnectMessage(int r) const {
    std::string message = PortProblemMessage(r);
    if (!message.empty()) return message;
    const std::string& port = state.selectedPortDescription;
    const std::string unable = "The " + state.caption + " is unable to connect to your ";
    const std::string check = "\".\n\nPlease check your serial cable and Comm Port choice.";
    if (r == CodeOf(InstrumentFailure::kNobodyListening) || r == CodeOf(InstrumentFailure::kNoAnswer)) {
        message = unable + state.deviceName + "\n on Comm Port \"" + port + check +
                  SwitchOffAndOnAdvice(state.deviceName);
        if (config.showBaudHint)
            message += "\n\nIf your " + state.deviceName +
                       " is running firmware version older than 2.00, please make" +
                       "\nsure the RX-20 baud rate is set to 9600 (see the Setup menu of your RX-20).";
        return message;
    }
    if (r == CodeOf(FacadeFailure::kNotSupported) && deviceInfo.version != 0 && deviceInfo.type != 0)
        return "The " + state.caption + " does not support your " + deviceInfo.name + "\n" +
               "running version " + Decimal(deviceInfo.version) + ".";
    if (r == CodeOf(FacadeFailure::kNotSupported))
        return unable + "unknown device" + "\n on Comm Port \"" + port + check + "\n\n" +
               "Please verify the device connected is a \"" + state.deviceName + "\" and has a version of\n" +
               "firmware that supports updates.";
    if (r == CodeOf(FacadeFailure::kLoginFailed))
        return "The " + state.caption + " is unable to log into your " + state.deviceName +
               "\n on Comm Port \"" + port +
               "\".\n\nPlease try again or contact your Quarnel representative.";
    return unable + state.deviceName + "\n on Comm Port \"" + port + check + "\nError " + Decimal(r);
}

// A loader left running by a cut run listens at the loader rate of the
// instrument this build updates, which is where it is looked for.
int Engine::ProbeLoaderWhenSilent() {
    FillDeviceInfo(host->Image().imageDeviceType, kAnyFirmwareVersion, &deviceInfo);
    const LoaderResult r =
        host->BSLCheck(state.selectedPortName.c_str(), static_cast<int>(deviceInfo.loaderBaud));
    host->BSLDisconnect();
    // kActive and kWaiting carry the numbers QPConnect gives a loader it finds.
    return r.Code();
}

int Engine::ConnectInstrument() {
    int r =
        protocol->QPConnect(state.selectedPortName.c_str(), kConnectBaudIndex, kConnectAttempts, &deviceInfo)
            .Code();
    if (r == CodeOf(FacadeFailure::kNothingAnswered) && config.probeLoaderWhenSilent)
        r = ProbeLoaderWhenSilent();
    loaderFound = (r == kLoaderConnected || r == kLoaderWaiting);
    if (r < 0 && !loaderFound) {
        const FailureId id = r == CodeOf(FacadeFailure::kLoginFailed)    ? FailureId::LoginFailed
                             : r == CodeOf(FacadeFailure::kNotSupported) ? FailureId::WrongDevice
                                                                         : ConnectFailure(r);
        TellUser(InstrumentConnectMessage(r), "Connection Error", kMsgError, id);
        NoteFailure(id, PortReason(id, state.selectedPortDescription));
        return kResultNotConnected;
    }
    StepBar(kBarStep);
    if (loaderFound) {
        // An earlier run was cut after it started the loader: no checks and
        // no capture; the settings come back from that run's file, when the
        // working folder says which run that was. The instrument is taken to
        // be the one this product updates.
        FillDeviceInfo(static_cast<uint8_t>(config.deviceType), kAnyFirmwareVersion, &deviceInfo);
        LogMessage(log.get(), LogLevel::Failure, "QuarBSL Host", "Found the %s in its firmware loader (%d)",
                   state.deviceName.c_str(), r);
        return FinishFromLoader(r);
    }
    return 1;
}

int Engine::CheckInstrument() {
    if (loaderFound) return CheckImageFits();
    ReportDevice(false);
    if (deviceInfo.type != host->Image().imageDeviceType) {
        const std::string found = deviceInfo.name;
        const std::string text = "The " + state.caption + " expected to find a " + state.deviceName +
                                 ";\nhowever, it found a " + found + ".\n\nThis updater can not update a " +
                                 found + ".";
        if (!state.factoryMode) {
            TellUser(text, "Wrong Device", kMsgError);
            return kResultWrongDevice;
        }
        if (!Ask(text + "\n\n[Factory Mode Override: Click OK to load FW anyway]", "Wrong Device"))
            return kResultWrongDevice;
    }
    if (!deviceInfo.updateSupported) {
        TellUser("The firmware in the connected " + state.deviceName +
                     "\nis too old.\n\nThis updater can not update this device.",
                 "Firmware Too Old", kMsgError);
        return CodeOf(FacadeFailure::kNotSupported);
    }
    if (!state.factoryMode && !NewerFirmwareAccepted()) return kResultCancelled;
    if (config.checkTestRunning && TestRunning()) return kResultCancelled;
    if (!CheckHardwareRevision() || !CheckFirmwareWindow(deviceInfo))
        return CodeOf(FacadeFailure::kNotSupported);
    // Before anything is saved or the loader starts.
    return CheckImageFits();
}

bool Engine::TestRunning() {
    char answer[kCommandAnswerSize] = {};
    unsigned size = sizeof answer - 1, elapsed = 0;
    const int r =
        protocol->protocol->DeviceCommand("ping -stat\r", '>', kTestRunningWaitMs, answer, &size, &elapsed)
            .Code();
    if (r < 0 || std::atol(answer) == kNoTestRunning) return false;
    TellUser(std::string("Your ISX is currently running a test.\n\n") +
                 "Please stop the test and save the measurement\n data before updating the ISX firmware.",
             "Test Running Error", kMsgError);
    return true;
}

int Engine::CheckInstrumentBattery() {
    if (loaderFound) return 1;
    if (deviceInfo.batteryCheck) {
        SetStatus("Checking battery power...");
        int32_t percent = -1;
        const int r = protocol->QPCheckBattery(&percent).Code();
        if (r >= 1 && percent < kMinBatteryPercent) {
            FailureFacts facts = FailureFactsNow();
            facts.deviceName.clear();  // the instrument's own batteries
            const FailureRow& row = FailureRowOf(FailureId::BatteryLow);
            TellUser(row.message(facts), row.title, kMsgError, row.id);
            NoteFailure(row.id, BatteryReason(state.deviceName, percent));
            return kResultBatteryLow;
        }
    }
    StepBar(kBarStep);
    return 1;
}

int Engine::SaveInstrumentSettings() {
    if (loaderFound || !deviceInfo.saveSettings) return 1;
    if (StopAsked()) return kResultCancelled;
    SetStatus("Saving settings for this " + state.deviceName + "...");
    const std::string text = "This " + state.caption + " could not retrieve the settings from your " +
                             state.deviceName + ".\nPlease try again or contact Quarnel for help.";
    int r = 1;
    if (deviceInfo.serviceLogin) {
        r = protocol->QPLogin().Code();
        if (r < 0) {
            TellUser(text, "Login Error", kMsgError);
            return r;
        }
    }
    if (ResumesUnfinishedUpdate()) return 1;
    r = protocol->QPSaveInfo(state.settingsFileName.c_str()).Code();
    if (TellSettingsFileNotSaved(r)) return r;
    if (r < 0 && r != kSettingsIncomplete) {
        TellUser(text, "Settings Error", kMsgError);
        return r;
    }
    ArchiveSnapshot(state.settingsFileName);
    if (r == kSettingsIncomplete && UncapturedSettings() < 0) return kResultCancelled;
    ReportDevice(false);  // the serial number is known now
    return 1;
}

int Engine::StartInstrumentLoader() {
    protocol->QPDisconnect(false);
    if (StopAsked()) return kResultCancelled;
    SetBar(kBarLoaderStart);
    SetStatus("Starting the firmware loader...");
    const LoaderResult r =
        host->BSLConnect(state.selectedPortName.c_str(), static_cast<int>(deviceInfo.loaderBaud), true, 3);
    if (r == LoaderFailure::kNoLoader) return NoWorkingLoader(state.deviceName, r.Code());
    if (r.Failed()) return LoaderConnectFailed();
    return LoaderRunning();
}

int Engine::SendInstrumentVectors() {
    const int r = SendVectors();
    if (r < 0) return TransferFailed(r, WorkingErrorMessage(r), "Firmware Upload Error");
    return 1;
}

int Engine::ReconnectAfterRestart() {
    host->BSLDisconnect();
    SleepMs(static_cast<unsigned>(deviceInfo.restartWaitMs));
    SetBar(kBarFirmwareCheck);
    ui.Idle();
    int r = CodeOf(FacadeFailure::kNothingAnswered);
    for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
        r = protocol
                ->QPConnect(state.selectedPortName.c_str(), kConnectBaudIndex, kConnectAttempts, &deviceInfo)
                .Code();
        if (r > 0) break;
        LogMessage(log.get(), LogLevel::Failure, "QuarBSL Host",
                   "Connection %d after the restart failed (%d)", attempt + 1, r);
        SleepMs(static_cast<unsigned>(attempt) * kReconnectPauseStepMs);
    }
    if (r < 0) return TransferFailed(r, WorkingErrorMessage(r), "Connection Error");
    return 1;
}

int Engine::CheckInstrumentFirmware() {
    if (deviceInfo.serviceLogin && protocol->QPLogin().Failed())
        TellUser("This " + state.caption + " failed to log into your " + state.deviceName +
                     ".\nPlease check the settings on your instrument or contact Quarnel for help.",
                 "Login Error", kMsgError);
    StepBar(kBarStep);
    SetStatus("Checking new firmware...");
    int r = protocol->QPCheckFirmware(deviceInfo.postInit != 0).Code();
    if (r < 0)
        return TransferFailed(r,
                              "The new firmware for your " + state.deviceName +
                                  " is corrupt!\n\nPlease try again or contact Quarnel.",
                              "Firmware Error");
    firmwareChecked = true;
    ReportDevice(true);
    if (config.resetActuator) {
        char answer[kCommandAnswerSize] = {};
        unsigned size = sizeof answer - 1, elapsed = 0;
        r = protocol->protocol->DeviceCommand("set -act 30\r", '>', kActuatorWaitMs, answer, &size, &elapsed)
                .Code();
        if (r < 0)
            TellUser("Resetting the actuator parameter returned error: " + Decimal(r), "Reset Actuator Error",
                     kMsgError);
    }
    return 1;
}

std::string Engine::InstrumentRestoreMessage(int r) const {
    const std::string head = "The " + state.caption;
    const std::string help = ".\n\nPlease try again or contact Quarnel for help.";
    if (r == kNoSettingsFile)
        return head + " couldn't find the settings file for your " + state.deviceName + help;
    if (r == CodeOf(FacadeFailure::kFileDenied) || r == CodeOf(FacadeFailure::kFileBadHandle))
        return head + " failed to read the settings file for your " + state.deviceName + help +
               "\n\nError: " + Decimal(r);
    if (r == kSettingsIncomplete || r == CodeOf(FacadeFailure::kRestoreDiffers))
        return head + " failed to restore some of the settings for your " + state.deviceName +
               ".\n\nPlease check the settings after this updater is finished.";
    return head + " failed to restore the settings for your " + state.deviceName +
           ".\n\nPlease try again.\n\n[Error " + Decimal(r) + "]";
}

int Engine::RestoreInstrumentSettings() {
    StepBar(kBarStep);
    SetStatus("Restoring settings...");
    if (!deviceInfo.saveSettings) return 1;
    const bool newSerial = state.replaceSerialNumber && !state.newSerialNumber.empty();
    // Settings that come from the file go only to the instrument the file
    // names, when the instrument gives its serial number.
    char held[QuarSDI12::kSerialSize] = "";
    if (!protocol->settingsCaptured) protocol->QPSerialNumber(held, sizeof held);
    protocol->deviceSerial = held;
    protocol->infoFileMissing.clear();
    FacadeResult r = protocol->QPRestoreInfo(state.settingsFileName.c_str(),
                                             newSerial ? state.newSerialNumber.c_str() : nullptr);
    // A value the instrument did not keep makes the restore a failed one.
    if (!r.Failed() && state.verifySettings) r = LowerOf(r, protocol->QPVerifyRestore());
    r = WithUncaptured(r);
    const bool told = TellSettingsFileUnfit(&r);
    if (r == FacadeResult::Done()) RemoveUnfinishedNote();
    restoreResult = r.Code();
    if (r.Failed() && !told)
        TellUser(InstrumentRestoreMessage(restoreResult) + UncapturedText() + KeptSettingsText(false),
                 "Settings Error", kMsgError);
    return 1;
}

int Engine::FinishInstrument() {
    if (deviceInfo.setClock) protocol->QPSetTime();
    StepBar(kBarStep);
    if (deviceInfo.eraseData && !state.dontEraseData) {
        SetStatus("Erasing old data...");
        const int r = protocol->QPEraseData().Code();
        if (r < 0) {
            const std::string head =
                "The " + state.caption + " was unable to erase the data in your " + state.deviceName;
            TellUser(r == kDataMemoryErrors
                         ? head + " " + "because the data storage chip is reporting errors.\n\n" +
                               "Please contact Quarnel for help."
                         : head + ".\nPlease try again.\n[Error: " + Decimal(r) + "]",
                     "Data Erase Error", kMsgError);
            return r;
        }
    } else if (deviceInfo.eraseData) {
        LogMessage(log.get(), LogLevel::Failure, "QuarBSL Host", "Kept the data in the %s as asked",
                   state.deviceName.c_str());
    }
    const InstInfo& inst = protocol->instInfo;
    const std::string adc(inst.adc, strnlen(inst.adc, sizeof inst.adc));
    if (adc.empty() || adc.find(kUncalibratedAdc) != std::string::npos) deviceInfo.calibrationReminder = 1;
    protocol->QPDisconnect(true);
    return 1;
}

}  // namespace app
