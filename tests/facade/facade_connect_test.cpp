// Connect, login, disconnect and the device checks, against simulated
// instruments and the reader on a real pseudo-terminal.
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "facade_rig.h"
#include "serial/quarserial.h"
#include "sim/reader.h"
#include "sim/sdi_sensor.h"

TEST(QPConnect, IdentifiesTheDeviceAndKeepsItsVersion) {
    FacadeRig rig(Bench("SSIX", "2.05"));
    ASSERT_TRUE(rig.Started());
    Quar_protocol& qp = rig.Qp();
    DeviceInfo info{};
    EXPECT_EQ(qp.QPConnect("", 2, 3, &info), FacadeFailure::kMissingArgument);
    EXPECT_EQ(qp.QPConnect(rig.PortName().c_str(), 2, 3, nullptr), FacadeFailure::kMissingArgument);
    EXPECT_EQ(qp.QPConnect(rig.PortName().c_str(), 2, 13, &info), FacadeFailure::kBadRecordKind);
    // None of the three refused calls opened the line: the argument checks run before the port is
    // touched, so the runner still counts zero opens by the host.
    EXPECT_EQ(rig.Runner().HostOpens(), 0);

    // The bench's version text "2.05" comes back as the number 205 in both deviceInfo and
    // settings, while versionText keeps the kind word and the text joined by a blank.
    ASSERT_EQ(qp.QPConnect(rig.PortName().c_str(), 2, 3, &info), FacadeResult::Done());
    EXPECT_EQ(info.type, 15);
    EXPECT_EQ(qp.deviceType, 15);
    EXPECT_EQ(qp.deviceInfo.version, 205);
    EXPECT_EQ(qp.settings.version, 205);
    EXPECT_TRUE(qp.settings.newFirmware);
    EXPECT_STREQ(qp.settings.versionText, "SSIX 2.05");
    EXPECT_TRUE(rig.Logged("QPConnect successfully connected to device"));
}

TEST(QPConnect, RefusesUnsupportedAndUnknownDevicesWithoutTakingThem) {
    struct Case {
        const char* kind;
        const char* version;
        const char* line;
        uint8_t infoType;
    } cases[] = {
        {"SVMIN", "1.10", "QPConnect this firmware version is not supported", 6},
        {"WIDGET", "1.00", "QPConnect this device must not be supported", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        FacadeRig rig(Bench(c.kind, c.version));
        ASSERT_TRUE(rig.Started());
        Quar_protocol& qp = rig.Qp();
        // Both fields are preset so the checks below can show what a refused connect does to them:
        // deviceType ends at 9 either way, while the preset version 777 must survive untouched.
        qp.deviceType = kDeviceTypeStomex;
        qp.deviceInfo.version = 777;
        DeviceInfo info{};
        EXPECT_EQ(qp.QPConnect(rig.PortName().c_str(), 2, 3, &info), FacadeFailure::kNotSupported);
        EXPECT_TRUE(rig.Logged(c.line));
        // The firmware case still reports its type (6) through info although its version is
        // refused, while the unknown kind leaves info.type at the zero it was initialised with.
        EXPECT_EQ(info.type, c.infoType);
        EXPECT_EQ(qp.deviceType, 9);
        EXPECT_EQ(qp.deviceInfo.version, 777);
        // Each case builds its own rig, and the disconnect releases the port before that rig is
        // torn down.
        qp.QPDisconnect(false);
    }
}

TEST(QPConnect, NothingOnTheLine) {
    auto reader = std::make_unique<qsim::Reader>(qsim::ReaderConfig{});
    FacadeRig rig(std::move(reader));
    ASSERT_TRUE(rig.Started());
    // With the "cmd" answers silenced, every connect attempt goes unanswered, so the result is
    // kNothingAnswered and the log says the connect failed.
    rig.Runner().Context().faults.AddSilence("cmd");
    DeviceInfo info{};
    EXPECT_EQ(rig.Qp().QPConnect(rig.PortName().c_str(), 2, 1, &info), FacadeFailure::kNothingAnswered);
    EXPECT_TRUE(rig.Logged("QPConnect couldn't connect."));
}

// A reader that a killed run left relaying SDI-12 commands, or passing the
// conversation with a connected loader through, is found all the same: the
// connection puts it back in command mode.
TEST(QPConnect, FindsAReaderLeftRelayingOrPassingThrough) {
    const struct {
        const char* name;
        qsim::ReaderMode mode;
    } cases[] = {
        {"relay", qsim::ReaderMode::Relay},
        {"pass-through", qsim::ReaderMode::PassThrough},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qsim::ReaderConfig config;
        config.startMode = c.mode;
        auto reader = std::make_unique<qsim::Reader>(config);
        qsim::SensorConfig sensor;
        // A sensor that starts with its loader connected gives the reader a conversation to pass
        // through, so both start modes of the case table have a downstream device behind them.
        sensor.start = qsim::SensorConfig::Start::LoaderConnected;
        reader->Attach(std::make_unique<qsim::SdiSensor>(sensor));
        FacadeRig rig(std::move(reader));
        ASSERT_TRUE(rig.Started());
        DeviceInfo info{};
        ASSERT_EQ(rig.Qp().QPConnect(rig.PortName().c_str(), 2, 3, &info), FacadeResult::Done()) << rig.Log();
        EXPECT_EQ(info.type, 14);
        // The mode is read inside With, on the simulator's side, after the connect returned: a
        // reader left relaying or passing through must be back in Command mode.
        EXPECT_EQ(rig.With<qsim::Reader>([](qsim::Reader& r) { return r.GetMode(); }),
                  qsim::ReaderMode::Command);
        EXPECT_EQ(rig.Qp().QPDisconnect(false), FacadeResult::Done());
    }
}

// The reader answers like every instrument of its family ("\r", text, "\r>"):
// the identity, the battery and the values read after the first line end
// all come through.
TEST(QPConnect, TheReadersAnswersAsTheSequenceReadsThem) {
    FacadeRig rig(std::make_unique<qsim::Reader>(qsim::ReaderConfig{}));
    ASSERT_TRUE(rig.Started());
    Quar_protocol& qp = rig.Qp();
    DeviceInfo info{};
    ASSERT_EQ(qp.QPConnect(rig.PortName().c_str(), 2, 3, &info), FacadeResult::Done());
    EXPECT_EQ(info.type, 14);
    // These values, and the battery, serial number and name below, are the defaults of a reader
    // built from an empty ReaderConfig.
    EXPECT_EQ(qp.settings.version, 125);

    int32_t percent = 0;
    EXPECT_EQ(qp.QPCheckBattery(&percent), FacadeResult::Done());
    EXPECT_EQ(percent, 87);

    // Both buffers are zero-filled, so the compared strings end within them.
    char serial[16] = {};
    EXPECT_EQ(qp.protocol->GetSN(serial), InstrumentResult::Done());
    EXPECT_STREQ(serial, "SN04417");
    char name[9] = {};
    EXPECT_EQ(qp.protocol->GetName(name), InstrumentResult::Done());
    EXPECT_STREQ(name, "SENDRA");
    EXPECT_EQ(qp.QPDisconnect(false), FacadeResult::Done());
}

TEST(QPChecks, BatteryFirmwareEraseAndClock) {
    FacadeRig rig(Bench("SSIX", "2.05"));
    ASSERT_TRUE(rig.Started());
    Quar_protocol& qp = rig.Qp();
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());

    int32_t percent = 0;
    // A null out-pointer is refused before anything is sent.
    EXPECT_EQ(qp.QPCheckBattery(nullptr), FacadeFailure::kMissingArgument);
    EXPECT_EQ(qp.QPCheckBattery(&percent), FacadeResult::Done());
    EXPECT_EQ(percent, 64);

    EXPECT_EQ(qp.QPCheckFirmware(false), FacadeResult::Done());
    rig.With<qsim::BenchInstrument>(
        [](qsim::BenchInstrument& b) { b.Config().postAnswer = "Code Corrupt!"; });
    // The transcript is cleared first, so Received shows only what the next check sends: a single
    // "post -init\r" proves the corrupt answer is not retried.
    rig.Runner().ClearTranscript();
    EXPECT_EQ(qp.QPCheckFirmware(true), FacadeFailure::kCorruptFirmware);
    EXPECT_EQ(rig.Runner().Received(), "post -init\r");  // no second attempt
    rig.With<qsim::BenchInstrument>([](qsim::BenchInstrument& b) { b.Config().postAnswer = "busy"; });
    // An answer that is neither good nor corrupt gives kUnexpectedAnswer and a log line saying the
    // status could not be determined.
    EXPECT_EQ(qp.QPCheckFirmware(false), FacadeFailure::kUnexpectedAnswer);
    EXPECT_TRUE(rig.Logged("QPCheckFirmware can't determine firmware code status"));

    EXPECT_EQ(qp.QPEraseData(), FacadeResult::Done());
    // The erase is checked on the simulator's side: its record count must drop to zero.
    EXPECT_EQ(rig.With<qsim::BenchInstrument>([](qsim::BenchInstrument& b) { return b.Config().records; }),
              0);

    // before is computed on the same scale as the device clock this test reads back (wall time
    // plus the UTC offset, less the fixed base), just before the set; the clock the device ends
    // with must fall within the next 60 seconds.
    const long before = static_cast<long>(std::time(nullptr)) + UtcOffsetSeconds() - 946684800L;
    EXPECT_EQ(qp.QPSetTime(), FacadeResult::Done());
    const long set =
        rig.With<qsim::BenchInstrument>([](qsim::BenchInstrument& b) { return b.Config().clock; });
    EXPECT_GE(set, before);
    EXPECT_LE(set, before + 60);

    // Types the operations do not apply to send nothing.
    rig.Runner().ClearTranscript();
    // Changing the type refuses the erase, and clearing setClock refuses the clock set; both give
    // kNotForDevice, and the empty transcript shows neither wrote to the line.
    qp.deviceType = kDeviceTypeSorvelMini;
    EXPECT_EQ(qp.QPEraseData(), FacadeFailure::kNotForDevice);
    qp.deviceInfo.setClock = 0;
    EXPECT_EQ(qp.QPSetTime(), FacadeFailure::kNotForDevice);
    EXPECT_EQ(rig.Runner().Received(), "");
}

TEST(QPLogin, TypesTheServiceCodeAndLogsOutOnlyWhenAsked) {
    FacadeRig rig(Bench("SSIX", "2.05"));
    ASSERT_TRUE(rig.Started());
    Quar_protocol& qp = rig.Qp();
    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    rig.Runner().ClearTranscript();
    EXPECT_EQ(qp.QPLogin(), FacadeResult::Done());
    // The exact bytes the login writes, terminators included.
    EXPECT_EQ(rig.Runner().Received(), "login *6905\r\n\r");
    // The success line carries the QPConnect prefix even though it comes from QPLogin.
    EXPECT_TRUE(rig.Logged("QPConnect successfully logged into the device"));

    ASSERT_TRUE(qp.deviceInfo.serviceLogin);
    rig.Runner().ClearTranscript();
    // With serviceLogin set, a disconnect asked to log out writes "logout\r" as the very first
    // bytes and then closes the port.
    EXPECT_EQ(qp.QPDisconnect(true), FacadeResult::Done());
    EXPECT_EQ(rig.Runner().Received().find("logout\r"), 0u);
    EXPECT_FALSE(qp.Port().IsOpen());

    ASSERT_EQ(rig.Connect(), FacadeResult::Done());
    rig.Runner().ClearTranscript();
    // With serviceLogin cleared, the same request sends no logout at all.
    qp.deviceInfo.serviceLogin = 0;
    EXPECT_EQ(qp.QPDisconnect(true), FacadeResult::Done());
    EXPECT_EQ(rig.Runner().Received().find("logout\r"), std::string::npos);
}
