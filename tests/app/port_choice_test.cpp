// quarbsl-cli without --port, run as a process against ports where the
// simulated reader answers and ports where nothing does: the one answering
// port is used and named, several or none are listed and asked about on a
// terminal, and refused without one.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/cli_child.h"
#include "app/port_choice.h"
#include "pty_pair.h"
#include "temp_dir.h"

namespace {

const char kCli[] = QUARBSL_CLI_PATH;

using clitest::Bench;
using clitest::CliRun;

// The port list's name of a pseudo-terminal: its path without "/dev/".
std::string ListedName(const std::string& path) { return path.substr(5); }

struct PortChoiceFixture : ::testing::Test {
    TempDir temp{"quarbsl-portchoice"};
    const std::string folder = temp.Path();
    void TearDown() override { ::unsetenv("QUARBSL_EXTRA_PORTS"); }
    // The ports the program finds besides the system's own.
    static void ListPorts(const std::vector<std::string>& paths) {
        std::string list;
        for (const std::string& p : paths) list += (list.empty() ? "" : ":") + p;
        ::setenv("QUARBSL_EXTRA_PORTS", list.c_str(), 1);
    }
};

// What reached a silent port is only the reader's own protocol: the
// character back to its command line and the version command.
void ExpectOnlyTheVersionQuestion(const std::string& received) {
    static const std::regex kProbe(R"((`\r)?(get -ver\r)+)");
    EXPECT_TRUE(std::regex_match(received, kProbe)) << "sent to a silent port: " << received;
}

}  // namespace

TEST_F(PortChoiceFixture, TheOnePortWhereTheReaderAnswersIsUsedAndNamed) {
    Bench bench;
    bench.Start();
    PtyPair silent;
    ASSERT_TRUE(silent.ok());
    ListPorts({silent.path, bench.runner->PortName()});

    const CliRun r = clitest::RunProcess(kCli, folder, {"--work-folder", folder, "--identify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string port = ListedName(bench.runner->PortName());
    EXPECT_NE(r.out.find("Using " + port + ": a Sendra answers there\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Serial number: 0755501"), std::string::npos) << r.out;
    ExpectOnlyTheVersionQuestion(silent.Receive(100));
}

TEST_F(PortChoiceFixture, NoAnswerWithoutATerminalIsRefusedWithTheList) {
    PtyPair silent;
    ASSERT_TRUE(silent.ok());
    ListPorts({silent.path});

    const CliRun r = clitest::RunProcess(kCli, folder, {"--work-folder", folder, "--json"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("quarbsl-cli: nothing answered on the listed ports; choose one with --port:\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(silent.name + " Virtual Serial Port  (no answer)\n"), std::string::npos) << r.err;
    // A script learns it from the result event too.
    EXPECT_NE(r.out.find("\"failure\":\"usage\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("choose one with --port"), std::string::npos) << r.out;
    ExpectOnlyTheVersionQuestion(silent.Receive(100));
}

// Two readers answer: the person at the terminal picks one by its name or
// number, and only that one is identified.
TEST_F(PortChoiceFixture, SeveralAnswersAreAskedOnTheTerminal) {
    Bench first, second;
    first.Start();
    second.Start();
    ListPorts({first.runner->PortName(), second.runner->PortName()});
    const std::string chosen = ListedName(second.runner->PortName());

    const CliRun r = clitest::RunOnTerminal(kCli, folder, {"--work-folder", folder, "--identify"},
                                            "(Enter: none): ", chosen + "\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Something answered on several ports:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(chosen + " Virtual Serial Port  (a Sendra answers)"), std::string::npos) << r.out;
    EXPECT_NE(second.runner->Received().find("?I!"), std::string::npos);
    EXPECT_EQ(first.runner->Received().find("?I!"), std::string::npos);

    // Enter alone chooses nothing: a usage error.
    const CliRun none = clitest::RunOnTerminal(kCli, folder, {"--work-folder", folder, "--identify"},
                                               "(Enter: none): ", "\n");
    EXPECT_EQ(none.status, 2) << none.out << none.err;
    EXPECT_NE(none.err.find("no port was chosen; choose one with --port"), std::string::npos) << none.err;
}

TEST(PortChoice, TypedAnswersChooseByNumberOrName) {
    std::vector<app::PortProbe> probes(3);
    probes[0].name = "ttyS0";
    probes[1].name = "ttyUSB0";
    probes[2].name = "pts/4";
    constexpr std::optional<std::size_t> kNone;
    const struct {
        const char* typed;
        std::optional<std::size_t> chosen;
    } rows[] = {{"1", 0},       {" 3 ", 2},        {"ttyUSB0", 1}, {"/dev/ttyUSB0", 1},
                {"pts/4\r", 2}, {"0", kNone},      {"4", kNone},   {"99999999999999999999", kNone},
                {"-1", kNone},  {"ttyUSB", kNone}, {"", kNone}};
    for (const auto& row : rows) EXPECT_EQ(app::ChosenPort(probes, row.typed), row.chosen) << row.typed;
}
