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

namespace quarwin {

namespace {

// The scrolling window's size when the screen has room for it.
constexpr QSize kScrollingDialogSize(560, 460);

std::unique_ptr<QDialog> MakeScrollingDialog(const MessageBoxRequest& request, QWidget* parent) {
    auto dialog = std::make_unique<QDialog>(parent);
    dialog->setObjectName(QStringLiteral("scrollingMessage"));
    dialog->setWindowTitle(request.title);
    auto* text = new QPlainTextEdit(request.text, dialog.get());
    text->setObjectName(QStringLiteral("scrollingText"));
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, dialog.get());
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog.get(), &QDialog::accept);
    auto* layout = new QVBoxLayout(dialog.get());
    layout->addWidget(text, 1);
    layout->addWidget(buttons);
    QSize size = kScrollingDialogSize;
    if (QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen()) {
        // Room left for the window's frame and title bar.
        const QSize room = screen->availableGeometry().size() * 4 / 5;
        size = size.boundedTo(room);
        dialog->setMaximumSize(screen->availableGeometry().size());
    }
    dialog->resize(size);
    return dialog;
}

}  // namespace

std::unique_ptr<QDialog> MakeMessageDialog(const MessageBoxRequest& request, QWidget* parent) {
    if (request.scrolls) return MakeScrollingDialog(request, parent);
    auto box = std::make_unique<QMessageBox>(request.icon, request.title, Paragraphs(request.text),
                                             request.buttons, parent);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(request.defaultButton);
    if (request.stayOnTop) box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    return box;
}

void PortComboBox::showPopup() {
    if (aboutToOpen) aboutToOpen();
    QComboBox::showPopup();
}

}  // namespace quarwin

using quarwin::FileDialogRequest;
using quarwin::MessageBoxRequest;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// File names go to the engine in the encoding of the file system.
std::string FilePath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The maker's contact details for the help and about texts.
const char kPostalAddress[] =
    "Quarnel Devices, Inc\n"
    "1200 Example Industrial Way\n"
    "Anytown, ST 00000, USA\n";
const char kTelephone1[] = "Telephone: +1 555-0142";
const char kTelephone2[] = "Toll free: +1 555-0143";
const char kFax[] = "Fax: +1 555-0144";
const char kCopyright[] = " 2003-2024 Quarnel Devices, Inc. All rights reserved.";

// A plain-text label. A wrapped label takes the width the layout gives it
// and grows downwards; the others ask for the width of their text.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, bool bold = false,
                  bool wrap = false) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (bold) {
        QFont f = label->font();
        f.setBold(true);
        label->setFont(f);
    }
    if (wrap) {
        label->setWordWrap(true);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    return label;
}

// Keeps a label's room when it is hidden, so the window does not move.
void KeepRoom(QWidget* widget) {
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
}

// Room for this many lines of a label's font.
void ReserveLines(QLabel* label, int lines) {
    label->setMinimumHeight(label->fontMetrics().lineSpacing() * lines);
}

}  // namespace

TfrmMain::TfrmMain(QStringList args, QWidget* parent)
    : QDialog(parent), arguments(std::move(args)), engine(bridge) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(QPixmap::fromImage(quarwin::ProductPicture(48))));
    setSizeGripEnabled(false);

    BuildMenu();
    BuildControls();

    timerEraseWarn = new QTimer(this);
    timerEraseWarn->setObjectName(QStringLiteral("timerEraseWarn"));
    timerEraseWarn->setSingleShot(true);
    timerEraseWarn->setInterval(500);
    connect(timerEraseWarn, &QTimer::timeout, this, &TfrmMain::timerEraseWarnTimer);

    timerStart = new QTimer(this);
    timerStart->setObjectName(QStringLiteral("timerStart"));
    timerStart->setSingleShot(true);
    timerStart->setInterval(100);
    connect(timerStart, &QTimer::timeout, this, &TfrmMain::timerStartTimer);

    timerWorkFolder = new QTimer(this);
    timerWorkFolder->setObjectName(QStringLiteral("timerWorkFolder"));
    timerWorkFolder->setSingleShot(true);
    timerWorkFolder->setInterval(100);
    connect(timerWorkFolder, &QTimer::timeout, this, &TfrmMain::timerWorkFolderTimer);

    timerConstructorErrors = new QTimer(this);
    timerConstructorErrors->setObjectName(QStringLiteral("timerConstructorErrors"));
    timerConstructorErrors->setSingleShot(true);
    timerConstructorErrors->setInterval(100);
    connect(timerConstructorErrors, &QTimer::timeout, this, &TfrmMain::timerConstructorErrorsTimer);

    // The web window comes after the main window and stays until the end.
    frmWeb = new TfrmWeb(this);
    tWebCheck = new WebCheckTimer(
        frmWeb,
        [this] {
            const app::AppState& s = engine.State();
            return WebCheckInputs{static_cast<unsigned>(s.targetVersion), Q(s.versionFinderPath),
                                  Q(s.deviceName) + QStringLiteral(" Firmware Updater")};
        },
        this);
    tWebCheck->setObjectName(QStringLiteral("tWebCheck"));
}

TfrmMain::~TfrmMain() {
    // A run still going stops at its next safe point; a question it waits
    // on is answered Cancel.
    bridge.Close();
    run.Join();
    if (busyCursor) QApplication::restoreOverrideCursor();
}

void TfrmMain::BuildMenu() {
    MainMenu1 = new QMenuBar(this);
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    MainMenu1->setNativeMenuBar(false);

    auto item = [](QMenu* menu, const char* name, const QString& caption) {
        QAction* a = menu->addAction(caption);
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    auto separator = [](QMenu* menu, const char* name) {
        QAction* a = menu->addSeparator();
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };

    File1 = MainMenu1->addMenu(QStringLiteral("&File"));
    File1->setObjectName(QStringLiteral("File1"));
    File1->setToolTipsVisible(true);
    OpenFirmwareFile1 = item(File1, "OpenFirmwareFile1", QStringLiteral("&Open Firmware File..."));
    OpenFirmwareFile1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    OpenFirmwareFile1->setEnabled(false);
    UpdateFirmware1 = item(File1, "UpdateFirmware1", QStringLiteral("&Update Firmware"));
    UpdateFirmware1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    DumpFirmwareImage1 = item(File1, "DumpFirmwareImage1", QStringLiteral("&Dump Firmware Image..."));
    DumpFirmwareImage1->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_D));
    DumpFirmwareImage1->setVisible(false);
    N1 = separator(File1, "N1");
    Exit1 = item(File1, "Exit1", QStringLiteral("&Exit"));
    Exit1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    Edit1 = MainMenu1->addMenu(QStringLiteral("&Settings"));
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setToolTipsVisible(true);
    VerboseErrorFile1 = item(Edit1, "VerboseErrorFile1", QStringLiteral("&Verbose Error File"));
    VerboseErrorFile1->setCheckable(true);
    VerboseErrorFile1->setChecked(true);
    VerboseErrorFile1->setEnabled(false);
    ForceFindAllCommPorts1 =
        item(Edit1, "ForceFindAllCommPorts1", QStringLiteral("Force Find All &Comm Ports"));
    ForceFindAllCommPorts1->setCheckable(true);
    VerifyRestoredSettings1 =
        item(Edit1, "VerifyRestoredSettings1", QStringLiteral("Verify Restored Settings"));
    VerifyRestoredSettings1->setCheckable(true);
    VerifyRestoredSettings1->setChecked(true);
    DontEraseData1 = item(Edit1, "DontEraseData1", QStringLiteral("&Don't Erase Data"));
    DontEraseData1->setCheckable(true);
    DontEraseData1->setVisible(false);
    PromptforSerialNumber1 = item(Edit1, "PromptforSerialNumber1", QStringLiteral("&Replace Serial Number"));
    PromptforSerialNumber1->setCheckable(true);
    PromptforSerialNumber1->setVisible(false);
    N4 = separator(Edit1, "N4");
    BackUpSettings1 = item(Edit1, "BackUpSettings1", QStringLiteral("Back Up Settings"));
    RestoreSettings1 = item(Edit1, "RestoreSettings1", QStringLiteral("Restore Settings\u2026"));
    DeviceHistory1 = item(Edit1, "DeviceHistory1", QStringLiteral("Device History\u2026"));
    N3 = separator(Edit1, "N3");
    N3->setVisible(false);
    Set1 = item(Edit1, "Set1", QStringLiteral("Set Digital Sensor to:"));
    Set1->setVisible(false);
    Set1->setEnabled(false);

    // The sensor menu: an item for each sensor type the engine offers, in
    // its order.
    struct SensorCaption {
        SensorType code;
        const char* name;
        const char* caption;
    };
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
        const auto c = std::find_if(std::begin(kCaptions), std::end(kCaptions),
                                    [&](const SensorCaption& k) { return k.code == choice.code; });
        if (c == std::end(kCaptions)) continue;
        QAction* a = item(Edit1, c->name, QString::fromLatin1(c->caption));
        a->setCheckable(true);
        a->setVisible(false);
        const uint32_t code = choice.code;
        connect(a, &QAction::triggered, this, [this, a, code] {
            if (!RefusedDuringRun(a)) engine.ChooseSensorType(code);
        });
        sensorItems[code] = a;
    }

    Help1 = MainMenu1->addMenu(QStringLiteral("&Help"));
    Help1->setObjectName(QStringLiteral("Help1"));
    Help2 = item(Help1, "Help2", QStringLiteral("&Help"));
    Help2->setShortcut(QKeySequence(Qt::Key_F1));
    SendFeedbacktoQuarnel1 =
        item(Help1, "SendFeedbacktoQuarnel1", QStringLiteral("Send Feedback to VORTA..."));
    CheckforUpdates1 = item(Help1, "CheckforUpdates1", QStringLiteral("Check for Newer Firmware Version"));
    N2 = separator(Help1, "N2");
    About1 = item(Help1, "About1", QStringLiteral("&About..."));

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
    connect(DumpShortcut, &QShortcut::activated, this, &TfrmMain::DumpFirmwareImage1Click);
}

void TfrmMain::BuildControls() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setMenuBar(MainMenu1);
    // The window takes the size its texts need, never less than the client
    // area's own, and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("clientArea"));
    client->setMinimumSize(quarwin::kClientWidth, quarwin::kClientHeight);
    layout->addWidget(client);

    auto* column = new QVBoxLayout(client);
    column->setContentsMargins(quarwin::kMargin, quarwin::kMargin, quarwin::kMargin, quarwin::kMargin);
    column->setSpacing(quarwin::kSpacing);
    const int gap = fontMetrics().lineSpacing() / 2;

    BuildHeader(client, column);
    column->addSpacing(gap);

    lblConnect = MakeLabel(client, "lblConnect", QStringLiteral("Connect instrument to computer comm port."),
                           true, true);
    ReserveLines(lblConnect, 2);
    column->addWidget(lblConnect);

    commLabel = MakeLabel(client, "commLabel", QStringLiteral("Use computer comm port:"));
    column->addWidget(commLabel);
    cbCommPort = new quarwin::PortComboBox(client);
    cbCommPort->setObjectName(QStringLiteral("cbCommPort"));
    cbCommPort->setEditable(false);
    cbCommPort->setToolTip(QStringLiteral("Pick your comm port from this list."));
    cbCommPort->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    {
        QFont f = cbCommPort->font();
        f.setBold(true);
        cbCommPort->setFont(f);
    }
    cbCommPort->aboutToOpen = [this] { cbCommPortDropDown(); };
    connect(cbCommPort, &QComboBox::activated, this, &TfrmMain::cbCommPortChange);
    column->addWidget(cbCommPort);
    column->addSpacing(gap);

    BuildStatusArea(client, column);
    column->addStretch(1);
    BuildButtons(client, column);
}

void TfrmMain::BuildHeader(QWidget* client, QBoxLayout* column) {
    Image1 = new QLabel(client);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setFixedSize(quarwin::kPictureSize, quarwin::kPictureSize);
    Image1->setPixmap(QPixmap::fromImage(quarwin::ProductPicture(quarwin::kPictureSize)));

    // The first line is never broken, so no word of it stands alone above
    // the image label.
    userText1 = MakeLabel(client, "userText1", QStringLiteral("This utility updates instrument firmware to"));
    userText2 = MakeLabel(client, "userText2", QStringLiteral("Instrument x.yy"), true, true);

    auto* lines = new QVBoxLayout;
    lines->setSpacing(quarwin::kSpacing);
    lines->addWidget(userText1);
    lines->addWidget(userText2);
    lines->addStretch(1);
    auto* header = new QHBoxLayout;
    header->setSpacing(quarwin::kMargin);
    header->addWidget(Image1, 0, Qt::AlignTop);
    header->addLayout(lines, 1);
    column->addLayout(header);
}

void TfrmMain::BuildStatusArea(QWidget* client, QBoxLayout* column) {
    Label1 = MakeLabel(client, "Label1", QStringLiteral("Status:"), true);
    // Two lines: room for the account of a failed update.
    statusText = MakeLabel(client, "statusText", QString(), false, true);
    ReserveLines(statusText, 2);
    KeepRoom(statusText);
    statusText->setVisible(false);
    auto* status = new QHBoxLayout;
    status->setSpacing(quarwin::kMargin);
    status->addWidget(Label1, 0, Qt::AlignTop);
    status->addWidget(statusText, 1);
    column->addLayout(status);

    statusBar = new QProgressBar(client);
    statusBar->setObjectName(QStringLiteral("statusBar"));
    statusBar->setRange(0, 100);
    statusBar->setValue(0);
    statusBar->setTextVisible(true);
    statusBar->setFormat(QStringLiteral("%p%"));
    column->addWidget(statusBar);

    // Two lines for the device from the start, so that the window keeps its
    // size when one is found; the log's path is known at start-up.
    deviceText = MakeLabel(client, "deviceText", QStringLiteral("Device: none found yet"), false, true);
    ReserveLines(deviceText, 2);
    column->addWidget(deviceText);
    logText = MakeLabel(client, "logText", QString(), false, true);
    logText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(logText);

    newSN = MakeLabel(client, "newSN", QStringLiteral("New Serial Number"));
    KeepRoom(newSN);
    newSN->setVisible(false);
    newSNstr = new QLineEdit(client);
    newSNstr->setObjectName(QStringLiteral("newSNstr"));
    newSNstr->setMaxLength(static_cast<int>(app::kMaxSerialNumberLength));
    // Room for the longest serial number the box takes.
    newSNstr->setMinimumWidth(newSNstr->fontMetrics().horizontalAdvance(QString(16, QLatin1Char('W'))));
    KeepRoom(newSNstr);
    newSNstr->setVisible(false);
    auto* serial = new QHBoxLayout;
    serial->setSpacing(quarwin::kMargin);
    serial->addWidget(newSN);
    serial->addWidget(newSNstr);
    serial->addStretch(1);
    column->addLayout(serial);
}

void TfrmMain::BuildButtons(QWidget* client, QBoxLayout* column) {
    btnStart = new QPushButton(QStringLiteral("Start"), client);
    btnStart->setObjectName(QStringLiteral("btnStart"));
    btnStart->setDefault(true);
    connect(btnStart, &QPushButton::clicked, this, &TfrmMain::btnStartClick);

    btnClose = new QPushButton(QStringLiteral("Close"), client);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    connect(btnClose, &QPushButton::clicked, this, &TfrmMain::btnCloseClick);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(quarwin::kMargin + quarwin::kSpacing);
    buttons->addStretch(1);
    for (QPushButton* b : {btnStart, btnClose}) {
        b->setMinimumWidth(quarwin::kButtonWidth);
        buttons->addWidget(b);
    }
    column->addLayout(buttons);
}

QAction* TfrmMain::SensorItem(uint32_t choice) const {
    auto found = sensorItems.find(choice);
    return found == sensorItems.end() ? nullptr : found->second;
}

void TfrmMain::EnableRunItems(bool enabled) {
    for (QAction* a : {UpdateFirmware1, BackUpSettings1, RestoreSettings1}) a->setEnabled(enabled);
}

// --- start-up and close ----------------------------------------------------

void TfrmMain::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (shown || event->spontaneous()) return;
    shown = true;
    FormShow();
    // Centred with the size that start-up's texts gave the window.
    layout()->activate();
    if (QScreen* s = screen()) {
        const QRect area = s->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

void TfrmMain::FormShow() {
    app::StartupOptions options;
    for (const QString& a : arguments) options.arguments.push_back(a.toStdString());
    QSettings settings(QString::fromLatin1(quarwin::kOrganization),
                       QString::fromLatin1(quarwin::kApplication));
    options.forceFindAll = settings.contains(QStringLiteral("FindAllComms")) &&
                           settings.value(QStringLiteral("FindAllComms")).toBool();
    options.verifySettings = settings.value(QStringLiteral("VerifySettings"), true).toBool();
    options.haveSavedPort = settings.contains(QStringLiteral("CommPort"));
    if (options.haveSavedPort)
        options.savedPortName = settings.value(QStringLiteral("CommPort")).toString().toStdString();
    engine.Open(options);
    ShowLogPath();
    ExplainMenuItems();
    // What start-up found is told once the window is up; the version check
    // waits for the data-erase warning.
    const app::StartupNotices notices = engine.Notices();
    if (notices.dataErase)
        timerEraseWarn->start();
    else
        tWebCheck->Arm();
    if (notices.launchError) timerConstructorErrors->start();
    if (notices.workFolder) timerWorkFolder->start();
}

void TfrmMain::FormClose() {
    const app::AppState& s = engine.State();
    QSettings settings(QString::fromLatin1(quarwin::kOrganization),
                       QString::fromLatin1(quarwin::kApplication));
    settings.setValue(QStringLiteral("FindAllComms"), s.forceFindAll);
    settings.setValue(QStringLiteral("VerboseLog"), s.verboseLog);
    settings.setValue(QStringLiteral("VerifySettings"), s.verifySettings);
    settings.setValue(QStringLiteral("CommPort"), Q(s.selectedPortName));
    settings.sync();
}

bool TfrmMain::ConfirmQuit() {
    const app::AppState& s = engine.State();
    if (run.Running()) {
        const QString device = Q(s.deviceName);
        MessageBoxRequest request;
        request.title = QStringLiteral("Don't Quit Now!");
        request.text = QStringLiteral("The ") + Q(s.caption) + QStringLiteral(" is updating your ") + device +
                       QStringLiteral("! This process should NOT be interrupted.\n\nYour ") + device +
                       QStringLiteral(
                           " may be unusable or have missing settings until you complete the "
                           "firmware update process.\n\nClick OK to continue updating your ") +
                       device + QStringLiteral(".");
        request.icon = QMessageBox::Warning;
        RunMessageBox(request);
        return false;
    }
    engine.State().keepGoing = false;
    return true;
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    if (!ConfirmQuit()) {
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
}

void TfrmMain::reject() {
    if (btnClose->isEnabled() && btnClose->isVisible()) btnClose->click();
}

void TfrmMain::btnCloseClick() { close(); }

void TfrmMain::Exit1Click() { close(); }

// --- buttons, port list, timers --------------------------------------------

void TfrmMain::StartRun() {
    if (RefusedDuringRun()) return;
    btnStart->setEnabled(false);
    btnClose->setEnabled(false);
    EnableRunItems(false);
    ExplainMenuItems();
    timerStart->start();
}

void TfrmMain::btnStartClick() { StartRun(); }

void TfrmMain::UpdateFirmware1Click() { StartRun(); }

void TfrmMain::cbCommPortDropDown() {
    if (!RefusedDuringRun()) engine.RefreshPorts();
}

void TfrmMain::cbCommPortChange(int index) {
    if (!RefusedDuringRun()) engine.SelectPort(index);
}

void TfrmMain::timerStartTimer() {
    timerStart->stop();
    if (run.Running()) return;
    // Loading another image while this one is being written would pull the
    // image out from under the transfer.
    const bool openEnabled = OpenFirmwareFile1->isEnabled();
    OpenFirmwareFile1->setEnabled(false);
    engine.State().newSerialNumber = newSNstr->text().toStdString();
    ExplainMenuItems();
    run.Start([this] { engine.Run(); },
              [this, openEnabled] {
                  // Start and Update Firmware update; the archive's items choose otherwise each time.
                  engine.SetRunKind(app::RunKind::Update);
                  OpenFirmwareFile1->setEnabled(openEnabled);
                  ExplainMenuItems();
              });
}

bool TfrmMain::RunGoing() const { return run.Running() || timerStart->isActive(); }

bool TfrmMain::RefusedDuringRun(QAction* item) {
    if (!run.Running()) return false;
    if (item && item->isCheckable()) item->setChecked(!item->isChecked());
    return true;
}

bool TfrmMain::PostponedDuringRun(QTimer* timer) {
    if (!run.Running()) return false;
    timer->start();
    return true;
}

void TfrmMain::TellFromWindow(const std::string& message, const std::string& title, int kind) {
    if (run.Running())
        Tell({title, message, kind});
    else
        engine.TellUser(message, title, kind);
}

void TfrmMain::ShowLogPath() {
    const std::string& path = engine.State().errorsFileName;
    if (path.empty()) return;
    logText->setText(QStringLiteral("Log: ") + QFile::decodeName(QByteArray::fromStdString(path)));
}

void TfrmMain::ReportDevice(const app::DeviceFacts& facts) {
    QString text = QStringLiteral("Device: ") + Q(facts.device.empty() ? "unknown" : facts.device);
    if (!facts.serialNumber.empty()) text += QStringLiteral(", serial number ") + Q(facts.serialNumber);
    if (!facts.firmwareBefore.empty()) text += QStringLiteral(", firmware ") + Q(facts.firmwareBefore);
    if (!facts.firmwareAfter.empty()) text += QStringLiteral(" -> ") + Q(facts.firmwareAfter);
    deviceText->setText(text);
}

void TfrmMain::Terminate() {
    bridge.RequestStop();
    FormClose();
    QCoreApplication::quit();
}

void TfrmMain::ExplainMenuItems() {
    const app::AppState& s = engine.State();
    const QString running = QStringLiteral("Not while an update runs.");
    struct Hint {
        QAction* item;
        QString enabled;
        QString disabled;
    };
    const Hint hints[] = {
        {OpenFirmwareFile1,
         QStringLiteral("Load a TI-Text firmware file to write instead of the carried one."),
         s.repMode || s.factoryMode
             ? running
             : QStringLiteral("Start the program with -rep or -factory to load another firmware file.")},
        {UpdateFirmware1, QStringLiteral("Update the device on the chosen port, as Start does."),
         s.portCount > 0
             ? running
             : QStringLiteral("No comm port was found: connect the device, then open the port list.")},
        {VerboseErrorFile1, QString(),
         QStringLiteral("The log always records every step of a run; it cannot be turned off.")},
    };
    for (const Hint& h : hints) {
        const QString& text = h.item->isEnabled() ? h.enabled : h.disabled;
        h.item->setToolTip(text.isEmpty() ? h.item->text().remove(QLatin1Char('&')) : text);
        h.item->setStatusTip(text);
    }
}

void TfrmMain::timerEraseWarnTimer() {
    timerEraseWarn->stop();
    if (PostponedDuringRun(timerEraseWarn)) return;
    engine.WarnDataErase();
    tWebCheck->Arm();
}

void TfrmMain::timerConstructorErrorsTimer() {
    timerConstructorErrors->stop();
    if (PostponedDuringRun(timerConstructorErrors)) return;
    if (!engine.TellLaunchError()) close();
}

void TfrmMain::timerWorkFolderTimer() {
    timerWorkFolder->stop();
    if (PostponedDuringRun(timerWorkFolder)) return;
    if (!engine.TellWorkFolderProblem()) close();
}

// --- menu commands ---------------------------------------------------------

void TfrmMain::OpenFirmwareFile1Click() {
    if (!OpenFirmwareFile1->isEnabled() || RefusedDuringRun()) return;
    FileDialogRequest request;
    request.title = QStringLiteral("Please select a firmware file");
    request.filter = QStringLiteral("Firmware File (*.txt);;Any File (*)");
    request.defaultSuffix = QStringLiteral("txt");
    request.directory = QDir::currentPath();
    const QString path = RunFileDialog(request);
    if (path.isEmpty()) return;
    engine.OpenFirmwareFile(FilePath(path));
}

void TfrmMain::DumpFirmwareImage1Click() {
    if (RefusedDuringRun()) return;
    FileDialogRequest request;
    request.title = QStringLiteral("Save Firmware Image");
    request.defaultSuffix = QStringLiteral("txt");
    request.directory = QDir::currentPath();
    request.save = true;
    const QString path = RunFileDialog(request);
    if (path.isEmpty()) return;
    engine.DumpFirmwareImage(FilePath(path));
}

void TfrmMain::VerboseErrorFile1Click() {
    if (RefusedDuringRun(VerboseErrorFile1)) return;
    app::AppState& s = engine.State();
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
    ShowSerialNumberEntry(ticked);
}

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
    t += QString::fromLatin1(kPostalAddress);
    t += QString::fromLatin1(kTelephone1) + QLatin1Char('\n') + QString::fromLatin1(kTelephone2) +
         QLatin1Char('\n') + QString::fromLatin1(kFax) + QLatin1Char('\n') + QStringLiteral("E-mail: ") +
         QString::fromLatin1(kSupportEmail) + QLatin1Char('\n') + QStringLiteral("Web: ") +
         QString::fromLatin1(kSupportWebSite);
    return t;
}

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

void TfrmMain::Help2Click() { TellFromWindow(HelpText().toStdString(), "Help", app::kMsgPlain); }

void TfrmMain::About1Click() {
    TellFromWindow(AboutText().toStdString(), "About " + engine.State().deviceName + " Firmware Updater",
                   app::kMsgInformation);
}

void TfrmMain::SendFeedbacktoQuarnel1Click() {
    const app::AppState& s = engine.State();
    const WEB_FORM_INFO_TYPE info{
        Q(s.caption), userText2->text(), QString(), QString(), QString::fromLatin1(kSupportEmail),
        QFile::decodeName(QByteArray::fromStdString(s.errorsFileName)),
        // the log before the current one, when it was rotated
        s.errorsFileName.empty()
            ? QString()
            : QFile::decodeName(QByteArray::fromStdString(PreviousLogName(s.errorsFileName))),
        QString(), QCoreApplication::applicationDirPath()};
    frmWeb->LaunchFeedback(info, engine.Log(), windowTitle());
}

void TfrmMain::CheckforUpdates1Click() {
    const app::AppState& s = engine.State();
    frmWeb->CheckVersion(static_cast<unsigned>(s.targetVersion), Q(s.versionFinderPath), false,
                         Q(s.deviceName) + QStringLiteral(" Firmware Updater"));
}

// --- dialogs ---------------------------------------------------------------

QMessageBox::StandardButton TfrmMain::RunMessageBox(const MessageBoxRequest& request) {
    QApplication::beep();
    if (messageBoxHook) return messageBoxHook(request);
    const std::unique_ptr<QDialog> dialog = quarwin::MakeMessageDialog(request, this);
    const int answer = dialog->exec();
    if (request.scrolls) return QMessageBox::Ok;
    return static_cast<QMessageBox::StandardButton>(answer);
}

QString TfrmMain::RunFileDialog(const FileDialogRequest& request) {
    if (fileDialogHook) return fileDialogHook(request);
    QFileDialog dialog(this, request.title, request.directory, request.filter);
    dialog.setDefaultSuffix(request.defaultSuffix);
    if (request.save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    if (dialog.exec() != QDialog::Accepted) return QString();
    return dialog.selectedFiles().value(0);
}

// --- the engine's front end ------------------------------------------------

void TfrmMain::Tell(const app::Message& message) {
    MessageBoxRequest request;
    request.title = Q(message.title);
    request.text = Q(message.text);
    switch (message.kind) {
    case app::kMsgWarning:
        request.icon = QMessageBox::Warning;
        break;
    case app::kMsgError:
        request.icon = QMessageBox::Critical;
        break;
    case app::kMsgInformation:
        request.icon = QMessageBox::Information;
        break;
    case app::kMsgConfirmation:
        request.icon = QMessageBox::Question;
        break;
    default:
        request.icon = QMessageBox::NoIcon;
        // The plain kind carries the long texts (the help): a window that
        // scrolls, which a message box never does.
        request.scrolls = message.kind == app::kMsgPlain;
        break;
    }
    request.stayOnTop = true;
    RunMessageBox(request);
}

bool TfrmMain::Ask(const app::Question& question) {
    MessageBoxRequest request;
    request.title = Q(question.title);
    request.text = Q(question.text);
    request.icon = QMessageBox::Warning;
    request.buttons = QMessageBox::Ok | QMessageBox::Cancel;
    request.defaultButton = QMessageBox::Ok;
    return RunMessageBox(request) == QMessageBox::Ok;
}

void TfrmMain::Status(const std::string& text) {
    statusText->setText(Q(text));
    statusText->repaint();
}

void TfrmMain::Progress(int percent) { statusBar->setValue(percent); }

void TfrmMain::Describe(const app::UpdaterTexts& texts) {
    setWindowTitle(Q(texts.caption));
    applicationTitle = Q(texts.title);
    setWindowIconText(applicationTitle);
    About1->setText(Q(texts.aboutCaption));
    userText1->setText(Q(texts.updates));
    userText2->setText(Q(texts.firmware));
    commLabel->setText(Q(texts.connectWith));
}

void TfrmMain::Advise(const std::string& advice) { lblConnect->setText(Q(advice)); }

void TfrmMain::ModeChosen(const app::ModeFacts& mode) {
    const bool factory = mode.mode == app::ProgramMode::Factory;
    OpenFirmwareFile1->setEnabled(mode.mode != app::ProgramMode::Normal);
    if (factory) {
        PromptforSerialNumber1->setVisible(true);
        DontEraseData1->setVisible(true);
    }
    if (factory && mode.sensorTypes) {
        N3->setVisible(true);
        Set1->setVisible(true);
        Set1->setEnabled(false);
        for (const app::SensorTypeChoice& choice : app::SensorTypeChoices())
            if (QAction* a = SensorItem(choice.code); a && choice.inFactoryMenu) a->setVisible(true);
    }
    ForceFindAllCommPorts1->setChecked(mode.findAllPorts);
    VerboseErrorFile1->setChecked(mode.verboseLog);
    VerifyRestoredSettings1->setChecked(mode.verifySettings);
    ExplainMenuItems();
}

void TfrmMain::SensorTypeChosen(uint32_t, uint32_t choice) {
    for (const auto& [code, item] : sensorItems) item->setChecked(code == choice);
}

void TfrmMain::PortsListed(const app::PortList& ports) {
    const QSignalBlocker block(cbCommPort);
    cbCommPort->clear();
    for (const std::string& item : ports.descriptions) cbCommPort->addItem(Q(item));
    if (ports.descriptions.empty()) cbCommPort->addItem(QString::fromLatin1(app::kNoPortsFound));
    cbCommPort->setCurrentIndex(ports.selected >= 0 && ports.selected < cbCommPort->count() ? ports.selected
                                                                                            : -1);
}

void TfrmMain::CanStart(bool can) {
    btnStart->setEnabled(can);
    ExplainMenuItems();
}

void TfrmMain::FirmwareOpened(const std::string&) {
    QApplication::beep();
    btnStart->setEnabled(true);
    EnableRunItems(true);
    ExplainMenuItems();
}

void TfrmMain::RunStarted() {
    btnStart->setEnabled(false);
    btnClose->setEnabled(false);
    EnableRunItems(false);
    cbCommPort->setEnabled(false);
    SetBusyCursor(true);
    statusText->setVisible(true);
    ExplainMenuItems();
}

void TfrmMain::RunEnded(const app::RunEnd& end) {
    // The information sound for a run that wrote the firmware (or the settings).
    if (end.outcome == app::RunOutcome::Updated || end.outcome == app::RunOutcome::SettingsNotRestored)
        QApplication::beep();
    btnStart->setEnabled(true);
    btnClose->setEnabled(true);
    btnStart->setDefault(false);
    btnClose->setDefault(true);
    EnableRunItems(true);
    // A new serial number is written once.
    PromptforSerialNumber1->setChecked(false);
    ShowSerialNumberEntry(false);
    cbCommPort->setEnabled(true);
    SetBusyCursor(false);
    ExplainMenuItems();
}

void TfrmMain::ShowSerialNumberEntry(bool visible) {
    newSN->setVisible(visible);
    newSNstr->setVisible(visible);
    if (visible)
        newSNstr->setFocus();
    else
        newSNstr->clear();
}

void TfrmMain::SetBusyCursor(bool busy) {
    if (busy == busyCursor) return;
    busyCursor = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

void TfrmMain::Idle() {
    repaint();
    QCoreApplication::processEvents();
}
