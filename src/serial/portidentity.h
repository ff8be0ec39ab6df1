// What tells one serial adapter from another, whatever port name the system
// gives it this time: its USB vendor and product, its serial number and the
// stable link the system makes for it under /dev/serial/by-id.
#pragma once

#include <map>
#include <string>

namespace quarport {

struct PortIdentity {
    std::string vendorId;      // USB vendor, four hex digits ("0403"); empty: not known
    std::string productId;     // USB product ("6001")
    std::string serialNumber;  // the adapter's own serial number
    std::string byIdPath;      // "/dev/serial/by-id/usb-..." leading to the port, if the system made one

    bool Empty() const {
        return vendorId.empty() && productId.empty() && serialNumber.empty() && byIdPath.empty();
    }
    bool operator==(const PortIdentity&) const = default;
};

// The identity in a device's udev properties: ID_VENDOR_ID, ID_MODEL_ID,
// ID_SERIAL_SHORT and the by-id link among the DEVLINKS.
PortIdentity IdentityFromProperties(const std::map<std::string, std::string>& properties);

// The identity of the port a name gives ("ttyUSB0", "/dev/ttyUSB0", a
// by-id link). Empty where the system knows none: pseudo-terminals, ports
// without a device behind them, names that lead nowhere.
PortIdentity IdentityOf(const std::string& portName);

// A key for the files of the device on a port, the same whichever name the
// port gets: the by-id link's name, else "vendor:product:serial". Empty when
// the adapter has no serial number (two such adapters cannot be told apart).
// Only letters, digits and ". _ : + -" appear in it.
std::string StableIdentityKey(const PortIdentity& identity);
std::string StableIdentityKey(const std::string& portName);

// One line for a person: "USB 0403:6001, serial number A1B2C3,
// /dev/serial/by-id/...", with what is known; empty when nothing is.
std::string DescribeIdentity(const PortIdentity& identity);

}  // namespace quarport
