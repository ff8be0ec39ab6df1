/*
 * A feedback dialog and a version check built on QuarHttp. ShowFeedbackForm first probes the host
 * with a GET of "/" and shows the window only if that succeeds; each programmatic show refills the
 * fields from QSettings and the registration data in formInfo. Send checks the fields, saves them
 * back to settings, then PostFeedback posts a multipart form with the fields, up to three log
 * files and an optional user file; success means the reply contains "Script Completed". Upload
 * progress arrives through the QuarHttp work callbacks, which drive the progress bar and the
 * uploading flag that lets closing the dialog abort the upload. CheckVersion compares the version
 * the host reports with the running one and offers to open the given address; WebCheckTimer runs
 * it silently 500 ms after Arm.
 */
#include "web/web.h"

#include "diag/quarlog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <climits>

namespace {

// Counted in QString units; LimitDescription cuts anything longer.
constexpr int kDescriptionMaxLength = 2048;
const char* const kFeedbackPath = "/php-bin/app_feedback.php";
const char* const kSettingsGroup = "FeedbackForm";

// Order matches cbRespondVia's indexes. Index 0 means no reply is wanted, which lets btnSendClick
// skip the contact check.
const char* const kRespondVia[] = {
    "No response necessary",         "Email", "Telephone (morning is best)", "Telephone (mid day is best)",
    "Telephone (afternoon is best)",
};

struct FeedbackType {
    const char* kind;
    const char* description;
};
// Indexed by cbFeedbackType's current index. kind goes into the mail subject and the messages, and
// description becomes the label above the text box.
const FeedbackType kFeedbackTypes[] = {
    {"General Feedback", "Please describe the feedback below"},
    {"Feature Suggestion", "Please describe the feature suggestion below"},
    {"Bug Report", "Please describe the bug or issue below"},
    {"Other Feedback", "Please describe the other feedback below"},
};

// A header parameter value in double quotes; quotes and line breaks would
// end it early, so they are percent-encoded the way browsers do.
QByteArray QuotedParameter(const QString& value) {
    // Works on the UTF-8 bytes: a"b becomes "a%22b", outer quotes included.
    QByteArray bytes = value.toUtf8();
    bytes.replace('"', "%22");
    bytes.replace('\r', "%0D");
    bytes.replace('\n', "%0A");
    return '"' + bytes + '"';
}

void AddField(QHttpMultiPart* body, const char* name, const QString& value) {
    QHttpPart part;
    // The name goes in unescaped; every caller in this file passes a fixed literal.
    part.setRawHeader("Content-Disposition", QByteArray("form-data; name=\"") + name + '"');
    part.setBody(value.toUtf8());
    body->append(part);
}

QLabel* MakeLabel(QWidget* parent, const char* text, int left, int top) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->move(left, top);
    // Sizes the label to its text; the empty description label is sized again in
    // cbFeedbackTypeChange.
    label->adjustSize();
    return label;
}

QLineEdit* MakeEdit(QWidget* parent, int left, int top, int width, int height, const char* hint) {
    auto* edit = new QLineEdit(parent);
    edit->setGeometry(left, top, width, height);
    edit->setToolTip(QString::fromUtf8(hint));
    return edit;
}

}  // namespace

TfrmWeb::TfrmWeb(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                         Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      owner(owner) {
    setWindowTitle(QStringLiteral("Send Feedback to VORTA"));
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPixelSize(11);
    setFont(tahoma);
    // Fixed size with widgets at fixed pixel positions; the dialog is modeless, so the main window
    // stays usable.
    setFixedSize(383, 492);
    setModal(false);

    // Created in tab order.
    Label1 = MakeLabel(this, "Name (required)", 16, 16);
    Label2 = MakeLabel(this, "Company Name", 200, 16);
    edName = MakeEdit(this, 16, 35, 169, 21, "Please enter your first and last name");
    edCompany = MakeEdit(this, 200, 35, 169, 21, "Please enter the name of your company");
    Label3 = MakeLabel(this, "Email Address", 16, 64);
    Label4 = MakeLabel(this, "Telephone (include area code)", 200, 64);
    edEmail = MakeEdit(this, 16, 83, 169, 21, "Please enter your email address");
    edTelephone =
        MakeEdit(this, 200, 83, 169, 21, "Please enter your phone number including area and country codes");
    Label7 = MakeLabel(this, "Type of feedback", 16, 110);
    Label5 = MakeLabel(this, "Please respond via", 200, 110);

    cbFeedbackType = new QComboBox(this);
    cbFeedbackType->setGeometry(16, 129, 169, 21);
    // Item indexes map onto kFeedbackTypes.
    cbFeedbackType->addItems({QStringLiteral("General Feedback"), QStringLiteral("Feature Suggestion"),
                              QStringLiteral("Bug Report"), QStringLiteral("Other")});
    cbFeedbackType->setToolTip(QStringLiteral("What type of feedback do you want to send to Quarnel?"));

    cbRespondVia = new QComboBox(this);
    cbRespondVia->setGeometry(200, 129, 169, 21);
    for (const char* item : kRespondVia) cbRespondVia->addItem(QString::fromLatin1(item));
    cbRespondVia->setToolTip(QStringLiteral("How can Quarnel contact you?"));

    lblDescription = MakeLabel(this, "", 16, 166);
    reDescription = new QPlainTextEdit(this);
    reDescription->setGeometry(16, 185, 353, 112);
    reDescription->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    reDescription->setToolTip(QStringLiteral("Please enter your comments here"));
    reDescription->setTabChangesFocus(true);

    Label6 = MakeLabel(this, "Send the following file (file size can be up to 6 MB):", 16, 312);
    edSendFile =
        MakeEdit(this, 16, 331, 245, 21, "Click the browse button to pick the file you want to send.");
    edSendFile->setReadOnly(true);
    btnSendFile = new QToolButton(this);
    btnSendFile->setGeometry(267, 331, 23, 22);
    btnSendFile->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    btnSendFile->setToolTip(QStringLiteral("Click this button to find the file you want to send."));

    Label8 = MakeLabel(this, "Send the feedback to my VORTA Group Representative's email address:", 16, 396);
    edEmailTo = MakeEdit(this, 16, 415, 353, 21,
                         "Please enter the email address of your VORTA Group Representative, "
                         "for example jane.doe@example.com");

    pbWeb = new QProgressBar(this);
    pbWeb->setGeometry(16, 458, 245, 17);
    pbWeb->setTextVisible(false);
    pbWeb->hide();

    btnSend = new QPushButton(QStringLiteral("Send"), this);
    btnSend->setGeometry(294, 455, 75, 25);
    btnSend->setDefault(true);
    btnSend->setToolTip(QStringLiteral("Click to send this information to Quarnel"));

    HTTP = new QuarHttp(this);
    // Progress from the client is routed to the HTTPWork handlers, which drive pbWeb and
    // uploading.
    HTTP->onWorkBegin = [this](QuarHttp::WorkMode mode, qint64 maximum) { HTTPWorkBegin(mode, maximum); };
    HTTP->onWork = [this](QuarHttp::WorkMode mode, qint64 count) { HTTPWork(mode, count); };
    HTTP->onWorkEnd = [this](QuarHttp::WorkMode mode) { HTTPWorkEnd(mode); };

    connect(btnSend, &QPushButton::clicked, this, [this] { btnSendClick(); });
    connect(btnSendFile, &QToolButton::clicked, this, [this] { btnSendFileClick(); });
    connect(cbFeedbackType, &QComboBox::currentIndexChanged, this, [this] { cbFeedbackTypeChange(); });
    connect(reDescription, &QPlainTextEdit::textChanged, this, [this] { LimitDescription(); });

    // addItems already moved the index from -1 to 0 before the connection existed, so the label is
    // filled explicitly.
    cbFeedbackTypeChange();
}

// Aborts any running request so its nested event loop ends while the client still exists.
TfrmWeb::~TfrmWeb() { HTTP->Disconnect(); }

// Returns true only when Yes is chosen, so Ok-only boxes always give false. A set askUserHook
// replaces the box entirely. The box is parented to owner, else to this dialog while visible, else
// to nothing. Unknown kinds show no icon.
bool TfrmWeb::AskUser(const QString& message, const QString& title, bool yesNo, int kind) {
    if (askUserHook) return askUserHook(message, title, yesNo, kind);

    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (kind) {
    case kWarning:
        icon = QMessageBox::Warning;
        break;
    case kError:
        icon = QMessageBox::Critical;
        break;
    case kInformation:
        icon = QMessageBox::Information;
        break;
    case kConfirmation:
        icon = QMessageBox::Question;
        break;
    default:
        break;
    }
    QWidget* parent = owner ? owner : (isVisible() ? this : nullptr);
    QMessageBox box(icon, title, message, yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok,
                    parent);
    box.setDefaultButton(yesNo ? QMessageBox::Yes : QMessageBox::Ok);
    QApplication::beep();
    return box.exec() == QMessageBox::Yes;
}

bool TfrmWeb::OpenAddress(const QUrl& address) {
    // Only web pages are handed to the desktop, whatever the reply said.
    const QString scheme = address.scheme().toLower();
    if (!address.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return false;
    if (openUrlHook) return openUrlHook(address);
    return QDesktopServices::openUrl(address);
}

// Returns 0 when there is nothing to check or the check failed, otherwise the online version,
// newer or not. Failures show a message only when not silent.
int TfrmWeb::CheckVersion(unsigned currentVersion, const QString& path, bool silent,
                          const QString& productName) {
    if (path.isEmpty() || currentVersion == 0) return 0;

    int error = 0;
    int online = 0;
    QString address;
    QByteArray body;
    QString clientError;
    // A negative result from ParseVersionFinderReply counts as a parse error.
    if (HTTP->Get(path, &body, &clientError) != QuarHttp::Result::kDone)
        error = kWebConnectError;
    else if (ParseVersionFinderReply(QString::fromUtf8(body), &online, &address) < 0)
        error = kWebParseError;

    if (error != 0) {
        if (!silent) {
            QString message;
            if (error == kWebConnectError) {
                message = QStringLiteral(
                    "Error connecting to VORTA Group's version check service.\n"
                    "This feature requires your computer to be connected \n"
                    "to the internet.\n"
                    "\n\nPlease make a connection to the internet and try again.");
                if (!clientError.isEmpty()) message += QStringLiteral("\n\nError: ") + clientError;
            } else {
                message = QStringLiteral(
                              "Error parsing the version information returned by \n"
                              "VORTA Group's version check service.\n") +
                          QStringLiteral("[error %1]").arg(error) +
                          QStringLiteral("\n\nPlease try again or contact VORTA for help.");
            }
            AskUser(message, QStringLiteral("Version Check Error"), false, kError);
        }
        return 0;
    }

    // Compared as qint64 so a negative online value stays below the unsigned current version: -1
    // against 5 is older, not a huge number.
    if (static_cast<qint64>(online) > static_cast<qint64>(currentVersion)) {
        QString message;
        if (IsDownloadAddress(address))
            message =
                QStringLiteral("There is newer version of ") + productName +
                QStringLiteral(" available for download.") +
                QStringLiteral("\n\nWould you like to download this new version with your web browser now?");
        else
            message = QStringLiteral("There is information about a newer version of ") + productName +
                      QStringLiteral("\navailable at ") + address +
                      QStringLiteral("\n\nWould you like to visit this page with your web browser now?");
        // The browser is opened only on Yes; if opening fails, the address is shown for manual
        // use.
        if (AskUser(message, QStringLiteral("New Version Available"), true, kInformation) &&
            !OpenAddress(QUrl(address, QUrl::StrictMode)))
            AskUser(productName + QStringLiteral(" had trouble launching your web browser.\n") +
                        QStringLiteral("Please try manually going to:\n") + address,
                    QStringLiteral("Web Browser Launch Error"), false, kWarning);
    } else if (!silent) {
        // Equal and older versions are reported only when not silent.
        if (static_cast<qint64>(online) == static_cast<qint64>(currentVersion))
            AskUser(
                QStringLiteral("You are using the latest version of ") + productName + QStringLiteral("."),
                QStringLiteral("Version Finder"), false, kInformation);
        else
            AskUser(QStringLiteral("You are running a newer version of ") + productName +
                        QStringLiteral("\nthan is available from VORTA Group's web site."),
                    QStringLiteral("Version Finder"), false, kInformation);
    }
    return online;
}

int TfrmWeb::SetFormInfo(const WEB_FORM_INFO_TYPE& info) {
    // Copied whole; the result is always 1.
    formInfo = info;
    return 1;
}

void TfrmWeb::LaunchFeedback(const WEB_FORM_INFO_TYPE& info, QuarLog* log, const QString& logSource) {
    SetFormInfo(info);
    // A log with content gets KeepTail(kLogTailBytes). A null or empty log only leaves a note
    // through LogMessage, which receives the possibly null log.
    if (log && log->FileSize() > 0)
        log->KeepTail(kLogTailBytes);
    else
        LogMessage(log, LogLevel::Result, logSource.toUtf8().constData(),
                   "Launching web feedback with an empty error file.");
    ShowFeedbackForm();
}

void TfrmWeb::ShowFeedbackForm() {
    QString clientError;
    // A probe whose body is discarded; the form appears only when the host answered successfully.
    if (HTTP->Get(QStringLiteral("/"), nullptr, &clientError) != QuarHttp::Result::kDone) {
        QString message =
            QStringLiteral("Error connecting to VORTA Group's customer feedback internet service.\n\n") +
            QStringLiteral("This feature requires your computer to be connected to the internet\n") +
            QStringLiteral("and be able to contact VORTA Group's Web Site") + QLatin1Char(' ') +
            QLatin1Char('(') + QString::fromLatin1(kSupportWebSite) + QStringLiteral(").") +
            QStringLiteral("\n\nPlease make a connection to the internet and try again.");
        if (!clientError.isEmpty()) message += QStringLiteral("\n\nError: ") + clientError;
        AskUser(message, QStringLiteral("Internet Access Error"), false, kError);
        return;
    }
    show();
    // Brings an already open dialog to the front as well.
    raise();
    activateWindow();
}

void TfrmWeb::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Spontaneous shows come from the window system, such as a restore from minimized, and must
    // not wipe what the user typed.
    if (!event->spontaneous()) FormShow();
}

// Stored values are loaded first, so non-empty registration name and company override them. The
// attached file, description, respond choice and feedback type are reset on every show.
void TfrmWeb::FormShow() {
    QSettings settings(QString::fromLatin1(kSettingsOrganization), QString::fromLatin1(kSettingsApplication));
    settings.beginGroup(QString::fromLatin1(kSettingsGroup));
    auto stored = [&settings](const char* key) {
        return settings.value(QString::fromLatin1(key)).toString();
    };
    edName->setText(stored("Name"));
    edCompany->setText(stored("Company"));
    edTelephone->setText(stored("Phone"));
    edEmail->setText(stored("Email"));
    storedEmailTo = stored("EmailTo");
    settings.endGroup();

    if (!formInfo.registeredName.isEmpty()) edName->setText(formInfo.registeredName);
    if (!formInfo.registeredCompany.isEmpty()) edCompany->setText(formInfo.registeredCompany);
    if (formInfo.productName.isEmpty()) formInfo.productName = QCoreApplication::applicationName();

    edEmailTo->setText(storedEmailTo);
    edSendFile->clear();
    sendFilePath.clear();
    reDescription->clear();
    // Index 1 is "Email".
    cbRespondVia->setCurrentIndex(1);
    cbFeedbackType->setCurrentIndex(0);
    // setCurrentIndex(0) emits nothing when the index is already 0, so the label is refreshed
    // directly.
    cbFeedbackTypeChange();
    pbWeb->hide();
    uploading = false;
}

void TfrmWeb::closeEvent(QCloseEvent* event) {
    FormClose();
    QDialog::closeEvent(event);
}

void TfrmWeb::reject() {
    FormClose();
    QDialog::reject();
}

void TfrmWeb::FormClose() {
    // Only an upload is aborted; uploading is set in HTTPWorkBegin. A plain GET such as the probe
    // keeps running.
    if (uploading) HTTP->Disconnect();
}

void TfrmWeb::cbFeedbackTypeChange() {
    const int index = cbFeedbackType->currentIndex();
    // Index -1 (nothing selected) falls back to the first entry.
    const FeedbackType& type = (index >= 0 && index < 4) ? kFeedbackTypes[index] : kFeedbackTypes[0];
    feedbackKind = QString::fromLatin1(type.kind);
    lblDescription->setText(QString::fromLatin1(type.description));
    lblDescription->adjustSize();
}

void TfrmWeb::LimitDescription() {
    const QString text = reDescription->toPlainText();
    if (text.size() <= kDescriptionMaxLength) return;
    // Replacing the text would emit textChanged again and re-enter this method. Pasting 3000
    // characters keeps the first 2048 and puts the cursor at the end.
    const QSignalBlocker block(reDescription);
    reDescription->setPlainText(text.left(kDescriptionMaxLength));
    reDescription->moveCursor(QTextCursor::End);
}

void TfrmWeb::btnSendFileClick() {
    // Cleared first, so cancelling the file dialog leaves no file chosen.
    edSendFile->clear();
    sendFilePath.clear();
    const QString path = chooseFileHook ? chooseFileHook(formInfo.browseFolder)
                                        : QFileDialog::getOpenFileName(
                                              this, QStringLiteral("Send File with Feedback"),
                                              formInfo.browseFolder, QStringLiteral("Any File Type (*)"));
    if (path.isEmpty()) return;
    const QFileInfo file(path);
    const qint64 size = file.size();
    // The size is shown in MB with one decimal: 9437184 bytes reads "9.0".
    if (size <= kMaxSendFileSize) {
        edSendFile->setText(file.fileName());
        sendFilePath = path;
        return;
    }
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    AskUser(QStringLiteral("The file \"") + file.fileName() + QStringLiteral("\" is too big.\n\n") +
                QStringLiteral("The maximun file size you can send with your feedback\n") +
                QStringLiteral("is 8 megabytes (this file is ") + locale.toString(size / 1048576.0, 'f', 1) +
                QStringLiteral(" MB).") + QStringLiteral("\n\nPlease choose a different file to send."),
            QStringLiteral("File Size Error"), false, kError);
}

void TfrmWeb::btnSendClick() {
    // Each check that fails focuses its field and returns before anything is saved or sent.
    lastSendError.clear();

    const QString missing = QStringLiteral("Missing Information");
    const QString badAddress = QStringLiteral("Bad Email Address");
    const QString email = edEmail->text();
    const QString emailTo = edEmailTo->text();
    if (edName->text().isEmpty()) {
        AskUser(QStringLiteral("Please enter your name in the name field"), missing, false, kWarning);
        edName->setFocus();
        return;
    }
    // Skipped when "No response necessary" (index 0) is chosen.
    if (email.isEmpty() && edTelephone->text().isEmpty() && cbRespondVia->currentIndex() != 0) {
        AskUser(QStringLiteral("Please enter your phone number or email address so VORTA Group ") +
                    QStringLiteral("can respond to your feedback."),
                missing, false, kWarning);
        edTelephone->setFocus();
        return;
    }
    // An empty representative address is allowed; PostFeedback then uses formInfo.defaultEmailTo.
    if (!emailTo.isEmpty() && !emailTo.contains(QLatin1Char('@'))) {
        AskUser(QStringLiteral("The email address you entered for your VORTA Group\n") +
                    QStringLiteral("Representative isn't complete.\n\n") +
                    QStringLiteral("Please enter a complete email address including\n") +
                    QStringLiteral("the '@' symbol and domain name."),
                badAddress, false, kWarning);
        edEmailTo->setFocus();
        return;
    }
    const bool hasBlank = email.contains(QLatin1Char(' '));
    if (!email.isEmpty() && (!email.contains(QLatin1Char('@')) || hasBlank)) {
        QString message = QStringLiteral("The email address you entered doesn't seem to be correct.\n\n") +
                          QStringLiteral("Please enter a complete email address including\n") +
                          QStringLiteral("the '@' symbol and domain name.");
        if (hasBlank)
            message += QStringLiteral("\n\nPlease remove any space characters in the email address.");
        AskUser(message, badAddress, false, kWarning);
        edEmail->setFocus();
        return;
    }

    // Disabled while posting so a click from inside the request's event loop cannot start a second
    // send.
    btnSend->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);

    {
        // Saved before sending, so the entries survive a failed send.
        QSettings settings(QString::fromLatin1(kSettingsOrganization),
                           QString::fromLatin1(kSettingsApplication));
        settings.beginGroup(QString::fromLatin1(kSettingsGroup));
        settings.setValue(QStringLiteral("Name"), edName->text());
        settings.setValue(QStringLiteral("Company"), edCompany->text());
        settings.setValue(QStringLiteral("Phone"), edTelephone->text());
        settings.setValue(QStringLiteral("Email"), email);
        settings.setValue(QStringLiteral("EmailTo"), emailTo);
        settings.endGroup();
    }

    const int r = PostFeedback();
    btnSend->setEnabled(true);
    QApplication::restoreOverrideCursor();

    // On success the dialog is hidden and events processed so it disappears before the message. A
    // return of 0 was already reported by AttachFile. A send error is shown only while visible, so
    // an upload aborted by closing the dialog stays quiet.
    if (r == 1) {
        hide();
        QCoreApplication::processEvents();
        AskUser(QStringLiteral("Thank you for submitting your ") + feedbackKind + QStringLiteral("."),
                QStringLiteral("Feedback Successfully Sent"), false, kInformation);
        close();
    } else if (r == kWebSendError && isVisible()) {
        QString message = QStringLiteral("There was an error trying to send your ") + feedbackKind +
                          QStringLiteral(" to VORTA Group.\n\nPlease try again.");
        if (!lastSendError.isEmpty()) message += QStringLiteral("\n\nError: ") + lastSendError;
        AskUser(message, QStringLiteral("Error Sending Feedback"), false, kWarning);
    }
}

QString TfrmWeb::RespondViaText() const {
    const int index = cbRespondVia->currentIndex();
    // Mirrors kRespondVia by index; 5 entries.
    if (index >= 0 && index < 5) return QString::fromLatin1(kRespondVia[index]);
    return QStringLiteral("Unknown RespondVia");
}

QString TfrmWeb::ComputerInformation() const { return CurrentComputerInformation(); }

// The QFile is a child of body so it lives as long as the multipart; on failure it is deleted
// here. Only the user's file (report true) shows a message; a log that cannot be attached is
// skipped silently. Links are refused only for logs.
bool TfrmWeb::AttachFile(QHttpMultiPart* body, const QString& path, bool report) {
    const QFileInfo info(path);
    auto* file = new QFile(path, body);
    QString error;
    bool missing = false;
    if (!info.exists()) {
        missing = true;
        error = QStringLiteral("The system cannot find the file specified.");
    } else if (!report && info.isSymLink()) {
        // The program's own log is sent, never what a link in its place
        // points to.
        error = QStringLiteral("\"%1\" is a symbolic link.").arg(path);
    } else if (!info.isFile()) {
        // Devices and folders have no size to send.
        error = QStringLiteral("\"%1\" is not a regular file.").arg(path);
    } else if (!file->open(QIODevice::ReadOnly)) {
        error = file->errorString();
    }

    if (error.isEmpty()) {
        QHttpPart part;
        // name carries the file name and filename the absolute path, both quote-encoded.
        part.setRawHeader("Content-Disposition",
                          "form-data; name=" + QuotedParameter(info.fileName()) +
                              "; filename=" + QuotedParameter(info.absoluteFilePath()));
        const QMimeDatabase mime;
        // The type is guessed from the extension only.
        part.setHeader(QNetworkRequest::ContentTypeHeader,
                       mime.mimeTypeForFile(path, QMimeDatabase::MatchExtension).name());
        // The body is read from the open file while the request sends.
        part.setBodyDevice(file);
        body->append(part);
        return true;
    }

    delete file;
    if (report) {
        const QString lead =
            QStringLiteral("Error sending the file \"") + info.fileName() + QStringLiteral("\". ");
        QString message;
        if (missing)
            message = lead + QStringLiteral("\nThe file is empty or can't be found on the system.") +
                      QStringLiteral("\n\nPlease check your file name and try again.");
        else
            message = lead + QStringLiteral("\n\nPlease try again.") + QStringLiteral("\n\nError: ") + error;
        AskUser(message, QStringLiteral("Error Reading File"), false, kError);
    }
    return false;
}

// Returns 1 on confirmed success, 0 when the user's file could not be attached (the body is
// deleted, nothing is sent), and kWebSendError on a failed transfer or a reply without the marker.
// Post owns the body from the call on.
int TfrmWeb::PostFeedback() {
    auto* body = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    const QString emailTo = edEmailTo->text().isEmpty() ? formInfo.defaultEmailTo : edEmailTo->text();
    AddField(body, "EmailTo", emailTo);
    AddField(body, "EmailSubject", formInfo.productName + QLatin1Char(' ') + feedbackKind);
    AddField(body, "Name", edName->text());
    AddField(body, "Company Name", edCompany->text());
    AddField(body, "Email", edEmail->text());
    AddField(body, "Telephone", edTelephone->text());
    AddField(body, "Respond Via", RespondViaText());
    AddField(body, "Registered Name", formInfo.registeredName);
    AddField(body, "Registered Company", formInfo.registeredCompany);
    AddField(body, "Software Version",
             formInfo.productName + QStringLiteral(" version ") + formInfo.productVersion);
    AddField(body, "Installation Path", QCoreApplication::applicationFilePath());
    AddField(body, "Computer Information", ComputerInformation());
    AddField(body, "Feedback", reDescription->toPlainText());

    // A log that cannot be attached does not stop the send.
    for (const QString* log : {&formInfo.errorFile1, &formInfo.errorFile2, &formInfo.errorFile3})
        if (!log->isEmpty()) AttachFile(body, *log, false);
    if (!edSendFile->text().isEmpty() && !AttachFile(body, sendFilePath, true)) {
        delete body;
        return 0;
    }

    QByteArray answer;
    QString error;
    if (HTTP->Post(QString::fromLatin1(kFeedbackPath), body, &answer, &error) != QuarHttp::Result::kDone) {
        lastSendError = error;
        return kWebSendError;
    }
    // A successful HTTP answer without this marker still counts as a failed send.
    return QString::fromUtf8(answer).contains(QLatin1String("Script Completed")) ? 1 : kWebSendError;
}

void TfrmWeb::HTTPWorkBegin(QuarHttp::WorkMode mode, qint64 maximum) {
    if (mode != QuarHttp::WorkWrite) return;
    // The bar appears only for uploads larger than kProgressThreshold, but its range is set for
    // every upload.
    if (maximum > kProgressThreshold) pbWeb->show();
    // Clamped because QProgressBar takes int values.
    pbWeb->setRange(0, static_cast<int>(qMin<qint64>(maximum, INT_MAX)));
    uploading = true;
}

void TfrmWeb::HTTPWork(QuarHttp::WorkMode mode, qint64 count) {
    // Window messages keep flowing through the request's own event loop.
    if (mode != QuarHttp::WorkWrite) return;
    pbWeb->setValue(static_cast<int>(qMin<qint64>(count, INT_MAX)));
    emit uploadProgress(count);
}

void TfrmWeb::HTTPWorkEnd(QuarHttp::WorkMode mode) {
    if (mode == QuarHttp::WorkWrite) pbWeb->hide();
    // Cleared on any end, a download's included.
    uploading = false;
}

WebCheckTimer::WebCheckTimer(TfrmWeb* web, std::function<WebCheckInputs()> inputs, QObject* parent)
    : QObject(parent), web(web), inputs(std::move(inputs)), timer(new QTimer(this)) {
    // One shot, 500 ms after Arm; arming again restarts the wait.
    timer->setSingleShot(true);
    timer->setInterval(500);
    connect(timer, &QTimer::timeout, this, [this] { tWebCheckTimer(); });
}

void WebCheckTimer::Arm() { timer->start(); }

bool WebCheckTimer::Armed() const { return timer->isActive(); }

void WebCheckTimer::tWebCheckTimer() {
    timer->stop();
    // Inputs are read when the timer fires, so they are current; a missing callback gives
    // default-built inputs.
    const WebCheckInputs in = inputs ? inputs() : WebCheckInputs{};
    // Runs silently; lastResult is 0 whenever the check failed or nothing was checked.
    lastResult = web->CheckVersion(in.currentVersion, in.path, true, in.productName);
}
