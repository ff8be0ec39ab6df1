// The settings file as a recovery run meets it: quarbsl-cli, as a process of
// its own, finds the sensor in its loader (as a cut run leaves it) and a
// settings file beside it that is not whole, not a file, or of the earlier
// form with a value missing. The firmware is written, the run ends with
// status 3 and a message naming the file, and the sensor never gets another
// sensor's values. A value holding a quote survives a cut run and the
// recovery run whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/cli_child.h"
#include "facade/quar_protocol.h"
#include "temp_dir.h"

namespace {

const char kFirmware[] = QUARBSL_TEST_FIRMWARE;
const char kCli[] = QUARBSL_CLI_PATH;

using clitest::CliRun;
using clitest::ReadFile;

// The file the updater writes for a sensor with these settings.
std::string SensorFileFor(const qsim::SensorConfig& c) {
    Quar_protocol qp(nullptr);
    qp.deviceType = kDeviceTypeDigitalSensor;
    QuarSDI12& s = *qp.sdi;
    s.address = c.address;
    std::snprintf(s.info, sizeof s.info, "QUARNEL ORB62 406%s", c.serial.c_str());
    std::snprintf(s.calX4, sizeof s.calX4, "%s", c.calX4.c_str());
    std::snprintf(s.calXa, sizeof s.calXa, "%s", c.calXa.c_str());
    std::snprintf(s.serialNumber, sizeof s.serialNumber, "%s", c.serial.c_str());
    s.sensorType = static_cast<uint8_t>(c.type);
    std::string text;
    EXPECT_EQ(ComposeInfoFile(&qp, &text), FacadeResult::Done());
    return text;
}

// Another sensor's settings, every one of them different.
qsim::SensorConfig OtherSensor() {
    qsim::SensorConfig c;
    c.address = '7';
    c.serial = "0999999";
    c.calX4 = "9.9999 9.9999 -9.9999 99.99";
    c.calXa = "9 9.99999 9.99999";
    return c;
}

struct SettingsFileRecovery : ::testing::Test {
    TempDir temp{"quarbsl-settings-file"};
    const std::string folder = temp.Path();
    clitest::Bench bench;
    std::string SettingsFile() const { return folder + "/ORBIS 62 Sensor.settings.txt"; }
    std::string Log() const { return ReadFile(folder + "/ORBIS 62 Sensor Firmware Updater.errors.txt"); }
    void Start() {
        std::string error;
        ASSERT_TRUE(bench.Start(&error)) << error;
    }
    CliRun Run(const std::function<void(pid_t)>& during = nullptr, bool json = false) {
        std::vector<std::string> args = {"--port", bench.runner->PortName(), "--work-folder", folder};
        if (json) args.push_back("--json");
        // A sensor found in its loader is loaded without asking.
        args.push_back("--yes");
        return clitest::RunProcess(kCli, folder, args, during);
    }
    void ExpectImageWritten() {
        std::string report;
        EXPECT_EQ(bench.FlashDifferences(kFirmware, &report), 0u) << report;
    }
};

// How the settings file is left beside a sensor found in its loader.
struct DamageRow {
    const char* name;
    // Plants the file (or what stands in its place) at path; text is a whole
    // file of another sensor.
    void (*plant)(const std::string& path, const std::string& text);
    const char* told;      // what the message says is wrong
    const char* restored;  // "settingsRestored" of the run's result
};

void PrintTo(const DamageRow& row, std::ostream* os) { *os << row.name; }

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The text up to and including the first line that starts with `key`.
std::string UpTo(const std::string& text, const char* key, std::size_t more) {
    const std::size_t at = text.find(std::string("\r\n") + key);
    return text.substr(0, at == std::string::npos ? 0 : at + 2 + more);
}

const DamageRow kDamages[] = {
    {"CutBeforeTheFormatLine",
     [](const std::string& p, const std::string& t) { Write(p, UpTo(t, "fileFormat", 0)); },
     "lacks some values (identity addressInt calibration calibration2 sn)", "partly"},
    {"CutInTheCalibration",
     [](const std::string& p, const std::string& t) { Write(p, UpTo(t, "calibration=", 20)); },
     "cannot be used: it was cut short", "no"},
    {"CutBeforeTheChecksum",
     [](const std::string& p, const std::string& t) { Write(p, UpTo(t, "checksum", 0)); },
     "cannot be used: it was cut short", "no"},
    {"NulByte",
     [](const std::string& p, const std::string& t) {
         std::string damaged = t;
         damaged[damaged.find("calibration2=") + 15] = '\0';
         Write(p, damaged);
     },
     "cannot be used: it holds bytes that a settings file never holds", "no"},
    {"ChangedValue",
     [](const std::string& p, const std::string& t) {
         std::string damaged = t;
         damaged[damaged.find("sn=") + 5] = '1';
         Write(p, damaged);
     },
     "cannot be used: its contents do not match its checksum", "no"},
    {"Fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     "cannot be used: it is not a regular file", "no"},
    {"Folder", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
     "cannot be used: it is not a regular file", "no"},
};

class DamagedFiles : public SettingsFileRecovery, public ::testing::WithParamInterface<DamageRow> {};

}  // namespace

TEST_P(DamagedFiles, AreRefusedAndTheRunEndsWithSettingsNotRestored) {
    const DamageRow& row = GetParam();
    bench.sensor.start = qsim::SensorConfig::Start::LoaderConnected;
    Start();
    const qsim::SensorConfig other = OtherSensor();
    row.plant(SettingsFile(), SensorFileFor(other));

    const CliRun run = Run(nullptr, true);
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_NE(run.err.find("--- Settings Error ---\nThe settings file of your ORBIS 62 Sensor\n" +
                           SettingsFile() + "\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(row.told), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("seconds, but the settings were not restored."), std::string::npos) << run.err;
    EXPECT_NE(run.out.find(std::string("\"settingsRestored\":\"") + row.restored + "\""), std::string::npos)
        << run.out;
    ExpectImageWritten();
    const qsim::SensorConfig after = bench.Live();
    EXPECT_NE(after.serial, other.serial);
    EXPECT_NE(after.calX4, other.calX4);
    EXPECT_NE(after.calXa, other.calXa);
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedFiles, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<DamageRow>& info) {
                             return std::string(info.param.name);
                         });

// A file of the earlier form (no format line, no checksum) is read as it
// always was, but the value it lacks makes the run one whose settings were
// not all restored.
TEST_F(SettingsFileRecovery, EarlierFormWithAValueMissingRestoresTheRestAndSaysSo) {
    bench.sensor.start = qsim::SensorConfig::Start::LoaderConnected;
    Start();
    const qsim::SensorConfig original = bench.Live();
    Write(SettingsFile(),
          "***** Auto-Generated Settings File -- DO NOT EDIT *****\r\n\r\n"
          "type=\"Digital Sensor\"\r\nidentity=\"QUARNEL ORB62 4060755501\"\r\naddress=\"3\"\r\n"
          "addressInt=\"51\"\r\ncalibration=\"" +
              original.calX4 + "\"\r\nsn=\"" + original.serial + "\"\r\n");
    const CliRun run = Run();
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_NE(
        run.err.find(
            "lacks some values (calibration2); the values it holds were put back, the others were not."),
        std::string::npos)
        << run.err;
    EXPECT_NE(Log().find("ReadInfoFile found no \"calibration2\" in settings file " + SettingsFile()),
              std::string::npos);
    ExpectImageWritten();
    const qsim::SensorConfig after = bench.Live();
    EXPECT_EQ(after.calX4, original.calX4);
    EXPECT_EQ(after.serial, original.serial);
    EXPECT_EQ(after.address, original.address);
    EXPECT_TRUE(clitest::FileExists(SettingsFile()));
}

// The calibrations hold quotes: the run cut during the write leaves them
// whole in the file, and the run after it puts them back whole.
TEST_F(SettingsFileRecovery, AQuotedCalibrationSurvivesACutRunAndTheRecoveryRun) {
    bench.sensor.calX4 = "1.0000 \"B2\" -0.0031 25.00";
    bench.sensor.calXa = "1 1.39619 \"2.03054\" \\ 2.9907";
    Start();
    const qsim::SensorConfig before = bench.Live();
    const CliRun first = Run([&](pid_t) {
        qsim::PtyRunner::WaitFor(
            [&] {
                const std::string sent = bench.runner->Received();
                std::size_t frames = 0;
                for (std::size_t p = sent.find("\rW"); p != std::string::npos; p = sent.find("\rW", p + 1))
                    ++frames;
                return frames >= 5;
            },
            60000);
        bench.runner->PullCable();
    });
    EXPECT_EQ(first.status, 1) << first.err;
    // The file is named after the sensor's serial number.
    const std::string kept = folder + "/ORBIS 62 Sensor " + before.serial + ".settings.txt";
    EXPECT_NE(ReadFile(kept).find("calibration=\"1.0000 %22B2%22 -0.0031 25.00\""), std::string::npos);

    bench.runner->PlugIn();
    const CliRun second = Run();
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    ExpectImageWritten();
    const qsim::SensorConfig after = bench.Live();
    EXPECT_EQ(after.calX4, before.calX4);
    EXPECT_EQ(after.calXa, before.calXa);
    EXPECT_EQ(after.serial, before.serial);
    EXPECT_EQ(after.address, before.address);
}
