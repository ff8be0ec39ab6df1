/*
 * Checks a firmware file against the SHA256SUMS in its folder. CheckAgainstSums stats the sums
 * file and reads it whole through ReadRegularFile, up to 1 MiB. ListedSums then passes each line
 * through Entry and collects the checksums given for the file's bare name. Only when some are
 * listed is the firmware file streamed in 64 KiB chunks through SHA-256, and its hex digest
 * compared with every listed sum. Sha256Hex hashes bytes already in memory, with the same
 * lower-case hex form.
 */
#include "app/firmware_sums.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include <cerrno>
#include <optional>

#include "diag/error_text.h"
#include "diag/owned_file.h"
#include "image/firmware_image.h"

namespace app {

namespace {

// A 32-byte digest makes 64 hex digits, which is also the width of the checksum column in a sums
// line.
constexpr std::size_t kHexDigits = 2 * SHA256_DIGEST_SIZE;
// A SHA256SUMS larger than this is no list of firmware files.
constexpr off_t kMaxSumsFileSize = 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

// Writes the high nibble first, so the byte 0xA5 becomes "a5". The result is always lower case, so
// it compares equal with the Lower form of a listed sum.
std::string Hex(const uint8_t* digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < SHA256_DIGEST_SIZE; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0x0F];
    }
    return hex;
}

// Reads the regular file at path, at most maxSize bytes, handing each chunk
// to take. Empty on success, else the reason.
template <class Take>
std::string ReadRegularFile(const std::string& path, off_t maxSize, Take take) {
    // O_NONBLOCK keeps the open from waiting on a FIFO or device before the regular-file test
    // rejects it; O_CLOEXEC keeps the descriptor out of child processes.
    const OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return SystemErrorText(errno);
    struct stat st {};
    // fstat works on the descriptor already open, so the type and size tested belong to the file
    // that is then read.
    if (::fstat(fd.get(), &st) != 0) return SystemErrorText(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_size > maxSize) return "larger than " + std::to_string(maxSize) + " bytes";
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // An interrupted read is retried. A read of 0 bytes is the end of the file and means
        // success, returned as an empty string.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemErrorText(errno);
        if (n == 0) return std::string();
        take(buffer, static_cast<std::size_t>(n));
    }
}

bool IsHex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The name of an escaped entry ("\\" and "\n"); nothing when an escape is
// not one of those.
std::optional<std::string> Unescape(const std::string& name) {
    // Turns "a\\nb" (backslash, n) into "a", newline, "b". A backslash followed by anything else,
    // or standing last, gives nothing, so the whole line is no entry.
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            out += name[i];
            continue;
        }
        if (++i == name.size()) return std::nullopt;
        if (name[i] == '\\')
            out += '\\';
        else if (name[i] == 'n')
            out += '\n';
        else
            return std::nullopt;
    }
    return out;
}

// The checksum and name of one line, when it is an entry.
std::optional<std::pair<std::string, std::string>> Entry(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // written on another system
    // The marking backslash is removed first, so the 64 digits always begin at index 0.
    const bool escaped = !line.empty() && line[0] == '\\';
    if (escaped) line.erase(0, 1);
    // At least 67 characters are needed: 64 digits, a space, a mode character (space or '*') and
    // one character of name. For example, "<64 hex> *fw.txt" yields the name "fw.txt".
    if (line.size() < kHexDigits + 3 || line[kHexDigits] != ' ' ||
        (line[kHexDigits + 1] != ' ' && line[kHexDigits + 1] != '*'))
        return std::nullopt;
    const std::string sum = line.substr(0, kHexDigits);
    if (!IsHex(sum)) return std::nullopt;
    std::string name = line.substr(kHexDigits + 2);
    if (escaped) {
        const std::optional<std::string> plain = Unescape(name);
        if (!plain) return std::nullopt;
        name = *plain;
    }
    // Only one leading "./" is dropped, so "./fw.txt" matches "fw.txt" but "././fw.txt" does not.
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    return std::make_pair(Lower(sum), name);
}

// "fw.txt" gives ".", "/fw.txt" gives "/", and "a/b/fw.txt" gives "a/b". The root case later forms
// "//SHA256SUMS", which still names the same file.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string Sha256Hex(const std::string& bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    return Hex(digest);
}

// Splits sumsText on '\n', and a last line without one is still read. Names are compared exactly
// and case-sensitively; a name listed twice yields both sums, in file order.
std::vector<std::string> ListedSums(const std::string& sumsText, const std::string& name) {
    std::vector<std::string> sums;
    std::size_t from = 0;
    while (from < sumsText.size()) {
        std::size_t end = sumsText.find('\n', from);
        if (end == std::string::npos) end = sumsText.size();
        const auto entry = Entry(sumsText.substr(from, end - from));
        if (entry && entry->second == name) sums.push_back(entry->first);
        from = end + 1;
    }
    return sums;
}

SumsCheck CheckAgainstSums(const std::string& path) {
    SumsCheck check;
    check.sumsPath = FolderOf(path) + "/" + kSumsFileName;
    struct stat st {};
    // Only ENOENT means there is no sums file. Any other stat failure falls through to the read,
    // which then reports Unreadable.
    if (::stat(check.sumsPath.c_str(), &st) != 0 && errno == ENOENT) return check;

    std::string sumsText;
    check.problem = ReadRegularFile(check.sumsPath, kMaxSumsFileSize,
                                    [&](const char* data, std::size_t n) { sumsText.append(data, n); });
    if (!check.problem.empty()) {
        check.problem = check.sumsPath + ": " + check.problem;
        check.verdict = SumsCheck::Unreadable;
        return check;
    }
    // Entries are matched by the bare file name, so an entry with a folder part, such as
    // "sub/fw.txt", never matches.
    const std::vector<std::string> listed = ListedSums(sumsText, NameOf(path));
    if (listed.empty()) {
        check.verdict = SumsCheck::NotListed;
        return check;
    }

    sha256_ctx context;
    sha256_init(&context);
    // The file is hashed chunk by chunk and never held whole; files larger than kMaxTITextFileSize
    // are refused as Unreadable.
    check.problem = ReadRegularFile(path, kMaxTITextFileSize, [&](const char* data, std::size_t n) {
        sha256_update(&context, n, reinterpret_cast<const uint8_t*>(data));
    });
    if (!check.problem.empty()) {
        check.problem = path + ": " + check.problem;
        check.verdict = SumsCheck::Unreadable;
        return check;
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    check.actual = Hex(digest);
    check.verdict = SumsCheck::Matches;
    // Every listed sum must equal the digest. When a name is listed with several different sums,
    // expected ends up holding the last one that differs.
    for (const std::string& sum : listed)
        if (sum != check.actual) {
            check.verdict = SumsCheck::Mismatch;
            check.expected = sum;
        }
    return check;
}

}  // namespace app
