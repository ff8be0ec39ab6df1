// The embedded image, loading TI-Text files into it, and the image dump.
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "diag/quarlog.h"
#include "image/embedded_image.h"
#include "image/firmware_image.h"
#include "image/image_result.h"
#include "image/image_test_util.h"

namespace {

// Sixteen words in vector-table order; the dump test expects the same words, eight per line, as
// its two vector lines.
const std::vector<uint32_t> kStandInVectors = {0x3FFF, 0x3FFF, 0x8000, 0x8122, 0x3FFF, 0x8122,
                                               0x8122, 0x8122, 0x8122, 0x8122, 0x8122, 0x3FFF,
                                               0x8122, 0x80DC, 0x8122, 0x8128};

std::vector<uint32_t> Vectors(const FirmwareImage& img) {
    return std::vector<uint32_t>(std::begin(img.vectors), std::end(img.vectors));
}

// Record headers and digit counts of an image text.
std::vector<std::pair<std::string, std::size_t>> Records(const char* text) {
    std::vector<std::pair<std::string, std::size_t>> out;
    // Takes each record as '@' plus exactly five address digits, then counts the hex digits up to
    // the next '@' or the end; for example "@08000120F120E" gives {"@08000", 8}.
    for (const char* p = text; *p;) {
        EXPECT_EQ(*p, '@');
        std::string header(p, 6);
        p += 6;
        std::size_t n = 0;
        for (; *p && *p != '@'; ++p, ++n)
            EXPECT_TRUE(std::strchr("0123456789ABCDEF", *p)) << "character " << int(*p);
        out.push_back({header, n});
    }
    return out;
}

// Captures every field a load can change, so one == tells whether a refused load left the image
// exactly as it was.
struct Snapshot {
    std::string label, text;
    int version;
    uint8_t type;
    unsigned length;
    std::vector<uint32_t> vectors;
    uint16_t vectorsGiven;
    std::string path;
    explicit Snapshot(const FirmwareImage& i)
        : label(i.imageLabel),
          text(i.imageText.c_str()),
          version(i.imageVersion),
          type(i.imageDeviceType),
          length(i.imageLength),
          vectors(Vectors(i)),
          vectorsGiven(i.vectorsGiven),
          path(i.imagePath) {}
    bool operator==(const Snapshot&) const = default;
};

// Every test gets its own temporary directory with a log file in it; LogText rereads that file on
// each call, so a test can note its size before a load and search only what the load appended.
class ImageTest : public ::testing::Test {
protected:
    TempDir dir;
    // Members are initialised in declaration order: dir must exist before logPath names a file in
    // it, and logPath must be set before the log opens it, so this order has to stay.
    std::string logPath = dir.File("log.txt");
    QuarLog log{logPath.c_str(), LogLevel::Detail, true};
    std::string LogText() { return ReadFile(logPath); }
};

// Runs only when the build embeds the default firmware file; the length 63442 is three
// six-character headers plus 62464 + 896 + 64 digits.
TEST_F(ImageTest, EmbeddedImageHasTheStandInFacts) {
    if (!QUARBSL_DEFAULT_FIRMWARE) GTEST_SKIP() << "this build embeds another firmware file";
    FirmwareImage img(&log);
    EXPECT_EQ(img.ConstructionResult(), ImageResult::Value(0));
    EXPECT_STREQ(img.imageLabel, "ORBIS62 4.06");
    EXPECT_EQ(img.imageDeviceType, 10);
    EXPECT_EQ(img.imageLength, 63442u);
    ASSERT_EQ(std::strlen(img.imageText.c_str()), 63442u);
    EXPECT_EQ(ImageTextChecksum(img.imageText.c_str(), img.imageLength), 3688124);
    using R = std::vector<std::pair<std::string, std::size_t>>;
    // The digit counts are twice the byte counts: 31232 bytes from 0x8000, which end just before
    // 0xFA00, 448 bytes from 0xFE00 and 32 from 0xFFC0.
    EXPECT_EQ(Records(img.imageText.c_str()), (R{{"@08000", 62464}, {"@0FE00", 896}, {"@0FFC0", 64}}));
    EXPECT_EQ(Vectors(img), kStandInVectors);

    // Plausible contents: no long runs of erased words.
    std::size_t erasedWords = 0;
    for (const char* p = std::strstr(img.imageText.c_str(), "FFFF"); p; p = std::strstr(p + 4, "FFFF"))
        ++erasedWords;
    EXPECT_LT(erasedWords, 20u);
}

TEST_F(ImageTest, EmbeddedImageIsWhatTheReaderMakesOfItsFile) {
    // The build and the run-time reader derive the same image.
    FirmwareImage img(&log);
    ASSERT_EQ(img.ConstructionResult(), ImageResult::Value(0));
    // Copied before the load, because a successful BSLLoadTIFile replaces imageText and the
    // vectors.
    const std::string embedded(img.imageText.c_str(), img.imageLength);
    const auto vectors = Vectors(img);
    if (!QUARBSL_DEFAULT_FIRMWARE) GTEST_SKIP() << "this build embeds another firmware file";
    // Reading the committed file at run time must give the same text, vectors, label, version and
    // device type that the build embedded; 406 is the version the reader takes from the digits of
    // the file name.
    ASSERT_EQ(img.BSLLoadTIFile(QUARBSL_STANDIN_FILE), ImageFileResult::Done());
    EXPECT_EQ(std::string(img.imageText.c_str()), embedded);
    EXPECT_EQ(Vectors(img), vectors);
    EXPECT_STREQ(img.imageLabel, "ORBIS62 4.06");
    EXPECT_EQ(img.imageVersion, 406);
    EXPECT_EQ(img.imageDeviceType, 10);
}

TEST_F(ImageTest, CommittedStandInIsWhatTheGeneratorWrites) {
    std::ifstream args(QUARBSL_STANDIN_ARGS_FILE);
    // The generator writes into the temporary directory under the committed file's name, so the
    // two files can be compared whole.
    std::string cmd = ShellQuote(QUARBSL_GEN_FIRMWARE) + " --out " + ShellQuote(dir.File("ORBIS62 4.06.txt"));
    // The arguments file holds one argument per line; blank lines are skipped and each argument is
    // quoted for the shell, so arguments with blanks or quotes stay single arguments.
    for (std::string a; std::getline(args, a);)
        if (!a.empty()) cmd += " " + ShellQuote(a);
    ASSERT_TRUE(RunCommand(cmd)) << cmd;
    EXPECT_TRUE(ReadFile(dir.File("ORBIS62 4.06.txt")) == ReadFile(QUARBSL_STANDIN_FILE))
        << "firmware/ORBIS62 4.06.txt differs from the generator's output; rebuild target regen-firmware";
}

TEST(EmbeddedImageCheck, AnyChangeToTheTextFails) {
    std::string text(embeddedText, embeddedLength);
    EXPECT_EQ(CheckEmbeddedImageText(text.c_str(), text.size() + 1), ImageResult::Value(0));

    std::string changed = text;
    changed[changed.size() / 2] = changed[changed.size() / 2] == '1' ? '2' : '1';
    EXPECT_EQ(CheckEmbeddedImageText(changed.c_str(), changed.size() + 1), ImageFailure::kDamaged);

    std::string cut = text;
    cut[cut.size() - 1] = '\0';  // one character short
    EXPECT_EQ(CheckEmbeddedImageText(cut.c_str(), cut.size() + 1), ImageFailure::kDamaged);

    // Two changes that keep the sum still differ in length: append one.
    std::string longer = text + "0";
    EXPECT_EQ(CheckEmbeddedImageText(longer.c_str(), longer.size() + 1), ImageFailure::kDamaged);
    EXPECT_EQ(CheckEmbeddedImageText(nullptr, 0), ImageFailure::kDamaged);
}

TEST_F(ImageTest, LoadingAFileReplacesTheImage) {
    const std::string path = dir.File("LumoZ-R 3-02.txt");
    // The address is widened to five digits and each byte pair becomes one word written high byte
    // first, so 0F 12 gives 120F; the vector record sets only vector 0, the other fifteen stay
    // 0xFFFF, and the length is 6 + 8 = 14.
    WriteFile(path, "@8000\n0F 12 0E 12\n@FFE0\n0F 12\nq\n");
    FirmwareImage img(&log);
    ASSERT_EQ(img.BSLLoadTIFile(path.c_str()), ImageFileResult::Done());
    EXPECT_STREQ(img.imageText.c_str(), "@08000120F120E");
    EXPECT_EQ(img.imageLength, 14u);
    std::vector<uint32_t> want(16, 0xFFFF);
    want[0] = 0x120F;
    EXPECT_EQ(Vectors(img), want);
    // The label is the file name without ".txt", with the hyphen between the version digits turned
    // into a dot; the version is 302, and the name's key gives type 3 and sets typeNamed.
    EXPECT_STREQ(img.imageLabel, "LumoZ-R 3.02");
    EXPECT_EQ(img.imageDeviceType, 3);
    EXPECT_TRUE(img.typeNamed);
    EXPECT_EQ(img.imageVersion, 302);
    EXPECT_NE(LogText().find("QuarBSL: BSLLoadTIFile loaded file " + path + " ("), std::string::npos)
        << LogText();

    // A second file replaces the first; a name without a key keeps the type.
    const std::string second = dir.File("bench image.txt");
    WriteFile(second, "@FFE0\n01 00\nq");
    ASSERT_EQ(img.BSLLoadTIFile(second.c_str()), ImageFileResult::Done());
    // The second file holds only a vector record, so the text is empty and the length 0; its name
    // has no digits, so the version goes back to 0.
    EXPECT_STREQ(img.imageText.c_str(), "");
    EXPECT_EQ(img.imageLength, 0u);
    EXPECT_STREQ(img.imageLabel, "bench image");
    EXPECT_EQ(img.imageDeviceType, 3);
    EXPECT_FALSE(img.typeNamed);
    EXPECT_EQ(img.imageVersion, 0);
}

TEST_F(ImageTest, ImageTextLongerThanItsFileIsReadWhole) {
    // Records without data: every "@N\n" of the file becomes "@0000N".
    std::string file, want;
    for (char d = '1'; d <= '9'; ++d) {
        file += std::string("@") + d + "\n";
        want += std::string("@0000") + d;
    }
    file += "@FFE0\n34 12\nq\n";
    // Guards the premise: nine empty records take 27 characters of the file but 54 of the text,
    // and the whole file is only 41 characters.
    ASSERT_GT(want.size(), file.size());
    const std::string path = dir.File("tiny records.txt");
    WriteFile(path, file);
    FirmwareImage img(&log);
    ASSERT_EQ(img.BSLLoadTIFile(path.c_str()), ImageFileResult::Done());
    EXPECT_EQ(img.imageText, want);
    EXPECT_EQ(img.imageLength, want.size());
    EXPECT_EQ(img.vectors[0], 0x1234u);
}

TEST_F(ImageTest, AFailedLoadKeepsTheImage) {
    FirmwareImage img(&log);
    const Snapshot before(img);

    struct Case {
        const char* name;
        std::string content;
        ImageFileResult result;
        const char* reason;  // what the log and LastLoadProblem() say
    };
    const Case cases[] = {
        {"no-at.txt", "8000\n00 00\n@FFE0\n00 00\nq", ImageFailure::kNotTIText,
         "line 1, column 1: the file does not begin with an address line"},
        {"no-q.txt", "@8000\n00 00\n@FFE0\n00 00\n", ImageFailure::kNotTIText,
         "line 4: the file ends without the closing \"q\" line"},
        {"empty.txt", "", ImageFailure::kNotTIText, "line 1, column 1: the file does not begin"},
        {"Lumo 1.00.txt", "@8000\n00 00\nq", ImageFailure::kNotTIText, "the file has no interrupt vectors"},
        {"Lumo 1.01.txt", "@8000\n0F 12\n@FFE0\n00 11 2\nq", ImageFailure::kNotTIText,
         "line 4, column 7: an odd number of digits (1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        WriteFile(path, c.content);
        const std::size_t logBefore = LogText().size();
        EXPECT_EQ(img.BSLLoadTIFile(path.c_str()), c.result);
        EXPECT_TRUE(Snapshot(img) == before);
        // rfind with position 0 can only match at the start, so this checks that LastLoadProblem
        // begins with the reason.
        EXPECT_EQ(img.LastLoadProblem().rfind(c.reason, 0), 0u) << img.LastLoadProblem();
        // Each refusal writes two lines: the general one naming the file as not valid TI-Text, and
        // one giving the reason.
        const std::string added = LogText().substr(logBefore);
        EXPECT_NE(added.find("QuarBSL: BSLLoadTIFile: file " + path + " is not a valid TI-Text file ("),
                  std::string::npos)
            << added;
        EXPECT_NE(added.find("QuarBSL: BSLLoadTIFile refused " + path + ": " + c.reason), std::string::npos)
            << added;
    }

    const std::string missing = dir.File("missing.txt");
    const ImageFileResult notFound = img.BSLLoadTIFile(missing.c_str());
    EXPECT_EQ(notFound, ImageFileResult::FileError(ENOENT));
    EXPECT_EQ(notFound.Code(), -ENOENT) << "the number the messages show";
    EXPECT_NE(LogText().find(
                  "BSLLoadTIFile got error 2 (No such file or directory) trying to open datafile " + missing),
              std::string::npos);
    // The path for an empty file name is a directory, which is refused with EISDIR instead of
    // being read.
    EXPECT_EQ(img.BSLLoadTIFile(dir.File("").c_str()), ImageFileResult::FileError(EISDIR));
    EXPECT_EQ(img.BSLLoadTIFile(nullptr), ImageFileResult::FileError(EINVAL));
    EXPECT_TRUE(Snapshot(img) == before);
}

// An errno may share the number of one of the layer's failures; a file
// error keeps that number for the messages but is never taken for the
// failure (a file on an unreachable network share is no damaged file).
TEST(ImageFileResult, AFileErrorIsNoFailureOfTheSameNumber) {
    // Each errno is paired with the failure whose code it equals; the ASSERT below first confirms
    // that collision, since without it the inequality checks would prove nothing.
    const struct {
        int errnoValue;
        ImageFailure sameNumber;
    } cases[] = {{ENETDOWN, ImageFailure::kNotTIText},
                 {ENETUNREACH, ImageFailure::kDamaged},
                 {EROFS, ImageFailure::kUnrecognised}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errnoValue);
        const ImageFileResult r = ImageFileResult::FileError(c.errnoValue);
        ASSERT_EQ(r.Code(), CodeOf(c.sameNumber));
        EXPECT_TRUE(r.Failed());
        EXPECT_EQ(r.SystemError(), c.errnoValue);
        EXPECT_NE(r, c.sameNumber);
        EXPECT_NE(r, ImageFileResult(c.sameNumber));
    }
    EXPECT_EQ(ImageFileResult::FileError(0), ImageFileResult::FileError(EIO))
        << "a file error always has a number";
}

TEST_F(ImageTest, HugeFilesAreRefusedUnread) {
    FirmwareImage img(&log);
    const Snapshot before(img);
    // A sparse file: valid TI-Text at the start, then a hole past 16 MiB.
    const std::string path = dir.File("Lumo 9.99.txt");
    WriteFile(path, "@8000\n00 00\n@FFE0\n00 00\nq\n");
    // truncate extends the file to one byte over the limit without writing data, so its start is
    // still valid TI-Text and only the size can cause the refusal.
    ASSERT_EQ(truncate(path.c_str(), kMaxTITextFileSize + 1), 0);
    EXPECT_EQ(img.BSLLoadTIFile(path.c_str()), ImageFailure::kNotTIText);
    EXPECT_TRUE(Snapshot(img) == before);

    // Blank lines after "q" fill it to exactly the limit, which is accepted.
    std::string whole = "@8000\n00 00\n@FFE0\n00 00\nq\n";
    // resize pads with line feeds up to exactly kMaxTITextFileSize bytes, showing that the limit
    // itself is allowed and only a larger size is refused.
    whole.resize(static_cast<std::size_t>(kMaxTITextFileSize), '\n');
    WriteFile(path, whole);
    EXPECT_EQ(img.BSLLoadTIFile(path.c_str()), ImageFileResult::Done()) << "exactly the limit is accepted";
}

// Only a regular file is read: a FIFO without a writer would block the
// open (and a reader would wait for data forever), a device never ends.
TEST_F(ImageTest, NonRegularFilesAreRefusedAtOnce) {
    FirmwareImage img(&log);
    const Snapshot before(img);
    const std::string fifo = dir.File("Lumo 1.00.txt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* kind;
    } cases[] = {{fifo, "it is a FIFO, not a regular file"},
                 {"/dev/zero", "it is a character device, not a regular file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(img.BSLLoadTIFile(c.path.c_str()), ImageFailure::kNotTIText);
        EXPECT_EQ(img.LastLoadProblem(), c.kind);
        EXPECT_NE(LogText().find("BSLLoadTIFile refused " + c.path + ": " + c.kind), std::string::npos);
        EXPECT_TRUE(Snapshot(img) == before);
    }
}

TEST_F(ImageTest, DumpOfTheEmbeddedImage) {
    if (!QUARBSL_DEFAULT_FIRMWARE) GTEST_SKIP() << "this build embeds another firmware file";
    FirmwareImage img(&log);
    const std::string path = dir.File("dump.txt");
    ASSERT_EQ(img.BSLWriteTIFile(path.c_str()), ImageFileResult::Done());
    EXPECT_NE(LogText().find("QuarBSL: BSLWriteTIFile wrote file " + path + " ("), std::string::npos);

    std::istringstream in(ReadFile(path));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // 62464 + 896 + 64 digits in lines of 32, three headers, the empty line,
    // the vector header and two lines of vectors.
    ASSERT_EQ(lines.size(), 1952u + 28u + 2u + 3u + 4u);
    EXPECT_EQ(lines[0], "@08000");
    EXPECT_EQ(lines[1953], "@0FE00");
    EXPECT_EQ(lines[1982], "@0FFC0");
    for (std::size_t i = 0; i < 1985; ++i) {
        if (i != 0 && i != 1953 && i != 1982) {
            ASSERT_EQ(lines[i].size(), 32u) << "line " << i;
        }
    }
    // The vector part starts with an empty line here, where the data ended on a full line; the
    // short-record dump below, whose data ends mid-line, has none.
    EXPECT_EQ(lines[1985], "");
    EXPECT_EQ(lines[1986], "@FFE0");
    EXPECT_EQ(lines[1987], "3FFF3FFF800081223FFF812281228122");
    EXPECT_EQ(lines[1988], "8122812281223FFF812280DC81228128");

    // The listing's digits are the image text's, in its order.
    std::string digits;
    // Joining every line before the empty one, headers included, must give the image text back, so
    // the dump only adds line breaks.
    for (std::size_t i = 0; i < 1985; ++i) digits += lines[i];
    EXPECT_EQ(digits, std::string(img.imageText.c_str()));
}

TEST_F(ImageTest, DumpLayoutOfShortRecords) {
    const std::string src = dir.File("short.txt");
    std::string bytes;
    for (int i = 0; i < 20; ++i) bytes += "A5 ";
    // Twenty A5 bytes make 40 digits: a full line of 32, then the remaining 8 with the next header
    // appended on the same line, since no newline is written before a header.
    WriteFile(src, "@8000\n" + bytes + "\n@9000\n01 02\n@FFE0\n34 12 78 56\nq\n");
    FirmwareImage img(&log);
    ASSERT_EQ(img.BSLLoadTIFile(src.c_str()), ImageFileResult::Done());
    const std::string path = dir.File("dump.txt");
    ASSERT_EQ(img.BSLWriteTIFile(path.c_str()), ImageFileResult::Done());
    // The two vector words 0x1234 and 0x5678 come first, the fourteen vectors not given are FFFF,
    // and the dump ends with no "q" line.
    EXPECT_EQ(ReadFile(path),
              "@08000\n"
              "A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5\n"
              "A5A5A5A5@09000\n"
              "0201\n"
              "@FFE0\n"
              "12345678FFFFFFFFFFFFFFFFFFFFFFFF\n"
              "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n");
}

TEST_F(ImageTest, DumpErrorsAreReported) {
    FirmwareImage img(&log);
    const std::string noDir = dir.File("no/such/dump.txt");
    EXPECT_EQ(img.BSLWriteTIFile(noDir.c_str()), ImageFileResult::FileError(ENOENT));
    EXPECT_NE(LogText().find(
                  "BSLWriteTIFile got error 2 (No such file or directory) trying to open datafile " + noDir),
              std::string::npos);
    // /dev/full accepts the open but fails every write with ENOSPC, so this checks that a failed
    // write, not only a failed open, is reported; it runs only where the device is writable.
    if (access("/dev/full", W_OK) == 0) {
        // A full disk is not a successful dump.
        EXPECT_EQ(img.BSLWriteTIFile("/dev/full"), ImageFileResult::FileError(ENOSPC));
        EXPECT_NE(
            LogText().find(
                "BSLWriteTIFile got error 28 (No space left on device) trying to write datafile /dev/full"),
            std::string::npos);
    }
}

}  // namespace
