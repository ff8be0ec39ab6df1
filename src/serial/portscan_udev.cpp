// The system's list of serial devices, from udev.
#include "serial/portidentity.h"
#include "serial/portio.h"
#include "serial/portscan.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace quarport {

namespace {

// Every udev handle is released by its owner.
struct UdevRelease {
    // Overloads on the handle type let one deleter serve the three udev handle kinds that
    // UdevHandle wraps. Each unref runs when its owning unique_ptr leaves scope, so every early
    // return in ListDevices and IdentityOf releases whatever had been taken so far.
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevHandle = std::unique_ptr<T, UdevRelease>;

// udev getters return null for an absent value; mapping null to an empty string lets callers test
// empty() instead of checking pointers.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

// udev's ID_MODEL and ID_VENDOR stand for spaces with underscores.
std::string Spaced(std::string s) {
    for (char& c : s)
        if (c == '_') c = ' ';
    return s;
}

// The device's own value wins; the parent is asked only when the device has no value or an empty
// one for the key.
std::string Property(udev_device* dev, udev_device* parent, const char* key) {
    const char* v = udev_device_get_property_value(dev, key);
    if ((!v || !*v) && parent) v = udev_device_get_property_value(parent, key);
    return Text(v);
}

// An all-whitespace string gives npos from find_first_not_of and so comes back empty.
std::string Trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A legacy 8250 port that is only a placeholder: it either refuses to open
// for want of hardware or reports an unknown UART.
bool IsEmptyLegacyPort(const char* node) {
    // O_NONBLOCK keeps the open from waiting on the line, so probing a placeholder port cannot
    // stall the scan.
    const PortFd port(::open(node, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    // A port that fails to open for any other reason, such as EACCES or EBUSY, is kept: it may be
    // real hardware that is held or forbidden.
    if (!port.IsOpen()) return errno == EIO || errno == ENXIO || errno == ENODEV || errno == ENOENT;
    struct serial_struct info {};
    // When TIOCGSERIAL itself fails, the port counts as real and stays in the list.
    return ::ioctl(port.Get(), TIOCGSERIAL, &info) == 0 && info.type == PORT_UNKNOWN;
}

void Describe(udev_device* dev, udev_device* parent, DeviceEntry& e) {
    // The nearest USB device ancestor carries product, manufacturer, ids and serial. Other ports
    // get null here, fall back to udev properties and keep an empty instanceId.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
    std::string model, vendor;
    if (usb) {
        model = Trimmed(Text(udev_device_get_sysattr_value(usb, "product")));
        vendor = Trimmed(Text(udev_device_get_sysattr_value(usb, "manufacturer")));
    }
    if (model.empty()) model = Property(dev, parent, "ID_MODEL_FROM_DATABASE");
    if (model.empty()) model = Spaced(Property(dev, parent, "ID_MODEL"));
    if (vendor.empty()) vendor = Property(dev, parent, "ID_VENDOR_FROM_DATABASE");
    if (vendor.empty()) vendor = Spaced(Property(dev, parent, "ID_VENDOR"));
    model = Trimmed(model);
    vendor = Trimmed(vendor);

    std::string friendly = model;
    // The maker's name helps where the product text does not carry it.
    if (!model.empty() && !vendor.empty() && model.find(vendor) == std::string::npos)
        friendly = vendor + " " + model;
    // snprintf cuts the text at 64 characters and always ends it with a NUL.
    std::snprintf(e.friendly, sizeof e.friendly, "%s", friendly.c_str());

    if (usb) {
        // idVendor and idProduct are hex text; missing text parses as 0, and the mask keeps %04X
        // at four digits. Example: "0403", "6001" and serial "A1B2" give
        // USB\VID_0403&PID_6001\A1B2.
        unsigned vid = static_cast<unsigned>(
            std::strtoul(Text(udev_device_get_sysattr_value(usb, "idVendor")).c_str(), nullptr, 16));
        unsigned pid = static_cast<unsigned>(
            std::strtoul(Text(udev_device_get_sysattr_value(usb, "idProduct")).c_str(), nullptr, 16));
        std::string serial = Text(udev_device_get_sysattr_value(usb, "serial"));
        if (serial.empty()) serial = Property(dev, parent, "ID_SERIAL_SHORT");
        std::snprintf(e.instanceId, sizeof e.instanceId, "USB\\VID_%04X&PID_%04X\\%s", vid & 0xFFFFu,
                      pid & 0xFFFFu, serial.c_str());
    }
}

}  // namespace

int ListDevices(DeviceEntry* out, int capacity) {
    // A null or empty buffer gives 0, not kNoDeviceList, and udev is never opened.
    if (!out || capacity <= 0) return 0;
    const UdevHandle<udev> u(udev_new());
    if (!u) return kNoDeviceList;
    const UdevHandle<udev_enumerate> en(udev_enumerate_new(u.get()));
    if (!en || udev_enumerate_add_match_subsystem(en.get(), "tty") < 0 ||
        udev_enumerate_scan_devices(en.get()) < 0)
        return kNoDeviceList;

    int count = 0;
    udev_list_entry* item = nullptr;
    udev_list_entry_foreach(item, udev_enumerate_get_list_entry(en.get())) {
        // Devices past capacity are dropped silently; the count tells only how many fit.
        if (count >= capacity) break;
        const UdevHandle<udev_device> dev(
            udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(item)));
        if (!dev) continue;
        udev_device* parent = udev_device_get_parent(dev.get());  // owned by dev
        const char* node = udev_device_get_devnode(dev.get());
        // tty devices with no parent device or no /dev node are skipped.
        if (parent && node) {
            // Example: "/dev/ttyUSB0" becomes "ttyUSB0"; a node outside /dev keeps its absolute
            // path.
            const char* name = std::strncmp(node, "/dev/", 5) == 0 ? node + 5 : node;
            bool legacy = std::strncmp(name, "ttyS", 4) == 0;
            // Names of 33 characters or more are skipped rather than cut. Only ttyS names pay for
            // the open probe.
            if (std::strlen(name) < sizeof out[count].name && !(legacy && IsEmptyLegacyPort(node))) {
                DeviceEntry& e = out[count];
                // Zeroing the entry leaves friendly and instanceId empty when Describe finds
                // nothing for them.
                std::memset(&e, 0, sizeof e);
                std::snprintf(e.name, sizeof e.name, "%s", name);
                Describe(dev.get(), parent, e);
                ++count;
            }
        }
    }
    return count;
}

// Resolves a port name to its character device and builds the identity from that device's udev
// properties. Any failed step gives an empty identity.
PortIdentity IdentityOf(const std::string& portName) {
    if (portName.empty()) return {};
    const std::string path = portName[0] == '/' ? portName : "/dev/" + portName;
    char resolved[PATH_MAX];
    struct stat st {};
    // realpath follows symlinks such as by-id links, so stat sees the real node; anything that is
    // not a character device is refused.
    if (!::realpath(path.c_str(), resolved) || ::stat(resolved, &st) != 0 || !S_ISCHR(st.st_mode)) return {};
    const UdevHandle<udev> u(udev_new());
    if (!u) return {};
    // The device is looked up by its device number, so the path the caller used does not matter.
    const UdevHandle<udev_device> dev(udev_device_new_from_devnum(u.get(), 'c', st.st_rdev));
    if (!dev) return {};
    std::map<std::string, std::string> properties;
    udev_list_entry* item = nullptr;
    udev_list_entry_foreach(item, udev_device_get_properties_list_entry(dev.get())) {
        // A repeated property key keeps its last value.
        properties[Text(udev_list_entry_get_name(item))] = Text(udev_list_entry_get_value(item));
    }
    return IdentityFromProperties(properties);
}

}  // namespace quarport
