// TI-Text conversion and file-name analysis.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/firmware_image.h"
#include "image/image_result.h"
#include "image/image_test_util.h"

namespace {

constexpr ImageResult kValid = ImageResult::Done();
constexpr ImageResult kInvalid = ImageFailure::kNotTIText;

struct Converted {
    ImageResult result;
    std::string text;
    std::vector<uint32_t> vectors;
    TITextDetail detail;
};

// Converts the way the file reader does: a first call into a buffer the size of the input, then,
// when the reported size leaves no room for the NUL, a second call into a buffer of exactly needed
// + 1.
Converted Convert(const std::string& in) {
    // An output buffer as large as the input, as the file reader uses.
    std::vector<char> out(in.size() + 1, 'x');
    std::size_t needed = 0;
    uint32_t v[kVectorCount];
    // 0xDEAD fills the vectors so a test can see whether a failed conversion wrote any of them.
    std::fill(std::begin(v), std::end(v), 0xDEADu);
    TITextDetail detail;
    ImageResult r = ConvertTIText(in.data(), in.size(), out.data(), out.size(), &needed, v, &detail);
    // needed excludes the NUL, so needed equal to the buffer size is already one byte too many.
    if (r == kValid && needed >= out.size()) {
        out.assign(needed + 1, 'x');
        r = ConvertTIText(in.data(), in.size(), out.data(), out.size(), &needed, v, &detail);
    }
    Converted c{r, std::string(out.data()), std::vector<uint32_t>(std::begin(v), std::end(v)), detail};
    if (r == kValid) {
        EXPECT_EQ(needed, c.text.size());
    }
    return c;
}

// The smallest vector record, added because a file without one is refused.
const std::string kVec = "@FFE0\n00 00\n";

struct ConversionCase {
    const char* what;
    std::string input;
    ImageResult result;
    const char* text;  // expected image text when the result is kValid
};

TEST(TITextConversion, RecordsToImageText) {
    // Worked cases: a lone last byte is completed with FF as the high byte, so 0F 12 56 gives 120F
    // and then FF56; records starting at 0xFA00 to 0xFDFE are dropped whole, while 0xF9FF and
    // 0xFDFF are kept; an empty data record keeps its header; and a file of vectors only gives an
    // empty text.
    const ConversionCase cases[] = {
        {"basic words", "@8000\n0F 12 0E 12\n" + kVec + "q\n", kValid, "@08000120F120E"},
        {"no blanks", "@8000\n0F120E12\n" + kVec + "q", kValid, "@08000120F120E"},
        {"blank lines and CRLF", "@8000\r\n\r\n0F 12\r\n\r\n0E 12\r\n" + kVec + "q\r\n", kValid,
         "@08000120F120E"},
        {"lower-case digits", "@8000\n0f 12 0e ab\n" + kVec + "q", kValid, "@08000120FAB0E"},
        {"tabs and trailing blanks", "@8000 \t\r\n\t0F\t12  0E 12 \t\n" + kVec + "q \r\n\r\n", kValid,
         "@08000120F120E"},
        {"lower-case address", "@fe00\n01 02\n" + kVec + "q", kValid, "@0FE000201"},
        {"leftover byte", "@8000\n0F 12 56\n" + kVec + "q", kValid, "@08000120FFF56"},
        {"20-bit address", "@10000\n34 12\n" + kVec + "q", kValid, "@100001234"},
        {"two records", "@1100\n01 02\n@8000\n03 04\n" + kVec + "q", kValid, "@011000201@080000403"},
        {"device range skipped", "@FC00\n01 02\n@FA00\n03 04\n@FDFE\n05 06\n" + kVec + "q", kValid, ""},
        {"FDFF is converted", "@FDFF\n01 02\n" + kVec + "q", kValid, "@0FDFF0201"},
        {"F9FF is converted", "@F9FF\n01 02\n" + kVec + "q", kValid, "@0F9FF0201"},
        {"vectors only", kVec + "q", kValid, ""},
        {"empty data record", "@8000\n@FFE0\n00 00\nq", kValid, "@08000"},
        {"no vector record", "@8000\n0F 12\nq", kInvalid, nullptr},
        {"no leading @", "\n@8000\n0F 12\n" + kVec + "q", kInvalid, nullptr},
        {"no q", "@8000\n0F 12\n" + kVec, kInvalid, nullptr},
        {"record without address", "@8000\n0F 12\n@\n00 00\n" + kVec + "q", kInvalid, nullptr},
        {"address on the next line", "@\n8000 0F 12\n" + kVec + "q", kInvalid, nullptr},
        {"record without line feed", "@8000 0F 12 " + kVec + "q", kInvalid, nullptr},
        {"vector record without line feed", "@8000\n0F 12\n@FFE0 00 00 q", kInvalid, nullptr},
        {"incomplete vector group", "@8000\n0F 12\n@FFE0\n00 00 11\nq", kInvalid, nullptr},
        {"address beyond 20 bits", "@100000\n01 02\n" + kVec + "q", kInvalid, nullptr},
        {"huge address", "@FFFFFFFFFFFFFFFF8000\n01 02\n" + kVec + "q", kInvalid, nullptr},
        {"empty input", "", kInvalid, nullptr},
        {"just q", "q", kInvalid, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Converted got = Convert(c.input);
        EXPECT_EQ(got.result, c.result);
        if (c.result == kValid) {
            EXPECT_EQ(got.text, c.text);
        } else {
            EXPECT_EQ(got.vectors, std::vector<uint32_t>(kVectorCount, 0xDEADu))
                << "vectors touched on failure";
        }
    }
}

// A damaged file is refused with the place of the fault, never read on with
// every later byte shifted.
TEST(TITextConversion, DamagedTextNamesLineAndColumn) {
    struct Case {
        const char* what;
        std::string input;
        unsigned line, column;
        const char* says;
    };
    const Case cases[] = {
        {"digit turned into G", "@8000\n0F 12\n0E 1G 34\n" + kVec + "q\n", 3, 5,
         "'G' is not a hexadecimal digit"},
        {"digit dropped", "@8000\n0F 12\n0E 2 34\n" + kVec + "q\n", 3, 4, "an odd number of digits (1)"},
        {"digit dropped, no blanks", "@8000\n0F120E1234\n0E1\n" + kVec + "q\n", 3, 1,
         "an odd number of digits (3)"},
        {"NUL byte in data", std::string("@8000\n0F 1\0 34\n", 15) + kVec + "q\n", 2, 5,
         "the byte 0x00 is not a hexadecimal digit"},
        {"stray line", "@8000\n0F 12\nxyz\n" + kVec + "q\n", 3, 1, "neither an address"},
        {"data after q", "@8000\n0F 12\n" + kVec + "q\n@9000\n11 22\n", 6, 1,
         "text after the closing \"q\" line"},
        {"q with more", "@8000\n0F 12\n" + kVec + "quit\n", 5, 2, "'u' after \"q\""},
        {"q inside data", "@8000\n0F 12 q\n" + kVec + "q\n", 2, 7, "'q' is not a hexadecimal digit"},
        {"letter in the address", "@8G00\n0F 12\n" + kVec + "q\n", 1, 3, "'G' in the address line"},
        {"address without digits", "@8000\n0F 12\n@\n00 00\n" + kVec + "q", 3, 2,
         "an \"@\" without an address"},
        {"address of six digits", "@100000\n01 02\n" + kVec + "q", 1, 7, "more than five hexadecimal digits"},
        {"no q", "@8000\n0F 12\n" + kVec, 4, 0, "ends without the closing \"q\" line"},
        {"no leading @", "\n@8000\n0F 12\n" + kVec + "q", 1, 1, "does not begin with an address line"},
        {"odd vector bytes", "@8000\n0F 12\n@FFE0\n00 11 22\nq\n", 3, 1,
         "the vector record has an odd number of bytes"},
        {"vector past FFFE", "@8000\n0F 12\n@FFFC\n00 11 22 33\n44 55\nq\n", 5, 1,
         "vector words past 0xFFFE"},
        {"no vectors", "@8000\n0F 12\nq\n", 0, 0, "no interrupt vectors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Converted got = Convert(c.input);
        ASSERT_EQ(got.result, kInvalid);
        EXPECT_EQ(got.detail.line, c.line);
        EXPECT_EQ(got.detail.column, c.column);
        EXPECT_NE(got.detail.what.find(c.says), std::string::npos) << got.detail.what;
        EXPECT_EQ(got.vectors, std::vector<uint32_t>(kVectorCount, 0xDEADu)) << "vectors touched on failure";
    }
}

TEST(TITextConversion, VectorRecords) {
    struct Case {
        const char* what;
        std::string record;
        ImageResult result;
        std::vector<std::pair<int, uint32_t>> set;  // index, word; all others 0xFFFF
    };
    // Fifteen words 0x8000 to 0x800E, each byte pair written low byte first, fill vectors 0 to 14,
    // so vector 15 is neither set nor given.
    std::string fifteen = "@FFE0\n";
    for (int i = 0; i < 15; ++i) {
        char b[8];
        std::snprintf(b, sizeof b, "%02X 80 ", i);
        fifteen += b;
    }
    fifteen += "\n";
    // Seventeen words from 0xFFE0 put the last one at 0x10000, past the table.
    std::string seventeen = "@FFE0\n";
    for (int i = 0; i < 17; ++i) seventeen += "11 22 ";
    seventeen += "\n";
    std::vector<std::pair<int, uint32_t>> fifteenSet;
    for (int i = 0; i < 15; ++i) fifteenSet.push_back({i, 0x8000u + i});
    // A record at the odd address 0xFFE3 fills the word at 0xFFE2, vector 1; 0xFFFC is vector 14,
    // so the second record of "two vector records" sets vectors 14 and 15.
    const Case cases[] = {
        {"byte pair order", "@FFE0\n0F 12 FF 3F\n", kValid, {{0, 0x120F}, {1, 0x3FFF}}},
        {"fifteen words leave the reset vector", fifteen, kValid, fifteenSet},
        {"reset vector alone", "@FFFE\n28 81\n", kValid, {{15, 0x8128}}},
        {"record at an odd address", "@FFE3\n22 81\n", kValid, {{1, 0x8122}}},
        {"two vector records", "@FFE0\n01 00\n@FFFC\n02 00 03 00\n", kValid, {{0, 1}, {14, 2}, {15, 3}}},
        {"word past FFFE", "@FFFE\n28 81 00 00\n", kInvalid, {}},
        {"seventeen words", seventeen, kInvalid, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Converted got = Convert("@8000\n01 02\n" + c.record + "q\n");
        ASSERT_EQ(got.result, c.result);
        if (c.result != kValid) continue;
        std::vector<uint32_t> want(kVectorCount, 0xFFFF);
        unsigned given = 0;
        for (auto [i, w] : c.set) {
            want[i] = w;
            // The expected mask has bit i for each vector set, for example 0xC001 in the
            // two-record case.
            given |= 1u << i;
        }
        EXPECT_EQ(got.vectors, want);
        EXPECT_EQ(got.detail.vectorsGiven, given);
        // Vector records never add to the text; the data record 01 02 at 0x8000 stays the only
        // one.
        EXPECT_EQ(got.text, "@080000201");
    }
}

TEST(TITextConversion, NeverWritesPastTheOutputBuffer) {
    // Short records give more text than the file has bytes.
    std::string in;
    std::string want;
    // Each record of nine characters ("@8000", "5A" and two line feeds) becomes ten, "@08000FF5A",
    // so the 462-character file gives 500 characters of text.
    for (int i = 0; i < 50; ++i) {
        char rec[32];
        std::snprintf(rec, sizeof rec, "@%X\n5A\n", 0x8000 + 4 * i);
        in += rec;
        std::snprintf(rec, sizeof rec, "@%05XFF5A", 0x8000 + 4 * i);
        want += rec;
    }
    in += "@FFE0\n0000\nq";
    ASSERT_GT(want.size(), in.size());

    // Capacity 0 passes a null buffer and only asks for the size; 1 leaves room for the NUL alone;
    // 7 ends the text after the first header; in.size() + 1 is what the file reader tries first.
    // Sixteen '#' bytes beyond the capacity catch any write past it.
    for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{7}, in.size() + 1}) {
        SCOPED_TRACE(cap);
        std::vector<char> out(cap + 16, '#');
        std::size_t needed = 0;
        uint32_t v[kVectorCount];
        ASSERT_EQ(ConvertTIText(in.data(), in.size(), cap ? out.data() : nullptr, cap, &needed, v), kValid);
        EXPECT_EQ(needed, want.size());
        for (std::size_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], '#') << "byte " << i << " written";
        if (cap > 0) {
            // The text is cut to cap - 1 characters and terminated: with cap 7 the NUL is at index
            // 6, after "@08000".
            EXPECT_EQ(out[std::min(cap - 1, want.size())], '\0');
            EXPECT_EQ(std::string(out.data()), want.substr(0, cap - 1));
        }
    }
    // Convert's second pass gives the whole 500 characters.
    EXPECT_EQ(Convert(in).text, want);
}

// Data written by srec_cat from random blocks must give the image text and
// vectors that the byte-pair rules give.
TEST(TITextConversion, MatchesFilesWrittenBySrecCat) {
    const std::string srecCat = QUARBSL_SREC_CAT;
    if (srecCat.empty() || srecCat.find("NOTFOUND") != std::string::npos)
        GTEST_SKIP() << "srec_cat is not installed";
    TempDir dir;
    // A fixed seed makes every run draw the same twelve rounds, so a failure can be repeated.
    std::mt19937 rng(20240611);

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        struct Block {
            uint32_t address;
            std::string bytes;
        };
        std::vector<Block> blocks;
        // Slots far enough apart to leave gaps (srec_cat joins adjacent
        // data into one record); each gives an even or an odd start.
        struct Slot {
            uint32_t address, maxBytes;
        };
        // Each slot ends before the next one starts, even at 700 bytes and an odd start; the
        // 0xFE00 slot holds at most 0x1BE bytes, so its last byte, at most 0xFFBE, stays below the
        // vector table at 0xFFE0. The 0xFB00 slot starts inside the range the converter drops.
        std::vector<Slot> slots = {{0x1100, 700},  {0x2000, 700}, {0x8000, 700},   {0xC000, 700},
                                   {0xF000, 700},  {0xFB00, 700}, {0xFE00, 0x1BE}, {0x10002, 700},
                                   {0x24400, 700}, {0xF0000, 700}};
        // Shuffling and then taking the first count slots gives one to five blocks, never two in
        // one slot.
        std::shuffle(slots.begin(), slots.end(), rng);
        const int count = 1 + static_cast<int>(rng() % 5);
        for (int b = 0; b < count; ++b) {
            std::string bytes(1 + rng() % slots[b].maxBytes, '\0');
            for (char& c : bytes) c = static_cast<char>(rng());
            blocks.push_back({slots[b].address + static_cast<uint32_t>(rng() % 2), bytes});
        }
        const unsigned firstVector = rng() % 16;
        // The vector words run from firstVector up to vector 15 at most: firstVector 15 allows one
        // word, at 0xFFFE.
        const unsigned vectorWords = 1 + rng() % (16 - firstVector);
        std::string vbytes(2 * vectorWords, '\0');
        for (char& c : vbytes) c = static_cast<char>(rng());

        std::string cmd = ShellQuote(srecCat);
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const std::string bin = dir.File("b" + std::to_string(b) + ".bin");
            WriteFile(bin, blocks[b].bytes);
            char off[32];
            std::snprintf(off, sizeof off, "0x%X", static_cast<unsigned>(blocks[b].address));
            cmd += " " + ShellQuote(bin) + " -binary -offset " + off;
        }
        WriteFile(dir.File("v.bin"), vbytes);
        char voff[32];
        std::snprintf(voff, sizeof voff, "0x%X", 0xFFE0 + 2 * firstVector);
        cmd += " " + ShellQuote(dir.File("v.bin")) + " -binary -offset " + voff;
        const std::string txt = dir.File("image.txt");
        cmd += " -o " + ShellQuote(txt) + " -ti_txt";
        ASSERT_TRUE(RunCommand(cmd)) << cmd;

        // Expected: blocks in address order, the device range left out, each
        // byte pair as one word written high byte first, a lone last byte
        // completed with FF.
        std::sort(blocks.begin(), blocks.end(), [](auto& a, auto& b) { return a.address < b.address; });
        std::string want;
        for (const auto& b : blocks) {
            // A block is left out by its start address, as the converter drops a record starting
            // in 0xFA00 to 0xFDFE.
            if (b.address >= 0xFA00 && b.address <= 0xFDFE) continue;
            char h[16];
            std::snprintf(h, sizeof h, "@%05X", static_cast<unsigned>(b.address));
            want += h;
            for (std::size_t i = 0; i < b.bytes.size(); i += 2) {
                const unsigned lo = static_cast<unsigned char>(b.bytes[i]);
                const unsigned hi =
                    i + 1 < b.bytes.size() ? static_cast<unsigned char>(b.bytes[i + 1]) : 0xFF;
                char w[8];
                std::snprintf(w, sizeof w, "%02X%02X", hi, lo);
                want += w;
            }
        }
        std::vector<uint32_t> wantVectors(kVectorCount, 0xFFFF);
        // Vector words are read low byte first from the file, so bytes 28 81 give 0x8128.
        for (unsigned i = 0; i < vectorWords; ++i)
            wantVectors[firstVector + i] = static_cast<unsigned char>(vbytes[2 * i]) |
                                           static_cast<unsigned char>(vbytes[2 * i + 1]) << 8;

        Converted got = Convert(ReadFile(txt));
        ASSERT_EQ(got.result, kValid);
        EXPECT_EQ(got.text, want);
        EXPECT_EQ(got.vectors, wantVectors);
    }
}

TEST(FirmwareFileName, LabelTypeAndVersion) {
    struct Case {
        const char* path;
        const char* label;
        int type;  // expected device type, starting from 10
        int version;
    };
    // Worked cases: a hyphen between digits becomes a dot in the label, so "3-02" gives 302; only
    // the final path component counts, and a path ending in '/' gives an empty label; the label is
    // cut at ".txt" even when ".bak" follows; a version too large for an int is stored as
    // 2147483647; and a name without a known key keeps the type passed in.
    const Case cases[] = {
        {"LumoZ-R 3-02.txt", "LumoZ-R 3.02", 3, 302},
        {"Lumo 3.02.txt", "Lumo 3.02", 1, 302},
        {"K7W 2.10.txt", "K7W 2.10", 10, 210},
        {"k7v-1.05.txt", "k7v-1.05", 10, 105},
        {"fieldlet_1.00.txt", "fieldlet_1.00", 21, 0},
        {"SSIXOPT 2.31.txt", "SSIXOPT 2.31", 22, 231},
        {"brenna-tx 1.00.txt", "brenna-tx 1.00", 10, 100},  // key stops at the hyphen: "BRENNA"
        {"sbase 1.23.txt", "sbase 1.23", 20, 123},
        {"UNKNOWN 1.00.txt", "UNKNOWN 1.00", 10, 100},  // delimiters never match
        {"END 1.00.txt", "END 1.00", 10, 100},
        {"Mystery 9.99.txt", "Mystery 9.99", 10, 999},
        {"/srv/fw/SND 1.00/Cirro 2.05.txt", "Cirro 2.05", 18, 205},
        {"/srv/Lumo 1.00/", "", 10, 0},
        {"Lumo 1.00.TXT", "Lumo 1.00.TXT", 1, 100},  // only the exact ".txt" is cut
        {"Lumo 1.00.txt.bak", "Lumo 1.00", 1, 100},
        {"Lumo 12-3", "Lumo 12.3", 1, 123},
        {"Lumo-abc-", "Lumo-abc-", 1, 0},  // last hyphen not between digits
        {"Lumo 1-2 x-3", "Lumo 1-2 x-3", 1, 123},
        {"Lumo 99999999999999", "Lumo 99999999999999", 1, 2147483647},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char label[kImageLabelSize];
        // Filling the label with 'z' makes a missing terminator or a stale character show in the
        // comparison.
        std::memset(label, 'z', sizeof label);
        // type starts at 10 in every case, so 10 in the table means the name did not change it.
        uint8_t type = 10;
        int version = -1;
        AnalyseFirmwareFileName(c.path, label, &type, &version);
        EXPECT_STREQ(label, c.label);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(version, c.version);
    }

    const std::string longName = "Lumo " + std::string(70, '1') + ".txt";
    char label[kImageLabelSize];
    uint8_t type = 0;
    int version = 0;
    AnalyseFirmwareFileName(longName.c_str(), label, &type, &version);
    // The label keeps only the first 64 characters of the name, while the type still comes from
    // its key and the version still saturates.
    EXPECT_EQ(std::string(label), longName.substr(0, 64));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(version, 2147483647);  // eleven digits do not fit an int
}

}  // namespace
