// The files of a device in the working folder: serial numbers that would
// leave the folder or break a line stay one file name, a note says which
// device it belongs to, and only the unfinished updates that may be a
// device's own are offered for it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/device_files.h"
#include "cli_process.h"
#include "temp_dir.h"

namespace {

using app::DeviceSeen;
using app::UnfinishedRun;
using app::UnfinishedStage;

struct Folder {
    TempDir temp{"quarbsl-devfiles"};
    const std::string path = temp.Path();
};

UnfinishedRun Note(const std::string& folder, int type, const std::string& serial, UnfinishedStage stage,
                   const std::string& model = "QUARNEL ORBIS6", int version = 406) {
    UnfinishedRun run;
    const std::string stem = app::DeviceFileStem(folder, "ORBIS 62 Sensor", serial);
    run.note = app::UnfinishedNoteOf(stem);
    run.settingsFile = app::SettingsFileOf(stem);
    run.deviceType = type;
    run.serialNumber = serial;
    run.model = model;
    run.version = version;
    run.stage = stage;
    run.port = "pts/4";
    return run;
}

}  // namespace

TEST(DeviceFiles, SerialNumbersThatCouldLeaveTheFolderStayOneFileName) {
    Folder folder;
    for (const std::string serial :
         {"../../etc/passwd", ".hidden", "a/b", "line\nbreak", "50% \"quoted\"", "0755501"}) {
        const std::string file =
            app::SettingsFileOf(app::DeviceFileStem(folder.path, "ORBIS 62 Sensor", serial));
        ASSERT_EQ(file.rfind(folder.path + "/ORBIS 62 Sensor ", 0), 0u) << file;
        const std::string name = file.substr(folder.path.size() + 1);
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_EQ(name.find('\n'), std::string::npos) << name;
        EXPECT_EQ(name.find('"'), std::string::npos) << name;
        EXPECT_EQ(app::FromFileNamePart(app::FileNamePart(serial)), serial);
    }
    EXPECT_EQ(app::FileNamePart("LZ-2044913"), "LZ-2044913");
    EXPECT_EQ(app::FileNamePart(".x/"), "%2Ex%2F");
}

// A note written and found again says the same; a serial number holding
// a line of the note's own form does not add a line to it.
TEST(DeviceFiles, NotesAreFoundAgainAsWrittenNewestFirst) {
    Folder folder;
    UnfinishedRun older = Note(folder.path, 10, "0755501", UnfinishedStage::Loader);
    UnfinishedRun tricky = Note(folder.path, 10, "X\ntype=\"3\"\nstage=\"written\"", UnfinishedStage::Loader);
    ASSERT_EQ(app::WriteUnfinishedNote(older, "ORBIS 62 Sensor"), 0);
    ASSERT_EQ(app::WriteUnfinishedNote(tricky, "ORBIS 62 Sensor"), 0);
    // Older by a minute.
    const std::string touch = "touch -d '-1 minute' '" + older.note + "'";
    ASSERT_EQ(std::system(touch.c_str()), 0);
    // Another product's note is not this one's.
    std::ofstream(folder.path + "/LumoZ LZ-1.unfinished.txt") << "type=\"3\"\n";

    const std::vector<UnfinishedRun> runs = app::FindUnfinishedRuns(folder.path, "ORBIS 62 Sensor");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].serialNumber, tricky.serialNumber);
    EXPECT_EQ(runs[0].deviceType, 10);
    EXPECT_EQ(runs[0].stage, UnfinishedStage::Loader);
    EXPECT_EQ(runs[1].serialNumber, "0755501");
    EXPECT_EQ(runs[1].settingsFile, older.settingsFile);
    EXPECT_EQ(runs[1].model, "QUARNEL ORBIS6");
    EXPECT_EQ(runs[1].version, 406);
    EXPECT_EQ(runs[1].port, "pts/4");
}

// A note beside an earlier version's file (a sensor found in its loader and
// finished from it) leads back to that file; a note naming a file elsewhere
// leads only to the device's own.
TEST(DeviceFiles, ANoteLeadsToTheSettingsFileBesideIt) {
    Folder folder;
    UnfinishedRun run = Note(folder.path, 10, "0755503", UnfinishedStage::Written);
    run.note = app::UnfinishedNoteOf(app::DeviceFileStem(folder.path, "ORBIS 62 Sensor", ""));
    run.settingsFile = app::SettingsFileOf(app::DeviceFileStem(folder.path, "ORBIS 62 Sensor", ""));
    ASSERT_EQ(app::WriteUnfinishedNote(run, "ORBIS 62 Sensor"), 0);
    std::vector<UnfinishedRun> runs = app::FindUnfinishedRuns(folder.path, "ORBIS 62 Sensor");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].settingsFile, run.settingsFile);
    EXPECT_EQ(runs[0].serialNumber, "0755503");

    std::ofstream(run.note)
        << "type=\"10\"\nsn=\"0755503\"\nsettings=\"..%2F..%2Fetc%2FORBIS 62 Sensor.settings.txt\"\n";
    runs = app::FindUnfinishedRuns(folder.path, "ORBIS 62 Sensor");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].settingsFile, folder.path + "/ORBIS 62 Sensor 0755503.settings.txt");
}

// A note reached through a link is not read; nothing is written through one.
TEST(DeviceFiles, NotesAreNeitherReadNorWrittenThroughLinks) {
    Folder folder;
    const std::string elsewhere = folder.path + "/elsewhere.txt";
    std::ofstream(elsewhere) << "type=\"10\"\nsn=\"0755501\"\nstage=\"written\"\n";
    UnfinishedRun run = Note(folder.path, 10, "0755501", UnfinishedStage::Loader);
    ASSERT_EQ(::symlink(elsewhere.c_str(), run.note.c_str()), 0);
    EXPECT_TRUE(app::FindUnfinishedRuns(folder.path, "ORBIS 62 Sensor").empty());
    ASSERT_EQ(app::WriteUnfinishedNote(run, "ORBIS 62 Sensor"), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(run.note.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));  // the link was replaced, not followed
    EXPECT_EQ(clitest::ReadFile(elsewhere), "type=\"10\"\nsn=\"0755501\"\nstage=\"written\"\n");
}

// Which unfinished updates may be a device's own.
struct MatchRow {
    const char* name;
    DeviceSeen device;
    std::vector<std::string> expected;  // serial numbers of the runs offered, in order
};

void PrintTo(const MatchRow& row, std::ostream* os) { *os << row.name; }

class Matching : public ::testing::TestWithParam<MatchRow> {};

TEST_P(Matching, OffersOnlyTheDevicesOwnRuns) {
    const std::string folder = "/w";
    const std::vector<UnfinishedRun> runs = {
        Note(folder, 10, "A1", UnfinishedStage::Loader),   // cut during the write
        Note(folder, 10, "B2", UnfinishedStage::Written),  // cut after it
        Note(folder, 3, "L3", UnfinishedStage::Written),   // a logger's
        Note(folder, 10, "C4", UnfinishedStage::Written, "OTHERVENDMODEL1"),
        Note(folder, 10, "D5", UnfinishedStage::Written, "QUARNEL ORBIS6", 405),
    };
    std::vector<std::string> offered;
    for (const UnfinishedRun& r : app::MatchingRuns(runs, GetParam().device))
        offered.push_back(r.serialNumber);
    EXPECT_EQ(offered, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Matching,
    ::testing::Values(
        // Nothing known of it: every run of its type.
        MatchRow{"InItsLoader", {10, true, "", "", 0}, {"A1", "B2", "C4", "D5"}},
        MatchRow{"LoggerInItsLoader", {3, true, "", "", 0}, {"L3"}},
        // Its own serial number only, whatever the stage.
        MatchRow{"WithItsSerialNumber", {10, false, "A1", "QUARNEL ORBIS6", 406}, {"A1"}},
        MatchRow{"WithAnotherSerialNumber", {10, false, "Z9", "QUARNEL ORBIS6", 406}, {}},
        // Without one: only a run that wrote this model's firmware whole,
        // the version it runs.
        MatchRow{"WithoutSerialRunningTheNewFirmware", {10, false, "", "QUARNEL ORBIS6", 406}, {"B2"}},
        MatchRow{"WithoutSerialRunningOtherFirmware", {10, false, "", "QUARNEL ORBIS6", 401}, {}}),
    [](const ::testing::TestParamInfo<MatchRow>& info) { return std::string(info.param.name); });

// A settings file of an earlier version, which left no note, is offered to
// a device in its loader only when no note is.
TEST(DeviceFiles, EarlierVersionsFileIsOfferedWhenNoNoteIs) {
    Folder folder;
    const std::string own = folder.path + "/ORBIS 62 Sensor.settings.txt";
    std::ofstream(own) << "type=\"Digital Sensor\"\r\nsn=\"0755501\"\r\n";
    DeviceSeen inLoader{10, true, "", "", 0};
    std::vector<UnfinishedRun> offered =
        app::MatchingRuns(app::FindUnfinishedRuns(folder.path, "ORBIS 62 Sensor"), inLoader);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].settingsFile, own);
    EXPECT_EQ(offered[0].serialNumber, "0755501");
    // A blank device running its firmware is not given it.
    EXPECT_TRUE(
        app::MatchingRuns(app::FindUnfinishedRuns(folder.path, "ORBIS 62 Sensor"), {10, false, "", "", 0})
            .empty());

    ASSERT_EQ(app::WriteUnfinishedNote(Note(folder.path, 10, "0755502", UnfinishedStage::Loader),
                                       "ORBIS 62 Sensor"),
              0);
    offered = app::MatchingRuns(app::FindUnfinishedRuns(folder.path, "ORBIS 62 Sensor"), inLoader);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].serialNumber, "0755502");
}
