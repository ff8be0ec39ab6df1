/*
 * Turns TI-Text firmware files into the image text the image layer uses, and reads facts from a
 * firmware file's name. Reader checks the text line by line and writes through a bounded Output:
 * each data record becomes "@" with five uppercase address digits followed by its words high byte
 * first, records in 0xFA00 to 0xFDFE are checked but dropped, and records at 0xFFE0 to 0xFFFE fill
 * the vector table instead of the text. ConvertTIText runs one Reader pass and reports the length
 * the text needs; ConvertFileText calls it again with a larger buffer when the first was short.
 * ReadTITextFile accepts only regular files within the size limit.
 */
#include "image/titext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "diag/owned_file.h"

namespace {

constexpr int kNoHexDigit = -1;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return kNoHexDigit;
}

char UpperHex(char c) { return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c; }

// Blanks other tools put between bytes and at line ends.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

constexpr uint32_t kVectorFirst = 0xFFE0;
constexpr uint32_t kVectorLast = 0xFFFE;
constexpr uint32_t kSkipFirst = 0xFA00;  // device-owned range, never programmed
constexpr uint32_t kSkipLast = 0xFDFE;
constexpr uint32_t kMaxAddress = 0xFFFFF;  // five hex digits in a record header

// Bounded writer: counts everything, stores what fits below the terminator.
struct Output {
    char* buf;
    std::size_t cap;
    std::size_t pos = 0;
    // One slot is always held back for the terminator while pos keeps counting: with cap 4 and six
    // characters put, three are stored and pos ends at 6, the length a caller must allow for.
    void Put(char c) {
        if (pos + 1 < cap) buf[pos] = c;
        ++pos;
    }
    void Terminate() {
        // A run that overflowed ends the text at cap - 1, the slot held back.
        if (cap > 0) buf[pos < cap ? pos : cap - 1] = '\0';
    }
};

// A character as a message quotes it.
std::string Shown(char c) {
    char text[16];
    if (c > ' ' && c < 0x7F)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "the byte 0x%02X", static_cast<unsigned char>(c));
    return text;
}

enum class RecordKind { Data, Vectors, Skipped };

// The reader walks the text line by line. Every byte of data must be
// written as it was meant: a digit that is not a digit, or a digit missing,
// would shift every later byte, so such a file is refused with the place of
// the fault rather than read on.
class Reader {
public:
    Reader(const char* in, std::size_t length, Output& o) : input(in), inputLength(length), out(o) {
        // Vectors the file never gives read as 0xFFFF.
        for (auto& v : table) v = 0xFFFF;
    }

    bool Run() {
        // The first byte must be '@': even a leading blank or empty line is refused, so the first
        // line always opens a record before any data.
        if (inputLength == 0 || input[0] != '@')
            return Fail(1, 1, "the file does not begin with an address line (\"@\" and the start address)");
        std::size_t lineStart = 0;
        unsigned line = 1;
        while (lineStart < inputLength) {
            // Lines end at '\n'; a trailing '\r' is trimmed as a blank by Line.
            const void* lf = std::memchr(input + lineStart, '\n', inputLength - lineStart);
            const std::size_t lineEnd =
                lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - input) : inputLength;
            if (!Line(line, lineStart, lineEnd)) return false;
            lineStart = lineEnd + 1;
            ++line;
        }
        // After the loop, line is one past the last line read, so the fault is placed on the last
        // line.
        if (!closed) return Fail(line - 1, 0, "the file ends without the closing \"q\" line");
        if (!vectorsSeen)
            return Fail(0, 0, "the file has no interrupt vectors (no record at @FFE0 to @FFFE)");
        return true;
    }

    // Read by ConvertTIText after a successful run; bit i of given is set once word i is complete.
    uint32_t table[kVectorCount];
    uint16_t given = 0;
    TITextDetail detail;

private:
    bool Fail(unsigned line, unsigned column, std::string what) {
        detail.line = line;
        detail.column = column;
        detail.what = std::move(what);
        return false;
    }

    bool Line(unsigned line, std::size_t start, std::size_t end) {
        std::size_t i = start;
        while (i < end && IsBlank(input[i])) ++i;
        std::size_t last = end;
        while (last > i && IsBlank(input[last - 1])) --last;
        // Blank lines are allowed anywhere, even after "q".
        if (i == last) return true;  // an empty line
        const auto column = [start](std::size_t at) { return static_cast<unsigned>(at - start + 1); };
        if (closed) return Fail(line, column(i), "text after the closing \"q\" line");
        if (input[i] == 'q') {
            // "q" must stand alone once blanks are trimmed.
            if (i + 1 != last) return Fail(line, column(i + 1), Shown(input[i + 1]) + " after \"q\"");
            closed = true;
            // Closing completes the open record, padding a lone data byte.
            return EndRecord();
        }
        if (input[i] == '@') return Address(line, i, last, column);
        if (HexValue(input[i]) < 0)
            return Fail(
                line, column(i),
                Shown(input[i]) + " begins a line that is neither an address (\"@\"), data nor \"q\"");
        return Data(line, i, last, column);
    }

    template <class Column>
    bool Address(unsigned line, std::size_t at, std::size_t last, Column column) {
        // The previous record is completed before the new address is parsed, so its odd-length
        // fault names that record's own line.
        if (!EndRecord()) return false;
        uint32_t address = 0;
        std::size_t i = at + 1;
        for (int h; i < last && (h = HexValue(input[i])) >= 0; ++i) {
            address = address * 16 + static_cast<uint32_t>(h);
            // The bound is on the value, so leading zeros pass: "@00C000" is 0xC000, while
            // "@100000" fails at its sixth digit.
            if (address > kMaxAddress)
                return Fail(line, column(i), "the address has more than five hexadecimal digits");
        }
        if (i == at + 1)
            return Fail(line, column(i),
                        i < last ? Shown(input[i]) + " where the address should begin"
                                 : "an \"@\" without an address");
        if (i < last) return Fail(line, column(i), Shown(input[i]) + " in the address line");
        recordLine = line;
        recordBytes = 0;
        if (address >= kVectorFirst && address <= kVectorLast) {
            kind = RecordKind::Vectors;
            vectorsSeen = true;
            // Example: "@FFF0" starts filling at word 8.
            vectorIndex = (address - kVectorFirst) / 2;
        } else if (address >= kSkipFirst && address <= kSkipLast) {
            // Bytes here are still checked and counted, but nothing is written for them.
            kind = RecordKind::Skipped;
        } else {
            kind = RecordKind::Data;
            char header[8];
            std::snprintf(header, sizeof header, "@%05X", static_cast<unsigned>(address));
            // Example: address 0xC000 writes "@0C000", six characters without the terminator.
            for (int k = 0; k < 6; ++k) out.Put(header[k]);
        }
        return true;
    }

    template <class Column>
    bool Data(unsigned line, std::size_t i, std::size_t last, Column column) {
        while (i < last) {
            if (IsBlank(input[i])) {
                ++i;
                continue;
            }
            const std::size_t run = i;
            while (i < last && HexValue(input[i]) >= 0) ++i;
            if (i < last && !IsBlank(input[i]))
                return Fail(line, column(i), Shown(input[i]) + " is not a hexadecimal digit");
            if ((i - run) % 2 != 0)
                return Fail(line, column(run),
                            "an odd number of digits (" + std::to_string(i - run) +
                                "): each byte is two hexadecimal digits");
            for (std::size_t k = run; k < i; k += 2)
                if (!Byte(line, column(k), input[k], input[k + 1])) return false;
        }
        return true;
    }

    bool Byte(unsigned line, unsigned column, char high, char low) {
        if (kind == RecordKind::Vectors) {
            // Checked only at the start of a word: a record at @FFFE may give one word, and a
            // second one fails here.
            if (recordBytes % 2 == 0 && vectorIndex >= kVectorCount)
                return Fail(line, column, "vector words past 0xFFFE");
            if (recordBytes % 2 == 1) {
                // The first byte of a word is its low byte: "34 12" stores 0x1234.
                table[vectorIndex] = static_cast<uint32_t>(HexValue(high) << 12 | HexValue(low) << 8) |
                                     pending[0] << 4 | pending[1];
                given = static_cast<uint16_t>(given | 1u << vectorIndex);
                ++vectorIndex;
            } else {
                pending[0] = static_cast<uint32_t>(HexValue(high));
                pending[1] = static_cast<uint32_t>(HexValue(low));
            }
        } else if (kind == RecordKind::Data) {
            // Each word is written high byte first.
            if (recordBytes % 2 == 1) {
                out.Put(UpperHex(high));
                out.Put(UpperHex(low));
                // The byte held from the word's first half follows, so "34 12" is written "1234".
                out.Put(pendingDigits[0]);
                out.Put(pendingDigits[1]);
            } else {
                pendingDigits[0] = UpperHex(high);
                pendingDigits[1] = UpperHex(low);
            }
        }
        // Skipped records count bytes too; EndRecord pads or refuses only data and vector records.
        ++recordBytes;
        return true;
    }

    // Completes the record that is open: a lone last byte of data becomes a
    // word with 0xFF above it; the vector table takes whole words only.
    bool EndRecord() {
        // Example: a data record ending on a lone "AB" writes "FFAB".
        if (recordBytes % 2 == 1) {
            if (kind == RecordKind::Vectors)
                return Fail(recordLine, 1, "the vector record has an odd number of bytes");
            if (kind == RecordKind::Data) {
                out.Put('F');
                out.Put('F');
                out.Put(pendingDigits[0]);
                out.Put(pendingDigits[1]);
            }
        }
        recordBytes = 0;
        return true;
    }

    const char* input;
    std::size_t inputLength;
    Output& out;
    bool closed = false;
    bool vectorsSeen = false;
    RecordKind kind = RecordKind::Skipped;
    unsigned recordLine = 0;
    std::size_t recordBytes = 0;
    unsigned vectorIndex = 0;
    uint32_t pending[2] = {};
    char pendingDigits[2] = {};
};

}  // namespace

ImageResult ConvertTIText(const char* input, std::size_t inputLength, char* output,
                          std::size_t outputCapacity, std::size_t* neededLength,
                          uint32_t vectors[kVectorCount], TITextDetail* detail) {
    // A null output gives capacity 0, so a call can measure the needed length without storing
    // anything.
    Output out{output, output ? outputCapacity : 0};
    if (neededLength) *neededLength = 0;
    // A null input reads as empty and fails the first check of Run.
    Reader reader(input ? input : "", input ? inputLength : 0, out);
    const bool valid = reader.Run();
    if (detail) *detail = reader.detail;
    if (!valid) {
        // A failed run leaves an empty string in the output and neededLength at 0, while detail
        // still says where the text failed.
        out.pos = 0;
        out.Terminate();
        return ImageFailure::kNotTIText;
    }
    out.Terminate();
    // neededLength excludes the terminator, so a buffer of neededLength + 1 holds the whole text.
    if (neededLength) *neededLength = out.pos;
    if (vectors) std::memcpy(vectors, reader.table, sizeof reader.table);
    if (detail) detail->vectorsGiven = reader.given;
    return ImageResult::Done();
}

namespace {

// The file's bytes; a file that shrank since it was measured is taken as it
// is now.
std::vector<char> ReadWholeFile(std::FILE* f, std::size_t size) {
    std::vector<char> bytes(size);
    std::size_t got = 0;
    while (got < size) {
        const std::size_t n = std::fread(bytes.data() + got, 1, size - got, f);
        // A short read or an error ends the loop; a file that grew since fstat is read only up to
        // its measured size.
        if (n == 0) break;
        got += n;
    }
    bytes.resize(got);
    return bytes;
}

// Converts the file's bytes into out->text; kNotTIText or Done().
ImageResult ConvertFileText(const std::vector<char>& in, TITextFile* out) {
    // Image text is usually shorter than the file; many tiny records can
    // make it longer, and then it is converted again into a buffer that fits.
    std::string text(in.size() + 1, '\0');
    std::size_t needed = 0;
    ImageResult r =
        ConvertTIText(in.data(), in.size(), text.data(), text.size(), &needed, out->vectors, &out->detail);
    // needed at or above text.size() means the last character had no room, as Output keeps one
    // slot for the terminator. Example: "@C000\n01\n" is 9 bytes but becomes "@0C000FF01", 10
    // characters.
    if (!r.Failed() && needed >= text.size()) {
        text.assign(needed + 1, '\0');
        r = ConvertTIText(in.data(), in.size(), text.data(), text.size(), &needed, out->vectors,
                          &out->detail);
    }
    if (r.Failed()) return r;
    // Drops the terminator from the string's length.
    text.resize(needed);
    out->text = std::move(text);
    return ImageResult::Done();
}

const char* FileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

ImageFileResult ReadTITextFile(const char* path, TITextFile* out) {
    if (out == nullptr) return ImageFileResult::FileError(EINVAL);
    *out = TITextFile{};
    if (path == nullptr) return ImageFileResult::FileError(EINVAL);
    // O_NONBLOCK: opening a FIFO does not wait for a writer; O_NOCTTY: a
    // terminal never becomes ours.
    OwnedFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return ImageFileResult::FileError(errno);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return ImageFileResult::FileError(errno);
    // A directory is a file error rather than kNotTIText, so it carries no detail text.
    if (S_ISDIR(st.st_mode)) return ImageFileResult::FileError(EISDIR);
    if (!S_ISREG(st.st_mode)) {
        out->notRegular = true;
        out->detail.what = std::string("it is ") + FileKind(st.st_mode) + ", not a regular file";
        return ImageFailure::kNotTIText;
    }
    const OwnedFile f(::fdopen(fd.get(), "rb"));
    if (!f) return ImageFileResult::FileError(errno);
    // From here the stream owns the descriptor, so it is closed once, with f.
    fd.release();  // the stream closes it now
    // The size is checked before any buffer is allocated; the message rounds the limit down to
    // whole MiB.
    if (st.st_size > kMaxTITextFileSize) {
        out->tooLarge = true;
        out->detail.what = "it is larger than " + std::to_string(kMaxTITextFileSize / (1024 * 1024)) + " MiB";
        return ImageFailure::kNotTIText;
    }
    try {
        const std::vector<char> in =
            ReadWholeFile(f.get(), st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
        return ConvertFileText(in, out);
    } catch (const std::bad_alloc&) {
        return ImageFailure::kOutOfMemory;
    }
}

std::string DescribeTITextProblem(const TITextFile& file) {
    const TITextDetail& d = file.detail;
    if (d.line == 0) return d.what;
    std::string where = "line " + std::to_string(d.line);
    // Column 0, as for a missing "q" line, leaves the column out.
    if (d.column > 0) where += ", column " + std::to_string(d.column);
    return where + ": " + d.what;
}

long ImageTextChecksum(const char* text, std::size_t length) {
    long sum = 0;
    // Each byte counts as a signed char, so bytes at or above 0x80 lower the sum. Example: "@0"
    // sums to 64 + 48 = 112.
    for (std::size_t i = 0; i < length; ++i) sum += static_cast<signed char>(text[i]);
    return sum;
}

void AnalyseFirmwareFileName(const char* path, char label[kImageLabelSize], uint8_t* deviceType,
                             int* version) {
    if (path == nullptr || label == nullptr) return;
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    std::size_t n = std::strlen(name);
    if (n > kImageLabelSize - 1) n = kImageLabelSize - 1;
    std::memcpy(label, name, n);
    label[n] = '\0';
    // The first ".txt" anywhere in the name is cut, with everything after it.
    if (char* ext = std::strstr(label, ".txt")) *ext = '\0';

    char key[kImageLabelSize];
    std::size_t k = 0;
    // The key is the name up to its first space, '-' or '_', in capitals: "lumoz 2.05" gives
    // "LUMOZ".
    for (; label[k] != '\0' && label[k] != ' ' && label[k] != '-' && label[k] != '_'; ++k)
        key[k] = (label[k] >= 'a' && label[k] <= 'z') ? static_cast<char>(label[k] - 'a' + 'A') : label[k];
    key[k] = '\0';
    if (deviceType) {
        int type = FindDeviceTypeKey(key);
        // An unknown key leaves *deviceType as the caller set it, apart from the two alternate
        // keys below.
        if (type > kDeviceTypeUnknown)
            *deviceType = static_cast<uint8_t>(type);
        else if (std::strcmp(key, "K7W") == 0 || std::strcmp(key, "K7V") == 0)
            *deviceType = kDeviceTypeDigitalSensor;
    }

    if (version) {
        long long value = 0;
        if (const char* sep = std::strpbrk(label, " -")) {
            int digits = 0;
            // Every digit after the first space or hyphen counts, up to 11 of them, and other
            // characters are skipped: "LUMOZ 2.05" gives 205.
            for (const char* c = sep + 1; *c != '\0' && digits < 11; ++c) {
                if (*c >= '0' && *c <= '9') {
                    value = value * 10 + (*c - '0');
                    ++digits;
                }
            }
        }
        *version = value > INT_MAX ? INT_MAX : static_cast<int>(value);
    }

    char* hyphen = std::strrchr(label, '-');
    // Only the last hyphen, and only between digits, becomes a point: label "X 2-05" becomes "X
    // 2.05", while the version read above is already 205.
    if (hyphen != nullptr && hyphen != label && hyphen[-1] >= '0' && hyphen[-1] <= '9' && hyphen[1] >= '0' &&
        hyphen[1] <= '9')
        *hyphen = '.';
}
