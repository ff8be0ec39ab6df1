// Loader frames and replies as bytes, without a line.
#include "bsl/bslframe.h"
#include "loader_reply_cases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using quarbsl::StartReply;

std::string Hex(char letter, std::vector<uint32_t> values, bool wide, unsigned capacity = 544) {
    std::string frame(capacity, '\x7f');
    int n = quarbsl::BuildHexFrame(letter, values.data(), static_cast<unsigned>(values.size()), wide,
                                   frame.data(), capacity);
    return n < 0 ? "error " + std::to_string(n) : frame.substr(0, static_cast<size_t>(n));
}

std::string Text(char letter, const std::string& payload, unsigned capacity = 544) {
    std::string frame(capacity, '\x7f');
    int n = quarbsl::BuildTextFrame(letter, payload.data(), static_cast<unsigned>(payload.size()),
                                    frame.data(), capacity);
    return n < 0 ? "error " + std::to_string(n) : frame.substr(0, static_cast<size_t>(n));
}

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
    EXPECT_EQ(quarbsl::FrameChecksum("", 0), 0x2Eu);
    EXPECT_EQ(quarbsl::FrameChecksum(std::string(700, '\x7f').data(), 700), (46u + 700u * 127u) % 0xFFFFu);
}

TEST(LoaderFrameBytes, FramesThatWouldNotFitAreRefusedWhole) {
    EXPECT_EQ(Text('W', std::string(8, 'A'), 16), "W" + std::string(8, 'A') + ".028D\r");  // 15 bytes and NUL
    EXPECT_EQ(Text('W', std::string(9, 'A'), 16), "error -11");
    EXPECT_EQ(Hex('X', {1, 2}, false, 16), "X00010002.0209\r");
    EXPECT_EQ(Hex('X', {1, 2}, true, 16), "error -11");
    EXPECT_EQ(Hex('X', {0x123456}, false, 16), "X123456.01BB\r");  // wider values keep every digit
    EXPECT_EQ(Text('g', "", 7), "error -11");
}

TEST(LoaderReplyBytes, RepliesAreClassifiedPerForm) {
    std::vector<LoaderReplyCase> cases = LoaderReplyCases();
    cases.push_back(
        {std::string("\0\0ERROR", 7), kBSLRefused, kBSLRefused});  // no line end: what came is still judged
    for (const auto& c : cases) {
        const auto n = static_cast<unsigned>(c.reply.size());
        EXPECT_EQ(quarbsl::ClassifyReply(c.reply.data(), n, false), c.hexResult) << c.reply;
        EXPECT_EQ(quarbsl::ClassifyReply(c.reply.data(), n, true), c.textResult) << c.reply;
    }
}

TEST(LoaderReplyBytes, StartProbeAndVersionReplies) {
    const struct {
        std::string reply;
        StartReply start;
        int probe;
    } cases[] = {
        {"ERROR ?\r", StartReply::Error, kBSLActive},
        {"QuarBSL MISSING?\r", StartReply::Missing, kBSLActive},
        {"boot KRAW?\r", StartReply::AlreadyActive, kBSLActive},
        {"", StartReply::Silent, kBSLNoAnswer},
        {"OK\r", StartReply::Started, kBSLNoAnswer},
        {"\r\n$", StartReply::Started, kBSLWaiting},
        {"$?", StartReply::AlreadyActive, kBSLActive},
        {"hello\r", StartReply::Unclear, kBSLNoAnswer},
        {std::string("\0\0\0", 3), StartReply::Unclear, kBSLNoAnswer},
    };
    for (const auto& c : cases) {
        const auto n = static_cast<unsigned>(c.reply.size());
        EXPECT_EQ(quarbsl::ClassifyStartReply(c.reply.data(), n), c.start) << c.reply;
        EXPECT_EQ(quarbsl::ClassifyProbeReply(c.reply.data(), n), c.probe) << c.reply;
    }

    const struct {
        std::string reply;
        bool parsed;
        int version;
    } versions[] = {
        {"+12+\r", true, 12},
        {"+3", true, 3},
        {"+x+", false, 0},
        {"12+", false, 0},
        {std::string("+\0"
                     "5+",
                     4),
         false, 0},
        {"", false, 0},
    };
    for (const auto& v : versions) {
        int version = 0;
        EXPECT_EQ(
            quarbsl::ParseLoaderVersion(v.reply.data(), static_cast<unsigned>(v.reply.size()), &version),
            v.parsed)
            << v.reply;
        EXPECT_EQ(version, v.version) << v.reply;
    }
}

}  // namespace
