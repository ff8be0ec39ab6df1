// Whether the image fits the connected device, decided before its loader
// starts, and --identify: a run that goes as far as that decision and then
// leaves the device as it was.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/engine.h"
#include "bsl/quarbslhost.h"
#include "diag/quarlog.h"
#include "facade/quar_protocol.h"
#include "image/catalogue.h"
#include "image/image_fit.h"

namespace app {

namespace {

// The source name under which this file's log entries appear.
constexpr char kSource[] = "QuarBSL Host";

std::string Hex(uint32_t v) {
    char text[16];
    // Upper-case digits behind "0x": 0xFFFF gives "0xFFFF".
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(v));
    return text;
}

// The path as the user can find it again, wherever the program was started.
std::string FullPath(const std::string& path) {
    char resolved[PATH_MAX];
    // When realpath fails, for example because the file is gone, the path is kept as given.
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Bytes of data in image text ("@AAAAA" headers, two digits a byte).
std::size_t ImageBytes(const std::string& text) {
    std::size_t digits = 0;
    for (std::size_t p = 0; p < text.size(); ++p) {
        if (text[p] == '@') {
            p += 5;
            continue;
        }
        ++digits;
    }
    return digits / 2;
}

// A fixed-size field need not end in a terminator; strnlen stops at size, so a full 8-character
// field yields 8 characters.
std::string FixedText(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

}  // namespace

// Names the image for messages: a carried image, which has an empty path, by its label; a file by
// its full path.
std::string Engine::ImageName() const {
    const FirmwareImage& image = host->Image();
    if (image.imagePath.empty()) return std::string("this updater carries (\"") + image.imageLabel + "\")";
    return "file \"" + FullPath(image.imagePath) + "\"";
}

// The device that answered, by its own name: a loaded file renames the
// target (deviceName), not the device on the line.
std::string Engine::ConnectedDeviceName() const {
    // An instrument build takes the name from deviceInfo; a sensor build derives it from
    // layoutSensorType, which must already be set.
    if (!config.digitalSensorBuild) return FixedText(deviceInfo.name, sizeof deviceInfo.name);
    char name[kSensorNameSize];
    SensorName(layoutSensorType, name, sizeof name);
    return name;
}

// Returns 1 when the image fits. Otherwise it logs the reason from DescribeImageFit, tells the
// user what to do next, chosen by whether the image came from a file, and returns
// kResultImageDoesNotFit.
int Engine::CheckImageFits() {
    const FirmwareImage& image = host->Image();
    const std::string device = ConnectedDeviceName();
    const ImageFit fit = CheckImageFit(image, deviceInfo);
    if (fit.Fits()) {
        LogMessage(log.get(), LogLevel::Result, kSource, "The firmware %s fits the %s", ImageName().c_str(),
                   device.c_str());
        return 1;
    }
    const std::string why = DescribeImageFit(fit, image, deviceInfo, device);
    LogMessage(log.get(), LogLevel::Failure, kSource, "The firmware %s does not fit the %s: %s",
               ImageName().c_str(), device.c_str(), why.c_str());
    const std::string what =
        image.imagePath.empty() ? "use the updater made for it" : "choose the firmware file made for it";
    TellUser("The firmware " + ImageName() + " does not fit your " + device + ":\n" + why +
                 ".\n\nNothing on your " + device + " was changed. Please " + what + ".",
             "Firmware Does Not Fit", kMsgError);
    return kResultImageDoesNotFit;
}

// The sensor's own type is used only when both the version query and the type query succeed and
// the type is not kSensorNone. Otherwise this logs the fallback and uses targetSensorType.
unsigned Engine::IdentifySensorType() {
    QuarSDI12* sdi = protocol->sdi.get();
    if (!sdi->SDIGetSensorVersion().Failed() && sdi->SDIGetSensorType() == SDIResult::Done() &&
        sdi->sensorType != kSensorNone)
        return sdi->sensorType;
    LogMessage(log.get(), LogLevel::Failure, kSource,
               "The sensor did not tell its type; the loader layout is that of type %u",
               static_cast<unsigned>(state.targetSensorType));
    return state.targetSensorType;
}

int Engine::CheckSensorImageFit(unsigned sensorType) {
    // Set first, so that ConnectedDeviceName names the same type that the layout below is built
    // for.
    layoutSensorType = sensorType;
    // Fills deviceInfo from the sensor type and the carried firmware version; CheckImageFit then
    // reads that layout.
    SensorLoaderLayout(sensorType, carriedFirmwareVersion, &deviceInfo);
    return CheckImageFits();
}

std::string Engine::UpdatePlan() const {
    const DeviceInfo& d = deviceInfo;
    const std::string bits = d.wideAddress ? "20-bit" : "16-bit";
    // Every figure comes from deviceInfo; the byte count comes from ImageBytes over the host's
    // image text.
    std::string plan =
        "An update would start the firmware loader, erase the information memory at " + Hex(d.infoStart) +
        " (" + std::to_string(d.infoSegments) + " segments of " + std::to_string(d.infoSegmentSize) +
        " bytes) and the main flash " + Hex(d.mainFlashStart) + " to " + Hex(d.mainFlashEnd) + ", write " +
        std::to_string(ImageBytes(host->Image().imageText)) + " bytes and the interrupt vectors (" + bits +
        " addresses), then put the settings back.";
    if (loaderFound)
        plan += "\nThe device waits in its firmware loader: an update would finish an earlier one.";
    return plan;
}

// Runs the gate steps of an update with the flags of a run set, then closes the port and returns
// an account of what was found. identifyOnly and updateRunning are cleared again before returning.
IdentifyReport Engine::IdentifyDevice() {
    state.updateRunning = true;
    state.keepGoing = true;
    identifyOnly = true;
    // Clears what an earlier run learnt (flags, settings, instrument info, layout, facts), so the
    // report shows only this run.
    loaderStarted = eraseStarted = firmwareChecked = loaderFound = false;
    layoutSensorType = state.targetSensorType;
    lastToldTitle.clear();
    std::memset(&protocol->settings, 0, sizeof protocol->settings);
    std::memset(&protocol->instInfo, 0, sizeof protocol->instInfo);
    std::memset(&deviceInfo, 0, sizeof deviceInfo);
    protocol->settingsCaptured = false;
    facts = {};
    SetStatus("Connecting to " + state.deviceName + "...");

    // The steps of an update up to the start of the loader, less the
    // settings capture: every gate, and the fit check.
    static constexpr Step kSensorSteps[] = {&Engine::ConnectReader, &Engine::CheckReaderBattery,
                                            &Engine::LookForSensorLoader, &Engine::SaveSensorSettings,
                                            &Engine::CheckSensor};
    static constexpr Step kInstrumentSteps[] = {&Engine::ConnectInstrument, &Engine::CheckInstrument,
                                                &Engine::CheckInstrumentBattery};
    // Sensor and instrument builds run different step lists; the result of that run decides
    // between a plan and a refusal in the report.
    const int result = config.digitalSensorBuild ? RunSteps(kSensorSteps, std::size(kSensorSteps))
                                                 : RunSteps(kInstrumentSteps, std::size(kInstrumentSteps));
    // An instrument tells its serial number when asked; an update learns it
    // from the settings it saves.
    if (!config.digitalSensorBuild && !loaderFound && protocol->Port().IsOpen()) {
        // held stays empty when the query fails, so the serial number the steps found is then left
        // as it was.
        char held[32] = "";
        if (!protocol->QPSerialNumber(held, sizeof held).Failed() && held[0]) facts.serialNumber = held;
    }
    ReportDevice(false);
    // Left as a run that stopped before the loader leaves it.
    if (config.digitalSensorBuild) {
        // A sensor build writes kGraveAccent and hands back through the host; an instrument build
        // disconnects the host. The protocol port is closed in both cases.
        WriteControl(kGraveAccent);
        host->BSLHandBack();
    } else {
        host->BSLDisconnect();
    }
    protocol->QPDisconnect(false);

    IdentifyReport report = IdentifyAccount(result);
    LogMessage(log.get(), LogLevel::Failure, kSource, "Identified %s: %s", report.device.c_str(),
               report.plan.c_str());
    identifyOnly = false;
    state.updateRunning = false;
    return report;
}

// The device is named from facts, or from state.deviceName when nothing was learnt, with the
// sensor type added when the sensor told one. A non-negative result yields the update plan. A
// negative one yields a refusal naming the last title told, for example "An update would be
// refused (Firmware Does Not Fit, error N). Nothing on the device was changed."
IdentifyReport Engine::IdentifyAccount(int result) const {
    const FirmwareImage& image = host->Image();
    IdentifyReport report;
    report.result = result;
    report.device = facts.device.empty() ? state.deviceName : facts.device;
    if (config.digitalSensorBuild && protocol->sdi->sensorType != kSensorNone)
        report.device += " (sensor type " + std::to_string(protocol->sdi->sensorType) + ")";
    report.serialNumber = facts.serialNumber;
    report.firmware = facts.firmwareBefore;
    report.image = std::string(image.imageLabel) + ", firmware " +
                   FormatVersion(static_cast<uint32_t>(state.targetVersion)) + " for a " +
                   DeviceTypeName(image.imageDeviceType) +
                   (image.imagePath.empty() ? ", carried by this updater"
                                            : ", from \"" + FullPath(image.imagePath) + "\"");
    if (result >= 0)
        report.plan = UpdatePlan();
    else
        report.plan = "An update would be refused" +
                      (lastToldTitle.empty() ? std::string(" (error ") : " (" + lastToldTitle + ", error ") +
                      std::to_string(result) + "). Nothing on the device was changed.";
    return report;
}

}  // namespace app
