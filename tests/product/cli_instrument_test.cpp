// The instrument product as built: quarbsl-cli carrying the image the build
// was given (the stand-in logger image, or a bench instrument's), run as a
// process against the simulated instrument of that image's type. A whole
// update, the run that finishes an update cut during the erase, the write,
// the restart or the restore (a new process on the instrument as the cut
// left it), a value the logger keeps but refuses, the listing of the
// carried image and the help text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/productconfig.h"
#include "carried_instrument.h"
#include "cli_process.h"
#include "sim/pty_runner.h"
#include "temp_dir.h"

namespace {

const char kCli[] = QUARBSL_CLI_PATH;
const char kFirmware[] = QUARBSL_TEST_FIRMWARE;

using clitest::CliRun;
using clitest::ReadFile;

CliRun RunCli(const std::string& folder, std::vector<std::string> args) {
    return clitest::RunProcess(kCli, folder, std::move(args));
}

CliRun RunOnTerminal(const std::string& folder, std::vector<std::string> args, const std::string& typed) {
    return clitest::RunOnTerminal(kCli, folder, std::move(args), "[OK/Cancel] (Enter: Cancel) ", typed);
}

using producttest::Carried;
using producttest::CarriedDevice;

struct InstrumentProductTest : ::testing::Test {
    TempDir temp{"quarbsl-product"};
    const std::string folder = temp.Path();
    std::unique_ptr<qsim::PtyRunner> runner;
    qsim::UpdatableInstrument* device = nullptr;
    const Carried& carried = CarriedDevice();

    void SetUp() override {
        ASSERT_EQ(carried.type, product::kProduct.deviceType) << "no test device for this build's image";
    }
    void TearDown() override {
        if (runner) runner->Stop();
    }
    // The instrument of the carried image's type, at an older firmware,
    // holding settings an update must put back.
    void StartInstrument(bool radio = true) {
        std::unique_ptr<qsim::UpdatableInstrument> d = producttest::MakeCarriedInstrument(
            carried, kFirmware, false, qsim::FirmwareConfig::Start::Application, radio);
        std::string error;
        ASSERT_TRUE(d->LoadExpectedImage(&error)) << error;
        device = d.get();
        runner = std::make_unique<qsim::PtyRunner>(std::move(d));
        ASSERT_TRUE(runner->Start(&error)) << error;
    }
    std::vector<std::string> EndState() {
        return runner->WithDevices([&](qsim::Device&) { return device->EndState(); });
    }
    bool DataKept() { return EndState().back().rfind("data kept", 0) == 0; }
    // The end state of an update that put everything back.
    void ExpectUpdated() {
        const std::vector<std::string> end = EndState();
        ASSERT_EQ(end.size(), carried.endLines) << ::testing::PrintToString(end);
        EXPECT_EQ(end[0], "firmware " + std::string(carried.kind) + " 2.05, " + carried.post +
                              " answered Code Good!");
        EXPECT_EQ(end[1], "settings as at start");
        EXPECT_EQ(end.back(), "data erased");
    }
    CliRun Update() { return RunCli(folder, {"--port", runner->PortName(), "--work-folder", folder}); }
};

}  // namespace

TEST_F(InstrumentProductTest, UpdatesTheInstrumentItCarriesTheImageOf) {
    StartInstrument();
    const CliRun r = Update();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Successfully updated firmware in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Connecting to " + std::string(carried.name) + "..."), std::string::npos) << r.out;
    ExpectUpdated();
    if (carried.type == kDeviceTypeLumoZ) {
        EXPECT_EQ(EndState()[2], "clock within a second of local time");
    }
}

// A run cut at one step of the update: the line is pulled once the
// simulator's journal shows the step (with the loader's or the
// instrument's answer held back where the cut must land while the updater
// waits for it).
struct CutRow {
    const char* name;
    const char* silence;  // a step left unanswered; empty: none
    const char* marker;   // the journal line after which the cable is pulled
    const char* title;    // the first run's last message
    const char* advice;   // and what it tells the user to do
    bool inLoader;        // where the cut leaves the instrument
};

void PrintTo(const CutRow& row, std::ostream* os) { *os << row.name; }

class CutRuns : public InstrumentProductTest, public ::testing::WithParamInterface<CutRow> {};

constexpr char kIncomplete[] = "is incomplete; its settings are saved in";

// The second run, a new process on the instrument as the cut left it, ends
// with the image in flash and every setting as before the first.
TEST_P(CutRuns, TheNextRunFinishesTheUpdate) {
    const CutRow& row = GetParam();
    StartInstrument();
    const bool restore = std::string(row.name) == "Restore";
    const std::string silence = restore ? carried.restoreStep : row.silence;
    const std::string marker = restore ? carried.restoreMarker : row.marker;
    if (!silence.empty()) {
        ASSERT_TRUE(runner->Context().faults.AddSilence(silence));
    }
    std::thread puller([&] {
        qsim::PtyRunner::WaitFor([&] { return runner->Context().journal.Contains(marker); }, 60000);
        runner->PullCable();
    });
    const CliRun first = Update();
    puller.join();
    EXPECT_EQ(first.status, 1) << first.out << first.err;
    EXPECT_NE(first.err.find(row.title), std::string::npos) << first.err;
    EXPECT_NE(first.err.find(row.advice), std::string::npos) << first.err;
    EXPECT_EQ(runner->WithDevices([&](qsim::Device&) { return device->InLoader(); }), row.inLoader);

    runner->PlugIn();
    const CliRun second = Update();
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("Successfully updated firmware in "), std::string::npos) << second.out;
    ExpectUpdated();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CutRuns,
    ::testing::Values(
        CutRow{"Erase", "bsl.X:5:1", "silent at X", "Firmware Erase Error", kIncomplete, true},
        CutRow{"Write", "bsl.W:10:1", "silent at W", "Firmware Upload Error", kIncomplete, true},
        CutRow{"Restart", "", "restarting into new firmware", "Connection Error", kIncomplete, false},
        // The step held back is the carried device's own.
        CutRow{"Restore", "", "", "Settings Error", "Its settings are kept in", false}),
    [](const ::testing::TestParamInfo<CutRow>& info) { return std::string(info.param.name); });

// A value the logger keeps but refuses: asked again when only the first
// pass was refused; named, with status 3 and the settings file kept, when it
// stays refused. A logger without a radio loses nothing by having no radio
// values to give.
struct CaptureRow {
    const char* name;
    const char* refusal;  // empty: none
    bool radio;
    int status;
    const char* lost;  // the value named as not read, "" for none
};

void PrintTo(const CaptureRow& row, std::ostream* os) { *os << row.name; }

class CaptureFaults : public InstrumentProductTest, public ::testing::WithParamInterface<CaptureRow> {};

TEST_P(CaptureFaults, AValueTheLoggerKeepsIsNeverLostWithoutAWord) {
    const CaptureRow& row = GetParam();
    if (carried.type != 3) GTEST_SKIP() << "the rows are a logger's";
    StartInstrument(row.radio);
    if (row.refusal[0]) {
        ASSERT_TRUE(runner->Context().faults.AddRefusal(row.refusal));
    }
    const CliRun r = Update();
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    const std::string lost = row.lost;
    EXPECT_EQ(r.err.find("so they were not put back: " + lost + ".") != std::string::npos, !lost.empty())
        << r.err;
    const bool fileKept = std::system(("ls '" + folder + "' | grep -q 'settings.txt$'").c_str()) == 0;
    EXPECT_EQ(fileKept, row.status == 3);
    if (lost.empty()) ExpectUpdated();
    EXPECT_EQ(runner->Received().find("get -rch") != std::string::npos, row.radio);
}

// A refusal goes through the exchange's three tries: "1:3" is the first pass.
INSTANTIATE_TEST_SUITE_P(
    Rows, CaptureFaults,
    ::testing::Values(CaptureRow{"RefusedInTheFirstPass", "kalen.get.site:1:3", true, 0, ""},
                      CaptureRow{"RefusedAlways", "kalen.get.site", true, 3, "site"},
                      CaptureRow{"WithoutRadio", "", false, 0, ""}),
    [](const ::testing::TestParamInfo<CaptureRow>& info) { return std::string(info.param.name); });

// An instrument waiting in its loader, and nothing in the working folder to
// say that an update of this product was cut there (another updater may
// have left another instrument so): without --yes it is left as it is, and
// the run says why.
TEST_F(InstrumentProductTest, InstrumentInItsLoaderWithoutANoteIsNotLoadedWithoutYes) {
    std::unique_ptr<qsim::UpdatableInstrument> d = producttest::MakeCarriedInstrument(
        carried, kFirmware, false, qsim::FirmwareConfig::Start::LoaderWaiting);
    device = d.get();
    runner = std::make_unique<qsim::PtyRunner>(std::move(d));
    std::string error;
    ASSERT_TRUE(runner->Start(&error)) << error;
    auto flash = [&] {
        return runner->WithDevices([&](qsim::Device&) {
            return std::make_pair(device->GetFlash().Generation(), device->GetFlash().Sequence());
        });
    };
    const auto before = flash();
    const CliRun r = Update();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("--- Device in Loader ---"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("but nothing in the working folder\n" + folder + "\nsays that an update of a " +
                         std::string(carried.name) + " was cut there."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("[OK/Cancel] Cancel (no --yes)"), std::string::npos) << r.out;
    EXPECT_EQ(flash(), before) << "the flash was touched";
}

// Two instruments of the type cut during the write from one working folder,
// then finished in either order: the run asks which update is the one of
// the instrument in its loader (--yes takes the one cut on this port), and
// each ends with its own settings.
class TwoInstrumentsCut : public InstrumentProductTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TwoInstrumentsCut, EachIsFinishedWithItsOwnSettings) {
    struct Unit {
        std::unique_ptr<qsim::PtyRunner> runner;
        qsim::UpdatableInstrument* device = nullptr;
    };
    Unit units[2];
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<qsim::UpdatableInstrument> d =
            producttest::MakeCarriedInstrument(carried, kFirmware, i == 1);
        std::string error;
        ASSERT_TRUE(d->LoadExpectedImage(&error)) << error;
        units[i].device = d.get();
        units[i].runner = std::make_unique<qsim::PtyRunner>(std::move(d));
        ASSERT_TRUE(units[i].runner->Start(&error)) << error;
    }
    auto run = [&](Unit& u, bool yes) {
        std::vector<std::string> args = {"--port", u.runner->PortName(), "--work-folder", folder};
        if (yes) args.push_back("--yes");
        return RunCli(folder, args);
    };
    for (Unit& u : units) {
        ASSERT_TRUE(u.runner->Context().faults.AddSilence("bsl.W:10:1"));
        std::thread puller([&] {
            qsim::PtyRunner::WaitFor([&] { return u.runner->Context().journal.Contains("silent at W"); },
                                     60000);
            u.runner->PullCable();
        });
        const CliRun cut = run(u, false);
        puller.join();
        EXPECT_EQ(cut.status, 1) << cut.out << cut.err;
        u.runner->PlugIn();
    }
    auto endState = [](Unit& u) {
        return u.runner->WithDevices([&](qsim::Device&) { return u.device->EndState(); });
    };

    Unit& first = units[GetParam() ? 0 : 1];
    Unit& second = units[GetParam() ? 1 : 0];
    const CliRun asked = run(first, false);
    EXPECT_EQ(asked.status, 1) << asked.out << asked.err;
    EXPECT_NE(asked.out.find("--- Unfinished Updates ---"), std::string::npos) << asked.out;
    EXPECT_NE(endState(first)[0].find(", in its loader"), std::string::npos);

    const CliRun yes = run(first, true);
    EXPECT_EQ(yes.status, 0) << yes.out << yes.err;
    EXPECT_EQ(endState(first)[1], "settings as at start");
    const CliRun last = run(second, false);
    EXPECT_EQ(last.status, 0) << last.out << last.err;
    EXPECT_EQ(last.out.find("--- Unfinished Updates ---"), std::string::npos) << last.out;
    EXPECT_EQ(endState(second)[1], "settings as at start");
    for (Unit& u : units) u.runner->Stop();
}

INSTANTIATE_TEST_SUITE_P(Order, TwoInstrumentsCut, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FirstCutFinishedFirst"
                                                           : "SecondCutFinishedFirst");
                         });

TEST_F(InstrumentProductTest, DumpsTheCarriedImageAndNamesTheInstrumentInItsHelp) {
    const std::string listing = folder + "/image.txt";
    CliRun r = RunCli(folder, {"--work-folder", folder, "--dump-image", listing});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = ReadFile(listing);
    // The listing starts at the image's first record, its address in five digits.
    const std::string image = ReadFile(kFirmware);
    const std::string first = image.substr(1, image.find_first_of("\r\n") - 1);
    EXPECT_EQ(text.rfind("@" + std::string(5 - first.size(), '0') + first + "\n", 0), 0u)
        << text.substr(0, 400);

    r = RunCli(folder, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        r.out.find("Updates the firmware of the " + std::string(carried.name) + " connected to a comm port"),
        std::string::npos)
        << r.out;
    EXPECT_STREQ(product::kProduct.deviceName, carried.name);
    EXPECT_STREQ(product::kProduct.versionFinderPath, carried.versionPath);
}

// On a terminal the erase of the measurement data is the user's to decide:
// Enter keeps them and starts nothing; --yes answers OK.
TEST_F(InstrumentProductTest, OnATerminalTheDataEraseIsAskedFirst) {
    StartInstrument();
    const std::vector<std::string> args = {"--port", runner->PortName(), "--work-folder", folder};
    const CliRun kept = RunOnTerminal(folder, args, "\n");
    EXPECT_EQ(kept.status, 1) << kept.out << kept.err;
    EXPECT_NE(kept.out.find("--- Data Erase Warning ---"), std::string::npos) << kept.out;
    EXPECT_NE(kept.out.find("[OK/Cancel] (Enter: Cancel) \r\nCancel"), std::string::npos) << kept.out;
    EXPECT_NE(kept.out.find("--- Update Not Started ---"), std::string::npos) << kept.out;
    EXPECT_EQ(runner->Received(), "") << "the instrument was spoken to";
    EXPECT_TRUE(DataKept());

    std::vector<std::string> yes = args;
    yes.push_back("--yes");
    const CliRun erased = RunOnTerminal(folder, yes, "");
    EXPECT_EQ(erased.status, 0) << erased.out << erased.err;
    EXPECT_NE(erased.out.find("[OK/Cancel] OK (--yes)"), std::string::npos) << erased.out;
    ExpectUpdated();
}

// Without a terminal (scripts, batches) the update warns and goes on; the
// event stream carries the warning as a message.
TEST_F(InstrumentProductTest, WithoutATerminalTheEraseWarningIsAMessageEvent) {
    StartInstrument();
    const CliRun r = RunCli(folder, {"--port", runner->PortName(), "--work-folder", folder, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t warning = r.out.find("\"event\":\"message\",\"title\":\"Data Erase Warning\"");
    EXPECT_LT(warning, r.out.find("\"event\":\"status\"")) << r.out;
    EXPECT_EQ(r.out.find("\"event\":\"question\""), std::string::npos) << r.out;
    ExpectUpdated();
}

TEST_F(InstrumentProductTest, DontEraseDataKeepsTheDataAndWarnsOfNothing) {
    StartInstrument();
    const CliRun r =
        RunCli(folder, {"--port", runner->PortName(), "--work-folder", folder, "--dont-erase-data"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("Data Erase Warning"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(DataKept());
}

// A batch started from a terminal asks once, for all its instruments, before
// any is spoken to.
TEST_F(InstrumentProductTest, ABatchFromATerminalAsksOnceBeforeAnyInstrumentIsSpokenTo) {
    StartInstrument();
    std::unique_ptr<qsim::UpdatableInstrument> second =
        producttest::MakeCarriedInstrument(carried, kFirmware);
    std::string error;
    ASSERT_TRUE(second->LoadExpectedImage(&error)) << error;
    qsim::PtyRunner other(std::move(second));
    ASSERT_TRUE(other.Start(&error)) << error;
    const CliRun r = RunOnTerminal(
        folder, {"--port", runner->PortName(), "--port", other.PortName(), "--work-folder", folder}, "\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::size_t asked = r.out.find("--- Data Erase Warning ---");
    EXPECT_NE(asked, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("--- Data Erase Warning ---", asked + 1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("no update was started"), std::string::npos) << r.out;
    EXPECT_EQ(runner->Received() + other.Received(), "") << "an instrument was spoken to";
    other.Stop();
    EXPECT_TRUE(DataKept());
}

// --identify names the instrument and what an update would do, and changes
// nothing; an image for another device is refused by the fit check, which
// no mode overrides.
TEST_F(InstrumentProductTest, IdentifyChangesNothing) {
    StartInstrument();
    // Firmware, settings and data as they are (the clock line moves on).
    const auto Kept = [&] {
        std::vector<std::string> end = EndState();
        std::erase_if(end, [](const std::string& line) { return line.rfind("clock", 0) == 0; });
        return end;
    };
    const std::vector<std::string> before = Kept();
    // A sensor's image, named as sensor images are.
    const std::string sensorImage = folder + "/K7W 4.06.txt";
    std::ofstream(sensorImage) << ReadFile(std::string(QUARBSL_FIRMWARE_DIR) + "/ORBIS62 4.06.txt");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"--identify"}, 0, "Device:        " + std::string(carried.name) + "\nSerial number: "},
        {{"--identify"}, 0, "An update would start the firmware loader, erase the information memory at "},
        {{"--identify", "--factory", "--yes", "--firmware", sensorImage},
         1,
         "it is firmware for a Digital Sensor, not for a " + std::string(carried.name) +
             ".\n\nNothing on your " + carried.name + " was changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--port", runner->PortName(), "--work-folder", folder});
        const CliRun r = RunCli(folder, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("(not known)"), std::string::npos) << "the serial number and firmware are read";
        EXPECT_EQ(Kept(), before);
        EXPECT_EQ(runner->Received().find("boot"), std::string::npos) << "the loader was started";
        EXPECT_NE(std::system(("ls '" + folder + "' | grep -q 'settings.txt$'").c_str()), 0)
            << "a settings file";
    }
}

// The instrument's settings saved without an update and put back from the
// snapshot, each by a process of its own: every value is read (nothing
// reported missing), the read-back after the restore agrees, the firmware is
// never touched, and the history lists both.
TEST_F(InstrumentProductTest, BackupThenRestoreWithoutAnUpdate) {
    StartInstrument();
    const CliRun backup =
        RunCli(folder, {"--port", runner->PortName(), "--work-folder", folder, "--backup-settings"});
    EXPECT_EQ(backup.status, 0) << backup.out << backup.err;
    const CliRun restore =
        RunCli(folder, {"--port", runner->PortName(), "--work-folder", folder, "--restore-settings"});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    const std::vector<std::string> end = EndState();
    ASSERT_GE(end.size(), 2u);
    EXPECT_EQ(end[0].find("firmware " + std::string(carried.kind) + " 2.05"), std::string::npos) << end[0];
    EXPECT_EQ(end[1], "settings as at start");
    const CliRun history = RunCli(folder, {"--work-folder", folder, "--history"});
    EXPECT_NE(history.out.find("restore"), std::string::npos) << history.out;
    EXPECT_NE(history.out.find("backup"), std::string::npos) << history.out;
}
