// The engine's events as the main window shows them: messages and questions
// in message boxes, the status line, the bar, the texts, the menus' ticks and
// the controls a run greys.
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

using quarwin::MessageBoxRequest;
using quarwin::Q;

// Maps the engine's kind of message to an icon and shows the box on top of other windows; the
// button pressed is not used.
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
    // Any kind other than the four above gets no icon, and only the plain kind becomes a scrolling
    // window rather than a message box.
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

// A warning box with OK and Cancel where OK is the default; only OK answers yes, so Cancel, Escape
// or a hook that returns any other button all answer no.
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
    // repaint() draws the new text at once instead of at the event loop's next pass, so the status
    // shows even while the caller keeps the thread busy.
    statusText->repaint();
}

void TfrmMain::Progress(int percent) { statusBar->setValue(percent); }

// The caption goes to the title bar, while the title is kept for ApplicationTitle() and shown as
// the icon text.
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

// Only Normal mode greys Open Firmware File. Factory mode only ever shows items here and never
// hides them; the sensor items need factory mode and sensor types, and Set1 stays greyed.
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
        // An entry is shown only if BuildSensorItems made an item for its code and the entry is
        // marked for the factory menu.
        for (const app::SensorTypeChoice& choice : app::SensorTypeChoices())
            if (QAction* a = SensorItem(choice.code); a && choice.inFactoryMenu) a->setVisible(true);
    }
    // The three ticks copy the engine's settings, whether the new value is ticked or not.
    ForceFindAllCommPorts1->setChecked(mode.findAllPorts);
    VerboseErrorFile1->setChecked(mode.verboseLog);
    VerifyRestoredSettings1->setChecked(mode.verifySettings);
    ExplainMenuItems();
}

void TfrmMain::SensorTypeChosen(uint32_t, uint32_t choice) {
    // Ticks the one item whose code equals the choice and clears the rest; a choice with no item
    // leaves every item unticked.
    for (const auto& [code, item] : sensorItems) item->setChecked(code == choice);
}

void TfrmMain::PortsListed(const app::PortList& ports) {
    // No index-change signal goes out while the list is cleared, refilled and given its selection.
    const QSignalBlocker block(cbCommPort);
    cbCommPort->clear();
    for (const std::string& item : ports.descriptions) cbCommPort->addItem(Q(item));
    if (ports.descriptions.empty()) cbCommPort->addItem(QString::fromLatin1(app::kNoPortsFound));
    // An index outside the list selects nothing: with two ports, a selected index of 3 gives -1.
    // With no ports, index 0 selects the placeholder entry.
    cbCommPort->setCurrentIndex(ports.selected >= 0 && ports.selected < cbCommPort->count() ? ports.selected
                                                                                            : -1);
}

void TfrmMain::CanStart(bool can) {
    btnStart->setEnabled(can);
    ExplainMenuItems();
}

// Whatever the label, opening a firmware file beeps and enables Start and the run items.
void TfrmMain::FirmwareOpened(const std::string&) {
    QApplication::beep();
    btnStart->setEnabled(true);
    EnableRunItems(true);
    ExplainMenuItems();
}

// Greys everything a second run could start from, including the port list, until RunEnded undoes
// it.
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
    // The default button moves to Close, so Enter after a run closes the window rather than
    // starting another.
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
    // Qt stacks override cursors, so each set needs exactly one restore; the flag turns repeated
    // calls with the same value into no-ops and keeps the stack balanced.
    if (busy == busyCursor) return;
    busyCursor = busy;
    if (busy)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QApplication::restoreOverrideCursor();
}

// Draws the window and handles pending events, so the window stays responsive during long work on
// this thread.
void TfrmMain::Idle() {
    repaint();
    QCoreApplication::processEvents();
}
