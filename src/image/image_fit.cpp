/*
 * Decides whether a firmware image's bytes can be written to a given device, and phrases the
 * answer for the user. ErasedFlash replays the loader's erase walk over the device's main flash
 * into a per-segment map. PlaceOf classifies one address against that map and the fixed loader and
 * vector ranges, and ForEachRecord walks the image text record by record. CheckImageFit checks, in
 * order, device type, file name, every data byte, the vector set and the reset vector, returning
 * at the first failure. DescribeImageFit turns the result into a sentence, rebuilding ErasedFlash
 * to name the erased range.
 */
#include "image/image_fit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kSegmentSize = 512;
constexpr uint32_t kLoaderFirst = 0xFA00;  // the loader's own code, to 0xFDFF
constexpr uint32_t kTopSegment = 0xFE00;   // the image's last segment, to 0xFFDF
constexpr uint32_t kVectorTable = 0xFFE0;  // to 0xFFFF: written by the vector command only
constexpr uint32_t kHighFlash = 0x10000;
constexpr uint32_t kResetVectorIndex = 15;  // the word at 0xFFFE
constexpr uint16_t kAllVectors = 0xFFFF;

constexpr uint32_t kAddressSpace = 0x100000;  // five hex digits

// The main-flash segments the erase walk of the loader host reaches: from
// the first address in segment steps while below the end, continuing at
// 0x10000 when a step lands in 0xFA00 to 0xFFFF. The device erases the whole
// segment holding each address sent.
class ErasedFlash {
public:
    // Example: main flash 0xF000 to 0x11000 marks the segments 0xF000 to 0xF9FF, jumps from 0xFA00
    // to 0x10000, marks 0x10000 to 0x10FFF and leaves last at 0x10FFF.
    explicit ErasedFlash(const DeviceInfo& row)
        : start(row.mainFlashStart), erased(kAddressSpace / kSegmentSize) {
        uint64_t a = row.mainFlashStart;
        // A start inside 0xFA00 to 0xFFFF marks nothing, so only the top segment stays writable
        // and last stays 0.
        if (a >= kLoaderFirst && a < kHighFlash) return;  // such an erase is refused
        while (a < row.mainFlashEnd && a < kAddressSpace) {
            erased[a / kSegmentSize] = true;
            last = static_cast<uint32_t>((a / kSegmentSize + 1) * kSegmentSize - 1);
            a += kSegmentSize;
            if (a >= kLoaderFirst && a < kHighFlash) a = kHighFlash;
        }
    }
    bool MayWrite(uint32_t address) const {
        if (address >= kTopSegment && address < kVectorTable) return true;
        if (address >= kLoaderFirst && address < kHighFlash) return false;
        // Bytes below mainFlashStart are refused even when they share its segment, while the top
        // segment passes whatever the walk reached.
        return address >= start && address < kAddressSpace && erased[address / kSegmentSize];
    }
    uint32_t LastErased() const { return last; }

private:
    uint32_t start;
    uint32_t last = 0;
    std::vector<bool> erased;
};

// The problem of one byte of the image, None when it may be written.
FitProblem PlaceOf(const DeviceInfo& row, const ErasedFlash& flash, uint32_t address) {
    // The order sets which problem a byte gets: an address above 0xFFFF on a 16-bit loader is
    // WideAddress even if unerased, and the loader and vector ranges are named before the erase
    // map is asked.
    if (address >= kHighFlash && !row.wideAddress) return FitProblem::WideAddress;
    if (address >= kLoaderFirst && address < kTopSegment) return FitProblem::LoaderArea;
    if (address >= kVectorTable && address < kHighFlash) return FitProblem::VectorTable;
    return flash.MayWrite(address) ? FitProblem::None : FitProblem::OutsideFlash;
}

// The records of image text: "@" and five address digits, then four digits
// a word. Calls visit(first, bytes) for each; stops when it returns false.
template <class Visit>
void ForEachRecord(const std::string& text, Visit visit) {
    std::size_t p = 0;
    while (p < text.size()) {
        // Malformed text ends the walk without a problem being set; the records before it have
        // already been checked.
        if (text[p] != '@' || p + 6 > text.size()) return;
        const uint32_t first =
            static_cast<uint32_t>(std::strtoul(text.substr(p + 1, 5).c_str(), nullptr, 16));
        std::size_t q = p + 6;
        while (q < text.size() && text[q] != '@') ++q;
        // Everything up to the next '@' is two digits a byte, so "@0C000" and eight digits give
        // first 0xC000 and 4 bytes.
        if (!visit(first, static_cast<uint32_t>((q - p - 6) / 2))) return;
        p = q;
    }
}

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(v));
    return text;
}

std::string Range(uint32_t first, uint32_t last) {
    return first == last ? Hex(first) : Hex(first) + " to " + Hex(last);
}

}  // namespace

ImageFit CheckImageFit(const FirmwareImage& image, const DeviceInfo& row) {
    ImageFit fit;
    if (image.imageDeviceType != row.type) {
        fit.problem = FitProblem::WrongDevice;
        return fit;
    }
    if (!image.typeNamed && row.type != kDeviceTypeDigitalSensor) {
        fit.problem = FitProblem::UnnamedType;
        return fit;
    }
    const ErasedFlash flash(row);
    bool resetInImage = false;
    // Only the low 16 bits of the reset word are compared with record addresses.
    const uint32_t reset = image.vectors[kResetVectorIndex] & 0xFFFF;
    ForEachRecord(image.imageText, [&](uint32_t first, uint32_t bytes) {
        for (uint32_t a = first; a < first + bytes; ++a) {
            const FitProblem p = PlaceOf(row, flash, a);
            if (p == FitProblem::None) continue;
            // The run grows only within this record and only while the next byte has the same
            // problem, so first and last bound one contiguous stretch.
            uint32_t last = a;
            while (last + 1 < first + bytes && PlaceOf(row, flash, last + 1) == p) ++last;
            fit.problem = p;
            fit.first = a;
            fit.last = last;
            return false;
        }
        // Reached only for a record whose every byte fits, so the reset target must lie in a
        // record that is written.
        if (reset >= first && reset < first + bytes) resetInImage = true;
        return true;
    });
    if (!fit.Fits()) return fit;
    if (image.vectorsGiven != kAllVectors) {
        fit.problem = FitProblem::VectorsMissing;
        for (unsigned i = 0; i < kVectorCount; ++i) {
            if (image.vectorsGiven & (1u << i))
                ++fit.vectorsGiven;
            else if (fit.missingVector == 0)
                fit.missingVector = kVectorTable + 2 * i;
        }
        return fit;
    }
    // Code starts at an even address.
    if (!resetInImage || reset % 2 != 0) {
        fit.problem = FitProblem::ResetVector;
        fit.first = fit.last = reset;
    }
    return fit;
}

std::string DescribeImageFit(const ImageFit& fit, const FirmwareImage& image, const DeviceInfo& row,
                             const std::string& deviceName) {
    // Built for every case, but only the four placement problems use it.
    const std::string data = "it has data at " + Range(fit.first, fit.last);
    switch (fit.problem) {
    case FitProblem::None:
        return std::string();
    case FitProblem::WrongDevice:
        return std::string("it is firmware for a ") + DeviceTypeName(image.imageDeviceType) + ", not for a " +
               DeviceTypeName(row.type);
    case FitProblem::UnnamedType:
        return std::string(
                   "its name does not say which instrument it is for; an instrument's firmware file is "
                   "named after its kind word and version, for example \"") +
               (row.type < kDeviceTypeCount ? DeviceTypeKey(row.type) : "LUMOZ") + " 2.05.txt\"";
    case FitProblem::WideAddress:
        return data + ", above 0xFFFF, and the firmware loader of your " + deviceName +
               " takes 16-bit addresses only";
    case FitProblem::LoaderArea:
        return data + ", inside the firmware loader's own code (0xFA00 to 0xFDFF)";
    case FitProblem::VectorTable:
        return data + ", where the interrupt vectors go (0xFFE0 to 0xFFFF)";
    case FitProblem::OutsideFlash:
        return data + ", outside the flash memory of your " + deviceName + " (" +
               Range(row.mainFlashStart, ErasedFlash(row).LastErased()) + " and 0xFE00 to 0xFFDF)";
    case FitProblem::VectorsMissing:
        return "it gives " + std::to_string(fit.vectorsGiven) + " of the 16 interrupt vectors (none for " +
               Hex(fit.missingVector) + ")";
    case FitProblem::ResetVector:
        return "its reset vector points to " + Hex(fit.first) + ", not to the start of its own code";
    }
    return std::string();
}
