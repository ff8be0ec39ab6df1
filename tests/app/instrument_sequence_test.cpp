// The instrument sequence against simulated loggers and bench instruments
// on pseudo-terminals, run by an engine given an instrument product value:
// whole updates, every way a run stops, the recovery of an instrument left
// in its loader, the reconnection after the restart and the factory options.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/engine.h"
#include "bsl/quarbslhost.h"
#include "facade/quar_protocol.h"
#include "field_logger.h"
#include "recording_frontend.h"
#include "serial/clock.h"
#include "sim/bench_instrument_device.h"
#include "sim/logger_device.h"
#include "sim/pty_runner.h"
#include "temp_dir.h"
#include "virtual_clock.h"

using app::Engine;

namespace {

const std::string kFirmwareDir = QUARBSL_FIRMWARE_DIR;
const std::string kLoggerImage = kFirmwareDir + "/LumoZ 2.05.txt";
const std::string kBenchImage = kFirmwareDir + "/SSIX 2.05.txt";
constexpr long kSimRestartMs = 300;

bool FileExists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

qsim::LoggerConfig FieldLogger() { return testdevices::FieldLogger(kLoggerImage, kSimRestartMs); }

qsim::BenchConfig FieldBench(const std::string& kind, const std::string& image) {
    qsim::BenchConfig c;
    c.kindWord = kind;
    c.version = "2.03";
    c.settings = qsim::BenchSettingsFor(kind);
    c.loginLocks = qsim::InstrumentRowFor(kind).serviceLogin;
    c.firmware.expectImage = image;
    c.firmware.restartMs = kSimRestartMs;
    return c;
}

// One instrument on a pseudo-terminal and an engine of the instrument
// product carrying `image`.
struct InstrumentFixture : ::testing::Test {
    // The simulated instruments count on no pause of the host but the wait
    // for their restart: pauses are cut to just above their restart time.
    testclock::ShortPauseClock clock{kSimRestartMs + 100};
    ScopedClock useClock{clock};
    TempDir temp{"quarbsl-instrument"};
    const std::string folder = temp.Path();
    std::unique_ptr<qsim::PtyRunner> runner;
    qsim::UpdatableInstrument* device = nullptr;
    apptest::RecordingFrontEnd ui;
    std::unique_ptr<Engine> engine;
    product::ProductConfig product = product::InstrumentProduct(kDeviceTypeLumoZ, 205, "LumoZ");
    std::string image = kLoggerImage;
    std::string serial;  // of the instrument started

    void TearDown() override {
        engine.reset();
        if (runner) runner->Stop();
    }
    template <class D, class C>
    void Start(C config, qsim::LineOptions line = {}) {
        serial = SerialOf(config);
        auto d = std::make_unique<D>(std::move(config));
        std::string error;
        ASSERT_TRUE(d->LoadExpectedImage(&error)) << error;
        device = d.get();
        runner = std::make_unique<qsim::PtyRunner>(std::move(d), line);
        ASSERT_TRUE(runner->Start(&error)) << error;
    }
    void StartLogger(qsim::LoggerConfig c = FieldLogger()) { Start<qsim::LoggerDevice>(std::move(c)); }
    static std::string SerialOf(const qsim::LoggerConfig& c) { return c.serial; }
    static std::string SerialOf(const qsim::BenchConfig& c) {
        const auto it = c.settings.values.find("sn");
        return it == c.settings.values.end() ? std::string() : it->second;
    }
    // name: the catalogue's name of type (a literal, as the build gives it).
    void UseImage(unsigned type, const char* name, const std::string& file) {
        product = product::InstrumentProduct(type, 205, name);
        image = file;
    }
    qsim::LoggerDevice& Logger() { return *static_cast<qsim::LoggerDevice*>(device); }
    qsim::BenchInstrument& Bench() { return *static_cast<qsim::BenchInstrument*>(device); }

    // port: as the user names it; empty: the simulator's pseudo-terminal.
    void OpenEngine(std::vector<std::string> switches = {}, const std::string& port = std::string()) {
        engine = std::make_unique<Engine>(ui, product);
        app::StartupOptions o;
        o.arguments = std::move(switches);
        o.workFolder = folder;
        engine->Open(o);
        // The image this product would carry.
        ASSERT_EQ(engine->Host()->BSLLoadTIFile(image.c_str()), ImageFileResult::Done());
        engine->State().writeProgressStep =
            35328.0f / static_cast<float>(engine->Host()->Image().imageLength);
        ASSERT_EQ(engine->SelectPortByName(port.empty() ? runner->PortName() : port), SerialResult::Done());
    }
    int Update() {
        engine->Run();
        return engine->LastResult();
    }
    // The instrument's own settings file, named after its serial number.
    std::string SettingsFile() const {
        return folder + "/" + product.deviceName + (serial.empty() ? "" : " " + serial) + ".settings.txt";
    }
    std::vector<std::string> EndState() {
        return runner->WithDevices([&](qsim::Device&) { return device->EndState(); });
    }
    template <class F>
    auto With(F f) {
        return runner->WithDevices([&](qsim::Device&) { return f(); });
    }
    std::string Told() const {
        std::string all;
        for (const auto& t : ui.told) all += t.title + ": " + t.message + "\n";
        return all;
    }
    void ExpectIdleAndPortReleased() {
        EXPECT_FALSE(engine->State().updateRunning);
        ASSERT_FALSE(ui.runsEnded.empty());
        EXPECT_EQ(ui.calls.back(), "run ended");
        EXPECT_FALSE(engine->Host()->Attached());
        EXPECT_FALSE(engine->Protocol()->Port().IsOpen());
        EXPECT_TRUE(qsim::PtyRunner::WaitFor([&] { return !runner->HostHoldsPort(); }, 5000));
    }
};

}  // namespace

TEST_F(InstrumentFixture, LoggerUpdateSetsTheClockErasesTheDataAndPutsEverySettingBack) {
    StartLogger();
    const qsim::LoggerConfig before = Logger().Config();
    OpenEngine();
    EXPECT_EQ(engine->State().caption, "LumoZ Firmware Updater");
    EXPECT_EQ(engine->State().versionFinderPath, "/versionfinder/LumoZ-Firmware.html");
    ASSERT_EQ(Update(), 1) << Told();
    EXPECT_TRUE(ui.told.empty()) << Told();

    const std::vector<std::string> statuses = {
        "Connecting to LumoZ...",
        "Checking battery power...",
        "Saving settings for this LumoZ...",
        "Starting the firmware loader...",
        "Erasing firmware memory...",
        "Uploading new firmware code...",
        "Restarting the LumoZ, please wait...",
        "Checking new firmware...",
        "Restoring settings...",
        "Erasing old data...",
        "Successfully updated firmware in " + std::to_string(engine->LastSeconds()) + " seconds.",
    };
    EXPECT_EQ(ui.statuses, statuses);
    const std::vector<int>& bar = ui.progress;
    EXPECT_EQ(std::vector<int>(bar.begin(), bar.begin() + 4), (std::vector<int>{0, 2, 4, 6}));
    EXPECT_EQ(std::vector<int>(bar.end() - 5, bar.end()), (std::vector<int>{92, 94, 96, 98, 100}));
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << [&] {
        std::string all;
        for (int b : bar) all += std::to_string(b) + " ";
        return all;
    }();

    const std::vector<std::string> end = EndState();
    ASSERT_EQ(end.size(), 4u);
    EXPECT_EQ(end[0], "firmware LUMOZ 2.05, post -init answered Code Good!");
    EXPECT_EQ(end[1], "settings as at start");
    EXPECT_EQ(end[2], "clock within a second of local time");
    EXPECT_EQ(end[3], "data erased");
    // Field by field.
    const qsim::LoggerConfig after = With([&] { return Logger().Config(); });
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.site, before.site);
    EXPECT_EQ(after.serial, before.serial);
    EXPECT_EQ(after.wake, before.wake);
    EXPECT_EQ(after.rch, before.rch);
    EXPECT_EQ(after.adc30[0], before.adc30[0]);
    EXPECT_DOUBLE_EQ(after.latitude, before.latitude);
    EXPECT_EQ(after.version, "2.05");
    EXPECT_EQ(after.records, 0);
    EXPECT_FALSE(FileExists(SettingsFile()));
    EXPECT_EQ(engine->LastOutcome(), app::RunOutcome::Updated);
    ExpectIdleAndPortReleased();
}

TEST_F(InstrumentFixture, BenchInstrumentWithServiceLoginAtItsLoaderRate) {
    UseImage(15, "Sorvel Six", kBenchImage);
    qsim::BenchConfig c = FieldBench("SSIX", kBenchImage);
    // Firmware before 2.05 keeps no user values; one record of each kind
    // (the updater sorts a set by name before it writes it back).
    c.settings.values.erase("pvuser");
    c.settings.users = {"AAAA"};
    c.settings.eqns = {"Depth_mm 0.1*x"};
    Start<qsim::BenchInstrument>(c);
    OpenEngine();
    ASSERT_EQ(Update(), 1) << Told();
    EXPECT_TRUE(ui.told.empty()) << Told();
    const std::vector<std::string> end = EndState();
    ASSERT_GE(end.size(), 3u);
    EXPECT_EQ(end[0].rfind("firmware SSIX 2.05", 0), 0u) << end[0];
    EXPECT_NE(std::find(end.begin(), end.end(), "settings as at start"), end.end())
        << ::testing::PrintToString(end);
    EXPECT_NE(std::find(end.begin(), end.end(), "data erased"), end.end());
    const std::string wire = runner->Received();
    // Logged in before the capture and again after the restart; out at the end.
    EXPECT_LT(wire.find("login"), wire.find("get -sn"));
    EXPECT_NE(wire.find('l', wire.rfind("boot KRAW")), std::string::npos);
    EXPECT_GE(std::count(ui.statuses.begin(), ui.statuses.end(), "Restoring settings..."), 1);
    EXPECT_FALSE(With([&] { return Bench().LoggedIn(); }));
    ExpectIdleAndPortReleased();
}

// A value the instrument holds but the capture cannot take whole is named,
// and the run ends with its settings not all restored, the file kept.
TEST_F(InstrumentFixture, AConfigLongerThanItsFieldIsNamedAndTheSettingsFileKept) {
    UseImage(15, "Sorvel Six", kBenchImage);
    qsim::BenchConfig c = FieldBench("SSIX", kBenchImage);
    c.settings.values.erase("pvuser");
    c.settings.values["config"] = std::string(80, 'c');
    Start<qsim::BenchInstrument>(c);
    OpenEngine();
    ASSERT_EQ(Update(), 1) << Told();
    EXPECT_EQ(engine->LastRestoreResult(), CodeOf(FacadeFailure::kRestoreIncomplete));
    EXPECT_EQ(engine->LastOutcome(), app::RunOutcome::SettingsNotRestored);
    EXPECT_NE(Told().find("so they were not put back: config."), std::string::npos) << Told();
    EXPECT_TRUE(FileExists(SettingsFile()));
    // Asked again once after the first pass, three tries each time.
    const std::string wire = runner->Received();
    std::size_t asked = 0;
    for (std::size_t at = wire.find("get -config"); at != std::string::npos;
         at = wire.find("get -config", at + 1))
        ++asked;
    EXPECT_EQ(asked, 6u);
}

TEST_F(InstrumentFixture, CalibrationSlotsComeBackOneByOneAndTheActuatorIsReset) {
    const std::string file = folder + "/SND 2.05.txt";
    std::ofstream(file) << ReadFile(kBenchImage);
    UseImage(14, "Sendra", file);
    product::InstrumentOptions options;
    options.resetActuator = true;
    product = product::InstrumentProduct(kDeviceTypeSendra, 205, "Sendra", options);
    qsim::BenchConfig c = FieldBench("SND", file);
    c.actuator = 12;
    c.settings.cal[2] = "cal two 0.125";
    Start<qsim::BenchInstrument>(c);
    const auto before = With([&] { return Bench().Config().settings.cal; });
    OpenEngine();
    ASSERT_EQ(Update(), 1) << Told();
    const auto after = With([&] { return Bench().Config().settings.cal; });
    EXPECT_EQ(after, before);
    // The product's actuator reset after the firmware check.
    EXPECT_EQ(With([&] { return Bench().Config().actuator; }), 30);
    const std::vector<std::string> end = EndState();
    EXPECT_NE(std::find(end.begin(), end.end(), "settings as at start"), end.end())
        << ::testing::PrintToString(end);
}

// A cal slot the reader holds but refuses is named like any other value;
// the empty slots after it are not.
TEST_F(InstrumentFixture, ARefusedCalSlotIsNamedAndTheSettingsFileKept) {
    const std::string file = folder + "/SND 2.05.txt";
    std::ofstream(file) << ReadFile(kBenchImage);
    UseImage(14, "Sendra", file);
    Start<qsim::BenchInstrument>(FieldBench("SND", file));
    ASSERT_TRUE(With([&] { return runner->Context().faults.AddRefusal("bench.get.cal.1"); }));
    OpenEngine();
    ASSERT_EQ(Update(), 1) << Told();
    EXPECT_EQ(engine->LastRestoreResult(), CodeOf(FacadeFailure::kRestoreIncomplete));
    EXPECT_EQ(engine->LastOutcome(), app::RunOutcome::SettingsNotRestored);
    EXPECT_NE(Told().find("so they were not put back: cal01."), std::string::npos) << Told();
    EXPECT_TRUE(FileExists(SettingsFile()));
    EXPECT_EQ(With([&] { return Bench().Config().settings.cal[0]; }), "cal zero");
}

// Every way the instrument sequence stops: the result, the message and its
// title (or the question answered Cancel), what became of the settings file,
// and the Start driver's cleanup.
struct InstrumentFailureRow {
    const char* name;
    std::function<void(InstrumentFixture&)> setUp;  // the product and the started instrument
    int result;
    const char* title;    // null: a question, answered Cancel
    const char* message;  // a part of it
    bool settingsFile;
    bool incomplete;  // the erase began and the new firmware was not checked
};

void PrintTo(const InstrumentFailureRow& row, std::ostream* os) { *os << row.name; }

class InstrumentFailures : public InstrumentFixture,
                           public ::testing::WithParamInterface<InstrumentFailureRow> {};

TEST_P(InstrumentFailures, StopWithTheirMessageAndCleanUp) {
    const InstrumentFailureRow& row = GetParam();
    row.setUp(*this);
    ASSERT_TRUE(runner);
    OpenEngine();
    EXPECT_EQ(Update(), row.result) << Told();
    if (row.title) {
        ASSERT_FALSE(ui.told.empty());
        EXPECT_EQ(ui.told.back().title, row.title) << Told();
        EXPECT_EQ(ui.told.back().kind, app::kMsgError);
        EXPECT_NE(ui.told.back().message.find(row.message), std::string::npos) << ui.told.back().message;
        EXPECT_EQ(ui.statuses.back().rfind("Update failed: " + std::string(row.title) + " (error " +
                                               std::to_string(row.result) + ")",
                                           0),
                  0u)
            << ui.statuses.back();
    } else {
        EXPECT_TRUE(ui.told.empty()) << Told();
        ASSERT_FALSE(ui.asked.empty());
        EXPECT_FALSE(ui.asked.back().answer);
        EXPECT_NE(ui.asked.back().message.find(row.message), std::string::npos) << ui.asked.back().message;
    }
    EXPECT_EQ(FileExists(SettingsFile()), row.settingsFile);
    EXPECT_EQ(engine->FirmwareIncomplete(), row.incomplete);
    EXPECT_EQ(engine->LastOutcome(), app::RunOutcome::NotUpdated);
    EXPECT_EQ(ui.progress.back(), 0);
    EXPECT_EQ(ui.advice,
              row.incomplete
                  ? "Keep your " + std::string(product.deviceName) + " connected and press Start again."
                  : "Connect " + std::string(product.deviceName) + " to computer comm port.");
    ExpectIdleAndPortReleased();
}

namespace {

void Logger(InstrumentFixture& f, const std::function<void(qsim::LoggerConfig&)>& change) {
    qsim::LoggerConfig c = FieldLogger();
    change(c);
    f.StartLogger(c);
}

// A bench instrument of kind word `kind` and type, carrying a copy of the
// stand-in bench image named for the kind.
void Bench(InstrumentFixture& f, const char* kind, unsigned type, const char* name,
           const std::function<void(qsim::BenchConfig&)>& change, product::InstrumentOptions options = {}) {
    const std::string file = f.folder + "/" + kind + " 2.05.txt";
    std::ofstream(file) << ReadFile(kBenchImage);
    f.UseImage(type, name, file);
    f.product = product::InstrumentProduct(type, 205, name, options);
    qsim::BenchConfig c = FieldBench(kind, file);
    change(c);
    f.Start<qsim::BenchInstrument>(c);
}

const char kWorkingError[] = "encountered an error working with your LumoZ.\n\nPlease try again.\n\n[Error ";

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Rows, InstrumentFailures,
    ::testing::Values(
        InstrumentFailureRow{"NothingAnswers",
                             [](InstrumentFixture& f) {
                                 f.StartLogger();
                                 ASSERT_TRUE(f.runner->Context().faults.AddSilence("kalen"));
                             },
                             app::kResultNotConnected, "Connection Error",
                             "is unable to connect to your LumoZ\n on Comm Port \"/dev/pts/", false, false},
        InstrumentFailureRow{
            "NothingAnswersWithTheBaudHint",
            [](InstrumentFixture& f) {
                product::InstrumentOptions o;
                o.showBaudHint = true;
                f.product = product::InstrumentProduct(kDeviceTypeLumoZ, 205, "LumoZ", o);
                f.StartLogger();
                ASSERT_TRUE(f.runner->Context().faults.AddSilence("kalen"));
            },
            app::kResultNotConnected, "Connection Error",
            "Comm Port choice.\n\nIf they are right, switch the LumoZ off and on again, then "
            "press Start again.\n\nIf your LumoZ is running firmware version older than 2.00, "
            "please make\nsure the RX-20 baud rate is set to 9600 (see the Setup menu of your RX-20).",
            false, false},
        InstrumentFailureRow{"FirmwareTooOldToUpdate",
                             [](InstrumentFixture& f) { Logger(f, [](auto& c) { c.version = "1.02"; }); },
                             app::kResultNotConnected, "Connection Error",
                             "The LumoZ Firmware Updater does not support your LumoZ\nrunning version 102.",
                             false, false},
        InstrumentFailureRow{
            "AnotherType", [](InstrumentFixture& f) { Logger(f, [](auto& c) { c.kindWord = "LUMOK"; }); },
            app::kResultWrongDevice, "Wrong Device",
            "expected to find a LumoZ;\nhowever, it found a LumoK.\n\nThis updater can not update "
            "a LumoK.",
            false, false},
        InstrumentFailureRow{
            "NewerFirmwareKept", [](InstrumentFixture& f) { Logger(f, [](auto& c) { c.version = "2.10"; }); },
            app::kResultCancelled, nullptr, "is newer than the version in this updater.", false, false},
        InstrumentFailureRow{"TestRunning",
                             [](InstrumentFixture& f) {
                                 product::InstrumentOptions o;
                                 o.checkTestRunning = true;
                                 Bench(
                                     f, "ISX", 16, "Sorvel ISX", [](auto& c) { c.runningTest = 3; }, o);
                             },
                             app::kResultCancelled, "Test Running Error",
                             "Your ISX is currently running a test.", false, false},
        InstrumentFailureRow{
            "BatteryLow", [](InstrumentFixture& f) { Logger(f, [](auto& c) { c.battery = 9; }); },
            app::kResultBatteryLow, "Batteries Too Low", "The battery power is too low!", false, false},
        InstrumentFailureRow{"ServiceLoginRefused",
                             [](InstrumentFixture& f) {
                                 Bench(f, "SSIX", 15, "Sorvel Six", [](auto&) {});
                                 ASSERT_TRUE(f.runner->Context().faults.AddSilence("bench.login"));
                             },
                             CodeOf(FacadeFailure::kLoginFailed), "Login Error",
                             "could not retrieve the settings from your Sorvel Six.\nPlease try again", false,
                             false},
        InstrumentFailureRow{
            "NoLoader",
            [](InstrumentFixture& f) { Logger(f, [](auto& c) { c.firmware.hasLoader = false; }); },
            CodeOf(LoaderFailure::kNoLoader), "Firmware Loader Error",
            "This LumoZ does not have a working firmware loader.\n\nPlease contact Quarnel", true, false},
        InstrumentFailureRow{
            "LoaderRefused",
            [](InstrumentFixture& f) { Logger(f, [](auto& c) { c.firmware.refuseBoot = true; }); },
            CodeOf(LoaderFailure::kConnectRefused), "Firmware Loader Error",
            "is unable to connect to the firmware loader in your LumoZ.", true, false},
        InstrumentFailureRow{
            "NoAnswerAfterTheRestart",
            [](InstrumentFixture& f) { Logger(f, [](auto& c) { c.firmware.quietConnections = 9; }); },
            CodeOf(FacadeFailure::kNothingAnswered), "Connection Error", kWorkingError, true, true},
        InstrumentFailureRow{"NewFirmwareCorrupt",
                             [](InstrumentFixture& f) { Logger(f, [](auto& c) { c.corruptPost = true; }); },
                             CodeOf(FacadeFailure::kCorruptFirmware), "Firmware Error",
                             "The new firmware for your LumoZ is corrupt!", true, true},
        InstrumentFailureRow{"DataMemoryBroken",
                             [](InstrumentFixture& f) { Logger(f, [](auto& c) { c.dataFlashFail = true; }); },
                             CodeOf(FacadeFailure::kMemoryFailed), "Data Erase Error",
                             "because the data storage chip is reporting errors.", true, false}),
    [](const ::testing::TestParamInfo<InstrumentFailureRow>& info) { return std::string(info.param.name); });

// The build option probeLoaderWhenSilent, given to the engine with the
// product value: a Sorvel Six left in its loader by a cut run, which holds
// the loader rate (57600) and so does not hear the connection at 9600, or a
// Sorvel Six that does not answer at all.
struct LoaderProbeRow {
    const char* name;
    bool probe;     // the build option
    bool inLoader;  // else: the application, silent
    int result;
    const char* told;  // the title of the last message
    const char* logged;
};

void PrintTo(const LoaderProbeRow& row, std::ostream* os) { *os << row.name; }

class LoaderProbe : public InstrumentFixture, public ::testing::WithParamInterface<LoaderProbeRow> {};

TEST_P(LoaderProbe, FindsALoaderThatDoesNotAnswerTheConnection) {
    const LoaderProbeRow& row = GetParam();
    product::InstrumentOptions options;
    options.probeLoaderWhenSilent = row.probe;
    ::Bench(
        *this, "SSIX", 15, "Sorvel Six",
        [&](qsim::BenchConfig& c) {
            if (!row.inLoader) return;
            c.firmware.start = qsim::FirmwareConfig::Start::LoaderConnected;
            c.firmware.loaderHoldsRate = true;
        },
        options);
    if (!row.inLoader) {
        ASSERT_TRUE(runner->Context().faults.AddSilence("bench"));
    }
    OpenEngine();
    // Nothing in the working folder says an update was cut there: a loader
    // found is loaded only with the user's word, given here.
    ui.defaultAnswer = true;
    EXPECT_EQ(Update(), row.result) << Told();
    ASSERT_FALSE(ui.told.empty());
    EXPECT_EQ(ui.told.back().title, row.told) << Told();
    EXPECT_NE(ReadFile(engine->State().errorsFileName).find(row.logged), std::string::npos) << row.logged;
    // The loader is left alone unless it was found.
    const bool written = row.probe && row.inLoader;
    EXPECT_EQ(ui.asked.size() == 1 && ui.asked[0].title == "Device in Loader", written);
    EXPECT_EQ(EndState()[0].rfind("firmware SSIX 2.05", 0) == 0, written) << EndState()[0];
    ExpectIdleAndPortReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoaderProbe,
    ::testing::Values(
        // No settings file was left: the firmware is written, the settings
        // cannot be put back.
        LoaderProbeRow{"LoaderFoundByTheProbe", true, true, 1, "Settings Error",
                       "Found the Sorvel Six in its firmware loader"},
        LoaderProbeRow{"LoaderNotLookedFor", false, true, app::kResultNotConnected, "Connection Error",
                       "QPConnect couldn't connect."},
        LoaderProbeRow{"NothingAnswersTheProbe", true, false, app::kResultNotConnected, "Connection Error",
                       "BSLCheck didn't get a response from the QuarBSL"}),
    [](const ::testing::TestParamInfo<LoaderProbeRow>& info) { return std::string(info.param.name); });

// The site name holds a quote, which the file keeps whole.
TEST_F(InstrumentFixture, CutDuringTheWriteThenTheNextRunRestoresFromTheFile) {
    qsim::LoggerConfig quoted = FieldLogger();
    quoted.site = "Pipe 6\" main";
    StartLogger(quoted);
    const qsim::LoggerConfig before = Logger().Config();
    OpenEngine();
    // The loader leaves the tenth frame of the write unanswered; while the
    // host waits for that answer, the cable is pulled.
    ASSERT_TRUE(runner->Context().faults.AddSilence("bsl.W:10:1"));
    std::thread puller([&] {
        qsim::PtyRunner::WaitFor([&] { return runner->Context().journal.Contains("silent at W"); }, 120000);
        runner->PullCable();
    });
    const int first = Update();
    puller.join();
    EXPECT_LT(first, 0);
    ASSERT_FALSE(ui.told.empty());
    EXPECT_EQ(ui.told.back().title, "Firmware Upload Error");
    EXPECT_TRUE(engine->FirmwareIncomplete());
    ASSERT_TRUE(FileExists(SettingsFile()));
    EXPECT_NE(ReadFile(SettingsFile()).find(before.serial), std::string::npos);
    EXPECT_TRUE(With([&] { return device->InLoader(); }));

    // The next run, by another engine, finds the loader and restores from the file.
    runner->PlugIn();
    engine.reset();
    ui = apptest::RecordingFrontEnd();
    OpenEngine();
    ASSERT_EQ(Update(), 1) << Told();
    EXPECT_TRUE(ui.told.empty()) << Told();
    EXPECT_EQ(std::count(ui.statuses.begin(), ui.statuses.end(), "Saving settings for this LumoZ..."), 0);
    const std::vector<std::string> end = EndState();
    ASSERT_EQ(end.size(), 4u);
    EXPECT_EQ(end[0], "firmware LUMOZ 2.05, post -init answered Code Good!");
    EXPECT_EQ(end[1], "settings as at start");
    EXPECT_EQ(With([&] { return Logger().Config().site; }), "Pipe 6\" main");
    EXPECT_FALSE(FileExists(SettingsFile()));
}

// A link planted where the note of an unfinished update goes: the note
// replaces the link, and what it pointed to is never written.
TEST_F(InstrumentFixture, NoteOfAnUnfinishedUpdateIsNeverWrittenThroughALink) {
    StartLogger();
    OpenEngine();
    const std::string target = folder + "/elsewhere.txt", kept = "not the updater's\n";
    const std::string note = folder + "/LumoZ " + serial + ".unfinished.txt";
    std::ofstream(target) << kept;
    ASSERT_EQ(::symlink(target.c_str(), note.c_str()), 0);
    std::thread watcher([&] {
        // While the loader runs, the note stands in the link's place.
        qsim::PtyRunner::WaitFor([&] { return With([&] { return device->InLoader(); }); }, 120000);
        struct stat st {};
        EXPECT_TRUE(qsim::PtyRunner::WaitFor(
            [&] { return ::lstat(note.c_str(), &st) == 0 && S_ISREG(st.st_mode); }, 20000));
    });
    EXPECT_EQ(Update(), 1) << Told();
    watcher.join();
    EXPECT_EQ(ReadFile(target), kept);
}

// An unfinished update's note and file in the working folder, and another
// logger connected: it keeps its own settings, and the file is kept.
TEST_F(InstrumentFixture, AnotherInstrumentIsNotGivenTheSettingsOfAnUnfinishedUpdate) {
    StartLogger();
    const qsim::LoggerConfig before = Logger().Config();
    OpenEngine();
    // The note and file of an earlier version, which named the product only.
    const std::string file = folder + "/LumoZ.settings.txt";
    const std::string other =
        "***** Auto-Generated Settings File -- DO NOT EDIT *****\r\n\r\ntype=\"LumoZ\"\r\n"
        "sn=\"LZ-1000001\"\r\nsite=\"Elsewhere\"\r\n";
    std::ofstream(file) << other;
    std::ofstream(folder + "/LumoZ.unfinished.txt") << "left by a cut run\n";
    ASSERT_EQ(Update(), 1) << Told();
    EXPECT_EQ(With([&] { return Logger().Config().site; }), before.site);
    EXPECT_EQ(EndState()[1], "settings as at start");
    EXPECT_NE(ReadFile(engine->State().errorsFileName).find("is not the one an unfinished update left"),
              std::string::npos);
    // The other instrument's note and file stay as they were, for its own run.
    EXPECT_TRUE(FileExists(folder + "/LumoZ.unfinished.txt"));
    EXPECT_EQ(ReadFile(file), other);
    EXPECT_FALSE(FileExists(SettingsFile()));
}

TEST_F(InstrumentFixture, ReconnectionThatSucceedsOnlyAtTheThirdAttempt) {
    qsim::LoggerConfig c = FieldLogger();
    c.firmware.quietConnections = 2;
    StartLogger(c);
    OpenEngine();
    ASSERT_EQ(Update(), 1) << Told();
    EXPECT_TRUE(ui.told.empty()) << Told();
    const std::string log = ReadFile(engine->State().errorsFileName);
    EXPECT_NE(log.find("Connection 1 after the restart failed"), std::string::npos);
    EXPECT_NE(log.find("Connection 2 after the restart failed"), std::string::npos);
    EXPECT_EQ(log.find("Connection 3 after the restart failed"), std::string::npos);
    EXPECT_EQ(EndState()[1], "settings as at start");
}

TEST_F(InstrumentFixture, FactoryOptionsKeepTheDataAndWriteTheNewSerialNumber) {
    StartLogger();
    // The port is named by a stable link to the device, as under /dev/serial/by-id.
    const std::string byId = folder + "/usb-Quarnel_LumoZ_Cable_LZ2044913-if00-port0";
    ASSERT_EQ(::symlink(runner->PortName().c_str(), byId.c_str()), 0);
    OpenEngine({"-factory"}, byId);
    EXPECT_EQ(engine->State().selectedPortName, runner->PortName().substr(5));
    engine->State().dontEraseData = true;
    engine->State().replaceSerialNumber = true;
    engine->State().newSerialNumber = "LZ-3000001";
    ASSERT_EQ(Update(), 1) << Told();
    EXPECT_TRUE(ui.told.empty()) << Told();
    EXPECT_EQ(std::count(ui.statuses.begin(), ui.statuses.end(), "Erasing old data..."), 0);
    const qsim::LoggerConfig after = With([&] { return Logger().Config(); });
    EXPECT_EQ(after.records, 500);
    EXPECT_EQ(after.serial, "LZ-3000001");
    EXPECT_EQ(after.site, "Upper Meadow");
    EXPECT_EQ(runner->Received().find("yes\r"), std::string::npos);
    // The serial number is asked for again at the next run.
    EXPECT_FALSE(engine->State().replaceSerialNumber);
}

namespace {

struct EraseRow {
    const char* name;
    unsigned type;     // of the image
    const char* file;  // its name, which gives the type
    bool dontEraseData;
    bool userPresent;
    bool answer;
    bool goesOn;
    const char* calls;  // what the user met
};

}  // namespace

// The decision before an update: asked where a user is there, a warning
// where none is, nothing where nothing is erased (Don't Erase Data, or a
// type whose update keeps the data although the window warns of it).
TEST_F(InstrumentFixture, TheDataEraseIsAskedOrToldOnlyWhenDataWillBeErased) {
    const EraseRow rows[] = {
        {"asked, OK", 3, "LumoZ 2.05.txt", false, true, true, true, "ask Data Erase Warning OK;"},
        {"asked, Cancel", 3, "LumoZ 2.05.txt", false, true, false, false,
         "ask Data Erase Warning Cancel;message Update Not Started;"},
        {"nobody to ask", 3, "LumoZ 2.05.txt", false, false, false, true, "message Data Erase Warning;"},
        {"Don't Erase Data", 3, "LumoZ 2.05.txt", true, true, false, true, ""},
        {"a type that keeps its data", 1, "Lumo 2.05.txt", false, true, false, true, ""},
    };
    for (const EraseRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = folder + "/" + row.file;
        std::ofstream(file, std::ios::trunc) << ReadFile(kLoggerImage);
        ui = apptest::RecordingFrontEnd();
        ui.userPresent = row.userPresent;
        ui.defaultAnswer = row.answer;
        engine = std::make_unique<Engine>(
            ui, product::InstrumentProduct(row.type, 205, row.type == kDeviceTypeLumoZ ? "LumoZ" : "Lumo"));
        app::StartupOptions o;
        o.workFolder = folder;
        engine->Open(o);
        ASSERT_EQ(engine->Host()->BSLLoadTIFile(file.c_str()), ImageFileResult::Done());
        engine->State().dontEraseData = row.dontEraseData;
        ui.calls.clear();
        EXPECT_EQ(engine->ConfirmDataErase(), row.goesOn);
        std::string calls;
        for (const std::string& c : ui.calls)
            if (c.rfind("ask ", 0) == 0 || c.rfind("message ", 0) == 0) calls += c + ";";
        EXPECT_EQ(calls, row.calls);
    }
}
