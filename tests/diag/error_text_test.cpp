// The system's wording for error numbers, as messages and log lines show it.
#include "diag/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(SystemErrorText, KnownNumbersHaveTheirWordingUnknownOnesOneText) {
    const struct {
        int err;
        const char* text;
    } cases[] = {
        {EIO, "Input/output error"},   {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"}, {ENOSPC, "No space left on device"},
        {100000, "Unknown error"},     {-EIO, "Unknown error"},
    };
    for (const auto& c : cases) EXPECT_STREQ(SystemErrorText(c.err), c.text) << "errno " << c.err;
}
