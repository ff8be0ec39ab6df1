/*
 * Checks how serial ports are listed, described and marked. BuildPortList turns device entries
 * into CommPortInfo records, keeping names that fit and end in a number, sorted by that number.
 * ClassifyPorts then sets the description and the wired and plain flags. MarkBusyPorts opens each
 * listed port and appends why one cannot be opened. AddExtraPorts and ProbeSerialPorts append
 * records after those already listed, up to a capacity, and CommPortEnum runs the whole listing;
 * the identity tests derive a key and a description from udev properties.
 */
#include "serial/portidentity.h"
#include "serial/portscan.h"

#include "pty_pair.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using quarport::DeviceEntry;

namespace {

// Fields start zeroed and snprintf cuts each text to its field and terminates it.
DeviceEntry Dev(const char* name, const char* friendly = "", const char* id = "") {
    DeviceEntry d{};
    std::snprintf(d.name, sizeof d.name, "%s", name);
    std::snprintf(d.friendly, sizeof d.friendly, "%s", friendly);
    std::snprintf(d.instanceId, sizeof d.instanceId, "%s", id);
    return d;
}

// The count BuildPortList returns trims the vector, so ClassifyPorts sees only records it filled.
std::vector<CommPortInfo> Build(const std::vector<DeviceEntry>& devs, int capacity = 16) {
    std::vector<CommPortInfo> out(static_cast<size_t>(capacity));
    int n = quarport::BuildPortList(devs.data(), static_cast<int>(devs.size()), out.data(), capacity);
    out.resize(static_cast<size_t>(n));
    quarport::ClassifyPorts(out.data(), n);
    return out;
}

std::vector<std::string> Names(const std::vector<CommPortInfo>& ports) {
    std::vector<std::string> names;
    for (const auto& p : ports) names.push_back(p.name);
    return names;
}

// ttyUSB1 and ttyACM1 tie at 1, and ttyACM1, reported later, goes first; ttyUSB10 sorts by the
// number 10, not as text, so it ends the list.
TEST(PortList, SortsByTrailingNumberLaterReportedFirstOnTies) {
    auto ports = Build({Dev("ttyUSB10"), Dev("ttyUSB3"), Dev("ttyS4"), Dev("ttyUSB1"), Dev("ttyACM1")});
    EXPECT_EQ(Names(ports), (std::vector<std::string>{"ttyACM1", "ttyUSB1", "ttyUSB3", "ttyS4", "ttyUSB10"}));
    EXPECT_EQ(ports[4].number, 10);
}

TEST(PortList, OnlyNamesThatFitAndEndInANumber) {
    // Names without a trailing number and both over-long names are dropped; rfcomm0 and pts/3
    // stay, ordered by 0 and 3.
    std::string longName(sizeof(CommPortInfo::name), 'x');
    longName.back() = '5';  // 25 characters: would not fit the record whole
    auto ports = Build({Dev("console"), Dev("ttyUSB"), Dev(""), Dev(longName.c_str()),
                        Dev("ttyUSB99999999999"), Dev("rfcomm0"), Dev("pts/3")});
    EXPECT_EQ(Names(ports), (std::vector<std::string>{"rfcomm0", "pts/3"}));
}

TEST(PortList, DescriptionsFromFriendlyNames) {
    // No friendly name gives "Communications Port", and "(COM3)" is dropped. An instance id with
    // PID_8414 and the LNK suffix gives the adapter text, keeping a bracketed tag, with plain 0;
    // another suffix or PID_84140 keep the friendly name. PKG-U names get the radio text with
    // wired 0. The long name is cut to 63 characters: 9 for "ttyUSB13 " and 54 'F's.
    std::string longFriendly(64, 'F');
    struct Case {
        DeviceEntry dev;
        std::string description;
        uint8_t wired, plain;
    } cases[] = {
        {Dev("ttyS0"), "ttyS0 Communications Port", 1, 1},
        {Dev("ttyUSB3", "USB Serial Port (COM3)"), "ttyUSB3 USB Serial Port", 1, 1},
        {Dev("ttyUSB4", "FTDI FT232R USB UART"), "ttyUSB4 FTDI FT232R USB UART", 1, 1},
        // the maker's adapter, told by its product id and QUARNEL_LNK
        {Dev("ttyUSB5", "Quarnel USB Link", "USB\\VID_0403&PID_8414\\QUARNEL_LNK[A1B2]"),
         "ttyUSB5 VORTA USB Adapter [A1B2]", 1, 0},
        {Dev("ttyUSB6", "Quarnel LNK cable", "USB\\VID_0403&PID_8414\\QUARNEL_LNK"),
         "ttyUSB6 VORTA USB Adapter", 1, 0},
        {Dev("ttyUSB8", "Quarnel USB Link", "USB\\VID_0403&PID_8414\\OTHER[A1B2]"),
         "ttyUSB8 Quarnel USB Link", 1, 1},
        {Dev("ttyUSB9", "Quarnel USB Link", "USB\\VID_0403&PID_84140\\QUARNEL_LNK"),
         "ttyUSB9 Quarnel USB Link", 1, 1},
        {Dev("ttyUSB11", "Quarnel LNK Link"), "ttyUSB11 Quarnel LNK Link", 1, 0},
        // the outside vendor's radio modem
        {Dev("ttyUSB7", "MaxStream PKG-U Radio"), "ttyUSB7 Quarnel USB Tk9", 0, 1},
        {Dev("ttyUSB12", "Digi PKG-U"), "ttyUSB12 Quarnel USB Tk9", 0, 1},
        {Dev("ttyUSB13", longFriendly.c_str()), "ttyUSB13 " + longFriendly.substr(0, 63 - 9), 1, 1},
    };
    for (const Case& c : cases) {
        auto ports = Build({c.dev});
        ASSERT_EQ(ports.size(), 1u) << c.dev.name;
        EXPECT_EQ(ports[0].description, c.description) << c.dev.name;
        EXPECT_EQ(ports[0].wired, c.wired) << c.dev.name;
        EXPECT_EQ(ports[0].plain, c.plain) << c.dev.name;
        EXPECT_EQ(ports[0].busy, 0);
    }
}

TEST(PortList, StopsAtCapacityInReportedOrder) {
    std::vector<DeviceEntry> devs;
    std::vector<std::string> names;
    // ttyUSB20 down to ttyUSB1 are reported after console; the first 16, ttyUSB20 to ttyUSB5, fill
    // the list, which sorting then puts in ascending order.
    for (int i = 20; i > 0; --i) names.push_back("ttyUSB" + std::to_string(i));
    devs.push_back(Dev("console"));  // not a port: takes no place
    for (const auto& n : names) devs.push_back(Dev(n.c_str()));
    auto ports = Build(devs);
    ASSERT_EQ(ports.size(), 16u);
    EXPECT_EQ(std::string(ports.front().name), "ttyUSB5");
    EXPECT_EQ(std::string(ports.back().name), "ttyUSB20");

    CommPortInfo one[1];
    // Of the first three entries console takes no slot, so ttyUSB20 fills the only one.
    EXPECT_EQ(quarport::BuildPortList(devs.data(), 3, one, 1), 1);
    EXPECT_STREQ(one[0].name, "ttyUSB20");
}

// Two pseudo-terminal pairs and a fresh folder for links; TearDown removes the links first, since
// rmdir removes only an empty folder.
class PortsOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.ok() && b.ok());
        char tmpl[] = "/tmp/qsp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = std::string(tmpl) + "/";
    }
    void TearDown() override {
        for (const auto& l : links) unlink(l.c_str());
        rmdir(dir.c_str());
    }
    std::string Link(const std::string& name, const std::string& target) {
        std::string l = dir + name;
        EXPECT_EQ(symlink(target.c_str(), l.c_str()), 0);
        links.push_back(l);
        return l;
    }
    // Zeroed, so busy and noPermission start at 0 and only marking sets them.
    static CommPortInfo Record(const std::string& name, const std::string& description) {
        CommPortInfo r{};
        std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
        std::snprintf(r.description, sizeof r.description, "%s", description.c_str());
        return r;
    }

    PtyPair a, b;
    std::string dir;
    std::vector<std::string> links;
};

TEST_F(PortsOnPty, HeldOrMissingPortsAreMarkedBusy) {
    PortHolder holder(b.path);
    ASSERT_TRUE(holder.ok());
    // b is held, so its records by name and by path are both busy; on the 63-character description
    // only the mark's blank fits. A name with no device is busy too.
    std::string longDesc(63, 'd');
    CommPortInfo ports[4] = {Record(a.name, a.name + " Free Port"),
                             Record(b.name, b.name + " USB Serial Port"), Record(b.path, longDesc),
                             Record("ttyQUARGONE3", "ttyQUARGONE3 Gone")};
    quarport::MarkBusyPorts(ports, 4);
    EXPECT_EQ(ports[0].busy, 0);
    EXPECT_EQ(std::string(ports[0].description), a.name + " Free Port");
    EXPECT_EQ(ports[1].busy, 1);
    EXPECT_EQ(std::string(ports[1].description), b.name + " USB Serial Port (busy)");
    EXPECT_EQ(ports[2].busy, 1);
    EXPECT_EQ(std::string(ports[2].description), longDesc + " ");  // 64 characters at most
    EXPECT_EQ(ports[3].busy, 1);

    // The busy check itself leaves the free port free.
    PortHolder after(a.path);
    EXPECT_TRUE(after.ok());
}

// A port the user may not open is listed as such, not as held elsewhere,
// and a radio modem renamed afterwards keeps that mark. The check runs as an
// unprivileged user (a child that drops root) against a line with mode 000,
// beside a line anyone may open that another program holds.
TEST_F(PortsOnPty, PortWithoutPermissionIsMarkedSo) {
    PortHolder holder(b.path);
    ASSERT_TRUE(holder.ok());
    // Mode 000 keeps an unprivileged user from opening a, while 0666 leaves the holder as b's only
    // obstacle.
    ASSERT_EQ(chmod(a.path.c_str(), 0), 0);
    ASSERT_EQ(chmod(b.path.c_str(), 0666), 0);  // open to all, but held
    CommPortInfo ports[3] = {Record(a.name, a.name + " USB Serial Port"), Record(a.path, "MaxStream PKG-U"),
                             Record(b.name, b.name + " USB Serial Port")};
    // The records come back through shared memory from a child that may drop root.
    void* shared = mmap(nullptr, sizeof ports, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // A shared anonymous mapping stays shared across fork, so the child's marks reach the parent,
    // which copies them back after the child exits.
    ASSERT_NE(shared, MAP_FAILED);
    std::memcpy(shared, ports, sizeof ports);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root drops supplementary groups and group before the user id, as after setuid it could
        // no longer change them; a failure exits with 2, which the status check rejects.
        constexpr uid_t kNobody = 65534;
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(2);
        auto* records = static_cast<CommPortInfo*>(shared);
        quarport::MarkBusyPorts(records, 3);
        // Classifying after marking gives the PKG-U record the radio text and keeps its " (no
        // permission)" mark.
        quarport::ClassifyPorts(records, 3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::memcpy(ports, shared, sizeof ports);
    munmap(shared, sizeof ports);
    chmod(a.path.c_str(), 0620);
    chmod(b.path.c_str(), 0620);

    EXPECT_EQ(std::string(ports[0].description), a.name + " USB Serial Port (no permission)");
    EXPECT_EQ(ports[0].busy, 1);
    EXPECT_EQ(std::string(ports[1].description), a.path + " Quarnel USB Tk9 (no permission)");
    EXPECT_EQ(ports[1].busy, 1);
    EXPECT_EQ(std::string(ports[2].description), b.name + " USB Serial Port (busy)");
    // Held is not the same as forbidden: each says which it is.
    EXPECT_EQ(ports[0].noPermission, 1);
    EXPECT_EQ(ports[1].noPermission, 1);
    EXPECT_EQ(ports[2].noPermission, 0);
    EXPECT_EQ(ports[2].busy, 1);

    const struct {
        int err;
        std::string mark;
    } marks[] = {{EACCES, " (no permission)"},
                 {EPERM, " (no permission)"},
                 {EBUSY, " (busy)"},
                 {EIO, " (busy)"},
                 {ENOENT, " (busy)"}};
    // Only EACCES and EPERM mean no permission; every other errno here, EIO and ENOENT included,
    // is marked busy.
    for (const auto& m : marks) EXPECT_EQ(quarport::UnopenableMark(m.err), m.mark) << m.err;
}

TEST_F(PortsOnPty, ExtraPortsResolveAndFollowTheList) {
    std::string link = Link("sim-link", a.path);
    CommPortInfo ports[3] = {Record("ttyUSB0", "ttyUSB0 USB Serial Port")};
    std::string env = "::/nonexistent/quarport:" + link + ":" + a.path + ":" + b.path;
    // Empty entries and the missing path are skipped, the link resolves to a, and a.path repeats a
    // listed port, so b takes the third slot. Records carry the resolved name and its trailing
    // number; a full list returns the count unchanged.
    int n = quarport::AddExtraPorts(env.c_str(), ports, 1, 3);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::string(ports[1].name), a.name);
    EXPECT_EQ(std::string(ports[1].description), a.name + " Virtual Serial Port");
    EXPECT_EQ(ports[1].number, quarport::TrailingNumber(a.name.c_str()));
    EXPECT_EQ(std::string(ports[2].name), b.name);
    EXPECT_EQ(quarport::AddExtraPorts(env.c_str(), ports, 3, 3), 3);  // full
}

TEST_F(PortsOnPty, ProbeFindsOpenableAndHeldPortsOnly) {
    PortHolder holder(b.path);
    ASSERT_TRUE(holder.ok());
    // ttyS1 opens, ttyS4 is held and listed busy, ttyS2 leads nowhere and ttyS3 is already listed
    // by full path, so two are added under their link paths.
    Link("ttyS1", a.path);
    Link("ttyS4", b.path);
    Link("ttyS2", "/nonexistent/quarport");
    Link("ttyS3", a.path);
    CommPortInfo ports[5] = {Record(dir + "ttyS3", "listed already")};
    bool added = false;
    int n = quarport::ProbeSerialPorts(dir.c_str(), ports, 1, 5, &added);
    ASSERT_EQ(n, 3);
    EXPECT_TRUE(added);
    EXPECT_EQ(std::string(ports[1].name), dir + "ttyS1");
    EXPECT_EQ(std::string(ports[1].description), dir + "ttyS1 Communications Port");
    EXPECT_EQ(ports[1].number, 1);
    EXPECT_EQ(ports[1].busy, 0);
    EXPECT_EQ(std::string(ports[2].description), dir + "ttyS4 Communications Port (busy)");
    EXPECT_EQ(ports[2].busy, 1);

    EXPECT_EQ(quarport::ProbeSerialPorts(dir.c_str(), ports, 1, 2, &added), 2);  // stops at capacity
}

TEST_F(PortsOnPty, EnumerationListsExtraPortsAndChecksArguments) {
    PortHolder holder(b.path);
    ASSERT_TRUE(holder.ok());
    // Set only around CommPortEnum so later tests list no extra ports; the 0x7f fill shows slots
    // past the count come back zeroed.
    std::string env = a.path + ":" + b.path;
    setenv("QUARBSL_EXTRA_PORTS", env.c_str(), 1);
    QuarSerial enumPort;
    CommPortInfo ports[16];
    std::memset(ports, 0x7f, sizeof ports);
    int count = 16;
    const SerialResult rc = enumPort.CommPortEnum(ports, &count, false);
    unsetenv("QUARBSL_EXTRA_PORTS");
    ASSERT_GE(count, 2);
    EXPECT_GE(rc.Count(), 1);
    auto find = [&](const std::string& name) -> const CommPortInfo* {
        for (int i = 0; i < count; ++i)
            if (name == ports[i].name) return &ports[i];
        return nullptr;
    };
    const CommPortInfo* free = find(a.name);
    const CommPortInfo* held = find(b.name);
    ASSERT_TRUE(free && held);
    EXPECT_LT(free, held);
    EXPECT_EQ(std::string(free->description), a.name + " Virtual Serial Port");
    EXPECT_EQ(std::string(held->description), b.name + " Virtual Serial Port (busy)");
    EXPECT_EQ(held->busy, 1);
    EXPECT_EQ(held->wired, 1);
    EXPECT_EQ(held->plain, 1);
    for (int i = count; i < 16; ++i) EXPECT_EQ(ports[i].name[0], '\0');  // zeroed
    EXPECT_FALSE(enumPort.IsOpen());

    int zero = 0;
    // A null array or count is a missing argument; a zero count is out of range.
    EXPECT_EQ(enumPort.CommPortEnum(nullptr, &count, false), SerialFailure::kMissingArgument);
    EXPECT_EQ(enumPort.CommPortEnum(ports, nullptr, false), SerialFailure::kMissingArgument);
    EXPECT_EQ(enumPort.CommPortEnum(ports, &zero, false), SerialFailure::kOutOfRange);
}

}  // namespace

// The stable identity as udev gives its properties, and the key a device's
// files are named by.
TEST(PortIdentity, FromUdevProperties) {
    // Only a /dev/serial/by-id/ link with a name counts. The key is that name, or else
    // vendor:model:serial with characters unfit for a file name turned to '_', as "AB/12 *3" gives
    // "AB_12__3"; without a serial there is no key.
    const std::string ftdiLink = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3QZ2-if00-port0";
    struct Case {
        const char* name;
        std::map<std::string, std::string> properties;
        quarport::PortIdentity identity;
        std::string key;
        std::string description;
    } cases[] = {
        {"usb adapter with everything",
         {{"ID_VENDOR_ID", "0403"},
          {"ID_MODEL_ID", "6001"},
          {"ID_SERIAL_SHORT", "A10K3QZ2"},
          {"DEVLINKS", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 " + ftdiLink}},
         {"0403", "6001", "A10K3QZ2", ftdiLink},
         "usb-FTDI_FT232R_USB_UART_A10K3QZ2-if00-port0",
         "USB 0403:6001, serial number A10K3QZ2, " + ftdiLink},
        {"no by-id link",
         {{"ID_VENDOR_ID", "10c4"}, {"ID_MODEL_ID", "ea60"}, {"ID_SERIAL_SHORT", "0001"}},
         {"10c4", "ea60", "0001", ""},
         "10c4:ea60:0001",
         "USB 10c4:ea60, serial number 0001"},
        {"no serial number: two alike are not told apart",
         {{"ID_VENDOR_ID", "1a86"},
          {"ID_MODEL_ID", "7523"},
          {"DEVLINKS", "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"}},
         {"1a86", "7523", "", "/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"},
         "",
         "USB 1a86:7523, /dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"},
        {"characters no file name should hold",
         {{"ID_VENDOR_ID", "0403"}, {"ID_MODEL_ID", "6015"}, {"ID_SERIAL_SHORT", "AB/12 *3"}},
         {"0403", "6015", "AB/12 *3", ""},
         "0403:6015:AB_12__3",
         "USB 0403:6015, serial number AB/12 *3"},
        {"links elsewhere only, and the bare folder",
         {{"DEVLINKS", "/dev/serial/by-id/ /dev/serial/by-path/platform-serial8250-port0"}},
         {},
         "",
         ""},
        {"a built-in port", {{"DEVNAME", "/dev/ttyS0"}, {"SUBSYSTEM", "tty"}}, {}, "", ""},
    };
    for (const Case& c : cases) {
        const quarport::PortIdentity id = quarport::IdentityFromProperties(c.properties);
        EXPECT_EQ(id, c.identity) << c.name;
        // Empty() holds exactly for the default identity.
        EXPECT_EQ(id.Empty(), c.identity == quarport::PortIdentity{}) << c.name;
        EXPECT_EQ(quarport::StableIdentityKey(id), c.key) << c.name;
        EXPECT_EQ(quarport::DescribeIdentity(id), c.description) << c.name;
    }
}

// Pseudo-terminals, other files and names that lead nowhere have no
// identity, and asking for one harms nothing.
TEST(PortIdentity, PortsWithoutOne) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // No identity or key for pseudo-terminals, unknown names, a regular file, /dev/null, the empty
    // name or a relative path.
    for (const std::string& name : {pty.name, pty.path, std::string("ttyUSB97"), std::string("/etc/hostname"),
                                    std::string("/dev/null"), std::string(""), std::string("../../etc")}) {
        EXPECT_TRUE(quarport::IdentityOf(name).Empty()) << name;
        EXPECT_EQ(quarport::StableIdentityKey(name), "") << name;
    }
}
