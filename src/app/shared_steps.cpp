// The steps both update sequences share: the gates on the device's firmware
// and hardware, the loader's erase, write and vectors, and their progress.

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

// Each step is called as a member of this engine, in order. A negative result is returned
// unchanged, while 0 or a positive result lets the next step run. The result is 1 when every step
// passes, including when count is 0.
int Engine::RunSteps(const Step* steps, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const int r = (this->*steps[i])();
        if (r < 0) return r;
    }
    return 1;
}

// A record without a version window passes. The bounds are inclusive: with a window of 100 to 200,
// versions 100 and 200 pass, and 250 fails with a message naming 200 "(or older)".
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
    // In rep mode the user may force the update, and the answer to Ask becomes the result.
    if (state.repMode) {
        message +=
            std::string("\n\nClick OK to force the update anyway.") + "\nClick CANCEL to quit the updater.";
        return Ask(message, "Wrong Firmware Version");
    }
    TellUser(message, "Wrong Firmware Version", kMsgError);
    return false;
}

bool Engine::CheckHardwareRevision() { return CheckHardwareRevisionWith(config.hardwareRevisionGate); }

// Gate 1 accepts only revision 'C', gate 2 accepts anything but 'C', and any other gate value
// accepts every device.
bool Engine::CheckHardwareRevisionWith(int gate) {
    if (gate != 1 && gate != 2) return true;
    char answer[32] = {};
    unsigned size = sizeof answer, elapsed = 0;
    protocol->protocol->DeviceCommand(kHardwareRevisionCommand, '>', kHardwareRevisionTimeoutMs, answer,
                                      &size, &elapsed);
    char revision = HardwareRevision(answer, sizeof answer);
    // The result of DeviceCommand is not checked, so a revision that could not be parsed is judged
    // by the same rule. If it is 0, gate 1 refuses it, gate 2 accepts it, and the message shows it
    // as ''.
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

// context must point to an Engine. The returned bool is what the loader receives from each
// progress call.
bool Engine::ProgressThunk(void* context, unsigned total, unsigned done, unsigned phase, char letter) {
    return static_cast<Engine*>(context)->TransferProgress(total, done, phase, letter);
}

// The erase is measured in bytes as segments times segment size. With total 10 and done 3, that is
// 3 segments' worth out of 10, and done is capped at total.
TransferFigures Engine::MeasureTransfer(unsigned total, unsigned done, char letter) {
    const uint32_t now = TickMs();
    if (letter == 'X') {
        // The erase counts the segments of the flash range it walks.
        constexpr uint64_t kSegment = QuarBSLHost::kEraseSegmentSize;
        return transferMeter.Update(TransferStep::Erase, kSegment * std::min(done, total), kSegment * total,
                                    now);
    }
    // The write counts characters of the image text; the flash gets its
    // data bytes.
    const std::string& text = host->Image().imageText;
    // The byte counter is rebuilt when there is none, when a write starts (done 0), or when the
    // image text has a different length. This keeps counts from an earlier image from being used.
    if (!writeBytes || done == 0 || writeBytes->TextLength() != text.size()) writeBytes.emplace(text);
    return transferMeter.Update(TransferStep::Write,
                                writeBytes->BytesBefore(std::min<std::size_t>(done, total)),
                                writeBytes->Total(), now);
}

// Only 'X' and 'W' move the bar; every letter still checks for a stop.
bool Engine::TransferProgress(unsigned total, unsigned done, unsigned, char letter) {
    if (letter == 'X') {
        StepBar(state.eraseProgressStep, MeasureTransfer(total, done, letter));
    } else if (letter == 'W') {
        // The step fits the carried image's length; with another image's
        // layout the bar still stops short of the restart's 92.
        state.progressPosition =
            std::min(state.progressPosition + state.writeProgressStep, static_cast<float>(kBarWriteEnd));
        SetBar(static_cast<int>(std::lround(state.progressPosition)), MeasureTransfer(total, done, letter));
    }
    // Once a stop has been asked, false is returned.
    return !StopAsked();
}

// This marks that the loader has started and leaves a Loader-stage note; it always returns 1.
int Engine::LoaderRunning() {
    loaderStarted = true;
    LeaveUnfinishedNote(UnfinishedStage::Loader);
    return 1;
}

// A lost link is recorded before the guidance is chosen. The message is shown only when keepGoing
// is set, and the code comes back unchanged for RunSteps.
int Engine::TransferFailed(int code, const std::string& message, const std::string& title) {
    if (LinkLostResult(code)) NoteFailure(FailureId::LinkLost, LinkLostReason(state.deviceName, lastStatus));
    const std::string guidance = FirmwareIncomplete()
                                     ? IncompleteGuidance()
                                     : "Nothing in your " + state.deviceName +
                                           " was erased; its firmware and settings are as they were.";
    if (state.keepGoing) TellUser(message + "\n\n" + guidance, title, kMsgError);
    return code;
}

int Engine::EraseFirmware() {
    if (StopAsked()) return kResultCancelled;
    ReportDevice(false);
    ui.AnnounceUpdate(facts);
    LogMessage(log.get(), LogLevel::Failure, "QuarBSL Host",
               "Writing firmware %s to the %s (serial number %s, firmware %s)", facts.firmwareTarget.c_str(),
               facts.device.c_str(), facts.serialNumber.empty() ? "not known" : facts.serialNumber.c_str(),
               facts.firmwareBefore.empty() ? "not known" : facts.firmwareBefore.c_str());
    // eraseStarted is set before any erase call. It is cleared only when the INFO erase failed and
    // the count of erases not refused did not change.
    eraseStarted = true;
    StepBar(kBarStep);
    SetStatus("Erasing firmware memory...");
    const bool wide = deviceInfo.wideAddress != 0;
    const uint64_t erasesBefore = host->ErasesNotRefused();
    const LoaderResult info =
        host->BSLEraseINFO(deviceInfo.infoStart, deviceInfo.infoSegments, deviceInfo.infoSegmentSize, wide);
    if (info.Failed()) {
        // Every segment refused: nothing was erased.
        if (host->ErasesNotRefused() == erasesBefore) eraseStarted = false;
        return TransferFailed(info.Code(), WorkingErrorMessage(info.Code()), "INFO Memory Erase Error");
    }
    // The main flash is erased only after the INFO erase has succeeded.
    const LoaderResult flash = host->BSLEraseFlash(deviceInfo.mainFlashStart, deviceInfo.mainFlashEnd, wide);
    if (flash.Failed())
        return TransferFailed(flash.Code(), WorkingErrorMessage(flash.Code()), "Firmware Erase Error");
    return 1;
}

int Engine::WriteFirmware() {
    // The bar position is reset here because TransferProgress builds on state.progressPosition
    // during the write.
    state.progressPosition = static_cast<float>(kBarWriteStart);
    SetBar(kBarWriteStart);
    SetStatus("Uploading new firmware code...");
    SleepMs(kWritePauseMs);
    const LoaderResult r = host->BSLSendFirmware(deviceInfo.wideAddress != 0);
    if (r.Failed()) return TransferFailed(r.Code(), WorkingErrorMessage(r.Code()), "Firmware Upload Error");
    // A cut from here on leaves the device running its new firmware,
    // without its settings.
    LeaveUnfinishedNote(UnfinishedStage::Written);
    return 1;
}

// The loader's result code goes straight back to RunSteps.
int Engine::SendVectors() {
    SetStatus("Restarting the " + state.deviceName + ", please wait...");
    return host->BSLSendVectors().Code();
}

}  // namespace app
