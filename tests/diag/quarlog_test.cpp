/*
 * Tests the log: how each line is stamped and filtered, and how the file is kept bounded. The
 * LogFile fixture gives each test its own folder and a log path inside it. Contents and WriteRaw
 * read and seed that file as raw bytes. A QuarLog made with true as its last argument removes the
 * old file, and one made with false appends to it. Several tests use this to know exactly which
 * bytes the file should hold after a write.
 */
#include "diag/quarlog.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = folder.Path();
        path = folder.File("QuarBSL.errors.txt");
    }
    // Binary mode keeps the CRLF line ends byte for byte, which the expected texts spell out.
    std::string Contents() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Truncates the file first, so the log that opens it afterwards sees exactly this text.
    void WriteRaw(const std::string& text) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    TempDir folder{"quarlog"};
    std::string dir, path;
};

// Formats the current local time with the same function the log uses, so a written stamp can be
// compared as text.
std::string TimeTextNow() {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char buf[64];
    QuarLogTimeText(t, buf, sizeof buf);
    return buf;
}

// tm_mon counts from 0, so 0 is Jan and 11 is Dec. The day and hour have no leading zero, while
// minutes and seconds always have two digits. The return value is the text's length.
TEST(QuarLogTimeText, DayHourWithoutZeroMonthFromFixedTable) {
    struct Case {
        int year, mon, mday, hour, min, sec;
        const char* text;
    } cases[] = {
        {2020, 0, 5, 7, 3, 9, "5 Jan 2020 7:03:09"},
        {2019, 11, 9, 7, 5, 9, "9 Dec 2019 7:05:09"},
        {2031, 4, 31, 23, 59, 0, "31 May 2031 23:59:00"},
        {2024, 8, 1, 0, 0, 5, "1 Sep 2024 0:00:05"},
    };
    for (const Case& c : cases) {
        struct tm t {};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.mon;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        char buf[64];
        EXPECT_EQ(QuarLogTimeText(t, buf, sizeof buf), static_cast<int>(strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
    }
    // Month 12 is past Dec, so nothing is formatted: the result is 0 and the buffer that held "x"
    // is left empty.
    struct tm bad {};
    bad.tm_mon = 12;
    char buf[8] = "x";
    EXPECT_EQ(QuarLogTimeText(bad, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

TEST_F(LogFile, LineCarriesTimeSourceMessageAndCrLf) {
    QuarLog log(path.c_str(), LogLevel::Detail, true);
    // The stamp is taken between these two readings, and a second may tick over during the write,
    // so it must equal one of them.
    std::string before = TimeTextNow();
    int n = LogMessage(&log, LogLevel::Result, "QuarBSL", "BSLSendFirmware successful (%d s)", 42);
    std::string after = TimeTextNow();

    std::string text = Contents();
    // The log started fresh, so the count LogMessage returns must equal the whole file.
    EXPECT_EQ(n, static_cast<int>(text.size()));
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(text, m, std::regex("(.*) - QuarBSL: BSLSendFirmware successful \\(42 s\\)\r\n")))
        << text;
    EXPECT_TRUE(m[1] == before || m[1] == after) << m[1];
    EXPECT_TRUE(
        std::regex_match(before, std::regex("[1-9][0-9]? (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                            "[0-9]{4} [12]?[0-9]:[0-5][0-9]:[0-5][0-9]")))
        << before;
}

// Going by these cases, the levels rank Traffic, Detail, Failure, Silent, with Result below
// Failure. A message is written when its level is at or above the log's level.
TEST_F(LogFile, LevelDecidesWhatIsWritten) {
    using L = LogLevel;
    struct Case {
        LogLevel logLevel, msgLevel;
        bool written;
    } cases[] = {{L::Detail, L::Traffic, false}, {L::Detail, L::Detail, true},
                 {L::Detail, L::Failure, true},  {L::Failure, L::Result, false},
                 {L::Failure, L::Failure, true}, {L::Silent, L::Failure, false},
                 {L::Silent, L::Silent, true},   {L::Traffic, L::Traffic, true}};
    for (const Case& c : cases) {
        // A fresh log removes the file, so a refused message leaves no file: Contents is empty and
        // matches n of 0.
        QuarLog log(path.c_str(), c.logLevel, true);
        int n = LogMessage(&log, c.msgLevel, "QuarSerial", "x");
        EXPECT_EQ(n > 0, c.written) << static_cast<unsigned>(c.logLevel) << "/"
                                    << static_cast<unsigned>(c.msgLevel);
        EXPECT_EQ(Contents().size(), static_cast<size_t>(n));
    }
}

TEST_F(LogFile, UnknownLevelsBecomeFailureOrAreRefused) {
    // An unknown level given to the constructor becomes Failure. SetLevel refuses unknown values
    // and keeps the level it had, which here is Detail.
    QuarLog log(path.c_str(), static_cast<LogLevel>(20), true);
    EXPECT_EQ(log.Level(), LogLevel::Failure);
    EXPECT_TRUE(log.SetLevel(LogLevel::Detail));
    EXPECT_FALSE(log.SetLevel(static_cast<LogLevel>(20)));
    EXPECT_FALSE(log.SetLevel(static_cast<LogLevel>(41)));
    EXPECT_EQ(log.Level(), LogLevel::Detail);
    // A null file name falls back to error.txt.
    QuarLog defaultName(nullptr, LogLevel::Detail, false);
    EXPECT_STREQ(defaultName.FileName(), "error.txt");
}

TEST_F(LogFile, AppendsAcrossRunsUnlessStartingFresh) {
    {
        QuarLog log(path.c_str(), LogLevel::Detail, true);
        LogMessage(&log, LogLevel::Failure, "run", "first");
    }
    {
        QuarLog log(path.c_str(), LogLevel::Detail, false);
        LogMessage(&log, LogLevel::Failure, "run", "second");
    }
    std::string both = Contents();
    EXPECT_NE(both.find("run: first\r\n"), std::string::npos);
    EXPECT_NE(both.find("run: second\r\n"), std::string::npos);
    // Starting fresh removes the file, so FileSize reports -ENOENT until something is written.
    QuarLog fresh(path.c_str(), LogLevel::Detail, true);
    EXPECT_EQ(fresh.FileSize(), -ENOENT);
}

TEST_F(LogFile, LongMessageIsWrittenWhole) {
    QuarLog log(path.c_str(), LogLevel::Detail, true);
    // 5003 bytes of message: the last bytes of the file must be the whole message plus CRLF, with
    // nothing cut off.
    std::string big(5000, 'a');
    big += "END";
    int n = LogMessage(&log, LogLevel::Failure, "src", "%s", big.c_str());
    std::string text = Contents();
    EXPECT_EQ(n, static_cast<int>(text.size()));
    ASSERT_GE(text.size(), big.size() + 2);
    EXPECT_EQ(text.substr(text.size() - big.size() - 2), big + "\r\n");
    EXPECT_EQ(log.FileSize(), static_cast<long>(text.size()));
}

TEST_F(LogFile, UnwritableFileAndNullLogGiveZero) {
    // The folder does not exist, so the open fails. Writing then gives 0, FileSize gives a
    // negative errno, and KeepTail fails.
    QuarLog log((dir + "/missing/dir/log.txt").c_str(), LogLevel::Detail, false);
    EXPECT_EQ(LogMessage(&log, LogLevel::Failure, "x", "y"), 0);
    EXPECT_LT(log.FileSize(), 0);
    EXPECT_FALSE(log.KeepTail(10));
    EXPECT_EQ(LogMessage(nullptr, LogLevel::Failure, "x", "y"), 0);
}

TEST_F(LogFile, TwoWritersNeverMixInsideALine) {
    QuarLog log(path.c_str(), LogLevel::Detail, true);
    const int kLines = 300;
    pid_t kids[2];
    // Two forked children write through the log inherited at the fork, each 300 lines of 3000 'A's
    // or 'B's. Any interleaving inside a line would break the regex, and the count of 600 shows no
    // line was lost.
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            std::string body(3000, static_cast<char>('A' + k));
            for (int i = 0; i < kLines; ++i) LogMessage(&log, LogLevel::Failure, "w", "%s", body.c_str());
            _exit(0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        waitpid(kid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
    }
    std::istringstream lines(Contents());
    std::string line;
    int seen = 0;
    std::regex whole(".* - w: (A{3000}|B{3000})\r");
    // getline splits at '\n', which leaves the '\r' at the end that the regex requires.
    while (std::getline(lines, line)) {
        ++seen;
        ASSERT_TRUE(std::regex_match(line, whole)) << "line " << seen << " is mixed";
    }
    EXPECT_EQ(seen, 2 * kLines);
}

TEST_F(LogFile, KeepTailLeavesASmallFileAlone) {
    std::string text = "line one\r\nline two\r\n";
    WriteRaw(text);
    QuarLog log(path.c_str(), LogLevel::Detail, false);
    EXPECT_TRUE(log.KeepTail(32768));
    EXPECT_EQ(Contents(), text);
}

TEST_F(LogFile, KeepTailKeepsWholeLinesFromTheEnd) {
    // 100000 bytes of numbered lines of varying length.
    std::string text;
    // Lines of varying length, and the cut to 100000 bytes, make the trim point fall inside a
    // line.
    for (int i = 0; text.size() < 100000; ++i) {
        text += "entry " + std::to_string(i) + std::string(static_cast<size_t>(i % 50), '.') + "\r\n";
    }
    text.resize(100000);
    WriteRaw(text);
    // A stale temporary file from an interrupted trim must not leak in.
    std::ofstream(path + ".temp", std::ios::binary) << "STALE";

    QuarLog log(path.c_str(), LogLevel::Detail, false);
    ASSERT_TRUE(log.KeepTail(32768));
    // The tail starts 32768 bytes before the end, at byte 67232. Its partial line is dropped, so
    // the kept text begins just after the next '\n'.
    size_t start = text.find('\n', 100000 - 32768) + 1;
    std::string kept = Contents();
    EXPECT_LE(kept.size(), 32768u);
    EXPECT_EQ(kept, text.substr(start));
    // The trim removes its temporary file once the log has been replaced.
    EXPECT_EQ(access((path + ".temp").c_str(), F_OK), -1);
}

// A link where the log or its trimming's temporary file goes (the working
// folder may be shared, the program may run as root): no line is written
// through it, the file it points to is neither measured, read for feedback
// nor replaced, and the trim writes a file of its own in the temporary's
// place.
TEST_F(LogFile, LinksInPlaceOfTheLogAreNeverFollowed) {
    // The link target is 40000 bytes of 'k', so any write to it, trim of it or replacement of it
    // shows up when it is read back at the end.
    const std::string target = dir + "/elsewhere", kept(40000, 'k');
    std::ofstream(target, std::ios::binary) << kept;
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    QuarLog linked(path.c_str(), LogLevel::Detail, false);
    EXPECT_EQ(LogMessage(&linked, LogLevel::Failure, "Test", "through a link"), 0);
    EXPECT_EQ(linked.FileSize(), -ELOOP);
    EXPECT_FALSE(linked.KeepTail(100));
    std::remove(path.c_str());

    // The log is now a real file, and only its temporary name is a link.
    WriteRaw(std::string(200, 'x') + "\r\nlast line\r\n");
    ASSERT_EQ(symlink(target.c_str(), (path + ".temp").c_str()), 0);
    QuarLog log(path.c_str(), LogLevel::Detail, false);
    // With a limit of 100 bytes, the 202-byte first line cannot fit, so only the 11 bytes of "last
    // line\r\n" are kept.
    EXPECT_TRUE(log.KeepTail(100));
    EXPECT_EQ(Contents(), "last line\r\n");

    std::ifstream in(target, std::ios::binary);
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), kept);
    std::remove(target.c_str());
}

TEST_F(LogFile, KeepTailOnMissingFileFails) {
    QuarLog log(path.c_str(), LogLevel::Detail, true);
    EXPECT_FALSE(log.KeepTail(100));
    EXPECT_EQ(log.FileSize(), -ENOENT);
}

}  // namespace

// A serial number as a device may send it: every control, C0 or C1 (raw, or
// encoded in UTF-8), is escaped, and the message stays one line.
TEST_F(LogFile, ControlCharactersAreEscapedAndEachMessageStaysOneLine) {
    QuarLog log(path.c_str(), LogLevel::Detail, true);
    // The serial holds ESC, BEL, a raw 0x9B, a UTF-8 encoded U+009B, CR LF, and at the end a valid
    // two-byte letter whose second byte is 0x9B.
    const std::string serial =
        "07\x1B[2J55\a5\x9B"
        "01\xC2\x9B"
        "X\r\nY\xC3\x9B";
    // The source name is escaped as well as the message.
    LogMessage(&log, LogLevel::Result,
               "pts/\x1B"
               "4",
               "SDIGetSensorSN found SN \"%s\"", serial.c_str());
    const std::string text = Contents();
    // The only CRLF in the file is the line's own end, because the serial's CR LF were escaped.
    EXPECT_EQ(text.find("\r\n"), text.size() - 2) << text;
    const std::size_t at = text.find(" - pts/");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(
        text.substr(at),
        " - pts/\\x1B4: SDIGetSensorSN found SN \"07\\x1B[2J55\\x075\\x9B01\\u009BX\\r\\nY\xC3\x9B\"\r\n");
}

// The log never grows past its size: the line that would take it past
// moves the file to the previous log, replacing the one kept before, so
// the newest lines are always in the two files, each whole.
TEST_F(LogFile, RotatesAtItsSizeKeepingThePreviousFile) {
    const std::string previous = dir + "/QuarBSL.errors.previous.txt";
    // ".previous" goes before the file name's last extension. A dot in a folder name, or the
    // leading dot of a hidden name, is not taken as one, so the suffix is appended instead.
    EXPECT_EQ(PreviousLogName(path), previous);
    EXPECT_EQ(PreviousLogName("/a.b/log"), "/a.b/log.previous");
    EXPECT_EQ(PreviousLogName("/a/.hidden"), "/a/.hidden.previous");

    QuarLog log(path.c_str(), LogLevel::Detail, true);
    // Each line is some 35 to 40 bytes, so 30 lines pass 400 bytes several times, and the previous
    // file is replaced at least once.
    constexpr long kSize = 400;
    log.SetRotateSize(kSize);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 30; ++i) {
        ASSERT_GT(LogMessage(&log, LogLevel::Failure, "Test", "line %02d", i), 0);
        sizes.push_back(Contents().size());
    }
    std::ifstream in(previous, std::ios::binary);
    std::stringstream old;
    old << in.rdbuf();
    const std::string now = Contents();
    for (std::size_t s : sizes) EXPECT_LE(s, static_cast<std::size_t>(kSize));
    EXPECT_NE(now.find("line 29\r\n"), std::string::npos) << now;
    // The previous file ends where the current one starts.
    const std::size_t firstNow = std::stoul(now.substr(now.find("line ") + 5, 2));
    EXPECT_NE(old.str().find("line " + std::to_string(firstNow - 1) + "\r\n"), std::string::npos)
        << old.str();
    EXPECT_EQ(old.str().find("line 00"), std::string::npos) << "only one previous file is kept";
    // The rotation moved whole lines, so the previous file ends on a line end.
    EXPECT_EQ(old.str().back(), '\n');
    std::remove(previous.c_str());
}
