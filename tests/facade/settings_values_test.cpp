// Values whole, and no value lost without a word: a sensor's calibrations of
// every length their field holds go through the capture, the settings file,
// the restore in a later run and the read-back unchanged, and a longer one is
// named as not read rather than cut; a logger gets its serial number back
// beside its device ID, and one it did not keep fails the read-back.
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "facade_rig.h"
#include "sim/logger_device.h"

namespace {

// A calibration text of n characters whose every stretch differs, so that a
// cut or a shifted piece shows.
std::string Calibration(std::size_t n, char lead) {
    std::string text;
    for (int i = 0; text.size() < n; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%c.%04d ", lead, i);
        text += number;
    }
    text.resize(n);
    if (text.back() == ' ') text.back() = '7';
    return text;
}

}  // namespace

TEST(SensorValues, CalibrationsOfEveryLengthTheFieldHoldsComeBackWholeAndLongerOnesAreNamed) {
    const struct {
        std::size_t length;
        bool fits;  // in the 512 characters of the calibration field
    } rows[] = {{253, true}, {254, true}, {512, true}, {513, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        qsim::SensorConfig sc;
        sc.address = '3';
        sc.serial = "0799123";
        sc.calX4 = Calibration(row.length, '1');
        sc.calXa = Calibration(row.fits ? row.length : 40, '2');
        FacadeRig rig(SensorOnReader::Chain(sc));
        ASSERT_TRUE(rig.Started());
        SensorOnReader on{rig};
        const std::string path = rig.Path("ORBIS 62 Sensor.settings.txt");

        ASSERT_EQ(rig.Connect(), 1);
        on.Relay();
        const int saved = rig.Qp().QPSaveInfo(path.c_str());
        const std::string file = FacadeRig::Slurp(path);
        EXPECT_NE(file.find(sc.calXa), std::string::npos);
        if (!row.fits) {
            EXPECT_EQ(saved, -35);
            EXPECT_STREQ(rig.Qp().uncaptured, "calibration");
            EXPECT_TRUE(rig.Logged("QPSaveInfo could not read calibration from the device"));
            EXPECT_EQ(file.find(sc.calX4.substr(0, 300)), std::string::npos) << "a cut calibration was saved";
            continue;
        }
        ASSERT_EQ(saved, 1);
        EXPECT_NE(file.find(sc.calX4), std::string::npos);
        on.Leave();

        // A later run puts them back from the file and reads them back.
        ASSERT_TRUE(on.Wipe());
        rig.NewRun();
        ASSERT_EQ(rig.Connect(), 1);
        on.Relay();
        ASSERT_EQ(rig.Qp().sdi->SDIGetSensorType(), 1);
        ASSERT_EQ(rig.Qp().QPRestoreInfo(path.c_str(), nullptr), 1);
        EXPECT_EQ(rig.Qp().QPVerifyRestore(), 1);
        const qsim::SensorConfig now = on.Live();
        EXPECT_EQ(now.calX4, sc.calX4);
        EXPECT_EQ(now.calXa, sc.calXa);
        EXPECT_EQ(now.serial, sc.serial);
    }
}

TEST(SensorValues, TheReadBackAsksEachValueOnceAndCatchesASerialNumberNotKept) {
    qsim::SensorConfig sc;
    sc.address = '3';
    sc.serial = "0799123";
    for (const bool forgets : {false, true}) {
        SCOPED_TRACE(forgets);
        FacadeRig rig(SensorOnReader::Chain(sc));
        ASSERT_TRUE(rig.Started());
        if (forgets) rig.Runner().WithDevices([&](qsim::Device&) { rig.Runner().Context().faults.AddForgetting("sdi.X#"); });
        SensorOnReader on{rig};
        const std::string path = rig.Path("ORBIS 62 Sensor.settings.txt");
        ASSERT_EQ(rig.Connect(), 1);
        on.Relay();
        ASSERT_EQ(rig.Qp().QPSaveInfo(path.c_str()), 1);
        ASSERT_TRUE(on.Wipe());
        ASSERT_EQ(rig.Qp().QPRestoreInfo(path.c_str(), nullptr), 1);

        const std::size_t before = rig.Runner().Received().size();
        EXPECT_EQ(rig.Qp().QPVerifyRestore(), forgets ? -39 : 1);
        const std::string asked = rig.Runner().Received().substr(before);
        EXPECT_EQ(forgets, rig.Logged("QPVerifyRestore sn: expected \"0799123\", found \"\""));
        // The identification gives the address and the serial number; the
        // serial number's own command only settles a difference.
        for (const char* command : {"?I!", "?X4!", "?Xa!"})
            EXPECT_EQ(asked.find(command), asked.rfind(command)) << command << " asked twice";
        EXPECT_EQ(asked.find("?X8!"), std::string::npos);
        EXPECT_EQ(asked.find("?X#!") != std::string::npos, forgets);
    }
}

TEST(LoggerSerialNumber, GoesBackBesideTheDeviceIdAndOneNotKeptFailsTheReadBack) {
    qsim::LoggerConfig lc;
    lc.name = "FARM3";
    lc.deviceId = "D0042";
    lc.serial = "LZ-2044913";
    lc.site = "Upper orchard";
    for (const bool forgets : {false, true}) {
        SCOPED_TRACE(forgets);
        FacadeRig rig(std::make_unique<qsim::LoggerDevice>(lc));
        ASSERT_TRUE(rig.Started());
        if (forgets)
            rig.Runner().WithDevices([&](qsim::Device&) { rig.Runner().Context().faults.AddForgetting("kalen.set.sn"); });
        ASSERT_EQ(rig.Connect(), 1);
        const std::string path = rig.Path("LumoZ.settings.txt");
        const int saved = rig.Qp().QPSaveInfo(path.c_str());
        ASSERT_TRUE(saved == 1 || saved == -35) << saved;
        ASSERT_NE(rig.Qp().savedMask & 0x82u, 0u);
        rig.Qp().QPDisconnect(false);

        // The update erased the settings, the serial number with them.
        rig.With<qsim::LoggerDevice>([](qsim::LoggerDevice& d) {
            d.Config().serial.clear();
            d.Config().deviceId.clear();
            d.Config().site.clear();
        });
        Quar_protocol& qp = rig.NewRun();
        ASSERT_EQ(rig.Connect(), 1);
        const int restored = qp.QPRestoreInfo(path.c_str(), nullptr);
        ASSERT_TRUE(restored == 1 || restored == -35) << restored;
        EXPECT_EQ(qp.QPVerifyRestore(), forgets ? -39 : 1);
        const qsim::LoggerConfig now = rig.With<qsim::LoggerDevice>([](qsim::LoggerDevice& d) { return d.Config(); });
        EXPECT_EQ(now.serial, forgets ? "" : lc.serial);
        EXPECT_EQ(now.deviceId, lc.deviceId);
        EXPECT_EQ(now.site, lc.site);
        EXPECT_EQ(forgets, rig.Logged("QPVerifyRestore sn: expected \"LZ-2044913\""));
    }
}
