// The command exchange against a scripted far end: answers that arrive in
// pieces, late or behind line noise, and a line that fails under it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diag/quarlog.h"
#include "instrument/kalen_protocol.h"
#include "scripted_port.h"
#include "serial/clock.h"
#include "temp_dir.h"
#include "virtual_clock.h"

namespace {

constexpr const char* kCommand = "get -ver\r";
constexpr const char* kAnswer = "\rLUMOZ 2.04\r>";

struct ScriptedExchange {
    ScriptedExchange() {
        EXPECT_EQ(port.QSOpen("scripted", 9600), SerialResult::Done());
        protocol.tries = 3;
    }
    std::string Log() const {
        std::ifstream in(logPath, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    testclock::VirtualClock clock;
    ScopedClock useClock{clock};
    TempDir dir;
    std::string logPath = dir.File("instrument.errors.txt");
    QuarLog log{logPath.c_str(), LogLevel::Detail, true};
    testport::ScriptedPort port;
    KALEN_Protocol protocol{&log, port};
};

TEST(ScriptedDeviceCommand, AnswersAsTheLineBringsThem) {
    const std::vector<testport::PiecesCase> cases = {
        {"in one piece", {kAnswer}, 0, 13, kAnswer},
        {"split across reads", {"\rLUMOZ", " 2.04\r>"}, 200, 13, kAnswer},
        {"noise before the answer", {"\xFF\xFE", kAnswer}, 20, 15, std::string("\xFF\xFE") + kAnswer},
        // A NUL is line noise, not the end of the answer.
        {"NULs in the answer", {std::string("\0\rLUMOZ\0 2.04\r>", 15)}, 0, 13, kAnswer},
        // The wait runs out mid-answer: what came is the answer.
        {"silence mid-answer", {"\rLUMOZ", " 2.04\r>"}, 1000, 6, "\rLUMOZ"},
    };
    for (const testport::PiecesCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedExchange x;
        x.port.Expect(kCommand);
        x.port.ReplyInPieces(c.pieces, c.quietMs);
        char answer[64] = "stale";
        unsigned size = sizeof answer;
        EXPECT_EQ(x.protocol.DeviceCommand(kCommand, '>', 400, answer, &size, nullptr),
                  InstrumentResult::Value(c.result));
        EXPECT_EQ(std::string(answer), c.kept);
        EXPECT_EQ(x.port.Sent(), kCommand);
    }
}

// A reply that only ever comes late is asked for again, and a late one
// never counts as the answer to the next try.
TEST(ScriptedDeviceCommand, SilenceIsAskedAgainThenGivenUp) {
    ScriptedExchange x;
    x.port.Expect(kCommand).Silence(5000).Expect(kCommand).Silence(5000).Expect(kCommand).Reply(kAnswer);
    EXPECT_EQ(x.protocol.DeviceCommand(kCommand, '>', 400, nullptr, nullptr, nullptr),
              InstrumentResult::Value(13));
    EXPECT_TRUE(x.port.Played());

    ScriptedExchange silent;
    silent.port.Expect(kCommand).Silence(5000).Expect(kCommand).Silence(5000).Expect(kCommand);
    EXPECT_EQ(silent.protocol.DeviceCommand(kCommand, '>', 400, nullptr, nullptr, nullptr),
              InstrumentFailure::kNoAnswer);
}

TEST(ScriptedDeviceCommand, LineFailuresEndTheTries) {
    struct Case {
        const char* name;
        bool cutAfterCommand;  // else the write itself fails
        const char* logged;
    };
    for (const Case& c : {Case{"write refused", false, "from QCommWrite"},
                          Case{"adapter gone during the wait", true, "from QCommWait"}}) {
        SCOPED_TRACE(c.name);
        ScriptedExchange x;
        if (c.cutAfterCommand) {
            x.port.Expect(kCommand).CutLine();
        } else {
            x.port.FailWrite();
        }
        char answer[16] = "stale";
        unsigned size = sizeof answer;
        EXPECT_EQ(x.protocol.DeviceCommand(kCommand, '>', 400, answer, &size, nullptr),
                  InstrumentFailure::kPortClosed);
        EXPECT_STREQ(answer, "");
        EXPECT_EQ(size, 0u);
        EXPECT_NE(x.Log().find(std::string("DeviceCommand got unexpected response (-21) ") + c.logged),
                  std::string::npos);
        EXPECT_EQ(x.port.Sent(), c.cutAfterCommand ? kCommand : "");  // not tried again
    }
}

}  // namespace
