// The loader host's frames and reply handling against a scripted far end:
// exact bytes out, and the replies a line can bring back (split, late,
// preceded by noise, or none because the line failed).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bsl/quarbslhost.h"
#include "bsl_test_support.h"
#include "loader_reply_cases.h"
#include "scripted_port.h"
#include "serial/clock.h"
#include "virtual_clock.h"

namespace {

constexpr const char* kEraseFrame = "X1000.0147\r";  // erase of the segment at 0x1000
constexpr uint32_t kSegment = 0x1000;

class ScriptedHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(port.QSOpen("scripted", 9600), SerialResult::Done());
        ASSERT_EQ(host.BSLHandOff(port, false, 3), LoaderResult::Done());
    }
    LoaderResult Erase() { return host.BSLCommand('X', &kSegment, 1, '\r', reply, &elapsed, false); }

    testclock::VirtualClock clock;
    ScopedClock useClock{clock};
    TempLog log;
    testport::ScriptedPort port;
    QuarSerial ownLine{log.get()};
    QuarBSLHost host{log.get(), ownLine};
    char reply[32] = {};
    uint32_t elapsed = 0;
};

TEST_F(ScriptedHost, FramesCarryLetterPayloadAndChecksum) {
    for (const char* frame :
         {"g.0095\r", "@08000.0166\r", "@8000.0136\r", "X1000.0147\r", "X01000.0177\r", "W\xC3.0048\r"})
        port.Expect(frame).Reply("+\r");
    EXPECT_GT(host.BSLCommand('g', nullptr, 0, '\r', reply, &elapsed).Count(), 0);
    EXPECT_GT(host.BSLCommand('@', "08000", 5, '\r', reply, &elapsed).Count(), 0);
    EXPECT_GT(host.BSLSendAddress(0x8000, false).Count(), 0);
    EXPECT_GT(Erase().Count(), 0);
    EXPECT_GT(host.BSLCommand('X', &kSegment, 1, '\r', reply, &elapsed, true).Count(), 0);
    // Payload bytes count as signed values: 46 + 'W' - 61.
    EXPECT_GT(host.BSLCommand('W', "\xC3", 1, '\r', reply, &elapsed).Count(), 0);
    EXPECT_TRUE(port.Played());
}

TEST_F(ScriptedHost, RepliesAreClassifiedAsTheyArrive) {
    const std::vector<testport::PiecesCase> cases = {
        {"whole", {"+\r"}, 0, 2, "+\r"},
        {"split across reads", {"+", "\r"}, 300, 2, "+\r"},
        {"noise before the acknowledgement",
         {"\xFF\xFE", "x+\r"},
         50,
         CodeOf(LoaderFailure::kRefused),
         "\xFF\xFEx+\r"},
        {"one echoed byte before it", {"x", "+\r"}, 50, 3, "x+\r"},
        // The wait for the line end runs out mid-reply: what came is judged,
        // and a lone acknowledgement is one.
        {"silence mid-frame", {"+", "\r"}, 1500, 1, "+"},
        {"nothing at all", {}, 0, CodeOf(LoaderFailure::kNoAnswer), ""},
    };
    for (const testport::PiecesCase& c : cases) {
        SCOPED_TRACE(c.name);
        testport::ScriptedPort line;
        ASSERT_EQ(line.QSOpen("scripted", 9600), SerialResult::Done());
        ASSERT_EQ(host.BSLHandOff(line, false, 3), LoaderResult::Done());
        line.Expect(kEraseFrame);
        line.ReplyInPieces(c.pieces, c.quietMs);
        EXPECT_EQ(Erase().Code(), c.result);
        EXPECT_EQ(std::string(reply), c.kept);
        host.BSLHandBack();
    }
}

// Every reply of the table, in both frame forms, as the loader sends it.
TEST_F(ScriptedHost, ReplyTableHoldsOnTheLine) {
    std::vector<LoaderReplyCase> cases = LoaderReplyCases();
    cases.push_back(
        {"+234567890123456789012345\r", Accepted(20), Accepted(20)});  // at most 20 bytes are taken
    for (const LoaderReplyCase& c : cases) {
        SCOPED_TRACE(testport::Shown(c.reply));
        port.Expect(kEraseFrame).Reply(c.reply).Expect("W0000.0145\r").Reply(c.reply);
        EXPECT_EQ(Erase(), c.hexResult);
        EXPECT_EQ(host.BSLCommand('W', "0000", 4, '\r', reply, &elapsed), c.textResult);
        EXPECT_LE(std::string(reply).size(), 20u);
    }
    EXPECT_TRUE(port.Played());
}

TEST_F(ScriptedHost, LineFailuresEndTheTransfer) {
    // A write the system refuses: the frame's result is the port's.
    port.FailWrite();
    EXPECT_EQ(Erase(), LoaderFailure::kPortClosed);
    EXPECT_TRUE(log.Has("BSLCommand got unexpected response (-21) from QCommWrite"));

    // The adapter goes during a write of the image: the address is taken,
    // the first chunk never answered, and nothing more is sent.
    const std::vector<unsigned char> bytes(0x140, 0x5A);
    ASSERT_EQ(host.BSLLoadTIFile(WriteTIText(log.dir, "img 1.00.txt", 0x8000, bytes).c_str()), 1);
    port.Expect("@8000.0136\r").Reply("+\r").CutLine();
    EXPECT_EQ(host.BSLSendFirmware(false), LoaderFailure::kPortClosed);
    EXPECT_TRUE(log.Has("BSLCommand got unexpected response (-21) from QCommWrite"));
    EXPECT_TRUE(log.Has("BSLSendFirmware failed with error -21"));
}

TEST_F(ScriptedHost, InvocationStartsAt9600AndAttachesAtTheLoaderRate) {
    port.Expect("boot KRAW\r", 9600)
        .Reply("OK\r")
        .Expect("\r", 38400)
        .Reply("$\r")
        .Expect("P", 38400)
        .Reply("#");
    EXPECT_EQ(host.BSLInvocation(38400), LoaderResult::Done());
    EXPECT_TRUE(log.Has("BSLInvocation successful (1 tries)"));
    EXPECT_TRUE(port.Played());

    // The port goes back at the rate it came at, still open, and the host
    // is on its own port again.
    EXPECT_EQ(host.BSLHandBack(), LoaderResult::Done());
    EXPECT_EQ(port.Baud(), 9600u);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(&host.Line(), &ownLine);
}

}  // namespace
