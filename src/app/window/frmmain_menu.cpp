// The main window's menu: its items, and the commands they run.
#include "app/window/frmmain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>
#include <utility>

#include "app/productconfig.h"
#include "app/window/paragraphs.h"
#include "app/window/productpicture.h"
#include "diag/quarlog.h"
#include "image/catalogue.h"
#include "image/embedded_image.h"
#include "web/web.h"

using quarwin::FileDialogRequest;
using quarwin::Q;

namespace {

// File names go to the engine in the encoding of the file system.
std::string FilePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The maker's contact details for the help and about texts.
const char kPostalAddress[] =
    "Quarnel Devices, Inc\n"
    "1200 Example Industrial Way\n"
    "Anytown, ST 00000, USA\n";
// HelpText adds these lines after the postal address, each followed by a newline, and then the
// support e-mail and web site lines.
const char kTelephone1[] = "Telephone: +1 555-0142";
const char kTelephone2[] = "Toll free: +1 555-0143";
const char kFax[] = "Fax: +1 555-0144";
const char kCopyright[] = " 2003-2024 Quarnel Devices, Inc. All rights reserved.";

// A menu item, or separator, with the object name tests and styles find it by.
QAction* MenuItem(QMenu* menu, const char* name, const QString& caption) {
    // The new action is parented to the menu, which owns it. Callers keep the returned pointer in
    // a TfrmMain member so that later code can enable, hide or tick the item.
    QAction* a = menu->addAction(caption);
    // fromLatin1 is enough because every name passed in is a plain ASCII literal.
    a->setObjectName(QString::fromLatin1(name));
    return a;
}
QAction* MenuSeparator(QMenu* menu, const char* name) {
    // Separators are QActions too, so they take names and can be hidden like items (N3 is).
    QAction* a = menu->addSeparator();
    a->setObjectName(QString::fromLatin1(name));
    return a;
}

}  // namespace

// The File, Settings and Help menus are added in that order. BuildSensorItems must run after
// BuildSettingsMenu because it appends to Edit1, and ConnectMenu must run last because it connects
// to the actions the builders create.
void TfrmMain::BuildMenu() {
    MainMenu1 = new QMenuBar(this);
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    // This keeps the bar drawn inside the window rather than handed to a platform-wide menu bar.
    MainMenu1->setNativeMenuBar(false);
    BuildFileMenu();
    BuildSettingsMenu();
    BuildSensorItems();
    BuildHelpMenu();
    ConnectMenu();
}

void TfrmMain::BuildFileMenu() {
    File1 = MainMenu1->addMenu(QStringLiteral("&File"));
    File1->setObjectName(QStringLiteral("File1"));
    File1->setToolTipsVisible(true);
    OpenFirmwareFile1 = MenuItem(File1, "OpenFirmwareFile1", QStringLiteral("&Open Firmware File..."));
    OpenFirmwareFile1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    // The item starts disabled, and OpenFirmwareFile1Click returns while it is disabled, so Ctrl+O
    // does nothing until the item is enabled.
    OpenFirmwareFile1->setEnabled(false);
    UpdateFirmware1 = MenuItem(File1, "UpdateFirmware1", QStringLiteral("&Update Firmware"));
    UpdateFirmware1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    DumpFirmwareImage1 = MenuItem(File1, "DumpFirmwareImage1", QStringLiteral("&Dump Firmware Image..."));
    DumpFirmwareImage1->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_D));
    // Hidden from the start; ConnectMenu adds a separate QShortcut with the same keys so the
    // command can still be reached.
    DumpFirmwareImage1->setVisible(false);
    N1 = MenuSeparator(File1, "N1");
    Exit1 = MenuItem(File1, "Exit1", QStringLiteral("&Exit"));
    Exit1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

void TfrmMain::BuildSettingsMenu() {
    Edit1 = MainMenu1->addMenu(QStringLiteral("&Settings"));
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setToolTipsVisible(true);
    VerboseErrorFile1 = MenuItem(Edit1, "VerboseErrorFile1", QStringLiteral("&Verbose Error File"));
    VerboseErrorFile1->setCheckable(true);
    // Starts ticked and disabled. VerboseErrorFile1Click copies the tick into the verbose log
    // setting when the item is clicked.
    VerboseErrorFile1->setChecked(true);
    VerboseErrorFile1->setEnabled(false);
    ForceFindAllCommPorts1 =
        MenuItem(Edit1, "ForceFindAllCommPorts1", QStringLiteral("Force Find All &Comm Ports"));
    // Unticked by default, unlike VerifyRestoredSettings1, which starts ticked.
    ForceFindAllCommPorts1->setCheckable(true);
    VerifyRestoredSettings1 =
        MenuItem(Edit1, "VerifyRestoredSettings1", QStringLiteral("Verify Restored Settings"));
    VerifyRestoredSettings1->setCheckable(true);
    VerifyRestoredSettings1->setChecked(true);
    DontEraseData1 = MenuItem(Edit1, "DontEraseData1", QStringLiteral("&Don't Erase Data"));
    DontEraseData1->setCheckable(true);
    // Hidden and unticked from the start, like PromptforSerialNumber1 below.
    DontEraseData1->setVisible(false);
    PromptforSerialNumber1 =
        MenuItem(Edit1, "PromptforSerialNumber1", QStringLiteral("&Replace Serial Number"));
    PromptforSerialNumber1->setCheckable(true);
    PromptforSerialNumber1->setVisible(false);
    N4 = MenuSeparator(Edit1, "N4");
    BackUpSettings1 = MenuItem(Edit1, "BackUpSettings1", QStringLiteral("Back Up Settings"));
    RestoreSettings1 = MenuItem(Edit1, "RestoreSettings1", QStringLiteral("Restore Settings\u2026"));
    DeviceHistory1 = MenuItem(Edit1, "DeviceHistory1", QStringLiteral("Device History\u2026"));
    N3 = MenuSeparator(Edit1, "N3");
    // This separator and Set1 start hidden. Set1 is also disabled, so it only labels the sensor
    // items that BuildSensorItems appends after it.
    N3->setVisible(false);
    Set1 = MenuItem(Edit1, "Set1", QStringLiteral("Set Digital Sensor to:"));
    Set1->setVisible(false);
    Set1->setEnabled(false);
}

// Adds one checkable, hidden item for each offered sensor choice that has a row in kCaptions.
// Items follow the order of SensorTypeChoices, not the table's order. Offered choices with no row
// are skipped without any message.
void TfrmMain::BuildSensorItems() {
    struct SensorCaption {
        SensorType code;
        const char* name;
        const char* caption;
    };
    // A doubled && shows as one literal ampersand, because a single & marks the mnemonic in a Qt
    // caption; "WPX-1 && WPX-3" reads "WPX-1 & WPX-3".
    static const SensorCaption kCaptions[] = {
        {kSensorK7W, "K7W1", "K7W"},
        {kSensorK7V, "K7V1", "K7V"},
        {kSensorN4Q, "N4Q1", "N4Q"},
        {kSensorN4R, "N4R1", "N4R"},
        {kSensorFamilyWPX, "WPX11", "WPX-1 && WPX-3"},
        {kSensorDG9, "DG9D1", "DG9D"},
        {kSensorFamilyKLT, "KLT1", "KLT Family"},
        {kSensorFZ4, "FZ41", "FZ-4"},
        {kSensorFZ4R, "FZ4R1", "FZ-4R"},
        {kSensorHM5, "HM51", "HM-5"},
        {kSensorHM6, "HM61", "HM-6"},
        {kSensorFamilyNRX, "NRX1", "NRX Family"},
        {kSensorWN7, "WN71", "WN-7"},
        {kSensorPL8, "PL81", "PL-8"},
        {kSensorZephra3, "ZEPHRA31", "ZEPHRA 3"},
        {kSensorZephra9, "ZP90001", "ZEPHRA 9"},
        {kSensorFamilyOrbis5x, "OB5x00Family1", "ORBIS 5x Family"},
    };
    for (const app::SensorTypeChoice& choice : app::SensorTypeChoices()) {
        if (!choice.offered) continue;
        // A linear search, matching on the sensor code; the table has seventeen rows.
        const auto c = std::find_if(std::begin(kCaptions), std::end(kCaptions),
                                    [&](const SensorCaption& k) { return k.code == choice.code; });
        if (c == std::end(kCaptions)) continue;
        QAction* a = MenuItem(Edit1, c->name, QString::fromLatin1(c->caption));
        a->setCheckable(true);
        a->setVisible(false);
        // The code is copied out so the lambda captures a value, because choice is a loop
        // reference.
        const uint32_t code = choice.code;
        // The engine is told the new sensor type only when RefusedDuringRun lets the click
        // through. The item itself is passed so that check can act on it.
        connect(a, &QAction::triggered, this, [this, a, code] {
            if (!RefusedDuringRun(a)) engine.ChooseSensorType(code);
        });
        // The map is keyed by code, so a repeated code would replace the earlier pointer while
        // both actions stay in the menu.
        sensorItems[code] = a;
    }
}

void TfrmMain::BuildHelpMenu() {
    Help1 = MainMenu1->addMenu(QStringLiteral("&Help"));
    Help1->setObjectName(QStringLiteral("Help1"));
    Help2 = MenuItem(Help1, "Help2", QStringLiteral("&Help"));
    // F1 works while the window has focus, even when the menu is closed.
    Help2->setShortcut(QKeySequence(Qt::Key_F1));
    SendFeedbacktoQuarnel1 =
        MenuItem(Help1, "SendFeedbacktoQuarnel1", QStringLiteral("Send Feedback to VORTA..."));
    CheckforUpdates1 =
        MenuItem(Help1, "CheckforUpdates1", QStringLiteral("Check for Newer Firmware Version"));
    N2 = MenuSeparator(Help1, "N2");
    About1 = MenuItem(Help1, "About1", QStringLiteral("&About..."));
}

// For checkable items, triggered is emitted after the check state has changed, so each handler
// reads isChecked to get the new value.
void TfrmMain::ConnectMenu() {
    connect(OpenFirmwareFile1, &QAction::triggered, this, &TfrmMain::OpenFirmwareFile1Click);
    connect(UpdateFirmware1, &QAction::triggered, this, &TfrmMain::UpdateFirmware1Click);
    connect(DumpFirmwareImage1, &QAction::triggered, this, &TfrmMain::DumpFirmwareImage1Click);
    connect(Exit1, &QAction::triggered, this, &TfrmMain::Exit1Click);
    connect(VerboseErrorFile1, &QAction::triggered, this, &TfrmMain::VerboseErrorFile1Click);
    connect(ForceFindAllCommPorts1, &QAction::triggered, this, &TfrmMain::ForceFindAllCommPorts1Click);
    connect(VerifyRestoredSettings1, &QAction::triggered, this, &TfrmMain::VerifyRestoredSettings1Click);
    connect(DontEraseData1, &QAction::triggered, this, &TfrmMain::DontEraseData1Click);
    connect(PromptforSerialNumber1, &QAction::triggered, this, &TfrmMain::PromptforSerialNumber1Click);
    connect(Help2, &QAction::triggered, this, &TfrmMain::Help2Click);
    connect(About1, &QAction::triggered, this, &TfrmMain::About1Click);
    connect(SendFeedbacktoQuarnel1, &QAction::triggered, this, &TfrmMain::SendFeedbacktoQuarnel1Click);
    connect(CheckforUpdates1, &QAction::triggered, this, &TfrmMain::CheckforUpdates1Click);
    connect(BackUpSettings1, &QAction::triggered, this, &TfrmMain::BackUpSettings1Click);
    connect(RestoreSettings1, &QAction::triggered, this, &TfrmMain::RestoreSettings1Click);
    connect(DeviceHistory1, &QAction::triggered, this, &TfrmMain::DeviceHistory1Click);

    // A hidden item's own shortcut is dead, so the dump key has its own.
    DumpShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_D), this);
    DumpShortcut->setObjectName(QStringLiteral("DumpShortcut"));
    // Both the hidden item and this shortcut end in DumpFirmwareImage1Click. That handler does not
    // test the item's enabled or visible state, so the keys work while the item is hidden.
    connect(DumpShortcut, &QShortcut::activated, this, &TfrmMain::DumpFirmwareImage1Click);
}

// --- menu commands ---------------------------------------------------------

void TfrmMain::OpenFirmwareFile1Click() {
    // The explicit enabled test also covers direct calls, since a disabled action emits no
    // triggered signal of its own.
    if (!OpenFirmwareFile1->isEnabled() || RefusedDuringRun()) return;
    FileDialogRequest request;
    request.title = QStringLiteral("Please select a firmware file");
    request.filter = QStringLiteral("Firmware File (*.txt);;Any File (*)");
    request.defaultSuffix = QStringLiteral("txt");
    request.directory = QDir::currentPath();
    // An empty path means the dialog was dismissed, so nothing reaches the engine.
    const QString path = RunFileDialog(request);
    if (path.isEmpty()) return;
    // The engine receives the path bytes in the file system's encoding.
    engine.OpenFirmwareFile(FilePath(path));
}

void TfrmMain::DumpFirmwareImage1Click() {
    if (RefusedDuringRun()) return;
    FileDialogRequest request;
    request.title = QStringLiteral("Save Firmware Image");
    request.defaultSuffix = QStringLiteral("txt");
    request.directory = QDir::currentPath();
    // With save set and no filter, the dialog asks for a new file name; the suffix "txt" is the
    // default.
    request.save = true;
    const QString path = RunFileDialog(request);
    if (path.isEmpty()) return;
    engine.DumpFirmwareImage(FilePath(path));
}

void TfrmMain::VerboseErrorFile1Click() {
    if (RefusedDuringRun(VerboseErrorFile1)) return;
    app::AppState& s = engine.State();
    // The state is updated even when no log exists; the level is changed only when engine.Log()
    // returns one.
    s.verboseLog = VerboseErrorFile1->isChecked();
    if (QuarLog* log = engine.Log()) log->SetLevel(s.verboseLog ? kVerboseLogLevel : kQuietLogLevel);
}

void TfrmMain::ForceFindAllCommPorts1Click() {
    if (RefusedDuringRun(ForceFindAllCommPorts1)) return;
    engine.State().forceFindAll = ForceFindAllCommPorts1->isChecked();
}

void TfrmMain::VerifyRestoredSettings1Click() {
    if (RefusedDuringRun(VerifyRestoredSettings1)) return;
    engine.State().verifySettings = VerifyRestoredSettings1->isChecked();
}

void TfrmMain::DontEraseData1Click() {
    if (RefusedDuringRun(DontEraseData1)) return;
    engine.State().dontEraseData = DontEraseData1->isChecked();
}

void TfrmMain::PromptforSerialNumber1Click() {
    if (RefusedDuringRun(PromptforSerialNumber1)) return;
    const bool ticked = PromptforSerialNumber1->isChecked();
    engine.State().replaceSerialNumber = ticked;
    // The serial number entry is shown or hidden in step with the tick, after the state is set.
    ShowSerialNumberEntry(ticked);
}

// The text is built from the state's caption and device name. The data-erase warning is added only
// when DeviceTypeErasesWarning accepts embeddedDeviceType, and Step 1 is worded for serial only or
// for USB or serial, depending on digitalSensorBuild.
QString TfrmMain::HelpText() const {
    const app::AppState& s = engine.State();
    const QString caption = Q(s.caption);
    const QString device = Q(s.deviceName);
    QString t = QStringLiteral("The ") + caption +
                QStringLiteral(" replaces the firmware that operates your ") + device + QStringLiteral(". ");
    t += QStringLiteral("Following the simple steps will help ensure a successful update.\n\n");
    if (DeviceTypeErasesWarning(embeddedDeviceType)) {
        t += QStringLiteral("WARNING: Updating the firmware in your ") + device +
             QStringLiteral(" will erase any stored measurement data. ");
        t += QStringLiteral("Please download any measurement data stored in your ") + device +
             QStringLiteral(" that you want to save.\n\n");
    }
    t += QStringLiteral("Before beginning these steps, please make sure your instrument is powered on.\n\n");
    if (engine.Config().digitalSensorBuild)
        t += QStringLiteral("Step 1. Connect your Sendra and ") + device +
             QStringLiteral(" to an available serial communication port on your computer.\n\n");
    else
        t += QStringLiteral("Step 1. Connect your ") + device +
             QStringLiteral(" to an available USB or serial communication port on your computer.\n\n");
    t += QStringLiteral("Step 2. Select the correct port from the Comm Port control.\n\n");
    t += QStringLiteral(
        "Step 3. Click the \"Start\" button. The updater shows progress in the Status area.\n\n");
    t += QStringLiteral("WARNING: Do not disconnect your ") + device +
         QStringLiteral(" from the computer while the updater is running. ");
    t += QStringLiteral("An incomplete firmware update could leave your ") + device +
         QStringLiteral(" unusable.\n\n");
    t += QStringLiteral("WARNING: Do not quit the ") + device +
         QStringLiteral(" Firmware Updater while the updater is running. ");
    t += QStringLiteral("An incomplete firmware update could leave your ") + device +
         QStringLiteral(" unusable.\n\n");
    t += QStringLiteral("Step 4. Once the update is complete, you can disconnect your ") + device +
         QStringLiteral(" from the computer. ");
    t += QStringLiteral("Please verify your ") + device + QStringLiteral(" configuration is correct. ");
    t += QStringLiteral("Enjoy using the updated firmware version.\n\n");
    t += QStringLiteral("If you have trouble with this ") + device +
         QStringLiteral(" Firmware Updater, Please contact VORTA or ");
    t += QStringLiteral("an authorized VORTA Group Distributor for help:\n\n");
    // The address text ends in a newline, so the telephone lines start on their own line.
    t += QString::fromLatin1(kPostalAddress);
    t += QString::fromLatin1(kTelephone1) + QLatin1Char('\n') + QString::fromLatin1(kTelephone2) +
         QLatin1Char('\n') + QString::fromLatin1(kFax) + QLatin1Char('\n') + QStringLiteral("E-mail: ") +
         QString::fromLatin1(kSupportEmail) + QLatin1Char('\n') + QStringLiteral("Web: ") +
         QString::fromLatin1(kSupportWebSite);
    return t;
}

// When QUARBSL_VERSION is not defined, version is empty and the engine line ends after "version ".
QString TfrmMain::AboutText() const {
#ifdef QUARBSL_VERSION
    const QString version = QStringLiteral(QUARBSL_VERSION);
#else
    const QString version;
#endif
    return QStringLiteral("Firmware Updater for Linux\n\n") + QStringLiteral("QuarBSL Engine version ") +
           version + QStringLiteral("\nCommunication Protocol version ") +
           QString::fromLatin1(product::kProtocolVersion) + QStringLiteral("\n\n") + QChar(169) +
           QString::fromLatin1(kCopyright);
}

// toStdString hands the text over as UTF-8.
void TfrmMain::Help2Click() { TellFromWindow(HelpText().toStdString(), "Help", app::kMsgPlain); }

void TfrmMain::About1Click() {
    // The dialog title is built from the device name, for example "About X Firmware Updater".
    TellFromWindow(AboutText().toStdString(), "About " + engine.State().deviceName + " Firmware Updater",
                   app::kMsgInformation);
}

void TfrmMain::SendFeedbacktoQuarnel1Click() {
    const app::AppState& s = engine.State();
    // The values are positional, so their order must match the field order of WEB_FORM_INFO_TYPE:
    // caption, user text, two empty fields, support e-mail, log path, previous log path, an empty
    // field and the program's directory.
    const WEB_FORM_INFO_TYPE info{
        Q(s.caption), userText2->text(), QString(), QString(), QString::fromLatin1(kSupportEmail),
        QFile::decodeName(QByteArray::fromStdString(s.errorsFileName)),
        // the log before the current one, when it was rotated
        s.errorsFileName.empty()
            ? QString()
            : QFile::decodeName(QByteArray::fromStdString(PreviousLogName(s.errorsFileName))),
        QString(), QCoreApplication::applicationDirPath()};
    // The feedback form also receives the engine's log and the window title.
    frmWeb->LaunchFeedback(info, engine.Log(), windowTitle());
}

void TfrmMain::CheckforUpdates1Click() {
    const app::AppState& s = engine.State();
    // The target version is converted to unsigned, and the third argument is false for this
    // menu-started check.
    frmWeb->CheckVersion(static_cast<unsigned>(s.targetVersion), Q(s.versionFinderPath), false,
                         Q(s.deviceName) + QStringLiteral(" Firmware Updater"));
}
