// Whole updates through the engine against the simulated reader and sensor
// on a pseudo-terminal: the main path, every way a run can fail, and the
// recovery of a sensor left in its loader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/cli_child.h"
#include "app/engine.h"
#include "bsl/quarbslhost.h"
#include "facade/quar_protocol.h"
#include "pty_pair.h"
#include "recording_frontend.h"
#include "serial/clock.h"
#include "sim/pty_runner.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"
#include "temp_dir.h"
#include "virtual_clock.h"

using app::Engine;

namespace {

// The path comes from the build as QUARBSL_TEST_FIRMWARE; ExpectLoaded and FlashDifferences
// compare the simulated sensor's flash against this image, and a count of 0 differences means
// every byte was written.
const char kFirmware[] = QUARBSL_TEST_FIRMWARE;

using clitest::Bench;
using clitest::FileExists;

// Each test gets its own temporary working folder, a Bench (the simulated reader and sensor on a
// pseudo-terminal), a front end that records every call, and an engine that OpenEngine builds.
// Members are built in the order written and destroyed in reverse, so the engine goes first and
// the clock last.
struct UpdateFixture : ::testing::Test {
    // Waits the simulator is sure to leave unanswered pass at once.
    testclock::QuietFarEndClock clock{[this](unsigned ms, const std::function<bool()>& hostWaitsForNothing) {
        return bench.runner && bench.runner->SkipIfQuiet(ms, hostWaitsForNothing);
    }};
    // Declared after clock so the clock exists when it is handed over, and outlives the
    // ScopedClock when the fixture is torn down.
    ScopedClock useClock{clock};
    TempDir temp{"quarbsl-update"};
    // Initialised from temp, which is declared above it; with the order swapped, Path() would be
    // called on a TempDir not yet built.
    const std::string folder = temp.Path();
    // Tests configure bench (sensor, reader, silences, forgotten, refuseRate) before calling
    // bench.Start; the settings take effect only at Start.
    Bench bench;
    apptest::RecordingFrontEnd ui;
    // Empty until OpenEngine, so a test may first set up the bench and the files in the folder.
    std::unique_ptr<Engine> engine;

    // The engine is destroyed before the runner is stopped. The runner is checked because it stays
    // null when a test ends before bench.Start.
    void TearDown() override {
        engine.reset();
        if (bench.runner) bench.runner->Stop();
    }
    // The sensor's own settings file, named after its serial number.
    std::string SettingsFile() const {
        // Built from the configured serial, so it names the file of the sensor as set up, not as
        // read back during the run.
        return folder + "/ORBIS 62 Sensor " + bench.sensor.serial + ".settings.txt";
    }

    // Switches such as "-rep" or "-factory" go in as the program's arguments. The work folder is
    // the test's temporary folder, so the settings file and the error log land there.
    void OpenEngine(std::vector<std::string> switches = {}) {
        engine = std::make_unique<Engine>(ui);
        app::StartupOptions o;
        o.arguments = std::move(switches);
        o.workFolder = folder;
        engine->Open(o);
        // Needs bench.Start first, since the port name comes from the runner.
        ASSERT_EQ(engine->SelectPortByName(bench.runner->PortName()), SerialResult::Done());
    }
    // One run, from its start to its end.
    int Update() {
        // The counts are taken before the run so that each call, even the second run of a test, is
        // checked for exactly one start and one end.
        const int started = ui.runsStarted;
        const std::size_t ended = ui.runsEnded.size();
        engine->Run();
        EXPECT_EQ(ui.runsStarted, started + 1);
        EXPECT_EQ(ui.runsEnded.size(), ended + 1);
        // 1 for a finished update; the failure rows expect other codes, and the cut cable gives a
        // negative one.
        return engine->LastResult();
    }
    int Positions(const std::string& text, const std::string& needle) const {
        // An int so it can be compared with the rfind offsets cast the same way in the main-path
        // ordering checks.
        return static_cast<int>(text.find(needle));
    }
    // The idle window after every run, and the port given back.
    void ExpectIdleAndPortReleased() {
        EXPECT_FALSE(engine->State().updateRunning);
        // The run's end is the last word, and says how it went.
        ASSERT_FALSE(ui.runsEnded.empty());
        // Nothing may reach the front end after the end of the run; the recorded outcome and
        // result must match what the engine keeps.
        EXPECT_EQ(ui.calls.back(), "run ended");
        EXPECT_EQ(ui.runsEnded.back().outcome, engine->LastOutcome());
        EXPECT_EQ(ui.runsEnded.back().result, engine->LastResult());
        EXPECT_FALSE(engine->Host()->Attached());
        EXPECT_FALSE(engine->Protocol()->Port().IsOpen());
        // The simulator sees the release on its own side, so this polls for up to 5000 ms instead
        // of checking once.
        EXPECT_TRUE(qsim::PtyRunner::WaitFor([&] { return !bench.runner->HostHoldsPort(); }, 5000));
    }
};

}  // namespace

TEST_F(UpdateFixture, MainPathLoadsTheImageAndPutsTheSettingsBack) {
    bench.Start();
    const qsim::SensorConfig before = bench.Live();
    OpenEngine();
    ASSERT_EQ(Update(), 1);

    // Checks the flash against the image and the sensor's settings against those read before the
    // run.
    bench.ExpectLoaded(kFirmware, before);
    const std::string wire = bench.runner->Received();
    EXPECT_NE(wire.find("?X9 k!"), std::string::npos);  // type 107 in character form
    // A successful run deletes the settings file it wrote.
    EXPECT_FALSE(FileExists(SettingsFile()));

    // Compared in full: the last entry holds the run's own LastSeconds, so any status added,
    // dropped or reordered fails the test.
    const std::vector<std::string> statuses = {
        "Connecting to ORBIS 62 Sensor...",
        "Checking Sendra battery power...",
        "Saving settings for this digital sensor...",
        "Starting the firmware loader...",
        "Erasing firmware memory...",
        "Uploading new firmware code...",
        "Restarting the ORBIS 62 Sensor, please wait...",
        "Checking new firmware...",
        "Restoring settings...",
        "Successfully updated firmware in " + std::to_string(engine->LastSeconds()) + " seconds.",
    };
    EXPECT_EQ(ui.statuses, statuses);

    // 0, 2, 4, 6, 8, the erase steps, 21, the write up to about 90, 92 to 100.
    const std::vector<int>& bar = ui.progress;
    // The five opening and five closing steps, the 21, and at least one erase step give the lower
    // bound of 12.
    ASSERT_GE(bar.size(), 12u);
    EXPECT_EQ(std::vector<int>(bar.begin(), bar.begin() + 5), (std::vector<int>{0, 2, 4, 6, 8}));
    EXPECT_EQ(std::vector<int>(bar.end() - 5, bar.end()), (std::vector<int>{92, 94, 96, 98, 100}));
    // The bar never moves back during a run.
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
    // write - 1 is valid: the first five entries are 0 to 8, so 21 is never the first element.
    auto write = std::find(bar.begin(), bar.end(), 21);
    ASSERT_NE(write, bar.end());
    // The sixth entry from the end is the last write step, just before the closing 92 to 100.
    EXPECT_GE(*(bar.end() - 6), 89);
    EXPECT_LE(*(bar.end() - 6), 91);
    EXPECT_EQ(*(write - 1), 8 + 7 + 1);  // a step before every tenth of 61 segments, one at the end

    // The erase's and the write's figures count flash bytes, never go back,
    // and end with the whole flash range erased and every byte of the image
    // written.
    const std::vector<app::TransferFigures>& figures = ui.transfers;
    ASSERT_FALSE(figures.empty());
    EXPECT_EQ(figures.front().step, app::TransferStep::Erase);
    EXPECT_EQ(figures.back().step, app::TransferStep::Write);
    // Only neighbours of the same step are compared: the switch from erase to write starts a new
    // count.
    for (std::size_t i = 1; i < figures.size(); ++i) {
        if (figures[i].step == figures[i - 1].step) {
            EXPECT_GE(figures[i].bytesDone, figures[i - 1].bytesDone);
        }
    }
    // The search always succeeds because the first figure was checked to be an erase.
    const auto lastErase = std::find_if(figures.rbegin(), figures.rend(),
                                        [](const auto& f) { return f.step == app::TransferStep::Erase; });
    EXPECT_EQ(lastErase->bytesDone, lastErase->bytesTotal);
    EXPECT_GT(lastErase->bytesTotal, 0u);
    const std::string& text = engine->Host()->Image().imageText;
    const std::size_t records = static_cast<std::size_t>(std::count(text.begin(), text.end(), '@'));
    // Each '@' starts a six-character address header and every two remaining characters are one
    // byte. For "@0C000" + 16 hex digits + "@0FFE0" + 4 hex digits: 32 characters, 2 records, (32
    // - 12) / 2 = 10 bytes.
    EXPECT_EQ(figures.back().bytesTotal, (text.size() - 6 * records) / 2);
    EXPECT_EQ(figures.back().bytesDone, figures.back().bytesTotal);

    // The grave accent as the connection starts (back to command mode), ']'
    // before the loader probe, '[' before the settings, ']' into the started
    // loader, '[' after it, the grave accent at the end.
    EXPECT_EQ(bench.Controls(), "`][][`");
    // These are offsets of the first occurrence; vectors, back and grave below are offsets of the
    // last.
    const int probe = Positions(wire, "]");
    const int save = Positions(wire, "[");
    const int identify = Positions(wire, "?I!");
    const int vectors = static_cast<int>(wire.rfind('V'));
    const int back = static_cast<int>(wire.rfind('['));
    const int post = Positions(wire, "?post!");
    const int grave = static_cast<int>(wire.rfind('`'));
    const int setType = Positions(wire, "?X9 k!");
    // The loader probe comes before the settings are read, and identification after the first '['.
    EXPECT_LT(probe, save);
    EXPECT_LT(save, identify);
    // The last 'V' sent comes before the final '[', and that comes before the firmware check.
    EXPECT_LT(vectors, back);
    EXPECT_LT(back, post);
    EXPECT_LT(setType, grave);

    // A successful run shows no message box.
    EXPECT_TRUE(ui.told.empty());
    EXPECT_EQ(ui.advice, "You may disconnect your ORBIS 62 Sensor now.");
    ExpectIdleAndPortReleased();
}

// Every way a run stops: the message, its title, the result, and the
// cleanup (grave accent, port handed back, reader left, settings file kept).
struct FailureRow {
    // Used by PrintTo and the instantiation below as the name of the case.
    const char* name;
    // Runs before bench.Start, so it can change the reader or sensor or add silences.
    std::function<void(Bench&)> setUp;
    std::vector<std::string> switches;
    // Queued answers to the questions the run asks, in order.
    std::vector<bool> answers;
    int result;
    // Without a title the run must end at a question answered false whose text holds message.
    const char* title;         // null: no message
    const char* message;       // a part of it
    bool settingsFile;         // the settings file exists afterwards
    // Expects the status and advice for a sensor left with incomplete firmware, and the message
    // that names the kept settings file.
    bool incomplete = false;   // the erase began: the firmware is incomplete
    // Compared with FailureRowOf(...).key for both the message and the engine's LastFailure.
    const char* failure = "";  // its identifier in the failure table
};

// gtest prints the parameter through this in failure output, so a failing case shows the row's
// name.
void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

class FailureTable : public UpdateFixture, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FailureTable, StopsWithItsMessageAndCleansUp) {
    const FailureRow& row = GetParam();
    // Before bench.Start, so the changed configuration is what the simulator starts with.
    row.setUp(bench);
    bench.Start();
    OpenEngine(row.switches);
    ui.answers.assign(row.answers.begin(), row.answers.end());
    // Taken after Start, from the simulated sensor itself.
    const qsim::SensorConfig before = bench.Live();

    EXPECT_EQ(Update(), row.result);
    if (row.title) {
        // Exactly one message; when there are more, the first title is printed to help find the
        // extra.
        ASSERT_EQ(ui.told.size(), 1u) << (ui.told.empty() ? "" : ui.told[0].title);
        EXPECT_EQ(ui.told[0].title, row.title);
        EXPECT_EQ(ui.told[0].kind, app::kMsgError);
        EXPECT_NE(ui.told[0].message.find(row.message), std::string::npos) << ui.told[0].message;
        // A message that names its failure names the run's.
        if (ui.told[0].failure != app::FailureId::None) {
            EXPECT_EQ(app::FailureRowOf(ui.told[0].failure).key, std::string(row.failure));
        }
    } else {
        EXPECT_TRUE(ui.told.empty());
        // The questions are checked instead: the last one, answered no, carries the expected text.
        ASSERT_FALSE(ui.asked.empty());
        EXPECT_FALSE(ui.asked.back().answer);
        EXPECT_NE(ui.asked.back().message.find(row.message), std::string::npos) << ui.asked.back().message;
    }
    // The file must exist exactly when the run got as far as saving the settings and not on to
    // restoring them.
    EXPECT_EQ(FileExists(SettingsFile()), row.settingsFile);

    // The driver's cleanup.
    if (row.result != app::kResultNotConnected) {
        const std::string controls = bench.Controls();
        ASSERT_FALSE(controls.empty());
        EXPECT_EQ(controls.back(), '`');
    }
    // The status line keeps a one-line account of how the run ended, and
    // the bar goes back to 0.
    EXPECT_EQ(ui.progress.back(), 0);
    EXPECT_EQ(engine->LastOutcome(), app::RunOutcome::NotUpdated);
    EXPECT_EQ(app::FailureRowOf(engine->LastFailure().id).key, std::string(row.failure));
    // As the status line writes it, e.g. "Update failed: Connection Error (error -20)"; empty for
    // the cancelled rows, which have no title.
    const std::string failed =
        row.title ? "Update failed: " + std::string(row.title) + " (error " + std::to_string(row.result) + ")"
                  : std::string();
    // A run whose erase had begun advises staying connected; every other run advises connecting
    // again.
    if (row.incomplete) {
        EXPECT_EQ(ui.statuses.back(), failed + "; the firmware is incomplete.");
        EXPECT_EQ(ui.advice, "Keep your ORBIS 62 Sensor connected and press Start again.");
        // The message says what became of the sensor and what to do.
        EXPECT_NE(
            ui.told[0].message.find("The firmware in your ORBIS 62 Sensor is incomplete; its settings are "
                                    "saved in\n" +
                                    SettingsFile() +
                                    ".\nKeep it connected and press Start "
                                    "again to finish the update."),
            std::string::npos)
            << ui.told[0].message;
    } else {
        EXPECT_EQ(ui.statuses.back(), row.title ? failed + ". Press Start to try again."
                                                : std::string("Update cancelled. Press Start to try again."));
        EXPECT_EQ(ui.advice, "Connect ORBIS 62 Sensor to computer comm port.");
    }
    ExpectIdleAndPortReleased();
    // Whatever happened, the sensor's settings are still in it or on disk.
    if (!row.settingsFile) {
        EXPECT_EQ(bench.Live().serial, before.serial);
    }
}

// Adds a rule name to bench.silences; the rows pass names such as "cmd", "sdi.I" or "bsl.W:5" to
// keep that part of the simulation from answering.
static void Silent(Bench& b, const char* rule) { b.silences.push_back(rule); }

// The lambda names each case after row.name. Rows marked settingsFile stopped after the settings
// were saved; rows marked incomplete stopped after the erase began.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailureTable,
    ::testing::Values(
        FailureRow{
            "NothingAnswers",
            [](Bench& b) { Silent(b, "cmd"); },
            {},
            {},
            app::kResultNotConnected,
            "Connection Error",
            "\".\n\nPlease check your serial cable and Comm Port choice.\n\nIf they are right, switch the "
            "Sendra off and on again, then press Start again.",
            false,
            false,
            "no-device"},
        FailureRow{"WrongDevice",
                   [](Bench& b) {
                       // The reader reports another kind word, and the message quotes the device
                       // it found.
                       b.reader.kindWord = "LUMOZ";
                       b.reader.version = "3.02";
                   },
                   {},
                   {},
                   app::kResultWrongDevice,
                   "Wrong Device",
                   "expected to find a Sendra (or KALEN Comm Device);\nhowever, it found a LumoZ.\n\n"
                   "This updater can not work with a LumoZ.",
                   false,
                   false,
                   "wrong-device"},
        FailureRow{
            "OldReader",
            [](Bench& b) { b.reader.version = "1.22"; },
            {},
            {},
            CodeOf(FacadeFailure::kNotSupported),
            "Wrong Device Version",
            "Your Sendra version 1.22 with hardware revision 'B' doesn't\nsupport bootstrapping digital "
            "sensors.\n\nPlease use a supported Sendra (or KALEN Comm Device)",
            false,
            false,
            "reader-unsupported"},
        FailureRow{"ReaderRevisionA",
                   [](Bench& b) { b.reader.hardwareRevision = "A"; },
                   {},
                   {},
                   CodeOf(FacadeFailure::kNotSupported),
                   "Wrong Device Version",
                   "version 1.25 with hardware revision 'A' doesn't",
                   false,
                   false,
                   "reader-unsupported"},
        FailureRow{"ReaderWithoutRevision",
                   [](Bench& b) { Silent(b, "cmd.hver"); },
                   {},
                   {},
                   CodeOf(FacadeFailure::kNotSupported),
                   "Wrong Device Version",
                   "with hardware revision '' doesn't",
                   false,
                   false,
                   "reader-unsupported"},
        FailureRow{
            "LowBattery",
            [](Bench& b) { b.reader.battery = 9; },
            {},
            {},
            app::kResultBatteryLow,
            "Batteries Too Low",
            "The battery power in the Sendra is too low!\n\nPlease replace the batteries before running "
            "this updater.",
            false,
            false,
            "battery-low"},
        FailureRow{"SettingsNotRead",
                   [](Bench& b) { Silent(b, "sdi.I"); },
                   {},
                   {},
                   CodeOf(QuarSDI12::kUnconfirmed),
                   "Settings Error",
                   "This ORBIS 62 Sensor Firmware Updater could not retrieve the settings from your ORBIS 62 "
                   "Sensor.\nPlease try again or contact Quarnel for help.",
                   false,
                   false,
                   "settings-not-saved"},
        FailureRow{"OldSensorFirmware",
                   [](Bench& b) { b.sensor.version = 405; },
                   {},
                   {},
                   CodeOf(FacadeFailure::kNotSupported),
                   "Wrong Firmware Version",
                   "running version 4.05.\n\nThis updater only works with firmware "
                   "version 4.06 (or newer).",
                   true,
                   false,
                   "wrong-firmware-version"},
        FailureRow{"SettingsNotReadCancelled",
                   [](Bench& b) { Silent(b, "sdi.I"); },
                   {"-rep"},
                   {false},
                   app::kResultCancelled,
                   nullptr,
                   "\nClick CANCEL to try retrieving the settings again.",
                   false,
                   false,
                   "cancelled"},
        FailureRow{"NewerFirmwareCancelled",
                   [](Bench& b) { b.sensor.version = 407; },
                   {},
                   {false},
                   app::kResultCancelled,
                   nullptr,
                   "The firmware in your ORBIS 62 Sensor\nis newer than the version in this updater.",
                   true,
                   false,
                   "cancelled"},
        FailureRow{"WrongSensorTypeCancelled",
                   [](Bench& b) { b.sensor.type = 122; },
                   {},
                   {false},
                   app::kResultCancelled,
                   nullptr,
                   "The attached sensor is claiming to be a \"K7W Sensor\"\n\nThis firmware updater is for a "
                   "\"ORBIS 62 Sensor\".",
                   true,
                   false,
                   "cancelled"},
        FailureRow{
            "NoLoader",
            [](Bench& b) { b.sensor.hasLoader = false; },
            {},
            {},
            CodeOf(QuarSDI12::kNoLoader),
            "Firmware Loader Error",
            "This digital sensor does not have a working firmware loader.\n\nPlease contact Quarnel for "
            "help.",
            true,
            false,
            "loader-failed"},
        FailureRow{"LoaderNotStarted",
                   [](Bench& b) { Silent(b, "sdi.B"); },
                   {},
                   {},
                   CodeOf(LoaderFailure::kConnectRefused),
                   "Firmware Loader Error",
                   "is unable to connect to the firmware loader in your ORBIS 62 Sensor.",
                   true,
                   false,
                   "loader-failed"},
        FailureRow{"LoaderDoesNotConnect",
                   [](Bench& b) { Silent(b, "loader.P"); },
                   {},
                   {},
                   CodeOf(LoaderFailure::kConnectRefused),
                   "Firmware Loader Error",
                   "is unable to connect to the firmware loader in your ORBIS 62 Sensor.",
                   true,
                   false,
                   "loader-failed"},
        FailureRow{"InfoEraseFails",
                   [](Bench& b) { Silent(b, "bsl.X"); },
                   {},
                   {},
                   CodeOf(LoaderFailure::kNoAnswer),
                   "INFO Memory Erase Error",
                   "encountered an error working with your ORBIS 62 Sensor.\n\n"
                   "Please try again.\n\n[Error -21]",
                   true,
                   true,
                   "link-lost"},
        // Every erase refused: nothing was erased, and the message says so.
        FailureRow{
            "InfoEraseRefused",
            [](Bench& b) { b.refuseRate = 1.0; },
            {},
            {},
            CodeOf(LoaderFailure::kRefused),
            "INFO Memory Erase Error",
            "[Error -1]\n\nNothing in your ORBIS 62 Sensor was erased; its firmware and settings are as "
            "they were.",
            true,
            false,
            "transfer-failed"},
        FailureRow{"FlashEraseFails",
                   [](Bench& b) { Silent(b, "bsl.X:4"); },
                   {},
                   {},
                   CodeOf(LoaderFailure::kNoAnswer),
                   "Firmware Erase Error",
                   "[Error -21]",
                   true,
                   true,
                   "link-lost"},
        FailureRow{"WriteFails",
                   [](Bench& b) { Silent(b, "bsl.W:5"); },
                   {},
                   {},
                   CodeOf(LoaderFailure::kNoAnswer),
                   "Firmware Upload Error",
                   "[Error -21]",
                   true,
                   true,
                   "link-lost"},
        FailureRow{
            "CorruptFirmware",
            [](Bench& b) { b.sensor.corruptPost = true; },
            {},
            {},
            CodeOf(QuarSDI12::kCorruptCode),
            "Firmware Error",
            "The new firmware for your ORBIS 62 Sensor is corrupt!\n\nPlease try again or contact Quarnel.",
            true,
            true,
            "firmware-check-failed"},
        FailureRow{
            "CheckUnanswered",
            [](Bench& b) { Silent(b, "sdi.post"); },
            {},
            {},
            CodeOf(QuarSDI12::kUnconfirmed),
            "Firmware Error",
            "was unable to verify the new firmware in your ORBIS 62 Sensor.\n\nPlease try again or contact "
            "Quarnel.\n\n[Error -22]",
            true,
            true,
            "firmware-check-failed"}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

// The port exists and the simulator is running; only another open holds it.
TEST_F(UpdateFixture, PortHeldByAnotherProgramIsNamedInTheMessage) {
    bench.Start();
    OpenEngine();
    {
        // The holder keeps the port open for its whole scope, so the run meets it in use; it lets
        // go at the closing brace.
        PortHolder other(bench.runner->PortName());
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(Update(), app::kResultNotConnected);
    }
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].title, "Connection Error");
    EXPECT_EQ(ui.told[0].message,
              "Comm Port \"" + bench.runner->PortName() +
                  "\" is already in use by another application.\n"
                  "Please choose a new Comm Port to use or quit the application using this port.");
    // Ends as not connected, with the advice to connect the sensor.
    EXPECT_EQ(ui.advice, "Connect ORBIS 62 Sensor to computer comm port.");
}

// An adapter that stopped answering is not taken for a port in use: the
// open fails with an I/O error (a pseudo-terminal never unlocked does so).
TEST_F(UpdateFixture, PortFailingWithAnIoErrorAsksWhetherTheAdapterWasUnplugged) {
    // The bench is started so the engine can open, but the run is pointed at the adapter's port
    // instead.
    bench.Start();
    OpenEngine();
    std::string port;
    {
        SilentAdapter adapter;
        ASSERT_TRUE(adapter.ok());
        port = adapter.path;
        // Selecting the port still succeeds: only opening it fails.
        ASSERT_EQ(engine->SelectPortByName(port), SerialResult::Done());
        // Runs inside the scope so the adapter's path still exists when it is opened.
        EXPECT_EQ(Update(), app::kResultNotConnected);
    }
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].title, "Connection Error");
    EXPECT_EQ(ui.told[0].message, "Comm Port \"" + port +
                                      "\": the adapter stopped answering \u2014 was it unplugged?\n"
                                      "Plug it in again and press Start.");
    // The status line shows the result code with the title.
    EXPECT_EQ(ui.statuses.back(), "Update failed: Connection Error (error -20). Press Start to try again.");
    ExpectIdleAndPortReleased();
}

// Tests the message the run gives when the user is denied the port.
TEST_F(UpdateFixture, PortTheUserMayNotOpenGetsThePermissionMessage) {
    bench.Start();
    const std::string port = bench.runner->PortName();
    // Root opens everything, so the run goes to a user who may not: as root
    // a child process drops to "nobody"; otherwise the port loses its modes.
    const bool root = ::geteuid() == 0;
    const passwd* nobody = root ? ::getpwnam("nobody") : nullptr;
    // Without that account the denied open cannot be produced as root, so the test is skipped.
    if (root && !nobody) GTEST_SKIP() << "no user 'nobody' to run as";
    // The folder is opened to everyone so the child can still write its log and settings there;
    // 0600 leaves the port to its owner only.
    if (root) {
        ::chmod(folder.c_str(), 0777);
        ::chmod(port.c_str(), 0600);
    } else {
        ASSERT_EQ(::chmod(port.c_str(), 0), 0);
    }
    // Carries the child's result, title and message back to the test process as one line.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // When not root, child is 0, so the branch below runs in this same process.
    pid_t child = root ? ::fork() : 0;
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user, since after setuid the process may no longer
        // change its group; exit status 3 marks a failed switch, which the waitpid check below
        // catches.
        if (root && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) ::_exit(3);
        OpenEngine();
        int r = Update();
        // "result|title|message", or "result|" when no message was shown.
        std::string got = ui.told.empty() ? "" : ui.told[0].title + "|" + ui.told[0].message;
        std::string line = std::to_string(r) + "|" + got;
        (void)!::write(pipeFds[1], line.data(), line.size());
        // _exit skips the child's destructors and TearDown, so only the parent's copy of the
        // fixture cleans up.
        if (root) ::_exit(0);
    }
    ::close(pipeFds[1]);
    // The write end is closed first, so read returns 0 once the child's copy closes too and the
    // loop ends.
    std::string line;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    // The child must have finished its run and exited with 0.
    if (root) {
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The run ends with -20 and the permission message naming the port.
    EXPECT_EQ(line,
              "-20|Connection Error|You don't have permission to use Comm Port \"" + port +
                  "\".\nAsk your administrator to add your user to the 'dialout' group, then log in again.");
}

// The run must stop after reading the settings and before starting the loader when the file cannot
// be saved.
TEST_F(UpdateFixture, SettingsFileThatCannotBeWrittenStopsBeforeAnythingIsErased) {
    // Something else holds the settings file's name; rep mode would offer to
    // go on without the settings, which must not happen here: they were read,
    // but a cut line later would lose them.
    ASSERT_EQ(::mkdir(SettingsFile().c_str(), 0700), 0);
    bench.Start();
    const qsim::SensorConfig before = bench.Live();
    // With -rep, a sensor whose settings could not be read leads to a question; here they were
    // read, so none is asked.
    OpenEngine({"-rep"});
    EXPECT_EQ(Update(), CodeOf(FacadeFailure::kFileFailed));
    EXPECT_TRUE(ui.asked.empty());
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].title, "Settings Error");
    EXPECT_EQ(ui.told[0].message,
              "This ORBIS 62 Sensor Firmware Updater could not save the settings of your ORBIS 62 "
              "Sensor to\n" +
                  SettingsFile() +
                  "\n(the system refused the file; the log names "
                  "the reason).\n\nMake sure that folder exists, that you may write there and that "
                  "the disk has room, then press Start again.");
    // The status line carries the result code of the failed save.
    EXPECT_EQ(ui.statuses.back(), "Update failed: Settings Error (error -107). Press Start to try again.");
    EXPECT_EQ(engine->LastOutcome(), app::RunOutcome::NotUpdated);
    EXPECT_EQ(bench.runner->Received().find("?B!"), std::string::npos);  // the loader was never started
    // Serial and both calibrations are unchanged: nothing was written to the sensor.
    const qsim::SensorConfig after = bench.Live();
    EXPECT_EQ(after.serial, before.serial);
    EXPECT_EQ(after.calX4, before.calX4);
    EXPECT_EQ(after.calXa, before.calXa);
    ExpectIdleAndPortReleased();
}

// The sensor does not answer "sdi.X5" during the restore: the firmware is written, so the result
// is still 1, but the outcome is SettingsNotRestored.
TEST_F(UpdateFixture, RestoreThatFailsKeepsTheSettingsFile) {
    Silent(bench, "sdi.X5");
    bench.Start();
    OpenEngine();
    EXPECT_EQ(Update(), 1);
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].title, "Settings Error");
    EXPECT_NE(
        ui.told[0].message.find("failed to restore the calibration and address\nfor your ORBIS 62 Sensor."),
        std::string::npos);
    EXPECT_NE(ui.told[0].message.find("Its settings are kept in\n" + SettingsFile() +
                                      ";\nkeep it connected and "
                                      "press Start again to put them back."),
              std::string::npos)
        << ui.told[0].message;
    // Kept so that a later run can put the settings back.
    EXPECT_TRUE(FileExists(SettingsFile()));
    std::string report;
    EXPECT_EQ(bench.FlashDifferences(kFirmware, &report), 0u) << report;
    // Differs from RunOutcome::Updated even though the result is 1.
    EXPECT_EQ(engine->LastOutcome(), app::RunOutcome::SettingsNotRestored);
    EXPECT_EQ(ui.statuses.back(), "Updated firmware in " + std::to_string(engine->LastSeconds()) +
                                      " seconds, but the settings were not restored.");
}

// The sensor accepts "sdi.X5" but does not keep it; only the read-back after the restore sees the
// difference.
TEST_F(UpdateFixture, CalibrationTheSensorDidNotKeepIsReportedAndTheFileKept) {
    bench.forgotten = {"sdi.X5"};
    bench.Start();
    OpenEngine();
    EXPECT_EQ(Update(), 1);
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].title, "Settings Error");
    EXPECT_NE(ui.told[0].message.find("failed to restore some of the settings for your ORBIS 62 Sensor.\n\n"
                                      "Please check the settings after this updater is finished."),
              std::string::npos)
        << ui.told[0].message;
    EXPECT_NE(ui.told[0].message.find("Its settings are kept in\n" + SettingsFile()), std::string::npos);
    EXPECT_TRUE(FileExists(SettingsFile()));
    EXPECT_EQ(engine->LastOutcome(), app::RunOutcome::SettingsNotRestored);
    // The restore's own result is kept apart from the run's result, which is 1.
    EXPECT_EQ(engine->LastRestoreResult(), CodeOf(FacadeFailure::kRestoreDiffers));
    // The log path comes from the engine's state; the log names the value expected and the empty
    // value found.
    std::ifstream in(engine->State().errorsFileName, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("QPVerifyRestore calibration: expected \"" + bench.sensor.calX4 + "\", found \"\""),
              std::string::npos)
        << log;
}

// Same sensor as above, with the read-back turned off.
TEST_F(UpdateFixture, WithoutTheReadBackTheDroppedCalibrationGoesUnnoticed) {
    bench.forgotten = {"sdi.X5"};
    bench.Start();
    engine = std::make_unique<Engine>(ui);
    app::StartupOptions o;
    o.workFolder = folder;
    // With verifySettings false no read-back follows the restore, so the dropped value is never
    // compared.
    o.verifySettings = false;
    engine->Open(o);
    ASSERT_EQ(engine->SelectPortByName(bench.runner->PortName()), SerialResult::Done());
    EXPECT_EQ(Update(), 1);
    EXPECT_TRUE(ui.told.empty());
    // Counted as a full update although the calibration is empty.
    EXPECT_EQ(engine->LastOutcome(), app::RunOutcome::Updated);
    EXPECT_EQ(bench.Live().calX4, "");  // what the read-back would have caught
}

// In factory mode a family is chosen instead of one sensor type.
TEST_F(UpdateFixture, FactoryFamilySelectionReportsTheTypeItCannotSet) {
    bench.Start();
    OpenEngine({"-factory"});
    ASSERT_TRUE(engine->ChooseSensorType(kSensorFamilyWPX));  // 261
    // The firmware is written, so the result is 1 despite the message.
    EXPECT_EQ(Update(), 1);
    EXPECT_TRUE(ui.asked.empty());  // 107 belongs to the family
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].title, "Settings Error");
    EXPECT_NE(ui.told[0].message.find("failed to set the sensor type for your WPX-1 WPX-3 ORBIS 62.\n\n"
                                      "The sensor type will be auto-determined by the firmware."),
              std::string::npos)
        << ui.told[0].message;
    // Nothing stays under the family's name after the run.
    EXPECT_FALSE(FileExists(folder + "/WPX-1 WPX-3 ORBIS 62.settings.txt"));
}

TEST_F(UpdateFixture, QuestionsAnsweredOkLetTheUpdateGoOn) {
    // Both values lead to a question each, in this order.
    bench.sensor.version = 405;  // below the window: asked in rep mode
    bench.sensor.type = 122;     // not the target type
    bench.Start();
    OpenEngine({"-rep"});
    // Both questions answered yes, so the run goes on to write the image.
    ui.answers = {true, true};
    EXPECT_EQ(Update(), 1);
    ASSERT_EQ(ui.asked.size(), 2u);
    EXPECT_EQ(ui.asked[0].title, "Wrong Firmware Version");
    EXPECT_EQ(ui.asked[1].title, "Wrong Sensor Type");
    std::string report;
    EXPECT_EQ(bench.FlashDifferences(kFirmware, &report), 0u) << report;
}

// A sensor found waiting in its loader is sent back and then updated as usual, with no message.
TEST_F(UpdateFixture, LoaderFoundWaitingIsSentAwayAndTheUpdateRuns) {
    bench.sensor.start = qsim::SensorConfig::Start::LoaderWaiting;
    bench.Start();
    const qsim::SensorConfig before = bench.Live();
    OpenEngine();
    EXPECT_EQ(Update(), 1);
    EXPECT_TRUE(ui.told.empty()) << ui.told[0].title << ": " << ui.told[0].message;
    // Compared with the main path's trail, a grave accent comes after the first ']'.
    EXPECT_EQ(bench.Controls(), "`]`[][`");
    std::string report;
    EXPECT_EQ(bench.FlashDifferences(kFirmware, &report), 0u) << report;
    // The serial survives, so the settings were read and put back.
    EXPECT_EQ(bench.Live().serial, before.serial);
}

// A sensor in its loader with nothing in the working folder to say that an
// update of it was cut there: asked, and left alone unless the user says so.
TEST_F(UpdateFixture, LoaderFoundConnectedWithoutANoteIsLoadedOnlyWhenTheUserSaysSo) {
    // Nothing in the working folder marks a cut update of this sensor.
    bench.sensor.start = qsim::SensorConfig::Start::LoaderConnected;
    bench.Start();
    OpenEngine();
    // No answers are queued, so the question ends the run as cancelled.
    EXPECT_EQ(Update(), app::kResultCancelled);
    ASSERT_EQ(ui.asked.size(), 1u);
    EXPECT_EQ(ui.asked[0].title, "Device in Loader");
    EXPECT_NE(ui.asked[0].message.find("but nothing in the working folder\n" + folder +
                                       "\nsays that an update of a ORBIS 62 Sensor was cut there."),
              std::string::npos)
        << ui.asked[0].message;
    // No "\rX" was sent and the flash still differs from the image: nothing was erased.
    EXPECT_EQ(bench.runner->Received().find("\rX"), std::string::npos);  // nothing erased
    std::string report;
    EXPECT_NE(bench.FlashDifferences(kFirmware, &report), 0u);

    // The second run is asked the same question and answers yes.
    ui.asked.clear();
    ui.answers = {true};
    EXPECT_EQ(Update(), 1);
    ASSERT_EQ(ui.asked.size(), 1u);
    // Nothing was captured and no file exists: the restore fails, the load counts.
    EXPECT_EQ(
        std::count(ui.statuses.begin(), ui.statuses.end(), "Saving settings for this digital sensor..."), 0);
    EXPECT_EQ(std::count(ui.statuses.begin(), ui.statuses.end(), "Restoring settings..."), 1);
    ASSERT_EQ(ui.told.size(), 1u);
    EXPECT_EQ(ui.told[0].title, "Settings Error");
    EXPECT_EQ(engine->LastOutcome(), app::RunOutcome::SettingsNotRestored);
    // The identify request "?I!" never went out in either run.
    EXPECT_EQ(bench.runner->Received().find("?I!"), std::string::npos);
    EXPECT_EQ(bench.FlashDifferences(kFirmware, &report), 0u) << report;
}

TEST_F(UpdateFixture, CablePulledDuringTheWriteThenARunRestoresFromTheFile) {
    bench.Start();
    const qsim::SensorConfig before = bench.Live();
    OpenEngine();
    // Pull the cable once a third of the image has gone out.
    ui.onProgress = [&](int position) {
        if (position >= 45) bench.runner->PullCable();
    };
    const int first = Update();
    ui.onProgress = nullptr;
    // If the bar never reached 45, the rest of the test has nothing to check.
    ASSERT_TRUE(bench.runner->CablePulled()) << "the cut never came";
    // A cut link ends the run with a negative result.
    EXPECT_LT(first, 0);
    ASSERT_FALSE(ui.told.empty());
    EXPECT_EQ(ui.told[0].title, "Firmware Upload Error");
    EXPECT_EQ(engine->LastFailure().id, app::FailureId::LinkLost);
    EXPECT_EQ(engine->LastFailure().reason,
              "the link to the ORBIS 62 Sensor was lost at \"Uploading new firmware code...\"");
    // The file written before the erase holds the sensor's serial.
    ASSERT_TRUE(FileExists(SettingsFile()));
    std::ifstream saved(SettingsFile());
    std::string savedText((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(savedText.find(before.serial), std::string::npos) << savedText;
    // The sensor was left in its loader with its information memory erased.
    EXPECT_TRUE(bench.runner->WithDevices([&](qsim::Device&) {
        return bench.sdi->GetLoader().GetState() == qsim::Loader::State::Connected &&
               bench.sdi->GetFlash().At(0x1000) == 0xFF;
    }));

    // The cable is back; the same engine runs again.
    bench.runner->PlugIn();
    // Cleared so the checks below see only the second run.
    ui.told.clear();
    ui.statuses.clear();
    EXPECT_EQ(Update(), 1);
    EXPECT_TRUE(ui.told.empty()) << ui.told[0].title << ": " << ui.told[0].message;
    // The second run does not read the settings from the sensor: it takes them from the file.
    EXPECT_EQ(
        std::count(ui.statuses.begin(), ui.statuses.end(), "Saving settings for this digital sensor..."), 0);
    bench.ExpectLoaded(kFirmware, before);
    // Once the settings are back, the file is deleted.
    EXPECT_FALSE(FileExists(SettingsFile()));
}
