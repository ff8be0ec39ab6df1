// quarbsl-cli --json as a script reads it: a whole update against the
// simulated sensor, run as a process, with every line of standard output
// parsed; and the pieces of the stream that are easy to get wrong (the
// time's offset, texts that are no UTF-8, reading a result back).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/engine.h"
#include "app/json_events.h"
#include "cli_process.h"
#include "sim/pty_runner.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"
#include "temp_dir.h"

namespace {

const char kCli[] = QUARBSL_CLI_PATH;

using app::Json;

// Every line of out as a JSON object; a line that is not one fails the test.
std::vector<Json> Events(const std::string& out) {
    std::vector<Json> events;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const Json event = Json::parse(line, nullptr, false);
        EXPECT_TRUE(event.is_object()) << "not a JSON object: " << line;
        if (event.is_object()) events.push_back(event);
    }
    return events;
}

std::vector<Json> Named(const std::vector<Json>& events, const std::string& name) {
    std::vector<Json> found;
    for (const Json& e : events)
        if (e.value("event", "") == name) found.push_back(e);
    return found;
}

// What every event of a run carries, and the run's last two events.
void ExpectWellFormedRun(const std::vector<Json>& events, const std::string& port, int exitStatus) {
    static const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
    for (const Json& e : events) {
        EXPECT_TRUE(std::regex_match(e.value("time", ""), kTime)) << e.dump();
        EXPECT_EQ(e.value("port", ""), port) << e.dump();
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(Named(events, "result").size(), 1u);
    EXPECT_EQ(Named(events, "summary").size(), 1u);
    const Json& result = events[events.size() - 2];
    const Json& summary = events.back();
    ASSERT_EQ(result["event"], "result");
    ASSERT_EQ(summary["event"], "summary");
    EXPECT_EQ(result["exitStatus"], exitStatus);
    EXPECT_EQ(summary["exitStatus"], exitStatus);
    ASSERT_EQ(summary["devices"].size(), 1u);
    const Json& entry = summary["devices"][0];
    EXPECT_EQ(entry["port"], port);
    for (const char* field : {"exitStatus", "resultCode", "outcome", "settingsRestored", "settingsFile",
                              "log", "seconds", "incompleteFirmware", "failure", "title", "reason"})
        EXPECT_EQ(entry[field], result[field]) << field;
}

struct JsonRunFixture : ::testing::Test {
    TempDir temp{"quarbsl-json"};
    const std::string folder = temp.Path();
    std::unique_ptr<qsim::PtyRunner> runner;
    void TearDown() override {
        if (runner) runner->Stop();
    }
    // The reader with a sensor that runs newer firmware than the image, so
    // that the run asks whether to go on.
    void StartSensor() {
        qsim::SensorConfig sensor;
        sensor.serial = "0755501";
        sensor.version = 407;
        auto head = std::make_unique<qsim::Reader>(qsim::ReaderConfig{});
        head->Attach(std::make_unique<qsim::SdiSensor>(sensor));
        runner = std::make_unique<qsim::PtyRunner>(std::move(head), qsim::LineOptions{});
        std::string error;
        ASSERT_TRUE(runner->Start(&error)) << error;
    }
};

}  // namespace

TEST_F(JsonRunFixture, WholeUpdateIsOneEventPerLineEndingWithResultAndSummary) {
    StartSensor();
    const std::string port = runner->PortName();
    const clitest::CliRun run =
        clitest::RunProcess(kCli, folder, {"--json", "--yes", "--port", port, "--work-folder", folder});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Json> events = Events(run.out);
    ExpectWellFormedRun(events, port, 0);

    // The human account went to standard error.
    EXPECT_NE(run.err.find("Successfully updated firmware in"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[OK/Cancel] OK (--yes)"), std::string::npos) << run.err;

    const std::vector<Json> statuses = Named(events, "status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front()["text"], "Connecting to ORBIS 62 Sensor...");
    EXPECT_EQ(statuses.back()["text"].get<std::string>().rfind("Successfully updated firmware in ", 0), 0u);

    const std::vector<Json> questions = Named(events, "question");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0]["title"], "Newer Firmware");
    EXPECT_EQ(questions[0]["answer"], "ok");

    // Progress only moves, and never repeats a value; it ends at 100.
    const std::vector<Json> progress = Named(events, "progress");
    ASSERT_FALSE(progress.empty());
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GT(progress[i]["percent"].get<int>(), progress[i - 1]["percent"].get<int>());
    EXPECT_EQ(progress.back()["percent"], 100);

    // The device as identified, then with the firmware it runs now.
    const std::vector<Json> devices = Named(events, "device");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["device"], "ORBIS 62 Sensor");
    EXPECT_EQ(devices[0]["serialNumber"], "0755501");
    EXPECT_EQ(devices[0]["firmwareBefore"], "4.07");
    EXPECT_EQ(devices[0]["firmwareAfter"], "");
    EXPECT_EQ(devices[0]["type"], "107");
    EXPECT_EQ(devices[0]["firmwareTarget"], "4.06");
    EXPECT_EQ(devices[1]["firmwareAfter"], "4.06");

    const Json& result = events[events.size() - 2];
    EXPECT_EQ(result["resultCode"], 1);
    EXPECT_EQ(result["outcome"], "updated");
    EXPECT_EQ(result["settingsRestored"], "yes");
    EXPECT_TRUE(result["settingsFile"].is_null());
    EXPECT_EQ(result["log"], folder + "/ORBIS 62 Sensor Firmware Updater.errors.txt");
    EXPECT_FALSE(result["incompleteFirmware"].get<bool>());
    EXPECT_GT(result["seconds"].get<double>(), 0.0);
    EXPECT_EQ(result["device"], "ORBIS 62 Sensor");
    EXPECT_EQ(result["firmwareBefore"], "4.07");
    EXPECT_EQ(result["firmwareAfter"], "4.06");
    const Json& entry = events.back()["devices"][0];
    EXPECT_EQ(entry["device"], "ORBIS 62 Sensor");
    EXPECT_EQ(entry["serialNumber"], "0755501");
    EXPECT_EQ(entry["firmwareBefore"], "4.07");
    EXPECT_EQ(entry["firmwareAfter"], "4.06");
}

// Without --json, the text says before the erase what was found and what
// will be written (here the version the sensor runs already), and ends
// with the versions, the settings and the log.
TEST_F(JsonRunFixture, TextRunSaysWhatItFoundBeforeErasingAndWhatItDidAtTheEnd) {
    qsim::SensorConfig sensor;
    sensor.serial = "0755501";
    auto head = std::make_unique<qsim::Reader>(qsim::ReaderConfig{});
    head->Attach(std::make_unique<qsim::SdiSensor>(sensor));
    runner = std::make_unique<qsim::PtyRunner>(std::move(head), qsim::LineOptions{});
    std::string error;
    ASSERT_TRUE(runner->Start(&error)) << error;
    const std::string port = runner->PortName();
    const clitest::CliRun run =
        clitest::RunProcess(kCli, folder, {"--yes", "--port", port, "--work-folder", folder});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string plan = "Port:          " + port +
                             "\n"
                             "Device:        ORBIS 62 Sensor (type 107)\n"
                             "Serial number: 0755501\n"
                             "Firmware:      4.06 now, 4.06 to be written\n"
                             "The device already runs firmware 4.06; it is written again.\n";
    const std::size_t planAt = run.out.find(plan);
    ASSERT_NE(planAt, std::string::npos) << run.out;
    EXPECT_LT(planAt, run.out.find("Erasing firmware memory")) << run.out;
    const std::string end = "Firmware 4.06 -> 4.06; settings restored: yes; log: " + folder +
                            "/ORBIS 62 Sensor Firmware Updater.errors.txt\n";
    ASSERT_GE(run.out.size(), end.size());
    EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end) << run.out;
    // The run's lock went with it.
    EXPECT_NE(::access((folder + "/ORBIS 62 Sensor.lock").c_str(), F_OK), 0);
}

// Nothing answers on the port: the run fails, and the stream says how.
TEST_F(JsonRunFixture, FailedRunCarriesItsStatusInResultAndSummary) {
    const clitest::CliRun run =
        clitest::RunProcess(kCli, folder, {"--json", "--port", "pts/9999", "--work-folder", folder});
    EXPECT_EQ(run.status, 1);
    const std::vector<Json> events = Events(run.out);
    ExpectWellFormedRun(events, "pts/9999", 1);
    const std::vector<Json> messages = Named(events, "message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["title"], "Connection Error");
    EXPECT_EQ(messages[0]["kind"], "error");
    EXPECT_EQ(messages[0]["text"],
              "Comm Port \"pts/9999\" isn't available.\nPlease choose another port with --port.");
    // The message names the failure it tells of, as the result does.
    EXPECT_EQ(messages[0]["failure"], "port-missing");
    const Json& result = events[events.size() - 2];
    EXPECT_EQ(result["resultCode"], app::kResultNotConnected);
    EXPECT_EQ(result["outcome"], "notUpdated");
    EXPECT_EQ(result["failure"], "port-missing");
    EXPECT_EQ(result["title"], "Connection Error");
    EXPECT_EQ(result["reason"], "Comm Port \"pts/9999\" does not exist");
    EXPECT_EQ(events.back()["devices"][0]["failure"], "port-missing");
    EXPECT_EQ(result["settingsRestored"], "n/a");
    EXPECT_TRUE(Named(events, "device").empty());
    EXPECT_NE(run.err.find("--- Connection Error ---"), std::string::npos) << run.err;

    // A usage error is a run too.
    const clitest::CliRun usage = clitest::RunProcess(kCli, folder, {"--json", "--port", "ttyS0", "--bogus"});
    EXPECT_EQ(usage.status, 2);
    ExpectWellFormedRun(Events(usage.out), "ttyS0", 2);
    const Json usageResult = Named(Events(usage.out), "result").at(0);
    EXPECT_EQ(usageResult["failure"], "usage");
    EXPECT_EQ(usageResult["reason"], "unknown option \"--bogus\"");
    EXPECT_NE(usage.err.find("unknown option \"--bogus\""), std::string::npos) << usage.err;
}

TEST(JsonEvents, TimeIsLocalWithMillisecondsAndTheOffset) {
    struct Case {
        const char* zone;
        const char* expected;
    } cases[] = {
        {"UTC0", "2026-12-13T09:15:02.123+00:00"},
        {"IST-5:30", "2026-12-13T14:45:02.123+05:30"},
        {"NST+3:30", "2026-12-13T05:45:02.123-03:30"},
    };
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    // 2026-12-13 09:15:02.123 UTC.
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797153302123LL));
    for (const Case& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(app::EventTime(when), c.expected) << c.zone;
    }
    if (saved)
        ::setenv("TZ", before.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// A device's reply that is no UTF-8 still makes a line of valid JSON, and a
// summary entry reads back as the report it was made from.
TEST(JsonEvents, BadTextAndReadingBack) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    app::JsonEvents events(out, "ttyUSB0");
    events.Status(std::string("reply \xC3\x28 \xFF end"));
    app::RunReport report;
    report.port = "ttyUSB0";
    report.exitStatus = 3;
    report.resultCode = 1;
    report.outcome = "settingsNotRestored";
    report.settingsRestored = "partly";
    report.settingsFile = "/w/ORBIS 62 Sensor.settings.txt";
    report.seconds = 81.25;
    report.device = {"ORBIS 62 Sensor", "107", "0755501", "4.05", "4.06", "4.06"};
    events.Summary(3, {report});
    std::rewind(out);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    std::fclose(out);

    const std::vector<Json> parsed = Events(text);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0]["text"].get<std::string>().substr(0, 6), "reply ");
    EXPECT_EQ(parsed[0]["text"].get<std::string>().substr(parsed[0]["text"].get<std::string>().size() - 4),
              " end");
    const app::RunReport back = app::RunReportFromJson(parsed[1]["devices"][0]);
    EXPECT_EQ(back.port, report.port);
    EXPECT_EQ(back.exitStatus, 3);
    EXPECT_EQ(back.outcome, report.outcome);
    EXPECT_EQ(back.settingsRestored, report.settingsRestored);
    EXPECT_EQ(back.settingsFile, report.settingsFile);
    EXPECT_EQ(back.log, "");
    EXPECT_DOUBLE_EQ(back.seconds, 81.25);
    EXPECT_EQ(back.device, report.device);
}
