// Loader frames and replies as bytes, without a line.
#include "bsl/bslframe.h"
#include "loader_reply_cases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using quarbsl::StartReply;

// Builds a hex frame in a buffer pre-filled with 0x7f and keeps only the Count() bytes written. On
// failure it returns "error <code>" instead, so every case compares as one string and a refused
// frame shows its code.
std::string Hex(char letter, std::vector<uint32_t> values, bool wide, unsigned capacity = 544) {
    std::string frame(capacity, '\x7f');
    const LoaderResult n = quarbsl::BuildHexFrame(letter, values.data(), static_cast<unsigned>(values.size()),
                                                  wide, frame.data(), capacity);
    return n.Failed() ? "error " + std::to_string(n.Code()) : frame.substr(0, static_cast<size_t>(n.Count()));
}

// Works like Hex for a raw payload. The length is passed explicitly, so embedded NULs reach
// BuildTextFrame.
std::string Text(char letter, const std::string& payload, unsigned capacity = 544) {
    std::string frame(capacity, '\x7f');
    const LoaderResult n = quarbsl::BuildTextFrame(
        letter, payload.data(), static_cast<unsigned>(payload.size()), frame.data(), capacity);
    return n.Failed() ? "error " + std::to_string(n.Code()) : frame.substr(0, static_cast<size_t>(n.Count()));
}

// A frame is the letter, the payload, '.', four hex checksum digits and '\r'. The checksum is 46
// plus the letter and payload bytes: 'g' alone gives 46 + 103 = 149 = 0x95, and '@08000' gives 46
// + 64 + 56 + 4 * 48 = 358 = 0x166. Narrow hex fields take four digits and wide ones five.
TEST(LoaderFrameBytes, FramesAndChecksums) {
    const struct {
        std::string frame;
        std::string expected;
    } cases[] = {
        {Text('g', ""), "g.0095\r"},
        {Text('@', "08000"), "@08000.0166\r"},
        {Hex('@', {0x8000}, false), "@8000.0136\r"},
        {Hex('X', {0x1000}, false), "X1000.0147\r"},
        {Hex('X', {0x1000}, true), "X01000.0177\r"},
        {Hex('E', {0xFA00, 0x1F}, false), "EFA00001F.0231\r"},
        {Hex('E', {}, false), "E.0073\r"},
        // Bytes count as signed values: 46 + 'W' - 61, and a sum below zero wraps.
        {Text('W', "\xC3"), "W\xC3.0048\r"},
        {Text('W', std::string(3, '\x80')), "W\x80\x80\x80.FF04\r"},
        // A NUL in the payload is carried as it is.
        {Text('W', std::string("A\0B", 3)), std::string("W\x41\x00\x42.0108\r", 10)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected);
    // With no bytes, only the base of 46 remains.
    EXPECT_EQ(quarbsl::FrameChecksum("", 0), 0x2Eu);
    // 700 bytes of 127 sum to 46 + 88900 = 88946, so the sum is reduced modulo 0xFFFF. The same
    // rule turns the three 0x80 bytes above (46 + 87 - 384 = -251) into 65535 - 251 = 0xFF04.
    EXPECT_EQ(quarbsl::FrameChecksum(std::string(700, '\x7f').data(), 700), (46u + 700u * 127u) % 0xFFFFu);
}

// The capacity must hold the whole frame plus a NUL, or -11 comes back and nothing partial is
// kept. Eight 'A's make 1 + 8 + 6 = 15 bytes and fit in 16; nine make 16 and do not.
TEST(LoaderFrameBytes, FramesThatWouldNotFitAreRefusedWhole) {
    EXPECT_EQ(Text('W', std::string(8, 'A'), 16), "W" + std::string(8, 'A') + ".028D\r");  // 15 bytes and NUL
    EXPECT_EQ(Text('W', std::string(9, 'A'), 16), "error -11");
    // Two narrow values take 1 + 8 + 6 = 15 bytes. As wide fields they need 17 and are refused.
    EXPECT_EQ(Hex('X', {1, 2}, false, 16), "X00010002.0209\r");
    EXPECT_EQ(Hex('X', {1, 2}, true, 16), "error -11");
    EXPECT_EQ(Hex('X', {0x123456}, false, 16), "X123456.01BB\r");  // wider values keep every digit
    // Even an empty 'g' frame needs its 7 bytes plus the NUL.
    EXPECT_EQ(Text('g', "", 7), "error -11");
}

TEST(LoaderReplyBytes, RepliesAreClassifiedPerForm) {
    std::vector<LoaderReplyCase> cases = LoaderReplyCases();
    cases.push_back({std::string("\0\0ERROR", 7), LoaderFailure::kRefused,
                     LoaderFailure::kRefused});  // no line end: what came is still judged
    for (const auto& c : cases) {
        const auto n = static_cast<unsigned>(c.reply.size());
        // The same bytes are classified with the last argument false and then true, and checked
        // against hexResult and textResult in turn.
        EXPECT_EQ(quarbsl::ClassifyReply(c.reply.data(), n, false), c.hexResult) << c.reply;
        EXPECT_EQ(quarbsl::ClassifyReply(c.reply.data(), n, true), c.textResult) << c.reply;
    }
}

// Each reply goes to both the start and the probe classifier, which can read one answer
// differently. An empty reply, for example, is Silent at start but kNoAnswer as a probe.
TEST(LoaderReplyBytes, StartProbeAndVersionReplies) {
    const struct {
        std::string reply;
        StartReply start;
        LoaderFailure probe;
    } cases[] = {
        {"ERROR ?\r", StartReply::Error, LoaderFailure::kActive},
        {"QuarBSL MISSING?\r", StartReply::Missing, LoaderFailure::kActive},
        {"boot KRAW?\r", StartReply::AlreadyActive, LoaderFailure::kActive},
        {"", StartReply::Silent, LoaderFailure::kNoAnswer},
        {"OK\r", StartReply::Started, LoaderFailure::kNoAnswer},
        {"\r\n$", StartReply::Started, LoaderFailure::kWaiting},
        {"$?", StartReply::AlreadyActive, LoaderFailure::kActive},
        {"hello\r", StartReply::Unclear, LoaderFailure::kNoAnswer},
        {std::string("\0\0\0", 3), StartReply::Unclear, LoaderFailure::kNoAnswer},
    };
    for (const auto& c : cases) {
        const auto n = static_cast<unsigned>(c.reply.size());
        EXPECT_EQ(quarbsl::ClassifyStartReply(c.reply.data(), n), c.start) << c.reply;
        EXPECT_EQ(quarbsl::ClassifyProbeReply(c.reply.data(), n), c.probe) << c.reply;
    }

    // A version is accepted only as '+' followed directly by decimal digits, with the closing '+'
    // optional. A leading space, sign, letter or embedded NUL rejects it.
    const struct {
        std::string reply;
        bool parsed;
        int version;
    } versions[] = {
        {"+12+\r", true, 12},
        {"+3", true, 3},
        {"+x+", false, 0},
        {"12+", false, 0},
        // A sign or a number beyond an int is no version: it would pass for a failure or overflow.
        {"+-5+", false, 0},
        {"+99999999999+", false, 0},
        {"+ 7+", false, 0},
        {std::string("+\0"
                     "5+",
                     4),
         false, 0},
        {"", false, 0},
    };
    for (const auto& v : versions) {
        // The output starts at 0 and every rejected reply expects it still 0 afterwards, so a
        // failed parse must leave it at zero.
        int version = 0;
        EXPECT_EQ(
            quarbsl::ParseLoaderVersion(v.reply.data(), static_cast<unsigned>(v.reply.size()), &version),
            v.parsed)
            << v.reply;
        EXPECT_EQ(version, v.version) << v.reply;
    }
}

// A port failure leaves the loader under the loader's name for it with the
// port's number: the log lines and messages above show that number.
TEST(LoaderResults, PortFailuresPassThroughWithTheirNumbers) {
    // Every listed port failure must come out failed and carry CodeOf its own value.
    const SerialFailure port[] = {SerialFailure::kOther,       SerialFailure::kNoSuchPort,
                                  SerialFailure::kBusy,        SerialFailure::kPermission,
                                  SerialFailure::kNotSerial,   SerialFailure::kIo,
                                  SerialFailure::kNeverOpened, SerialFailure::kMissingArgument,
                                  SerialFailure::kOutOfRange,  SerialFailure::kPortClosed};
    for (SerialFailure f : port) {
        const LoaderResult r = LoaderResultOf(SerialResult(f));
        EXPECT_TRUE(r.Failed());
        EXPECT_EQ(r.Code(), CodeOf(f));
    }
    // These two port failures also compare equal to the loader's own names for them.
    EXPECT_EQ(LoaderResultOf(SerialFailure::kPortClosed), LoaderFailure::kPortClosed);
    EXPECT_EQ(LoaderResultOf(SerialFailure::kIo), LoaderFailure::kPortIo);
    // Successful port counts pass through unchanged, zero included.
    EXPECT_EQ(LoaderResultOf(SerialResult::Value(7)), LoaderResult::Value(7));
    EXPECT_EQ(LoaderResultOf(SerialResult::Value(0)), LoaderResult::Value(0));
}

}  // namespace
