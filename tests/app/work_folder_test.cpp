// The working folder as others could set it up against a run as root: a
// link where one of the program's files or folders goes is never written
// through, and a folder every user may write in is not used at all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/batch.h"
#include "app/cli.h"
#include "app/engine.h"
#include "cli_process.h"
#include "temp_dir.h"

namespace {

const char kCli[] = QUARBSL_CLI_PATH;
const char kLogName[] = "ORBIS 62 Sensor Firmware Updater.errors.txt";
// Ports with nothing behind them: every run ends before a device is reached.
const char kPortA[] = "pts/9998";
const char kPortB[] = "pts/9999";

struct CliResult {
    int status;
    std::string err;
};

std::string Slurp(std::FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    return s;
}

// quarbsl-cli with args; a batch runs the real program for its devices.
CliResult RunCli(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = app::RunCli(args, out, err, false, false, kCli);
    CliResult r{status, Slurp(err)};
    std::fclose(out);
    std::fclose(err);
    return r;
}

bool IsLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct WorkFolderFixture : ::testing::Test {
    TempDir temp{"quarbsl-workfolder"};
    const std::string root = temp.Path(), folder = root + "/work", target = root + "/target";
    const std::string kept = "what the link points to\n";
    void SetUp() override { ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0); }
};

}  // namespace

// Each file and folder the program makes, with a link planted in its place:
// the link's target stays as it was, and the run either refuses with a
// message naming the link or puts a file of its own in the link's place.
TEST_F(WorkFolderFixture, LinksPlantedInPlaceOfItsFilesAreNeverFollowed) {
    const std::string deviceFolder = app::DeviceWorkFolder(folder, kPortA);
    const struct {
        const char* name;
        std::string planted;
        bool batch;
        bool targetIsFolder;
        const char* told;  // what the refusal says after the planted path; empty: none
    } cases[] = {
        {"log", folder + "/" + kLogName, false, false,
         "\"\n(it is a symbolic link, where the program keeps a file"},
        {"lock", folder + "/ORBIS 62 Sensor.lock", false, false,
         "\"\n(it is a symbolic link, where the program keeps a file"},
        {"device folder", deviceFolder, true, true,
         "\" is a symbolic link, where a folder of the program's own goes"},
        {"child's error output", deviceFolder + "/quarbsl-cli.stderr.txt", true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -rf '" + folder + "' '" + target + "'").c_str());
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        if (c.targetIsFolder) {
            ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        } else {
            std::FILE* f = std::fopen(target.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fputs(kept.c_str(), f);
            std::fclose(f);
        }
        ASSERT_TRUE(app::MakeFolders(c.planted.substr(0, c.planted.rfind('/'))));
        ASSERT_EQ(::symlink(target.c_str(), c.planted.c_str()), 0);

        std::vector<std::string> args = {"--work-folder", folder, "--port", kPortA};
        if (c.batch) args.insert(args.end(), {"--port", kPortB});
        const CliResult run = RunCli(args);

        EXPECT_EQ(run.status, 1) << run.err;
        if (c.targetIsFolder) {
            EXPECT_EQ(std::system(("test -z \"$(ls -A '" + target + "')\"").c_str()), 0) << "written through";
        } else {
            EXPECT_EQ(clitest::ReadFile(target), kept);
        }
        if (*c.told) {
            EXPECT_NE(run.err.find("\"" + c.planted + c.told), std::string::npos) << run.err;
            EXPECT_TRUE(IsLink(c.planted));
        } else {
            // The run went on with a file of its own in the link's place.
            EXPECT_FALSE(IsLink(c.planted));
        }
    }
}

// A working folder every user may write in, without the sticky bit, is not
// used, by a single run or a batch: the program says so, naming it and what
// to do, and ends before it made a file there. With the sticky bit (as /tmp) the folder serves.
TEST_F(WorkFolderFixture, FolderEveryUserMayWriteInIsRefused) {
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    CliResult run = RunCli({"--work-folder", folder, "--port", kPortA});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(
        run.err.find("--- Working Folder Error ---\nThe ORBIS 62 Sensor Firmware Updater will not use its "
                     "working folder\n\"" +
                     folder +
                     "\"\n(every user may write in it, and it has no sticky "
                     "bit)"),
        std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("(chmod o-w \"" + folder + "\")"), std::string::npos) << run.err;
    run = RunCli({"--work-folder", folder, "--port", kPortA, "--port", kPortB});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("will not use the working folder \"" + folder + "\" (every user may write in it"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + folder + "')\"").c_str()), 0) << "a file was made there";

    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    run = RunCli({"--work-folder", folder, "--port", kPortA});
    EXPECT_EQ(run.err.find("Working Folder Error"), std::string::npos) << run.err;
    EXPECT_NE(clitest::ReadFile(folder + "/" + kLogName).find("QSOpen failed"), std::string::npos);
}
