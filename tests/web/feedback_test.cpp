/*
 * Drives the feedback form end to end against a local PHP built-in server, then checks the fields
 * and uploads as PHP parsed them. The server writes what it received to record.json in the shared
 * directory, and the form treats the request as failed when reply.txt supplies a different answer.
 * The directory and server are started once per suite. Each test gets its own temporary directory,
 * user-scope settings pointed into it, a seeded error log, and a form whose dialogs go to an
 * AskRecorder. The form's file chooser returns whatever Choose last set. Tests open the form, fill
 * it in or choose a file, and click Send. They then inspect the record, the captured dialogs and
 * the stored FeedbackForm settings group.
 */
#include "web_support.h"

#include "diag/quarlog.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolButton>

namespace {

// Product name fed to the form info. The fixture's log file name and the expected e-mail subject,
// version text and upload field name are all built from it.
const QString kProduct = QStringLiteral("ORBIS 62 Sensor Firmware Updater");

// Lowercase hex digest, compared with the digest recorded for each uploaded file.
QString Sha256(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// A failed ASSERT here only returns from this helper, not from the calling test, so the test
// carries on with whatever was written.
void WriteFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data), data.size());
}

// A file of the given size without writing it all out.
void SizedFile(const QString& path, qint64 size) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A short header is written first, and resize then sets the length to exactly size bytes, so
    // the header counts toward the total.
    file.write("QuarBSL test file\n");
    ASSERT_TRUE(file.resize(size));
}

// A file that cannot be opened yields an empty array, so Record() on a missing record gives an
// empty JSON object instead of failing.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Fixture shared by every feedback test; the server and its record directory are static, while the
// form, settings directory and log are fresh for each test.
class FeedbackTest : public ::testing::Test {
protected:
    // The start result is kept rather than asserted, because a failure in suite setup cannot fail
    // a test; SetUp asserts it instead.
    static void SetUpTestSuite() {
        EnsureApp();
        recordDir = new QTemporaryDir;
        php = new PhpServer;
        phpStarted = php->Start(recordDir->path());
    }
    static void TearDownTestSuite() {
        delete php;
        delete recordDir;
    }

    // Settings are redirected before the form is created or opened, so stored contact details from
    // one test never leak into the next.
    void SetUp() override {
        ASSERT_TRUE(phpStarted) << "php -S did not start";
        ASSERT_TRUE(dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           dir.filePath(QStringLiteral("config")));
        // Leftovers from an earlier test are removed: a stale record could satisfy the checks, and
        // a stale reply.txt would make every send look failed. Several tests rely on the record
        // being absent to prove nothing was posted.
        QFile::remove(RecordPath());
        QFile::remove(recordDir->filePath(QStringLiteral("reply.txt")));
        UseSoftwareHost(php->Port());

        // The log is named after the product plus ".errors.txt"; the form later uploads it under a
        // field derived from that name.
        logPath = dir.filePath(kProduct + QStringLiteral(".errors.txt"));
        // One CRLF-terminated line; its exact bytes are hashed later to prove the upload arrived
        // unchanged.
        logData = "2026-01-05 10:00:00 - QuarBSL: BSLSendFirmware successful (41 s)\r\n";
        WriteFile(logPath, logData);
        info.productName = kProduct;
        info.productVersion = QStringLiteral("ORBIS62 4.06");
        info.defaultEmailTo = QString::fromLatin1(kSupportEmail);
        info.errorFile1 = logPath;
        info.browseFolder = dir.path();

        // The chooser hook notes the folder the form browses from and hands back nextFile, so no
        // real dialog opens.
        asks.Install(form);
        form.chooseFileHook = [this](const QString& start) {
            browsedFrom = start;
            return nextFile;
        };
    }
    // Hiding the form keeps a visible window from one test from affecting the next.
    void TearDown() override { form.hide(); }

    static QString RecordPath() { return recordDir->filePath(QStringLiteral("record.json")); }
    static QJsonObject Record() { return QJsonDocument::fromJson(ReadAll(RecordPath())).object(); }

    // ShowFeedbackForm can decline to show the form, as the unreachable-host test shows, so
    // visibility is asserted here.
    void Open() {
        form.SetFormInfo(info);
        form.ShowFeedbackForm();
        ASSERT_TRUE(form.isVisible());
    }
    // A name and an e-mail address are the least that passes validation with the default
    // respond-via choice.
    void FillRequired() {
        form.edName->setText(QStringLiteral("Jane Doe"));
        form.edEmail->setText(QStringLiteral("jane@example.com"));
    }
    // nextFile must be set before the click, because the chooser hook returns it during the click.
    void Choose(const QString& path) {
        nextFile = path;
        form.btnSendFile->click();
    }
    // Opens the same organization and application the form uses and enters its FeedbackForm group,
    // so tests can seed values or read back what the form stored.
    static std::unique_ptr<QSettings> Stored() {
        auto settings = std::make_unique<QSettings>(QString::fromLatin1(kSettingsOrganization),
                                                    QString::fromLatin1(kSettingsApplication));
        settings->beginGroup(QStringLiteral("FeedbackForm"));
        return settings;
    }

    static QTemporaryDir* recordDir;
    static PhpServer* php;
    static bool phpStarted;

    AppReady ready;
    QTemporaryDir dir;
    QString logPath;
    QByteArray logData;
    WEB_FORM_INFO_TYPE info;
    TfrmWeb form;
    AskRecorder asks;
    QString nextFile;
    QString browsedFrom;
};

QTemporaryDir* FeedbackTest::recordDir = nullptr;
PhpServer* FeedbackTest::php = nullptr;
bool FeedbackTest::phpStarted = false;

TEST_F(FeedbackTest, SendsFieldsAndFilesAsThePhpParserSeesThem) {
    {
        // The braces end this QSettings object before Open, so the seeded values are written out
        // before the form reads them.
        auto stored = Stored();
        stored->setValue(QStringLiteral("Name"), QStringLiteral("Stored Name"));
        stored->setValue(QStringLiteral("Company"), QStringLiteral("Stored Company"));
        stored->setValue(QStringLiteral("Phone"), QStringLiteral("+1 555 0100"));
        stored->setValue(QStringLiteral("Email"), QStringLiteral("stored@example.com"));
    }
    // A registered company takes precedence over the stored company in the Company field, while
    // the other stored fields are used as they are.
    info.registeredCompany = QStringLiteral("Registered Company Ltd");
    Open();
    EXPECT_EQ(form.edName->text(), "Stored Name");
    EXPECT_EQ(form.edCompany->text(), "Registered Company Ltd");
    EXPECT_EQ(form.edTelephone->text(), "+1 555 0100");
    EXPECT_EQ(form.edEmail->text(), "stored@example.com");
    // The respond-via combo starts at index 1, which later tests treat as needing an e-mail or
    // telephone contact.
    EXPECT_EQ(form.cbRespondVia->currentIndex(), 1);
    EXPECT_EQ(form.FeedbackKind(), "General Feedback");

    // The double quotes in the file name test escaping: the form shows the bare name, but the
    // server sees each quote percent-encoded as %22.
    const QString userFile = dir.filePath(QStringLiteral("reading \"7\".png"));
    static const char png[] = "\x89PNG\r\n\x1a\n\0\0 not really a picture";
    // The payload has embedded NUL bytes; sizeof minus one drops only the literal's terminator, so
    // the NULs are counted.
    const QByteArray userData(png, sizeof png - 1);
    WriteFile(userFile, userData);
    Choose(userFile);
    EXPECT_EQ(browsedFrom, dir.path());
    EXPECT_EQ(form.edSendFile->text(), "reading \"7\".png");

    // Feedback type index 2 turns the subject and the thank-you message into a bug report;
    // respond-via index 2 is the morning telephone option.
    form.cbFeedbackType->setCurrentIndex(2);
    form.cbRespondVia->setCurrentIndex(2);
    const QString description = QStringLiteral("Sensor says \"ERR 7\" after the update.\nTemperature 21 °C.");
    form.reDescription->setPlainText(description);
    form.btnSend->click();

    // One notice of kind 2 that is not a yes/no question, after which the form closes.
    EXPECT_EQ(asks.asked, (std::vector<Asked>{{QStringLiteral("Thank you for submitting your Bug Report."),
                                               QStringLiteral("Feedback Successfully Sent"), false, 2}}));
    EXPECT_FALSE(form.isVisible());

    const QJsonObject record = Record();
    ASSERT_FALSE(record.isEmpty());
    EXPECT_EQ(record["method"].toString(), "POST");
    EXPECT_EQ(record["accept"].toString(), "text/html, */*");
    EXPECT_TRUE(record["content_type"].toString().startsWith("multipart/form-data; boundary="));

    // PHP turns blanks in field names into underscores.
    const QStringList keys = {"EmailTo",
                              "EmailSubject",
                              "Name",
                              "Company_Name",
                              "Email",
                              "Telephone",
                              "Respond_Via",
                              "Registered_Name",
                              "Registered_Company",
                              "Software_Version",
                              "Installation_Path",
                              "Computer_Information",
                              "Feedback"};
    // post_keys keeps the order in which the server parsed the body, so this comparison also fixes
    // the order in which the form writes its fields.
    QStringList sentKeys;
    for (const QJsonValue key : record["post_keys"].toArray()) sentKeys << key.toString();
    EXPECT_EQ(sentKeys, keys);

    const QJsonObject post = record["post"].toObject();
    EXPECT_EQ(post["EmailTo"].toString(), kSupportEmail);
    EXPECT_EQ(post["EmailSubject"].toString(), "ORBIS 62 Sensor Firmware Updater Bug Report");
    EXPECT_EQ(post["Name"].toString(), "Stored Name");
    EXPECT_EQ(post["Company_Name"].toString(), "Registered Company Ltd");
    EXPECT_EQ(post["Email"].toString(), "stored@example.com");
    EXPECT_EQ(post["Telephone"].toString(), "+1 555 0100");
    EXPECT_EQ(post["Respond_Via"].toString(), "Telephone (morning is best)");
    // Empty because the info has no registered name, but the field is still sent.
    EXPECT_EQ(post["Registered_Name"].toString(), "");
    EXPECT_EQ(post["Registered_Company"].toString(), "Registered Company Ltd");
    EXPECT_EQ(post["Software_Version"].toString(), "ORBIS 62 Sensor Firmware Updater version ORBIS62 4.06");
    // The installation path is the running executable's own path.
    EXPECT_EQ(post["Installation_Path"].toString(), QCoreApplication::applicationFilePath());
    EXPECT_TRUE(post["Computer_Information"].toString().contains(" (Version "));
    EXPECT_EQ(post["Feedback"].toString(), description);

    const QJsonArray files = record["files"].toArray();
    // The error log comes first and the chosen file second; the log needs no choosing.
    ASSERT_EQ(files.size(), 2);
    const QJsonObject log = files[0].toObject();
    // The field is named after the log file, with its blanks and dot turned into underscores.
    EXPECT_EQ(log["field"].toString(), "ORBIS_62_Sensor_Firmware_Updater_errors_txt");
    EXPECT_EQ(log["full_path"].toString(), logPath);
    EXPECT_EQ(log["type"].toString(), "text/plain");
    // Error 0 is PHP's code for an upload that arrived without problems.
    EXPECT_EQ(log["error"].toInt(), 0);
    EXPECT_EQ(log["sha256"].toString(), Sha256(logData));
    const QJsonObject user = files[1].toObject();
    EXPECT_EQ(user["type"].toString(), "image/png");
    EXPECT_EQ(user["size"].toInt(), userData.size());
    EXPECT_EQ(user["sha256"].toString(), Sha256(userData));
    EXPECT_EQ(user["full_path"].toString(), dir.filePath(QStringLiteral("reading %227%22.png")));

    // The contact details were kept for next time.
    auto stored = Stored();
    EXPECT_EQ(stored->value("Name").toString(), "Stored Name");
    EXPECT_EQ(stored->value("Company").toString(), "Registered Company Ltd");
    EXPECT_EQ(stored->value("EmailTo").toString(), "");
}

TEST_F(FeedbackTest, RepresentativeNoResponseAndMissingLogs) {
    // errorFile2 names a log that does not exist.
    info.errorFile2 = dir.filePath(QStringLiteral("gone.errors.txt"));
    // A link where a log should be: what it points to is never sent.
    const QString secret = dir.filePath(QStringLiteral("secret.txt"));
    WriteFile(secret, "not a log\n");
    // errorFile3 is a symbolic link to a file that is not a log.
    info.errorFile3 = dir.filePath(QStringLiteral("linked.errors.txt"));
    ASSERT_TRUE(QFile::link(secret, info.errorFile3));
    Open();
    form.edName->setText(QStringLiteral("Jane Doe"));
    form.edEmailTo->setText(QStringLiteral("rep@example.org"));
    form.cbRespondVia->setCurrentIndex(0);  // no e-mail, no telephone: fine
    // A description of 3000 characters arrives cut to 2048, as checked below.
    form.reDescription->setPlainText(QString(3000, QLatin1Char('x')));
    form.btnSend->click();

    ASSERT_EQ(asks.asked.size(), 1u);
    EXPECT_EQ(asks.asked[0].title, "Feedback Successfully Sent");
    const QJsonObject record = Record();
    EXPECT_EQ(record["post"].toObject()["EmailTo"].toString(), "rep@example.org");
    EXPECT_EQ(record["post"].toObject()["Respond_Via"].toString(), "No response necessary");
    EXPECT_EQ(record["post"].toObject()["Feedback"].toString(), QString(2048, QLatin1Char('x')));
    EXPECT_EQ(record["files"].toArray().size(), 1);  // the missing log and the link are left out
    // A representative address that was entered is stored and comes back when the form opens
    // again.
    EXPECT_EQ(Stored()->value("EmailTo").toString(), "rep@example.org");

    // Next time the representative comes back from the stored settings.
    Open();
    EXPECT_EQ(form.edEmailTo->text(), "rep@example.org");
    EXPECT_EQ(form.edName->text(), "Jane Doe");
}

TEST_F(FeedbackTest, ValidationStopsBeforeAnythingIsStoredOrSent) {
    // Each case sets the inputs and gives the single dialog and the focused field the form must
    // produce.
    struct Case {
        const char* name;
        const char* email;
        const char* telephone;
        int respondVia;
        const char* emailTo;
        const char* title;
        const char* message;
        // A pointer to member, so the expected focus field can be named before the form exists and
        // compared with form.*focus.
        QLineEdit* TfrmWeb::*focus;
    };
    const char* const badEmail =
        "The email address you entered doesn't seem to be correct.\n\n"
        "Please enter a complete email address including\nthe '@' symbol and domain name.";
    // The third case has both a bad own address and a bad representative address, and focus lands
    // on the representative field, so that field is checked first. The last case shows a telephone
    // number and "no response" do not excuse a malformed e-mail address.
    const Case cases[] = {
        {"", "jane@example.com", "", 1, "", "Missing Information", "Please enter your name in the name field",
         &TfrmWeb::edName},
        {"Jane", "", "", 1, "", "Missing Information",
         "Please enter your phone number or email address so VORTA Group can respond to your feedback.",
         &TfrmWeb::edTelephone},
        {"Jane", "jane doe", "", 1, "rep.example.org", "Bad Email Address",
         "The email address you entered for your VORTA Group\nRepresentative isn't complete.\n\n"
         "Please enter a complete email address including\nthe '@' symbol and domain name.",
         &TfrmWeb::edEmailTo},
        {"Jane", "jane doe@example.com", "", 1, "", "Bad Email Address", nullptr, &TfrmWeb::edEmail},
        {"Jane", "jane.example.com", "555", 0, "", "Bad Email Address", badEmail, &TfrmWeb::edEmail},
    };
    const QString withBlank = QString::fromLatin1(badEmail) +
                              QStringLiteral("\n\nPlease remove any space characters in the email address.");
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message ? c.message : "blank in address");
        asks.asked.clear();
        form.edName->setText(QString::fromLatin1(c.name));
        form.edEmail->setText(QString::fromLatin1(c.email));
        form.edTelephone->setText(QString::fromLatin1(c.telephone));
        form.cbRespondVia->setCurrentIndex(c.respondVia);
        form.edEmailTo->setText(QString::fromLatin1(c.emailTo));
        // Focus is placed on Send first, so the expected focus field proves the form moved focus
        // itself.
        form.btnSend->setFocus();
        form.btnSend->click();

        const QString message = c.message ? QString::fromLatin1(c.message) : withBlank;
        EXPECT_EQ(asks.asked, (std::vector<Asked>{{message, QString::fromLatin1(c.title), false, 0}}));
        EXPECT_EQ(form.focusWidget(), form.*c.focus);
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(form.btnSend->isEnabled());
    }
    // Across all rejected cases nothing reached the server and nothing was stored.
    EXPECT_FALSE(QFile::exists(RecordPath()));
    EXPECT_FALSE(Stored()->contains("Name"));
}

TEST_F(FeedbackTest, FileSizeLimitIsSevenMegabytes) {
    const QString fits = dir.filePath(QStringLiteral("fits.bin"));
    const QString tooBig = dir.filePath(QStringLiteral("too big.bin"));
    // One file exactly at the limit and one a single byte over it.
    SizedFile(fits, TfrmWeb::kMaxSendFileSize);
    SizedFile(tooBig, TfrmWeb::kMaxSendFileSize + 1);
    Open();
    FillRequired();

    // The oversized file is refused with a kind 1 notice, and the file field stays empty.
    Choose(tooBig);
    EXPECT_EQ(asks.asked,
              (std::vector<Asked>{{QStringLiteral("The file \"too big.bin\" is too big.\n\n"
                                                  "The maximun file size you can send with your feedback\n"
                                                  "is 8 megabytes (this file is 7.0 MB).\n\n"
                                                  "Please choose a different file to send."),
                                   QStringLiteral("File Size Error"), false, 1}}));
    EXPECT_TRUE(form.edSendFile->text().isEmpty());

    asks.asked.clear();
    Choose(fits);
    EXPECT_EQ(form.edSendFile->text(), "fits.bin");
    EXPECT_TRUE(asks.asked.empty());

    // A body this large shows the progress bar while it goes out.
    bool barShown = false;
    qint64 lastCount = 0;
    // uploadProgress carries the byte count sent so far; the bar's visibility is sampled on each
    // signal.
    QObject::connect(&form, &TfrmWeb::uploadProgress, [&](qint64 count) {
        barShown = barShown || form.pbWeb->isVisible();
        lastCount = count;
    });
    form.btnSend->click();
    ASSERT_EQ(asks.asked.size(), 1u);
    EXPECT_EQ(asks.asked[0].title, "Feedback Successfully Sent");
    EXPECT_TRUE(barShown);
    // Once sending finishes the bar is hidden again.
    EXPECT_FALSE(form.pbWeb->isVisible());
    // The final count is larger than the file, because the body also carries the fields and the
    // error log.
    EXPECT_GT(lastCount, TfrmWeb::kMaxSendFileSize);

    const QJsonArray files = Record()["files"].toArray();
    ASSERT_EQ(files.size(), 2);
    // toInteger keeps the 64-bit size intact.
    EXPECT_EQ(files[1].toObject()["size"].toInteger(), TfrmWeb::kMaxSendFileSize);
    EXPECT_EQ(files[1].toObject()["sha256"].toString(), Sha256(ReadAll(fits)));
}

TEST_F(FeedbackTest, AnswerWithoutConfirmationKeepsTheForm) {
    // With reply.txt present the server answers with this page, which the form does not take as a
    // confirmation, so it reports an error.
    WriteFile(recordDir->filePath(QStringLiteral("reply.txt")), "<html>Temporarily unavailable</html>");
    Open();
    FillRequired();
    form.edTelephone->setText(QStringLiteral("555 0101"));
    form.btnSend->click();

    EXPECT_EQ(asks.asked,
              (std::vector<Asked>{{QStringLiteral("There was an error trying to send your General "
                                                  "Feedback to VORTA Group.\n\nPlease try again."),
                                   QStringLiteral("Error Sending Feedback"), false, 0}}));
    // After a failed send the form stays open with its contents, and Send is enabled again for
    // another attempt.
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.edName->text(), "Jane Doe");
    EXPECT_TRUE(form.btnSend->isEnabled());
    EXPECT_EQ(Stored()->value("Phone").toString(), "555 0101");  // stored before every attempt
}

// Without a reachable host the form is not shown; the form's host can also change between opening
// and sending.
TEST_F(FeedbackTest, HostUnreachable) {
    const QString lead = QStringLiteral(
        "Error connecting to VORTA Group's customer feedback internet service.\n\n"
        "This feature requires your computer to be connected to the internet\n"
        "and be able to contact VORTA Group's Web Site (www.quarnel.example.com)."
        "\n\nPlease make a connection to the internet and try again.\n\nError: ");
    // Pointing the host at a closed port makes ShowFeedbackForm fail its connection check.
    UseSoftwareHost(DeadPort());
    form.SetFormInfo(info);
    form.ShowFeedbackForm();
    EXPECT_FALSE(form.isVisible());
    ASSERT_EQ(asks.asked.size(), 1u);
    EXPECT_EQ(asks.asked[0].title, "Internet Access Error");
    EXPECT_EQ(asks.asked[0].kind, 1);
    EXPECT_TRUE(asks.asked[0].message.startsWith(lead)) << asks.asked[0].message.toStdString();
    // The lead is followed by the client's own error text, so the message must be longer than the
    // lead.
    EXPECT_GT(asks.asked[0].message.size(), lead.size());

    // The host goes away after the form opened: the send error names the cause.
    UseSoftwareHost(php->Port());
    Open();
    FillRequired();
    // The host is switched only after the form is open, so the failure happens on sending.
    UseSoftwareHost(DeadPort());
    asks.asked.clear();
    form.btnSend->click();
    ASSERT_EQ(asks.asked.size(), 1u);
    EXPECT_EQ(asks.asked[0].title, "Error Sending Feedback");
    EXPECT_TRUE(asks.asked[0].message.startsWith(
        QStringLiteral("There was an error trying to send your General Feedback to VORTA Group.\n\n"
                       "Please try again.\n\nError: ")));
    // Everything after the last "Error: " (7 characters) must equal LastSendError, which ties the
    // dialog text to the stored cause.
    EXPECT_EQ(asks.asked[0].message.mid(asks.asked[0].message.lastIndexOf("Error: ") + 7),
              form.LastSendError());
    EXPECT_TRUE(form.isVisible());
}

TEST_F(FeedbackTest, VanishedUserFileStopsTheSend) {
    const QString userFile = dir.filePath(QStringLiteral("notes.txt"));
    WriteFile(userFile, "notes");
    Open();
    FillRequired();
    Choose(userFile);
    // The file vanishes between choosing and sending, so it must be read again at send time.
    ASSERT_TRUE(QFile::remove(userFile));
    form.btnSend->click();

    EXPECT_EQ(asks.asked,
              (std::vector<Asked>{{QStringLiteral("Error sending the file \"notes.txt\". \n"
                                                  "The file is empty or can't be found on the system."
                                                  "\n\nPlease check your file name and try again."),
                                   QStringLiteral("Error Reading File"), false, 1}}));
    // PostFeedback returns 0 for the same state, and nothing reached the server.
    EXPECT_EQ(form.PostFeedback(), 0);
    EXPECT_FALSE(QFile::exists(RecordPath()));
    EXPECT_TRUE(form.isVisible());
}

TEST_F(FeedbackTest, ClosingDuringUploadAbortsQuietly) {
    const QString big = dir.filePath(QStringLiteral("big.bin"));
    SizedFile(big, TfrmWeb::kMaxSendFileSize);
    Open();
    FillRequired();
    Choose(big);

    bool closedWhileUploading = false;
    QObject::connect(&form, &TfrmWeb::uploadProgress, [&](qint64 count) {
        // The guard closes the form once, only while the body is part-way out, strictly between 0
        // and the file size.
        if (!closedWhileUploading && count > 0 && count < TfrmWeb::kMaxSendFileSize) {
            closedWhileUploading = form.Uploading();
            form.close();
        }
    });
    form.btnSend->click();

    EXPECT_TRUE(closedWhileUploading);
    EXPECT_TRUE(asks.asked.empty());
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.Uploading());
    EXPECT_FALSE(form.pbWeb->isVisible());
    EXPECT_TRUE(form.btnSend->isEnabled());
    // The abort leaves no dialog, but LastSendError still records why the send ended.
    EXPECT_FALSE(form.LastSendError().isEmpty());
    // The server never ran the script for the cut-off body.
    WaitFor([] { return false; }, 1000);
    EXPECT_FALSE(QFile::exists(RecordPath()));
}

TEST_F(FeedbackTest, LaunchTrimsTheLogBeforeOpening) {
    const QString path = dir.filePath(QStringLiteral("trim.errors.txt"));
    QByteArray lines;
    // Each line is 28 bytes and numbered, so any tail of the file is unique and endsWith checks
    // exactly where the cut fell.
    for (int i = 0; lines.size() < 100000; ++i)
        lines += QByteArray("line ") + QByteArray::number(i).rightJustified(6, '0') + " of the old log\r\n";
    // Cutting to 100000 bytes leaves a partial last line.
    lines.truncate(100000);
    WriteFile(path, lines);
    {
        // The log object ends with the block, before the file is read back.
        QuarLog log(path.toUtf8().constData(), LogLevel::Detail, false);
        form.LaunchFeedback(info, &log, kProduct);
    }
    EXPECT_TRUE(form.isVisible());
    // The form info keeps the fixture's log as errorFile1; launching does not replace it with the
    // trimmed log's path.
    EXPECT_EQ(form.FormInfo().errorFile1, logPath);
    const QByteArray kept = ReadAll(path);
    // The trimmed file is at most kLogTailBytes long and less than 100 bytes short of it, and it
    // is an exact tail of the old content.
    EXPECT_LE(kept.size(), TfrmWeb::kLogTailBytes);
    EXPECT_GT(kept.size(), TfrmWeb::kLogTailBytes - 100);
    EXPECT_TRUE(lines.endsWith(kept));

    form.hide();
    const QString empty = dir.filePath(QStringLiteral("empty.errors.txt"));
    // An empty log is not left empty: launching writes a line noting it, using the product name
    // given to LaunchFeedback.
    WriteFile(empty, "");
    {
        QuarLog log(empty.toUtf8().constData(), LogLevel::Detail, false);
        form.LaunchFeedback(info, &log, kProduct);
    }
    EXPECT_TRUE(form.isVisible());
    const QByteArray noted = ReadAll(empty);
    EXPECT_TRUE(noted.contains(
        " - ORBIS 62 Sensor Firmware Updater: Launching web feedback with an empty error file."))
        << noted.toStdString();
}

}  // namespace
