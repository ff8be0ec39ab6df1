// What the update engine needs from the window it runs in. The Qt window,
// the command-line front end and the tests each implement it; the engine
// never knows which one it talks to.
#pragma once

#include <string>
#include <vector>

#include "app/failures.h"
#include "app/transfer_meter.h"

namespace app {

// Message kinds of TellUser.
enum MessageKind : int {
    kMsgWarning = 0,
    kMsgError = 1,
    kMsgInformation = 2,
    kMsgConfirmation = 3,
    kMsgPlain = 4,  // no icon
};

// Texts of the main window.
enum class WindowText {
    Caption,       // window caption
    AppTitle,      // application title
    AboutCaption,  // caption of the About menu item
    UserText1,
    UserText2,
    CommLabel,
    LblConnect,
};

// Controls and menu items the engine enables, disables, shows or ticks.
enum class Control {
    BtnStart,
    BtnClose,
    CbCommPort,
    UpdateFirmware1,
    OpenFirmwareFile1,
    PromptforSerialNumber1,
    DontEraseData1,
    ForceFindAllCommPorts1,
    VerboseErrorFile1,
    VerifyRestoredSettings1,
    N3,
    Set1,
    // The sensor items of the Settings menu.
    K7W1,
    K7V1,
    N4Q1,
    N4R1,
    WPX11,
    DG9D1,
    KLT1,
    FZ41,
    FZ4R1,
    HM51,
    HM61,
    NRX1,
    WN71,
    PL81,
    ZEPHRA31,
    ZP90001,
    OB5x00Family1,
};

// The one-shot timers of the main window.
enum class Timer {
    Start,              // runs timerStartTimer
    EraseWarn,          // runs timerEraseWarnTimer
    WebCheck,           // the automatic version check
    ConstructorErrors,  // runs timerConstructorErrorsTimer
    WorkFolder,         // runs timerWorkFolderTimer
};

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

class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // A modal message with the single button OK; plays the kind's sound first.
    virtual void ShowMessage(const std::string& message, const std::string& title, int kind) = 0;
    // A question with OK and Cancel and the exclamation icon; true for OK.
    virtual bool AskOkCancel(const std::string& message, const std::string& title) = 0;

    virtual void SetStatusText(const std::string& text) = 0;
    virtual void ShowStatusText(bool visible) = 0;
    virtual void SetWindowText(WindowText which, const std::string& text) = 0;

    // Progress bar, 0 to 100; during the loader's erase and write also the
    // bytes done, the rate and the time left.
    virtual void SetProgress(int position, const TransferFigures& transfer) = 0;

    virtual void EnableControl(Control which, bool enabled) = 0;
    virtual void ShowControl(Control which, bool visible) = 0;
    virtual void TickMenuItem(Control which, bool ticked) = 0;
    virtual void SetDefaultButton(Control which) = 0;
    // Shows or hides the serial-number entry; hiding also empties it.
    virtual void ShowSerialNumberEntry(bool visible) = 0;
    virtual void SetBusyCursor(bool busy) = 0;
    // The information (asterisk) sound.
    virtual void PlayInformationSound() = 0;

    // Fills the port list with these descriptions and shows the item at
    // selected (or nothing when selected is negative).
    virtual void SetPortList(const std::vector<std::string>& items, int selected) = 0;

    // Arms a one-shot timer; the front end calls the engine's handler when
    // it fires (WebCheck goes to the version check).
    virtual void ArmTimer(Timer which) = 0;
    // Closes the main window, which ends the program.
    virtual void CloseWindow() = 0;

    // Repaints and handles pending window events.
    virtual void ProcessEvents() = 0;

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

    // A warning that needs no answer and does not stop the run (the
    // station's archive could not be used): one line where the user sees it.
    virtual void ShowWarningLine(const std::string&) {}

    // The device was identified, or more became known about it (its new
    // firmware). Front ends that show nothing of it leave this alone.
    virtual void ReportDevice(const DeviceFacts&) {}
    // The device's flash is about to be erased and the firmware written:
    // the last word before the device changes.
    virtual void AnnounceUpdate(const DeviceFacts&) {}
};

}  // namespace app
