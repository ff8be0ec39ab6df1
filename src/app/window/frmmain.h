// The main window: the Qt front end of the update engine. It holds the
// controls, the menu and the one-shot timers, shows the engine's events on
// them, keeps the stored settings, and hands the web window the version
// check and the feedback form.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "app/engine.h"
#include "app/frontend.h"
#include "app/port_choice.h"
#include "app/window/engine_bridge.h"

class QAction;
class QBoxLayout;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QShortcut;
class QShowEvent;
class QTimer;
class TfrmWeb;
class WebCheckTimer;

namespace quarwin {

// A text of the engine's as Qt holds it.
inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// Where the stored settings live: QSettings(kOrganization, kApplication).
inline constexpr const char* kOrganization = "Quarnel Devices, Inc";
inline constexpr const char* kApplication = "QuarBSL";

// Smallest size of the window's client area below the menu bar; the
// window grows when its texts need more.
inline constexpr int kClientWidth = 346;
inline constexpr int kClientHeight = 262;
// The product picture's side, the client area's margin, the space between
// its rows and the narrowest button, in pixels.
inline constexpr int kPictureSize = 48;
inline constexpr int kMargin = 8;
inline constexpr int kSpacing = 2;
inline constexpr int kButtonWidth = 75;

// One message box as the window asks for it.
struct MessageBoxRequest {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::Ok;
    bool stayOnTop = false;
    // A long text (the help) in a window of its own that fits the screen and
    // scrolls inside, rather than a message box.
    bool scrolls = false;
};

// The dialog that shows a request: a message box whose paragraphs wrap to
// its width, or for a scrolling request a window no larger than the
// screen's free area with the text wrapped and scrolled inside. Its exec()
// returns the button pressed.
std::unique_ptr<QDialog> MakeMessageDialog(const MessageBoxRequest& request, QWidget* parent);

// One file dialog. filter uses Qt's ";;" separated form.
struct FileDialogRequest {
    QString title;
    QString filter;
    QString defaultSuffix;
    QString directory;
    bool save = false;
};

// The drop-down list that tells before it opens.
class PortComboBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    std::function<void()> aboutToOpen;
    void showPopup() override;
};

}  // namespace quarwin

class TfrmMain : public QDialog, public app::FrontEnd {
    Q_OBJECT
public:
    // arguments: the command line after the program name.
    explicit TfrmMain(QStringList arguments, QWidget* parent = nullptr);
    ~TfrmMain() override;

    // Seams for the desktop. When set they replace the real message box
    // (returning the button pressed) and the real file dialog (returning the
    // chosen path, or empty for Cancel).
    std::function<QMessageBox::StandardButton(const quarwin::MessageBoxRequest&)> messageBoxHook;
    std::function<QString(const quarwin::FileDialogRequest&)> fileDialogHook;
    // The archive's dialogs, answered by tests: the serial number typed
    // (empty: Cancel), the row chosen from a list (-1: Cancel), and a text
    // shown to be read.
    std::function<QString(const QString& title, const QString& proposed)> serialPromptHook;
    std::function<int(const QString& title, const QStringList& rows)> listChoiceHook;
    std::function<void(const QString& title, const QString& text)> textViewHook;

    app::Engine& Engine() { return engine; }
    const app::AppState& State() const { return engine.State(); }
    TfrmWeb* Web() const { return frmWeb; }
    WebCheckTimer* WebCheck() const { return tWebCheck; }
    // The application title ("<device> Updater"); shown as the icon text.
    QString ApplicationTitle() const { return applicationTitle; }

    // Start-up and close.
    void FormShow();
    void FormClose();
    // The close guard: false (after telling the user) while an update runs.
    bool ConfirmQuit();
    // From Start (or a menu item that starts a run) until the window has
    // shown the run's end. The engine runs on a thread of its own meanwhile
    // and the window leaves it alone.
    bool RunGoing() const;

    // Buttons, port list and timers. StartRun greys what must wait for the
    // run and starts it once the click has been drawn.
    void StartRun();
    void btnStartClick();
    void btnCloseClick();
    void cbCommPortDropDown();
    void cbCommPortChange(int index);
    void timerStartTimer();
    void timerEraseWarnTimer();
    void timerConstructorErrorsTimer();
    void timerWorkFolderTimer();

    // Menu commands.
    void OpenFirmwareFile1Click();
    void UpdateFirmware1Click();
    void DumpFirmwareImage1Click();
    void Exit1Click();
    void VerboseErrorFile1Click();
    void ForceFindAllCommPorts1Click();
    void VerifyRestoredSettings1Click();
    void DontEraseData1Click();
    void PromptforSerialNumber1Click();
    void Help2Click();
    void About1Click();
    void SendFeedbacktoQuarnel1Click();
    void CheckforUpdates1Click();
    // The archive's items of the Settings menu (archive_dialogs.cpp).
    void BackUpSettings1Click();
    void RestoreSettings1Click();
    void DeviceHistory1Click();

    QString HelpText() const;
    QString AboutText() const;

    // SIGTERM: stores the settings as closing the window does, asks a
    // running update to stop at its next safe point, and ends the program.
    void Terminate();

    // The engine's events, shown on the window.
    void Tell(const app::Message& message) override;
    bool Ask(const app::Question& question) override;
    void Status(const std::string& text) override;
    void Progress(int percent, const app::TransferFigures& transfer) override;
    void Describe(const app::UpdaterTexts& texts) override;
    void Advise(const std::string& advice) override;
    void ModeChosen(const app::ModeFacts& mode) override;
    void SensorTypeChosen(uint32_t type, uint32_t choice) override;
    void PortsListed(const app::PortList& ports) override;
    void CanStart(bool can) override;
    void FirmwareOpened(const std::string& label) override;
    void RunStarted() override;
    void RunEnded(const app::RunEnd& end) override;
    void Idle() override;
    void ReportDevice(const app::DeviceFacts& facts) override;
    // Shows or hides the serial-number entry; hiding also empties it.
    void ShowSerialNumberEntry(bool visible);

    // Components.
    QLabel* Image1;
    QLabel* userText1;
    QLabel* userText2;
    QLabel* lblConnect;
    QLabel* commLabel;
    quarwin::PortComboBox* cbCommPort;
    QLabel* Label1;
    QLabel* statusText;
    QProgressBar* statusBar;
    // The device the last run found, and where its log is once it ended.
    QLabel* deviceText;
    QLabel* logText;
    QLabel* newSN;
    QLineEdit* newSNstr;
    QPushButton* btnStart;
    QPushButton* btnClose;
    QMenuBar* MainMenu1;
    QTimer* timerEraseWarn;
    QTimer* timerStart;
    QTimer* timerConstructorErrors;
    // Tells the user that the working folder cannot be written.
    QTimer* timerWorkFolder;
    WebCheckTimer* tWebCheck;

    // Menus and their items.
    QMenu* File1;
    QAction* OpenFirmwareFile1;
    QAction* UpdateFirmware1;
    QAction* DumpFirmwareImage1;
    QAction* N1;
    QAction* Exit1;
    QMenu* Edit1;
    QAction* VerboseErrorFile1;
    QAction* VerifyRestoredSettings1;
    QAction* ForceFindAllCommPorts1;
    QAction* DontEraseData1;
    QAction* PromptforSerialNumber1;
    QAction* N4;
    QAction* BackUpSettings1;
    QAction* RestoreSettings1;
    QAction* DeviceHistory1;
    QAction* N3;
    QAction* Set1;
    QMenu* Help1;
    QAction* Help2;
    QAction* SendFeedbacktoQuarnel1;
    QAction* CheckforUpdates1;
    QAction* N2;
    QAction* About1;
    // The Dump command's key, live while its item is hidden.
    QShortcut* DumpShortcut;

    // The sensor menu's item of an entry of the sensor type table, or null.
    QAction* SensorItem(uint32_t choice) const;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Escape presses the cancel button.
    void reject() override;

private:
    QMessageBox::StandardButton RunMessageBox(const quarwin::MessageBoxRequest& request);
    QString RunFileDialog(const quarwin::FileDialogRequest& request);
    void BuildControls();
    void BuildHeader(QWidget* client, QBoxLayout* column);
    void BuildStatusArea(QWidget* client, QBoxLayout* column);
    void BuildButtons(QWidget* client, QBoxLayout* column);
    void BuildMenu();
    void BuildFileMenu();
    void BuildSettingsMenu();
    // An item for each sensor type the engine offers, in its order.
    void BuildSensorItems();
    void BuildHelpMenu();
    void ConnectMenu();
    // Update Firmware and the archive's runs: none starts while one runs.
    void EnableRunItems(bool enabled);
    void SetBusyCursor(bool busy);
    // Tells on each menu item that can be greyed what it does, or why it
    // is greyed now.
    void ExplainMenuItems();
    void ShowLogPath();

    // While a run goes the engine belongs to the run's thread: a command
    // that would touch it is refused (a ticked item keeps its tick), a timer
    // that would is put off until the run ended.
    bool RefusedDuringRun(QAction* item = nullptr);
    bool PostponedDuringRun(QTimer* timer);
    // A message of the window's own, logged by the engine when no run holds it.
    void TellFromWindow(const std::string& message, const std::string& title, int kind);

    QStringList arguments;
    // The engine talks to the window through the bridge, from whichever
    // thread it runs on; the run's thread is the last to go.
    quarwin::EngineBridge bridge{*this, *this};
    app::Engine engine;
    quarwin::RunThread run{*this};
    TfrmWeb* frmWeb = nullptr;
    std::map<uint32_t, QAction*> sensorItems;
    // The archive's dialogs (archive_dialogs.cpp); hooks answer them in tests.
    QString AskSerialNumber(const QString& title);
    int ChooseFromList(const QString& title, const QStringList& rows);
    void ShowText(const QString& title, const QString& text);
    // Without a stored port that is listed, the ports are asked what answers
    // on them (port_probe.cpp); the one port where something answered is
    // chosen when the answers come, unless the user chose one meanwhile or
    // a run began.
    void StartPortProbe();
    void ApplyPortProbe(const std::vector<app::PortProbe>& probes);
    // Waits for the probe to give the ports back, and drops its answers.
    void SettlePortProbe();
    std::jthread portProbe;
    bool portProbeApplies = false;

    QString applicationTitle;
    bool shown = false;
    bool busyCursor = false;
};
