// Firmware that cannot be written into the connected sensor is refused
// before anything on it changes: quarbsl-cli runs as a process against the
// simulated reader and sensor, each refused file leaves the sensor byte for
// byte as it was, and a plain run afterwards updates it with every setting
// kept. --identify goes as far as that decision and changes nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli_child.h"
#include "app/json_events.h"
#include "temp_dir.h"

namespace {

const char kFirmware[] = QUARBSL_TEST_FIRMWARE;
const char kCli[] = QUARBSL_CLI_PATH;
// A LumoZ image; copied under another name, it stands for firmware built for a different device
// than the sensor.
const std::string kLoggerImage = std::string(QUARBSL_FIRMWARE_DIR) + "/LumoZ 2.05.txt";

using clitest::CliRun;
using clitest::FileExists;
using clitest::ReadFile;

// A run of data bytes for WriteImage: its start address and its byte count.
struct Block {
    uint32_t address;
    uint32_t bytes;
};

// A TI-Text file of the blocks (bytes from a pattern) and all sixteen
// vectors, the reset vector last.
std::string WriteImage(const std::string& path, const std::vector<Block>& blocks, uint32_t reset) {
    // Each block becomes an @address line and its bytes, sixteen to a line, byte i being (address
    // + 7 * i) & 0xFF; a block at 0x8000 starts 00 07 0E 15.
    std::string text;
    char line[64];
    for (const Block& b : blocks) {
        std::snprintf(line, sizeof line, "@%X\n", static_cast<unsigned>(b.address));
        text += line;
        for (uint32_t i = 0; i < b.bytes; ++i) {
            std::snprintf(line, sizeof line, "%02X%c", static_cast<unsigned>((b.address + i * 7) & 0xFF),
                          i % 16 == 15 || i + 1 == b.bytes ? '\n' : ' ');
            text += line;
        }
    }
    // The vector table at 0xFFE0 holds sixteen little-endian words, eight to a line: fifteen point
    // to 0x8000, printed as 00 80, and the last, at 0xFFFE, is the reset vector.
    text += "@FFE0\n";
    for (int v = 0; v < 16; ++v) {
        const uint32_t word = v == 15 ? reset : 0x8000;
        std::snprintf(line, sizeof line, "%02X %02X%c", word & 0xFF, (word >> 8) & 0xFF,
                      v % 8 == 7 ? '\n' : ' ');
        text += line;
    }
    // The q line ends a TI-Text file.
    std::ofstream(path, std::ios::binary) << text << "q\n";
    return path;
}

// Each test gets its own temporary folder, which serves both as the working folder and as the
// place images are written, and a bench with the simulated reader and sensor.
struct FitFixture : ::testing::Test {
    TempDir temp{"quarbsl-fit"};
    const std::string folder = temp.Path();
    clitest::Bench bench;
    // Whatever the device is called, no settings file was written.
    bool AnySettingsFile() const {
        // grep -q exits 0 only when some name ends in settings.txt, so a match makes system return
        // 0.
        return std::system(("ls '" + folder + "' | grep -q 'settings.txt$'").c_str()) == 0;
    }
    CliRun Run(std::vector<std::string> args) {
        // Every run gets the bench's port and the temporary work folder, so callers pass only the
        // options that differ.
        args.insert(args.end(), {"--port", bench.runner->PortName(), "--work-folder", folder});
        return clitest::RunProcess(kCli, folder, args);
    }
};

// file writes the image and returns its path; title is the banner expected between dashes on
// stderr, and says is a text expected there too.
struct RefusedRow {
    const char* name;
    // Writes the file into the folder; returns its path.
    std::string (*file)(const std::string& folder);
    const char* title;
    const char* says;
};

// Lets gtest print a row by its name instead of its bytes.
void PrintTo(const RefusedRow& row, std::ostream* os) { *os << row.name; }

class RefusedFiles : public FitFixture, public ::testing::WithParamInterface<RefusedRow> {};

}  // namespace

TEST_P(RefusedFiles, LeaveTheSensorAsItWasAndAPlainRunUpdatesIt) {
    const RefusedRow& row = GetParam();
    bench.Start();
    // Flash and live settings are taken before the refused run, so that run can be shown to leave
    // both as they were.
    const std::vector<uint8_t> flash = bench.Flash();
    const qsim::SensorConfig before = bench.Live();
    const std::string file = row.file(folder);

    // --yes answers the questions, so no question answered Cancel can be what stops the update.
    const CliRun refused = Run({"--rep", "--firmware", file, "--yes"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find(std::string("--- ") + row.title + " ---"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(row.says), std::string::npos) << refused.err;
    EXPECT_TRUE(bench.Flash() == flash) << "the flash changed";
    EXPECT_TRUE(clitest::SameSettings(bench.Live(), before));
    EXPECT_FALSE(AnySettingsFile());
    // Neither a boot request nor the loader's ?B! may reach the port: the refusal has to come
    // before the device is touched.
    EXPECT_EQ(bench.runner->Received().find("boot"), std::string::npos);
    EXPECT_EQ(bench.runner->Received().find("?B!"), std::string::npos) << "the loader was started";

    // A run with no options of its own must then update the sensor to kFirmware and keep the
    // settings recorded at the start.
    const CliRun plain = Run({});
    EXPECT_EQ(plain.status, 0) << plain.err;
    bench.ExpectLoaded(kFirmware, before);
}

// Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedFiles,
    ::testing::Values(
        RefusedRow{
            "LoggerImage",
            [](const std::string& f) {
                std::string path = f + "/LumoZ 5.00.txt";
                std::ofstream(path, std::ios::binary) << ReadFile(kLoggerImage);
                return path;
            },
            "Firmware Does Not Fit",
            "does not fit your ORBIS 62 Sensor:\nit is firmware for a LumoZ, not for a Digital Sensor.\n\n"
            "Nothing on your ORBIS 62 Sensor was changed."},
        RefusedRow{"WideAddresses",
                   [](const std::string& f) {
                       // 0x100 bytes from 0x18000 end at 0x180FF, the range the refusal names.
                       return WriteImage(f + "/K7W 5.00.txt", {{0x8000, 0x400}, {0x18000, 0x100}}, 0x8000);
                   },
                   "Firmware Does Not Fit", "it has data at 0x18000 to 0x180FF, above 0xFFFF"},
        RefusedRow{"IntoTheLoader",
                   [](const std::string& f) {
                       // 0x20 bytes from 0xF9F0 reach 0xFA0F, but only 0xFA00 to 0xFA0F is named:
                       // the part past the main flash's end at 0xF9FF, as --identify reports it.
                       return WriteImage(f + "/K7W 5.01.txt", {{0x8000, 0x400}, {0xF9F0, 0x20}}, 0x8000);
                   },
                   "Firmware Does Not Fit",
                   "it has data at 0xFA00 to 0xFA0F, inside the firmware loader's own code"},
        RefusedRow{"ResetIntoTheLoader",
                   [](const std::string& f) {
                       // The data is in range; only the reset vector, written last by WriteImage,
                       // points at 0xFB00.
                       return WriteImage(f + "/K7W 5.02.txt", {{0x8000, 0x400}}, 0xFB00);
                   },
                   "Firmware Does Not Fit", "its reset vector points to 0xFB00"},
        RefusedRow{"DamagedDigit",
                   [](const std::string& f) {
                       std::string path = WriteImage(f + "/K7W 5.03.txt", {{0x8000, 0x400}}, 0x8000);
                       std::string text = ReadFile(path);
                       text[text.find('\n', 40) + 5] = 'G';  // the fifth character of the third line
                       std::ofstream(path, std::ios::binary) << text;
                       return path;
                   },
                   "File Error",
                   "is not a valid firmware file:\nline 3, column 5: 'G' is not a hexadecimal digit."}),
    [](const ::testing::TestParamInfo<RefusedRow>& info) { return std::string(info.param.name); });

// The loader layout follows the connected sensor: a 20-bit image goes into
// a sensor whose loader takes 20-bit addresses, information memory at 0x1800.
TEST_F(FitFixture, TheLoaderLayoutFollowsTheConnectedSensor) {
    // The simulated sensor reports type 93 from the start, and --sensor-type 93 names that same
    // type.
    bench.sensor.type = 93;
    bench.Start();
    const qsim::SensorConfig before = bench.Live();
    const std::string image =
        WriteImage(folder + "/ZP9 5.00.txt", {{0x8000, 0x200}, {0xFE00, 0x20}, {0x10000, 0x300}}, 0x8000);
    const CliRun run = Run({"--factory", "--sensor-type", "93", "--firmware", image});
    EXPECT_EQ(run.status, 0) << run.err;
    bench.ExpectLoaded(image, before);
    const std::string wire = bench.runner->Received();
    EXPECT_NE(wire.find("X01800."), std::string::npos) << "the information memory of a sensor of type 93";
    EXPECT_NE(wire.find("@10000."), std::string::npos);
}

TEST_F(FitFixture, IdentifyChangesNothingAndSaysWhatAnUpdateWouldDo) {
    bench.Start();
    const std::vector<uint8_t> flash = bench.Flash();
    const qsim::SensorConfig before = bench.Live();
    const std::string logger = folder + "/LumoZ 5.00.txt";
    std::ofstream(logger, std::ios::binary) << ReadFile(kLoggerImage);
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> says;
    } cases[] = {
        {{"--identify"},
         0,
         {"Device:        ORBIS 62 Sensor (sensor type 107)\nSerial number: 0755501\nFirmware:      4.06\n"
          "Image:         ORBIS62 4.06, firmware 4.06 for a Digital Sensor, carried by this updater\n",
          "erase the information memory at 0x1000 (3 segments of 64 bytes) and the main flash 0x8000 to "
          "0xF9FF"}},
        {{"--identify", "--rep", "--firmware", logger, "--yes"},
         1,
         {"Image:         LumoZ 5.00, firmware 5.00 for a LumoZ, from \"" + logger + "\"",
          "An update would be refused (Firmware Does Not Fit, error -121). Nothing on the device was "
          "changed."}},
    };
    for (const auto& c : cases) {
        // The two cases differ in argument count, one against five, which labels their failures.
        SCOPED_TRACE(c.args.size());
        const CliRun run = Run(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        // The refused case still exits 1 but prints its report on stdout; after each case the
        // flash, the settings and the unstarted loader are checked again.
        for (const std::string& text : c.says) EXPECT_NE(run.out.find(text), std::string::npos) << run.out;
        EXPECT_TRUE(bench.Flash() == flash) << "the flash changed";
        EXPECT_TRUE(clitest::SameSettings(bench.Live(), before));
        EXPECT_FALSE(AnySettingsFile());
        EXPECT_EQ(bench.runner->Received().find("?B!"), std::string::npos) << "the loader was started";
    }

    // As events: the device, and the result that says so.
    const CliRun json = Run({"--identify", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    std::vector<app::Json> events;
    std::istringstream lines(json.out);
    // --json writes one event per line, and each line is parsed on its own.
    for (std::string line; std::getline(lines, line);) events.push_back(app::Json::parse(line));
    ASSERT_GE(events.size(), 2u);
    bool device = false;
    // The last device event decides, since each one overwrites the flag.
    for (const auto& e : events)
        if (e["event"] == "device")
            device = e["device"] == "ORBIS 62 Sensor" && e["serialNumber"] == "0755501" &&
                     e["firmwareBefore"] == "4.06";
    EXPECT_TRUE(device) << json.out;
    // The result event is the one before last, so at least one event follows it.
    const app::Json& result = events[events.size() - 2];
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["outcome"], "identified");
    EXPECT_EQ(result["exitStatus"], 0);
    EXPECT_TRUE(bench.Flash() == flash);
}
