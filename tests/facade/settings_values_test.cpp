// Values whole, and no value lost without a word: a sensor's calibrations of
// every length their field holds go through the capture, the settings file,
// the restore in a later run and the read-back unchanged, and a longer one is
// named as not read rather than cut; a logger gets its serial number back
// beside its device ID, and one it did not keep fails the read-back. A value
// a logger or the reader holds but refused is asked again and named when it
// stays refused, while one the device does not have (a logger's radio, an
// empty cal slot) is nothing lost; an instrument value the read-back could
// not read fails it, a number 0 included.
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "facade_rig.h"
#include "sim/bench_instrument_device.h"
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

        ASSERT_EQ(rig.Connect(), FacadeResult::Done());
        on.Relay();
        const FacadeResult saved = rig.Qp().QPSaveInfo(path.c_str());
        const std::string file = FacadeRig::Slurp(path);
        EXPECT_NE(file.find(sc.calXa), std::string::npos);
        if (!row.fits) {
            EXPECT_EQ(saved, FacadeFailure::kRestoreIncomplete);
            EXPECT_STREQ(rig.Qp().uncaptured, "calibration");
            EXPECT_TRUE(rig.Logged("QPSaveInfo could not read calibration from the device"));
            EXPECT_EQ(file.find(sc.calX4.substr(0, 300)), std::string::npos) << "a cut calibration was saved";
            continue;
        }
        ASSERT_EQ(saved, FacadeResult::Done());
        EXPECT_NE(file.find(sc.calX4), std::string::npos);
        on.Leave();

        // A later run puts them back from the file and reads them back.
        ASSERT_TRUE(on.Wipe());
        rig.NewRun();
        ASSERT_EQ(rig.Connect(), FacadeResult::Done());
        on.Relay();
        ASSERT_EQ(rig.Qp().sdi->SDIGetSensorType(), SDIResult::Done());
        ASSERT_EQ(rig.Qp().QPRestoreInfo(path.c_str(), nullptr), FacadeResult::Done());
        EXPECT_EQ(rig.Qp().QPVerifyRestore(), FacadeResult::Done());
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
        if (forgets)
            rig.Runner().WithDevices(
                [&](qsim::Device&) { rig.Runner().Context().faults.AddForgetting("sdi.X#"); });
        SensorOnReader on{rig};
        const std::string path = rig.Path("ORBIS 62 Sensor.settings.txt");
        ASSERT_EQ(rig.Connect(), FacadeResult::Done());
        on.Relay();
        ASSERT_EQ(rig.Qp().QPSaveInfo(path.c_str()), FacadeResult::Done());
        ASSERT_TRUE(on.Wipe());
        ASSERT_EQ(rig.Qp().QPRestoreInfo(path.c_str(), nullptr), FacadeResult::Done());

        const std::size_t before = rig.Runner().Received().size();
        EXPECT_EQ(rig.Qp().QPVerifyRestore(),
                  forgets ? FacadeResult(FacadeFailure::kRestoreDiffers) : FacadeResult::Done());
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
            rig.Runner().WithDevices(
                [&](qsim::Device&) { rig.Runner().Context().faults.AddForgetting("kalen.set.sn"); });
        ASSERT_EQ(rig.Connect(), FacadeResult::Done());
        const std::string path = rig.Path("LumoZ.settings.txt");
        const FacadeResult saved = rig.Qp().QPSaveInfo(path.c_str());
        ASSERT_TRUE(saved == FacadeResult::Done() || saved == FacadeFailure::kRestoreIncomplete) << saved;
        ASSERT_NE(rig.Qp().savedMask & 0x82u, 0u);
        rig.Qp().QPDisconnect(false);

        // The update erased the settings, the serial number with them.
        rig.With<qsim::LoggerDevice>([](qsim::LoggerDevice& d) {
            d.Config().serial.clear();
            d.Config().deviceId.clear();
            d.Config().site.clear();
        });
        Quar_protocol& qp = rig.NewRun();
        ASSERT_EQ(rig.Connect(), FacadeResult::Done());
        const FacadeResult restored = qp.QPRestoreInfo(path.c_str(), nullptr);
        ASSERT_TRUE(restored == FacadeResult::Done() || restored == FacadeFailure::kRestoreIncomplete)
            << restored;
        EXPECT_EQ(qp.QPVerifyRestore(),
                  forgets ? FacadeResult(FacadeFailure::kRestoreDiffers) : FacadeResult::Done());
        const qsim::LoggerConfig now =
            rig.With<qsim::LoggerDevice>([](qsim::LoggerDevice& d) { return d.Config(); });
        EXPECT_EQ(now.serial, forgets ? "" : lc.serial);
        EXPECT_EQ(now.deviceId, lc.deviceId);
        EXPECT_EQ(now.site, lc.site);
        EXPECT_EQ(forgets, rig.Logged("QPVerifyRestore sn: expected \"LZ-2044913\""));
    }
}

namespace {

struct HeldRow {
    const char* name;
    bool reader;  // the reader with its cal slots, else a logger
    bool radio;   // the logger has a radio modem
    std::vector<std::string> refusals;
    const char* lost;      // the values named as not read ("" for none)
    const char* inFile;    // a value the settings file must hold
    const char* notAsked;  // a command the capture must not send ("" for none)
};

void PrintTo(const HeldRow& row, std::ostream* os) { *os << row.name; }

// Refusals of the reader's cal slots from..to-1.
std::vector<std::string> SlotRefusals(int from, int to) {
    std::vector<std::string> refusals;
    for (int i = from; i < to; ++i) refusals.push_back("bench.get.cal." + std::to_string(i));
    return refusals;
}

class HeldValues : public ::testing::TestWithParam<HeldRow> {};

std::unique_ptr<qsim::Device> HeldDevice(const HeldRow& row) {
    if (row.reader) return Bench("SND", "2.05");
    qsim::LoggerConfig lc;
    lc.name = "FARM3";
    lc.serial = "LZ-2044913";
    lc.site = "Upper orchard";
    lc.radioFitted = row.radio;
    return std::make_unique<qsim::LoggerDevice>(lc);
}

}  // namespace

TEST_P(HeldValues, ARefusedValueIsAskedAgainThenNamedAndOneNotHeldIsNoLoss) {
    const HeldRow& row = GetParam();
    FacadeRig rig(HeldDevice(row));
    ASSERT_TRUE(rig.Started());
    rig.Runner().WithDevices([&](qsim::Device&) {
        for (const std::string& r : row.refusals)
            EXPECT_TRUE(rig.Runner().Context().faults.AddRefusal(r)) << r;
    });
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    const std::string path = rig.Path("device.settings.txt");
    const FacadeResult saved = rig.Qp().QPSaveInfo(path.c_str());
    EXPECT_STREQ(rig.Qp().uncaptured, row.lost);
    const std::string lost = row.lost;
    if (!lost.empty()) {
        EXPECT_EQ(saved, FacadeFailure::kRestoreIncomplete);
        EXPECT_TRUE(rig.Logged("QPSaveInfo could not read " + lost + " from the device")) << rig.Log();
    } else {
        EXPECT_TRUE(saved == FacadeResult::Done() || saved == FacadeFailure::kRestoreIncomplete) << saved;
    }
    EXPECT_NE(FacadeRig::Slurp(path).find(row.inFile), std::string::npos) << FacadeRig::Slurp(path);
    if (row.notAsked[0]) {
        EXPECT_EQ(rig.Runner().Received().find(row.notAsked), std::string::npos);
    }
}

// A refusal goes through three tries of the exchange (and three attempts of
// a reader value): "FROM:COUNT" covers the first pass only.
INSTANTIATE_TEST_SUITE_P(
    Rows, HeldValues,
    ::testing::Values(
        HeldRow{"LoggerValueRefusedInTheFirstPass",
                false,
                true,
                {"kalen.get.site:1:3"},
                "",
                "Upper orchard",
                "get -apn"},
        HeldRow{"LoggerValueRefusedAlways", false, true, {"kalen.get.site"}, "site", "FARM3", ""},
        HeldRow{"LoggerRadioRefusedAlways", false, true, {"kalen.get.rch"}, "rch", "FARM3", ""},
        HeldRow{"LoggerWithoutRadio", false, false, {}, "", "Upper orchard", "get -rch"},
        HeldRow{"ReaderSlotRefusedInTheFirstPass", true, false, {"bench.get.cal.1:1:9"}, "", "cal one", ""},
        // The slots after it are empty, and not lost.
        HeldRow{"ReaderSlotRefusedAlways", true, false, {"bench.get.cal.1"}, "cal01", "cal zero", ""},
        // A device with two slots refuses the ones past its last: nothing lost.
        HeldRow{"ReaderRefusesSlotsPastItsLast", true, false, SlotRefusals(2, 20), "", "cal one", ""},
        // A refusal between answered slots is a hole, not the end.
        HeldRow{
            "ReaderSlotRefusedBeforeAnsweredOnes", true, false, {"bench.get.cal.0"}, "cal00", "cal one", ""}),
    [](const ::testing::TestParamInfo<HeldRow>& info) { return std::string(info.param.name); });

TEST(LoggerCapture, ACalibrationThatIsNotValidIsNoLoss) {
    qsim::LoggerConfig lc;
    lc.name = "FARM3";
    lc.serial = "LZ-2044913";
    lc.adc15[0] = 0;  // a factor 0: the logger holds no valid calibration
    FacadeRig rig(std::make_unique<qsim::LoggerDevice>(lc));
    ASSERT_TRUE(rig.Started());
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    const std::string path = rig.Path("device.settings.txt");
    const FacadeResult saved = rig.Qp().QPSaveInfo(path.c_str());
    EXPECT_TRUE(saved == FacadeResult::Done() || saved == FacadeFailure::kRestoreIncomplete) << saved;
    EXPECT_STREQ(rig.Qp().uncaptured, "") << rig.Log();
    EXPECT_EQ(FacadeRig::Slurp(path).find("ADC15 slopes"), std::string::npos);
}

TEST(InstrumentReadBack, AValueItCouldNotReadFailsItEvenWhenItIsANumberZero) {
    auto reader = Bench("SND", "2.05");
    static_cast<qsim::BenchInstrument&>(*reader).Config().settings.values["contr"] = "0";
    FacadeRig rig(std::move(reader));
    ASSERT_TRUE(rig.Started());
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    const std::string path = rig.Path("Sendra.settings.txt");
    ASSERT_EQ(rig.Qp().QPSaveInfo(path.c_str()), FacadeResult::Done());
    rig.With<qsim::BenchInstrument>([](qsim::BenchInstrument& b) { b.ResetSettings(); });
    ASSERT_EQ(rig.Qp().QPRestoreInfo(path.c_str(), nullptr), FacadeResult::Done());
    EXPECT_EQ(rig.Qp().QPVerifyRestore(), FacadeResult::Done());

    rig.Runner().WithDevices(
        [&](qsim::Device&) { rig.Runner().Context().faults.AddRefusal("bench.get.contr"); });
    EXPECT_EQ(rig.Qp().QPVerifyRestore(), FacadeFailure::kRestoreDiffers);
    EXPECT_TRUE(rig.Logged("QPVerifyRestore contr: expected \"0\", found \"(not read)\"")) << rig.Log();
}
