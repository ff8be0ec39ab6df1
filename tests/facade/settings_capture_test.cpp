// Settings capture and restore over the wire: a capture, then a restore onto
// the same device after its settings were wiped, puts every value back, for
// a bench instrument, the reader, a logger and a digital sensor.
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "facade_rig.h"
#include "field_logger.h"
#include "serial/quarserial.h"
#include "sim/logger_device.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"
#include "sim/settings_reader_device.h"

namespace {

// Lists the names in a directory, skipping every name that begins with '.', which drops "." and
// ".." too; a directory that cannot be opened gives an empty list. The order is whatever readdir
// yields, so callers sort the result.
std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Takes the vector by value and returns it sorted by byte order, leaving the caller's copy as it
// was.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(SettingsCapture, BenchInstrumentComesBackAfterItsSettingsWereWiped) {
    auto bench = Bench("SSIX", "2.05");
    qsim::SettingsStore& store = static_cast<qsim::BenchInstrument&>(*bench).Config().settings;
    // Records are Base64 of tab-separated fields; the third has no tabs, so no name can be taken
    // from it.
    store.users = {Base64("17\t3\tlab\tSmith\tx"), Base64("18\t3\tlab\tadams\t"), Base64("no tabs")};
    // Two equation names differ only in case, to show how the restore orders them.
    store.eqns = {"beta 2*x", "Alpha x+1", "alpha x-1"};
    FacadeRig rig(std::move(bench));
    ASSERT_TRUE(rig.Started());
    // A snapshot of the simulator's settings, taken before any capture, to compare against after
    // the wipe and restore.
    const qsim::SettingsStore before =
        rig.With<qsim::BenchInstrument>([](qsim::BenchInstrument& b) { return b.Config().settings; });

    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    const std::string path = rig.Path("Sorvel Six.settings.txt");
    ASSERT_EQ(rig.Qp().QPSaveInfo(path.c_str()), FacadeResult::Done());
    EXPECT_EQ(rig.Qp().savedMask, 0x38000842u);
    EXPECT_TRUE(rig.Logged("QPSaveInfo set SVL6 sensor type to '0'"));
    // Both record lists are captured, three records each.
    EXPECT_EQ(rig.Qp().userRecords.count, 3);
    EXPECT_EQ(rig.Qp().eqnRecords.count, 3);
    rig.Qp().QPDisconnect(false);

    // The wipe happens inside the simulator, so the device keeps nothing the restore could rely
    // on.
    rig.With<qsim::BenchInstrument>([](qsim::BenchInstrument& b) { b.ResetSettings(); });

    // The next run finds the settings in the file only.
    Quar_protocol& qp = rig.NewRun();
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    ASSERT_EQ(qp.QPRestoreInfo(path.c_str(), nullptr), FacadeResult::Done());
    EXPECT_TRUE(rig.Logged("QPRestoreInfo successfully restored device setting"));
    const qsim::SettingsStore after =
        rig.With<qsim::BenchInstrument>([](qsim::BenchInstrument& b) { return b.Config().settings; });
    for (const char* word : {"sn", "config", "pvuser", "tadj"})
        EXPECT_EQ(after.values.at(word), before.values.at(word)) << word;
    // Records come back renumbered in name order; equal names keep their
    // order, a name that cannot be decoded is empty and goes first.
    EXPECT_EQ(after.users, (std::vector<std::string>{before.users[2], before.users[1], before.users[0]}));
    // "Alpha" and "alpha" compare equal and keep their input order; "beta" moves from first to
    // last.
    EXPECT_EQ(after.eqns, (std::vector<std::string>{"Alpha x+1", "alpha x-1", "beta 2*x"}));
    // The log shows records written back by index, here the third user record.
    EXPECT_TRUE(rig.Logged("SetRecords_Serial set \"user\" 2 to"));
}

TEST(SettingsCapture, OpticalInstrumentLaserValuesAndANewSerialNumber) {
    FacadeRig rig(Bench("SSIXOPT", "2.10"));
    ASSERT_TRUE(rig.Started());
    const qsim::SettingsStore before =
        rig.With<qsim::BenchInstrument>([](qsim::BenchInstrument& b) { return b.Config().settings; });
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    Quar_protocol& qp = rig.Qp();
    ASSERT_EQ(qp.QPSaveInfo(rig.Path("opt.settings.txt").c_str()), FacadeResult::Done());
    // The capture leaves slot 6 empty and fills slot 7, so an empty slot cannot end the scan of
    // cal slots.
    EXPECT_STREQ(qp.instInfo.cal[7], "p1 1.25");
    EXPECT_STREQ(qp.instInfo.cal[6], "");
    rig.With<qsim::BenchInstrument>([](qsim::BenchInstrument& b) { b.ResetSettings(); });

    // Settings still in memory: the file is not needed.
    std::remove(rig.Path("opt.settings.txt").c_str());
    // The new serial number is cut to its first 15 characters on the device: "NEW-SERIAL-NUMB".
    ASSERT_EQ(qp.QPRestoreInfo(rig.Path("opt.settings.txt").c_str(), "NEW-SERIAL-NUMBER-TOO-LONG"),
              FacadeResult::Done());
    const qsim::SettingsStore after =
        rig.With<qsim::BenchInstrument>([](qsim::BenchInstrument& b) { return b.Config().settings; });
    EXPECT_EQ(after.values.at("sn"), "NEW-SERIAL-NUMB");
    for (const char* word : {"p0", "p3", "p5", "lwidth", "ltemp", "current", "p1", "config", "tadj"})
        EXPECT_EQ(after.values.at(word), before.values.at(word)) << word;
}

TEST(SettingsCapture, ReaderCapturesInOrderAndRestoresItsOwnSettings) {
    qsim::ReaderConfig rc;
    auto reader = std::make_unique<qsim::SettingsReader>(rc, qsim::ReaderSettings(rc));
    FacadeRig rig(std::move(reader));
    ASSERT_TRUE(rig.Started());
    const qsim::SettingsStore before =
        rig.With<qsim::SettingsReader>([](qsim::SettingsReader& r) { return r.Settings(); });
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    ASSERT_EQ(rig.Qp().deviceType, 14);
    // The journal is cleared so only the capture's lines are collected below.
    rig.Runner().Context().journal.Clear();
    const std::string path = rig.Path("Sendra.settings.txt");
    ASSERT_EQ(rig.Qp().QPSaveInfo(path.c_str()), FacadeResult::Done());
    EXPECT_EQ(rig.Qp().savedMask, 0x2C0013u);

    std::vector<std::string> asked;
    for (const std::string& line : rig.Runner().Context().journal.Lines()) {
        const std::string prefix = "reader: line ";
        // Keeps the text after the prefix and drops a line equal to the one just kept, so each
        // request is counted once.
        if (line.rfind(prefix, 0) == 0 && (asked.empty() || asked.back() != line.substr(prefix.size())))
            asked.push_back(line.substr(prefix.size()));
    }
    // Every cal slot is asked for: a used one may follow an empty one.
    std::vector<std::string> expected = {"get -sn", "get -contr", "get -i", "get -adc15", "get -adc30"};
    // All twenty slots, 0 through 19, are asked for in order after the fixed requests.
    for (int slot = 0; slot < 20; ++slot) expected.push_back("get -cal " + std::to_string(slot));
    EXPECT_EQ(asked, expected);
    const std::string file = FacadeRig::Slurp(path);
    EXPECT_NE(file.find("type=\"SND\"\r\n"), std::string::npos);
    // A used slot is written with its value, and the empty slot after it is written as an empty
    // quoted value rather than left out.
    EXPECT_NE(file.find("cal02=\"2 1.004 -0.007\"\r\ncal03=\"\"\r\n"), std::string::npos);
    rig.Qp().QPDisconnect(false);

    rig.With<qsim::SettingsReader>([](qsim::SettingsReader& r) { r.ResetSettings(); });
    Quar_protocol& qp = rig.NewRun();
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    ASSERT_EQ(qp.QPRestoreInfo(path.c_str(), nullptr), FacadeResult::Done());
    const qsim::SettingsStore after =
        rig.With<qsim::SettingsReader>([](qsim::SettingsReader& r) { return r.Settings(); });
    // Every value and every cal slot compares equal to the snapshot taken before the capture.
    EXPECT_EQ(after.values, before.values);
    EXPECT_EQ(after.cal, before.cal);
}

TEST(SettingsCapture, LoggerComesBackAfterItsSettingsWereWiped) {
    qsim::LoggerConfig lc = testdevices::OrchardLogger();
    lc.cellFitted = true;
    lc.apn = "iot.example";
    lc.host = "collect.example.org";
    lc.ipPort = 5044;
    FacadeRig rig(std::make_unique<qsim::LoggerDevice>(lc));
    ASSERT_TRUE(rig.Started());
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    ASSERT_EQ(rig.Qp().deviceType, 3);
    const std::string path = rig.Path("LumoZ.settings.txt");
    const FacadeResult saved = rig.Qp().QPSaveInfo(path.c_str());
    // The capture may also end with kRestoreIncomplete; the test only requires the fields compared
    // at the end to come back.
    ASSERT_TRUE(saved == FacadeResult::Done() || saved == FacadeFailure::kRestoreIncomplete) << saved;
    rig.Qp().QPDisconnect(false);

    // Every field checked below is changed or cleared inside the simulator, so each match must
    // come from the restore.
    rig.With<qsim::LoggerDevice>([](qsim::LoggerDevice& d) {
        qsim::LoggerConfig& c = d.Config();
        c.name = "LUMOZ";
        c.deviceId.clear();
        c.site.clear();
        c.wake = 900;
        c.padc = 0;
        c.rch = c.rsch = c.timeZone = c.reportMode = c.ipPort = 0;
        c.latitude = c.longitude = 0;
        c.apn.clear();
        c.host.clear();
        for (int i = 0; i < 5; ++i) c.ports[i] = c.depth[i] = 0;
    });
    Quar_protocol& qp = rig.NewRun();
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    const FacadeResult restored = qp.QPRestoreInfo(path.c_str(), nullptr);
    EXPECT_TRUE(restored == FacadeResult::Done() || restored == FacadeFailure::kRestoreIncomplete)
        << restored;
    const qsim::LoggerConfig now =
        rig.With<qsim::LoggerDevice>([](qsim::LoggerDevice& d) { return d.Config(); });
    EXPECT_EQ(now.name, lc.name);
    EXPECT_EQ(now.deviceId, lc.deviceId);
    EXPECT_EQ(now.site, lc.site);
    EXPECT_EQ(now.wake, lc.wake);
    EXPECT_EQ(now.padc, lc.padc);
    EXPECT_EQ(now.rch, lc.rch);
    EXPECT_EQ(now.rsch, lc.rsch);
    EXPECT_EQ(now.timeZone, lc.timeZone);
    // The coordinates are compared within 1e-5, since they pass through text on the way.
    EXPECT_NEAR(now.latitude, lc.latitude, 1e-5);
    EXPECT_NEAR(now.longitude, lc.longitude, 1e-5);
    EXPECT_EQ(now.reportMode, lc.reportMode);
    EXPECT_EQ(now.apn, lc.apn);
    EXPECT_EQ(now.host, lc.host);
    EXPECT_EQ(now.ipPort, lc.ipPort);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(now.ports[i], lc.ports[i]) << i;
        EXPECT_EQ(now.depth[i], lc.depth[i]) << i;
    }
}

TEST(SettingsCapture, DigitalSensorThroughTheReaderAndAnEarlierFileKept) {
    qsim::SensorConfig sc;
    sc.type = 107;
    sc.version = sc.newVersion = 406;
    sc.address = '3';
    sc.serial = "0799123";
    sc.calX4 = "1.0021 0.0000 -0.0031 24.80";
    sc.calXa = "1 1.39619 2.03054 2.54573 2.9907";
    FacadeRig rig(SensorOnReader::Chain(sc));
    ASSERT_TRUE(rig.Started());
    SensorOnReader on{rig};

    const std::string path = rig.Path("ORBIS 62 Sensor.settings.txt");
    // A file already sits at the capture path, so the capture has to keep it under another name.
    FILE* earlier = std::fopen(path.c_str(), "wb");
    ASSERT_NE(earlier, nullptr);
    std::fputs("an earlier run's copy", earlier);
    std::fclose(earlier);

    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    // Type 14 is the reader itself; Relay then sends "[" and sets deviceType to the digital sensor
    // so the capture is aimed at the sensor behind it.
    ASSERT_EQ(rig.Qp().deviceType, 14);
    on.Relay();
    ASSERT_EQ(rig.Qp().QPSaveInfo(path.c_str()), FacadeResult::Done());
    EXPECT_TRUE(rig.Qp().settingsCaptured);
    EXPECT_TRUE(rig.Logged("QPSaveInfo kept the earlier settings file as "));
    const std::vector<std::string> files = Sorted(Files(rig.Dir()));
    // The kept copy's name continues with "2" where the new file's has "txt", and '2' sorts before
    // 't'; the log, whose name begins with a lowercase letter, sorts last.
    ASSERT_EQ(files.size(), 3u);  // the log, the kept copy, the new file
    EXPECT_EQ(files[0].rfind("ORBIS 62 Sensor.settings.2", 0), 0u) << files[0];
    EXPECT_EQ(FacadeRig::Slurp(rig.Path(files[0])), "an earlier run's copy");
    EXPECT_EQ(files[1], "ORBIS 62 Sensor.settings.txt");
    EXPECT_NE(FacadeRig::Slurp(path).find("calibration=\"1.0021 0.0000 -0.0031 24.80\"\r\n"),
              std::string::npos);
    // Leave sends "`" to end the relaying and disconnects.
    on.Leave();

    // A later run: settings from the file.
    ASSERT_TRUE(on.Wipe());
    EXPECT_TRUE(on.Live().serial.empty());
    EXPECT_EQ(on.Live().address, '0');
    // A new facade with nothing in memory, so the first restore below must read the file.
    rig.NewRun();
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    on.Relay();
    // The file does not say which sensor it was; the sensor does.
    ASSERT_EQ(rig.Qp().sdi->SDIGetSensorType(), SDIResult::Done());
    ASSERT_EQ(rig.Qp().QPRestoreInfo(path.c_str(), nullptr), FacadeResult::Done());
    qsim::SensorConfig now = on.Live();
    EXPECT_EQ(now.address, sc.address);
    EXPECT_EQ(now.serial, sc.serial);
    EXPECT_EQ(now.calX4, sc.calX4);
    EXPECT_EQ(now.calXa, sc.calXa);

    // The same run again: the settings are in memory; a missing file does
    // not matter.
    ASSERT_TRUE(on.Wipe());
    std::remove(path.c_str());
    ASSERT_EQ(rig.Qp().QPRestoreInfo(path.c_str(), nullptr), FacadeResult::Done());
    now = on.Live();
    EXPECT_EQ(now.serial, sc.serial);
    EXPECT_EQ(now.calX4, sc.calX4);
    EXPECT_EQ(now.calXa, sc.calXa);

    // Without memory or file the restore reports the missing file.
    rig.Qp().settingsCaptured = false;
    EXPECT_EQ(rig.Qp().QPRestoreInfo(path.c_str(), nullptr), FacadeFailure::kFileNotFound);
    EXPECT_TRUE(rig.Logged("QPRestoreInfo received error -102 trying to read device settings from"));
}

TEST(SettingsCapture, EmptyMasksAndBitsWithoutACommand) {
    FacadeRig rig(Bench("SSIX", "2.05"));
    ASSERT_TRUE(rig.Started());
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    Quar_protocol& qp = rig.Qp();
    // An empty mask is logged and answered with Value(0) for both get and set, sending nothing.
    EXPECT_EQ(qp.GetInstInfo(0), FacadeResult::Value(0));
    EXPECT_TRUE(rig.Logged("GetInstInfo should be called with non-zero flags"));
    EXPECT_EQ(qp.SetInstInfo(0), FacadeResult::Value(0));
    EXPECT_TRUE(rig.Logged("SetInstInfo should be called with non-zero flags"));
    // A mask of only 0x200 is refused and logged as not all settings restored.
    EXPECT_EQ(qp.SetInstInfo(0x200), FacadeFailure::kUnexpectedAnswer);
    EXPECT_TRUE(rig.Logged("SetInstInfo could not restore all settings"));

    // A value the device does not know fails; the others are still read.
    qp.instInfo.validMask = 0;
    // Of the three bits asked for, 0x1000 fails: the result is kRestoreIncomplete, yet the other
    // two bits are marked valid (0x1000000 | 0x800 = 0x1000800) and config is filled.
    EXPECT_EQ(qp.GetInstInfo(0x1000 | 0x800 | 0x1000000), FacadeFailure::kRestoreIncomplete);
    EXPECT_EQ(qp.instInfo.validMask, 0x1000800u);
    EXPECT_STREQ(qp.instInfo.config, "c 1 4 7");

    // Without a record count the records are asked for until one is refused.
    rig.With<qsim::BenchInstrument>(
        [](qsim::BenchInstrument& b) { b.Config().settings.refuseCounts = true; });
    // With counts refused, the records are read one after another until the device refuses one;
    // two equation records come back, although the log reports 100.
    EXPECT_EQ(qp.GetRecords_Serial(&qp.eqnRecords, 1), FacadeResult::Done());
    ASSERT_EQ(qp.eqnRecords.count, 2);
    EXPECT_STREQ(qp.eqnRecords.records[1].text, "Area`mm pi*r^2");
    EXPECT_TRUE(rig.Logged("GetRecords_Serial instrument reports 100 \"eqn\" records"));
    // Record kind 3 is refused here, while kind 1 reads equations.
    EXPECT_EQ(qp.GetRecords_Serial(&qp.eqnRecords, 3), FacadeFailure::kBadRecordKind);

    // For this type both save and restore give kNotForDevice, the restore even with settings
    // marked as captured.
    qp.deviceType = kDeviceTypeLumo;
    EXPECT_EQ(qp.QPSaveInfo(rig.Path("x.txt").c_str()), FacadeFailure::kNotForDevice);
    qp.settingsCaptured = true;
    EXPECT_EQ(qp.QPRestoreInfo(rig.Path("x.txt").c_str(), nullptr), FacadeFailure::kNotForDevice);
}

TEST(SettingsRecords, NamesAndOrder) {
    Quar_protocol qp(nullptr);
    // Four empty records to fill with user and equation texts.
    InstRecordList list{4, std::make_unique<InstRecord[]>(4)};
    std::strcpy(list.records[0].text, Base64("1\t2\t3\tSmith\tmore\tfields").c_str());
    std::strcpy(list.records[1].text, Base64("1\t2\t3\tAVeryLongUserName\t").c_str());
    std::strcpy(list.records[2].text, Base64("1\t2").c_str());
    std::strcpy(list.records[3].text, Base64("a\tb\tc\tlast").c_str());
    ASSERT_EQ(qp.ExtractNames(&list, 2), FacadeResult::Done());
    // A user record's name is its fourth tab field, cut to 9 characters ("AVeryLong"); a record
    // with fewer than four fields gets an empty name, and a last field with no tab after it still
    // counts.
    EXPECT_STREQ(list.records[0].name, "Smith");
    EXPECT_STREQ(list.records[1].name, "AVeryLong");
    EXPECT_STREQ(list.records[2].name, "");
    EXPECT_STREQ(list.records[3].name, "last");
    EXPECT_EQ(qp.ExtractNames(&list, 5), FacadeFailure::kBadRecordKind);
    InstRecordList none{0, nullptr};
    EXPECT_EQ(qp.ExtractNames(&none, 1), FacadeFailure::kMissingArgument);
    EXPECT_EQ(qp.AlphabetizeRecords(&list, 0), FacadeFailure::kBadRecordKind);

    std::strcpy(list.records[0].text, "Wind_speed`avg x*2");
    std::strcpy(list.records[1].text, "NoBlankAtAllInThisVeryLongName");
    ASSERT_EQ(qp.ExtractNames(&list, 1), FacadeResult::Done());
    // An equation name runs to the first blank, with '_' turned into a space and '`' into a comma;
    // a text with no blank is cut to 20 characters.
    EXPECT_STREQ(list.records[0].name, "Wind speed,avg");
    EXPECT_STREQ(list.records[1].name, "NoBlankAtAllInThisVe");
    // Releases the records the list owns.
    FreeRecords(&list);

    unsigned char out[3];
    // One group of four Base64 characters decodes into three bytes.
    DecodeBase64Group("TWFu", out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "Man");
    // A character outside the alphabet and the padding both count as zero bits: 'S' gives the top
    // six bits of 'H' and the rest of the output stays zero.
    DecodeBase64Group("S?==", out);
    EXPECT_EQ(out[0], 'H');
    EXPECT_EQ(out[1], 0);
}
