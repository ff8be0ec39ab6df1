// The Settings menu's archive items: settings backed up and restored
// without an update, and the history of a device.
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QInputDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "app/history.h"
#include "archive/archive.h"
#include "frmmain.h"

using quarwin::Q;

namespace {

// One snapshot as the list shows it.
QString SnapshotRow(const quarbsl::archive::SnapshotRecord& s) {
    // A row shows the local time taken, the firmware or "-" when none is recorded, the station and
    // the first 8 characters of the id; substr also accepts a shorter id.
    return Q(app::LocalTime(s.takenAt)) + QStringLiteral("   firmware ") +
           Q(s.firmware.empty() ? "-" : s.firmware) + QStringLiteral("   station ") + Q(s.station) +
           QStringLiteral("   ") + Q(s.id.substr(0, 8));
}

}  // namespace

// Returns a null QString on Cancel and a non-null one otherwise, possibly empty; callers tell them
// apart with isNull. The proposal is the serial number the engine last learned.
QString TfrmMain::AskSerialNumber(const QString& title) {
    const QString proposed = Q(engine.Facts().serialNumber);
    // When the hook is set, it answers instead of the dialog.
    if (serialPromptHook) return serialPromptHook(title, proposed);
    bool ok = false;
    const QString typed = QInputDialog::getText(this, title, QStringLiteral("Serial number:"),
                                                QLineEdit::Normal, proposed, &ok);
    if (!ok) return QString();
    // Empty, but not Cancel: every device's runs.
    return typed.trimmed().isEmpty() ? QStringLiteral("") : typed.trimmed();
}

// Returns the chosen row's index, or -1 on Cancel; the first row starts selected and a
// double-click accepts.
int TfrmMain::ChooseFromList(const QString& title, const QStringList& rows) {
    if (listChoiceHook) return listChoiceHook(title, rows);
    QDialog dialog(this);
    dialog.setWindowTitle(title);
    // The widgets are children of the stack dialog, so they go with it when the function returns.
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QListWidget(&dialog);
    list->addItems(rows);
    list->setCurrentRow(0);
    layout->addWidget(list);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    // currentRow is read after exec while the list still exists.
    return dialog.exec() == QDialog::Accepted ? list->currentRow() : -1;
}

void TfrmMain::ShowText(const QString& title, const QString& text) {
    if (textViewHook) return textViewHook(title, text);
    QDialog dialog(this);
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* view = new QPlainTextEdit(text, &dialog);
    view->setReadOnly(true);
    // No wrapping and a fixed-width font keep the history table's columns aligned.
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    view->setMinimumSize(640, 240);
    layout->addWidget(view);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    dialog.exec();
}

void TfrmMain::BackUpSettings1Click() {
    if (RefusedDuringRun()) return;
    // A backup asks nothing; StartRun refuses during a run and then starts it through timerStart.
    engine.SetRunKind(app::RunKind::Backup);
    StartRun();
}

void TfrmMain::RestoreSettings1Click() {
    if (RefusedDuringRun()) return;
    const QString title = QStringLiteral("Restore Settings");
    const QString serial = AskSerialNumber(title);
    // Null means Cancel; an empty serial still goes on to the archive query.
    if (serial.isNull()) return;
    quarbsl::archive::Archive* archive = engine.OpenArchive();
    std::vector<quarbsl::archive::SnapshotRecord> snapshots;
    try {
        // Without an archive, snapshots stays empty and the user gets the "No Saved Settings"
        // message rather than an error.
        if (archive)
            snapshots =
                archive->Snapshots(static_cast<int>(engine.Config().deviceType), serial.toStdString());
    } catch (const std::exception& e) {
        Tell({"Archive Error", std::string("The archive of runs and settings cannot be read: ") + e.what(),
              app::kMsgError});
        return;
    }
    if (snapshots.empty()) {
        Tell({"No Saved Settings",
              "The archive holds no settings of the " + engine.State().deviceName + " " +
                  serial.toStdString() + ".\n\nUse Back Up Settings with the device connected to keep them.",
              app::kMsgInformation});
        return;
    }
    QStringList rows;
    for (const auto& s : snapshots) rows << SnapshotRow(s);
    const int chosen = ChooseFromList(title + QStringLiteral(": ") + serial, rows);
    // The index is checked against the list, since a hook can return any number.
    if (chosen < 0 || chosen >= static_cast<int>(snapshots.size())) return;
    // The restore run carries the id of the chosen snapshot.
    engine.SetRunKind(app::RunKind::Restore, snapshots[static_cast<std::size_t>(chosen)].id);
    StartRun();
}

void TfrmMain::DeviceHistory1Click() {
    if (RefusedDuringRun()) return;
    const QString title = QStringLiteral("Device History");
    const QString serial = AskSerialNumber(title);
    if (serial.isNull()) return;
    quarbsl::archive::Archive* archive = engine.OpenArchive();
    // Unlike Restore, a missing archive is reported here as an error.
    if (!archive) {
        Tell({"Archive Error", "The archive of runs and settings cannot be used (see the log).",
              app::kMsgError});
        return;
    }
    try {
        // An empty serial leaves the title bare; the runs read from the archive are shown as a
        // text table.
        ShowText(serial.isEmpty() ? title : title + QStringLiteral(": ") + serial,
                 Q(app::HistoryTable(archive->Runs(serial.toStdString()))));
    } catch (const std::exception& e) {
        Tell({"Archive Error", std::string("The archive of runs and settings cannot be read: ") + e.what(),
              app::kMsgError});
    }
}
