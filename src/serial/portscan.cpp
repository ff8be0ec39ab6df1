/*
 * Fills CommPortInfo records with the system's serial ports for CommPortEnum. Each stage takes the
 * records, the count so far and the capacity, and returns the new count. BuildPortList turns the
 * device list into sorted records, AddExtraPorts appends the paths from QUARBSL_EXTRA_PORTS, and
 * MarkBusyPorts marks what cannot be opened exclusively. ProbeSerialPorts tries ttyS0 to ttyS15
 * when there is no device list or when all ports are forced, and ClassifyPorts then sets wired and
 * plain and renames radio modems.
 */
#include "serial/portscan.h"

#include "serial/portio.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quarport {

namespace {

constexpr const char* kAdapterName = "VORTA USB Adapter";
constexpr const char* kRadioName = "Quarnel USB Tk9";
constexpr const char* kBusy = " (busy)";
constexpr const char* kNoPermission = " (no permission)";
// Descriptions hold 63 characters as formatted and 64 with the mark.
constexpr size_t kDescFormatted = 64;
// When a description is formatted to its full 63 characters, Mark has only two bytes left, so just
// the mark's blank fits. At 50 characters the whole " (busy)" fits.
constexpr size_t kDescMarked = 65;

// snprintf that may cut: the descriptions are display text of fixed size.
__attribute__((format(printf, 3, 4))) void Put(char* dest, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(dest, size, format, args);
    va_end(args);
}

bool FitsName(const char* name) {
    // The name must not be empty and must leave room for its NUL in the record.
    size_t n = strnlen(name, sizeof(CommPortInfo::name));
    return n > 0 && n < sizeof(CommPortInfo::name);
}

bool Listed(const CommPortInfo* records, int count, const char* name) {
    for (int i = 0; i < count; ++i)
        if (std::strcmp(records[i].name, name) == 0) return true;
    return false;
}

void SetName(CommPortInfo& r, const char* name) { Put(r.name, sizeof r.name, "%s", name); }

}  // namespace

int TrailingNumber(const char* name) {
    if (!name) return kNoPortNumber;
    size_t end = std::strlen(name);
    size_t begin = end;
    while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
    if (begin == end || end - begin > 9) return kNoPortNumber;
    long v = std::strtol(name + begin, nullptr, 10);
    return v <= INT_MAX ? static_cast<int>(v) : kNoPortNumber;
}

int BuildPortList(const DeviceEntry* devices, int deviceCount, CommPortInfo* out, int capacity) {
    if (!out || capacity <= 0) return 0;
    CommPortInfo* work = out;

    int count = 0;
    for (int i = 0; devices && i < deviceCount && count < capacity; ++i) {
        const DeviceEntry& d = devices[i];
        char name[sizeof d.name + 1];
        Put(name, sizeof name, "%s", d.name);
        // A name that does not fit the record is left out rather than cut.
        if (!FitsName(name)) continue;
        int number = TrailingNumber(name);
        // Devices whose name does not end in a number get no record.
        if (number == kNoPortNumber) continue;

        CommPortInfo& r = work[count];
        std::memset(&r, 0, sizeof r);
        SetName(r, name);
        r.number = number;

        char friendly[sizeof d.friendly + 1];
        Put(friendly, sizeof friendly, "%s", d.friendly);
        if (friendly[0] == '\0') {
            Put(r.description, kDescFormatted, "%s Communications Port", r.name);
        } else {
            // The friendly text is cut at "(COM" together with the blank before it, so "USB Serial
            // Port (COM3)" becomes "USB Serial Port".
            if (char* com = std::strstr(friendly, "(COM")) *(com > friendly ? com - 1 : com) = '\0';
            Put(r.description, kDescFormatted, "%s %s", r.name, friendly);
            if (std::strstr(friendly, "Quarnel USB") || std::strstr(friendly, "Quarnel LNK")) {
                char id[sizeof d.instanceId + 1];
                Put(id, sizeof id, "%s", d.instanceId);
                // The adapter name replaces the description only when the instance id holds
                // "PID_8414\" with "QUARNEL_LNK" somewhere behind it. Any text from the first '['
                // on is kept as a tag.
                const char* pid = std::strstr(id, "PID_8414\\");
                if (pid) {
                    const char* behind = pid + std::strlen("PID_8414\\");
                    if (std::strstr(behind, "QUARNEL_LNK")) {
                        const char* tag = std::strchr(behind, '[');
                        if (tag)
                            Put(r.description, kDescFormatted, "%s %s %s", r.name, kAdapterName, tag);
                        else
                            Put(r.description, kDescFormatted, "%s %s", r.name, kAdapterName);
                    }
                }
            }
        }
        ++count;
    }

    // Ascending numbers; of two equal numbers the later reported comes first.
    std::reverse(work, work + count);
    std::stable_sort(work, work + count,
                     [](const CommPortInfo& a, const CommPortInfo& b) { return a.number < b.number; });
    return count;
}

int AddExtraPorts(const char* paths, CommPortInfo* records, int count, int capacity) {
    if (!paths || !records) return count;
    std::string list(paths);
    size_t pos = 0;
    // Using <= lets an empty last segment after a trailing colon be read and skipped. "a::b"
    // yields a, an empty segment and b.
    while (pos <= list.size() && count < capacity) {
        size_t colon = list.find(':', pos);
        if (colon == std::string::npos) colon = list.size();
        std::string path = list.substr(pos, colon - pos);
        pos = colon + 1;
        if (path.empty()) continue;

        char resolved[PATH_MAX];
        // realpath drops paths that lead nowhere and resolves links, so a by-id link gives the
        // tty's own path.
        if (!realpath(path.c_str(), resolved)) continue;
        const char* name = resolved;
        // Names under /dev/ lose the prefix; any other resolved path stays whole. This keeps the
        // comparison with listed names meaningful.
        if (std::strncmp(resolved, "/dev/", 5) == 0 && resolved[5] != '\0') name = resolved + 5;
        if (!FitsName(name) || Listed(records, count, name)) continue;

        CommPortInfo& r = records[count];
        std::memset(&r, 0, sizeof r);
        SetName(r, name);
        int number = TrailingNumber(name);
        // Unlike BuildPortList, a name without a number is kept, with number 0.
        r.number = number == kNoPortNumber ? 0 : number;
        Put(r.description, kDescFormatted, "%s Virtual Serial Port", r.name);
        ++count;
    }
    return count;
}

const char* UnopenableMark(int err) {
    // A permission error gives " (no permission)"; any other failure gives " (busy)".
    return QSErrorFromErrno(err) == kQSErrPermission ? kNoPermission : kBusy;
}

static void Mark(CommPortInfo& r, const char* mark) {
    r.busy = 1;
    // busy is set for both marks, and noPermission only for the permission mark.
    r.noPermission = mark == kNoPermission ? 1 : 0;
    size_t n = strnlen(r.description, sizeof r.description);
    if (n < kDescMarked) Put(r.description + n, kDescMarked - n, "%s", mark);
}

// The mark a description carries, so that a renamed port keeps it.
static const char* MarkOf(const CommPortInfo& r) {
    std::string_view text(r.description, strnlen(r.description, sizeof r.description));
    // A description without the permission mark counts as busy.
    return text.ends_with(kNoPermission) ? kNoPermission : kBusy;
}

void MarkBusyPorts(CommPortInfo* records, int count) {
    for (int i = 0; records && i < count; ++i) {
        char path[sizeof records[i].name + 8];
        // err starts at ENOENT for a name that DevicePath refuses, since OpenExclusive then never
        // sets it.
        int err = ENOENT;
        const bool opens =
            DevicePath(records[i].name, path, sizeof path) && OpenExclusive(path, &err).IsOpen();
        if (!opens) Mark(records[i], UnopenableMark(err));
    }
}

int ProbeSerialPorts(const char* dir, CommPortInfo* records, int count, int capacity, bool* added) {
    if (added) *added = false;
    if (!dir || !records) return count;
    // Under "/dev/" the names stay bare ("ttyS3"); any other folder is put in front of the name.
    bool inDev = std::strcmp(dir, "/dev/") == 0;
    for (int k = 0; k < 16 && count < capacity; ++k) {
        char name[64];
        int len = inDev ? std::snprintf(name, sizeof name, "ttyS%d", k)
                        : std::snprintf(name, sizeof name, "%sttyS%d", dir, k);
        if (len <= 0 || !FitsName(name) || Listed(records, count, name)) continue;
        char path[sizeof name + 8];
        if (!DevicePath(name, path, sizeof path)) continue;

        int err = 0;
        const PortFd port = OpenExclusive(path, &err);
        bool exists = false;
        bool busy = false;
        if (port.IsOpen()) {
            // A legacy port without a UART behind it opens but is not there.
            struct serial_struct info {};
            // A failing ioctl still counts as a port; only a UART type of PORT_UNKNOWN drops it.
            exists = ioctl(port.Get(), TIOCGSERIAL, &info) != 0 || info.type != PORT_UNKNOWN;
        } else if (err == EACCES || err == EPERM || err == EBUSY) {
            exists = busy = true;
        }
        if (!exists) continue;

        CommPortInfo& r = records[count];
        std::memset(&r, 0, sizeof r);
        SetName(r, name);
        r.number = k;
        Put(r.description, kDescFormatted, "%s Communications Port", r.name);
        if (busy) Mark(r, UnopenableMark(err));
        ++count;
        if (added) *added = true;
    }
    return count;
}

void ClassifyPorts(CommPortInfo* records, int count) {
    for (int i = 0; records && i < count; ++i) {
        CommPortInfo& r = records[i];
        r.wired = 1;
        r.plain = 1;
        // The reader's own adapters are wired but not plain; radio modems get the radio name and
        // are not wired.
        if (std::strstr(r.description, "Quarnel LNK") || std::strstr(r.description, kAdapterName)) {
            r.plain = 0;
        } else if (std::strstr(r.description, "MaxStream PKG-U") ||
                   std::strstr(r.description, "Digi PKG-U")) {
            // The new text must not hide that the modem cannot be opened.
            const char* mark = MarkOf(r);
            Put(r.description, kDescFormatted, "%s %s", r.name, kRadioName);
            if (r.busy) Mark(r, mark);
            r.wired = 0;
        }
    }
}

}  // namespace quarport

SerialResult QuarSerial::CommPortEnum(CommPortInfo* records, int* count, bool forceAll) {
    if (!records || !count) return SerialFailure::kMissingArgument;
    if (*count <= 0) return SerialFailure::kOutOfRange;
    const int capacity = *count;
    constexpr int kMaxDevices = 256;
    std::vector<quarport::DeviceEntry> devices(kMaxDevices);
    // Every record is zeroed up front, so unused slots hold nothing.
    std::memset(records, 0, sizeof(CommPortInfo) * static_cast<size_t>(capacity));
    *count = 0;

    int listed = quarport::ListDevices(devices.data(), kMaxDevices);
    bool queried = listed != quarport::kNoDeviceList;
    // Without a device list, BuildPortList gets no devices and only the later stages add records.
    int n = quarport::BuildPortList(devices.data(), queried ? listed : 0, records, capacity);
    n = quarport::AddExtraPorts(std::getenv("QUARBSL_EXTRA_PORTS"), records, n, capacity);
    // The result is the count of listed ports, or 1 when there was no list or when probing added a
    // port. Three listed ports with nothing added give 3.
    int result = n;
    quarport::MarkBusyPorts(records, n);

    // Without a device list the serial ports are looked for one by one.
    if (!queried) result = 1;
    // Probing runs only while there is room for more records.
    if ((forceAll || !queried) && n < capacity) {
        bool added = false;
        n = quarport::ProbeSerialPorts("/dev/", records, n, capacity, &added);
        if (added) result = 1;
    }
    // Classifying comes after probing so that probed ports are classified too.
    quarport::ClassifyPorts(records, n);
    *count = n;
    return SerialResult::Value(result);
}
