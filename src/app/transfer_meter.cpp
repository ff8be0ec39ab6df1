/*
 * Maps positions in image text to flash bytes, and turns raw erase or write counts into figures
 * with a smoothed rate and time left. ImageByteMap scans the text once and records, for each '@'
 * record, its offset and the data bytes before it. BytesBefore then binary-searches those records.
 * TransferMeter keeps the current step, a start point and a last sample. Update restarts all three
 * when the step changes or the count falls. It takes a first rate over kFirstRateSeconds, then
 * blends each later sample into that rate exponentially.
 */
#include "app/transfer_meter.h"

#include <algorithm>
#include <cmath>

namespace app {

namespace {

// An '@' followed by five address characters; a record's data digits begin after these six
// characters.
constexpr std::size_t kRecordHeaderChars = 6;  // "@AAAAA"
constexpr unsigned kDigitsPerByte = 2;

constexpr double kMsPerSecond = 1000.0;

double SecondsBetween(uint32_t fromMs, uint32_t toMs) {
    // The subtraction wraps in uint32_t, so a tick that wrapped still gives the true gap: from
    // 4294967000 to 296 is 592 ms, or 0.592 s.
    return static_cast<uint32_t>(toMs - fromMs) / kMsPerSecond;
}

}  // namespace

const char* TransferStepWord(TransferStep step) {
    switch (step) {
    case TransferStep::Erase:
        return "erase";
    case TransferStep::Write:
        return "write";
    case TransferStep::None:
        break;
    }
    // None, and any value outside the named cases, reads as "none".
    return "none";
}

// Records are pushed in text order, so their offsets ascend as BytesBefore's binary search needs;
// text without any '@' leaves no records and a total of 0.
ImageByteMap::ImageByteMap(const std::string& text) : textLength(text.size()) {
    std::size_t at = text.find('@');
    while (at != std::string::npos) {
        const std::size_t next = text.find('@', at + 1);
        const std::size_t end = next == std::string::npos ? text.size() : next;
        records.push_back({at, total});
        // A record's data runs from its '@' to the next '@' or the end, less the header, at two
        // characters a byte: "@00100AABBCC" is 12 characters, 6 of data, so 3 bytes.
        const std::size_t data = end - at > kRecordHeaderChars ? end - at - kRecordHeaderChars : 0;
        total += data / kDigitsPerByte;
        at = next;
    }
}

uint64_t ImageByteMap::BytesBefore(std::size_t offset) const {
    // At or past the end of the text, every byte lies before the offset.
    if (offset >= textLength) return total;
    // The first record whose '@' lies after offset; the one before it holds offset.
    auto after = std::upper_bound(records.begin(), records.end(), offset,
                                  [](std::size_t o, const Record& r) { return o < r.offset; });
    // An offset before the first '@' has no data before it.
    if (after == records.begin()) return 0;
    const Record& r = *std::prev(after);
    const std::size_t into = offset - r.offset;
    // Only whole digit pairs past the header count: with r.before 10 and offset 10 characters into
    // the record, (10-6)/2 = 2 gives 12; an offset inside the header gives just r.before.
    return r.before + (into > kRecordHeaderChars ? (into - kRecordHeaderChars) / kDigitsPerByte : 0);
}

TransferFigures TransferMeter::Update(TransferStep now, uint64_t done, uint64_t total, uint32_t at) {
    // Clamped so that total - done below cannot wrap and the figures never pass 100%.
    done = std::min(done, total);
    // Both the start and the sample move to now and the rate is dropped, so a new step or a
    // restarted count is measured from scratch.
    if (now != step || done < sampleDone) {
        step = now;
        startDone = sampleDone = done;
        started = sampled = at;
        rate = 0;
    }
    const double sinceSample = SecondsBetween(sampled, at);
    // A rate of 0 means the first measure is still pending; it needs kFirstRateSeconds since the
    // start and some progress, e.g. 4096 bytes in 1.024 s gives 4000 B/s.
    if (rate == 0) {
        const double sinceStart = SecondsBetween(started, at);
        if (sinceStart >= kFirstRateSeconds && done > startDone) {
            rate = static_cast<double>(done - startDone) / sinceStart;
            sampleDone = done;
            sampled = at;
        }
    } else if (sinceSample >= kMinSampleSeconds) {
        const double measured = static_cast<double>(done - sampleDone) / sinceSample;
        // The longer the gap, the more the new sample counts: 0.25 s gives 1-e^-0.0625, about
        // 0.06; 4 s gives about 0.63.
        const double weight = 1.0 - std::exp(-sinceSample / kSmoothingSeconds);
        rate += weight * (measured - rate);
        sampleDone = done;
        sampled = at;
    }
    TransferFigures f;
    f.step = step;
    f.bytesDone = done;
    f.bytesTotal = total;
    // Until a rate exists, the defaults of 0 B/s and -1 s left stay, and RateKnown reports false.
    if (rate > 0) {
        f.bytesPerSecond = rate;
        f.secondsLeft = static_cast<double>(total - done) / rate;
    }
    return f;
}

}  // namespace app
