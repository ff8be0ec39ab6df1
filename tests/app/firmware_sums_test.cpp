// The lines of a SHA256SUMS file, as sha256sum writes them and as they reach
// users (another system's line ends, names under "./", escaped names).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/firmware_sums.h"

namespace {

// Sixty-four hex digits, the length of a SHA-256 digest written as text.
const std::string kA(64, 'a');
// Mixed case: the binary-mode row expects lowerB back, so the digests come back lower-cased.
const std::string kB = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";

// sums is the whole file's text, file the bare name looked up, and listed the digests expected for
// it in file order.
struct Row {
    const char* name;
    std::string sums;
    std::string file;
    std::vector<std::string> listed;
};

}  // namespace

TEST(FirmwareSums, ListedSumsReadsTheLinesOfSha256sum) {
    const std::string lowerB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const Row rows[] = {
        {"text mode", kA + "  LumoZ 2.05.txt\n", "LumoZ 2.05.txt", {kA}},
        {"binary mode, upper-case digits", kB + " *LumoZ 2.05.txt\n", "LumoZ 2.05.txt", {lowerB}},
        {"other files only", kA + "  LumoZ 2.04.txt\n" + kB + "  LumoZ 2.05.txt.sig\n", "LumoZ 2.05.txt", {}},
        {"written on another system, no last line end",
         kB + "  a.txt\r\n" + kA + "  LumoZ 2.05.txt",
         "LumoZ 2.05.txt",
         {kA}},
        {"under ./", kA + "  ./LumoZ 2.05.txt\n", "LumoZ 2.05.txt", {kA}},
        {"escaped name", "\\" + kA + "  back\\\\slash.txt\n", "back\\slash.txt", {kA}},
        {"listed twice", kA + "  f.txt\n" + kB + "  f.txt\n", "f.txt", {kA, lowerB}},
        {"one blank only", kA + " f.txt\n", "f.txt", {}},
        {"a digit short", kA.substr(1) + "  f.txt\n", "f.txt", {}},
        {"no hex", std::string(64, 'g') + "  f.txt\n", "f.txt", {}},
        {"a subfolder's file", kA + "  old/f.txt\n", "f.txt", {}},
    };
    // A name listed twice gives both digests in order. One blank, 63 digits, a non-hex digit or a
    // name in a subfolder count as no listing. A leading backslash marks an escaped name, whose
    // doubled backslash reads as one.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(app::ListedSums(row.sums, row.file), row.listed);
    }
}
