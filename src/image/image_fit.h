// Whether a firmware image can be written into a device: before anything on
// the device is erased, the image must be meant for the device that
// answered, every byte of it must land in flash the loader erases for that
// device (and nowhere near the loader's own code or the vector table), its
// addresses must be ones the device's loader can be sent, and it must give
// all sixteen interrupt vectors with the reset vector pointing into its own
// code. These are facts of the device, not choices: no mode overrides them.
#pragma once

#include <cstdint>
#include <string>

#include "image/catalogue.h"
#include "image/firmware_image.h"

enum class FitProblem {
    None,
    WrongDevice,     // the image's device type is not the device's
    UnnamedType,     // a file whose name names no device type, for an instrument
    WideAddress,     // data above 0xFFFF for a loader that takes 16-bit addresses
    LoaderArea,      // data in the loader's own code, 0xFA00 to 0xFDFF
    VectorTable,     // data in 0xFFE0 to 0xFFFF, which only the vector write fills
    OutsideFlash,    // data outside the main flash erased for the device and the top segment
    VectorsMissing,  // fewer than the sixteen vector words
    ResetVector,     // the reset vector does not point into the image's code
};

struct ImageFit {
    FitProblem problem = FitProblem::None;
    // The first run of bytes that does not fit (first to last, inclusive),
    // or for ResetVector the address the vector holds.
    uint32_t first = 0;
    uint32_t last = 0;
    // VectorsMissing: how many words the image gives, the address of the
    // first one it lacks.
    unsigned vectorsGiven = 0;
    uint32_t missingVector = 0;
    bool Fits() const { return problem == FitProblem::None; }
};

// The check itself, a function of the image and the catalogue row of the
// connected device (its type is the type the device answered as). The
// memory an image may fill is what the loader prepares for that row: the
// main flash its erase walk reaches (from mainFlashStart in 512-byte
// segments, skipping 0xFA00 to 0xFFFF) and the top segment 0xFE00 to 0xFFDF.
ImageFit CheckImageFit(const FirmwareImage& image, const DeviceInfo& row);

// What does not fit, in words for the user ("it has data at 0x18000 to
// 0x180FF, above 0xFFFF, ..."); deviceName names the device.
std::string DescribeImageFit(const ImageFit& fit, const FirmwareImage& image, const DeviceInfo& row,
                             const std::string& deviceName);
