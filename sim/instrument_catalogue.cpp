/*
 * Maps a kind word to its catalogue row, and an information-memory mask to the set of settings it
 * covers. InstrumentRowFor searches the row table, and InfoContentsOf reads kWordsByBit and three
 * flag bits. The tables are constant and hold no state between calls.
 */
#include "sim/instrument_catalogue.h"

namespace qsim {

namespace {

// Flash layouts of the instrument families.
constexpr FlashLayout kSmall{false, 0x1100, 0xF9FF, 0x1000, 2, 128};
// Fields go in FlashLayout order: wideAddress, mainStart, mainEnd, infoStart, infoSegments,
// infoSegmentSize. kWide, for example, has main flash from 0x2100 to 0x1FF00 and three information
// segments of 64 bytes at 0x1000.
constexpr FlashLayout kWide{true, 0x2100, 0x1FF00, 0x1000, 3, 64};
constexpr FlashLayout kIsx{true, 0x5C00, 0x3BFFF, 0x1800, 3, 128};
constexpr FlashLayout kOpt{true, 0x8000, 0x27FFF, 0x1800, 4, 128};
constexpr FlashLayout kFlow{false, 0x8000, 0xF9FF, 0x1000, 3, 64};

// Loggers keep every setting in the information memory (mask 0: the logger
// resets its whole configuration itself).
const InstrumentRow kRows[] = {
    {"UNKNOWN", 0, 7000, 9600, kSmall, false, 0},
    {"LUMO", 1, 1000, 9600, kSmall, false, 0},
    {"LUMOK", 2, 1000, 9600, kSmall, false, 0},
    {"LUMOZ", 3, 6000, 9600, kSmall, false, 0},
    {"VT", 4, 6000, 9600, kSmall, false, 0},
    {"PN", 5, 4000, 9600, kSmall, false, 0},
    {"SVMIN", 6, 8500, 9600, kSmall, true, 0x4000007A},
    {"TH1", 7, 7000, 9600, kSmall, false, 0x100192},
    {"RX20", 8, 3000, 9600, kSmall, false, 0x7000C12},
    {"SX", 9, 7000, 9600, kSmall, false, 0xB2},
    {"TBQX", 11, 2000, 9600, kSmall, false, 0x80027402},
    {"SM2", 12, 2000, 9600, kSmall, true, 0xC00},
    {"HBX", 13, 7000, 9600, kSmall, false, 0x3},
    {"SND", 14, 2000, 57600, kWide, false, 0x2C0013},
    {"SSIX", 15, 14000, 57600, kWide, true, 0x38000842},
    {"ISX", 16, 9500, 57600, kIsx, false, 0x28400802},
    {"DEWLIN", 17, 2000, 9600, kSmall, true, 0x802},
    {"CIRRO", 18, 6000, 9600, kSmall, false, 0},
    {"MRL", 19, 6000, 9600, kSmall, false, 0},
    {"SBASE", 20, 2000, 9600, kSmall, true, 0x802},
    {"FIELDLET", 21, 6000, 57600, kWide, false, 0x200000},
    {"SSIXOPT", 22, 8000, 57600, kOpt, false, 0x38000806},
    {"MRV", 23, 8000, 57600, kWide, false, 0x20C08012},
    {"FLOWKIT", 24, 2000, 9600, kFlow, false, 0x2},
};

// Value words by bit of an information-memory mask; the cal slots (21) and
// the record sets (27, 28) are handled on their own.
const char* const kWordsByBit[32] = {
    "i",
    "sn",
    "p0 p3 p5 lwidth ltemp current p1",
    "lang",
    "contr",
    "fvals",
    "uvals pvuser",
    "units",
    "adc",
    "int",
    "adccal",
    "config",
    "wtoffset",
    "p1offset",
    "auto",
    "usage",
    "",
    "wtfactory",
    "adc15",
    "adc30",
    "sample",
    "",
    "p pv c76",
    "units",
    "loc",
    "x",
    "ext",
    "",
    "",
    "tadj",
    "hadj tau",
    "sys",
};

// These three bits turn into the boolean fields of InfoContents rather than words. Their
// kWordsByBit entries are empty, so they add no words.
constexpr int kCalSlotsBit = 21;
constexpr int kUsersBit = 27;
constexpr int kEqnsBit = 28;

}  // namespace

// Linear search with an exact, case-sensitive compare against each row's word. A word that is not
// in the table, lower case included, gets kRows[0], the "UNKNOWN" row of type 0.
const InstrumentRow& InstrumentRowFor(const std::string& word) {
    for (const InstrumentRow& row : kRows)
        if (word == row.word) return row;
    return kRows[0];
}

// Every set bit adds the blank-separated words of its table entry, and the std::set drops
// duplicates. For example, mask 0x5 sets bits 0 and 2 and yields "i", "p0", "p3", "p5", "lwidth",
// "ltemp", "current" and "p1". An empty entry adds nothing, because the inner loop does not run
// for size 0.
InfoContents InfoContentsOf(uint32_t mask) {
    InfoContents c;
    for (int bit = 0; bit < 32; ++bit) {
        if (!(mask & (1u << bit))) continue;
        // Words are split at single blanks. The entry's last word has no blank after it, so find
        // returns npos and the word runs to the end of the entry.
        std::string words = kWordsByBit[bit];
        for (size_t at = 0; at < words.size();) {
            size_t end = words.find(' ', at);
            if (end == std::string::npos) end = words.size();
            c.words.insert(words.substr(at, end - at));
            at = end + 1;
        }
    }
    c.calSlots = mask & (1u << kCalSlotsBit);
    c.users = mask & (1u << kUsersBit);
    c.eqns = mask & (1u << kEqnsBit);
    return c;
}

}  // namespace qsim
