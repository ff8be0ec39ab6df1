// A firmware file chosen with --firmware is checked against the SHA256SUMS
// beside it, as sha256sum wrote it: quarbsl-cli run as a process against a
// simulated sensor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "app/cli_child.h"
#include "temp_dir.h"

namespace {

const char kFirmware[] = QUARBSL_TEST_FIRMWARE;
const char kCli[] = QUARBSL_CLI_PATH;
const char kFileName[] = "ORBIS62 4.06.txt";
const char kLogName[] = "/ORBIS 62 Sensor Firmware Updater.errors.txt";

using clitest::ReadFile;

// The first hexadecimal digit of the first data line, changed: still a
// valid TI-Text file, with one byte that differs.
void FlipADigit(const std::string& path) {
    std::string text = ReadFile(path);
    const std::size_t at = text.find_first_of("0123456789ABCDEFabcdef", text.find('\n') + 1);
    text[at] = text[at] == '0' ? '1' : '0';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct SumsRow {
    const char* name;
    // Run in the firmware's folder before the update (a shell command).
    const char* prepare;
    bool flip;  // one digit of the file changed after that
    int status;
    const char* told;  // in the program's output
    const char* logged;
};

void PrintTo(const SumsRow& row, std::ostream* os) { *os << row.name; }

class FirmwareSums : public ::testing::TestWithParam<SumsRow> {
protected:
    void SetUp() override {
        ASSERT_EQ(
            std::system(("mkdir '" + folder + "/fw' && cp '" + kFirmware + "' '" + Firmware() + "'").c_str()),
            0);
    }
    std::string Firmware() const { return folder + "/fw/" + kFileName; }

    TempDir temp{"quarbsl-sums"};
    const std::string folder = temp.Path();
    clitest::Bench bench;
};

}  // namespace

TEST_P(FirmwareSums, ARefusedFileIsNeverSentToTheDevice) {
    const SumsRow& row = GetParam();
    if (*row.prepare) {
        ASSERT_EQ(std::system(("cd '" + folder + "/fw' && " + row.prepare).c_str()), 0);
    }
    if (row.flip) FlipADigit(Firmware());
    std::string error;
    ASSERT_TRUE(bench.Start(&error)) << error;

    const clitest::CliRun run = clitest::RunProcess(
        kCli, folder,
        {"--rep", "--firmware", Firmware(), "--port", bench.runner->PortName(), "--work-folder", folder});
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(row.told), std::string::npos) << run.out << run.err;
    EXPECT_NE(ReadFile(folder + kLogName).find(row.logged), std::string::npos) << ReadFile(folder + kLogName);
    std::string report;
    if (row.status == 0) {
        EXPECT_EQ(bench.FlashDifferences(kFirmware, &report), 0u) << report;
    } else {
        EXPECT_EQ(bench.runner->Received(), "") << "the refused file reached the port";
        // The last line names the failure and the file by its whole path.
        EXPECT_NE(
            run.err.find("quarbsl-cli: not updated: File Error [file-not-verified]: \"" + Firmware() + "\" "),
            std::string::npos)
            << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareSums,
    ::testing::Values(
        SumsRow{"Listed", "sha256sum *.txt > SHA256SUMS", false, 0, "Successfully updated firmware",
                "matches its SHA-256"},
        SumsRow{"FlippedDigit", "sha256sum *.txt > SHA256SUMS", true, 1,
                "--- File Error ---\nThe file \"ORBIS62 4.06.txt\" does not match its SHA-256 checksum in",
                "/fw/SHA256SUMS lists "},
        SumsRow{"NotListed", "sha256sum *.txt | sed 's/4.06.txt/4.07.txt/' > SHA256SUMS", false, 1,
                "The file \"ORBIS62 4.06.txt\" is not listed in", "is not listed in"},
        SumsRow{"NoSumsFile", "", false, 0, "Successfully updated firmware",
                "No SHA256SUMS beside firmware file"}),
    [](const ::testing::TestParamInfo<SumsRow>& info) { return std::string(info.param.name); });
