/*
 * Builds the DeviceInfo record that says how a device type is restarted, loaded and updated, using
 * the device-type rows and, for the digital sensor, the sensor-type rows of image/device_types.h.
 * FillDeviceInfoFor clears the record and copies the row's flags and loader layout. It then
 * applies the row's update rule, and the digital-sensor rule replaces the layout and version
 * window with those of the sensor type's load. ParseVersionReply is the entry point for a device's
 * version reply: it scans the kind word and version, upper-cases the word, looks up the type by
 * key and fills the record through FillDeviceInfo. SensorLoaderLayout runs the same fill on a
 * scratch record and copies back only the layout fields.
 */
#include "image/catalogue.h"

#include <cstdio>
#include <cstring>

#include "image/firmware_image.h"

namespace {

// Copies the seven loader fields. FillDeviceInfoFor calls it with the device row's layout, and
// ApplySensorRow may call it again afterwards, so a sensor load's layout replaces the device
// row's.
void ApplyLayout(const LoaderLayout& l, DeviceInfo* info) {
    info->wideAddress = l.wideAddress;
    info->mainFlashStart = l.mainFlashStart;
    info->mainFlashEnd = l.mainFlashEnd;
    info->infoStart = l.infoStart;
    info->infoSegments = l.infoSegments;
    info->infoSegmentSize = l.infoSegmentSize;
    info->loaderBaud = l.loaderBaud;
}

// versionWindow is set only when either bound is non-zero. For example, the ORBIS 62 load {406,
// 999} gives a window from 406 to 999, while a load with {0, 0} leaves versionWindow at 0.
void SetWindow(unsigned minVersion, unsigned maxVersion, DeviceInfo* info) {
    info->versionWindow = (minVersion | maxVersion) != 0;
    info->minVersion = minVersion;
    info->maxVersion = maxVersion;
}

// The load of a sensor type for a build carrying carriedVersion; a type
// without a row cannot be loaded.
SensorLoad LoadOf(unsigned sensorType, unsigned carriedVersion) {
    const SensorTypeRow* row = SensorTypeRowOf(sensorType);
    if (row == nullptr) return {nullptr, 0, 0};
    // The earlier load is taken only when the build carries a version below
    // kSensorLayoutChangeVersion and the row has an earlier layout. For K7V that means kSmallFlash
    // with window 100..249 instead of kFlash8000 with 250..999.
    if (carriedVersion < kSensorLayoutChangeVersion && row->loadBefore.layout != nullptr)
        return row->loadBefore;
    return row->load;
}

// A type without a row, or whose load has no layout, clears updateSupported and returns early. The
// record then keeps the digital-sensor device row's layout and the zero window left by the memset.
void ApplySensorRow(unsigned sensorType, unsigned carriedVersion, DeviceInfo* info) {
    const SensorLoad load = LoadOf(sensorType, carriedVersion);
    info->updateSupported = load.layout != nullptr;
    if (load.layout == nullptr) return;
    ApplyLayout(*load.layout, info);
    SetWindow(load.minVersion, load.maxVersion, info);
}

// snprintf cuts src to size-1 characters and always terminates, so a long reply keeps only its
// first 21 characters in versionText.
void CopyText(char* dst, std::size_t size, const char* src) { std::snprintf(dst, size, "%s", src); }

// The row FillDeviceInfo describes a type by: the delimiters and numbers
// outside the table get the row of type 0.
const DeviceTypeRow& DescribedRow(unsigned type) {
    // The bound is strictly below kDeviceTypeEnd, so the END delimiter itself is also described by
    // the unknown row.
    const DeviceTypeRow* row = type < kDeviceTypeEnd ? DeviceTypeRowOf(static_cast<int>(type)) : nullptr;
    return row ? *row : *DeviceTypeRowOf(kDeviceTypeUnknown);
}

}  // namespace

const char* DeviceTypeName(unsigned type) {
    // Unlike DescribedRow, this accepts kDeviceTypeEnd, so the delimiter is named "END" here while
    // FillDeviceInfo describes it as type 0.
    const DeviceTypeRow* row = type <= kDeviceTypeEnd ? DeviceTypeRowOf(static_cast<int>(type)) : nullptr;
    return row ? row->name : DeviceTypeRowOf(kDeviceTypeUnknown)->name;
}

bool DeviceTypeErasesWarning(unsigned type) { return type < kDeviceTypeEnd && DescribedRow(type).warn != 0; }

void FillDeviceInfoFor(uint8_t type, unsigned version, unsigned sensorType, unsigned carriedVersion,
                       DeviceInfo* info) {
    // The record is cleared first so that every field a rule leaves alone, such as the version
    // window, reads as zero rather than as a previous device's value.
    if (info == nullptr) return;
    const DeviceTypeRow& row = DescribedRow(type);
    std::memset(info, 0, sizeof *info);
    // The type is taken from the row, so an out-of-range type is reported as kDeviceTypeUnknown
    // rather than as the number passed in.
    info->type = row.type;
    info->version = static_cast<int32_t>(version);
    CopyText(info->name, sizeof info->name, row.name);

    info->saveSettings = row.save;
    info->eraseData = row.erase;
    info->batteryCheck = row.batt;
    info->serviceLogin = row.login;
    // Only whether the row has a clock method is kept; the difference between Protocol and Seconds
    // does not reach the record.
    info->setClock = row.clock != ClockBy::None;
    info->restartWaitMs = row.restartMs;
    info->postInit = row.post;
    info->calibrationReminder = row.calib;
    ApplyLayout(*row.layout, info);

    switch (row.update) {
    case UpdateRule::No:
        info->updateSupported = 0;
        break;
    case UpdateRule::Yes:
        info->updateSupported = 1;
        break;
    // Versions are times 100. LumoZ has a minimum of 103, so a reply of "LUMOZ 1.05" (105) is
    // updatable and "LUMOZ 1.02" (102) is not.
    case UpdateRule::FromVersion:
        info->updateSupported = version >= row.minVersion;
        break;
    // Update is offered whatever the version, and the bounds go into the record with versionWindow
    // set. Sorvel Six, for example, gets 202..999.
    case UpdateRule::Window:
        info->updateSupported = 1;
        SetWindow(row.minVersion, row.maxVersion, info);
        break;
    // The device's own version plays no part here; the sensor type and the carried version decide
    // the layout and the window.
    case UpdateRule::DigitalSensor:
        ApplySensorRow(sensorType, carriedVersion, info);
        break;
    }
}

void FillDeviceInfo(uint8_t type, unsigned version, DeviceInfo* info) {
    // Uses the build's default sensor type. In describe_image_name the carried version is defined
    // as 0, which selects the earlier load wherever a row has one.
    FillDeviceInfoFor(type, version, kDefaultSensorType, carriedFirmwareVersion, info);
}

void SensorLoaderLayout(unsigned sensorType, unsigned carriedVersion, DeviceInfo* info) {
    if (info == nullptr) return;
    DeviceInfo row;
    // The version is passed as 0 because the digital-sensor rule never reads it; only the layout
    // fields of this scratch record are used.
    FillDeviceInfoFor(kDeviceTypeDigitalSensor, 0, sensorType, carriedVersion, &row);
    info->wideAddress = row.wideAddress;
    info->mainFlashStart = row.mainFlashStart;
    info->mainFlashEnd = row.mainFlashEnd;
    info->infoStart = row.infoStart;
    info->infoSegments = row.infoSegments;
    info->infoSegmentSize = row.infoSegmentSize;
    info->loaderBaud = row.loaderBaud;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads "<word> <major>.<d><d>" the way a scanf of "%26s %d.%1d%1d" does and
// returns how many of the four items were read. The major number saturates
// instead of overflowing.
int ScanVersionReply(const char* s, char word[27], long long* major, int* d1, int* d2) {
    while (IsSpace(*s)) ++s;
    int n = 0;
    while (*s != '\0' && !IsSpace(*s) && n < 26) word[n++] = *s++;
    word[n] = '\0';
    // A reply that is empty after leading blanks yields no items at all.
    if (n == 0) return 0;
    while (IsSpace(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    // A sign followed by no digit still counts as one item read, because only the word was taken.
    if (!IsDigit(*s)) return 1;
    long long v = 0;
    for (; IsDigit(*s); ++s)
        if (v < 100000000000LL) v = v * 10 + (*s - '0');
    *major = negative ? -v : v;
    // The pointer also advances past a non-dot character, but the function returns at once, so
    // that never matters.
    if (*s++ != '.') return 2;
    while (IsSpace(*s)) ++s;
    if (!IsDigit(*s)) return 2;
    *d1 = *s++ - '0';
    while (IsSpace(*s)) ++s;
    if (!IsDigit(*s)) return 3;
    *d2 = *s - '0';
    return 4;
}

}  // namespace

ImageResult ParseVersionReply(const char* reply, DeviceInfo* info) {
    if (reply == nullptr || reply[0] == '\0' || info == nullptr) return ImageFailure::kMissingArgument;
    uint8_t type = 0;
    unsigned version = 0;
    ImageResult result = ImageResult::Done();
    // A reply without a full stop is not scanned at all. For example, "READY" fills the
    // unknown-type record with version 0 and returns Done().
    if (std::strchr(reply, '.') != nullptr) {
        char word[27];
        long long major = 0;
        int d1 = 0, d2 = 0;
        // Fewer than three items means no minor digit was found, as in "A.B" or "LUMOZ 1.x". In
        // that case the result is kUnrecognised and info is left untouched.
        if (ScanVersionReply(reply, word, &major, &d1, &d2) < 3) return ImageFailure::kUnrecognised;
        // With three items d2 stays 0, so "SSIX 2.0" gives 200 and "SSIX 2.05" gives 205.
        long long v = major * 100 + d1 * 10 + d2;
        // The value is clamped to the int32_t range so that it converts back unchanged when
        // FillDeviceInfoFor stores it as int32_t.
        if (v > INT32_MAX) v = INT32_MAX;
        if (v < INT32_MIN) v = INT32_MIN;
        version = static_cast<unsigned>(static_cast<int32_t>(v));
        // Only ASCII letters are upper-cased, so "lumoz 1.05" finds the key "LUMOZ" while a
        // hyphen, as in "BRENNA-TX", is kept.
        for (char* c = word; *c; ++c)
            if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
        const int found = FindDeviceTypeKey(word);
        type = static_cast<uint8_t>(found);
        // An unknown kind still reaches FillDeviceInfo: the caller gets kUnrecognised, together
        // with a type-0 record carrying the parsed version.
        if (found <= 0) result = ImageFailure::kUnrecognised;
    }
    FillDeviceInfo(type, version, info);
    // The raw reply is stored, not the upper-cased word, truncated to 21 characters.
    CopyText(info->versionText, sizeof info->versionText, reply);
    return result;
}

void SensorName(unsigned sensorType, char* out, std::size_t outSize) {
    if (out == nullptr || outSize == 0) return;
    const SensorTypeRow* row = SensorTypeRowOf(sensorType);
    // Types without a row, and rows with a null name such as KLT101 or the HM-x family code, get
    // "Unknown Sensor (type N)".
    if (row != nullptr && row->name != nullptr)
        CopyText(out, outSize, row->name);
    else
        std::snprintf(out, outSize, "Unknown Sensor (type %u)", sensorType);
}
