// Settings saved into the station's archive, or put back from it, without
// touching the firmware: the same start, lock, events and outcomes as an
// update, with their own steps. Neither run ever starts the loader; a
// device found in its loader is left for the update that was cut there.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "app/engine.h"
#include "archive/archive.h"
#include "bsl/quarbslhost.h"
#include "diag/error_text.h"
#include "diag/quarlog.h"
#include "diag/work_file.h"
#include "facade/quar_protocol.h"
#include "image/catalogue.h"
#include "register/register.h"
#include "register/secrets.h"

namespace app {

namespace {

// Source name passed to every LogMessage call in this file.
constexpr const char kSource[] = "QuarBSL Settings";
// The address new firmware answers at, and the restore speaks to.
constexpr char kDefaultSensorAddress = '0';

// Turns a fixed-size char field that may have no terminating zero into a string. strnlen stops at
// the first zero or at size, whichever comes first, so a full 8-byte field with no zero gives all
// 8 characters and the read never goes past the field.
std::string Held(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

// Update, and any value outside the three cases, falls through to "update".
const char* RunKindWord(RunKind kind) {
    switch (kind) {
    case RunKind::Backup:
        return "backup";
    case RunKind::Restore:
        return "restore";
    case RunKind::Update:
        break;
    }
    return "update";
}

// These values are only stored here; the run steps read them. ChooseSnapshot treats a
// restoreSource holding a '/' as a settings file path, any other non-empty value as a snapshot id,
// and an empty one as "this device's snapshot". An empty registerUrl means the register is never
// asked.
void Engine::SetRunKind(RunKind kind, const std::string& restoreSource, const std::string& registerUrl) {
    runKind = kind;
    restoreFrom = restoreSource;
    restoreRegister = registerUrl;
}

// Example: work folder /w, product X and what "backup" give /w/X.backup.txt. Every run of one kind
// reuses the same name, so callers remove the file before and after they use it.
std::string Engine::SettingsRunFile(const char* what) const {
    return state.workFolder + "/" + state.productName + "." + what + ".txt";
}

// RunSteps stops at the first negative result. A failed connect therefore never reaches the
// backup, and LeaveAfterSettings runs only when both earlier steps succeed.
int Engine::BackUpSettingsRun() {
    static constexpr Step kSteps[] = {&Engine::ConnectForSettings, &Engine::BackUpSettings,
                                      &Engine::LeaveAfterSettings};
    return RunSteps(kSteps, std::size(kSteps));
}

// The snapshot is chosen before anything is written. A negative result from ChooseSnapshot ends
// the run before PutSnapshotBack touches the device.
int Engine::RestoreSettingsRun() {
    static constexpr Step kSteps[] = {&Engine::ConnectForSettings, &Engine::ChooseSnapshot,
                                      &Engine::PutSnapshotBack, &Engine::LeaveAfterSettings};
    return RunSteps(kSteps, std::size(kSteps));
}

// The device, who it is and the firmware it runs; its settings are read or
// written in the next step.
int Engine::ConnectForSettings() {
    // A digital sensor is reached through the reader, which is switched into SDI mode and given
    // kReaderSwitchMs to switch before the sensor is asked who it is.
    if (config.digitalSensorBuild) {
        if (const int r = ConnectReader(); r < 0) return r;
        StepBar(kBarStep);
        if (StopAsked()) return kResultCancelled;
        SetStatus("Identifying this digital sensor...");
        protocol->deviceType = static_cast<int8_t>(kDeviceTypeDigitalSensor);
        WriteControl(kReaderSdiMode);
        SleepMs(kReaderSwitchMs);
        // The message points the user to a cut update because this run never starts the loader
        // itself.
        const int r = protocol->sdi->SDIGetSensorInfo().Code();
        if (r < 0) {
            TellUser("The " + state.caption + " could not read the settings of your " + state.deviceName +
                         ".\n\nIf an update of it was cut short, finish that update first: run the update "
                         "again with the sensor connected.",
                     "Settings Error", kMsgError);
            return r;
        }
        FillDeviceInfo(static_cast<uint8_t>(config.deviceType), protocol->sdi->sensorVersion, &deviceInfo);
        // Held is used because the sensor's serial field may fill its whole size with no
        // terminating zero.
        deviceSerial = Held(protocol->sdi->serialNumber, sizeof protocol->sdi->serialNumber);
    } else {
        const int r =
            protocol
                ->QPConnect(state.selectedPortName.c_str(), kConnectBaudIndex, kConnectAttempts, &deviceInfo)
                .Code();
        if (r < 0) {
            TellUser(InstrumentConnectMessage(r), "Connection Error", kMsgError);
            // Every connect failure code is reported to the caller as kResultNotConnected.
            return kResultNotConnected;
        }
        // The type the device reports must match the configured one; the device's own name is
        // shown to the user when it does not.
        if (deviceInfo.type != static_cast<int>(config.deviceType)) {
            TellUser("The " + state.caption + " expected to find a " + state.deviceName +
                         ";\nhowever, it found a " + Held(deviceInfo.name, sizeof deviceInfo.name) + ".",
                     "Wrong Device", kMsgError);
            return kResultWrongDevice;
        }
        // A login is attempted only when the device asks for a service login, and its failure code
        // ends the step.
        if (deviceInfo.serviceLogin) {
            if (const int login = protocol->QPLogin().Code(); login < 0) {
                TellUser("The " + state.caption + " could not log in to your " + state.deviceName + ".",
                         "Login Error", kMsgError);
                return login;
            }
        }
        // The buffer starts all zero, so if QPSerialNumber writes nothing, deviceSerial becomes
        // empty.
        char held[QuarSDI12::kSerialSize] = "";
        protocol->QPSerialNumber(held, sizeof held);
        deviceSerial = held;
    }
    ReportDevice(false);
    return 1;
}

int Engine::BackUpSettings() {
    StepBar(kBarStep);
    if (StopAsked()) return kResultCancelled;
    SetStatus("Saving settings for this " + state.deviceName + "...");
    // The archive is opened before the device is read, so a device is never read for a backup that
    // has nowhere to go.
    if (!OpenArchive()) {
        TellUser("The " + state.caption + " cannot save settings: the archive of runs and settings in\n" +
                     ArchiveFolderOf(state.workFolder) + " cannot be used (see the log).",
                 "Archive Error", kMsgError);
        return kResultArchiveUnusable;
    }
    // A leftover of a killed backup must not lend its values to this device.
    state.settingsFileName = SettingsRunFile("backup");
    ::unlink(state.settingsFileName.c_str());
    // QPSaveInfo writes the device's settings into the work file, which ArchiveSnapshot then
    // copies into the archive.
    const FacadeResult saved = protocol->QPSaveInfo(state.settingsFileName.c_str());
    const int r = saved.Code();
    // kRestoreIncomplete still counts as written: the partial file is archived, and the loss is
    // reported below through restoreResult.
    const bool written = !saved.Failed() || saved == FacadeFailure::kRestoreIncomplete;
    // Archiving is attempted only when the file was written. The work file is deleted whatever the
    // outcome, so only the archive keeps the values.
    const bool kept = written && ArchiveSnapshot(state.settingsFileName);
    ::unlink(state.settingsFileName.c_str());
    if (!written) {
        TellUser("The " + state.caption + " could not read the settings of your " + state.deviceName +
                     ".\nPlease try again or contact Quarnel for help. [Error " + std::to_string(r) + "]",
                 "Settings Error", kMsgError);
        return r;
    }
    if (!kept) {
        TellUser("The " + state.caption + " read the settings of your " + state.deviceName +
                     " but could not keep them in the archive (see the log).",
                 "Archive Error", kMsgError);
        return kResultArchiveUnusable;
    }
    // Values the device holds but that could not be read are missing from the
    // snapshot; values it does not have are no loss.
    restoreResult = WithUncaptured(FacadeResult::Done()).Code();
    if (restoreResult < 0)
        TellUser("The " + state.caption + " could not read every setting of your " + state.deviceName + "." +
                     UncapturedText() + "\n\nThe snapshot " + archivedSnapshot + " keeps the others.",
                 "Settings Error", kMsgError);
    return 1;
}

// The snapshot to put back: the one named, a settings file, or the newest
// of this device. One of another device is put back only when the user
// says so.
int Engine::ChooseSnapshot() {
    StepBar(kBarStep);
    // These are cleared so that nothing from an earlier restore on this engine carries over into
    // this one.
    restoreText.clear();
    restoreFile.clear();
    restoreFromRegister = false;
    // The connected device's type and serial are the defaults. A settings file whose serial cannot
    // be read is therefore compared as this device's own and is put back without asking.
    std::string type = std::to_string(deviceInfo.type), serial = deviceSerial, name;
    // A '/' marks a path. For example, "./s.txt" is read as a file and "A12" is looked up as an
    // id.
    if (!restoreFrom.empty() && restoreFrom.find('/') != std::string::npos) {
        restoreFile = restoreFrom;
        char sn[64] = "";
        if (!InfoFileSerialNumber(restoreFile.c_str(), sn, sizeof sn).Failed()) serial = sn;
        name = "the settings file " + restoreFile;
    } else {
        if (!OpenArchive()) {
            TellUser("The archive of runs and settings in\n" + ArchiveFolderOf(state.workFolder) +
                         "\ncannot be used (see the log), so no snapshot can be put back.",
                     "Archive Error", kMsgError);
            return kResultArchiveUnusable;
        }
        std::optional<quarbsl::archive::SnapshotRecord> found;
        try {
            if (!restoreFrom.empty()) {
                found = archive->FindSnapshot(restoreFrom);
            } else {
                // With no id given, the first snapshot listed for this device's type and serial is
                // used.
                const auto own = archive->Snapshots(deviceInfo.type, deviceSerial);
                if (!own.empty()) found = own.front();
            }
        } catch (const std::exception& e) {
            ArchiveFailed(e.what());
        }
        // The register is asked only for a named id that the archive lacks, and only when a
        // register URL was given. Without an id, the register is never consulted.
        if (!found && !restoreFrom.empty() && !restoreRegister.empty()) {
            // SnapshotFromRegister returns 1 even when it finds nothing, so the message below
            // covers that case. Only a register that cannot be read ends the step here.
            if (const int r = SnapshotFromRegister(&found); r < 0) return r;
        }
        if (!found) {
            const std::string named =
                restoreRegister.empty()
                    ? "The archive holds no snapshot \"" + restoreFrom + "\" (or more than one begins so)."
                    : "Neither the archive nor the register " + quarbsl::reg::UrlForPeople(restoreRegister) +
                          " holds a snapshot \"" + restoreFrom +
                          "\" (or the archive has more than one that "
                          "begins so).";
            TellUser(restoreFrom.empty() ? "The archive holds no settings of your " + state.deviceName + " " +
                                               deviceSerial + ".\n\nNothing was changed."
                                         : named + "\n\nNothing was changed.",
                     "No Saved Settings", kMsgError);
            return kResultNoSnapshot;
        }
        // Only the archive and register path fills restoreText; the file path sets restoreFile
        // instead. PutSnapshotBack picks its source by whether restoreFile is empty.
        restoreText = found->settingsText;
        type = std::to_string(found->deviceType);
        serial = found->serialNumber;
        name = "the snapshot " + found->id + " of " + found->deviceName + " " + found->serialNumber;
    }
    // Type and serial are compared as strings. For example, a snapshot of type 4 and serial "B7"
    // matches only a connected type 4 device whose serial is "B7".
    const bool same = type == std::to_string(deviceInfo.type) && serial == deviceSerial;
    // For the device's own settings, protocol->deviceSerial holds its serial. It is cleared only
    // after the user agrees to put another device's settings in.
    protocol->deviceSerial = deviceSerial;
    if (same) return 1;
    LogMessage(log.get(), LogLevel::Failure, kSource,
               "%s belongs to another device (type %s, serial number \"%s\")", name.c_str(), type.c_str(),
               serial.c_str());
    // A declined question ends the run as cancelled before anything is written to the device.
    if (!Ask("You asked to put " + name + " into your " + state.deviceName + " " + deviceSerial +
                 ".\nThose settings belong to another device (type " + type + ", serial number \"" + serial +
                 "\").\n\nPut them into this device anyway?",
             "Another Device's Settings"))
        return kResultCancelled;
    // The device takes the other one's identity with its settings.
    protocol->deviceSerial.clear();
    return 1;
}

// An id the station's archive does not hold, looked up in the shared
// register: *found stays empty when the register has no such snapshot; a
// register that cannot be read stops the restore.
int Engine::SnapshotFromRegister(std::optional<quarbsl::archive::SnapshotRecord>* found) {
    SetStatus("Looking for the snapshot in the register...");
    quarbsl::reg::Register reg(restoreRegister);
    quarbsl::archive::SnapshotRecord snapshot;
    // On a hit, restoreFromRegister makes PutSnapshotBack merge in the device's own secret values
    // before writing.
    if (reg.FindSnapshot(restoreFrom, &snapshot)) {
        LogMessage(log.get(), LogLevel::Result, kSource, "Took snapshot %s from the register %s",
                   snapshot.id.c_str(), quarbsl::reg::UrlForPeople(restoreRegister).c_str());
        restoreFromRegister = true;
        *found = std::move(snapshot);
        return 1;
    }
    // A register that answered but has no such snapshot leaves *found empty and returns 1, so the
    // caller reports it as not found.
    if (reg.Ok()) return 1;
    LogMessage(log.get(), LogLevel::Failure, kSource, "%s", reg.Error().c_str());
    TellUser("The archive holds no snapshot \"" + restoreFrom + "\", and " + reg.Error() +
                 ".\n\nNothing was changed.",
             "Register Error", kMsgError);
    // An unreadable register is reported as kResultNoSnapshot, after its own error text has been
    // logged and shown.
    return kResultNoSnapshot;
}

// A register's snapshot carries no secrets: the device's own values, read
// from it now, take their places. That capture is kept in the archive too,
// as the settings the device had before the restore.
int Engine::KeepOwnSecrets() {
    SetStatus("Reading the settings this " + state.deviceName + " holds now...");
    const std::string capture = SettingsRunFile("before-restore");
    ::unlink(capture.c_str());
    const FacadeResult r = protocol->QPSaveInfo(capture.c_str());
    std::string deviceText;
    // The read counts only if the save succeeded or was merely incomplete, and the capture is a
    // plain file.
    const bool read =
        (!r.Failed() || r == FacadeFailure::kRestoreIncomplete) && workfile::NotPlainFile(capture).empty();
    if (read) {
        std::ifstream in(capture, std::ios::binary);
        deviceText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // Whether this archiving succeeds does not stop the restore.
        ArchiveSnapshot(capture);
    }
    ::unlink(capture.c_str());
    // The restore puts back the snapshot's file, not what was just read.
    protocol->settingsCaptured = false;
    if (!read) {
        TellUser("The " + state.caption + " could not read the settings your " + state.deviceName +
                     " holds now, so it cannot keep its own secret values.\n\nNothing was changed. [Error " +
                     std::to_string(r.Code()) + "]",
                 "Settings Error", kMsgError);
        // When the save reported success but the capture is not a plain file, r is not negative.
        // kFileFailed is returned instead so the step still fails.
        return r.Failed() ? r.Code() : CodeOf(FacadeFailure::kFileFailed);
    }
    // restoreText is replaced with the merged text, and keptKeys drives the message. An empty
    // message is neither logged nor shown.
    const quarbsl::reg::KeptSecrets kept = quarbsl::reg::KeepDeviceSecrets(restoreText, deviceText);
    restoreText = kept.text;
    const std::string message = quarbsl::reg::KeptSecretsMessage(kept.keptKeys);
    if (!message.empty()) {
        LogMessage(log.get(), LogLevel::Result, kSource, "%s", message.c_str());
        TellUser(message, "Secrets Kept", kMsgInformation);
    }
    return 1;
}

int Engine::PutSnapshotBack() {
    StepBar(kBarStep);
    if (StopAsked()) return kResultCancelled;
    // Secrets are merged before the file is written, so the file that is restored carries the
    // device's own secret values.
    if (restoreFromRegister) {
        if (const int r = KeepOwnSecrets(); r < 0) return r;
    }
    SetStatus("Restoring settings...");
    // A user's settings file is used as it is and is never written or deleted. Otherwise
    // restoreText is written to the work file, which is removed on every path after this point.
    state.settingsFileName = restoreFile.empty() ? SettingsRunFile("restore") : restoreFile;
    if (restoreFile.empty()) {
        if (const int err = workfile::WriteWhole(state.settingsFileName, restoreText); err != 0) {
            TellUser("The " + state.caption + " could not write\n" + state.settingsFileName + ": " +
                         SystemErrorText(err) + ".\n\nNothing was changed.",
                     "Settings Error", kMsgError);
            return CodeOf(FacadeFailure::kFileFailed);
        }
    }
    protocol->infoFileMissing.clear();
    // The sensor is moved to address 0 before the restore. If the move fails, the work file is
    // removed but a user's file is kept.
    int r = SensorToDefaultAddress();
    if (r < 0) {
        if (restoreFile.empty()) ::unlink(state.settingsFileName.c_str());
        return r;
    }
    FacadeResult restored = protocol->QPRestoreInfo(state.settingsFileName.c_str(), nullptr);
    // Verification runs only when it is enabled and the restore itself did not fail. Its result is
    // combined with the restore's through LowerOf.
    if (!restored.Failed() && state.verifySettings) restored = LowerOf(restored, protocol->QPVerifyRestore());
    // Any file problem except missing values means the file was refused whole.
    const bool refused =
        InfoFileProblem(restored) != nullptr && restored != FacadeFailure::kFileValuesMissing;
    // TellSettingsFileUnfit may change restored through the pointer, and it returns whether the
    // user was already told. That return keeps the generic message below from repeating what was
    // said.
    const bool told = TellSettingsFileUnfit(&restored);
    if (restoreFile.empty()) ::unlink(state.settingsFileName.c_str());
    r = restored.Code();
    // A file refused whole changed nothing in the device.
    if (refused) return r;
    // Past a refusal, a negative result means only part of the settings came back. The run then
    // returns 1, and ReportSettingsRun reports the loss through restoreResult.
    restoreResult = r;
    if (r < 0 && !told)
        TellUser("The " + state.caption + " failed to restore some of the settings for your " +
                     state.deviceName + ".\n\nPlease check the settings of your " + state.deviceName +
                     " (see the log). [Error " + std::to_string(r) + "]",
                 "Settings Error", kMsgError);
    return 1;
}

// A sensor's settings go back to it at address 0, where new firmware puts
// it; one that answers at another address is moved there first (the
// restore then gives it the address of its settings).
int Engine::SensorToDefaultAddress() {
    QuarSDI12* sdi = protocol->sdi.get();
    // Instruments, and sensors already answering at '0', need no move.
    if (!config.digitalSensorBuild || sdi->address == kDefaultSensorAddress) return 1;
    // This is the SDI-12 change-address command. For example, a sensor at '3' is sent "3A0!".
    const char command[] = {sdi->address, 'A', kDefaultSensorAddress, '!', '\0'};
    char reply[QuarSDI12::kReplySize] = {};
    unsigned size = sizeof reply;
    const SDIResult r = sdi->SDISendCommand(command, reply, &size, nullptr);
    // The move counts only when the reply begins with the new address '0'.
    if (!r.Failed() && size > 0 && reply[0] == kDefaultSensorAddress) return 1;
    TellUser("The " + state.caption + " could not move your " + state.deviceName + " from address '" +
                 std::string(1, sdi->address) +
                 "' to address '0' to put its settings back.\n\nNothing was changed.",
             "Settings Error", kMsgError);
    // When the command was sent but the reply did not confirm '0', kRefused is returned in place
    // of the send's non-negative code.
    return r.Failed() ? r.Code() : CodeOf(QuarSDI12::kRefused);
}

// The step always returns 1, so disconnecting never fails a run whose settings are already done.
int Engine::LeaveAfterSettings() {
    StepBar(kBarStep);
    if (config.digitalSensorBuild) {
        WriteControl(kGraveAccent);
        protocol->QPDisconnect(false);
    } else {
        protocol->QPDisconnect(true);
    }
    return 1;
}

// The last words of a backup or a restore.
void Engine::ReportSettingsRun(int result) {
    const bool backup = runKind == RunKind::Backup;
    const std::string what = backup ? "Backup" : "Restore";
    if (result < 0) {
        // keepGoing picks between the two failure outcomes and their status texts.
        lastOutcome = state.keepGoing ? RunOutcome::NotUpdated : RunOutcome::Interrupted;
        ui.Status(what + (state.keepGoing ? " failed (error " + std::to_string(result) + ")."
                                          : " stopped; nothing was changed."));
        LogMessage(log.get(), LogLevel::Failure, kSource, "%s of the settings ended with %d", what.c_str(),
                   result);
        return;
    }
    // A run that succeeded still records SettingsNotRestored when restoreResult is negative.
    // BackUpSettings and PutSnapshotBack set restoreResult on their success paths.
    lastOutcome = restoreResult >= 0 ? RunOutcome::Updated : RunOutcome::SettingsNotRestored;
    const std::string seconds = std::to_string(lastSeconds);
    if (backup)
        ui.Status(restoreResult >= 0
                      ? "Saved the settings as snapshot " + archivedSnapshot + " in " + seconds + " seconds."
                      : "Saved some of the settings as snapshot " + archivedSnapshot + ".");
    else
        ui.Status(restoreResult >= 0 ? "Restored the settings in " + seconds + " seconds."
                                     : "Restored the settings, but not all of them came back.");
    // restoreResult is logged so that a partial run can be told apart from a whole one.
    LogMessage(log.get(), LogLevel::Failure, kSource, "%s of the settings finished in %d seconds (%d)",
               what.c_str(), lastSeconds, restoreResult);
}

}  // namespace app
