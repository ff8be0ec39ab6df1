// The device catalogue: rows, support rules, the digital-sensor rule,
// version replies and sensor names.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "image/catalogue.h"
#include "image/image_result.h"

namespace {

// The 0x5A fill makes any field that FillDeviceInfo leaves unset show up as a wrong value, instead
// of a zero that might match by chance.
DeviceInfo Fill(unsigned type, unsigned version) {
    DeviceInfo d;
    std::memset(&d, 0x5A, sizeof d);
    FillDeviceInfo(static_cast<uint8_t>(type), version, &d);
    return d;
}

// Builds one digit per flag, in the order given in the Row comment below. Lumo gives "1010110":
// save, battery, clock and post init are set. A flag holding anything but 0 or 1 yields a
// different character, so the comparison fails.
std::string Flags(const DeviceInfo& d) {
    std::string s;
    for (uint8_t f : {d.saveSettings, d.eraseData, d.batteryCheck, d.serviceLogin, d.setClock, d.postInit,
                      d.calibrationReminder})
        s += static_cast<char>('0' + f);
    return s;
}

// Fills each type from 0 to 24 at version 500 and checks it against rows[type], so the table order
// must follow the type numbers.
TEST(Catalogue, EveryRowOfTheCatalogue) {
    struct Row {
        const char* name;
        const char* flags;  // save, erase, battery, login, clock, post init, calibration
        bool eraseWarning;
        int restartMs;
        uint8_t wide;
        uint32_t flashStart, flashEnd, infoStart, infoSegments, infoSize, baud;
    };
    // clang-format off
    const Row rows[25] = {
        {"UNKNOWN",        "0000000", false,  7000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"Lumo",           "1010110", true,   1000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"LumoK",          "1010110", true,   1000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"LumoZ",          "1110110", true,   6000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"Veltris",        "1110010", true,   6000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"Pellion",        "1100010", true,   4000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"Sorvel Mini",    "1001000", false,  8500, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"Thermon H1",     "1110100", true,   7000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"Lumenta RX-20",  "1100101", true,   3000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"Stomex",         "1110101", true,   7000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"Digital Sensor", "0000000", false,  1000, 0, 0x8000, 0xF9FF,  0x1000, 3,  64,  9600},
        {"Tiberon QX",     "1100100", true,   2000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"Sorvel Mark 2",  "1001000", false,  2000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"HBX",            "1010000", false,  7000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"Sendra",         "1110100", true,   2000, 1, 0x2100, 0x1FF00, 0x1000, 3,  64, 57600},
        {"Sorvel Six",     "1101100", true , 14000, 1, 0x2100, 0x1FF00, 0x1000, 3,  64, 57600},
        {"Sorvel ISX",     "1100100", true,   9500, 1, 0x5C00, 0x3BFFF, 0x1800, 3, 128, 57600},
        {"DEWLIN",         "1001000", false,  2000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"Cirro",          "1110110", true,   6000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"Marlo Logger",   "1100110", true,   6000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"Sorvel Base",    "1001000", false,  2000, 0, 0x1100, 0xF9FF,  0x1000, 2, 128,  9600},
        {"fieldlet",       "1000110", false,  6000, 1, 0x2100, 0x1FF00, 0x1000, 3,  64, 57600},
        {"Sorvel Six OPT", "1100100", true,   8000, 1, 0x8000, 0x27FFF, 0x1800, 4, 128, 57600},
        {"MORAVI",         "1110100", true,   8000, 1, 0x2100, 0x1FF00, 0x1000, 3,  64, 57600},
        {"FlowKit",        "1010000", false,  2000, 0, 0x8000, 0xF9FF,  0x1000, 3,  64,  9600},
    };
    // clang-format on
    for (unsigned t = 0; t < 25; ++t) {
        // Without the trace, a failure would not say which of the 25 rows went wrong.
        SCOPED_TRACE("type " + std::to_string(t));
        const DeviceInfo d = Fill(t, 500);
        const Row& r = rows[t];
        EXPECT_EQ(d.type, t);
        EXPECT_STREQ(d.name, r.name);
        EXPECT_STREQ(DeviceTypeName(t), r.name);
        EXPECT_EQ(d.version, 500);
        // FillDeviceInfo is given no reply text, so versionText must be cleared from the 0x5A fill
        // to an empty string.
        EXPECT_STREQ(d.versionText, "");
        EXPECT_EQ(Flags(d), r.flags);
        EXPECT_EQ(DeviceTypeErasesWarning(t), r.eraseWarning);
        EXPECT_EQ(d.restartWaitMs, r.restartMs);
        EXPECT_EQ(d.wideAddress, r.wide);
        EXPECT_EQ(d.mainFlashStart, r.flashStart);
        EXPECT_EQ(d.mainFlashEnd, r.flashEnd);
        EXPECT_EQ(d.infoStart, r.infoStart);
        EXPECT_EQ(d.infoSegments, r.infoSegments);
        EXPECT_EQ(d.infoSegmentSize, r.infoSize);
        EXPECT_EQ(d.loaderBaud, r.baud);
    }
    // Type 25 is the END delimiter, which has a name but no erase warning; anything past it reads
    // as "UNKNOWN".
    EXPECT_STREQ(DeviceTypeName(25), "END");
    EXPECT_STREQ(DeviceTypeName(26), "UNKNOWN");
    EXPECT_FALSE(DeviceTypeErasesWarning(25));
}

// Checks whether updates are allowed for each type and version, and which version window applies.
// Type 3 is refused at 102 and accepted from 103. Type 15 at 150 is accepted with the window 202
// to 999. Types above 24 are refused.
TEST(Catalogue, UpdateSupportByTypeAndVersion) {
    struct Case {
        unsigned type, version;
        uint8_t supported, window;
        uint32_t minV, maxV;
    };
    const Case cases[] = {
        {0, 500, 0, 0, 0, 0},      {1, 999, 0, 0, 0, 0},  {2, 0, 1, 0, 0, 0},    {5, 999, 0, 0, 0, 0},
        {3, 102, 0, 0, 0, 0},      {3, 103, 1, 0, 0, 0},  {4, 104, 0, 0, 0, 0},  {4, 105, 1, 0, 0, 0},
        {6, 117, 0, 0, 0, 0},      {6, 118, 1, 0, 0, 0},  {8, 149, 0, 0, 0, 0},  {8, 150, 1, 0, 0, 0},
        {12, 350, 0, 0, 0, 0},     {12, 351, 1, 0, 0, 0}, {14, 0, 1, 0, 0, 0},   {15, 150, 1, 1, 202, 999},
        {22, 100, 1, 1, 200, 299}, {24, 1, 1, 0, 0, 0},   {25, 500, 0, 0, 0, 0}, {30, 500, 0, 0, 0, 0},
        {255, 500, 0, 0, 0, 0},
    };
    // These types are supported even at version 0, so no version bound is placed on them.
    for (unsigned t : {7u, 9u, 11u, 13u, 16u, 17u, 18u, 19u, 20u, 21u, 23u})
        EXPECT_EQ(Fill(t, 0).updateSupported, 1) << "type " << t;
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " version " + std::to_string(c.version));
        const DeviceInfo d = Fill(c.type, c.version);
        EXPECT_EQ(d.updateSupported, c.supported);
        EXPECT_EQ(d.versionWindow, c.window);
        EXPECT_EQ(d.minVersion, c.minV);
        EXPECT_EQ(d.maxVersion, c.maxV);
        // Types past the catalogue fall back to the type-0 row: name UNKNOWN, restart wait 7000
        // ms.
        if (c.type > 24) {
            EXPECT_EQ(d.type, 0);
            EXPECT_STREQ(d.name, "UNKNOWN");
            EXPECT_EQ(d.restartWaitMs, 7000);
        }
    }
    // Large versions compare unsigned.
    EXPECT_EQ(Fill(3, 0xFFFFFFFFu).updateSupported, 1);
}

// For type 10, the sensor type and the carried firmware version together select the loader layout
// and the version window. Sensor 122 with carried version 406 gets the 0x8000 layout and the
// window 250 to 999. With carried version 249 it gets the 0x1100 layout, two 128-byte segments,
// and the window 100 to 249.
TEST(Catalogue, DigitalSensorRule) {
    struct Case {
        unsigned sensorType, carried;
        uint8_t supported, wide;
        uint32_t flashStart, flashEnd, infoStart, infoSegments, infoSize;
        uint8_t window;
        uint32_t minV, maxV;
    };
    // clang-format off
    const Case cases[] = {
        { 92, 406, 1, 1, 0x8000, 0x88000, 0x1800, 4, 128, 0,   0,   0},
        { 93, 406, 1, 1, 0x8000, 0x88000, 0x1800, 4, 128, 0,   0,   0},
        {103, 406, 1, 1, 0x4400, 0x24400, 0x1800, 4, 128, 0,   0,   0},
        {264, 406, 1, 1, 0x4400, 0x24400, 0x1800, 4, 128, 0,   0,   0},
        { 94, 406, 1, 0, 0x8000, 0xF9FF,  0x1000, 3,  64, 0,   0,   0},
        {263, 406, 1, 0, 0x8000, 0xF9FF,  0x1000, 3,  64, 0,   0,   0},
        {107, 406, 1, 0, 0x8000, 0xF9FF,  0x1000, 3,  64, 1, 406, 999},
        {112, 406, 1, 0, 0x8000, 0xF9FF,  0x1000, 3,  64, 1, 388, 999},
        {119, 406, 1, 0, 0x8000, 0xF9FF,  0x1000, 3,  64, 1, 100, 999},
        {120, 250, 1, 0, 0x8000, 0xF9FF,  0x1000, 3,  64, 1, 250, 999},
        {122, 406, 1, 0, 0x8000, 0xF9FF,  0x1000, 3,  64, 1, 250, 999},
        {122, 249, 1, 0, 0x1100, 0xF9FF,  0x1000, 2, 128, 1, 100, 249},
        {124, 406, 1, 0, 0x1100, 0xF9FF,  0x1000, 2, 128, 0,   0,   0},
        {127, 406, 1, 0, 0x1100, 0xF9FF,  0x1000, 2, 128, 0,   0,   0},
        // Unknown sensor types are refused and keep the type-10 row.
        {118, 406, 0, 0, 0x1100, 0xF9FF,  0x1000, 2, 128, 0,   0,   0},
        {102, 406, 0, 0, 0x1100, 0xF9FF,  0x1000, 2, 128, 0,   0,   0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE("sensor " + std::to_string(c.sensorType) + " carried " + std::to_string(c.carried));
        DeviceInfo d;
        // The device version 410 is the same in every case, so the differences between rows come
        // only from the sensor type and the carried version.
        FillDeviceInfoFor(kDeviceTypeDigitalSensor, 410, c.sensorType, c.carried, &d);
        EXPECT_EQ(d.type, 10);
        EXPECT_STREQ(d.name, "Digital Sensor");
        EXPECT_EQ(d.updateSupported, c.supported);
        EXPECT_EQ(d.wideAddress, c.wide);
        EXPECT_EQ(d.mainFlashStart, c.flashStart);
        EXPECT_EQ(d.mainFlashEnd, c.flashEnd);
        EXPECT_EQ(d.infoStart, c.infoStart);
        EXPECT_EQ(d.infoSegments, c.infoSegments);
        EXPECT_EQ(d.infoSegmentSize, c.infoSize);
        EXPECT_EQ(d.loaderBaud, 9600u);
        EXPECT_EQ(d.versionWindow, c.window);
        EXPECT_EQ(d.minVersion, c.minV);
        EXPECT_EQ(d.maxVersion, c.maxV);

        // The layout of a connected sensor of that type, over the build's
        // target record: the layout changes, the version window does not.
        DeviceInfo target;
        // SensorLoaderLayout rewrites only the layout fields of a record that FillDeviceInfo has
        // already built. The window stays 406 to 999 even for sensors whose own case has no
        // window, or has a different one.
        FillDeviceInfo(kDeviceTypeDigitalSensor, 410, &target);
        SensorLoaderLayout(c.sensorType, c.carried, &target);
        EXPECT_EQ(target.wideAddress, c.wide);
        EXPECT_EQ(target.mainFlashStart, c.flashStart);
        EXPECT_EQ(target.mainFlashEnd, c.flashEnd);
        EXPECT_EQ(target.infoStart, c.infoStart);
        EXPECT_EQ(target.infoSegments, c.infoSegments);
        EXPECT_EQ(target.infoSegmentSize, c.infoSize);
        EXPECT_EQ(target.minVersion, 406u);
        EXPECT_EQ(target.maxVersion, 999u);
    }
    // The sensor type only matters for type 10.
    DeviceInfo reader;
    // A Sendra given sensor 92 keeps its own flash end of 0x1FF00, not the 0x88000 that sensor 92
    // gets under type 10.
    FillDeviceInfoFor(kDeviceTypeSendra, 100, 92, 406, &reader);
    EXPECT_EQ(reader.mainFlashEnd, 0x1FF00u);
}

// Runs only when the build embeds the default firmware, which carries version 406. A type-10
// device at 405 is reported as supported, with the window 406 to 999 and the 0x8000 layout.
TEST(Catalogue, ThisBuildTargetsTheOrbis62) {
    if (!QUARBSL_DEFAULT_FIRMWARE) GTEST_SKIP() << "this build embeds another firmware file";
    EXPECT_EQ(carriedFirmwareVersion, 406u);
    const DeviceInfo d = Fill(10, 405);
    EXPECT_EQ(d.updateSupported, 1);
    EXPECT_EQ(d.versionWindow, 1);
    EXPECT_EQ(d.minVersion, 406u);
    EXPECT_EQ(d.maxVersion, 999u);
    EXPECT_EQ(d.mainFlashStart, 0x8000u);
    EXPECT_EQ(d.mainFlashEnd, 0xF9FFu);
    EXPECT_EQ(d.infoStart, 0x1000u);
    EXPECT_EQ(d.infoSegments, 3u);
    EXPECT_EQ(d.infoSegmentSize, 64u);
    EXPECT_EQ(d.loaderBaud, 9600u);
}

// Keys match without regard to case, and leading spaces are skipped. The version comes from the
// digits around the full stop, with exactly two places after it. "3.02" gives 302, "3.2" gives
// 320, "1.234" gives 123, and "2.5x" gives 250. A very large whole part clamps to 2147483647.
// versionText keeps the reply, cut short, as "FIELDLET 12.34 and a " shows. An unrecognised key
// still sets type 0, the version and the text.
TEST(Catalogue, VersionReplies) {
    constexpr ImageResult kDone = ImageResult::Done();
    struct Case {
        const char* reply;
        ImageResult result;
        unsigned type;
        int version;
        const char* versionText;
    };
    const Case cases[] = {
        {"LUMOZ 3.02", kDone, 3, 302, "LUMOZ 3.02"},
        {"lumoz 3.02", kDone, 3, 302, "lumoz 3.02"},
        {"  SND   2.10\r\n", kDone, 14, 210, "  SND   2.10\r\n"},
        {"SSIX 3.2", kDone, 15, 320, "SSIX 3.2"},
        {"BRENNA-TX 4.06 rev B", kDone, 10, 406, "BRENNA-TX 4.06 rev B"},
        {"FlowKit 1.234", kDone, 24, 123, "FlowKit 1.234"},
        {"SSIXOPT 2.5x", kDone, 22, 250, "SSIXOPT 2.5x"},
        {"FIELDLET 12.34 and a long tail", kDone, 21, 1234, "FIELDLET 12.34 and a "},
        {"FOO 1.00", ImageFailure::kUnrecognised, 0, 100, "FOO 1.00"},
        {"UNKNOWN 1.00", ImageFailure::kUnrecognised, 0, 100, "UNKNOWN 1.00"},
        {"END 1.00", ImageFailure::kUnrecognised, 0, 100, "END 1.00"},
        {" . 3.02", ImageFailure::kUnrecognised, 0, 302, " . 3.02"},
        {"LUMO 99999999999999999999.99", kDone, 1, 2147483647, "LUMO 9999999999999999"},
        // No full stop: nothing identified.
        {"LUMOZ 3", kDone, 0, 0, "LUMOZ 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        DeviceInfo d;
        std::memset(&d, 0x5A, sizeof d);
        EXPECT_EQ(ParseVersionReply(c.reply, &d), c.result);
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.version, c.version);
        EXPECT_STREQ(d.versionText, c.versionText);
        // Whatever the outcome, name must agree with DeviceTypeName of the resulting type, so it
        // is never left as 0x5A bytes.
        EXPECT_STREQ(d.name, DeviceTypeName(c.type));
        // A reply that resolves to type 0 must never allow an update.
        if (c.type == 0) {
            EXPECT_EQ(d.updateSupported, 0);
        }
    }

    // Unreadable replies leave the record as it was.
    for (const char* reply : {"LUMOZ .", "LUMOZ 3.", "LUMOZ 3.x", ".", "LUMOZ x.02", ""}) {
        SCOPED_TRACE(reply);
        DeviceInfo d, before;
        std::memset(&d, 0x5A, sizeof d);
        std::memcpy(&before, &d, sizeof d);
        EXPECT_EQ(ParseVersionReply(reply, &d),
                  *reply ? ImageFailure::kUnrecognised : ImageFailure::kMissingArgument);
        // Both were filled byte by byte, padding included: any write shows.
        EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);  // NOLINT(bugprone-suspicious-memory-comparison)
    }
    // A null reply or a null record is rejected as kMissingArgument; d is never read, so it needs
    // no fill.
    DeviceInfo d;
    EXPECT_EQ(ParseVersionReply(nullptr, &d), ImageFailure::kMissingArgument);
    EXPECT_EQ(ParseVersionReply("LUMOZ 3.02", nullptr), ImageFailure::kMissingArgument);
}

// Several codes share one name, as 124, 126 and 127 do. A code with no name is printed in full
// decimal, up to the largest unsigned value.
TEST(Catalogue, SensorNames) {
    struct Case {
        unsigned type;
        const char* name;
    };
    const Case cases[] = {
        {92, "ZEPHRA 3 Anemometer"},
        {107, "ORBIS 62 Sensor"},
        {113, "FZ-4 Sensor"},
        {122, "K7W Sensor"},
        {124, "BRENNA-TX Sensor"},
        {126, "BRENNA-TX Sensor"},
        {127, "BRENNA-TX Sensor"},
        {125, "BR-MV Sensor"},
        {261, "WPX-1 WPX-3 ORBIS 62"},
        {264, "ORBIS 5x Family"},
        {118, "Unknown Sensor (type 118)"},
        {263, "Unknown Sensor (type 263)"},
        {4294967295u, "Unknown Sensor (type 4294967295)"},
    };
    for (const auto& c : cases) {
        char out[kSensorNameSize];
        // The 'x' fill shows that SensorName itself writes the terminator, rather than relying on
        // zeroed memory.
        std::memset(out, 'x', sizeof out);
        SensorName(c.type, out);
        EXPECT_STREQ(out, c.name);
    }
    // The sized form truncates to fit: 7 characters plus the terminator in an 8-byte buffer.
    char small[8];
    SensorName(107, small, sizeof small);
    EXPECT_STREQ(small, "ORBIS 6");
}

}  // namespace
