// Loader replies and how each is taken, for a hex-field frame and for a text
// frame: the classification on its own and the host over a line both use
// this table.
#pragma once

#include <string>
#include <vector>

struct LoaderReplyCase {
    std::string reply;
    int hexResult;
    int textResult;
};

inline const std::vector<LoaderReplyCase>& LoaderReplyCases() {
    static const std::vector<LoaderReplyCase> cases = {
        {"+\r", 2, 2},
        {"x+\r", 3, 3},  // an echoed character before the '+'
        {"xx+\r", kBSLRefused, kBSLRefused},
        {"-\r", kBSLRefused, kBSLRefused},
        {"?\r", kBSLRefused, kBSLRefused},
        {"\r", kBSLRefused, kBSLRefused},
        {"ERROR\r", kBSLRefused, kBSLRefused},
        {"eERROR\r", kBSLRefused, 7},  // "ERROR" refuses only the hex form; 'e' accepts
        {"e\r", 2, 2},
        {";\r", 2, kBSLRefused},
        {"\xC3\r", kBSLRefused, 2},
        {"\xF0\r", kBSLRefused, 2},
        {std::string("\0+\r", 3), 3, 3},   // a NUL is a byte like any other
        {"", kBSLNoAnswer, kBSLNoAnswer},  // nothing heard
    };
    return cases;
}
