/*
 * Builds an adapter's identity from its udev properties and turns it into a file-name key and a
 * line of text for a person. IdentityFromProperties fills the four fields. StableIdentityKey
 * prefers the name of the by-id link and falls back to vendor:product:serial, and DescribeIdentity
 * joins whichever parts are known.
 */
#include "serial/portidentity.h"

#include <sstream>
#include <string_view>

namespace quarport {

namespace {

constexpr std::string_view kByIdFolder = "/dev/serial/by-id/";

std::string Lookup(const std::map<std::string, std::string>& properties, const char* key) {
    const auto it = properties.find(key);
    // A missing property gives an empty string, which the fields read as not known.
    return it == properties.end() ? std::string() : it->second;
}

// Characters that may stand in a file name on every system the files could
// be copied to; any other becomes '_'.
std::string FileNameSafe(std::string text) {
    for (char& c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           std::string_view("._:+-").find(c) != std::string_view::npos;
        if (!plain) c = '_';
    }
    return text;
}

}  // namespace

PortIdentity IdentityFromProperties(const std::map<std::string, std::string>& properties) {
    PortIdentity id;
    id.vendorId = Lookup(properties, "ID_VENDOR_ID");
    id.productId = Lookup(properties, "ID_MODEL_ID");
    id.serialNumber = Lookup(properties, "ID_SERIAL_SHORT");
    // DEVLINKS: the device's links, separated by blanks.
    std::istringstream links(Lookup(properties, "DEVLINKS"));
    // The first link under the by-id folder wins. A link that is only the folder itself fails the
    // size check.
    for (std::string link; links >> link;) {
        if (link.size() > kByIdFolder.size() && link.starts_with(kByIdFolder)) {
            id.byIdPath = link;
            break;
        }
    }
    return id;
}

std::string StableIdentityKey(const PortIdentity& id) {
    // Without a serial number there is no key, even when a by-id link exists.
    if (id.serialNumber.empty()) return std::string();
    // The folder is cut off and any other slash or odd character becomes '_'. For example,
    // "/dev/serial/by-id/usb-X_Y-if00" gives "usb-X_Y-if00".
    if (!id.byIdPath.empty()) return FileNameSafe(id.byIdPath.substr(kByIdFolder.size()));
    if (id.vendorId.empty() || id.productId.empty()) return std::string();
    // "0403", "6001" and "A1B2C3" give "0403:6001:A1B2C3"; the colons pass FileNameSafe.
    return FileNameSafe(id.vendorId + ":" + id.productId + ":" + id.serialNumber);
}

std::string StableIdentityKey(const std::string& portName) { return StableIdentityKey(IdentityOf(portName)); }

std::string DescribeIdentity(const PortIdentity& id) {
    std::string text;
    // Empty parts are skipped, and ", " stands only between parts that were added.
    auto add = [&](const std::string& part) {
        if (part.empty()) return;
        if (!text.empty()) text += ", ";
        text += part;
    };
    // A single known half still shows, as in "USB 0403:".
    if (!id.vendorId.empty() || !id.productId.empty()) add("USB " + id.vendorId + ":" + id.productId);
    if (!id.serialNumber.empty()) add("serial number " + id.serialNumber);
    add(id.byIdPath);
    return text;
}

}  // namespace quarport
