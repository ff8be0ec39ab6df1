// The command-line front end: its arguments and the runs that end before an
// update starts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>

#include "app/batch.h"
#include "app/cli.h"
#include "app/engine.h"
#include "app/json_events.h"
#include "pty_pair.h"
#include "temp_dir.h"

namespace {

// Tests the command-line front end. Parsing is checked directly through ParseCliArguments and
// ChildArguments. Whole runs go through app::RunCli in this process, with temporary files as
// standard output and error, and Slurp reads them back. Each CliFixture test gets a fresh working
// folder. Tests check the exit status (0 done, 1 not updated, 2 usage error) and the text on each
// stream. Some tests reach outside the process: sha256sum through popen for the listing facts,
// bash for the completion script, a FIFO, and a pseudo-terminal that QUARBSL_EXTRA_PORTS adds to
// the port list.
struct CliRun {
    int status;
    std::string out;
    std::string err;
};

std::string Slurp(std::FILE* f) {
    // The CLI has just written through this same stream, so its position is at the end; without
    // the rewind, fread would return 0 at once and the text would come back empty.
    std::rewind(f);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// Both streams are read back before they are closed, because a tmpfile is removed when it is
// closed. The status is RunCli's return value, unchanged.
CliRun RunCliWith(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    CliRun r;
    r.status = app::RunCli(args, out, err, false);
    r.out = Slurp(out);
    r.err = Slurp(err);
    std::fclose(out);
    std::fclose(err);
    return r;
}

// The order of the members matters: temp is built first, so folder can copy its path; swapping
// them would read the path of an unbuilt TempDir.
struct CliFixture : ::testing::Test {
    TempDir temp{"quarbsl-cli"};
    const std::string folder = temp.Path();
    // access with F_OK is true for any existing entry, directories included, which the folder
    // checks below rely on.
    bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
};

}  // namespace

TEST(CliArguments, RefusesWhatItDoesNotKnow) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--port"}, "--port needs a value"},
        {{"--firmware", ""}, "--firmware needs a value"},
        {{"--sensor-type", "12x"}, "--sensor-type needs a sensor type code, not \"12x\""},
        {{"--sensor-type", "-5"}, "--sensor-type needs a sensor type code, not \"-5\""},
        {{"-factory"}, "unknown option \"-factory\""},
        {{"--yes", "--verbose"}, "unknown option \"--verbose\""},
        {{"--serial-number"}, "--serial-number needs a value"},
        {{"--serial-number", "SN-0123456789ABC"},
         "--serial-number takes at most 15 characters, not \"SN-0123456789ABC\""},
        {{"--register", "mysql://tech:pw@reg/q"},
         "--register needs a PostgreSQL URL (postgresql://user@host/database), not \"mysql://tech@reg/q\""},
    };
    // Each case parses into a fresh CliOptions and must fail with exactly this text. The serial
    // case is 16 characters, one over the limit of 15. The register case expects the URL echoed
    // without its ":pw" part.
    for (const Case& c : cases) {
        app::CliOptions o;
        std::string error;
        EXPECT_FALSE(app::ParseCliArguments(c.args, &o, &error));
        EXPECT_EQ(error, c.error);
    }
    app::CliOptions o;
    std::string error;
    // A full valid command line: "--factory" with two dashes is accepted here, where "-factory"
    // with one dash was refused above.
    ASSERT_TRUE(
        app::ParseCliArguments({"--port", "/dev/pts/4", "--factory", "--sensor-type", "261", "--yes",
                                "--all-ports", "--work-folder", "/w", "--dump-image", "d.txt",
                                "--no-verify-settings", "--dont-erase-data", "--serial-number", "LZ-3000001"},
                               &o, &error));
    EXPECT_EQ(o.port, "/dev/pts/4");
    // haveSensorType records that the option was given, apart from the value 261 checked next.
    EXPECT_TRUE(o.factory && o.yes && o.allPorts && o.haveSensorType && o.noVerifySettings);
    EXPECT_EQ(o.sensorType, 261u);
    EXPECT_EQ(o.workFolder, "/w");
    EXPECT_EQ(o.dumpImage, "d.txt");
    EXPECT_TRUE(o.dontEraseData);
    EXPECT_EQ(o.serialNumber, "LZ-3000001");
}

// --port may be repeated and keeps every port in order; the other options
// with a value keep the last one given, as they always did.
TEST(CliArguments, RepeatedOptions) {
    app::CliOptions o;
    std::string error;
    // The final "--port" takes "--json" as its value even though it starts with dashes, so ports
    // ends with three entries and json stays false.
    ASSERT_TRUE(app::ParseCliArguments({"--port", "ttyUSB0", "--work-folder", "/a", "--port=ttyUSB1",
                                        "--work-folder", "/b", "--yes", "--yes", "--port", "--json"},
                                       &o, &error))
        << error;
    EXPECT_EQ(o.ports, (std::vector<std::string>{"ttyUSB0", "ttyUSB1", "--json"}));
    // port keeps the first of the ports, while ports keeps all of them.
    EXPECT_EQ(o.port, "ttyUSB0");
    EXPECT_EQ(o.workFolder, "/b");
    EXPECT_TRUE(o.yes);
    EXPECT_FALSE(o.json);  // it was --port's value

    // The same CliOptions is reused, and an empty value is still refused after a valid earlier
    // --port.
    EXPECT_FALSE(app::ParseCliArguments({"--port", "ttyUSB0", "--port", ""}, &o, &error));
    EXPECT_EQ(error, "--port needs a value");
}

TEST(CliArguments, HelpDescribesTheProductItUpdates) {
    const std::string sensor = app::CliUsage(product::SensorProduct());
    EXPECT_NE(sensor.find("Updates the firmware of the digital sensor plugged into a Sendra reader"),
              std::string::npos);
    // The usage text comes from the product passed in, so the LumoZ product names a comm port
    // rather than a reader.
    const std::string logger = app::CliUsage(product::InstrumentProduct(kDeviceTypeLumoZ, 205, "LumoZ"));
    EXPECT_NE(logger.find("Updates the firmware of the LumoZ connected to a comm port"), std::string::npos);
}

TEST_F(CliFixture, UsageErrorsExitWithTwo) {
    CliRun r = RunCliWith({"--bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown option \"--bogus\""), std::string::npos);

    // Help goes to standard output and ends with status 0; each option and each exit status must
    // appear in it.
    r = RunCliWith({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--port", "--factory", "--rep", "--firmware", "--sensor-type", "--yes",
                               "--work-folder", "--list-ports", "--all-ports", "--dump-image", "--version",
                               "--dont-erase-data", "--serial-number", "--register", "--push-records"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    for (const char* status :
         {"  0    updated, and the settings were put back", "  1    not updated", "  2    usage error",
          "  3    updated, but the settings were not (all) put back",
          "and any value that\n       could not be read from the device before the update",
          "  130  stopped by Ctrl-C (SIGINT); 143 stopped by SIGTERM"})
        EXPECT_NE(r.out.find(status), std::string::npos) << status;

    // Several ports make a batch, which runs the program itself for each
    // device; a caller that names no program gets a usage error.
    r = RunCliWith({"--port", "ttyUSB0", "--port", "ttyUSB1", "--work-folder", folder});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("several --port options need quarbsl-cli itself"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");

    // The version ends the program before anything else, whatever follows.
    r = RunCliWith({"--version", "--port", "nowhere"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out.rfind("quarbsl-cli " QUARBSL_VERSION "\nCommunication protocol version 1.8.4\nFirmware image: ",
                    0),
        0u)
        << r.out;
    EXPECT_EQ(r.err, "");

    // Modes the commands need.
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--firmware", "x.txt"}, "--firmware needs --rep or --factory"},
        {{"--sensor-type", "261"}, "--sensor-type needs --factory"},
        {{"--serial-number", "LZ-1"}, "--serial-number needs --factory"},
        {{"--factory", "--sensor-type", "95"}, "95 is not a sensor type of the sensor menu"},
        {{"--factory", "--sensor-type", "107"}, "107 is not a sensor type of the sensor menu"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Each case gets the test's own working folder, so no run writes into the default one.
        args.insert(args.end(), {"--work-folder", folder});
        r = RunCliWith(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

namespace {

// The facts a listing should have, as sha256sum and the file system see it.
std::string ListingFacts(const std::string& path) {
    std::string sum;
    // sha256sum prints 64 hex digits and then the file name; only those first 64 characters are
    // kept. The sum stays empty if popen fails.
    if (std::FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, p)) sum = std::string(line).substr(0, 64);
        ::pclose(p);
    }
    // Opening at the end (ios::ate) makes tellg the file's size in bytes.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return "Image listing: " + std::to_string(static_cast<long>(in.tellg())) + " bytes, SHA-256 " + sum +
           "\n";
}

}  // namespace

// The dump and --version name the image by the size and SHA-256 of the
// listing the dump writes.
TEST_F(CliFixture, DumpWritesTheImageInUse) {
    std::string dump = folder + "/dump.txt";
    CliRun r = RunCliWith({"--work-folder", folder, "--dump-image", dump});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(dump);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    // The listing writes the address with five digits; the line after it holds 32 hex characters.
    EXPECT_EQ(first, "@08000");
    EXPECT_EQ(second.size(), 32u);
    // The same size-and-SHA-256 line must appear both after the dump and in --version, since both
    // name the image in use.
    const std::string carried = "Firmware image: ORBIS62 4.06, version 4.06\n" + ListingFacts(dump);
    EXPECT_EQ(r.out, "Wrote the image listing to " + dump + "\n" + carried);
    const CliRun version = RunCliWith({"--version"});
    EXPECT_NE(version.out.find("\n" + carried), std::string::npos) << version.out << carried;

    // A loaded file is the image in use.
    std::string fw = folder + "/LumoZ 3.02.txt";
    // A minimal TI-Text file: bytes at 8000, a vector at FFE0, and "q" to end it. The version
    // printed below comes from the file's name.
    std::ofstream(fw) << "@8000\n0F 12 0E 12\n@FFE0\n00 80\nq\n";
    r = RunCliWith({"--work-folder", folder, "--rep", "--firmware", fw, "--dump-image", dump});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in2(dump);
    std::getline(in2, first);
    std::getline(in2, second);
    EXPECT_EQ(first, "@08000");
    // The input bytes 0F 12 0E 12 come out as the 16-bit words 120F and 120E, each written high
    // byte first.
    EXPECT_EQ(second, "120F120E");
    EXPECT_NE(r.out.find("Firmware image: LumoZ 3.02, version 3.02\n" + ListingFacts(dump)),
              std::string::npos)
        << r.out;

    // The dump's folder does not exist, so saving fails with status 1, and the error block is
    // written to standard output.
    r = RunCliWith({"--work-folder", folder, "--dump-image", folder + "/no/such/folder/dump.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("--- Error ---\nError saving firmware image: -2"), std::string::npos) << r.out;
}

TEST_F(CliFixture, AFirmwareFileThatFailsEndsTheRunBeforeAnythingElse) {
    std::string fw = folder + "/Broken 1.00.txt";
    std::ofstream(fw) << "this is no TI-Text\n";
    std::string dump = folder + "/dump.txt";
    // --dump-image and --port are given too, so the checks that follow show that the bad file
    // stops the run before the dump is written and before any connection.
    CliRun r = RunCliWith(
        {"--work-folder", folder, "--factory", "--firmware", fw, "--dump-image", dump, "--port", "pts/999"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--- File Error ---\nThe file \"" + fw +
                         "\" is not a valid firmware file:\nline 1, column 1: "),
              std::string::npos)
        << r.err;
    // Besides the error block, standard error carries a one-line summary with a bracketed reason
    // code.
    EXPECT_NE(r.err.find("quarbsl-cli: not updated: File Error [file-damaged]: \"" + fw +
                         "\" is not a valid firmware file: line 1, column 1: "),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(dump));
    EXPECT_EQ(r.out.find("Connecting"), std::string::npos);

    // A file that is not there: its whole path and the system's reason.
    r = RunCliWith({"--work-folder", folder, "--rep", "--firmware", folder + "/gone/Missing 1.00.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("quarbsl-cli: not updated: File Error [file-unreadable]: cannot open \"" + folder +
                         "/gone/Missing 1.00.txt\": No such file or directory (result -2).\n"),
              std::string::npos)
        << r.err;

    // A FIFO nobody writes to is refused at once, not waited on.
    const std::string fifo = folder + "/Pipe 1.00.txt";
    // Opening a FIFO for reading blocks until a writer appears, so this test would hang if the CLI
    // opened it instead of refusing it by file type.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    r = RunCliWith({"--work-folder", folder, "--factory", "--firmware", fifo, "--port", "pts/999"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not a valid firmware file:\nit is a FIFO, not a regular file."),
              std::string::npos)
        << r.err;
}

// Names from outside reach the terminal without their control characters,
// and the log as escapes.
TEST_F(CliFixture, ControlCharactersOfAFileNameAreBlankedOnScreenAndEscapedInTheLog) {
    // The literal is split after \x9B because a hex escape goes on through any hex digit, and "c"
    // would otherwise be read as part of it. The name holds ESC, the two bytes C2 9B and BEL.
    const std::string fw = folder +
                           "/a\x1B[2Jb\xC2\x9B"
                           "c\a.txt";
    std::ofstream(fw) << "this is no TI-Text\n";
    const CliRun r = RunCliWith({"--work-folder", folder, "--rep", "--firmware", fw});
    EXPECT_EQ(r.status, 1);
    // On screen, each control character becomes one space, the two-byte one included.
    EXPECT_NE(r.err.find("/a [2Jb c .txt\" is not a valid firmware file:\n"), std::string::npos) << r.err;
    std::ifstream in(folder + "/ORBIS 62 Sensor Firmware Updater.errors.txt");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("/a\\x1B[2Jb\\u009Bc\\x07.txt\" is not a valid firmware file:\\nline 1"),
              std::string::npos)
        << log.str();
}

// A port that cannot be used is told in the command line's words: the
// message, then what failed, why and what to do.
TEST_F(CliFixture, PortsThatCannotBeUsedAreToldWithTheReasonAndWhatToDo) {
    // A regular file whose path is longer than 12 characters, so the name's length is refused
    // before the file's type matters.
    const std::string longName = folder + "/a-very-long-port-name";
    std::ofstream(longName) << "";
    const struct {
        std::string port;
        std::string message;  // a part of it
        std::string failureLine;
        bool connects;
    } cases[] = {
        {"/tmp/nothing/here/at/all",
         "--- Connection Error ---\nComm Port \"/tmp/nothing/here/at/all\" isn't available.\n"
         "Please choose another port with --port.\n",
         "quarbsl-cli: not updated: Connection Error [port-missing]: Comm Port \"/tmp/nothing/here/at/all\" "
         "does "
         "not exist (result -2).\nChoose a port that quarbsl-cli --list-ports shows, with --port.\n",
         false},
        {longName, "--- Connection Error ---\nThe Comm Port name \"" + longName + "\" is too long.",
         "Connection Error [port-name-too-long]: the Comm Port name \"" + longName +
             "\" is longer than 12 characters (result -11).\nName the port by its device name",
         false},
        {"pts/9999",
         "--- Connection Error ---\nComm Port \"pts/9999\" isn't available.\nPlease choose another port with "
         "--port.",
         "[port-missing]: Comm Port \"pts/9999\" does not exist (result -20).", true},
    };
    // For each port: the error block, a failure line with its reason code, and no interactive
    // prompt. Only pts/9999 prints "Connecting" before it fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const CliRun r = RunCliWith({"--work-folder", folder, "--port", c.port});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.failureLine), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Press Start"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Comm Port to use"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Connecting") != std::string::npos, c.connects) << r.out;
    }
    // The run used the working folder's log.
    EXPECT_TRUE(Exists(folder + "/ORBIS 62 Sensor Firmware Updater.errors.txt"));
}

// A regular file is no comm port: it is refused by name and stays byte for
// byte as it was (no control character, no command reaches it).
TEST_F(CliFixture, RegularFileAsPortIsRefusedAndLeftAsItWas) {
    // The template is 12 characters, the longest port name allowed, so the file is refused for
    // what it is and not for its name's length.
    char tmpl[] = "/tmp/qXXXXXX";  // 12 characters, the longest port name
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const std::string content = "type=\"Digital Sensor\"\r\n";
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    CliRun r = RunCliWith({"--work-folder", folder, "--port", tmpl});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("--- Connection Error ---\n\"") + tmpl + "\" is not a serial port."),
              std::string::npos)
        << r.err;
    std::ifstream in(tmpl, std::ios::binary);
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), content);
    // The file lies outside the test's folder, so it is removed here.
    std::remove(tmpl);
}

// A working folder that cannot be written is told on standard error with its
// path, and the run ends there, before any port is touched. Listing the
// ports needs no working folder: it neither complains nor makes one.
TEST_F(CliFixture, WorkingFolderThatCannotBeWrittenEndsTheRunButNotTheList) {
    // /proc/self cannot be written, so the run ends before anything connects.
    CliRun r = RunCliWith({"--work-folder", "/proc/self", "--port", "ttyS0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("--- Working Folder Error ---\nThe ORBIS 62 Sensor Firmware Updater cannot write to its "
                   "working folder\n\"/proc/self\""),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Connecting"), std::string::npos) << r.out;

    const std::string missing = folder + "/not/yet";
    // Listing the ports succeeds silently both with a folder that cannot be written and with one
    // that does not exist yet.
    for (const std::string& work : {std::string("/proc/self"), missing}) {
        r = RunCliWith({"--work-folder", work, "--list-ports"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "") << work;
    }
    EXPECT_FALSE(Exists(folder + "/not")) << "--list-ports made the working folder";
}

// A port without a stable identity (a pseudo-terminal) is listed without
// one, as text and as JSON.
TEST_F(CliFixture, PortListWithoutIdentity) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ::setenv("QUARBSL_EXTRA_PORTS", pty.path.c_str(), 1);
    const CliRun text = RunCliWith({"--work-folder", folder, "--list-ports"});
    const CliRun json = RunCliWith({"--work-folder", folder, "--list-ports", "--json"});
    ::unsetenv("QUARBSL_EXTRA_PORTS");

    EXPECT_EQ(text.status, 0);
    const std::string line = pty.name + " Virtual Serial Port\n";
    const size_t at = text.out.find(line);
    ASSERT_NE(at, std::string::npos) << text.out;
    // An identity would be listed on the next line, indented by four spaces; compare is non-zero
    // when those four characters are anything else.
    EXPECT_NE(text.out.compare(at + line.size(), 4, "    "), 0) << "an identity below the pseudo-terminal";

    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    std::istringstream lines(json.out);
    int found = 0;
    for (std::string l; std::getline(lines, l);) {
        // Each line of JSON output must be one object; ports other than the pseudo-terminal are
        // skipped, and the pseudo-terminal must be found exactly once.
        const app::Json port = app::Json::parse(l, nullptr, false);
        ASSERT_TRUE(port.is_object()) << l;
        EXPECT_EQ(port["event"], "port");
        if (port["port"] != pty.name) continue;
        ++found;
        EXPECT_EQ(port["description"], pty.name + " Virtual Serial Port");
        EXPECT_EQ(port["busy"], false);
        EXPECT_EQ(port["permission"], true);
        for (const char* field : {"vendorId", "productId", "serialNumber", "byId", "identityKey"})
            EXPECT_EQ(port[field], "") << field;
    }
    EXPECT_EQ(found, 1) << json.out;
}

// A batch that cannot run is refused before any device is touched or any
// folder made.
TEST_F(CliFixture, BatchRefusesWhatCannotRunBeforeStartingAnything) {
    std::vector<std::string> many;
    // 33 ports, one more than the limit of 32.
    for (int i = 0; i < 33; ++i) many.insert(many.end(), {"--port", "ttyUSB" + std::to_string(i)});
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--port", "pts/0", "--port", "/dev/pts/0"},
         "--port \"pts/0\" and --port \"/dev/pts/0\" name the same device"},
        {{"--factory", "--serial-number", "SN1", "--port", "ttyUSB0", "--port", "ttyUSB1"},
         "--serial-number names one instrument: give a single --port with it"},
        {many, "at most 32 ports can be updated at once, not 33"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--work-folder", folder});
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        // A program that would only fail, should a check let a batch start.
        const int status = app::RunCli(args, out, err, false, false, "/bin/false");
        const std::string text = Slurp(err);
        std::fclose(out);
        std::fclose(err);
        EXPECT_EQ(status, 2) << c.error;
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        // The devices folder of a batch must not exist, which shows that each refusal came before
        // anything was set up.
        EXPECT_FALSE(Exists(folder + "/devices")) << c.error;
    }
}

// Each device of a batch runs with every option that decides what its run
// does: read back, the child's arguments ask for the same run.
TEST(CliArguments, ABatchPassesEveryRunOptionToEachDevice) {
    app::CliOptions o;
    std::string error;
    ASSERT_TRUE(app::ParseCliArguments(
        {"--port", "pts/1", "--port", "pts/2", "--factory", "--firmware", "F 1.00.txt", "--sensor-type", "93",
         "--yes", "--all-ports", "--no-verify-settings", "--dont-erase-data", "--serial-number", "SN1",
         "--identify", "--register", "postgresql://reg/q"},
        &o, &error))
        << error;
    app::CliOptions child;
    // The child's arguments are parsed back into options: the child has only its own port and the
    // given folder, with JSON output switched on.
    ASSERT_TRUE(app::ParseCliArguments(app::ChildArguments(o, "pts/2", "/tmp/d"), &child, &error)) << error;
    EXPECT_EQ(child.ports, std::vector<std::string>{"pts/2"});
    EXPECT_EQ(child.workFolder, "/tmp/d");
    EXPECT_TRUE(child.json);
    // std::tie compares all the run options at once as tuples, so any option that was dropped or
    // changed fails the test.
    EXPECT_EQ(std::tie(child.factory, child.rep, child.firmware, child.haveSensorType, child.sensorType,
                       child.yes, child.allPorts, child.noVerifySettings, child.dontEraseData,
                       child.serialNumber, child.identify, child.registerUrl),
              std::tie(o.factory, o.rep, o.firmware, o.haveSensorType, o.sensorType, o.yes, o.allPorts,
                       o.noVerifySettings, o.dontEraseData, o.serialNumber, o.identify, o.registerUrl));
}

namespace {

// What bash completion offers after words (the last one being completed),
// sorted, one a line; the script runs from folder.
std::string Completions(const std::string& folder, const std::string& words) {
    const std::string script = folder + "/complete.sh";
    // The script sources the completion file, sets COMP_WORDS to the given words and COMP_CWORD to
    // the last index, calls _quarbsl_cli, and prints COMPREPLY sorted, one a line.
    std::ofstream(script) << "source '" QUARBSL_COMPLETION_FILE "'\nCOMP_WORDS=(" << words
                          << ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_quarbsl_cli\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
    std::FILE* p = ::popen(("bash '" + script + "' 2>/dev/null").c_str(), "r");
    // A failed popen gives an empty string, which fails every expectation below.
    if (!p) return "";
    std::string out;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace

// Completion offers the codes the factory sensor menu accepts, and the ports
// the program lists (asked of the program being completed).
TEST_F(CliFixture, CompletionOffersSensorTypesAndListedPorts) {
    std::vector<std::string> codes;
    // Only codes in the factory menu are expected, sorted as text, which for these digit strings
    // matches the order sort gives.
    for (const app::SensorTypeChoice& choice : app::SensorTypeChoices())
        if (choice.inFactoryMenu) codes.push_back(std::to_string(choice.code));
    std::sort(codes.begin(), codes.end());
    std::string expected;
    for (const std::string& c : codes) expected += c + "\n";
    EXPECT_EQ(Completions(folder, "quarbsl-cli --factory --sensor-type ''"), expected);
    // The prefix 26 narrows the offer to the menu codes that begin with it.
    EXPECT_EQ(Completions(folder, "quarbsl-cli --sensor-type 26"), "260\n261\n262\n264\n");

    const std::string fake = folder + "/fake-cli";
    std::ofstream(fake) << "#!/bin/sh\n"
                           "echo '{\"time\":\"t\",\"port\":\"ttyUSB7\",\"event\":\"port\",\"busy\":false}'\n"
                           "echo '{\"time\":\"t\",\"port\":\"pts/9\",\"event\":\"port\",\"busy\":false}'\n";
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    const std::string ports = Completions(folder, "'" + fake + "' --port ''");
    EXPECT_NE(ports.find("pts/9\nttyUSB7\n"), std::string::npos) << ports;
    // The prefix ttyU keeps ttyUSB7 and drops pts/9.
    EXPECT_EQ(Completions(folder, "'" + fake + "' --port ttyU"), "ttyUSB7\n");
}
