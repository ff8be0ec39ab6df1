// Loader replies and how each is taken, for a hex-field frame and for a text
// frame: the classification on its own and the host over a line both use
// this table.
#pragma once

#include <string>
#include <vector>

#include "bsl/loader_result.h"

struct LoaderReplyCase {
    std::string reply;
    LoaderResult hexResult;
    LoaderResult textResult;
};

// A reply taken, with its length.
constexpr LoaderResult Accepted(int length) { return LoaderResult::Value(length); }

inline const std::vector<LoaderReplyCase>& LoaderReplyCases() {
    static const std::vector<LoaderReplyCase> cases = {
        {"+\r", Accepted(2), Accepted(2)},
        {"x+\r", Accepted(3), Accepted(3)},  // an echoed character before the '+'
        {"xx+\r", LoaderFailure::kRefused, LoaderFailure::kRefused},
        {"-\r", LoaderFailure::kRefused, LoaderFailure::kRefused},
        {"?\r", LoaderFailure::kRefused, LoaderFailure::kRefused},
        {"\r", LoaderFailure::kRefused, LoaderFailure::kRefused},
        {"ERROR\r", LoaderFailure::kRefused, LoaderFailure::kRefused},
        {"eERROR\r", LoaderFailure::kRefused, Accepted(7)},  // "ERROR" refuses only the hex form; 'e' accepts
        {"e\r", Accepted(2), Accepted(2)},
        {";\r", Accepted(2), LoaderFailure::kRefused},
        {"\xC3\r", LoaderFailure::kRefused, Accepted(2)},
        {"\xF0\r", LoaderFailure::kRefused, Accepted(2)},
        {std::string("\0+\r", 3), Accepted(3), Accepted(3)},       // a NUL is a byte like any other
        {"", LoaderFailure::kNoAnswer, LoaderFailure::kNoAnswer},  // nothing heard
    };
    return cases;
}
