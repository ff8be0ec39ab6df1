// What the update engine tells the front end it runs in, and the questions
// it asks. The Qt window, the command line, the JSON stream and the tests
// each implement it; the engine never knows which one it talks to. Every
// event carries plain values, so that a front end may hand it on to another
// thread; none keeps a reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/failures.h"
#include "app/transfer_meter.h"

namespace app {

// Kinds of message.
enum MessageKind : int {
    kMsgWarning = 0,
    kMsgError = 1,
    kMsgInformation = 2,
    kMsgConfirmation = 3,
    kMsgPlain = 4,  // no icon
};

// Something the user is told; the front end plays the kind's sound first.
struct Message {
    std::string title;
    std::string text;
    int kind = kMsgError;
    // The failure the message tells of, when it tells of one.
    FailureId failure = FailureId::None;
};

// A question answered OK or Cancel.
struct Question {
    std::string title;
    std::string text;
};

// What the program is called and what it updates, as it stands now; sent
// whole whenever a part of it changes.
struct UpdaterTexts {
    std::string caption;       // "ORBIS 62 Sensor Firmware Updater"
    std::string title;         // "ORBIS 62 Sensor Updater"
    std::string aboutCaption;  // "About ORBIS 62 Sensor Firmware Updater"
    std::string updates;       // "This utility updates ORBIS 62 Sensor firmware to"
    std::string firmware;      // the label of the firmware it writes, "ORBIS62 4.06"
    std::string connectWith;   // "Connect to Sendra and Digital Sensor with Comm Port"

    bool operator==(const UpdaterTexts&) const = default;
};

// The mode the program was started in.
enum class ProgramMode {
    Normal,
    Rep,      // another firmware file may be opened; some checks may be overridden
    Factory,  // rep mode, and the serial number, data erase and sensor type may be set
};

// The mode and the options the engine runs with.
struct ModeFacts {
    ProgramMode mode = ProgramMode::Normal;
    // The product updates digital sensors: in factory mode their type can be chosen.
    bool sensorTypes = false;
    bool findAllPorts = false;
    bool verboseLog = true;
    bool verifySettings = true;
};

// The ports found, as the user reads them, and the one chosen (-1: none).
// An empty list: no port was found.
struct PortList {
    std::vector<std::string> descriptions;
    int selected = -1;
};
// What a front end shows in place of an empty port list.
constexpr const char kNoPortsFound[] = "No Comm Ports Found";

// What a run has learnt about the device it updates. Texts stay empty
// while unknown.
struct DeviceFacts {
    std::string device;  // the model's name
    std::string type;    // its type code: the sensor type or the instrument's catalogue type
    std::string serialNumber;
    std::string firmwareBefore;  // the version the device reported before the update
    std::string firmwareAfter;   // the version it runs once the new firmware passed its check
    std::string firmwareTarget;  // the version of the firmware this run writes

    bool operator==(const DeviceFacts&) const = default;
};

// How a run ended.
enum class RunOutcome {
    None,                 // no run yet
    Updated,              // firmware loaded and every setting put back
    SettingsNotRestored,  // firmware loaded; the settings file is kept
    NotUpdated,           // the run failed
    Interrupted,          // the user asked the run to stop and it stopped
};

// The end of a run.
struct RunEnd {
    RunOutcome outcome = RunOutcome::None;
    int result = 0;   // 1, or the negative result that ended it
    int seconds = 0;  // how long a run that went through took
};

class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // A message with the single answer OK.
    virtual void Tell(const Message& message) = 0;
    // True for OK.
    virtual bool Ask(const Question& question) = 0;
    // The step the run is at, or how it ended.
    virtual void Status(const std::string& text) = 0;
    // How far the run is, 0 to 100; during the loader's erase and write
    // also the bytes done, the rate and the time left.
    virtual void Progress(int percent, const TransferFigures& transfer) = 0;

    // What the program is called and what it updates.
    virtual void Describe(const UpdaterTexts&) {}
    // What the user does with the device now ("Do NOT disconnect ...").
    virtual void Advise(const std::string&) {}
    virtual void ModeChosen(const ModeFacts&) {}
    // The sensor type the update writes, and the code of the entry of the
    // sensor type table it is chosen by (SensorTypeChoices; 0: none).
    virtual void SensorTypeChosen(uint32_t /*type*/, uint32_t /*choice*/) {}
    virtual void PortsListed(const PortList&) {}
    // Whether a run can be started: a port is chosen (or none can be).
    virtual void CanStart(bool) {}
    // Another firmware file was opened and is the one an update writes.
    virtual void FirmwareOpened(const std::string& /*label*/) {}

    virtual void RunStarted() {}
    virtual void RunEnded(const RunEnd&) {}

    // The device was identified, or more became known about it (its new
    // firmware).
    virtual void ReportDevice(const DeviceFacts&) {}
    // The device's flash is about to be erased and the firmware written:
    // the last word before the device changes.
    virtual void AnnounceUpdate(const DeviceFacts&) {}
    // A warning that needs no answer and does not stop the run (the
    // station's archive could not be used): one line where the user sees it.
    virtual void Warn(const std::string&) {}

    // Called between steps: a front end on the engine's own thread (the
    // window at start-up and between runs) may repaint here. The window's
    // runs go on a thread of their own, where this does nothing.
    virtual void Idle() {}

    // True once the user asked the running update to stop (Ctrl-C on the
    // command line); the engine stops at its next safe point.
    virtual bool StopRequested() { return false; }
    // How this front end words what the user does next.
    virtual const Wording& Words() const { return kWindowWording; }
    // How the user starts the update again, as the guidance after a cut
    // or a stop words it.
    std::string RunAgainText() const { return Words().runAgain; }
    // True when a person is there to answer questions; otherwise the
    // engine warns where it would ask, and goes on.
    virtual bool UserPresent() const { return true; }
};

}  // namespace app
