// What the simulated instruments know about themselves, by the kind word of
// their version answer: the maker's type number, how long the application
// takes to start after new firmware was loaded, the rate its loader talks
// at, its flash layout, whether its settings need the service login, and
// which of its "get -"/"set -" settings live in the information memory
// (and so are gone once the loader erased it).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "sim/flash.h"

namespace qsim {

struct InstrumentRow {
    const char* word;  // kind word, e.g. "LUMOZ"
    int type;          // the maker's type number
    long restartMs;    // start of new firmware after the loader let go
    long loaderBaud;   // the loader's rate once the application started it
    FlashLayout layout;
    bool serviceLogin;  // settings only after "login" with the service code
    uint32_t infoMask;  // settings in the information memory (bits below)
};

// The row of a kind word (upper case); unknown words get the row of type 0.
const InstrumentRow& InstrumentRowFor(const std::string& word);

// The service code of "login <code>".
inline constexpr const char* kServiceCode = "*6905";

// The settings that an information-memory mask covers.
struct InfoContents {
    std::set<std::string> words;  // value words ("sn", "config", "p0", ...)
    bool calSlots = false;        // "-cal N"
    bool users = false;           // "-user N"
    bool eqns = false;            // "-eqn N"
};
InfoContents InfoContentsOf(uint32_t mask);

}  // namespace qsim
