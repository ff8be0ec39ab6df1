// The settings file on its own: grammar, key lookup, the three device
// classes' round trips, failures, and the safety of the copy on disk.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "facade/quar_protocol.h"
#include "facade/settings_file_form.h"
#include "temp_dir.h"

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void Spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

const char kHeader[] = "***** Auto-Generated Settings File -- DO NOT EDIT *****\r\n\r\n";
const char kFormat[] = "fileFormat=\"2\"\r\n";

// A text of the current form closed with its checksum line.
std::string Closed(const std::string& text) {
    char line[32];
    std::snprintf(line, sizeof line, "checksum=\"%08X\"\r\n",
                  unsigned(info_file_form::Crc32(text.data(), text.size())));
    return text + line;
}

// The twenty cal lines of an instrument file; the slots not given are empty.
std::string CalLines(const std::map<int, std::string>& used) {
    std::string lines;
    for (int i = 0; i < 20; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "cal%02d", i);
        const auto it = used.find(i);
        lines += std::string(key) + "=\"" + (it == used.end() ? "" : it->second) + "\"\r\n";
    }
    return lines;
}

void FillLogger(InstrumentRecord& s) {
    std::strcpy(s.kindName, "LumoZ");
    std::strcpy(s.deviceId, "D1");
    std::strcpy(s.instrumentName, "FIELD7");
    std::strcpy(s.serialNumber, "SN-0042");
    s.trait = 0x4009;
    s.wake = 15;
    s.padc = 200;
    const uint8_t ports[5] = {1, 2, 3, 4, 5}, depth[5] = {10, 20, 30, 40, 50};
    std::memcpy(s.ports, ports, 5);
    std::memcpy(s.depth, depth, 5);
    const uint8_t sl[5] = {100, 101, 102, 103, 104}, of[5] = {7, 8, 9, 10, 11};
    std::memcpy(s.adc15Slopes, sl, 5);
    std::memcpy(s.adc15Offsets, of, 5);
    std::memcpy(s.adc30Slopes, of, 5);
    std::memcpy(s.adc30Offsets, sl, 5);
    s.rmode = 2;
    s.rch = 11;
    s.rsch = 3;
    s.dataParameter = -4;
    std::strcpy(s.site, "North field");
    s.latitude = 46.5;
    s.longitude = -117.25;
    s.timeZone = -32;
    s.reportMode = 1;
    std::strcpy(s.apn, "apn.example");
    std::strcpy(s.apnUser, "joe");
    std::strcpy(s.apnPassword, "secret");
    std::strcpy(s.host, "data.example.net");
    std::strcpy(s.authKey, "0123456789ABCDEF0123456789ABCDEF");
    s.ipPort = 8080;
    std::strcpy(s.quarBuild, "b42");
}

struct Facade {
    Quar_protocol qp{nullptr};
};

}  // namespace

TEST(SettingsFileGrammar, LoggerFileIsWrittenByteForByte) {
    TempDir dir;
    constexpr uint32_t kNumbers = 0x8 | 0x10 | 0x40 | 0x20 | 0x2000 | 0x200 | 0x400 | 0x800 | 0x100 | 0x8000 |
                                  0x10000 | 0x20000 | 0x1000000 | 0x800000;
    struct Case {
        uint32_t validMask;
        bool numbers, adc15, adc30, build;
    } cases[] = {
        {0, false, false, false, false},
        {kNumbers | 0x4000000 | 0x2000000 | 0x8000000, true, true, true, true},
        {kNumbers | 0x2000000, true, false, true, false},
    };
    for (const Case& c : cases) {
        Facade f;
        f.qp.deviceType = kDeviceTypeLumoZ;
        FillLogger(f.qp.settings);
        f.qp.settings.validMask = c.validMask;
        const std::string path = dir.File("logger.settings.txt");
        ASSERT_EQ(WriteInfoFile(&f.qp, path.c_str()), FacadeResult::Done());
        // Numbers that were not captured are written empty.
        auto n = [&](const char* key, const char* value) {
            return std::string(key) + "=\"" + (c.numbers ? value : "") + "\"\r\n";
        };
        std::string want = std::string(kHeader) + "type=\"LumoZ\"\r\n" + kFormat +
                           "deviceid=\"D1\"\r\nname=\"FIELD7\"\r\nsn=\"SN-0042\"\r\n" + n("trait", "16393") +
                           n("wake", "15") + n("padc", "200") + n("ports", "1 2 3 4 5") +
                           n("depth", "10 20 30 40 50");
        if (c.adc15) want += "ADC15 slopes=\"100 101 102 103 104\"\r\nADC15 offsets=\"7 8 9 10 11\"\r\n";
        if (c.adc30) want += "ADC30 slopes=\"7 8 9 10 11\"\r\nADC30 offsets=\"100 101 102 103 104\"\r\n";
        want += n("rmode", "2") + n("rch", "11") + n("rsch", "3") + n("data", "-4") +
                "site=\"North field\"\r\n" + n("lat", "+46.50000") + n("lon", "-117.25000") +
                n("timezone", "-32") + n("report", "1") +
                "apn=\"apn.example\"\r\nuser=\"joe\"\r\npasswd=\"secret\"\r\nhost=\"data.example.net\"\r\n"
                "authkey=\"0123456789ABCDEF0123456789ABCDEF\"\r\n" +
                n("ipport", "8080");
        if (c.build) want += "QuarBuild=\"b42\"\r\n";
        EXPECT_EQ(Slurp(path), Closed(want)) << "validMask " << std::hex << c.validMask;
    }
}

TEST(SettingsFileGrammar, SensorFileGivesAddressAsCharacterAndCode) {
    TempDir dir;
    Facade f;
    f.qp.deviceType = kDeviceTypeDigitalSensor;
    QuarSDI12& s = *f.qp.sdi;
    s.address = '3';
    std::strcpy(s.info, "VENDORXXMODEL1356");
    std::strcpy(s.calX4, "1.5 2.5 3.5");
    std::strcpy(s.calXa, "1 1.4 2.0");
    std::strcpy(s.serialNumber, "S123");
    s.sensorType = 93;
    const std::string path = dir.File("sensor.settings.txt");
    ASSERT_EQ(WriteInfoFile(&f.qp, path.c_str()), FacadeResult::Done());
    const std::string common = std::string(kHeader) + "type=\"Digital Sensor\"\r\n" + kFormat +
                               "identity=\"VENDORXXMODEL1356\"\r\n"
                               "address=\"3\"\r\naddressInt=\"51\"\r\ncalibration=\"1.5 2.5 3.5\"\r\n"
                               "calibration2=\"1 1.4 2.0\"\r\nsn=\"S123\"\r\nsensorType=\"93\"\r\n";
    EXPECT_EQ(Slurp(path), Closed(common + "numericType=\"0\"\r\n"));
    // The third calibration, when the sensor has one, and the numeric form.
    s.numericType = true;
    s.hasXO = true;
    std::strcpy(s.calXO, "0.95 1.02");
    ASSERT_EQ(WriteInfoFile(&f.qp, path.c_str()), FacadeResult::Done());
    EXPECT_EQ(Slurp(path), Closed(common + "numericType=\"1\"\r\ncalibration3=\"0.95 1.02\"\r\n"));
}

TEST(SettingsFileGrammar, InstrumentFileWritesEveryKeyAndTheCalSlotsByType) {
    TempDir dir;
    // Numbers that were not captured are empty; the five keys after "hadj"
    // are new in this version of the file.
    const std::string fixed =
        "name=\"\"\r\nsn=\"\"\r\nlang=\"\"\r\nQuarBuild=\"\"\r\ncontr=\"\"\r\nconfig=\"\"\r\n"
        "fvals=\"\"\r\nuvals=\"\"\r\nunits=\"\"\r\nadc=\"\"\r\nadccal=\"\"\r\ncalprefs=\"\"\r\n"
        "SNDUnits=\"\"\r\nsample=\"\"\r\nusage=\"\"\r\nadc15=\"\"\r\nadc30=\"\"\r\nlocation=\"\"\r\n"
        "chai=\"\"\r\nextCal=\"\"\r\ntadj=\"\"\r\ntau=\"\"\r\nhadj=\"\"\r\nwtoffset=\"\"\r\n"
        "wtfactory=\"\"\r\np1offset=\"\"\r\nsys=\"\"\r\nautosec=\"\"\r\n";
    {
        Facade f;
        f.qp.deviceType = kDeviceTypeSendra;
        std::strcpy(f.qp.instInfo.cal[0], "A");
        std::strcpy(f.qp.instInfo.cal[1], "B");
        std::strcpy(f.qp.instInfo.cal[2], "C");
        std::strcpy(f.qp.instInfo.cal[4], "after the gap");
        const std::string path = dir.File("reader.txt");
        ASSERT_EQ(WriteInfoFile(&f.qp, path.c_str()), FacadeResult::Done());
        // Every slot: the one after the gap is kept.
        EXPECT_EQ(Slurp(path), Closed(std::string(kHeader) + "type=\"SND\"\r\n" + kFormat + fixed +
                                      CalLines({{0, "A"}, {1, "B"}, {2, "C"}, {4, "after the gap"}})));
    }
    {
        Facade f;
        f.qp.deviceType = kDeviceTypeSorvelSixOPT;
        std::strcpy(f.qp.instInfo.cal[7], "p1");
        InstRecord recs[3] = {};
        std::strcpy(recs[0].text, "u0");
        std::strcpy(recs[1].text, "u1");
        f.qp.userRecords = {3, std::make_unique<InstRecord[]>(3)};
        std::memcpy(f.qp.userRecords.records.get(), recs, sizeof recs);
        f.qp.eqnRecords = {1, std::make_unique<InstRecord[]>(1)};
        std::strcpy(f.qp.eqnRecords.records[0].text, "E1 x+1");
        const std::string path = dir.File("opt.txt");
        ASSERT_EQ(WriteInfoFile(&f.qp, path.c_str()), FacadeResult::Done());
        std::string want =
            std::string(kHeader) + "type=\"SSIXOPT\"\r\n" + kFormat + fixed + CalLines({{7, "p1"}});
        want += "user00=\"u0\"\r\nuser01=\"u1\"\r\neqn00=\"E1 x+1\"\r\n";
        EXPECT_EQ(Slurp(path), Closed(want));
    }
}

TEST(SettingsFileLookup, KeysStartTheirLineAndValuesEndAtTheQuote) {
    const char* text =
        "type=\"X\"\r\nsite=\"birch hill\"\r\nrch=\"12\"\r\nname=\"ABCDEFGHIJKLMNOPQRST\"\r\n"
        "empty=\"\"\r\nnum=\"   -42xyz\"\r\nreal=\" 3.25e1\"\r\nbare=\"17";
    char dest[9];
    int32_t n = 99;
    // "rch" first occurs inside the site value; only its own line counts.
    EXPECT_TRUE(FindNumber(text, "rch", &n));
    EXPECT_EQ(n, 12);
    EXPECT_TRUE(FindText(text, "name", dest, sizeof dest));
    EXPECT_STREQ(dest, "ABCDEFGH");
    std::strcpy(dest, "old");
    EXPECT_FALSE(FindText(text, "empty", dest, sizeof dest));
    EXPECT_STREQ(dest, "");
    EXPECT_FALSE(FindText(text, "missing", dest, sizeof dest));
    EXPECT_STREQ(dest, "");
    EXPECT_TRUE(FindNumber(text, "num", &n));
    EXPECT_EQ(n, -42);
    n = 5;
    EXPECT_FALSE(FindNumber(text, "missing", &n));
    EXPECT_EQ(n, 5);
    double d = 0;
    EXPECT_TRUE(FindReal(text, "real", &d));
    EXPECT_DOUBLE_EQ(d, 32.5);
    // A value running to the end of the text.
    EXPECT_TRUE(FindText(text, "bare", dest, sizeof dest));
    EXPECT_STREQ(dest, "17");
    // A key without a quote after it is not found.
    EXPECT_FALSE(FindNumber("key=12", "key", &n));
}

TEST(SettingsFileRoundTrip, LoggerSettingsComeBackWithTheirBits) {
    TempDir dir;
    const std::string path = dir.File("logger.txt");
    Facade w;
    w.qp.deviceType = kDeviceTypeCirro;
    FillLogger(w.qp.settings);
    std::strcpy(w.qp.settings.kindName, "Cirro");
    w.qp.settings.validMask = 0xFFFEFFF;
    ASSERT_EQ(WriteInfoFile(&w.qp, path.c_str()), FacadeResult::Done());

    Facade r;
    r.qp.deviceType = kDeviceTypeMarloLogger;  // the three radio loggers share one file form
    ASSERT_EQ(ReadInfoFile(&r.qp, path.c_str()), FacadeResult::Done());
    const InstrumentRecord& a = w.qp.settings;
    const InstrumentRecord& b = r.qp.settings;
    EXPECT_STREQ(b.deviceId, a.deviceId);
    EXPECT_STREQ(b.instrumentName, a.instrumentName);
    EXPECT_STREQ(b.serialNumber, a.serialNumber);
    EXPECT_EQ(b.trait, a.trait | 0x4001);
    EXPECT_EQ(b.wake, a.wake);
    EXPECT_EQ(b.padc, a.padc);
    EXPECT_EQ(0, std::memcmp(b.ports, a.ports, 5));
    EXPECT_EQ(0, std::memcmp(b.depth, a.depth, 5));
    EXPECT_EQ(0, std::memcmp(b.adc15Slopes, a.adc15Slopes, 5));
    EXPECT_EQ(0, std::memcmp(b.adc15Offsets, a.adc15Offsets, 5));
    EXPECT_EQ(0, std::memcmp(b.adc30Slopes, a.adc30Slopes, 5));
    EXPECT_EQ(0, std::memcmp(b.adc30Offsets, a.adc30Offsets, 5));
    EXPECT_STREQ(b.quarBuild, a.quarBuild);
    EXPECT_EQ(b.dataParameter, a.dataParameter);
    EXPECT_EQ(b.rmode, a.rmode);
    EXPECT_EQ(b.rch, a.rch);
    EXPECT_EQ(b.rsch, a.rsch);
    EXPECT_STREQ(b.site, a.site);
    EXPECT_DOUBLE_EQ(b.latitude, a.latitude);
    EXPECT_DOUBLE_EQ(b.longitude, a.longitude);
    EXPECT_EQ(b.timeZone, a.timeZone);
    EXPECT_EQ(b.reportMode, a.reportMode);
    EXPECT_STREQ(b.apn, a.apn);
    EXPECT_STREQ(b.apnUser, a.apnUser);
    EXPECT_STREQ(b.apnPassword, a.apnPassword);
    EXPECT_STREQ(b.host, a.host);
    EXPECT_STREQ(b.authKey, a.authKey);
    EXPECT_EQ(b.ipPort, a.ipPort);
    EXPECT_EQ(r.qp.savedMask, 0xFFFEFFBu);
    EXPECT_EQ(b.capabilities, 0x707FFF7u);
}

TEST(SettingsFileRoundTrip, OtherLoggerFormsReadOnlyTheirKeys) {
    TempDir dir;
    // A LumoK file as this program writes it: the ports line in the form
    // the other loggers use.
    Facade w;
    w.qp.deviceType = kDeviceTypeLumoK;
    FillLogger(w.qp.settings);
    std::strcpy(w.qp.settings.kindName, "LumoK");
    w.qp.settings.validMask = 0x8000077;
    const std::string path = dir.File("lumok.txt");
    ASSERT_EQ(WriteInfoFile(&w.qp, path.c_str()), FacadeResult::Done());
    Facade r;
    r.qp.deviceType = kDeviceTypeLumoK;
    ASSERT_EQ(ReadInfoFile(&r.qp, path.c_str()), FacadeResult::Done());
    EXPECT_STREQ(r.qp.settings.instrumentName, "FIELD7");
    EXPECT_STREQ(r.qp.settings.serialNumber, "SN-0042");
    EXPECT_EQ(r.qp.settings.wake, 15);
    EXPECT_EQ(r.qp.settings.padc, 200);
    EXPECT_STREQ(r.qp.settings.quarBuild, "b42");
    EXPECT_EQ(0, std::memcmp(r.qp.settings.ports, w.qp.settings.ports, 5));
    EXPECT_EQ(r.qp.savedMask, 0x1u | 0x2 | 0x10 | 0x20 | 0x40 | 0x8000000);
    EXPECT_EQ(r.qp.settings.capabilities, 0x474BEu);

    // The older port form is understood.
    const std::string ports = dir.File("ports.txt");
    Spit(ports, std::string(kHeader) +
                    "type=\"LumoK\"\r\nPort number=\"1\" value=\"7\"\r\n"
                    "Port number=\"3\" value=\"9\"\r\n");
    Facade p;
    p.qp.deviceType = kDeviceTypeLumoK;
    ASSERT_EQ(ReadInfoFile(&p.qp, ports.c_str()), FacadeResult::Done());
    const uint8_t want[5] = {7, 7, 9, 9, 9};  // a missing key keeps the last value
    EXPECT_EQ(0, std::memcmp(p.qp.settings.ports, want, 5));
    EXPECT_TRUE(p.qp.savedMask & 0x20);

    const std::string vt = dir.File("vt.txt");
    Spit(vt, std::string(kHeader) + "type=\"Veltris\"\r\nname=\"V1\"\r\nrch=\"4\"\r\nrsch=\"2\"\r\n");
    Facade v;
    v.qp.deviceType = kDeviceTypeVeltris;
    v.qp.settings.trait = 0x4009;
    ASSERT_EQ(ReadInfoFile(&v.qp, vt.c_str()), FacadeResult::Done());
    EXPECT_EQ(v.qp.settings.trait, 16385);
    EXPECT_EQ(v.qp.savedMask, 0x1u | 0x400 | 0x800 | 0x8);
    EXPECT_EQ(v.qp.settings.capabilities, 0x24583u);
}

TEST(SettingsFileRoundTrip, SensorReadsOnlyTheCodedAddress) {
    TempDir dir;
    Facade w;
    w.qp.deviceType = kDeviceTypeDigitalSensor;
    w.qp.sdi->address = '3';
    std::strcpy(w.qp.sdi->calX4, "0.5 1 2");
    std::strcpy(w.qp.sdi->calXa, "1 1.39619 2.03054");
    std::strcpy(w.qp.sdi->serialNumber, "ABC-77");
    std::strcpy(w.qp.sdi->info, "VENDOR");
    w.qp.sdi->sensorType = 107;
    w.qp.sdi->numericType = true;
    w.qp.sdi->hasXO = true;
    std::strcpy(w.qp.sdi->calXO, "0.95 1.02");
    const std::string path = dir.File("s.txt");
    ASSERT_EQ(WriteInfoFile(&w.qp, path.c_str()), FacadeResult::Done());
    Facade r;
    r.qp.deviceType = kDeviceTypeDigitalSensor;
    ASSERT_EQ(ReadInfoFile(&r.qp, path.c_str()), FacadeResult::Done());
    EXPECT_EQ(r.qp.sdi->address, '3');
    EXPECT_STREQ(r.qp.sdi->calX4, "0.5 1 2");
    EXPECT_STREQ(r.qp.sdi->calXa, "1 1.39619 2.03054");
    EXPECT_STREQ(r.qp.sdi->serialNumber, "ABC-77");
    EXPECT_STREQ(r.qp.sdi->info, "VENDOR");
    EXPECT_EQ(r.qp.sdi->sensorType, 107);
    EXPECT_TRUE(r.qp.sdi->numericType);
    EXPECT_TRUE(r.qp.sdi->hasXO);
    EXPECT_STREQ(r.qp.sdi->calXO, "0.95 1.02");

    // A file of an earlier version: no type (to be asked), no third
    // calibration; the address line is never read.
    Spit(path, std::string(kHeader) + "type=\"Digital Sensor\"\r\naddress=\"5\"\r\n");
    ASSERT_EQ(ReadInfoFile(&r.qp, path.c_str()), FacadeResult::Done());
    EXPECT_EQ(r.qp.sdi->address, '0');
    EXPECT_STREQ(r.qp.sdi->calX4, "");
    EXPECT_EQ(r.qp.sdi->sensorType, 0);
    EXPECT_FALSE(r.qp.sdi->numericType);
    EXPECT_FALSE(r.qp.sdi->hasXO);
}

TEST(SettingsFileRoundTrip, InstrumentRowsReadTheirKeysRecordsAndSlots) {
    TempDir dir;
    Facade w;
    w.qp.deviceType = kDeviceTypeSorvelSixOPT;
    InstInfo& ii = w.qp.instInfo;
    std::strcpy(ii.config, "cfg 1");
    std::strcpy(ii.tadj, "0.1 0.2");
    ii.tau = 30;
    std::strcpy(ii.hadj, "h 5");
    std::strcpy(ii.uvals, "u 1 2");
    std::strcpy(ii.sn, "SX-22");
    ii.validMask = 0x40000000;  // tau is written only when it was captured
    for (int i = 0; i < 6; ++i) std::snprintf(ii.cal[i], sizeof ii.cal[i], "laser %d", i);
    std::strcpy(ii.cal[7], "p1 value");
    w.qp.userRecords = {2, std::make_unique<InstRecord[]>(2)};
    std::strcpy(w.qp.userRecords.records[0].text, "dXNlcjA=");
    std::strcpy(w.qp.userRecords.records[1].text, "dXNlcjE=");
    w.qp.eqnRecords = {1, std::make_unique<InstRecord[]>(1)};
    std::strcpy(w.qp.eqnRecords.records[0].text, "Area pi*r^2");
    const std::string path = dir.File("opt.txt");
    ASSERT_EQ(WriteInfoFile(&w.qp, path.c_str()), FacadeResult::Done());

    Facade r;
    r.qp.deviceType = kDeviceTypeSorvelSixOPT;
    ASSERT_EQ(ReadInfoFile(&r.qp, path.c_str()), FacadeResult::Done());
    const InstInfo& got = r.qp.instInfo;
    EXPECT_STREQ(got.config, "cfg 1");
    EXPECT_STREQ(got.tadj, "0.1 0.2");
    EXPECT_EQ(got.tau, 30);
    EXPECT_STREQ(got.hadj, "h 5");
    EXPECT_STREQ(got.uvals, "u 1 2");
    EXPECT_STREQ(got.sn, "SX-22");
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(got.cal[i], ii.cal[i]);
    EXPECT_STREQ(got.cal[7], "p1 value");  // beyond the empty slot 6
    ASSERT_EQ(r.qp.userRecords.count, 2);
    EXPECT_STREQ(r.qp.userRecords.records[1].text, "dXNlcjE=");
    ASSERT_EQ(r.qp.eqnRecords.count, 1);
    EXPECT_STREQ(r.qp.eqnRecords.records[0].text, "Area pi*r^2");
    EXPECT_EQ(got.validMask, 0x2u | 0x800 | 0x20000000 | 0x40000000 | 0x40 | 0x8000000 | 0x10000000 | 0x4);

    // hadj without tau: neither the value nor the bit.
    Spit(path, std::string(kHeader) + "type=\"SSIX\"\r\nhadj=\"h 5\"\r\n");
    Facade s;
    s.qp.deviceType = kDeviceTypeSorvelSix;
    ASSERT_EQ(ReadInfoFile(&s.qp, path.c_str()), FacadeResult::Done());
    EXPECT_STREQ(s.qp.instInfo.hadj, "");
    EXPECT_EQ(s.qp.instInfo.validMask & 0x40000000, 0u);

    // A reader file: every cal slot it holds, one after a gap too.
    Spit(path,
         std::string(kHeader) +
             "type=\"SND\"\r\nsn=\"R9\"\r\nname=\"RDR\"\r\ncontr=\"7\"\r\ncal00=\"a\"\r\ncal01=\"b\"\r\n"
             "cal03=\"d\"\r\n");
    Facade t;
    t.qp.deviceType = kDeviceTypeSendra;
    ASSERT_EQ(ReadInfoFile(&t.qp, path.c_str()), FacadeResult::Done());
    EXPECT_STREQ(t.qp.instInfo.sn, "R9");
    EXPECT_STREQ(t.qp.instInfo.name, "RDR");
    EXPECT_EQ(t.qp.instInfo.contr, 7);
    EXPECT_STREQ(t.qp.instInfo.cal[1], "b");
    EXPECT_STREQ(t.qp.instInfo.cal[2], "");
    EXPECT_STREQ(t.qp.instInfo.cal[3], "d");
    EXPECT_EQ(t.qp.instInfo.validMask, 0x2u | 0x1 | 0x10 | 0x200000);
}

TEST(SettingsFileRecords, CountsKeysAndStopsAtTheFirstEmptyValue) {
    Facade f;
    EXPECT_EQ(GetRecords_File(&f.qp, &f.qp.userRecords, 2, "user00=\"a\"\r\nuser01=\"b\"\r\nuser03=\"d\""),
              FacadeResult::Done());
    EXPECT_EQ(f.qp.userRecords.count, 2);
    EXPECT_EQ(GetRecords_File(&f.qp, &f.qp.userRecords, 2, "user00=\"a\"\r\nuser01=\"\"\r\nuser02=\"c\""),
              FacadeResult::Done());
    EXPECT_EQ(f.qp.userRecords.count, 1);
    EXPECT_STREQ(f.qp.userRecords.records[0].text, "a");
    EXPECT_EQ(GetRecords_File(&f.qp, &f.qp.eqnRecords, 1, "user00=\"a\""), FacadeResult::Value(0));
    EXPECT_EQ(f.qp.eqnRecords.count, 0);
    EXPECT_EQ(GetRecords_File(&f.qp, &f.qp.eqnRecords, 3, "eqn00=\"a\""), FacadeFailure::kBadRecordKind);
}

// A system error reaches the layers above as one of the file's own
// results, never as a bare errno that would read as a device result
// (-13 is "unknown type" there, -20 "no connection", -21 "link lost").
TEST(SettingsFileFailures, SystemErrorsAreSortedIntoTheFilesOwnResults) {
    const struct {
        int err;
        FacadeFailure result;
    } rows[] = {{ENOENT, FacadeFailure::kFileNotFound}, {ENOTDIR, FacadeFailure::kFileNotFound},
                {EACCES, FacadeFailure::kFileDenied},   {EPERM, FacadeFailure::kFileDenied},
                {EROFS, FacadeFailure::kFileDenied},    {EBADF, FacadeFailure::kFileBadHandle},
                {EISDIR, FacadeFailure::kFileFailed},   {ENOSPC, FacadeFailure::kFileFailed},
                {EIO, FacadeFailure::kFileFailed},      {0, FacadeFailure::kFileFailed},
                {12345, FacadeFailure::kFileFailed}};
    for (const auto& row : rows) EXPECT_EQ(InfoFileError(row.err), row.result) << row.err;

    TempDir dir;
    Facade f;
    f.qp.deviceType = kDeviceTypeDigitalSensor;
    // A file in place of the folder: the system says ENOTDIR (20).
    Spit(dir.File("plain"), "x");
    EXPECT_EQ(WriteInfoFile(&f.qp, dir.File("plain/Device.settings.txt").c_str()),
              FacadeFailure::kFileNotFound);
    EXPECT_EQ(ReadInfoFile(&f.qp, dir.File("plain/Device.settings.txt").c_str()),
              FacadeFailure::kFileNotFound);
}

// The values written to a stream that fails (a full disk) are a file
// failure, never a number that reads as a device's answer.
TEST(SettingsFileFailures, AFailedWriteOfTheValuesIsAFileFailure) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> full(std::fopen("/dev/full", "w"), std::fclose);
    ASSERT_NE(full, nullptr);
    // Unbuffered, the write itself meets the full disk.
    std::setvbuf(full.get(), nullptr, _IONBF, 0);
    Facade f;
    f.qp.deviceType = kDeviceTypeDigitalSensor;
    EXPECT_EQ(WriteSensorInfo(&f.qp, full.get()), FacadeFailure::kFileFailed);
    f.qp.deviceType = kDeviceTypeStomex;
    EXPECT_EQ(WriteInstrumentInfo(&f.qp, full.get()), FacadeFailure::kFileFailed);
}

TEST(SettingsFileFailures, ReadingReportsEachKindOfFailure) {
    TempDir dir;
    Facade f;
    f.qp.deviceType = kDeviceTypeStomex;
    EXPECT_EQ(ReadInfoFile(&f.qp, ""), FacadeFailure::kMissingArgument);
    EXPECT_EQ(ReadInfoFile(&f.qp, nullptr), FacadeFailure::kMissingArgument);
    EXPECT_EQ(ReadInfoFile(&f.qp, dir.File("none.txt").c_str()), FacadeFailure::kFileNotFound);
    EXPECT_EQ(ReadInfoFile(&f.qp, dir.Path().c_str()), FacadeFailure::kFileNotRegular);  // a folder

    const std::string path = dir.File("sx.txt");
    Spit(path, std::string(kHeader) + "type=\"SX\"\r\nsn=\"X1\"\r\ncontr=\"3\"\r\n");
    f.qp.instInfo.units = 44;
    EXPECT_EQ(ReadInfoFile(&f.qp, path.c_str()), FacadeResult::Done());
    EXPECT_STREQ(f.qp.instInfo.sn, "X1");
    EXPECT_EQ(f.qp.instInfo.units, 44);  // a missing number keeps its value
    EXPECT_EQ(f.qp.instInfo.validMask, 0x12u);

    struct {
        int type;
        FacadeFailure want;
    } cases[] = {{8, FacadeFailure::kUnexpectedAnswer},  {3, FacadeFailure::kUnexpectedAnswer},
                 {10, FacadeFailure::kUnexpectedAnswer}, {0, FacadeFailure::kNotForDevice},
                 {1, FacadeFailure::kNotForDevice},      {5, FacadeFailure::kNotForDevice},
                 {25, FacadeFailure::kNotForDevice},     {-3, FacadeFailure::kNotForDevice}};
    for (const auto& c : cases) {
        Facade g;
        g.qp.deviceType = static_cast<int8_t>(c.type);
        std::strcpy(g.qp.instInfo.sn, "kept");
        EXPECT_EQ(ReadInfoFile(&g.qp, path.c_str()), c.want) << "type " << c.type;
        EXPECT_STREQ(g.qp.instInfo.sn, "kept");
    }
}

TEST(SettingsFileFailures, OversizedFilesAreRefusedUnread) {
    TempDir dir;
    const std::string path = dir.File("sx.txt");
    Spit(path, std::string(kHeader) + "type=\"SX\"\r\nsn=\"X1\"\r\n");
    // Sparse: the text, then zero bytes up to the size.
    constexpr off_t kLimit = 16L * 1024 * 1024;
    ASSERT_EQ(truncate(path.c_str(), kLimit + 1), 0);
    Facade f;
    f.qp.deviceType = kDeviceTypeStomex;
    char sn[16] = "kept";
    EXPECT_EQ(ReadInfoFile(&f.qp, path.c_str()), FacadeFailure::kFileTooLarge);
    EXPECT_EQ(InfoFileSerialNumber(path.c_str(), sn, sizeof sn), FacadeFailure::kFileTooLarge);
    EXPECT_EQ(f.qp.instInfo.validMask, 0u);

    // Exactly the limit is read - and refused for the zero bytes it holds.
    ASSERT_EQ(truncate(path.c_str(), kLimit), 0);
    EXPECT_EQ(ReadInfoFile(&f.qp, path.c_str()), FacadeFailure::kFileBadBytes);
    EXPECT_EQ(InfoFileSerialNumber(path.c_str(), sn, sizeof sn), FacadeFailure::kFileBadBytes);
    EXPECT_EQ(f.qp.instInfo.validMask, 0u);
}

TEST(SettingsFileSafety, AFailedSaveLeavesNoTemporaryFile) {
    TempDir dir;
    Facade f;
    f.qp.deviceType = kDeviceTypeSendra;
    // The new file cannot take the place of a folder of that name.
    const std::string path = dir.File("Device.settings.txt");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    Spit(path + "/inside", "x");
    EXPECT_EQ(WriteInfoFile(&f.qp, path.c_str()), FacadeFailure::kFileFailed);

    std::vector<std::string> left;
    DIR* d = opendir(dir.Path().c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') left.push_back(e->d_name);
    closedir(d);
    EXPECT_EQ(left, std::vector<std::string>{"Device.settings.txt"});
}

TEST(SettingsFileSafety, NewFileIsPrivateAndAFailedWriteLeavesTheOldOne) {
    TempDir dir;
    const std::string path = dir.File("Device.settings.txt");
    Facade f;
    f.qp.deviceType = kDeviceTypeSendra;
    std::strcpy(f.qp.instInfo.sn, "FIRST");
    ASSERT_EQ(WriteInfoFile(&f.qp, path.c_str()), FacadeResult::Done());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string first = Slurp(path);

    EXPECT_EQ(WriteInfoFile(&f.qp, ""), FacadeFailure::kMissingArgument);
    EXPECT_EQ(WriteInfoFile(&f.qp, dir.File("no/such/folder.txt").c_str()), FacadeFailure::kFileNotFound);

    // The writer dies after the new contents reached the disk but before
    // they replaced the old file.
    std::strcpy(f.qp.instInfo.sn, "SECOND");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SetInfoFileCommitHook([](const char*) { raise(SIGKILL); });
        WriteInfoFile(&f.qp, path.c_str());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(Slurp(path), first);

    ASSERT_EQ(WriteInfoFile(&f.qp, path.c_str()), FacadeResult::Done());
    EXPECT_NE(Slurp(path).find("sn=\"SECOND\""), std::string::npos);
}

TEST(SettingsFileSafety, AnEarlierFileIsKeptUnderItsTimestamp) {
    TempDir dir;
    const std::string path = dir.File("ORBIS 62 Sensor.settings.txt");
    Facade f;
    char kept[512];
    EXPECT_EQ(KeepEarlierInfoFile(&f.qp, path.c_str(), kept, sizeof kept), FacadeResult::Value(0));

    Spit(path, "earlier copy");
    struct tm tm = {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 11;
    tm.tm_hour = 11;
    tm.tm_min = 30;
    tm.tm_isdst = -1;
    const time_t when = mktime(&tm);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    ASSERT_EQ(KeepEarlierInfoFile(&f.qp, path.c_str(), kept, sizeof kept), FacadeResult::Done());
    const std::string want = dir.File("ORBIS 62 Sensor.settings.20261211-113000.txt");
    EXPECT_EQ(std::string(kept), want);
    EXPECT_EQ(Slurp(want), "earlier copy");
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // A second copy from the same second gets its own name.
    Spit(path, "another");
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(KeepEarlierInfoFile(&f.qp, path.c_str(), kept, sizeof kept), FacadeResult::Done());
    EXPECT_EQ(Slurp(want), "earlier copy");
    EXPECT_EQ(Slurp(kept), "another");
}

// ---------------------------------------------------------------- the form

namespace {

// A sensor file as the writer makes it, from fields with these values.
std::string SensorFileText(const char* cal, const char* serial) {
    Facade w;
    w.qp.deviceType = kDeviceTypeDigitalSensor;
    w.qp.sdi->address = '4';
    std::snprintf(w.qp.sdi->calX4, sizeof w.qp.sdi->calX4, "%s", cal);
    std::strcpy(w.qp.sdi->calXa, "1 1.4 2.0");
    std::snprintf(w.qp.sdi->serialNumber, sizeof w.qp.sdi->serialNumber, "%s", serial);
    std::strcpy(w.qp.sdi->info, "QUARNEL ORB62 406");
    w.qp.sdi->sensorType = 107;
    std::string text;
    EXPECT_EQ(ComposeInfoFile(&w.qp, &text), FacadeResult::Done());
    return text;
}

// A sensor facade whose fields say "kept": a refused file must not touch them.
void Prime(Quar_protocol& qp) {
    qp.deviceType = kDeviceTypeDigitalSensor;
    qp.sdi->address = '9';
    std::strcpy(qp.sdi->calX4, "kept");
    std::strcpy(qp.sdi->serialNumber, "kept");
}

}  // namespace

TEST(SettingsFileForm, ChecksumIsTheStandardCrc32) {
    EXPECT_EQ(info_file_form::Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(info_file_form::Crc32("", 0), 0u);
}

// Any byte a value may hold goes through the file and back: the file stays
// one line per key, printable ASCII, and the lookups of other keys are not
// fooled by what the values hold.
TEST(SettingsFileForm, EveryByteOfAValueComesBackWhole) {
    std::string every;
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    const std::string quoted = "1.0000 \"B2\" -0.0031 25.00";
    std::string full(512, 'x');
    for (std::size_t i = 0; i < full.size(); i += 7) full[i] = '"';
    const std::string values[] = {quoted,          every.substr(0, 255),     every.substr(200), full,
                                  "%22 stays %22", "a\\b\r\nsn=\"X9\"\r\nc", "\"\"\"",          "%"};
    TempDir dir;
    const std::string path = dir.File("s.txt");
    for (const std::string& value : values) {
        Facade w;
        w.qp.deviceType = kDeviceTypeDigitalSensor;
        std::snprintf(w.qp.sdi->calX4, sizeof w.qp.sdi->calX4, "%s", value.c_str());
        std::snprintf(w.qp.sdi->calXa, sizeof w.qp.sdi->calXa, "%s", value.c_str());
        std::strcpy(w.qp.sdi->serialNumber, "S1");
        ASSERT_EQ(WriteInfoFile(&w.qp, path.c_str()), FacadeResult::Done());
        const std::string text = Slurp(path);
        for (unsigned char c : text) EXPECT_TRUE((c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n') << int(c);
        Facade r;
        r.qp.deviceType = kDeviceTypeDigitalSensor;
        ASSERT_EQ(ReadInfoFile(&r.qp, path.c_str()), FacadeResult::Done()) << value;
        EXPECT_EQ(std::string(r.qp.sdi->calX4), value.substr(0, 512));
        EXPECT_EQ(std::string(r.qp.sdi->calXa), value.substr(0, 512));
        EXPECT_STREQ(r.qp.sdi->serialNumber, "S1");
        EXPECT_EQ(r.qp.infoFileMissing, "");
    }

    // A logger's site and an instrument's location with quotes.
    Facade lw;
    lw.qp.deviceType = kDeviceTypeLumoZ;
    FillLogger(lw.qp.settings);
    std::strcpy(lw.qp.settings.site, "Pipe 6\" main");
    lw.qp.settings.validMask = 0x4000;
    const std::string lpath = dir.File("l.txt");
    ASSERT_EQ(WriteInfoFile(&lw.qp, lpath.c_str()), FacadeResult::Done());
    Facade lr;
    lr.qp.deviceType = kDeviceTypeLumoZ;
    ASSERT_EQ(ReadInfoFile(&lr.qp, lpath.c_str()), FacadeResult::Done());
    EXPECT_STREQ(lr.qp.settings.site, "Pipe 6\" main");
    EXPECT_STREQ(lr.qp.settings.host, "data.example.net");

    Facade iw;
    iw.qp.deviceType = kDeviceTypeLumentaRX20;
    std::strcpy(iw.qp.instInfo.location, "Bay 3 \"north\" % \\ end");
    const std::string ipath = dir.File("i.txt");
    ASSERT_EQ(WriteInfoFile(&iw.qp, ipath.c_str()), FacadeResult::Done());
    Facade ir;
    ir.qp.deviceType = kDeviceTypeLumentaRX20;
    ASSERT_EQ(ReadInfoFile(&ir.qp, ipath.c_str()), FacadeResult::Done());
    EXPECT_STREQ(ir.qp.instInfo.location, "Bay 3 \"north\" % \\ end");
}

// A file that is not whole is refused with its own result, and the record
// it would have filled keeps what it held.
TEST(SettingsFileForm, DamagedOrForeignFilesAreRefusedAndChangeNothing) {
    const std::string whole = SensorFileText("0.5 1 2", "S-100");
    const std::size_t checksumAt = whole.rfind("checksum=");
    const std::size_t calAt = whole.find("calibration=");
    std::string changed = whole;
    changed[calAt + 13] = '9';
    std::string nul = whole;
    nul[calAt + 13] = '\0';
    std::string high = whole;
    high[calAt + 13] = '\xE9';
    std::string loneCr = whole;
    loneCr[calAt - 1] = '\r';
    std::string badEscape = whole;
    badEscape.replace(calAt + 13, 3, "%G1");
    std::string newer = whole;
    newer.replace(newer.find("fileFormat=\"2\""), 14, "fileFormat=\"3\"");
    const struct {
        const char* what;
        std::string text;
        const char* deviceSerial;
        FacadeResult want;
    } rows[] = {
        {"cut in the calibration", whole.substr(0, calAt + 15), "", FacadeFailure::kFileCut},
        {"cut before the checksum line", whole.substr(0, checksumAt), "", FacadeFailure::kFileCut},
        {"cut in the checksum line", whole.substr(0, checksumAt + 12), "", FacadeFailure::kFileCut},
        {"cut before the last line end", whole.substr(0, whole.size() - 1), "", FacadeFailure::kFileCut},
        {"a line after the checksum", whole + "sn=\"S-200\"\r\n", "", FacadeFailure::kFileCut},
        {"a value changed", changed, "", FacadeFailure::kFileChecksum},
        {"a NUL byte", nul, "", FacadeFailure::kFileBadBytes},
        {"a byte the writer escapes", high, "", FacadeFailure::kFileBadBytes},
        {"a line end without its line feed", loneCr, "", FacadeFailure::kFileBadBytes},
        {"an escape that does not decode", badEscape, "", FacadeFailure::kFileBadBytes},
        {"zero bytes after the end", whole + std::string(64, '\0'), "", FacadeFailure::kFileBadBytes},
        {"a newer form", newer, "", FacadeFailure::kFileNewerForm},
        {"another sensor's file", whole, "S-200", FacadeFailure::kFileOtherDevice},
        {"an earlier form with control bytes",
         std::string(kHeader) + "type=\"Digital Sensor\"\r\nsn=\"\x1b\"\r\n", "",
         FacadeFailure::kFileBadBytes},
        {"this sensor's file", whole, "S-100", FacadeResult::Done()},
        {"a file when the sensor gave no serial number", whole, "", FacadeResult::Done()},
    };
    for (const auto& row : rows) {
        Facade f;
        Prime(f.qp);
        f.qp.deviceSerial = row.deviceSerial;
        EXPECT_EQ(ReadInfoText(&f.qp, row.text, "s.txt"), row.want) << row.what;
        if (row.want == FacadeResult::Done()) {
            EXPECT_STREQ(f.qp.sdi->calX4, "0.5 1 2") << row.what;
            continue;
        }
        EXPECT_STREQ(f.qp.sdi->calX4, "kept") << row.what;
        EXPECT_STREQ(f.qp.sdi->serialNumber, "kept") << row.what;
        EXPECT_EQ(f.qp.sdi->address, '9') << row.what;
        EXPECT_NE(InfoFileProblem(row.want), nullptr) << row.what;
    }
}

// A pipe, a device, a folder or a link in the file's place is refused at
// once: nothing waits for a writer that never comes.
TEST(SettingsFileForm, OnlyARegularFileIsRead) {
    TempDir dir;
    const std::string good = dir.File("good.txt");
    Spit(good, SensorFileText("1 2 3", "S1"));
    const std::string fifo = dir.File("fifo.txt"), link = dir.File("link.txt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    alarm(20);  // a read that waits on the pipe ends the test
    for (const std::string& path : {fifo, link, dir.Path(), std::string("/dev/null")}) {
        Facade f;
        Prime(f.qp);
        EXPECT_EQ(ReadInfoFile(&f.qp, path.c_str()), FacadeFailure::kFileNotRegular) << path;
        EXPECT_STREQ(f.qp.sdi->calX4, "kept") << path;
        char sn[32];
        EXPECT_EQ(InfoFileSerialNumber(path.c_str(), sn, sizeof sn), FacadeFailure::kFileNotRegular) << path;
    }
    alarm(0);
    Facade f;
    Prime(f.qp);
    EXPECT_EQ(ReadInfoFile(&f.qp, good.c_str()), FacadeResult::Done());
}

// Files of the earlier form (no format line, no checksum) read as they
// always did - no escapes are decoded - and a key a whole file for the
// device holds but this one lacks is named.
TEST(SettingsFileForm, EarlierFormReadsAsBeforeAndNamesWhatIsMissing) {
    const std::string sensor =
        std::string(kHeader) + "type=\"Digital Sensor\"\r\nidentity=\"Q\"\r\naddressInt=\"51\"\r\n";
    const std::string logger =
        std::string(kHeader) + "type=\"LumoZ\"\r\ndeviceid=\"D\"\r\nname=\"N\"\r\nsn=\"S\"\r\n";
    const struct {
        int type;
        std::string text;
        const char* missing;
    } rows[] = {
        {10, sensor + "calibration=\"a%22b\\c\"\r\ncalibration2=\"x\"\r\nsn=\"S\"\r\n", ""},
        {10, sensor + "calibration=\"a%22b\\c\"\r\n", "calibration2 sn"},
        {10, std::string(kHeader) + "type=\"Digital Sensor\"\r\n",
         "identity addressInt calibration calibration2 sn"},
        {4, std::string(kHeader) + "type=\"Veltris\"\r\nname=\"V1\"\r\nrch=\"4\"\r\n", "sn rsch data"},
        {3, logger + "trait=\"1\"\r\nwake=\"2\"\r\npadc=\"3\"\r\nports=\"1 2 3 4 5\"\r\n",
         "depth rmode rch rsch data site lat lon timezone report apn user passwd host authkey ipport"},
        {9, std::string(kHeader) + "type=\"SX\"\r\nsn=\"X1\"\r\ncontr=\"3\"\r\nfvals=\"\"\r\nunits=\"2\"\r\n",
         ""},
        {9, std::string(kHeader) + "type=\"SX\"\r\nsn=\"X1\"\r\n", "contr fvals units"},
        // The ports in the older form of these loggers count as there.
        {2,
         std::string(kHeader) + "type=\"LumoK\"\r\nname=\"K\"\r\nsn=\"S\"\r\nwake=\"1\"\r\npadc=\"2\"\r\n"
                                "Port number=\"1\" value=\"7\"\r\n",
         ""},
        {2, std::string(kHeader) + "type=\"LumoK\"\r\nname=\"K\"\r\nsn=\"S\"\r\nwake=\"1\"\r\npadc=\"2\"\r\n",
         "ports"},
    };
    for (const auto& row : rows) {
        Facade f;
        f.qp.deviceType = static_cast<int8_t>(row.type);
        ASSERT_EQ(ReadInfoText(&f.qp, row.text, "old.txt"), FacadeResult::Done()) << row.text;
        EXPECT_EQ(f.qp.infoFileMissing, row.missing) << row.text;
        if (row.type == kDeviceTypeDigitalSensor && f.qp.sdi->calX4[0]) {
            EXPECT_STREQ(f.qp.sdi->calX4, "a%22b\\c");
        }
    }
}
