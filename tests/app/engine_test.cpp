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
#include "temp_dir.h"

using app::Engine;
using app::StartupOptions;

namespace {

// Reads the whole file in binary mode, so "\r\n" line ends reach the caller unchanged and can be
// matched exactly. A file that cannot be opened gives an empty string, so a search in it fails the
// expectation instead of stopping the run.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test built on this gets its own temporary folder as its working folder. ui is declared
// before engine, so it is constructed first and destroyed last, and engine is handed a front end
// that is already built.
struct EngineFixture : ::testing::Test {
    TempDir temp{"quarbsl-app"};
    const std::string folder = temp.Path();
    apptest::RecordingFrontEnd ui;
    Engine engine{ui};

    // Only the switches and the working folder are set; every other start-up option keeps its
    // default, so a test that needs another option builds its own StartupOptions.
    void Start(std::vector<std::string> args = {}) {
        StartupOptions o;
        o.arguments = std::move(args);
        o.workFolder = folder;
        engine.Open(o);
    }
};

}  // namespace

// The cases show the rule: spaces, tabs, carriage returns and line feeds are skipped, and the next
// character is the revision. So "\r\nB\r\n>" gives 'B', while an answer made only of such
// characters gives 0.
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

// With no switches the engine starts as the default sensor. Its caption, texts and version list
// all follow from the default device name, and the errors file sits in the working folder that
// Start passed in.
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
    // The step is compared with the same quotient the engine is expected to form, so a change to
    // either operand shows here; the firmware-file test below checks that the divisor changes once
    // another image is loaded.
    EXPECT_FLOAT_EQ(s.writeProgressStep, 35328.0f / 63442.0f);
    EXPECT_TRUE(s.verboseLog);
    // A verbose log at start-up shows up as the log's Detail level.
    EXPECT_EQ(engine.Log()->Level(), LogLevel::Detail);

    // The six texts are compared as one aggregate in field order. Later tests read the fourth back
    // as texts.updates and the fifth as texts.firmware.
    const app::UpdaterTexts texts{"ORBIS 62 Sensor Firmware Updater",
                                  "ORBIS 62 Sensor Updater",
                                  "About ORBIS 62 Sensor Firmware Updater",
                                  "This utility updates ORBIS 62 Sensor firmware to",
                                  "ORBIS62 4.06",
                                  "Connect to Sendra and Digital Sensor with Comm Port"};
    EXPECT_EQ(ui.texts, texts);
    EXPECT_EQ(ui.advice, "Connect Sendra to computer comm port.");

    // The sensor build never warns about data at start-up and its image is sound.
    const app::StartupNotices notices = engine.Notices();
    EXPECT_FALSE(notices.dataErase);
    EXPECT_FALSE(notices.launchError);
    EXPECT_FALSE(notices.workFolder);
    EXPECT_EQ(engine.Host()->ConstructorError(), 0);
    // ui.mode holds the last mode the engine sent, and Open must have set it before its fields are
    // read.
    ASSERT_TRUE(ui.mode.has_value());
    EXPECT_EQ(ui.mode->mode, app::ProgramMode::Normal);
    EXPECT_TRUE(ui.mode->sensorTypes);
}

// The same engine is opened twice, so this also checks that a second Open takes the new
// verifySettings value instead of keeping the first. The verbose-log item stays ticked in both
// passes.
TEST_F(EngineFixture, StoredVerifyOptionTicksItsMenuItem) {
    for (bool verify : {true, false}) {
        StartupOptions o;
        o.workFolder = folder;
        o.verifySettings = verify;
        engine.Open(o);
        EXPECT_EQ(engine.State().verifySettings, verify);
        ASSERT_TRUE(ui.mode.has_value());
        EXPECT_EQ(ui.mode->verifySettings, verify);
        EXPECT_TRUE(ui.mode->verboseLog);
    }
}

// Each argument differs from a known switch in one way only: "-Factory" by case, "/rep" by its
// prefix and "-rep " by a trailing space. None of them matches, so both modes stay off and the
// mode is Normal.
TEST_F(EngineFixture, SwitchesAreComparedExactly) {
    Start({"-Factory", "/rep", "-rep "});
    EXPECT_FALSE(engine.State().repMode);
    EXPECT_FALSE(engine.State().factoryMode);
    EXPECT_EQ(ui.mode->mode, app::ProgramMode::Normal);
}

// The leading "x" is not a switch and is passed over, while "-factory" turns on rep mode as well.
TEST_F(EngineFixture, FactorySwitchOffersTheSensorTypesButThree) {
    Start({"x", "-factory"});
    EXPECT_TRUE(engine.State().factoryMode);
    EXPECT_TRUE(engine.State().repMode);
    EXPECT_EQ(ui.mode->mode, app::ProgramMode::Factory);
    std::vector<uint32_t> offered;
    // Only choices flagged for the factory menu are counted. Fourteen of them must be flagged, and
    // none of the three codes below may be among them.
    for (const app::SensorTypeChoice& c : app::SensorTypeChoices())
        if (c.inFactoryMenu) offered.push_back(c.code);
    EXPECT_EQ(offered.size(), 14u);
    for (uint32_t hidden : {kSensorWN7, kSensorHM6, kSensorZephra3})
        EXPECT_EQ(std::count(offered.begin(), offered.end(), hidden), 0) << hidden;
}

// "-rep" on its own sets rep mode without factory mode.
TEST_F(EngineFixture, RepSwitchEnablesFirmwareFilesOnly) {
    Start({"-rep"});
    EXPECT_TRUE(engine.State().repMode);
    EXPECT_FALSE(engine.State().factoryMode);
    EXPECT_EQ(ui.mode->mode, app::ProgramMode::Rep);
}

// The rows run in order on one engine, so each row sees whatever the row before it left behind.
TEST_F(EngineFixture, SetSensorTypeTicksOneItemAndNamesTheDevice) {
    Start();
    struct Case {
        uint32_t code;
        uint32_t choice;   // the entry it is chosen by; 0: none
        const char* path;  // expected path afterwards
        const char* name;
    } cases[] = {
        {94, kSensorPL8, "/versionfinder/PL8-Firmware.txt", "PL-8 Rain Gauge"},
        {122, kSensorK7W, "/versionfinder/K7W-Firmware.txt", "K7W Sensor"},
        {108, kSensorFamilyWPX, "/versionfinder/WPX1-Firmware.txt", "WPX-3 Sensor"},
        {105, kSensorFamilyKLT, "/versionfinder/KLT-Firmware.txt", "Unknown Sensor (type 105)"},
        {109, kSensorFZ4R, "/versionfinder/FZ4-Firmware.txt", "FZ-4R Sensor"},
        {103, kSensorFamilyOrbis5x, "/versionfinder/ORBIS5X-Firmware.txt", "ORBIS 52 Sensor"},
        {123, 0, "/versionfinder/ZEPHRA6-Firmware.txt", "ZEPHRA 6 Sensor"},
        // No entry: nothing chosen, the path stays.
        {125, 0, "/versionfinder/ZEPHRA6-Firmware.txt", "BR-MV Sensor"},
    };
    // The order matters here. Code 123 sets its version list with no menu entry chosen. Code 125,
    // which has no entry at all, keeps that list but still gets its own device name. Code 105 is
    // chosen through its family's entry yet is named "Unknown Sensor (type 105)".
    for (const Case& c : cases) {
        engine.SetSensorType(c.code);
        // ui.sensorTypes records every type the engine reports, so its last element is the one
        // just set.
        EXPECT_EQ(ui.sensorTypes.back(), c.code);
        EXPECT_EQ(ui.sensorChoice, c.choice) << c.code;
        EXPECT_EQ(engine.State().targetSensorType, c.code);
        EXPECT_EQ(engine.State().versionFinderPath, c.path) << c.code;
        EXPECT_EQ(engine.State().deviceName, c.name);
        // Only the updates text follows the new name; the caption, checked after the loop, does
        // not.
        EXPECT_EQ(ui.texts.updates, std::string("This utility updates ") + c.name + " firmware to");
    }
    // The caption keeps the name of start-up.
    EXPECT_EQ(engine.State().caption, "ORBIS 62 Sensor Firmware Updater");
}

// ChooseSensorType must return exactly the entry's offered flag. The UI must show that entry as
// chosen only when the call succeeds.
TEST_F(EngineFixture, EveryOfferedSensorTypeIsItsOwnChoice) {
    Start();
    for (const app::SensorTypeChoice& c : app::SensorTypeChoices()) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(engine.ChooseSensorType(c.code), c.offered);
        if (c.offered) {
            EXPECT_EQ(ui.sensorChoice, static_cast<uint32_t>(c.code));
        }
    }
    // A member of a family is chosen through its family.
    EXPECT_FALSE(engine.ChooseSensorType(kSensorWPX3));
    // Code 0 has no entry, so nothing can be chosen by it.
    EXPECT_FALSE(engine.ChooseSensorType(0));
}

// The table lists each code that must have an entry, the entry it maps to and that entry's version
// list. A family member maps to its family's entry, as the rows that follow each family code show.
TEST(SensorTypeChoices, EveryCodeFindsItsEntryAndVersionList) {
    struct Case {
        unsigned code;
        unsigned choice;
        const char* path;
    };
    const Case cases[] = {
        {kSensorK7W, kSensorK7W, "/versionfinder/K7W-Firmware.txt"},
        {kSensorK7V, kSensorK7V, "/versionfinder/K7V-Firmware.txt"},
        {kSensorN4Q, kSensorN4Q, "/versionfinder/N4Q-Firmware.txt"},
        {kSensorN4R, kSensorN4R, "/versionfinder/N4R-Firmware.txt"},
        {kSensorFamilyWPX, kSensorFamilyWPX, "/versionfinder/WPX1-Firmware.txt"},
        {kSensorOrbis62, kSensorFamilyWPX, "/versionfinder/WPX1-Firmware.txt"},
        {kSensorWPX3, kSensorFamilyWPX, "/versionfinder/WPX1-Firmware.txt"},
        {kSensorWPX1, kSensorFamilyWPX, "/versionfinder/WPX1-Firmware.txt"},
        {kSensorDG9, kSensorDG9, "/versionfinder/DG9D-Firmware.txt"},
        {kSensorFamilyKLT, kSensorFamilyKLT, "/versionfinder/KLT-Firmware.txt"},
        {kSensorKLT101, kSensorFamilyKLT, "/versionfinder/KLT-Firmware.txt"},
        {kSensorKLT105, kSensorFamilyKLT, "/versionfinder/KLT-Firmware.txt"},
        {kSensorKLT106, kSensorFamilyKLT, "/versionfinder/KLT-Firmware.txt"},
        {kSensorKLT, kSensorFamilyKLT, "/versionfinder/KLT-Firmware.txt"},
        {kSensorFZ4, kSensorFZ4, "/versionfinder/FZ4-Firmware.txt"},
        {kSensorFZ4R, kSensorFZ4R, "/versionfinder/FZ4-Firmware.txt"},
        {kSensorHM5, kSensorHM5, "/versionfinder/HM5-Firmware.txt"},
        {kSensorHM6, kSensorHM6, "/versionfinder/HM6-Firmware.txt"},
        {kSensorFamilyNRX, kSensorFamilyNRX, "/versionfinder/NRX-Firmware.txt"},
        {kSensorWN7, kSensorWN7, "/versionfinder/WN7-Firmware.txt"},
        {kSensorPL8, kSensorPL8, "/versionfinder/PL8-Firmware.txt"},
        {kSensorZephra3, kSensorZephra3, "/versionfinder/ZEPHRA3-Firmware.txt"},
        {kSensorZephra9, kSensorZephra9, "/versionfinder/ZEPHRA9-Firmware.txt"},
        {kSensorFamilyOrbis5x, kSensorFamilyOrbis5x, "/versionfinder/ORBIS5X-Firmware.txt"},
        {kSensorOrbis52, kSensorFamilyOrbis5x, "/versionfinder/ORBIS5X-Firmware.txt"},
        {kSensorOrbis51, kSensorFamilyOrbis5x, "/versionfinder/ORBIS5X-Firmware.txt"},
        {kSensorZephra6, kSensorZephra6, "/versionfinder/ZEPHRA6-Firmware.txt"},
    };
    // Every code from 0 to 299 is tried, so a code missing from the table that SensorTypeChoiceFor
    // still gives an entry also fails.
    for (unsigned code = 0; code < 300; ++code) {
        SCOPED_TRACE("code " + std::to_string(code));
        const auto it = std::find_if(std::begin(cases), std::end(cases),
                                     [code](const Case& c) { return c.code == code; });
        const app::SensorTypeChoice* choice = app::SensorTypeChoiceFor(code);
        if (it == std::end(cases)) {
            // The members of the NRX family and the HM-x family code have no entry.
            EXPECT_EQ(choice, nullptr);
            continue;
        }
        // The assertion ends this code's checks before choice is dereferenced when no entry was
        // found.
        ASSERT_NE(choice, nullptr);
        // For a member the entry found is its family's, so the entry's code is compared with the
        // table's choice column and not with the code looked up.
        EXPECT_EQ(static_cast<unsigned>(choice->code), it->choice);
        EXPECT_STREQ(choice->versionFinderPath, it->path);
        // ZEPHRA 6 names a version list only.
        EXPECT_EQ(choice->offered, it->choice != kSensorZephra6);
    }
}

// The digital sensor's window here accepts versions 406 to 999. Versions are whole hundredths, so
// 405 is shown as "4.05", and 1000 is refused with the upper bound 9.99 in the message.
TEST_F(EngineFixture, FirmwareWindowRefusesOrAsks) {
    Start();
    DeviceInfo info = {};
    FillDeviceInfo(kDeviceTypeDigitalSensor, 405, &info);
    ASSERT_TRUE(info.versionWindow);
    // Outside rep mode a version outside the window is refused, and the user is only told, never
    // asked.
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
    // ui.answers is used up one answer per question, in order. So the first check at version 300
    // gets OK and passes, and the second gets Cancel and fails.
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
    // With versionWindow at 0 the info carries no window, and the same version 300 now passes
    // without a question.
    EXPECT_TRUE(engine.CheckFirmwareWindow(info));
}

// The message goes both to the front end and to the errors file named at start-up.
TEST_F(EngineFixture, TellUserLogsWhatTheUserWasTold) {
    Start();
    engine.TellUser("Line one\nline two", "Some Title", app::kMsgWarning);
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].kind, app::kMsgWarning);
    // The log is read right after the call, so the entry must already be in the file by then.
    std::string log = ReadFile(engine.State().errorsFileName);
    // The log keeps each message on one line.
    EXPECT_NE(log.find("ErrorOK Told User:: Line one\\nline two\r\n"), std::string::npos) << log;
}

// Erase is reported with the letter 'X'. Thirteen first-phase calls, at 0, 10 and so on up to 120
// of 125, plus one second-phase call make fourteen steps of eraseProgressStep 1, so the bar reads
// 14.
TEST_F(EngineFixture, ProgressOfEraseAndWrite) {
    Start();
    // Erase of the sensor's flash: a step before every tenth segment and one at the end.
    for (int k = 0; k < 13; ++k) EXPECT_TRUE(engine.TransferProgress(125, k * 10, 1, 'X'));
    EXPECT_TRUE(engine.TransferProgress(125, 125, 2, 'X'));
    EXPECT_EQ(engine.ProgressBar(), 14);

    // The whole image text from 21 ends at 90.
    engine.State().progressPosition = 21.0f;
    const unsigned length = engine.Host()->Image().imageLength;
    // The return values are not checked here because keepGoing is still true.
    for (unsigned p = 512; p <= length; p += 512) engine.TransferProgress(length, p, 1, 'W');
    engine.TransferProgress(length, length, 2, 'W');
    EXPECT_EQ(engine.ProgressBar(), 90);

    // Other letters change nothing; keepGoing is the answer.
    engine.TransferProgress(1, 1, 1, 'Q');
    EXPECT_EQ(engine.ProgressBar(), 90);
    // Once keepGoing is cleared, TransferProgress returns false even for a write step: the answer
    // follows keepGoing, not the letter.
    engine.State().keepGoing = false;
    EXPECT_FALSE(engine.TransferProgress(1, 1, 1, 'W'));
}

// Four device types, the unknown one included, must produce no notice. Each of the three named
// types produces exactly one warning with its own title.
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

// The warning names the updater by its caption and the device by its name, both set at start-up.
TEST_F(EngineFixture, EraseWarningTellsWhatIsErased) {
    Start();
    engine.WarnDataErase();
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].title, "Data Erase Warning");
    EXPECT_EQ(ui.told[0].kind, app::kMsgWarning);
    EXPECT_EQ(
        ui.told[0].message,
        "WARNING: The ORBIS 62 Sensor Firmware Updater will erase all measurement data\n stored in your "
        "ORBIS 62 Sensor.\n\n Please download any data you want to save before continuing.");
}

TEST_F(EngineFixture, PortNamesLongerThanTheRecordsHoldAreRefused) {
    Start();
    // A path under /dev is stored by its name there, "pts/123", while the description keeps the
    // path the user gave, for use in messages. "ttyUSB012345" is exactly 12 characters long and is
    // still accepted.
    EXPECT_EQ(engine.SelectPortByName("/dev/pts/123"), SerialResult::Done());  // "pts/123" under /dev
    EXPECT_EQ(engine.State().selectedPortName, "pts/123");
    EXPECT_EQ(engine.State().selectedPortDescription, "/dev/pts/123");
    EXPECT_EQ(engine.SelectPortByName("ttyUSB012345"), SerialResult::Done());  // 12 characters
    EXPECT_TRUE(ui.told.empty());

    // The long name is a real file, so the length check is reached and the selection is refused as
    // out of range, not as missing.
    const std::string longName = folder + "/quarbsl-long-port";
    std::ofstream(longName) << "";
    EXPECT_EQ(engine.SelectPortByName(longName), SerialFailure::kOutOfRange);
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].title, "Connection Error");
    EXPECT_NE(ui.told[0].message.find("\"" + longName + "\" is too long"), std::string::npos);
    EXPECT_NE(ui.told[0].message.find("at most 12 characters"), std::string::npos);
    // The refusal is told as a Connection Error and is also kept as the last failure, with its own
    // id.
    EXPECT_EQ(engine.LastFailure().id, app::FailureId::PortNameTooLong);
    // A path that leads nowhere is no port at all, whatever its length.
    EXPECT_EQ(engine.SelectPortByName("/tmp/nothing/here/at/all"), SerialFailure::kNoSuchPort);
    // The missing path gives a second message that asks for another port, and the last failure
    // keeps a plainer reason for the log.
    ASSERT_EQ(ui.told.size(), 2u);
    EXPECT_EQ(
        ui.told[1].message,
        "Comm Port \"/tmp/nothing/here/at/all\" isn't available.\nPlease choose a new Comm Port to use.");
    EXPECT_EQ(engine.LastFailure().reason, "Comm Port \"/tmp/nothing/here/at/all\" does not exist");
    // The earlier choice stays.
    EXPECT_EQ(engine.State().selectedPortName, "ttyUSB012345");
    // An empty name is refused as a missing argument.
    EXPECT_EQ(engine.SelectPortByName(""), SerialFailure::kMissingArgument);
}

// A stable name (a link such as /dev/serial/by-id/usb-...-if00-port0) is the
// port of the device it leads to; the 12 characters count for that device.
TEST_F(EngineFixture, PortGivenByALinkIsTheDeviceItLeadsTo) {
    Start();
    const std::string byId = folder + "/usb-Quarnel_Cable_QC2044913-if00-port0";
    ASSERT_EQ(::symlink("/dev/null", byId.c_str()), 0);
    EXPECT_EQ(engine.SelectPortByName(byId), SerialResult::Done());
    // The link's target, /dev/null, is stored as "null", its name under /dev, while the
    // description keeps the link the user typed.
    EXPECT_EQ(engine.State().selectedPortName, "null");
    EXPECT_EQ(engine.State().selectedPortDescription, byId);  // messages quote what the user gave
    EXPECT_TRUE(ui.told.empty());

    // A short link to a long-named file is refused, because the 12-character limit applies to the
    // target. The message names both the link and the device it leads to.
    const std::string longTarget = folder + "/a-device-with-a-long-name";
    std::ofstream(longTarget) << "";
    const std::string link = folder + "/port";
    ASSERT_EQ(::symlink(longTarget.c_str(), link.c_str()), 0);
    EXPECT_EQ(engine.SelectPortByName(link), SerialFailure::kOutOfRange);
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_NE(
        ui.told[0].message.find("The Comm Port \"" + link + "\" (device \"" + longTarget + "\") is too long"),
        std::string::npos)
        << ui.told[0].message;
    // The failed selection leaves the earlier "null" choice in place.
    EXPECT_EQ(engine.State().selectedPortName, "null");
}

TEST_F(EngineFixture, FirmwareFileOnlyInRepModeAndWithItsMessages) {
    Start();
    // One digit of the third line damaged: refused with its place.
    std::string bad = folder + "/Lumo 3.02.txt";
    std::ofstream(bad) << "@8000\n0F 12\n0E 1G\n@FFE0\n00 80\nq\n";
    // Without rep mode the command is refused before the file is read, so even a damaged file
    // gives no message.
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
    // The failed open leaves the device name and target version from start-up untouched.
    EXPECT_EQ(engine.State().deviceName, "ORBIS 62 Sensor");
    EXPECT_EQ(engine.State().targetVersion, 406);

    // The message quotes the path the user gave, the system's text for why it could not be opened,
    // and an error number.
    EXPECT_EQ(engine.OpenFirmwareFile(folder + "/missing.txt"), -kQSErrNoSuchPort);
    EXPECT_EQ(ui.told.back().message,
              "The ORBIS 62 Sensor Firmware Updater could not open \"" + folder +
                  "/missing.txt\" (No such file or directory).\nPlease try again.\nError -2");

    std::string good = folder + "/LumoZ 3.02.txt";
    std::ofstream(good) << "@8000\n0F 12 0E 12\n@FFE0\n00 80 00 80\nq\n";
    // A sound file returns 1. The firmware text becomes the file name without ".txt", the target
    // version, 302, matches the "3.02" in that name, and the advice now names the device.
    EXPECT_EQ(engine.OpenFirmwareFile(good), 1);
    // The device keeps its name (and so its settings their file): the
    // file's name says what it holds, not what is connected.
    EXPECT_EQ(engine.State().deviceName, "ORBIS 62 Sensor");
    EXPECT_EQ(engine.State().targetVersion, 302);
    EXPECT_EQ(ui.texts.firmware, "LumoZ 3.02");
    EXPECT_EQ(ui.advice, "Connect ORBIS 62 Sensor to computer comm port.");
    EXPECT_EQ(ui.opened, std::vector<std::string>{"LumoZ 3.02"});
    // The write step keeps the same dividend but takes a new divisor for the image just loaded.
    EXPECT_FLOAT_EQ(engine.State().writeProgressStep, 35328.0f / 14.0f);
}

// A working folder that cannot be written is told at start-up with its path
// and what to do; the default folder falls back to the program's own.
TEST_F(EngineFixture, WorkingFolderThatCannotBeWrittenIsToldAtStartUp) {
    // The blocker is a plain file, so no folder can be made under it and the system reports "Not a
    // directory".
    const std::string blocker = folder + "/plain-file";
    std::ofstream(blocker) << "not a folder";
    struct Case {
        const char* name;
        // When given is empty, the engine builds the default folder from XDG_DATA_HOME. In the
        // third case that means the blocker with a fixed subpath appended, which is the reported
        // path.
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
    // The variable is saved before the loop changes it and restored after, so later tests see the
    // environment as it was.
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string savedData = saved ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("XDG_DATA_HOME", c.xdgData.c_str(), 1);
        // Each case gets a new front end and engine, so the told list starts empty and no state
        // carries over between cases.
        apptest::RecordingFrontEnd front;
        Engine e(front);
        StartupOptions o;
        o.workFolder = c.given;
        e.Open(o);
        // Open only records the problem as a notice; nothing is told until TellWorkFolderProblem
        // is called.
        EXPECT_TRUE(e.Notices().workFolder);
        EXPECT_TRUE(front.told.empty());
        // A given folder that fails stays as the working folder, while a failing default is
        // replaced by the program's own folder.
        EXPECT_EQ(e.State().workFolder, c.fallback ? app::ExecutableFolder() : c.reported);
        // With nowhere to keep the log and the settings, the program ends.
        EXPECT_EQ(e.TellWorkFolderProblem(), c.fallback);
        ASSERT_EQ(front.told.size(), 1u);
        const apptest::Told& t = front.told[0];
        EXPECT_EQ(t.title, "Working Folder Error");
        EXPECT_EQ(t.kind, app::kMsgError);
        EXPECT_NE(t.message.find("cannot write to its working folder\n\"" + c.reported + "\"\n("),
                  std::string::npos)
            << t.message;
        EXPECT_NE(t.message.find(c.reason), std::string::npos) << t.message;
        // The message must either say that files go to the program's folder for now or say that
        // nothing can be kept, depending on whether a fallback happened.
        const bool saysFallback =
            t.message.find("go to\n\"" + app::ExecutableFolder() + "\" for now.") != std::string::npos;
        const bool saysNothingKept = t.message.find("It cannot keep its log") != std::string::npos;
        EXPECT_EQ(saysFallback, c.fallback) << t.message;
        EXPECT_EQ(saysNothingKept, !c.fallback) << t.message;
        EXPECT_NE(t.message.find("set XDG_DATA_HOME to a folder you can write"), std::string::npos);
        // In the fallback case the errors file may have been written beside the program, so it is
        // removed to leave nothing behind.
        if (c.fallback) std::remove(e.State().errorsFileName.c_str());
    }
    if (saved)
        ::setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");

    // A folder that can be written is not mentioned.
    Start();
    EXPECT_EQ(engine.WorkFolderMessage(), "");
    EXPECT_FALSE(engine.Notices().workFolder);
}
