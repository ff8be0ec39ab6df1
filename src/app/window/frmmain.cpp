/*
 * Builds and drives the updater's main window. The constructor lays out a fixed-size window and
 * creates single-shot timers. The first non-spontaneous show calls FormShow, which reads QSettings
 * into StartupOptions, opens the engine and schedules start-up notices on those timers. Start,
 * Update Firmware and the archive items all go through StartRun, which disables the controls and
 * arms timerStart. When that timer fires, engine.Run starts on the RunThread, and the end callback
 * restores the run kind and the menu. Closing is refused while a run goes; otherwise the settings
 * are written back. Message and file dialogs go through hooks when these are set, else through
 * real dialogs.
 */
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

// For long texts: a read-only text that wraps to the window's width, with one OK button.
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
    // The parent's screen, else the primary screen; with neither, the fixed size stands.
    if (QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen()) {
        // Room left for the window's frame and title bar.
        const QSize room = screen->availableGeometry().size() * 4 / 5;
        // For example, a 1280x720 free area leaves 1024x576 of room, so 560x460 stays; an 800x500
        // area leaves 640x400, so the size becomes 560x400.
        size = size.boundedTo(room);
        // Even when resized by hand, the dialog can grow no larger than the free screen area.
        dialog->setMaximumSize(screen->availableGeometry().size());
    }
    dialog->resize(size);
    return dialog;
}

}  // namespace

std::unique_ptr<QDialog> MakeMessageDialog(const MessageBoxRequest& request, QWidget* parent) {
    if (request.scrolls) return MakeScrollingDialog(request, parent);
    // Any other request is a standard message box, with the text broken into paragraphs.
    auto box = std::make_unique<QMessageBox>(request.icon, request.title, Paragraphs(request.text),
                                             request.buttons, parent);
    // Plain text, so characters in device or file names are shown as typed rather than read as
    // markup.
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(request.defaultButton);
    if (request.stayOnTop) box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    return box;
}

void PortComboBox::showPopup() {
    // The callback runs before the list opens, so a refreshed port list is what the user sees.
    if (aboutToOpen) aboutToOpen();
    QComboBox::showPopup();
}

}  // namespace quarwin

using quarwin::FileDialogRequest;
using quarwin::MessageBoxRequest;
using quarwin::Q;

namespace {

// A plain-text label. A wrapped label takes the width the layout gives it
// and grows downwards; the others ask for the width of their text.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, bool bold = false,
                  bool wrap = false) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    // Plain text keeps Qt from reading label texts as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (bold) {
        QFont f = label->font();
        f.setBold(true);
        label->setFont(f);
    }
    if (wrap) {
        label->setWordWrap(true);
        // Ignored horizontally, so a long text wraps to the given width instead of widening the
        // fixed-size window.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    return label;
}

// Keeps a label's room when it is hidden, so the window does not move.
void KeepRoom(QWidget* widget) {
    QSizePolicy policy = widget->sizePolicy();
    // A hidden widget keeps its space in the layout.
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
}

// Room for this many lines of a label's font.
void ReserveLines(QLabel* label, int lines) {
    // For example, with a line spacing of 16 px, 2 lines reserve 32 px.
    label->setMinimumHeight(label->fontMetrics().lineSpacing() * lines);
}

}  // namespace

TfrmMain::TfrmMain(QStringList args, QWidget* parent)
    : QDialog(parent), arguments(std::move(args)), engine(bridge) {
    setObjectName(QStringLiteral("frmMain"));
    // Only a title, system menu and close button; there are no minimize or maximize buttons.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(QPixmap::fromImage(quarwin::ProductPicture(48))));
    setSizeGripEnabled(false);

    // The menu comes first, because BuildControls puts MainMenu1 into the layout.
    BuildMenu();
    BuildControls();

    timerEraseWarn = new QTimer(this);
    timerEraseWarn->setObjectName(QStringLiteral("timerEraseWarn"));
    timerEraseWarn->setSingleShot(true);
    // The data-erase warning waits 500 ms after start-up; the other notices wait 100 ms.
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
    // The inputs are read from the engine's state each time the check asks, so they follow the
    // current target version, finder path and device name.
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
    // The order matters: the run's thread may be waiting on a question that this thread can no
    // longer answer, so Close must release it before Join, or Join would wait forever.
    SettlePortProbe();
    // A run still going stops at its next safe point; a question it waits
    // on is answered Cancel.
    bridge.Close();
    run.Join();
    // Gives back the cursor the window overrode while busy.
    if (busyCursor) QApplication::restoreOverrideCursor();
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
    // Half a line of the window's font, between groups.
    const int gap = fontMetrics().lineSpacing() / 2;

    BuildHeader(client, column);
    column->addSpacing(gap);

    lblConnect = MakeLabel(client, "lblConnect", QStringLiteral("Connect instrument to computer comm port."),
                           true, true);
    // Two lines reserved, so a longer text does not resize the window.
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
    // Each opening of the list refreshes the ports first.
    cbCommPort->aboutToOpen = [this] { cbCommPortDropDown(); };
    // activated is sent only for the user's choice, not when code sets the index.
    connect(cbCommPort, &QComboBox::activated, this, &TfrmMain::cbCommPortChange);
    column->addWidget(cbCommPort);
    column->addSpacing(gap);

    BuildStatusArea(client, column);
    // The stretch pushes the buttons to the bottom of the client area.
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
    // Hidden until there is a status, with its room kept.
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
    // The log path can be selected and copied.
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
    // The default button, so Enter starts a run.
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
    // Null for a choice that has no menu item.
    return found == sensorItems.end() ? nullptr : found->second;
}

void TfrmMain::EnableRunItems(bool enabled) {
    // These three items, which start a run, are always enabled or disabled together.
    for (QAction* a : {UpdateFirmware1, BackUpSettings1, RestoreSettings1}) a->setEnabled(enabled);
}

// --- start-up and close ----------------------------------------------------

void TfrmMain::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only the first show that is not spontaneous runs start-up; shows caused by the window
    // system, such as a restore, are skipped.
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
    // FindAllComms is true only when stored and true; VerifySettings defaults to true when absent.
    options.forceFindAll = settings.contains(QStringLiteral("FindAllComms")) &&
                           settings.value(QStringLiteral("FindAllComms")).toBool();
    options.verifySettings = settings.value(QStringLiteral("VerifySettings"), true).toBool();
    options.haveSavedPort = settings.contains(QStringLiteral("CommPort"));
    if (options.haveSavedPort)
        options.savedPortName = settings.value(QStringLiteral("CommPort")).toString().toStdString();
    engine.Open(options);
    const app::AppState& state = engine.State();
    // The ports are probed when no port was saved or when the engine settled on another port than
    // the saved one.
    if (!options.haveSavedPort || state.selectedPortName != options.savedPortName) StartPortProbe();
    ShowLogPath();
    ExplainMenuItems();
    // What start-up found is told once the window is up; the version check
    // waits for the data-erase warning.
    const app::StartupNotices notices = engine.Notices();
    // Without a data-erase warning, the web check is armed at once; otherwise timerEraseWarnTimer
    // arms it after the warning.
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
    // The chosen port is saved, so the next start can compare it with the one the engine picks.
    settings.setValue(QStringLiteral("CommPort"), Q(s.selectedPortName));
    // Writes the settings out now, not only when QSettings is destroyed.
    settings.sync();
}

bool TfrmMain::ConfirmQuit() {
    const app::AppState& s = engine.State();
    // During a run the user gets only a warning; the close is refused.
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
    // keepGoing is cleared once the quit is accepted.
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
    // Escape closes only as the Close button would, so it does nothing while a run has that button
    // disabled.
    if (btnClose->isEnabled() && btnClose->isVisible()) btnClose->click();
}

void TfrmMain::btnCloseClick() { close(); }

void TfrmMain::Exit1Click() { close(); }

// --- buttons, port list, timers --------------------------------------------

void TfrmMain::StartRun() {
    if (RefusedDuringRun()) return;
    // The controls are disabled at once; the run itself begins when timerStart fires, 100 ms
    // later.
    btnStart->setEnabled(false);
    btnClose->setEnabled(false);
    EnableRunItems(false);
    ExplainMenuItems();
    timerStart->start();
}

void TfrmMain::btnStartClick() { StartRun(); }

void TfrmMain::UpdateFirmware1Click() { StartRun(); }

void TfrmMain::cbCommPortDropDown() {
    // Refreshing the ports during a run is refused.
    if (!RefusedDuringRun()) engine.RefreshPorts();
}

void TfrmMain::cbCommPortChange(int index) {
    if (RefusedDuringRun()) return;
    // A port probe still going no longer changes the selection.
    portProbeApplies = false;  // the user's choice stands
    engine.SelectPort(index);
}

void TfrmMain::timerStartTimer() {
    timerStart->stop();
    // A second start is ignored while a run is going.
    if (run.Running()) return;
    SettlePortProbe();
    // Loading another image while this one is being written would pull the
    // image out from under the transfer.
    const bool openEnabled = OpenFirmwareFile1->isEnabled();
    OpenFirmwareFile1->setEnabled(false);
    // The serial number is read on the GUI thread before the job starts, since the job runs on
    // another thread.
    engine.State().newSerialNumber = newSNstr->text().toStdString();
    ExplainMenuItems();
    // The job runs on the run's thread; the end callback runs on the GUI thread after every call
    // the job posted there.
    run.Start([this] { engine.Run(); },
              [this, openEnabled] {
                  // Start and Update Firmware update; the archive's items choose otherwise each time.
                  engine.SetRunKind(app::RunKind::Update);
                  OpenFirmwareFile1->setEnabled(openEnabled);
                  ExplainMenuItems();
              });
}

// Unlike run.Running, this also counts the delay before timerStart fires.
bool TfrmMain::RunGoing() const { return run.Running() || timerStart->isActive(); }

bool TfrmMain::RefusedDuringRun(QAction* item) {
    if (!run.Running()) return false;
    // A checkable item has already flipped by the time it triggers, so it is flipped back.
    if (item && item->isCheckable()) item->setChecked(!item->isChecked());
    return true;
}

bool TfrmMain::PostponedDuringRun(QTimer* timer) {
    if (!run.Running()) return false;
    // The notice is put off by restarting its timer, so it tries again each interval until the run
    // ends, for the erase warning every 500 ms.
    timer->start();
    return true;
}

void TfrmMain::TellFromWindow(const std::string& message, const std::string& title, int kind) {
    // While a run goes, the window shows the message itself; otherwise the engine tells it.
    if (run.Running())
        Tell({title, message, kind});
    else
        engine.TellUser(message, title, kind);
}

void TfrmMain::ShowLogPath() {
    const std::string& path = engine.State().errorsFileName;
    // Without a log path, the label stays empty.
    if (path.empty()) return;
    // decodeName turns the 8-bit file name into the QString it names.
    logText->setText(QStringLiteral("Log: ") + QFile::decodeName(QByteArray::fromStdString(path)));
}

void TfrmMain::ReportDevice(const app::DeviceFacts& facts) {
    // Each part is added only when known, for example "Device: unknown" or "Device: X, serial
    // number 12, firmware 1.00 -> 1.02".
    QString text = QStringLiteral("Device: ") + Q(facts.device.empty() ? "unknown" : facts.device);
    if (!facts.serialNumber.empty()) text += QStringLiteral(", serial number ") + Q(facts.serialNumber);
    if (!facts.firmwareBefore.empty()) text += QStringLiteral(", firmware ") + Q(facts.firmwareBefore);
    if (!facts.firmwareAfter.empty()) text += QStringLiteral(" -> ") + Q(facts.firmwareAfter);
    deviceText->setText(text);
}

void TfrmMain::Terminate() {
    // Unlike close(), this skips closeEvent and its refusal during a run: it asks the run to stop,
    // saves the settings and leaves the event loop.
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
    // Each item gets one text when enabled and another when disabled; the disabled text depends on
    // the state, showing "Not while an update runs." only when the item could otherwise be used.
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
        // With no text, the tooltip is the item's own text without its '&' mnemonic marks, e.g.
        // "E&xit" becomes "Exit"; the status tip stays empty.
        h.item->setToolTip(text.isEmpty() ? h.item->text().remove(QLatin1Char('&')) : text);
        h.item->setStatusTip(text);
    }
}

void TfrmMain::timerEraseWarnTimer() {
    timerEraseWarn->stop();
    // During a run the warning retries later, and the web check stays disarmed until it has been
    // shown.
    if (PostponedDuringRun(timerEraseWarn)) return;
    engine.WarnDataErase();
    tWebCheck->Arm();
}

void TfrmMain::timerConstructorErrorsTimer() {
    timerConstructorErrors->stop();
    if (PostponedDuringRun(timerConstructorErrors)) return;
    // When the engine's account of the error returns false, the window closes.
    if (!engine.TellLaunchError()) close();
}

void TfrmMain::timerWorkFolderTimer() {
    timerWorkFolder->stop();
    if (PostponedDuringRun(timerWorkFolder)) return;
    // As above: a false answer from the engine closes the window.
    if (!engine.TellWorkFolderProblem()) close();
}

// --- dialogs ---------------------------------------------------------------

QMessageBox::StandardButton TfrmMain::RunMessageBox(const MessageBoxRequest& request) {
    // Every message box beeps, whether or not a hook answers it.
    QApplication::beep();
    if (messageBoxHook) return messageBoxHook(request);
    const std::unique_ptr<QDialog> dialog = quarwin::MakeMessageDialog(request, this);
    const int answer = dialog->exec();
    // The scrolling dialog has only OK, and its exec result is Accepted or Rejected, not a button,
    // so it reads as Ok.
    if (request.scrolls) return QMessageBox::Ok;
    // For a QMessageBox, exec returns the standard button that was clicked.
    return static_cast<QMessageBox::StandardButton>(answer);
}

QString TfrmMain::RunFileDialog(const FileDialogRequest& request) {
    if (fileDialogHook) return fileDialogHook(request);
    QFileDialog dialog(this, request.title, request.directory, request.filter);
    dialog.setDefaultSuffix(request.defaultSuffix);
    if (request.save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // A save may name a file that does not exist yet.
        dialog.setFileMode(QFileDialog::AnyFile);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    // Cancel gives a null QString; value(0) gives an empty one if nothing was selected.
    if (dialog.exec() != QDialog::Accepted) return QString();
    return dialog.selectedFiles().value(0);
}
