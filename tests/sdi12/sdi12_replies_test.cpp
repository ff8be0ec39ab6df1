// SDI-12 sensor replies read as values, from bytes alone.
#include "sdi12/sdi12_replies.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each reply is parsed from its bytes and count. In the first, '0' is the address, "13" follows,
// then an 8-character maker and a 6-character model, so the next three digits give version 406;
// the kept text runs from the maker to just before CR LF. A sign, no digits or an empty reply give
// version 0.
TEST(SDI12Replies, Identification) {
    const struct {
        std::string reply;
        char address;
        std::string info;
        uint32_t version;
    } cases[] = {
        // address, "13", maker (8), model (6), version (3), the rest; the text
        // kept starts with the maker
        {"013QUARNEL K7W   406X1234\r\n", '0', "QUARNEL K7W   406X1234", 406},
        {"014QUARNEL BR-MV 12\r\n", '0', "QUARNEL BR-MV 12", 12},
        {"a13QUARNEL ORB62 \r\n", 'a', "QUARNEL ORB62 ", 0},        // no version digits
        {"013QUARNELORBIS6212", '0', "QUARNELORBIS6212", 12},       // no line end: two digits
        {"013QUARNEL ORB62 -12\r\n", '0', "QUARNEL ORB62 -12", 0},  // a sign is no version
        {"01", '0', "", 0},
        {"", '\0', "", 0},
        {std::string("013QUARNEL\0"
                     "ORB62 406\r\n",
                     21),
         '0', "QUARNEL", 406},                                                // a NUL ends the text only
        {"0" + std::string(60, 'x') + "\r\n", '0', std::string(36, 'x'), 0},  // 36 characters kept
    };
    for (const auto& c : cases) {
        // The count is passed because a reply may hold a NUL: in the 21-byte case version 406 is
        // still read past it, while the kept text stops there.
        const sdi12::IdentReply ident =
            sdi12::ParseIdentReply(c.reply.c_str(), static_cast<unsigned>(c.reply.size()));
        EXPECT_EQ(ident.address, c.address) << c.reply;
        EXPECT_EQ(std::string(ident.info), c.info) << c.reply;
        EXPECT_EQ(ident.version, c.version) << c.reply;
    }
}

TEST(SDI12Replies, ValuesSerialNumbersAndTypes) {
    const struct {
        std::string reply;
        bool whole;
        std::string value;
        bool refused;
    } values[] = {
        {"0 1 2.5 3\r\n", true, "1 2.5 3", false},  // exactly the seven characters the destination holds
        {"0a 1 1.4724 2.0\r\n", false, "a 1 1.4", false},  // longer: its beginning only, and said so
        {"0 1234567", true, "1234567", false},             // no line end: the reply's end ends it
        {"", true, "", false},
        {"0ERROR\r\n", true, "ERROR", true},
        {"0 ERROR\r\n", true, "ERROR", true},
        {"0 ERRORS\r\n", true, "ERRORS", false},
        {"0 1 ERROR\r\n", true, "1 ERROR", false},
    };
    for (const auto& c : values) {
        // Eight bytes hold seven characters and the terminator, so "1 2.5 3" fits whole, while "a
        // 1 1.4724 2.0" keeps "a 1 1.4" and ReplyValue returns false.
        char value[8];
        EXPECT_EQ(sdi12::ReplyValue(value, sizeof value, c.reply.c_str()), c.whole) << c.reply;
        EXPECT_STREQ(value, c.value.c_str());
        // Only a bare ERROR after the address, past one optional blank, counts as refused.
        EXPECT_EQ(sdi12::RefusedReply(c.reply.c_str()), c.refused) << c.reply;
    }

    // The identification carries the serial number behind the version.
    const struct {
        std::string reply;
        std::string serial;
    } idents[] = {
        {"313QUARNEL OB62  4060755501\r\n", "0755501"}, {"313QUARNEL OB62  406\r\n", ""}, {"313QUARNEL", ""}};
    for (const auto& c : idents) {
        // Preset to "x", so an expected "" shows IdentSerial empties the destination; the digits
        // after version 406 give "0755501".
        char serial[32] = "x";
        sdi12::IdentSerial(c.reply.c_str(), static_cast<unsigned>(c.reply.size()), serial, sizeof serial);
        EXPECT_EQ(std::string(serial), c.serial) << c.reply;
    }

    const struct {
        std::string reply;
        bool found;
        std::string serial;
    } serials[] = {
        {"0 QS-100234\r\n", true, "QS-100234"},
        {"0QS7\r\n", true, "QS7"},
        {"0\r\n", false, ""},
        {"0", false, ""},
        {std::string("\0A7\r", 4), true, "A7"},
    };
    // The address byte and a leading blank are dropped and CR ends the serial; nothing left gives
    // false. The NUL address is read past because the length is given.
    for (const auto& c : serials) {
        char serial[32] = {};
        EXPECT_EQ(sdi12::ParseSerialReply(c.reply.c_str(), static_cast<unsigned>(c.reply.size()), serial,
                                          sizeof serial),
                  c.found)
            << c.reply;
        EXPECT_EQ(std::string(serial), c.serial) << c.reply;
    }

    const struct {
        std::string reply;
        bool found;
        bool numeric;
        int type;
    } types[] = {
        {"0 122\r\n", true, true, 122},  {"0122\r\n", true, true, 122}, {"0 9\r\n", true, true, 9},
        {"0 1234\r\n", true, true, 123},  // three characters at most
        {"0 999\r\n", true, true, 231},   // wraps to a byte
        {"0 W\r\n", true, false, 'W'},   {"0\r\n", false, false, 0},    {"", false, false, 0},
    };
    // At most three characters are read as a number kept in a byte: "1234" gives 123, and 999
    // wraps to 999 - 3 × 256 = 231. A non-digit gives its character code with numeric false.
    for (const auto& c : types) {
        const sdi12::TypeReply t = sdi12::ParseTypeReply(c.reply.c_str());
        EXPECT_EQ(t.found, c.found) << c.reply;
        EXPECT_EQ(t.numeric, c.numeric) << c.reply;
        EXPECT_EQ(t.type, c.type) << c.reply;
    }
    EXPECT_EQ(sdi12::TypeFromModel("13QUARNEL K7W   406"), 122);
    EXPECT_EQ(sdi12::TypeFromModel("13QUARNELBR-TX 406"), 127);
    EXPECT_EQ(sdi12::TypeFromModel("13QUARNELK7W406"), 0);
}

TEST(SDI12Replies, CalibrationMinusOnesAndFirmwareCheck) {
    const struct {
        std::string before;
        bool changed;
        std::string after;
    } cases[] = {
        {"0 -1 2 -1\r\n", true, "0 +0 2 +0\r\n"},
        {"0 -10 -1.5 -1x\r\n", false, "0 -10 -1.5 -1x\r\n"},
        {"0 1 2\r\n", false, "0 1 2\r\n"},
        {"-1", false, "-1"},  // at the very end: no blank or CR behind it
    };
    // Each "-1" standing alone before a blank or CR becomes "+0" in place, keeping the length;
    // "-10", "-1.5", "-1x" and a final "-1" stay.
    for (const auto& c : cases) {
        std::string text = c.before;
        EXPECT_EQ(sdi12::ReplaceMinusOnes(text.data()), c.changed) << c.before;
        EXPECT_EQ(text, c.after);
    }
    // The word after "Code" decides: Good, Corrupt, or none at all.
    EXPECT_EQ(sdi12::ClassifyCheckReply("0 Code Good\r\n"), SDIResult::Done());
    EXPECT_EQ(sdi12::ClassifyCheckReply("0 Code Corrupt\r\n"), SDIFailure::kCorruptCode);
    EXPECT_EQ(sdi12::ClassifyCheckReply("0 Code\r\n"), SDIFailure::kNoVerdict);
}

}  // namespace
