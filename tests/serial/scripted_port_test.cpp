// The scripted port the protocol tests run on: it must catch a host that
// sends the wrong bytes, or stops short, and say what differed.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "scripted_port.h"
#include "virtual_clock.h"

namespace {

TEST(ScriptedPort, CatchesWhatTheHostGetsWrong) {
    EXPECT_NONFATAL_FAILURE(
        {
            testport::ScriptedPort port;
            port.QSOpen("scripted", 9600);
            port.Expect("get -ver\r").Reply(">");
            int written = 0;
            port.QSWrite("get", 3, &written);
            port.QSWrite(" -vex\r", 6, &written);
        },
        R"(the host sent " -vex\r" where the far end expected " -ver\r" (sent in all: "get -vex\r"))");
    EXPECT_NONFATAL_FAILURE(
        {
            testport::ScriptedPort port;
            port.QSOpen("scripted", 9600);
            port.Expect("P", 38400);
            int written = 0;
            port.QSWrite("P", 1, &written);
        },
        R"("P" went out at 9600 baud instead of 38400)");
    EXPECT_NONFATAL_FAILURE(
        {
            testport::ScriptedPort port;
            port.QSOpen("scripted", 9600);
            port.Expect("\r").Reply("$").Expect("P");
            int written = 0;
            port.QSWrite("\r", 1, &written);
        },
        R"(the host never sent "P")");
}

// Replies held back by a quiet spell come when the clock has passed it, and
// a wait for them ends then, not at its time-out.
TEST(ScriptedPort, QuietSpellsRunOnTheClock) {
    testclock::VirtualClock clock;
    ScopedClock useClock{clock};
    testport::ScriptedPort port;
    port.QSOpen("scripted", 9600);
    port.Expect("?").Reply("a").Silence(300).Reply("b\r");
    int written = 0;
    ASSERT_EQ(port.QSWrite("?", 1, &written), SerialResult::Done());
    const uint32_t start = clock.NowMs();
    EXPECT_EQ(port.QSWait(100, '\r'), SerialResult::Value(0));
    EXPECT_EQ(port.QSWait(1000, '\r').Count(), '\r');
    EXPECT_EQ(clock.NowMs() - start, 300u);
    char buffer[8] = {};
    unsigned count = 0;
    // Each wait starts afresh, as on the real port: "a" went with the first.
    EXPECT_EQ(port.QSRead(buffer, sizeof buffer, &count).Count(), 2);
    EXPECT_EQ(std::string(buffer, count), "b\r");
}

}  // namespace
