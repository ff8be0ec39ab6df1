// The engine's start-up, selections, gates and progress, without a device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/engine.h"
#include "bsl/quarbslhost.h"
#include "diag/quarlog.h"
#include "recording_frontend.h"

using app::Control;
using app::Engine;
using app::StartupOptions;
using app::WindowText;

namespace {

std::string MakeTempFolder() {
    char tmpl[] = "/tmp/quarbsl-app-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "/tmp";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct EngineFixture : ::testing::Test {
    std::string folder = MakeTempFolder();
    apptest::RecordingFrontEnd ui;
    Engine engine{ui};

    void Start(std::vector<std::string> args = {}) {
        StartupOptions o;
        o.arguments = std::move(args);
        o.workFolder = folder;
        engine.FormShow(o);
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }
};

}  // namespace

TEST(HardwareRevision, FirstCharacterThatIsNotBlankOrLineEnd) {
    struct Case {
        const char* answer;
        char revision;
    } cases[] = {
        {"B>", 'B'}, {"  C\r\n>", 'C'}, {"\r\nB\r\n>", 'B'}, {"\t\n A>", 'A'}, {"", 0}, {" \r\n\t", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::HardwareRevision(c.answer, 32), c.revision) << '"' << c.answer << '"';
    // Only the first `size` characters count.
    EXPECT_EQ(app::HardwareRevision("   X", 3), 0);
}

TEST_F(EngineFixture, StartUpNamesFilesAndTextsAfterTheDefaultSensor) {
    Start();
    const app::AppState& s = engine.State();
    EXPECT_EQ(s.deviceName, "ORBIS 62 Sensor");
    EXPECT_EQ(s.caption, "ORBIS 62 Sensor Firmware Updater");
    EXPECT_EQ(s.targetSensorType, 107u);
    EXPECT_EQ(s.versionFinderPath, "/versionfinder/WPX1-Firmware.txt");
    EXPECT_EQ(s.errorsFileName, folder + "/ORBIS 62 Sensor Firmware Updater.errors.txt");
    EXPECT_EQ(s.targetVersion, 406);
    EXPECT_EQ(s.eraseProgressStep, 1);
    EXPECT_FLOAT_EQ(s.writeProgressStep, 35328.0f / 63442.0f);
    EXPECT_TRUE(s.verboseLog);
    EXPECT_EQ(engine.Log()->Level(), LogLevel::Detail);

    EXPECT_EQ(ui.texts[WindowText::Caption], "ORBIS 62 Sensor Firmware Updater");
    EXPECT_EQ(ui.texts[WindowText::AppTitle], "ORBIS 62 Sensor Updater");
    EXPECT_EQ(ui.texts[WindowText::AboutCaption], "About ORBIS 62 Sensor Firmware Updater");
    EXPECT_EQ(ui.texts[WindowText::UserText1], "This utility updates ORBIS 62 Sensor firmware to");
    EXPECT_EQ(ui.texts[WindowText::UserText2], "ORBIS62 4.06");
    EXPECT_EQ(ui.texts[WindowText::CommLabel], "Connect to Sendra and Digital Sensor with Comm Port");
    EXPECT_EQ(ui.texts[WindowText::LblConnect], "Connect Sendra to computer comm port.");

    // The sensor build never warns about data at start-up and its image is sound.
    ASSERT_EQ(ui.timers.size(), 1u);
    EXPECT_EQ(ui.timers[0], app::Timer::WebCheck);
    EXPECT_EQ(engine.Host()->ConstructorError(), 0);
    EXPECT_FALSE(ui.enabled[Control::OpenFirmwareFile1]);
}

TEST_F(EngineFixture, StoredVerifyOptionTicksItsMenuItem) {
    for (bool verify : {true, false}) {
        StartupOptions o;
        o.workFolder = folder;
        o.verifySettings = verify;
        engine.FormShow(o);
        EXPECT_EQ(engine.State().verifySettings, verify);
        const std::vector<Control> ticked = ui.Ticked();
        EXPECT_EQ(std::count(ticked.begin(), ticked.end(), Control::VerifyRestoredSettings1), verify ? 1 : 0);
    }
}

TEST_F(EngineFixture, SwitchesAreComparedExactly) {
    Start({"-Factory", "/rep", "-rep "});
    EXPECT_FALSE(engine.State().repMode);
    EXPECT_FALSE(engine.State().factoryMode);
    EXPECT_FALSE(ui.visible[Control::K7W1]);
}

TEST_F(EngineFixture, FactorySwitchShowsTheSensorMenuButThreeItems) {
    Start({"x", "-factory"});
    EXPECT_TRUE(engine.State().factoryMode);
    EXPECT_TRUE(engine.State().repMode);
    EXPECT_TRUE(ui.enabled[Control::OpenFirmwareFile1]);
    EXPECT_TRUE(ui.visible[Control::PromptforSerialNumber1]);
    EXPECT_TRUE(ui.visible[Control::DontEraseData1]);
    EXPECT_TRUE(ui.visible[Control::Set1]);
    int shown = 0;
    for (Control c : app::kSensorItems) shown += ui.visible[c] ? 1 : 0;
    EXPECT_EQ(shown, 14);
    EXPECT_FALSE(ui.visible[Control::WN71]);
    EXPECT_FALSE(ui.visible[Control::HM61]);
    EXPECT_FALSE(ui.visible[Control::ZEPHRA31]);
}

TEST_F(EngineFixture, RepSwitchEnablesFirmwareFilesOnly) {
    Start({"-rep"});
    EXPECT_TRUE(engine.State().repMode);
    EXPECT_FALSE(engine.State().factoryMode);
    EXPECT_TRUE(ui.enabled[Control::OpenFirmwareFile1]);
    EXPECT_FALSE(ui.visible[Control::K7W1]);
}

TEST_F(EngineFixture, SetSensorTypeTicksOneItemAndNamesTheDevice) {
    Start();
    struct Case {
        uint32_t code;
        bool item;
        Control ticked;
        const char* path;  // expected path afterwards
        const char* name;
    } cases[] = {
        {94, true, Control::PL81, "/versionfinder/PL8-Firmware.txt", "PL-8 Rain Gauge"},
        {122, true, Control::K7W1, "/versionfinder/K7W-Firmware.txt", "K7W Sensor"},
        {108, true, Control::WPX11, "/versionfinder/WPX1-Firmware.txt", "WPX-3 Sensor"},
        {105, true, Control::KLT1, "/versionfinder/KLT-Firmware.txt", "Unknown Sensor (type 105)"},
        {109, true, Control::FZ4R1, "/versionfinder/FZ4-Firmware.txt", "FZ-4R Sensor"},
        {103, true, Control::OB5x00Family1, "/versionfinder/ORBIS5X-Firmware.txt", "ORBIS 52 Sensor"},
        {123, false, Control::BtnStart, "/versionfinder/ZEPHRA6-Firmware.txt", "ZEPHRA 6 Sensor"},
        // No row: nothing ticked, the path stays.
        {125, false, Control::BtnStart, "/versionfinder/ZEPHRA6-Firmware.txt", "BR-MV Sensor"},
    };
    for (const Case& c : cases) {
        engine.SetSensorType(c.code);
        std::vector<Control> ticked = ui.Ticked();
        // ForceFindAllCommPorts1 is unticked, VerboseErrorFile1 ticked.
        std::erase(ticked, Control::VerboseErrorFile1);
        std::erase(ticked, Control::VerifyRestoredSettings1);
        if (c.item) {
            ASSERT_EQ(ticked.size(), 1u) << c.code;
            EXPECT_EQ(ticked[0], c.ticked) << c.code;
        } else {
            EXPECT_TRUE(ticked.empty()) << c.code;
        }
        EXPECT_EQ(engine.State().targetSensorType, c.code);
        EXPECT_EQ(engine.State().versionFinderPath, c.path) << c.code;
        EXPECT_EQ(engine.State().deviceName, c.name);
        EXPECT_EQ(ui.texts[WindowText::UserText1],
                  std::string("This utility updates ") + c.name + " firmware to");
    }
    // The caption keeps the name of start-up.
    EXPECT_EQ(engine.State().caption, "ORBIS 62 Sensor Firmware Updater");
}

TEST_F(EngineFixture, EverySensorItemSelectsItsOwnRow) {
    Start();
    for (Control item : app::kSensorItems) {
        ASSERT_TRUE(engine.SensorItemClick(item));
        std::vector<Control> ticked = ui.Ticked();
        std::erase(ticked, Control::VerboseErrorFile1);
        std::erase(ticked, Control::VerifyRestoredSettings1);
        ASSERT_EQ(ticked.size(), 1u);
        EXPECT_EQ(ticked[0], item);
    }
    EXPECT_FALSE(engine.SensorItemClick(Control::BtnStart));
}

TEST(SensorMenu, EveryCodeFindsItsItemAndVersionList) {
    struct Case {
        unsigned code;
        Control item;  // BtnStart: no menu item
        const char* path;
    };
    const Case cases[] = {
        {kSensorK7W, Control::K7W1, "/versionfinder/K7W-Firmware.txt"},
        {kSensorK7V, Control::K7V1, "/versionfinder/K7V-Firmware.txt"},
        {kSensorN4Q, Control::N4Q1, "/versionfinder/N4Q-Firmware.txt"},
        {kSensorN4R, Control::N4R1, "/versionfinder/N4R-Firmware.txt"},
        {kSensorFamilyWPX, Control::WPX11, "/versionfinder/WPX1-Firmware.txt"},
        {kSensorOrbis62, Control::WPX11, "/versionfinder/WPX1-Firmware.txt"},
        {kSensorWPX3, Control::WPX11, "/versionfinder/WPX1-Firmware.txt"},
        {kSensorWPX1, Control::WPX11, "/versionfinder/WPX1-Firmware.txt"},
        {kSensorDG9, Control::DG9D1, "/versionfinder/DG9D-Firmware.txt"},
        {kSensorFamilyKLT, Control::KLT1, "/versionfinder/KLT-Firmware.txt"},
        {kSensorKLT101, Control::KLT1, "/versionfinder/KLT-Firmware.txt"},
        {kSensorKLT105, Control::KLT1, "/versionfinder/KLT-Firmware.txt"},
        {kSensorKLT106, Control::KLT1, "/versionfinder/KLT-Firmware.txt"},
        {kSensorKLT, Control::KLT1, "/versionfinder/KLT-Firmware.txt"},
        {kSensorFZ4, Control::FZ41, "/versionfinder/FZ4-Firmware.txt"},
        {kSensorFZ4R, Control::FZ4R1, "/versionfinder/FZ4-Firmware.txt"},
        {kSensorHM5, Control::HM51, "/versionfinder/HM5-Firmware.txt"},
        {kSensorHM6, Control::HM61, "/versionfinder/HM6-Firmware.txt"},
        {kSensorFamilyNRX, Control::NRX1, "/versionfinder/NRX-Firmware.txt"},
        {kSensorWN7, Control::WN71, "/versionfinder/WN7-Firmware.txt"},
        {kSensorPL8, Control::PL81, "/versionfinder/PL8-Firmware.txt"},
        {kSensorZephra3, Control::ZEPHRA31, "/versionfinder/ZEPHRA3-Firmware.txt"},
        {kSensorZephra9, Control::ZP90001, "/versionfinder/ZEPHRA9-Firmware.txt"},
        {kSensorFamilyOrbis5x, Control::OB5x00Family1, "/versionfinder/ORBIS5X-Firmware.txt"},
        {kSensorOrbis52, Control::OB5x00Family1, "/versionfinder/ORBIS5X-Firmware.txt"},
        {kSensorOrbis51, Control::OB5x00Family1, "/versionfinder/ORBIS5X-Firmware.txt"},
        {kSensorZephra6, Control::BtnStart, "/versionfinder/ZEPHRA6-Firmware.txt"},
    };
    for (unsigned code = 0; code < 300; ++code) {
        SCOPED_TRACE("code " + std::to_string(code));
        const auto it = std::find_if(std::begin(cases), std::end(cases),
                                     [code](const Case& c) { return c.code == code; });
        const app::SensorMenuRow row = app::SensorMenuRowFor(code);
        if (it == std::end(cases)) {
            // The members of the NRX family and the HM-x family code have no item.
            EXPECT_FALSE(row.hasItem);
            EXPECT_EQ(row.versionFinderPath, nullptr);
            continue;
        }
        EXPECT_EQ(row.hasItem, it->item != Control::BtnStart);
        EXPECT_EQ(row.item, it->item);
        EXPECT_STREQ(row.versionFinderPath, it->path);
    }
    // Each item selects the first code that names it; other controls none.
    for (Control item : app::kSensorItems) {
        const auto it = std::find_if(std::begin(cases), std::end(cases),
                                     [item](const Case& c) { return c.item == item; });
        ASSERT_NE(it, std::end(cases));
        EXPECT_EQ(app::SensorMenuCode(item), it->code);
    }
    EXPECT_EQ(app::SensorMenuCode(Control::BtnStart), 0u);
}

TEST_F(EngineFixture, FirmwareWindowRefusesOrAsks) {
    Start();
    DeviceInfo info = {};
    FillDeviceInfo(kDeviceTypeDigitalSensor, 405, &info);
    ASSERT_TRUE(info.versionWindow);
    EXPECT_FALSE(engine.CheckFirmwareWindow(info));
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].title, "Wrong Firmware Version");
    EXPECT_EQ(
        ui.told[0].message,
        "The ORBIS 62 Sensor Firmware Updater doesn't support this ORBIS 62 Sensor\nrunning version 4.05.\n\n"
        "This updater only works with firmware version 4.06 (or newer).");

    FillDeviceInfo(kDeviceTypeDigitalSensor, 406, &info);
    EXPECT_TRUE(engine.CheckFirmwareWindow(info));
    FillDeviceInfo(kDeviceTypeDigitalSensor, 999, &info);
    EXPECT_TRUE(engine.CheckFirmwareWindow(info));
    info.version = 1000;
    EXPECT_FALSE(engine.CheckFirmwareWindow(info));
    EXPECT_NE(ui.told.back().message.find("version 9.99 (or older)."), std::string::npos);
    EXPECT_TRUE(ui.asked.empty());

    // Rep mode asks instead; OK forces, Cancel stops.
    engine.State().repMode = true;
    ui.answers = {true, false};
    FillDeviceInfo(kDeviceTypeDigitalSensor, 300, &info);
    EXPECT_TRUE(engine.CheckFirmwareWindow(info));
    EXPECT_FALSE(engine.CheckFirmwareWindow(info));
    ASSERT_EQ(ui.asked.size(), 2u);
    EXPECT_EQ(ui.asked[0].title, "Wrong Firmware Version");
    EXPECT_NE(ui.asked[0].message.find(
                  "(or newer).\n\nClick OK to force the update anyway.\nClick CANCEL to quit the updater."),
              std::string::npos);
    // The sensor's own gate does not apply without the window.
    info.versionWindow = 0;
    EXPECT_TRUE(engine.CheckFirmwareWindow(info));
}

TEST_F(EngineFixture, TellUserLogsWhatTheUserWasTold) {
    Start();
    engine.TellUser("Line one\nline two", "Some Title", app::kMsgWarning);
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].kind, app::kMsgWarning);
    std::string log = ReadFile(engine.State().errorsFileName);
    // The log keeps each message on one line.
    EXPECT_NE(log.find("ErrorOK Told User:: Line one\\nline two\r\n"), std::string::npos) << log;
}

TEST_F(EngineFixture, ProgressOfEraseAndWrite) {
    Start();
    // Erase of the sensor's flash: a step before every tenth segment and one at the end.
    for (int k = 0; k < 13; ++k) EXPECT_TRUE(engine.TransferProgress(125, k * 10, 1, 'X'));
    EXPECT_TRUE(engine.TransferProgress(125, 125, 2, 'X'));
    EXPECT_EQ(engine.ProgressBar(), 14);

    // The whole image text from 21 ends at 90.
    engine.State().progressPosition = 21.0f;
    const unsigned length = engine.Host()->Image().imageLength;
    for (unsigned p = 512; p <= length; p += 512) engine.TransferProgress(length, p, 1, 'W');
    engine.TransferProgress(length, length, 2, 'W');
    EXPECT_EQ(engine.ProgressBar(), 90);

    // Other letters change nothing; keepGoing is the answer.
    engine.TransferProgress(1, 1, 1, 'Q');
    EXPECT_EQ(engine.ProgressBar(), 90);
    engine.State().keepGoing = false;
    EXPECT_FALSE(engine.TransferProgress(1, 1, 1, 'W'));
}

TEST_F(EngineFixture, CalibrationNoticeOnlyForItsThreeTypes) {
    Start();
    for (unsigned type :
         {kDeviceTypeUnknown, kDeviceTypeSorvelMini, kDeviceTypeDigitalSensor, kDeviceTypeSendra})
        engine.ShowCalibrationNotice(type);
    EXPECT_TRUE(ui.told.empty());
    engine.ShowCalibrationNotice(kDeviceTypeThermonH1);
    engine.ShowCalibrationNotice(kDeviceTypeLumentaRX20);
    engine.ShowCalibrationNotice(kDeviceTypeStomex);
    ASSERT_EQ(ui.told.size(), 3u);
    EXPECT_EQ(ui.told[0].title, "Thermon H1 Calibration");
    EXPECT_EQ(ui.told[1].title, "Please Calibrate Your RX-20");
    EXPECT_EQ(ui.told[2].title, "Please Calibrate Your Stomex");
    for (const auto& t : ui.told) EXPECT_EQ(t.kind, app::kMsgWarning);
    EXPECT_EQ(ui.told[0].message,
              "The calibration of your Thermon H1 is outdated or missing.\n\n"
              "Please contact Quarnel or your authorized Quarnel representative\nto have your Thermon H1 "
              "calibrated.");
}

TEST_F(EngineFixture, EraseWarningThenVersionCheck) {
    Start();
    ui.timers.clear();
    engine.timerEraseWarnTimer();
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].title, "Data Erase Warning");
    EXPECT_EQ(ui.told[0].kind, app::kMsgWarning);
    EXPECT_EQ(
        ui.told[0].message,
        "WARNING: The ORBIS 62 Sensor Firmware Updater will erase all measurement data\n stored in your "
        "ORBIS 62 Sensor.\n\n Please download any data you want to save before continuing.");
    ASSERT_EQ(ui.timers.size(), 1u);
    EXPECT_EQ(ui.timers[0], app::Timer::WebCheck);
}

TEST_F(EngineFixture, PortNamesLongerThanTheRecordsHoldAreRefused) {
    Start();
    EXPECT_EQ(engine.SelectPortByName("/dev/pts/123"), 1);  // "pts/123" under /dev
    EXPECT_EQ(engine.State().selectedPortName, "pts/123");
    EXPECT_EQ(engine.State().selectedPortDescription, "/dev/pts/123");
    EXPECT_EQ(engine.SelectPortByName("ttyUSB012345"), 1);  // 12 characters
    EXPECT_TRUE(ui.told.empty());

    const std::string longName = folder + "/quarbsl-long-port";
    std::ofstream(longName) << "";
    EXPECT_EQ(engine.SelectPortByName(longName), kQSOutOfRange);
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].title, "Connection Error");
    EXPECT_NE(ui.told[0].message.find("\"" + longName + "\" is too long"), std::string::npos);
    EXPECT_NE(ui.told[0].message.find("at most 12 characters"), std::string::npos);
    EXPECT_EQ(engine.LastFailure().id, app::FailureId::PortNameTooLong);
    // A path that leads nowhere is no port at all, whatever its length.
    EXPECT_EQ(engine.SelectPortByName("/tmp/nothing/here/at/all"), -kQSErrNoSuchPort);
    ASSERT_EQ(ui.told.size(), 2u);
    EXPECT_EQ(
        ui.told[1].message,
        "Comm Port \"/tmp/nothing/here/at/all\" isn't available.\nPlease choose a new Comm Port to use.");
    EXPECT_EQ(engine.LastFailure().reason, "Comm Port \"/tmp/nothing/here/at/all\" does not exist");
    // The earlier choice stays.
    EXPECT_EQ(engine.State().selectedPortName, "ttyUSB012345");
    EXPECT_EQ(engine.SelectPortByName(""), kQSMissingArgument);
}

// A stable name (a link such as /dev/serial/by-id/usb-...-if00-port0) is the
// port of the device it leads to; the 12 characters count for that device.
TEST_F(EngineFixture, PortGivenByALinkIsTheDeviceItLeadsTo) {
    Start();
    const std::string byId = folder + "/usb-Quarnel_Cable_QC2044913-if00-port0";
    ASSERT_EQ(::symlink("/dev/null", byId.c_str()), 0);
    EXPECT_EQ(engine.SelectPortByName(byId), 1);
    EXPECT_EQ(engine.State().selectedPortName, "null");
    EXPECT_EQ(engine.State().selectedPortDescription, byId);  // messages quote what the user gave
    EXPECT_TRUE(ui.told.empty());

    const std::string longTarget = folder + "/a-device-with-a-long-name";
    std::ofstream(longTarget) << "";
    const std::string link = folder + "/port";
    ASSERT_EQ(::symlink(longTarget.c_str(), link.c_str()), 0);
    EXPECT_EQ(engine.SelectPortByName(link), kQSOutOfRange);
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_NE(
        ui.told[0].message.find("The Comm Port \"" + link + "\" (device \"" + longTarget + "\") is too long"),
        std::string::npos)
        << ui.told[0].message;
    EXPECT_EQ(engine.State().selectedPortName, "null");
}

TEST_F(EngineFixture, FirmwareFileOnlyInRepModeAndWithItsMessages) {
    Start();
    // One digit of the third line damaged: refused with its place.
    std::string bad = folder + "/Lumo 3.02.txt";
    std::ofstream(bad) << "@8000\n0F 12\n0E 1G\n@FFE0\n00 80\nq\n";
    EXPECT_EQ(engine.OpenFirmwareFile(bad), app::kResultNotPermitted);  // command disabled
    EXPECT_TRUE(ui.told.empty());

    engine.State().repMode = true;
    EXPECT_EQ(engine.OpenFirmwareFile(bad), kImageNotTIText);
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].title, "File Error");
    EXPECT_EQ(ui.told[0].message,
              "The file \"" + bad +
                  "\" is not a valid firmware file:\nline 3, column 5: 'G' is not a hexadecimal "
                  "digit.\nPlease choose a new firmware file to open.");
    EXPECT_EQ(engine.State().deviceName, "ORBIS 62 Sensor");
    EXPECT_EQ(engine.State().targetVersion, 406);

    EXPECT_EQ(engine.OpenFirmwareFile(folder + "/missing.txt"), -kQSErrNoSuchPort);
    EXPECT_EQ(ui.told.back().message,
              "The ORBIS 62 Sensor Firmware Updater could not open \"" + folder +
                  "/missing.txt\" (No such file or directory).\nPlease try again.\nError -2");

    std::string good = folder + "/LumoZ 3.02.txt";
    std::ofstream(good) << "@8000\n0F 12 0E 12\n@FFE0\n00 80 00 80\nq\n";
    EXPECT_EQ(engine.OpenFirmwareFile(good), 1);
    // The device keeps its name (and so its settings their file): the
    // file's name says what it holds, not what is connected.
    EXPECT_EQ(engine.State().deviceName, "ORBIS 62 Sensor");
    EXPECT_EQ(engine.State().targetVersion, 302);
    EXPECT_EQ(ui.texts[WindowText::UserText2], "LumoZ 3.02");
    EXPECT_EQ(ui.texts[WindowText::LblConnect], "Connect ORBIS 62 Sensor to computer comm port.");
    EXPECT_TRUE(ui.enabled[Control::BtnStart]);
    EXPECT_FLOAT_EQ(engine.State().writeProgressStep, 35328.0f / 14.0f);
}

// A working folder that cannot be written is told at start-up with its path
// and what to do; the default folder falls back to the program's own.
TEST_F(EngineFixture, WorkingFolderThatCannotBeWrittenIsToldAtStartUp) {
    const std::string blocker = folder + "/plain-file";
    std::ofstream(blocker) << "not a folder";
    struct Case {
        const char* name;
        std::string given;    // --work-folder, or empty for the default
        std::string xdgData;  // XDG_DATA_HOME for the default
        std::string reported;
        const char* reason;
        bool fallback;  // the program's folder stands in
    } cases[] = {
        {"given under a file", blocker + "/work", "", blocker + "/work", "Not a directory", false},
        {"given read-only", "/proc/self", "", "/proc/self", "", false},
        {"default under a file", "", blocker, blocker + "/Quarnel/QuarBSL", "Not a directory", true},
    };
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string savedData = saved ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("XDG_DATA_HOME", c.xdgData.c_str(), 1);
        apptest::RecordingFrontEnd front;
        Engine e(front);
        StartupOptions o;
        o.workFolder = c.given;
        e.FormShow(o);
        ASSERT_EQ(front.timers.size(), 2u);
        EXPECT_EQ(front.timers[1], app::Timer::WorkFolder);
        EXPECT_TRUE(front.told.empty());
        EXPECT_EQ(e.State().workFolder, c.fallback ? app::ExecutableFolder() : c.reported);
        e.timerWorkFolderTimer();
        ASSERT_EQ(front.told.size(), 1u);
        const apptest::Told& t = front.told[0];
        EXPECT_EQ(t.title, "Working Folder Error");
        EXPECT_EQ(t.kind, app::kMsgError);
        EXPECT_NE(t.message.find("cannot write to its working folder\n\"" + c.reported + "\"\n("),
                  std::string::npos)
            << t.message;
        EXPECT_NE(t.message.find(c.reason), std::string::npos) << t.message;
        const bool saysFallback =
            t.message.find("go to\n\"" + app::ExecutableFolder() + "\" for now.") != std::string::npos;
        const bool saysNothingKept = t.message.find("It cannot keep its log") != std::string::npos;
        EXPECT_EQ(saysFallback, c.fallback) << t.message;
        EXPECT_EQ(saysNothingKept, !c.fallback) << t.message;
        // With nowhere to keep the log and the settings, the program ends.
        EXPECT_EQ(front.closed, !c.fallback);
        EXPECT_NE(t.message.find("set XDG_DATA_HOME to a folder you can write"), std::string::npos);
        if (c.fallback) std::remove(e.State().errorsFileName.c_str());
    }
    if (saved)
        ::setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");

    // A folder that can be written is not mentioned.
    Start();
    EXPECT_EQ(engine.WorkFolderMessage(), "");
    EXPECT_EQ(std::count(ui.timers.begin(), ui.timers.end(), app::Timer::WorkFolder), 0);
}
