// The fit of an image to a device's loader layout, decided before the
// loader starts: a table of image/device pairs.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "diag/quarlog.h"
#include "image/catalogue.h"
#include "image/image_fit.h"
#include "image/image_test_util.h"

namespace {

// One record of a synthetic image: its first address and how many bytes it holds.
struct Record {
    uint32_t address;
    uint32_t bytes;
};

// The record of a device: a digital sensor of sensorType, or an instrument
// of type (sensorType 0).
DeviceInfo Row(unsigned type, unsigned sensorType) {
    DeviceInfo row;
    // Instruments keep the record FillDeviceInfo fills; only a nonzero sensorType adds the
    // sensor's loader layout.
    FillDeviceInfo(static_cast<uint8_t>(type), 999, &row);
    if (sensorType != 0) SensorLoaderLayout(sensorType, 406, &row);
    return row;
}

// One row of the table: a zero first and last leaves the reported range unchecked, and says is
// looked for as a substring of the description.
struct FitCase {
    const char* what;
    std::vector<Record> records;
    unsigned imageType;
    unsigned deviceType, sensorType;
    FitProblem problem;
    uint32_t first, last;
    const char* says;  // a part of the description
    uint32_t reset = 0x8000;
    // Bit i stands for vector i; 0xFFFF means all sixteen were given, while 0x7FFF leaves out bit
    // 15, the reset vector at 0xFFFE.
    uint16_t given = 0xFFFF;
    bool named = true;  // the file's name named its device type
};

TEST(ImageFit, ImagesAgainstDevices) {
    TempDir dir;
    QuarLog log(dir.File("log.txt").c_str(), LogLevel::Detail, true);
    const std::vector<Record> orbis = {{0x8000, 0x7A00}, {0xFE00, 0x1E0}};  // to 0xF9FF, to 0xFFDF
    // Reported ranges are the offending part of a record: {0xF9F0, 0x20} covers 0xF9F0 to 0xFA0F,
    // but only 0xFA00 to 0xFA0F lies in the loader, and {0xFF00, 0x200} is reported as 0xFFE0 to
    // 0xFFFF, the vector table. With sensor type 107 the loader ends at 0xFDFF, so {0xFDFF, 2}
    // reports just that byte.
    const FitCase cases[] = {
        {"exact fit of the 16-bit sensor flash", orbis, 10, 10, 107, FitProblem::None, 0, 0, ""},
        {"instrument image on a sensor",
         {{0x1100, 0x100}},
         3,
         10,
         107,
         FitProblem::WrongDevice,
         0,
         0,
         "it is firmware for a LumoZ, not for a Digital Sensor",
         0x1100},
        {"sensor image on an instrument", orbis, 10, 3, 0, FitProblem::WrongDevice, 0, 0,
         "it is firmware for a Digital Sensor, not for a LumoZ"},
        {"wide addresses on a 16-bit sensor",
         {{0x8000, 0x100}, {0x18000, 0x100}},
         10,
         10,
         107,
         FitProblem::WideAddress,
         0x18000,
         0x180FF,
         "at 0x18000 to 0x180FF, above 0xFFFF"},
        {"a record running into the vector table",
         {{0x8000, 0x100}, {0xFF00, 0x200}},
         10,
         10,
         107,
         FitProblem::VectorTable,
         0xFFE0,
         0xFFFF,
         "where the interrupt vectors go"},
        {"exact fit of the 20-bit sensor flash",
         {{0x8000, 0x7A00}, {0xFE00, 0x1E0}, {0x10000, 0x78000}},
         10,
         10,
         93,
         FitProblem::None,
         0,
         0,
         ""},
        {"past the end of the 20-bit flash",
         {{0x8000, 0x100}, {0x87F00, 0x200}},
         10,
         10,
         93,
         FitProblem::OutsideFlash,
         0x88000,
         0x880FF,
         "outside the flash memory of your sensor (0x8000 to 0x87FFF"},
        {"below the main flash",
         {{0x1100, 0x100}, {0x8000, 0x100}},
         10,
         10,
         107,
         FitProblem::OutsideFlash,
         0x1100,
         0x11FF,
         "at 0x1100 to 0x11FF, outside"},
        {"the same image fits a sensor whose flash starts at 0x1100",
         {{0x1100, 0x100}, {0x8000, 0x100}},
         10,
         10,
         124,
         FitProblem::None,
         0,
         0,
         ""},
        {"into the loader's code",
         {{0x8000, 0x100}, {0xF9F0, 0x20}},
         10,
         10,
         107,
         FitProblem::LoaderArea,
         0xFA00,
         0xFA0F,
         "inside the firmware loader's own code"},
        {"the last byte of the loader",
         {{0x8000, 0x100}, {0xFDFF, 0x2}},
         10,
         10,
         107,
         FitProblem::LoaderArea,
         0xFDFF,
         0xFDFF,
         "at 0xFDFF, inside"},
        {"fifteen vectors", orbis, 10, 10, 107, FitProblem::VectorsMissing, 0, 0,
         "it gives 15 of the 16 interrupt vectors (none for 0xFFFE)", 0x8000, 0x7FFF},
        {"reset vector into the loader", orbis, 10, 10, 107, FitProblem::ResetVector, 0xFB00, 0xFB00,
         "its reset vector points to 0xFB00", 0xFB00},
        {"reset vector past the code",
         {{0x8000, 0x100}},
         10,
         10,
         107,
         FitProblem::ResetVector,
         0x8100,
         0x8100,
         "",
         0x8100},
        {"reset vector at an odd address", orbis, 10, 10, 107, FitProblem::ResetVector, 0x8001, 0x8001, "",
         0x8001},
        {"a file whose name names no type, for an instrument", orbis, 3, 3, 0, FitProblem::UnnamedType, 0, 0,
         "does not say which instrument it is for", 0x8000, 0xFFFF, false},
        {"a file whose name names no type, for a sensor", orbis, 10, 10, 107, FitProblem::None, 0, 0, "",
         0x8000, 0xFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareImage image(&log);
        // The constructor fills in the embedded image; clearing it leaves only the records of this
        // case.
        image.imageText.clear();
        for (const Record& r : c.records) {
            char header[8];
            std::snprintf(header, sizeof header, "@%05X", static_cast<unsigned>(r.address));
            // Each record is a five-digit header followed by two '0' digits per byte, the form the
            // converter writes.
            image.imageText += header + std::string(2 * r.bytes, '0');
        }
        image.imageLength = static_cast<unsigned>(image.imageText.size());
        image.imageDeviceType = static_cast<uint8_t>(c.imageType);
        image.typeNamed = c.named;
        // vectors[15] is the reset vector, the last of sixteen words from 0xFFE0: 0xFFE0 + 2 × 15
        // = 0xFFFE.
        image.vectors[15] = c.reset;
        image.vectorsGiven = c.given;
        const DeviceInfo row = Row(c.deviceType, c.sensorType);

        const ImageFit fit = CheckImageFit(image, row);
        EXPECT_EQ(fit.problem, c.problem);
        if (c.problem == FitProblem::None) continue;
        // Cases such as the wrong-device ones leave first and last at 0, so their range is not
        // compared.
        if (c.first != 0 || c.last != 0) {
            EXPECT_EQ(fit.first, c.first);
            EXPECT_EQ(fit.last, c.last);
        }
        const std::string said = DescribeImageFit(fit, image, row, "sensor");
        // Only the listed part is required, so the rest of the wording can change without failing
        // the table.
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
}

// The image this build carries fits the sensor the build targets.
TEST(ImageFit, TheCarriedImageFitsTheTargetSensor) {
    TempDir dir;
    QuarLog log(dir.File("log.txt").c_str(), LogLevel::Detail, true);
    const FirmwareImage image(&log);
    ASSERT_EQ(image.ConstructionResult(), ImageResult::Value(0));
    // The check runs against the target sensor's row, so only a build carrying a sensor image is
    // tested.
    if (image.imageDeviceType != kDeviceTypeDigitalSensor)
        GTEST_SKIP() << "this build carries an instrument's image";
    EXPECT_TRUE(CheckImageFit(image, Row(kDeviceTypeDigitalSensor, kDefaultSensorType)).Fits());
}

}  // namespace
