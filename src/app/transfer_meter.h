// How far the loader's erase or write has come, in the flash's bytes, how
// fast it goes and how long it still takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace app {

enum class TransferStep { None, Erase, Write };

// One moment of an erase or write. Outside of them step is None and the
// rest means nothing.
struct TransferFigures {
    TransferStep step = TransferStep::None;
    uint64_t bytesDone = 0;
    uint64_t bytesTotal = 0;
    double bytesPerSecond = 0;  // 0 until the rate is known
    double secondsLeft = -1;    // negative until the rate is known

    bool RateKnown() const { return bytesPerSecond > 0; }
};

// The word of a step in the JSON events and the logs: "erase", "write".
const char* TransferStepWord(TransferStep step);

// Where a write of image text has come to in flash bytes. The image text is
// records "@AAAAA", each followed by its data as hex digits, two a byte.
class ImageByteMap {
public:
    explicit ImageByteMap(const std::string& imageText);
    // The data bytes of the whole text.
    uint64_t Total() const { return total; }
    // The data bytes that stand before the character at offset.
    uint64_t BytesBefore(std::size_t offset) const;
    std::size_t TextLength() const { return textLength; }

private:
    struct Record {
        std::size_t offset;  // of its '@'
        uint64_t before;     // data bytes of the records before it
    };
    std::vector<Record> records;
    uint64_t total = 0;
    std::size_t textLength = 0;
};

// Turns the loader's counts into figures with a smoothed rate: the rate is
// first measured over kFirstRateSeconds of a step, then each new measure
// counts the more the longer it took (an exponential average with a time
// constant of kSmoothingSeconds), so that one slow frame does not make the
// time left jump.
class TransferMeter {
public:
    static constexpr double kFirstRateSeconds = 1.0;
    static constexpr double kMinSampleSeconds = 0.25;
    static constexpr double kSmoothingSeconds = 4.0;

    // The step's bytes done of total at nowMs (the tick of the device
    // conversations; differences survive its wrap). A step other than the
    // last one, or a count below the last one, starts the measure again.
    TransferFigures Update(TransferStep step, uint64_t done, uint64_t total, uint32_t nowMs);

private:
    TransferStep step = TransferStep::None;
    uint64_t startDone = 0;
    uint32_t started = 0;
    uint64_t sampleDone = 0;
    uint32_t sampled = 0;
    double rate = 0;
};

}  // namespace app
