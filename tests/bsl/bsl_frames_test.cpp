// Exact bytes on the wire and reply handling, against a scripted far end.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>

#include "bsl/quarbslhost.h"
#include "bsl_test_support.h"
#include "pty_peer.h"
#include "serial/quarserial.h"

namespace {

// A scripted pseudo-terminal peer sits on one side and a port opened at 9600 and lent to the host
// on the other. Each frame the host sends is read back from the peer.
class FramedHost : public ::testing::Test {
protected:
    // Must run before any command that talks to the peer. A failing ASSERT only returns from this
    // helper, so the test body still runs on whatever state was reached.
    void Start(PtyPeer::Responder responder) {
        peer = std::make_unique<PtyPeer>(std::move(responder));
        ASSERT_TRUE(peer->Ok());
        ASSERT_EQ(lender.QSOpen(peer->SlaveName().c_str(), 9600), SerialResult::Done());
        ASSERT_EQ(host.BSLHandOff(lender, false, 3), LoaderResult::Done());
    }
    // The host gives the port back before the lender closes it, so the lender never closes a port
    // still on loan.
    void TearDown() override {
        host.BSLHandBack();
        lender.QSClose();
    }
    // The responder ignores both the frame and its index and answers every frame with the same
    // bytes.
    static PtyPeer::Responder Always(const std::string& reply) {
        return [reply](const std::string&, size_t) { return reply; };
    }

    TempLog log;
    QuarSerial lender{log.get()};
    QuarBSLHost host{log.get(), lender};
    std::unique_ptr<PtyPeer> peer;
    // The reply buffer and elapsed time are shared by the direct BSLCommand calls.
    char reply[32] = {};
    uint32_t elapsed = 0;
};

// Letter and payload of a frame whose trailer is checked elsewhere; 'W'
// frames by their payload length.
std::string Describe(const std::string& frame) {
    // The payload runs from after the letter up to the last '.', where the checksum trailer
    // begins. Without a dot it is empty.
    const size_t dot = frame.rfind('.');
    const std::string payload = frame.substr(1, dot == std::string::npos ? 0 : dot - 1);
    if (frame[0] == 'W') return "W" + std::to_string(payload.size());
    return frame[0] + payload;
}

TEST_F(FramedHost, OversizedOrIncompleteRequestsSendNothing) {
    // Not attached yet.
    EXPECT_EQ(host.BSLCommand('g', nullptr, 0, '\r', reply, &elapsed), LoaderFailure::kNoAnswer);

    Start(Always("+\r"));
    // Fields of 0xFFFFF take five digits when wide. 129 such values are refused in narrow mode.
    std::vector<uint32_t> values(129, 0xFFFFF);
    const std::string text(513, '0');
    EXPECT_EQ(host.BSLCommand('V', values.data(), 129, '+', reply, &elapsed, false),
              LoaderFailure::kOutOfRange);
    // 108 five-digit fields would overrun the 544-byte frame buffer.
    EXPECT_EQ(host.BSLCommand('V', values.data(), 108, '+', reply, &elapsed, true),
              LoaderFailure::kOutOfRange);
    // 513 payload bytes are refused, while 512 still goes out below.
    EXPECT_EQ(host.BSLCommand('W', text.c_str(), 513, '\r', reply, &elapsed), LoaderFailure::kOutOfRange);
    // Null data with a non-zero count, or a null reply buffer, is a missing argument.
    EXPECT_EQ(host.BSLCommand('W', nullptr, 4, '\r', reply, &elapsed), LoaderFailure::kMissingArgument);
    EXPECT_EQ(host.BSLCommand('W', "0000", 4, '\r', nullptr, &elapsed), LoaderFailure::kMissingArgument);
    EXPECT_EQ(host.BSLCommand('X', nullptr, 1, '\r', reply, &elapsed, false),
              LoaderFailure::kMissingArgument);
    // None of the refused requests put a byte on the wire.
    EXPECT_TRUE(peer->Frames().empty());

    // The largest requests that fit go out whole.
    EXPECT_EQ(host.BSLCommand('V', values.data(), 107, '+', reply, &elapsed, true), LoaderResult::Value(2));
    EXPECT_EQ(host.BSLCommand('W', text.c_str(), 512, '\r', reply, &elapsed), LoaderResult::Value(2));
    const auto frames = peer->Frames();
    ASSERT_EQ(frames.size(), 2u);
    // Size is letter, payload and six trailer bytes. 107 wide fields give 1 + 535 + 6 = 542, which
    // fits in 544 with the NUL; 108 would need 547.
    EXPECT_EQ(frames[0].size(), 1u + 107 * 5 + 6);
    EXPECT_EQ(frames[1].size(), 1u + 512 + 6);
}

TEST_F(FramedHost, FlashEraseSkipsTheProtectedArea) {
    Start(Always("+\r"));
    // Segments step by 0x200 from the start while below the end and skip 0xFA00 through 0xFFFF.
    // That gives F000 to F800, then 10000 and 10200.
    EXPECT_GT(host.BSLEraseFlash(0xF000, 0x10400, false).Count(), 0);
    const std::vector<std::string> expected = {"XF000", "XF200",  "XF400", "XF600",
                                               "XF800", "X10000", "X10200"};
    std::vector<std::string> got;
    for (const auto& f : peer->Frames()) got.push_back(Describe(f));
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(log.Has("BSLEraseFlash successful: segment F000 to 10400 ("));

    // Starting inside the protected area, or asking for nothing, sends nothing.
    EXPECT_EQ(host.BSLEraseFlash(0xFA00, 0x10400, false), LoaderFailure::kOutOfRange);
    EXPECT_EQ(host.BSLEraseFlash(0xFFFF, 0x10400, true), LoaderFailure::kOutOfRange);
    EXPECT_EQ(host.BSLEraseFlash(0x8000, 0x8000, false), LoaderResult::Value(0));
    EXPECT_EQ(host.BSLEraseINFO(0x1000, 0, 64, false), LoaderResult::Value(0));
    // The frame count is unchanged since the first erase.
    EXPECT_EQ(peer->Frames().size(), expected.size());
}

TEST_F(FramedHost, EraseStopsAtASegmentNeverAccepted) {
    // The second segment is refused on every attempt.
    Start([](const std::string& f, size_t) { return f.rfind("X1040", 0) == 0 ? "-\r" : "+\r"; });
    EXPECT_EQ(host.BSLEraseINFO(0x1000, 3, 64, false), LoaderFailure::kRefused);
    std::vector<std::string> got;
    for (const auto& f : peer->Frames()) got.push_back(Describe(f));
    EXPECT_EQ(got, (std::vector<std::string>{"X1000", "X1040", "X1040", "X1040"}));
    // Three attempts at 0x1040 follow the 3 retries set in Start, with a 175 ms pause before each
    // of the two repeats.
    EXPECT_EQ(host.PausedMs(), 2u * 175);
    EXPECT_TRUE(log.Has("BSLEraseINFO failed with error -1 ("));
    // Only the first segment may be erased: the refusals erased nothing.
    EXPECT_EQ(host.ErasesNotRefused(), 1u);
}

// A loader that takes 16-bit addresses is never sent a byte above 0xFFFF
// (the leading digit would be dropped and the data written 64 KiB lower):
// such an image is refused before its first frame.
TEST_F(FramedHost, SixteenBitLoaderIsNeverSentAnAddressAboveFFFF) {
    Start(Always("+\r"));
    // The 0x140 bytes are 640 hex characters, sent as a 512 and a 128 payload.
    const std::vector<unsigned char> bytes(0x140, 0x5A);
    const struct {
        unsigned address;
        bool wide;
        std::vector<std::string> frames;  // empty: refused, nothing sent
        const char* logged;               // the first byte it cannot send
    } cases[] = {
        {0x18000, false, {}, "18000"},
        {0xFF00, false, {}, "10000"},  // runs from 0xFF00 past 0xFFFF
        {0x18000, true, {"@18000", "W512", "W128"}, nullptr},
        {0xFEC0, false, {"@FEC0", "W512", "W128"}, nullptr},  // ends at 0xFFFF exactly
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.address) + (c.wide ? " wide" : " 16-bit"));
        // Each case loads a fresh image at its own address before sending.
        ASSERT_EQ(host.BSLLoadTIFile(WriteTIText(log.dir, "img 1.00.txt", c.address, bytes).c_str()), 1);
        // The peer keeps frames across cases, so only those after this index belong to the current
        // case.
        const size_t before = peer->Frames().size();
        const LoaderResult r = host.BSLSendFirmware(c.wide);
        const auto frames = peer->Frames();
        std::vector<std::string> got;
        for (size_t i = before; i < frames.size(); ++i) got.push_back(Describe(frames[i]));
        EXPECT_EQ(got, c.frames);
        if (c.frames.empty()) {
            EXPECT_EQ(r, LoaderFailure::kOutOfRange);
            EXPECT_TRUE(log.Has(std::string("BSLSendFirmware refused: the image has data at ") + c.logged +
                                ", above what 16-bit addresses reach"));
        } else {
            EXPECT_GT(r.Count(), 0);
        }
    }
}

class ChunkedImage : public FramedHost {
protected:
    // The values i*7 are truncated to a byte. The 600 bytes at 0x8000 become a six-character
    // address record plus two hex characters per byte: 6 + 1200 characters.
    void SetUp() override {
        for (unsigned i = 0; i < 600; ++i) data.push_back(static_cast<unsigned char>(i * 7));
        ASSERT_EQ(host.BSLLoadTIFile(WriteTIText(log.dir, "chunk 1.00.txt", 0x8000, data).c_str()), 1);
        ASSERT_EQ(host.Image().imageLength, 6u + 1200);
    }
    // Payloads of the accepted 'W' frames, joined.
    static std::string Written(const std::vector<std::string>& frames, const std::vector<bool>& accepted) {
        std::string out;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i][0] == 'W' && accepted[i]) out += frames[i].substr(1, frames[i].rfind('.') - 1);
        }
        return out;
    }
    std::vector<unsigned char> data;
};

TEST_F(ChunkedImage, RecordGoesOutInWholeChunksWithoutResendingTheAddress) {
    Start(Always("+\r"));
    EXPECT_GT(host.BSLSendFirmware(false).Count(), 0);
    const auto frames = peer->Frames();
    std::vector<std::string> got;
    for (const auto& f : frames) got.push_back(Describe(f));
    // The 1200 characters go out as 512 + 512 + 176, with the address sent only once.
    EXPECT_EQ(got, (std::vector<std::string>{"@8000", "W512", "W512", "W176"}));
    // Skips the six-character address record so only data is compared.
    EXPECT_EQ(Written(frames, std::vector<bool>(frames.size(), true)),
              std::string(host.Image().imageText.c_str() + 6, 1200));
    EXPECT_TRUE(log.Has("BSLSendAddress (08000) successful"));
    EXPECT_TRUE(log.Has("BSLSendFirmware successful (0 s)"));
}

TEST_F(ChunkedImage, RefusedChunkIsResentFromItsStartAddress) {
    // The second chunk is refused twice, then taken.
    int secondChunkSends = 0;
    int wFrames = 0;
    std::vector<bool> accepted;
    // The first W is accepted. From the second on, secondChunkSends counts refusals 1 and 2, and
    // the third send makes it 3 and is accepted; every later frame is then accepted. Address
    // frames also push into accepted, keeping it aligned with Frames().
    Start([&](const std::string& f, size_t) -> std::string {
        bool ok = true;
        if (f[0] == 'W' && ++wFrames >= 2 && secondChunkSends < 3) ok = ++secondChunkSends == 3;
        accepted.push_back(ok);
        return ok ? "+\r" : "-\r";
    });
    const uint64_t pausedBefore = host.PausedMs();
    EXPECT_GT(host.BSLSendFirmware(true).Count(), 0);
    const auto frames = peer->Frames();
    std::vector<std::string> got;
    for (const auto& f : frames) got.push_back(Describe(f));
    // The second chunk starts 512 characters, or 256 bytes, in, at 0x8100. Each resend is preceded
    // by that address, in five digits because this write is wide.
    EXPECT_EQ(got, (std::vector<std::string>{"@08000", "W512", "W512", "@08100", "W512", "@08100", "W512",
                                             "W176"}));
    // Two refusals bring two 175 ms pauses.
    EXPECT_EQ(host.PausedMs() - pausedBefore, 2u * 175);
    EXPECT_EQ(Written(frames, accepted), std::string(host.Image().imageText.c_str() + 6, 1200));
}

TEST_F(ChunkedImage, ProgressAnswerFalseStopsTheWrite) {
    Start(Always("+\r"));
    ProgressRecorder rec;
    rec.stopAtCall = 2;  // the call at character 1024
    host.SetTransferProgress(&ProgressRecorder::Hook, &rec);
    // The port is handed back and lent again with the flag true before the write.
    host.BSLHandBack();
    ASSERT_EQ(host.BSLHandOff(lender, true, 3), LoaderResult::Done());

    // The hook's false answer ends the write with kStopped, logged as error -40. A closing call
    // with done equal to the total of 1206 still follows.
    EXPECT_EQ(host.BSLSendFirmware(false), LoaderFailure::kStopped);
    const std::vector<ProgressCall> expected = {
        {1206, 0, 1, 'W'}, {1206, 512, 1, 'W'}, {1206, 1024, 1, 'W'}, {1206, 1206, 2, 'W'}};
    EXPECT_EQ(rec.calls, expected);
    std::vector<std::string> got;
    for (const auto& f : peer->Frames()) got.push_back(Describe(f));
    EXPECT_EQ(got, (std::vector<std::string>{"@8000", "W512"}));
    EXPECT_TRUE(log.Has("BSLSendFirmware failed with error -40 (0 s)"));
}

// The loan ends with the lender's port as it was lent: at its rate after a
// hand-back, and open, exclusive and talking when the host goes with the
// port still on loan.
TEST_F(FramedHost, LoanEndsWithTheLendersPortAsLent) {
    Start(Always("OK\r"));
    host.BSLHandBack();
    // The lender is set to 19200 while it holds the port. The host then changes its own line to
    // 38400 during the loan.
    ASSERT_EQ(lender.QSHostBaud(19200), SerialResult::Done());
    ASSERT_EQ(host.BSLHandOff(lender, false, 3), LoaderResult::Done());
    ASSERT_EQ(host.Line().QSHostBaud(38400), SerialResult::Done());
    EXPECT_EQ(host.BSLHandBack(), LoaderResult::Done());
    // The hand-back restores the lent rate both in the lender's record and in the terminal's real
    // output speed, read through tcgetattr.
    EXPECT_EQ(lender.Baud(), 19200u);
    termios t{};
    ASSERT_EQ(tcgetattr(lender.Handle(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));

    {
        // A second host takes the loan and is destroyed without handing back. The responder's
        // "OK\r" is what QSWait sees.
        QuarBSLHost gone{log.get(), lender};
        ASSERT_EQ(gone.BSLHandOff(lender, false, 3), LoaderResult::Done());
        int written = 0;
        ASSERT_EQ(gone.Line().QSWrite("a\r", 2, &written).Count(), 2);
        ASSERT_EQ(gone.Line().QSWait(2000, '\r').Count(), '\r');
    }
    // The descriptor is still valid after that destructor, and the next check shows it is still in
    // exclusive mode.
    EXPECT_GE(fcntl(lender.Handle(), F_GETFD), 0);
    int exclusive = 0;
    ASSERT_EQ(ioctl(lender.Handle(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    EXPECT_EQ(lender.HeldBytes(), 3u);  // what the host read ahead stays with the port
    int written = 0;
    EXPECT_EQ(lender.QSWrite("b\r", 2, &written).Count(), 2);
    EXPECT_EQ(lender.QSWait(2000, '\r').Count(), '\r');
    EXPECT_EQ(peer->Frames(), (std::vector<std::string>{"a\r", "b\r"}));
}

}  // namespace
