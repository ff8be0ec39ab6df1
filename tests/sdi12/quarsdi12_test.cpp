// SDI-12 sensor access over a real pseudo-terminal: the simulated reader in
// relay mode with a simulated sensor behind it.
#include "sdi12/quarsdi12.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "diag/quarlog.h"
#include "image/device_types.h"
#include "instrument/kalen_protocol.h"
#include "serial/clock.h"
#include "serial/quarserial.h"
#include "sim/pty_runner.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"
#include "virtual_clock.h"

namespace {

std::unique_ptr<qsim::Device> Chain(const qsim::SensorConfig& sensor) {
    auto reader = std::make_unique<qsim::Reader>(qsim::ReaderConfig{});
    reader->Attach(std::make_unique<qsim::SdiSensor>(sensor));
    return reader;
}

// A sensor behind the reader, the reader relaying, and the SDI-12 access on
// the host's open port.
class SensorRig {
public:
    // Builds the simulated chain with the reader at its head and the SDI-12 sensor attached as its
    // downstream device; SensorNow and the loader test cast head.Downstream() to SdiSensor, which
    // holds only for a rig built here.
    explicit SensorRig(const qsim::SensorConfig& sensor, const char* silence = nullptr,
                       qsim::LineOptions line = {})
        : runner_(Chain(sensor), std::move(line)) {
        if (silence) runner_.Context().faults.AddSilence(silence);
        // mkstemp creates the file under a unique name, and its descriptor is closed at once.
        // After that the file is used only by path: QuarLog is given the path, and Log() reads it
        // back.
        char tmpl[] = "/tmp/quar_sdi_log_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        logPath_ = tmpl;
        log_ = std::make_unique<QuarLog>(logPath_.c_str(), LogLevel::Detail, true);
        line_ = std::make_unique<QuarSerial>(log_.get());
        link_ = std::make_unique<KALEN_Protocol>(log_.get(), *line_);
        sdi_ = std::make_unique<QuarSDI12>(log_.get(), link_.get());
        std::string error;
        started_ = runner_.Start(&error);
        // The && short-circuits, so QSOpen runs only after Start succeeded.
        opened_ = started_ && !line_->QSOpen(runner_.PortName().c_str(), 9600).Failed();
        if (opened_) {
            int written = 0;
            // One "[" byte goes out on the freshly opened port, followed by a 50 ms pause, before
            // any test sends a command.
            line_->QSWrite("[", 1, &written);
            SleepMs(50);
        }
    }
    // Everything that borrows the log or the port is released first, innermost first, while the
    // runner is still up. The runner stops only after that, and the log file is removed last.
    ~SensorRig() {
        sdi_.reset();
        link_.reset();
        line_.reset();
        runner_.Stop();
        std::remove(logPath_.c_str());
    }

    // True only when the runner started and the port opened at 9600.
    bool Ready() const { return opened_; }
    QuarSDI12& Sdi() { return *sdi_; }
    qsim::PtyRunner& Runner() { return runner_; }
    // Runs on the simulator's side through WithDevices and returns the sensor's configuration as
    // it stands now. The tests use it to see what the host's writes changed.
    qsim::SensorConfig SensorNow() {
        return runner_.WithDevices(
            [](qsim::Device& head) { return static_cast<qsim::SdiSensor*>(head.Downstream())->Config(); });
    }
    // Reads the whole log file in binary, as it stands on disk when called.
    std::string Log() const {
        std::ifstream in(logPath_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    // Declared before clock_ so it is already constructed when clock_'s lambda can call it.
    qsim::PtyRunner runner_;
    // Waits the simulator is sure to leave unanswered pass at once; every
    // wait first lets it take in and answer what the host has written.
    testclock::QuietFarEndClock clock_{[this](unsigned ms, const std::function<bool()>& hostWaitsForNothing) {
        return runner_.SkipIfQuiet(ms, hostWaitsForNothing);
    }};
    // Installs clock_ for the rig's lifetime. Declared after clock_, so it is destroyed first and
    // the clock it installed outlives it.
    ScopedClock useClock_{clock_};
    std::string logPath_;
    std::unique_ptr<QuarLog> log_;
    std::unique_ptr<QuarSerial> line_;
    std::unique_ptr<KALEN_Protocol> link_;
    std::unique_ptr<QuarSDI12> sdi_;
    bool started_ = false;
    bool opened_ = false;
};

// newVersion is set equal to version. Calibrations left empty are passed on as empty strings.
qsim::SensorConfig Sensor(int type, int version, std::string calX4 = "", std::string calXa = "") {
    qsim::SensorConfig c;
    c.type = type;
    c.version = version;
    c.newVersion = version;
    c.calX4 = std::move(calX4);
    c.calXa = std::move(calXa);
    return c;
}

}  // namespace

// rfind(prefix, 0) == 0 tests only whether the info text starts with the prefix.
TEST(QuarSDI12Info, ReadsIdentityTypeSerialAndCalibration) {
    qsim::SensorConfig c = Sensor(107, 356, "1.0 2.0 3.0", "1 1.1 1.2 1.3 1.4");
    c.serial = "0712345";
    SensorRig rig(c);
    ASSERT_TRUE(rig.Ready());
    QuarSDI12& sdi = rig.Sdi();
    ASSERT_EQ(sdi.SDIGetSensorInfo(), SDIResult::Done());
    EXPECT_EQ(sdi.address, '0');
    EXPECT_EQ(std::string(sdi.info).rfind("QUARNEL OB62  356", 0), 0u) << sdi.info;
    EXPECT_EQ(sdi.sensorVersion, 356u);
    EXPECT_EQ(sdi.sensorType, 107);
    EXPECT_FALSE(sdi.numericType);
    EXPECT_STREQ(sdi.serialNumber, "0712345");
    EXPECT_STREQ(sdi.calX4, "1.0 2.0 3.0");
    EXPECT_STREQ(sdi.calXa, "1 1.1 1.2 1.3 1.4");
    EXPECT_NE(rig.Log().find("SDIGetSensorCalibration found calibration Xa \"1 1.1 1.2 1.3 1.4\""),
              std::string::npos);
}

// An empty serial number gives Value(0) rather than Done, and serialNumber comes back empty.
TEST(QuarSDI12Info, NumericTypeAndMissingSerialNumber) {
    qsim::SensorConfig c = Sensor(107, 406, "5 6");
    c.numericType = true;
    c.serial = "";
    SensorRig rig(c);
    ASSERT_TRUE(rig.Ready());
    QuarSDI12& sdi = rig.Sdi();
    EXPECT_EQ(sdi.SDIGetSensorType(), SDIResult::Done());
    EXPECT_TRUE(sdi.numericType);
    EXPECT_EQ(sdi.sensorType, 107);
    EXPECT_EQ(sdi.SDIGetSensorSN(), SDIResult::Value(0));
    EXPECT_STREQ(sdi.serialNumber, "");
}

TEST(QuarSDI12Calibration, DefaultsAndCorrectionsBySensorTypeAndVersion) {
    const char* kOld = "1 1.44832 1.91683 2.35961 2.991";
    const char* k356 = "1 1.39619 2.03054 2.54573 2.9907";
    const char* k353 = "1 1.4724 2.03944 2.5652 2.9907";
    struct Case {
        int type, version;
        const char* x4;
        const char* xa;
        const char* wantX4;
        const char* wantXa;
        const char* word;
    } cases[] = {
        {122, 420, "-1 2.5 -1 3.1 -1", "", "+0 2.5 +0 3.1 +0", "", "found"},
        {120, 380, "-10 2", "1 1.5 2.0 2.5 3.0", "-10 2", k356, "set"},
        {120, 340, "1", "", "1", kOld, "set"},
        {122, 380, "1", kOld, "1", kOld, "found"},
        {119, 360, "1", "", "1", k353, "set"},
        {119, 360, "1", "1 1.5 2.0 2.5 3.0", "1", k353, "set"},
        {119, 350, "1", "", "1", kOld, "set"},
        {119, 410, "1", "1 2", "1", "1 2", "found"},
        {107, 380, "-1 2", "", "-1 2", "", "found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " version " << c.version);
        SensorRig rig(Sensor(c.type, c.version, c.x4, c.xa));
        ASSERT_TRUE(rig.Ready());
        QuarSDI12& sdi = rig.Sdi();
        // The type and version are set by hand rather than read from the sensor, so the
        // calibration step works from exactly the case's values.
        sdi.sensorType = static_cast<uint8_t>(c.type);
        sdi.sensorVersion = static_cast<uint32_t>(c.version);
        ASSERT_EQ(sdi.SDIGetSensorCalibration(), SDIResult::Done());
        EXPECT_STREQ(sdi.calX4, c.wantX4);
        EXPECT_STREQ(sdi.calXa, c.wantXa);
        const std::string line =
            std::string("SDIGetSensorCalibration ") + c.word + " calibration Xa \"" + c.wantXa + "\"";
        EXPECT_NE(rig.Log().find(line), std::string::npos) << line;
    }
}

TEST(QuarSDI12Calibration, OldDrainGaugeCalibrationIsConverted) {
    qsim::SensorConfig c = Sensor(117, 339, "0.5 100 300 0 10 20 0 0 25");
    SensorRig rig(c);
    ASSERT_TRUE(rig.Ready());
    QuarSDI12& sdi = rig.Sdi();
    ASSERT_EQ(sdi.SDIGetSensorInfo(), SDIResult::Done());
    EXPECT_STREQ(sdi.calX4, "0.500 -5.000000e+02 5.000000e+00 0.000000e+00 15.0 25.0");

    // The same points that were converted at version 339 are left as they are at 340, and the call
    // returns Value(0).
    sdi.sensorVersion = 340;
    std::strcpy(sdi.calX4, "0.5 100 300 0 10 20 0 0 25");
    EXPECT_EQ(sdi.SDIConvertCalibration(), SDIResult::Value(0));
    EXPECT_STREQ(sdi.calX4, "0.5 100 300 0 10 20 0 0 25");
    // Equal points give no slope: nothing is converted.
    sdi.sensorVersion = 300;
    std::strcpy(sdi.calX4, "0.5 100 100 0 10 20 0 0 25");
    EXPECT_EQ(sdi.SDIConvertCalibration(), SDIResult::Value(0));
    EXPECT_STREQ(sdi.calX4, "0.5 100 100 0 10 20 0 0 25");
}

// The "sdi.X4" fault leaves ?X4! unanswered. The transcript shows five tries, with a leading "|"
// on the first, third and fifth, each followed by the probe "|||?!". After the fifth try the call
// gives kUnconfirmed.
TEST(QuarSDI12Command, IgnoredCommandAlternatesTheLeadCharacterThenGivesUp) {
    SensorRig rig(Sensor(107, 406, "1 2"), "sdi.X4");
    ASSERT_TRUE(rig.Ready());
    QuarSDI12& sdi = rig.Sdi();
    sdi.timeoutMs = 300;
    rig.Runner().ClearTranscript();
    // Prefilled so the checks below show that the reply buffer is emptied and its length zeroed on
    // failure.
    char buf[64] = "stale";
    unsigned len = sizeof buf;
    EXPECT_EQ(sdi.SDISendCommand("?X4!", buf, &len, nullptr), QuarSDI12::kUnconfirmed);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(len, 0u);
    const std::string probe = "|||?!";
    EXPECT_EQ(rig.Runner().Received(),
              "|?X4!" + probe + "?X4!" + probe + "|?X4!" + probe + "?X4!" + probe + "|?X4!" + probe);
}

// A calibration as long as its field, on a line so slow that its reply
// takes two of the waits for a line end: it is read to its end, not cut.
TEST(QuarSDI12Command, AReplySlowerThanOneWaitIsReadToItsLineEnd) {
    qsim::SensorConfig sc;
    sc.calX4.clear();
    // Repeats the digits 0 to 9 until the text is kCalSize - 1 long, so it fills the field with
    // room left for the terminator.
    for (int i = 0; sc.calX4.size() < QuarSDI12::kCalSize - 1; ++i) sc.calX4 += std::to_string(i % 10);
    qsim::LineOptions line;
    line.baud = 1200;  // about 4.3 s for the reply
    SensorRig rig(sc, nullptr, line);
    ASSERT_TRUE(rig.Ready());
    char value[QuarSDI12::kCalSize];
    // The buffer has room for exactly kCalSize bytes, so any cut or overrun shows up as a mismatch
    // with sc.calX4.
    ASSERT_EQ(rig.Sdi().SDIQueryValue("?X4!", value, sizeof value), SDIResult::Done());
    EXPECT_EQ(std::string(value), sc.calX4);
}

// The "sdi" fault leaves the sensor silent. timeoutMs of 300 shortens each wait, and both the
// version query and the binary check report kNoSensor.
TEST(QuarSDI12Command, NoSensorAnsweringGivesNoSensor) {
    SensorRig rig(Sensor(107, 406), "sdi");
    ASSERT_TRUE(rig.Ready());
    rig.Sdi().timeoutMs = 300;
    EXPECT_EQ(rig.Sdi().SDIGetSensorVersion(), QuarSDI12::kNoSensor);
    EXPECT_EQ(rig.Sdi().SDICheckBinary(), QuarSDI12::kNoSensor);
}

// The first block writes all four fields at once. The second shows that a WPX-3 keeps its stored
// Xa. The third shows that empty fields are skipped with Value(0) and leave the wire untouched.
TEST(QuarSDI12Writes, RestoreWritesSerialAddressAndBothCalibrations) {
    qsim::SensorConfig c = Sensor(107, 406, "", "");
    c.serial = "";
    SensorRig rig(c);
    ASSERT_TRUE(rig.Ready());
    QuarSDI12& sdi = rig.Sdi();
    sdi.sensorType = kSensorOrbis62;
    sdi.address = '4';
    std::strcpy(sdi.serialNumber, "X-99");
    std::strcpy(sdi.calX4, "0.25 9.5");
    std::strcpy(sdi.calXa, "1 2 3");
    EXPECT_EQ(sdi.SDISetSensorInfo(), SDIResult::Done());
    qsim::SensorConfig now = rig.SensorNow();
    EXPECT_EQ(now.address, '4');
    EXPECT_EQ(now.serial, "X-99");
    EXPECT_EQ(now.calX4, "0.25 9.5");
    EXPECT_EQ(now.calXa, "1 2 3");

    // The WPX-3 keeps its second calibration: it is read, never written.
    sdi.sensorType = kSensorWPX3;
    std::strcpy(sdi.calXa, "never");
    EXPECT_EQ(sdi.SDISetSensorCalibration(nullptr), SDIResult::Done());
    EXPECT_EQ(rig.SensorNow().calXa, "1 2 3");

    // Nothing to write: skipped, nothing sent.
    rig.Runner().ClearTranscript();
    std::strcpy(sdi.calX4, "");
    std::strcpy(sdi.serialNumber, "");
    EXPECT_EQ(sdi.SDISetSensorCalibration(nullptr), SDIResult::Value(0));
    EXPECT_EQ(sdi.SDISetSensorSN(), SDIResult::Value(0));
    EXPECT_EQ(rig.Runner().Received(), "");
}

// In the cases, a code above 255 leaves the sensor's own type in place, and a numeric sensor is
// sent its number. Type 107 is refused code 261, and codes 0 and 255 are rejected before anything
// goes out.
TEST(QuarSDI12Type, FamiliesResolveToTheSensorsOwnType) {
    struct Case {
        int sensorType;
        bool numeric;
        unsigned code;
        SDIResult want;
        const char* sent;  // the type command on the wire, or null for none
    } cases[] = {
        {107, false, 261, QuarSDI12::kRefused, nullptr},
        {121, false, 261, SDIResult::Done(), "?X9 y!"},
        {121, true, 261, SDIResult::Done(), "?X9 121!"},
        {107, false, 122, SDIResult::Done(), "?X9 z!"},
        {103, true, 264, SDIResult::Done(), "?X9 103!"},
        {107, false, 0, QuarSDI12::kBadSensorType, nullptr},
        {107, false, 255, QuarSDI12::kBadSensorType, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.sensorType << " code " << c.code);
        qsim::SensorConfig sc = Sensor(c.sensorType, 406);
        sc.numericType = c.numeric;
        SensorRig rig(sc);
        ASSERT_TRUE(rig.Ready());
        QuarSDI12& sdi = rig.Sdi();
        // The type is read first, so the set step knows the sensor's current type and whether it
        // is numeric.
        ASSERT_EQ(sdi.SDIGetSensorType(), SDIResult::Done());
        rig.Runner().ClearTranscript();
        EXPECT_EQ(sdi.SDISetSensorType(c.code), c.want);
        const std::string sent = rig.Runner().Received();
        if (c.sent) {
            EXPECT_NE(sent.find(c.sent), std::string::npos) << sent;
            // For codes above 255, the sensor is expected to keep its own type; otherwise it takes
            // the code.
            EXPECT_EQ(rig.SensorNow().type, c.code > 255 ? c.sensorType : int(c.code));
        } else {
            EXPECT_EQ(sent.find("X9"), std::string::npos) << sent;
        }
    }
}

// Without a loader, one "|?B!" goes out and gives kNoLoader. Afterwards retries is 5 and timeoutMs
// 2000, and the binary check still passes. With a corrupt self-check, invoking the loader sends
// "|?B!]P" and leaves the sensor's loader running.
TEST(QuarSDI12Loader, InvokeAndSelfCheck) {
    {
        qsim::SensorConfig c = Sensor(107, 406);
        c.hasLoader = false;
        SensorRig rig(c);
        ASSERT_TRUE(rig.Ready());
        rig.Runner().ClearTranscript();
        EXPECT_EQ(rig.Sdi().SDIInvokeQuarBSL(), QuarSDI12::kNoLoader);
        EXPECT_EQ(rig.Runner().Received(), "|?B!");
        EXPECT_EQ(rig.Sdi().retries, 5u);
        EXPECT_EQ(rig.Sdi().timeoutMs, 2000u);
        EXPECT_EQ(rig.Sdi().SDICheckBinary(), SDIResult::Done());
    }
    {
        qsim::SensorConfig c = Sensor(107, 406);
        c.corruptPost = true;
        SensorRig rig(c);
        ASSERT_TRUE(rig.Ready());
        EXPECT_EQ(rig.Sdi().SDICheckBinary(), QuarSDI12::kCorruptCode);
        rig.Runner().ClearTranscript();
        EXPECT_EQ(rig.Sdi().SDIInvokeQuarBSL(), SDIResult::Done());
        EXPECT_EQ(rig.Runner().Received(), "|?B!]P");
        EXPECT_TRUE(rig.Runner().WithDevices([](qsim::Device& head) {
            return static_cast<qsim::SdiSensor*>(head.Downstream())->GetLoader().Running();
        }));
    }
}
