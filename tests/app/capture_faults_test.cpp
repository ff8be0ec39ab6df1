// A value the sensor holds but the capture could not read, the way users
// meet it: quarbsl-cli run as a process against a sensor that refuses a
// query, leaves one unanswered or holds a value longer than its field. A
// value read on the second try is kept; one never read is named, and the run
// ends with status 3 and the settings file kept, never with a success that
// lost it, unless the user chose to go on without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli_child.h"
#include "temp_dir.h"

namespace {

const char kCli[] = QUARBSL_CLI_PATH;

struct FaultRow {
    const char* name;
    std::vector<std::string> refusals;
    std::vector<std::string> silences;
    std::size_t calibrationLength;  // 0: the bench's own
    std::vector<std::string> arguments;
    int status;
    const char* lost;  // the value named as not read, "" for none
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

std::string LongCalibration(std::size_t n) {
    std::string text;
    while (text.size() < n) text += "1.25 -0.5 ";
    text.resize(n);
    return text;
}

class CaptureFaults : public ::testing::TestWithParam<FaultRow> {
protected:
    TempDir temp{"quarbsl-capture"};
    const std::string folder = temp.Path();
};

}  // namespace

TEST_P(CaptureFaults, AValueNotReadIsNamedAndTheSettingsFileKept) {
    const FaultRow& row = GetParam();
    clitest::Bench bench;
    if (row.calibrationLength) bench.sensor.calX4 = LongCalibration(row.calibrationLength);
    const qsim::SensorConfig before = bench.sensor;
    std::string error;
    ASSERT_TRUE(bench.Start(&error)) << error;
    bench.runner->WithDevices([&](qsim::Device&) {
        for (const std::string& r : row.refusals)
            EXPECT_TRUE(bench.runner->Context().faults.AddRefusal(r)) << r;
        for (const std::string& s : row.silences)
            EXPECT_TRUE(bench.runner->Context().faults.AddSilence(s)) << s;
    });

    std::vector<std::string> args = {"--port", bench.runner->PortName(), "--work-folder", folder};
    args.insert(args.end(), row.arguments.begin(), row.arguments.end());
    const clitest::CliRun run = clitest::RunProcess(kCli, folder, args);
    const std::string log = clitest::ReadFile(folder + "/ORBIS 62 Sensor Firmware Updater.errors.txt");
    // The file is named after the serial number the capture read.
    const std::string lost = row.lost;
    const std::string serial = lost == "sn" ? "" : " " + before.serial;
    const bool fileKept = clitest::FileExists(folder + "/ORBIS 62 Sensor" + serial + ".settings.txt");
    const qsim::SensorConfig after = bench.Live();

    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_EQ(fileKept, row.status == 3);
    if (lost.empty()) {
        EXPECT_TRUE(clitest::SameSettings(after, before)) << "a setting was lost";
        EXPECT_EQ(run.err.find("could not be read"), std::string::npos) << run.err;
    } else {
        EXPECT_NE(log.find("QPSaveInfo could not read " + lost + " from the device"), std::string::npos)
            << log;
        EXPECT_EQ(run.err.find("so they were not put back: " + lost + ".") != std::string::npos,
                  row.status == 3)
            << run.err;
    }
    // What could be read came back whatever else was lost.
    EXPECT_EQ(after.address, before.address);
    if (lost != "calibration") {
        EXPECT_EQ(after.calX4, before.calX4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CaptureFaults,
    ::testing::Values(FaultRow{"RefusedOnce", {"sdi.X#:1:1", "sdi.Xa:1:1"}, {}, 0, {}, 0, ""},
                      // The query and the probe behind it go unanswered once: a time-out.
                      FaultRow{"UnansweredOnce", {}, {"sdi.X#:1:1", "sdi.ack:1:1"}, 0, {}, 0, ""},
                      FaultRow{"RefusedAlways", {"sdi.Xa"}, {}, 0, {}, 3, "calibration2"},
                      FaultRow{"UnansweredAlways", {}, {"sdi.X#", "sdi.ack:1:2"}, 0, {}, 3, "sn"},
                      FaultRow{"LongerThanItsField", {}, {}, 540, {}, 3, "calibration"},
                      // The representative chose to load the firmware without it.
                      FaultRow{"GoneOnWithout", {"sdi.Xa"}, {}, 0, {"--rep", "--yes"}, 0, "calibration2"}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });
