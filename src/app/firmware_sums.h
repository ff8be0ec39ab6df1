// SHA-256 checksums of firmware files: a file chosen by the user is checked
// against a SHA256SUMS file beside it (the format sha256sum writes), and the
// image in use is described by the checksum of its listing.
#pragma once

#include <string>
#include <vector>

namespace app {

// The name of the checksum file looked for beside a firmware file.
constexpr const char kSumsFileName[] = "SHA256SUMS";

// The SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const std::string& bytes);

// The checksums that sumsText (the contents of a SHA256SUMS file) lists for
// the file called name, lower case, in the order listed. Lines are
// "<64 hex digits>  <name>" (text mode) or "<64 hex digits> *<name>"
// (binary mode), a leading backslash marking a name with "\\" and "\n"
// escapes; a name may start with "./"; other lines are no entries.
std::vector<std::string> ListedSums(const std::string& sumsText, const std::string& name);

// How a firmware file compares with the SHA256SUMS beside it.
struct SumsCheck {
    enum Verdict {
        NoSumsFile,  // there is none: nothing to check
        Matches,     // listed, and every listed checksum is the file's
        Mismatch,    // listed with another checksum: the file is damaged
        NotListed,   // the SHA256SUMS does not name the file
        Unreadable,  // the file or the SHA256SUMS could not be read
    };
    Verdict verdict = NoSumsFile;
    std::string sumsPath;  // the SHA256SUMS looked for
    std::string actual;    // the file's checksum, when it was read
    std::string expected;  // the listed checksum that differs (Mismatch)
    std::string problem;   // why a file could not be read (Unreadable)
};

// Checks the file at path against the SHA256SUMS in its folder.
SumsCheck CheckAgainstSums(const std::string& path);

}  // namespace app
