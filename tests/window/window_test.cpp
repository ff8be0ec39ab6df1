// The main window on the offscreen platform: start-up switches, stored
// settings, the port list, the menu, firmware files, the options, help and
// about, and the real message box.
#include "window_support.h"

#include <QKeySequence>
#include <QMenuBar>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <signal.h>
#include <sys/stat.h>

using wintest::TempHome;
using wintest::Window;

namespace {

// Gives every test the application object and a private home. Members are built in order, so the
// home's environment is in place before any window in the test body exists. The home's folder is
// deleted when the fixture ends.
struct WindowTest : ::testing::Test {
    wintest::AppReady app;
    TempHome home;
};

// Start-up modes: what each set of arguments enables and shows.
struct ModeRow {
    // The arguments given to the window, and the repMode and factoryMode flags they must produce.
    QStringList args;
    bool rep;
    bool factory;
};

TEST_F(WindowTest, SwitchesSetTheModesAndWhatTheMenuOffers) {
    // The last row shows that switches match only exactly and case-sensitively: other cases, slash
    // forms, a double dash, a suffix or a bare word set no mode. -factory also implies rep mode,
    // and repeating a switch changes nothing.
    const std::vector<ModeRow> rows = {
        {{}, false, false},
        {{"-rep"}, true, false},
        {{"-factory"}, true, true},
        {{"-factory", "-rep", "-factory"}, true, true},
        {{"-Rep", "/rep", "-FACTORY", "/factory", "--rep", "-rep2", "factory"}, false, false},
    };
    // Menu items shown only in factory mode; each must be visible exactly when factoryMode is set.
    const char* const factoryOnly[] = {"PromptforSerialNumber1",
                                       "DontEraseData1",
                                       "N3",
                                       "Set1",
                                       "K7W1",
                                       "K7V1",
                                       "N4Q1",
                                       "N4R1",
                                       "DG9D1",
                                       "WPX11",
                                       "KLT1",
                                       "FZ41",
                                       "FZ4R1",
                                       "HM51",
                                       "NRX1",
                                       "PL81",
                                       "OB5x00Family1",
                                       "ZP90001"};
    for (const ModeRow& row : rows) {
        SCOPED_TRACE(row.args.join(' ').toStdString());
        Window win(row.args);
        EXPECT_EQ(win.w.State().repMode, row.rep);
        EXPECT_EQ(win.w.State().factoryMode, row.factory);
        EXPECT_EQ(win.Item("OpenFirmwareFile1")->isEnabled(), row.rep);
        for (const char* name : factoryOnly) EXPECT_EQ(win.Item(name)->isVisible(), row.factory) << name;
        // Items that stay hidden with every set of arguments.
        for (const char* name : {"WN71", "HM61", "ZEPHRA31", "DumpFirmwareImage1"})
            EXPECT_FALSE(win.Item(name)->isVisible()) << name;
        EXPECT_FALSE(win.Item("Set1")->isEnabled());
        EXPECT_TRUE(win.Item("WPX11")->isChecked());
        // This build's image needs no erase warning: the version check comes first.
        EXPECT_TRUE(win.w.WebCheck()->Armed());
        // For every row, no start-up timer is left pending and no message box was shown.
        EXPECT_FALSE(win.w.timerEraseWarn->isActive());
        EXPECT_FALSE(win.w.timerConstructorErrors->isActive());
        EXPECT_TRUE(win.desk.shown.empty());
    }
}

TEST_F(WindowTest, StartupTextsGeometryAndMenu) {
    Window win;
    TfrmMain& w = win.w;
    // The window title and the application title differ. The window title is the one used later
    // for the error log's file name and the About box title.
    EXPECT_EQ(w.windowTitle(), "ORBIS 62 Sensor Firmware Updater");
    EXPECT_EQ(w.ApplicationTitle(), "ORBIS 62 Sensor Updater");
    EXPECT_EQ(w.userText1->text(), "This utility updates ORBIS 62 Sensor firmware to");
    EXPECT_EQ(w.userText2->text(), "ORBIS62 4.06");
    EXPECT_EQ(w.commLabel->text(), "Connect to Sendra and Digital Sensor with Comm Port");
    EXPECT_EQ(w.lblConnect->text(), "Connect Sendra to computer comm port.");
    EXPECT_EQ(w.cbCommPort->toolTip(), "Pick your comm port from this list.");
    EXPECT_FALSE(w.statusText->isVisible());
    EXPECT_FALSE(w.newSN->isVisible());
    EXPECT_FALSE(w.newSNstr->isVisible());
    // The serial number field takes at most 15 characters; SettingsOptions shows longer text being
    // cut.
    EXPECT_EQ(w.newSNstr->maxLength(), 15);
    EXPECT_TRUE(w.btnStart->isDefault());
    EXPECT_FALSE(w.btnClose->isDefault());
    EXPECT_EQ(w.statusBar->minimum(), 0);
    EXPECT_EQ(w.statusBar->maximum(), 100);

    // Client area below the menu, at least 346 x 262, and a window that
    // cannot be resized.
    QWidget* client = win.Find<QWidget>("clientArea");
    ASSERT_NE(client, nullptr);
    EXPECT_GE(client->width(), 346);
    EXPECT_GE(client->height(), 262);
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    // The window's height must equal the client area's height plus the menu bar's size hint
    // height.
    EXPECT_EQ(w.height(), client->height() + w.MainMenu1->sizeHint().height());
    EXPECT_EQ(w.Image1->size(), QSize(48, 48));
    EXPECT_FALSE(w.Image1->pixmap().isNull());

    // The working folder and the log named after the caption.
    const std::string errors = home.WorkFolder() + "/ORBIS 62 Sensor Firmware Updater.errors.txt";
    EXPECT_EQ(w.State().workFolder, home.WorkFolder());
    EXPECT_EQ(w.State().errorsFileName, errors);
    struct stat st;
    // A stat result of 0 shows that start-up created the working folder on disk.
    EXPECT_EQ(::stat(home.WorkFolder().c_str(), &st), 0);

    struct ItemRow {
        const char* name;
        const char* caption;
        QKeySequence shortcut;
        bool enabled;  // when visible; a hidden item is never enabled
        bool checked;
    };
    // An item's enabled flag counts only while the item is visible. For example,
    // DumpFirmwareImage1 is hidden in this default mode, so it is expected disabled despite its
    // true flag.
    const ItemRow items[] = {
        {"OpenFirmwareFile1", "&Open Firmware File...", QKeySequence("Ctrl+O"), false, false},
        {"UpdateFirmware1", "&Update Firmware", QKeySequence("Ctrl+F"), true, false},
        {"DumpFirmwareImage1", "&Dump Firmware Image...", QKeySequence("Ctrl+Alt+D"), true, false},
        {"Exit1", "&Exit", QKeySequence("Ctrl+Q"), true, false},
        {"VerboseErrorFile1", "&Verbose Error File", QKeySequence(), false, true},
        {"ForceFindAllCommPorts1", "Force Find All &Comm Ports", QKeySequence(), true, false},
        {"VerifyRestoredSettings1", "Verify Restored Settings", QKeySequence(), true, true},
        {"DontEraseData1", "&Don't Erase Data", QKeySequence(), true, false},
        {"PromptforSerialNumber1", "&Replace Serial Number", QKeySequence(), true, false},
        {"Set1", "Set Digital Sensor to:", QKeySequence(), false, false},
        {"WPX11", "WPX-1 && WPX-3", QKeySequence(), true, true},
        {"OB5x00Family1", "ORBIS 5x Family", QKeySequence(), true, false},
        {"Help2", "&Help", QKeySequence("F1"), true, false},
        {"SendFeedbacktoQuarnel1", "Send Feedback to VORTA...", QKeySequence(), true, false},
        {"CheckforUpdates1", "Check for Newer Firmware Version", QKeySequence(), true, false},
        {"About1", "About ORBIS 62 Sensor Firmware Updater", QKeySequence(), true, false},
    };
    for (const ItemRow& row : items) {
        QAction* a = win.Item(row.name);
        ASSERT_NE(a, nullptr) << row.name;
        EXPECT_EQ(a->text(), row.caption) << row.name;
        EXPECT_EQ(a->shortcut(), row.shortcut) << row.name;
        EXPECT_EQ(a->isEnabled(), row.enabled && a->isVisible()) << row.name;
        EXPECT_EQ(a->isChecked(), row.checked) << row.name;
    }
    QStringList menus;
    for (QAction* m : w.MainMenu1->actions()) menus << m->text();
    EXPECT_EQ(menus, QStringList({"&File", "&Settings", "&Help"}));
    // N1, N2 and N3 are separator actions, found by object name like the items.
    for (const char* separator : {"N1", "N2", "N3"})
        EXPECT_TRUE(win.Item(separator)->isSeparator()) << separator;
}

// Stored settings: what start-up selects and what close writes, in the
// native settings file.
TEST_F(WindowTest, StoredPortAndOptionsRoundTrip) {
    // Two pseudo-terminals listed as extra ports guarantee at least two ports to choose between.
    PtyPair a, b;
    ASSERT_FALSE(a.path.empty());
    ASSERT_FALSE(b.path.empty());
    wintest::ListPorts({&a, &b});

    struct Row {
        const char* what;
        bool store;
        QString storedPort;
        bool storedFindAll;
        std::string expectedName;  // empty: the first listed port
    };
    // With nothing stored, the first port is picked. A stored port that is still listed is
    // selected and its FindAllComms value restored. A stored port that is no longer present falls
    // back to the first port with FindAllComms off.
    const std::vector<Row> rows = {
        {"first run", false, {}, false, {}},
        {"stored port present", true, QString::fromStdString(b.name), true, b.name},
        {"stored port gone", true, "ttyUSB77", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The settings file is removed for every row, so a row never reads what the previous row's
        // window wrote when it closed.
        QFile::remove(home.SettingsFile());
        if (row.store) {
            // Written under the organization and application names, so it goes to the native
            // settings file whose path TempHome redirected.
            QSettings s(quarwin::kOrganization, quarwin::kApplication);
            s.setValue("CommPort", row.storedPort);
            s.setValue("FindAllComms", row.storedFindAll);
        }
        // Created inside the loop, so each row's window is destroyed before the next row starts.
        auto win = std::make_unique<Window>();
        const app::AppState& st = win->w.State();
        ASSERT_GE(st.portCount, 2);
        const std::string expected = row.expectedName.empty() ? st.portList[0].name : row.expectedName;
        EXPECT_EQ(st.selectedPortName, expected);
        // The combo box shows the selected port's description, not its name.
        EXPECT_EQ(win->w.cbCommPort->currentText().toStdString(),
                  st.portList[st.selectedPortIndex].description);
        EXPECT_EQ(st.forceFindAll, row.storedFindAll);
        EXPECT_EQ(win->Item("ForceFindAllCommPorts1")->isChecked(), row.storedFindAll);
        EXPECT_TRUE(win->w.btnStart->isEnabled());

        // Closing the window writes the settings. The file is then read back directly in INI
        // format, which is what the native format is on Linux.
        win->w.close();
        EXPECT_FALSE(win->w.isVisible());
        QSettings saved(home.SettingsFile(), QSettings::IniFormat);
        EXPECT_EQ(saved.value("CommPort").toString().toStdString(), expected);
        EXPECT_EQ(saved.value("FindAllComms").toBool(), row.storedFindAll);
        // VerboseLog is written as true even though no row stores it.
        EXPECT_TRUE(saved.contains("VerboseLog"));
        EXPECT_TRUE(saved.value("VerboseLog").toBool());
    }
}

// Opening the list rebuilds it; the selection follows only the user's pick.
TEST_F(WindowTest, PortListRebuildsWhenOpenedAndFollowsThePick) {
    PtyPair a, b;
    // Only the first pseudo-terminal is listed at start-up. The second is added later to show that
    // opening the popup rebuilds the list.
    wintest::ListPorts({&a});
    Window win;
    const std::string first = win.w.State().selectedPortName;
    const QString newItem = QString::fromStdString(b.name + " Virtual Serial Port");
    EXPECT_FALSE(win.PortItems().contains(newItem));

    wintest::ListPorts({&a, &b});
    win.w.cbCommPort->showPopup();
    const int at = win.PortItems().indexOf(newItem);
    ASSERT_GE(at, 0);
    win.w.cbCommPort->hidePopup();
    // Rebuilding the list does not change the selection.
    EXPECT_EQ(win.w.State().selectedPortName, first);

    win.w.cbCommPort->setCurrentIndex(at);
    // setCurrentIndex does not emit activated, which Qt emits only for a user's pick, so the test
    // emits it by hand to stand for the user choosing.
    emit win.w.cbCommPort->activated(at);
    EXPECT_EQ(win.w.State().selectedPortName, b.name);
    EXPECT_EQ(win.w.State().selectedPortIndex, at);
}

// The empty list needs a machine without serial ports: the test runs itself
// again in a private mount namespace with the tty class hidden.
TEST_F(WindowTest, EmptyPortList) {
    // This branch runs only in the copy started inside the private mount namespace, where
    // /sys/class/tty is an empty tmpfs and no ports are found.
    if (qEnvironmentVariableIsSet("QUARBSL_WINDOW_NO_TTY")) {
        Window win({"-rep"});
        EXPECT_EQ(win.PortItems(), QStringList({"No Comm Ports Found"}));
        EXPECT_FALSE(win.w.btnStart->isEnabled());
        EXPECT_TRUE(win.w.State().selectedPortName.empty());
        // Activating the placeholder item must not enable Start.
        emit win.w.cbCommPort->activated(0);
        EXPECT_FALSE(win.w.btnStart->isEnabled());
        win.w.cbCommPort->showPopup();
        EXPECT_EQ(win.PortItems(), QStringList({"No Comm Ports Found"}));
        // After the rebuild no item is current, even though the placeholder is listed.
        EXPECT_EQ(win.w.cbCommPort->currentIndex(), -1);
        win.w.cbCommPort->hidePopup();

        // A loaded firmware file enables Start all the same.
        const std::string file = home.root + "/LumoZ 3.02.txt";
        ASSERT_TRUE(QFile::copy(QUARBSL_TEST_FIRMWARE, QString::fromStdString(file)));
        win.desk.paths.push_back(QString::fromStdString(file));
        win.Item("OpenFirmwareFile1")->trigger();
        EXPECT_TRUE(win.w.btnStart->isEnabled());
        return;
    }
    QProcess probe;
    // Checks whether unshare -m works on this machine; if it does not, the test is skipped rather
    // than failed.
    probe.start("unshare", {"-m", "true"});
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        GTEST_SKIP() << "no private mount namespace here (needs unshare -m)";
    QProcess inner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUARBSL_WINDOW_NO_TTY", "1");
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    const QString self = QCoreApplication::applicationFilePath();
    // Making the mounts private first keeps the tmpfs over /sys/class/tty inside the new
    // namespace. exec then reruns this test binary, passed in as $0, filtered to this one test.
    const QString script = QStringLiteral(
        "mount --make-rprivate / && mount -t tmpfs none /sys/class/tty && exec \"$0\" "
        "--gtest_filter=WindowTest.EmptyPortList");
    inner.start("unshare", {"-m", "sh", "-c", script, self});
    ASSERT_TRUE(inner.waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(inner.readAll());
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    // An exit code of 0 is not enough on its own, since a filter matching no test also exits 0.
    // The output must also report exactly one passed test.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST_F(WindowTest, FirmwareFilesValidInvalidAndCancelled) {
    Window win({"-rep"});
    TfrmMain& w = win.w;

    // Cancelled: nothing changes.
    win.Item("OpenFirmwareFile1")->trigger();
    // No path is queued, so the desk's file dialog returns an empty string, which counts as a
    // cancel.
    ASSERT_EQ(win.desk.chosen.size(), 1u);
    EXPECT_EQ(win.desk.chosen[0].title, "Please select a firmware file");
    EXPECT_EQ(win.desk.chosen[0].filter, "Firmware File (*.txt);;Any File (*)");
    EXPECT_EQ(win.desk.chosen[0].defaultSuffix, "txt");
    EXPECT_FALSE(win.desk.chosen[0].save);
    EXPECT_EQ(w.userText2->text(), "ORBIS62 4.06");

    // Not TI-Text: the message names the file and the embedded image stays.
    const std::string bad = home.root + "/garbage.txt";
    {
        QFile f(QString::fromStdString(bad));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("this is no firmware\n");
    }
    win.desk.paths.push_back(QString::fromStdString(bad));
    win.Item("OpenFirmwareFile1")->trigger();
    // Exactly one box appears: the error for the bad file.
    ASSERT_EQ(win.desk.shown.size(), 1u);
    EXPECT_EQ(win.desk.shown[0].title, "File Error");
    EXPECT_EQ(
        win.desk.shown[0].text,
        QString::fromStdString("The file \"" + bad +
                               "\" is not a valid firmware file:\nline 1, column 1: the file "
                               "does not begin with an address line (\"@\" and the start address).\nPlease "
                               "choose a new firmware file to open."));
    EXPECT_EQ(win.desk.shown[0].icon, QMessageBox::Critical);
    EXPECT_EQ(win.desk.shown[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(w.userText2->text(), "ORBIS62 4.06");
    EXPECT_EQ(w.userText1->text(), "This utility updates ORBIS 62 Sensor firmware to");
    // The target version stays at 406 after the failed load.
    EXPECT_EQ(w.State().targetVersion, 406);

    // A valid file named after another device.
    const std::string good = home.root + "/LumoZ 3.02.txt";
    ASSERT_TRUE(QFile::copy(QUARBSL_TEST_FIRMWARE, QString::fromStdString(good)));
    win.desk.paths.push_back(QString::fromStdString(good));
    win.Item("OpenFirmwareFile1")->trigger();
    // Still only one box, so loading a valid file shows no message.
    EXPECT_EQ(win.desk.shown.size(), 1u);
    // The file's base name without .txt is shown, and its number 3.02 becomes target version 302
    // below.
    EXPECT_EQ(w.userText2->text(), "LumoZ 3.02");
    // The device keeps its name, whatever the file is called.
    EXPECT_EQ(w.userText1->text(), "This utility updates ORBIS 62 Sensor firmware to");
    EXPECT_EQ(w.commLabel->text(), "Connect to Sendra and Digital Sensor with Comm Port");
    // After a file is loaded, lblConnect's text changes, while commLabel keeps its start-up text.
    EXPECT_EQ(w.lblConnect->text(), "Connect ORBIS 62 Sensor to computer comm port.");
    EXPECT_EQ(w.State().deviceName, "ORBIS 62 Sensor");
    EXPECT_EQ(w.State().targetVersion, 302);
    EXPECT_TRUE(w.btnStart->isEnabled());
    EXPECT_TRUE(win.Item("UpdateFirmware1")->isEnabled());
    EXPECT_EQ(w.windowTitle(), "ORBIS 62 Sensor Firmware Updater");  // fixed at start-up
}

TEST_F(WindowTest, OpenNeedsRepModeAndDumpWorksFromItsKeyAlone) {
    Window win;
    // The window must be active for QTest key clicks to reach its shortcuts.
    win.w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&win.w));

    // Without rep mode, neither Ctrl+O nor a direct trigger opens a file dialog.
    QTest::keyClick(&win.w, Qt::Key_O, Qt::ControlModifier);
    win.Item("OpenFirmwareFile1")->trigger();
    EXPECT_TRUE(win.desk.chosen.empty());

    // Ctrl+Alt+D with no visible item: cancelled first, then a path.
    QTest::keyClick(&win.w, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_EQ(win.desk.chosen.size(), 1u);
    EXPECT_EQ(win.desk.chosen[0].title, "Save Firmware Image");
    EXPECT_EQ(win.desk.chosen[0].defaultSuffix, "txt");
    EXPECT_TRUE(win.desk.chosen[0].save);
    const std::string dump = home.root + "/dump.txt";
    // A cancelled dump writes no file; ReadFile returns an empty string for a file that does not
    // exist.
    EXPECT_TRUE(wintest::ReadFile(dump).empty());

    win.desk.paths.push_back(QString::fromStdString(dump));
    QTest::keyClick(&win.w, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_EQ(win.desk.chosen.size(), 2u);
    const std::string text = wintest::ReadFile(dump);
    // The dump is written as TI-Text, which begins with an address line.
    EXPECT_EQ(text.substr(0, 1), "@");
    EXPECT_NE(text.find("\n@FFE0\n"), std::string::npos);  // the interrupt vectors close the dump
    // A successful dump shows no message.
    EXPECT_TRUE(win.desk.shown.empty());

    // F1 reaches Help through its shortcut.
    QTest::keyClick(&win.w, Qt::Key_F1);
    ASSERT_EQ(win.desk.shown.size(), 1u);
    EXPECT_EQ(win.desk.shown[0].title, "Help");
}

TEST_F(WindowTest, SettingsOptions) {
    Window win({"-factory"});
    TfrmMain& w = win.w;

    // Each trigger toggles a checkable item, and the matching State field follows it.
    win.Item("ForceFindAllCommPorts1")->trigger();
    EXPECT_TRUE(w.State().forceFindAll);
    EXPECT_TRUE(win.Item("ForceFindAllCommPorts1")->isChecked());

    win.Item("DontEraseData1")->trigger();
    EXPECT_TRUE(w.State().dontEraseData);
    win.Item("DontEraseData1")->trigger();
    EXPECT_FALSE(w.State().dontEraseData);

    win.Item("PromptforSerialNumber1")->trigger();
    EXPECT_TRUE(w.State().replaceSerialNumber);
    EXPECT_TRUE(w.newSN->isVisible());
    EXPECT_TRUE(w.newSNstr->isVisible());
    EXPECT_EQ(w.focusWidget(), w.newSNstr);
    w.newSNstr->setText("SN-1234567890123456");
    EXPECT_EQ(w.newSNstr->text(), "SN-123456789012");  // 15 characters at most
    win.Item("PromptforSerialNumber1")->trigger();
    EXPECT_FALSE(w.State().replaceSerialNumber);
    EXPECT_FALSE(w.newSNstr->isVisible());
    // Turning the option off also clears the serial number that was typed.
    EXPECT_TRUE(w.newSNstr->text().isEmpty());

    // The verbose option is fixed on.
    win.Item("VerboseErrorFile1")->trigger();
    // Triggering this item leaves it ticked.
    EXPECT_TRUE(w.State().verboseLog);
    EXPECT_TRUE(win.Item("VerboseErrorFile1")->isChecked());

    // Sensor items: PL-8 then K7W leaves only K7W ticked.
    win.Item("PL81")->trigger();
    win.Item("K7W1")->trigger();
    // Choosing a sensor unticks every other one, including items hidden in every mode such as WN71
    // and HM61.
    for (const char* name : {"K7W1", "K7V1", "N4Q1", "N4R1", "WPX11", "DG9D1", "KLT1", "FZ41", "FZ4R1",
                             "HM51", "HM61", "NRX1", "WN71", "PL81", "ZEPHRA31", "ZP90001", "OB5x00Family1"})
        EXPECT_EQ(win.Item(name)->isChecked(), std::string(name) == "K7W1") << name;
    // The choice also sets the sensor type code and the path requested from the version finder.
    EXPECT_EQ(w.State().targetSensorType, 122u);
    EXPECT_EQ(w.State().versionFinderPath, "/versionfinder/K7W-Firmware.txt");

    w.close();
    // FindAllComms, turned on at the start of this test, is written when the window closes.
    QSettings saved(home.SettingsFile(), QSettings::IniFormat);
    EXPECT_TRUE(saved.value("FindAllComms").toBool());
}

TEST_F(WindowTest, HelpAndAboutTexts) {
    Window win;
    win.Item("Help2")->trigger();
    win.Item("About1")->trigger();
    // Both texts go through the message-box hook in trigger order, Help first.
    ASSERT_EQ(win.desk.shown.size(), 2u);

    const wintest::Shown& help = win.desk.shown[0];
    EXPECT_EQ(help.title, "Help");
    EXPECT_EQ(help.icon, QMessageBox::NoIcon);
    EXPECT_TRUE(help.text.startsWith(
        "The ORBIS 62 Sensor Firmware Updater replaces the firmware that operates your ORBIS 62 Sensor. "
        "Following the simple steps will help ensure a successful update.\n\n"
        "Before beginning these steps, please make sure your instrument is powered on.\n\n"
        "Step 1. Connect your Sendra and ORBIS 62 Sensor to an available serial communication port "
        "on your computer.\n\n"
        "Step 2. Select the correct port from the Comm Port control.\n\n"))
        << help.text.toStdString();
    EXPECT_TRUE(
        help.text.contains("WARNING: Do not quit the ORBIS 62 Sensor Firmware Updater while the updater is "
                           "running. An incomplete"));
    EXPECT_TRUE(
        help.text.contains("Please verify your ORBIS 62 Sensor configuration is correct. Enjoy using the "
                           "updated firmware version.\n\n"));
    EXPECT_TRUE(
        help.text.contains("an authorized VORTA Group Distributor for help:\n\nQuarnel Devices, Inc\n"));
    EXPECT_FALSE(help.text.contains("erase"));
    EXPECT_TRUE(help.text.contains("555-01"));
    EXPECT_TRUE(help.text.contains("example.com"));

    const wintest::Shown& about = win.desk.shown[1];
    EXPECT_EQ(about.title, "About ORBIS 62 Sensor Firmware Updater");
    EXPECT_EQ(about.icon, QMessageBox::Information);
    EXPECT_TRUE(
        about.text.contains("\n\nQuarBSL Engine version 1.16.0.78\nCommunication Protocol version 1.8.4\n\n" +
                            QString(QChar(169))))
        << about.text.toStdString();

    // Both went to the log as told to the user.
    const std::string log = wintest::ReadFile(win.w.State().errorsFileName);
    // Every message told to the user is also logged, with the prefix "ErrorOK Told User::" before
    // its text.
    EXPECT_NE(log.find("ErrorOK Told User:: The ORBIS 62 Sensor Firmware Updater replaces"),
              std::string::npos);
    EXPECT_NE(log.find("ErrorOK Told User:: Firmware Updater for"), std::string::npos);
}

// Without the seam the message is a real modal box with the kind's icon.
TEST_F(WindowTest, RealMessageBoxShowsTheKindsIcon) {
    Window win;
    // With the hook cleared, the window opens a real QMessageBox.
    win.w.messageBoxHook = nullptr;
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool modal = false;
    // The zero-delay timer fires inside the box's modal event loop, which the trigger below
    // starts. It waits for the box, copies what the box shows and clicks OK, which lets trigger
    // return.
    QTimer::singleShot(0, [&] {
        wintest::WaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 10000);
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // If no modal QMessageBox appears, nothing is copied and the checks below fail against the
        // default values.
        if (!box) return;
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        modal = box->isModal();
        box->button(QMessageBox::Ok)->click();
    });
    win.Item("About1")->trigger();
    EXPECT_EQ(title, "About ORBIS 62 Sensor Firmware Updater");
    EXPECT_TRUE(text.contains("QuarBSL Engine version 1.16.0.78"));
    EXPECT_EQ(icon, QMessageBox::Information);
    EXPECT_TRUE(modal);
}

}  // namespace

namespace {

// The run waits on the line on a thread of its own: while a port that never
// answers keeps it waiting, the GUI thread is back in its own event loop (this
// test's), where the close box meets the guard and an option the run reads
// keeps its tick. A window that goes while a run waits lets it stop and waits
// for it.
TEST_F(WindowTest, LongWaitsLeaveTheGuiThreadFree) {
    // No one answers on this pseudo-terminal, so a run on it keeps waiting on the line.
    PtyPair silent;
    ASSERT_TRUE(silent.ok());
    wintest::ListPorts({&silent});
    const auto startOnSilentPort = [&](Window& win) {
        const int at = win.PortItems().indexOf(QString::fromStdString(silent.name + " Virtual Serial Port"));
        ASSERT_GE(at, 0);
        win.w.cbCommPort->setCurrentIndex(at);
        emit win.w.cbCommPort->activated(at);
        QTest::mouseClick(win.w.btnStart, Qt::LeftButton);
        // Waits until the start timer has fired and stopped, which happens once Start has launched
        // the run.
        ASSERT_TRUE(wintest::WaitFor([&] { return !win.w.timerStart->isActive(); }));
    };
    {
        Window win;
        startOnSilentPort(win);
        // Each pass of this loop is the GUI thread handling events while the
        // run is still going.
        int passesDuringRun = 0;
        ASSERT_TRUE(wintest::WaitFor(
            [&] {
                if (!win.w.RunGoing()) return true;
                // On the third pass, while the run still waits, tries to close the window and
                // toggles an option the run reads.
                if (++passesDuringRun == 3) {
                    win.w.close();
                    win.w.VerifyRestoredSettings1->trigger();
                }
                return false;
            },
            120000));
        EXPECT_GE(passesDuringRun, 3);
        // The close was refused: the window is still visible, and the first box shown is the
        // warning not to quit.
        EXPECT_TRUE(win.w.isVisible());
        ASSERT_GE(win.desk.shown.size(), 2u);
        EXPECT_EQ(win.desk.shown[0].title, "Don't Quit Now!");
        // A negative last result shows that the run on the silent port ended as a failure.
        EXPECT_LT(win.w.Engine().LastResult(), 0);
        EXPECT_TRUE(win.w.btnStart->isEnabled());
        // VerifyRestoredSettings1 starts out ticked, and the trigger during the run did not untick
        // it.
        EXPECT_TRUE(win.w.VerifyRestoredSettings1->isChecked());
        EXPECT_TRUE(win.w.State().verifySettings);
    }
    {
        Window win;
        startOnSilentPort(win);
        // Leaving this block destroys the window while its run is still going.
        ASSERT_TRUE(win.w.RunGoing());
    }
}

// SIGTERM (a logout, a shutdown) ends the program as closing the window
// does: the stored settings are written, and the stored port was chosen.
TEST_F(WindowTest, SigtermStoresTheSettings) {
    PtyPair first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    wintest::ListPorts({&first, &second});
    {
        QSettings s(quarwin::kOrganization, quarwin::kApplication);
        // Storing the second pseudo-terminal, not the first port, shows both that start-up chose
        // the stored port and that the SIGTERM path wrote it back.
        s.setValue("CommPort", QString::fromStdString(second.name));
    }
    QProcess window;
    window.setProcessChannelMode(QProcess::ForwardedChannels);
    // The window runs as a separate process, so SIGTERM can be sent to it without ending the test.
    window.start(QStringLiteral(QUARBSL_WINDOW_PROGRAM), {});
    ASSERT_TRUE(window.waitForStarted(10000));
    // Ready once the program catches SIGTERM (its mask of caught signals in
    // /proc); before that the signal would end it unhandled.
    const std::string status = "/proc/" + std::to_string(window.processId()) + "/status";
    const auto catchesSigterm = [&] {
        const std::string text = wintest::ReadFile(status);
        const std::size_t at = text.find("SigCgt:");
        // SigCgt is a hexadecimal mask in which signal n is bit n-1. The offset 7 skips the
        // "SigCgt:" label, and stoull skips the whitespace after it.
        return at != std::string::npos &&
               (std::stoull(text.substr(at + 7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    };
    ASSERT_TRUE(wintest::WaitFor(catchesSigterm, 20000));
    // On Unix, QProcess::terminate sends SIGTERM.
    window.terminate();
    ASSERT_TRUE(window.waitForFinished(20000));
    // A normal exit with code 0 shows the signal was handled rather than killing the process.
    EXPECT_EQ(window.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(window.exitCode(), 0);

    QSettings saved(home.SettingsFile(), QSettings::IniFormat);
    EXPECT_EQ(saved.value("CommPort").toString().toStdString(), second.name);
    // The presence of VerifySettings and FindAllComms shows the full settings write ran, not just
    // the port.
    EXPECT_TRUE(saved.contains("VerifySettings"));
    EXPECT_TRUE(saved.contains("FindAllComms"));
}

}  // namespace
