// Connection, identification, baud rate and the radio link, against
// simulated loggers and a simulated host radio modem on a pty.
#include <termios.h>

#include <cstring>
#include <string>
#include <vector>

#include "kalen_bench.h"

namespace {

// Puts a simulated host radio modem in front of a logger, so the bench reaches the logger through
// the modem. The logger config is taken by value, so setting overRadio leaves the caller's copy
// unchanged.
std::unique_ptr<qsim::Device> RadioChain(qsim::LoggerConfig logger,
                                         const qsim::RadioModemConfig& modem = {}) {
    logger.overRadio = true;
    auto head = std::make_unique<qsim::RadioModemDevice>(modem);
    head->Attach(MakeLogger(logger));
    return head;
}

// Every row is refused before the port is opened: link type 0 is out of range, 20, 40 and 120 are
// too old, and 55 lacks an argument even though the port name is set. HostOpens staying 0 shows no
// open was tried, the null record included.
TEST(ConnectDevice, RefusesBadRequestsWithoutOpening) {
    KalenBench bench(MakeLogger({}));
    ConnectRecord record{};
    ASSERT_EQ(InstrumentResult::Done(), SetConnectPortName(&record, bench.Port().c_str()));
    const struct {
        uint8_t linkType;
        InstrumentResult expected;
    } cases[] = {{0, InstrumentFailure::kOutOfRange},
                 {20, InstrumentFailure::kTooOld},
                 {40, InstrumentFailure::kTooOld},
                 {120, InstrumentFailure::kTooOld},
                 {55, InstrumentFailure::kMissingArgument}};
    for (const auto& c : cases) {
        record.linkType = c.linkType;
        EXPECT_EQ(c.expected, bench.P().ConnectDevice(&record)) << int(c.linkType);
        EXPECT_FALSE(bench.Line().IsOpen());
    }
    EXPECT_EQ(InstrumentFailure::kMissingArgument, bench.P().ConnectDevice(nullptr));
    EXPECT_EQ(0, bench.Runner().HostOpens());
}

// A name longer than the record's field is refused, and the field keeps its old value rather than
// a cut copy.
TEST(ConnectDevice, RefusesAPortNameTooLongForTheRecord) {
    ConnectRecord record{};
    strcpy(record.portName, "ttyS1");
    EXPECT_EQ(InstrumentFailure::kOutOfRange, SetConnectPortName(&record, "/dev/ttyUSB10X"));
    EXPECT_STREQ("ttyS1", record.portName);  // untouched, not cut

    // A record whose name fills every byte (no terminator) is refused too.
    QuarSerial line;
    // The protocol has no bench behind it and a line that was never opened, so the refusal must
    // come from checking the name before any I/O.
    KALEN_Protocol p(nullptr, line);
    // memset fills the whole field with 'A', leaving no terminator for a length check to find.
    memset(record.portName, 'A', sizeof record.portName);
    record.linkType = kLinkSerial;
    EXPECT_EQ(InstrumentFailure::kOutOfRange, p.ConnectDevice(&record));
    EXPECT_FALSE(line.IsOpen());
}

// Each row gives the kind word and version the simulated logger announces and what connecting
// should derive from them. The word matches without regard to case, as "lumoz" shows. An unknown
// word still yields its version number and a capability mask, and versionText joins word and
// version with one space.
TEST(ConnectDevice, IdentifiesKindVersionAndCapabilities) {
    const struct {
        const char* word;
        const char* version;
        int kind;
        int number;
        uint32_t capabilities;
    } cases[] = {
        {"LUMOZ", "2.04", kKindLumoZ, 204, 0x5E7FFF7}, {"LUMOZ", "1.04", kKindLumoZ, 104, 0x7737},
        {"lumoz", "1.12", kKindLumoZ, 112, 0xFFF7},    {"VT", "1.05", kKindVeltris, 105, 0x4583},
        {"LUMOK", "2.04", kKindLumoK, 204, 0x474BE},   {"CIRRO", "3.10", kKindCirro, 310, 0x5E3FFF7},
        {"MRL", "1.00", kKindMarlo, 100, 0x7C3F6F7},   {"LUMO", "1.50", kKindLumo, 150, 0x371F},
        {"XYZZY", "9.99", kKindUnknown, 999, 0x1005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        qsim::LoggerConfig config;
        config.kindWord = c.word;
        config.version = c.version;
        KalenBench bench(MakeLogger(config));
        ASSERT_EQ(InstrumentResult::Done(), bench.Connect());
        const InstrumentRecord& d = bench.P().device;
        EXPECT_EQ(c.kind, d.kind);
        EXPECT_STREQ(kindNames[c.kind], d.kindName);
        EXPECT_EQ(c.number, d.version);
        EXPECT_TRUE(d.newFirmware);
        EXPECT_EQ(c.capabilities, d.capabilities);
        EXPECT_EQ(std::string(c.word) + " " + c.version, d.versionText);
        // Disconnecting closes the line, since the port is not kept open here, and clears the
        // version to 0.
        EXPECT_EQ(InstrumentResult::Done(), bench.P().DisconnectDevice(false));
        EXPECT_FALSE(bench.Line().IsOpen());
        EXPECT_EQ(0, bench.P().device.version);
    }
}

// The old logger rejects "get -ver", and each rejected command is tried three times. Two rejected
// commands therefore make six sends before the old command set is taken.
TEST(ConnectDevice, OldCommandSetAndOneRejection) {
    {
        KalenBench bench(std::make_unique<qsim::OldLoggerDevice>(qsim::OldLoggerConfig{}));
        ASSERT_EQ(InstrumentResult::Done(), bench.Connect());
        EXPECT_EQ(kKindLumo, bench.P().device.kind);
        EXPECT_FALSE(bench.P().device.newFirmware);
        EXPECT_EQ(0x331Cu, bench.P().device.capabilities);
        // Two rejected commands of three tries each.
        EXPECT_EQ(6u, bench.Sent("get -ver\r"));
        EXPECT_TRUE(bench.Logged("VerCommand found Lumo with old firmware"));
        // A quick identification leaves the show command to the settings pass.
        EXPECT_EQ(0u, bench.Sent("show\r"));
    }
    {
        // Three rejections use up one command's tries, yet the connection still ends with a
        // new-firmware LumoZ.
        qsim::LoggerConfig config;
        config.errorAnswers = 3;  // one whole DeviceCommand of rejections
        KalenBench bench(MakeLogger(config));
        ASSERT_EQ(InstrumentResult::Done(), bench.Connect());
        EXPECT_EQ(kKindLumoZ, bench.P().device.kind);
        EXPECT_TRUE(bench.P().device.newFirmware);
    }
}

// Each canned answer to "get -ver" fails VerCommand with its own error and its own count of sends.
// A loader answer stops after one, a waiting loader after two, bare line ends after three, and a
// bare prompt or garbled text after four. The device is left unknown with version 0.
TEST(VerCommand, LoaderAndOddAnswers) {
    const struct {
        const char* answer;
        InstrumentResult expected;
        size_t sends;
    } cases[] = {
        {"\r+21+\r>", InstrumentFailure::kLoaderAnswered, 1},  // the bootstrap loader answers
        {"$\r", InstrumentFailure::kLoaderWaiting, 2},         // a waiting loader, twice
        {"\r", InstrumentFailure::kUnexpectedAnswer, 3},       // three bare line ends
        {"\r>", InstrumentFailure::kEcho, 4},                  // a bare prompt, in every pass
        {"\rgarbled\r>", InstrumentFailure::kUnexpectedAnswer, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        qsim::LoggerConfig config;
        config.canned["get -ver"] = c.answer;
        KalenBench bench(MakeLogger(config));
        bench.Open(1);
        EXPECT_EQ(c.expected, bench.P().VerCommand(true));
        EXPECT_EQ(c.sends, bench.Sent("get -ver\r"));
        EXPECT_EQ(kKindUnknown, bench.P().device.kind);
        EXPECT_EQ(0, bench.P().device.version);
        EXPECT_TRUE(bench.Logged("VerCommand failed with error"));
    }
}

// With keepPortOpen the port survives a failed connection. Later connections and a disconnect
// reuse it, so HostOpens stays at 1 throughout.
TEST(ConnectDevice, NothingListeningAndKeptPort) {
    qsim::LoggerConfig config;
    KalenBench bench(MakeLogger(config));
    // Silent for the line that ends relay or pass-through and the four
    // version passes of one try.
    bench.With<qsim::LoggerDevice>([](qsim::LoggerDevice& l) { l.Faults().AddSilence("kalen:1:5"); });
    LinkOptions o{};
    o.keepPortOpen = true;
    // With one serial try, the silence set above covers the whole attempt, so the connection ends
    // in kNobodyListening.
    o.serialTries = 1;
    ASSERT_EQ(InstrumentResult::Done(), bench.P().SetOptions(&o));
    EXPECT_EQ(InstrumentFailure::kNobodyListening, bench.Connect());
    EXPECT_TRUE(bench.Logged("DeviceLogin: nothing is listening over the serial port"));
    EXPECT_TRUE(bench.Line().IsOpen());  // kept open after the failure
    // The next connection reuses the open port.
    ASSERT_EQ(InstrumentResult::Done(), bench.Connect());
    EXPECT_EQ(1, bench.Runner().HostOpens());
    EXPECT_EQ(InstrumentResult::Done(), bench.P().DisconnectDevice(false));
    EXPECT_TRUE(bench.Line().IsOpen());
    ASSERT_EQ(InstrumentResult::Done(), bench.Connect());
    EXPECT_EQ(1, bench.Runner().HostOpens());
}

// LineRate's answer for a descriptor that is no terminal, or an unlisted speed.
constexpr long kNoLineRate = -1;

// Reads the output speed the terminal driver holds for fd, so the tests see the rate actually set
// on the pty, not what the line object reports. kNoLineRate means tcgetattr failed, and 0 means a
// speed outside the three listed.
long LineRate(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return kNoLineRate;
    switch (cfgetospeed(&tio)) {
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B115200:
        return 115200;
    default:
        return 0;
    }
}

// Baud index 6 makes the protocol send "set -baud 4" once and move host, pty and logger to 115200,
// while the record keeps index 6.
TEST(ConnectDevice, RaisesTheBaudRateOnBothEnds) {
    KalenBench bench(MakeLogger({}));
    LinkOptions o{};
    o.keepPortOpen = true;
    ASSERT_EQ(InstrumentResult::Done(), bench.P().SetOptions(&o));
    ConnectRecord record{};
    ASSERT_EQ(InstrumentResult::Done(), bench.Connect(kLinkSerial, 6, &record));
    EXPECT_EQ(6, record.baudIndex);
    EXPECT_EQ(1u, bench.Sent("set -baud 4\r"));
    EXPECT_EQ(115200u, bench.Line().Baud());
    EXPECT_EQ(115200, LineRate(bench.Line().Handle()));
    EXPECT_EQ(115200, bench.With<qsim::LoggerDevice>([](qsim::LoggerDevice& l) { return l.Config().baud; }));
    EXPECT_TRUE(bench.Logged("DeviceLogin communicating with a device running LUMOZ 2.04 at 115200 baud"));
    // The two ends understand each other at the new rate.
    char name[9] = {0};
    EXPECT_EQ(InstrumentResult::Done(), bench.P().GetName(name));
    EXPECT_STREQ("LUMOZ", name);
    // A host left behind at the old rate is no longer understood.
    ASSERT_EQ(SerialResult::Done(), bench.Line().QSHostBaud(9600));
    bench.P().tries = 1;
    EXPECT_EQ(InstrumentFailure::kNoAnswer, bench.P().GetName(name));
    ASSERT_EQ(SerialResult::Done(), bench.Line().QSHostBaud(115200));
    EXPECT_EQ(InstrumentResult::Done(), bench.P().GetName(name));
    bench.P().tries = 3;

    // Disconnecting sends "set -baud 0" once and returns both the pty and the logger to 9600.
    EXPECT_EQ(InstrumentResult::Done(), bench.P().DisconnectDevice(false));
    EXPECT_EQ(1u, bench.Sent("set -baud 0\r"));
    EXPECT_EQ(9600, LineRate(bench.Line().Handle()));
    EXPECT_EQ(9600, bench.With<qsim::LoggerDevice>([](qsim::LoggerDevice& l) { return l.Config().baud; }));
}

// In both cases the record reports index 2 and the line stays at 9600 instead of the rate asked
// for.
TEST(ConnectDevice, StaysAtTheSlowRateWhenTheRequestCannotBeMet) {
    {
        // The instrument has no code for 1200: neither side changes.
        KalenBench bench(MakeLogger({}));
        ConnectRecord record{};
        ASSERT_EQ(InstrumentResult::Done(), bench.Connect(kLinkSerial, 1, &record));
        EXPECT_EQ(2, record.baudIndex);
        EXPECT_EQ(9600u, bench.Line().Baud());
        EXPECT_EQ(0u, bench.Sent("set -baud"));
    }
    {
        // The instrument refuses the new rate.
        qsim::LoggerConfig config;
        config.canned["set -baud 4"] = "\rERROR\r>";
        KalenBench bench(MakeLogger(config));
        ConnectRecord record{};
        ASSERT_EQ(InstrumentResult::Done(), bench.Connect(kLinkSerial, 6, &record));
        EXPECT_EQ(2, record.baudIndex);
        EXPECT_EQ(9600u, bench.Line().Baud());
        // The refusal is only logged; ConnectDevice still returns Done.
        EXPECT_TRUE(bench.Logged("DeviceLogin: device didn't change baud rate (error -34)"));
    }
}

// An instrument silent on the baud command still gives Done. Firmware marked old is refused with
// kNotSupported, and the log names the device.
TEST(SetBaudCommand, SilentInstrumentAndOldFirmware) {
    KalenBench bench(MakeLogger({}));
    ASSERT_EQ(InstrumentResult::Done(), bench.Connect());
    bench.With<qsim::LoggerDevice>([](qsim::LoggerDevice& l) { l.Faults().AddSilence("kalen.set.baud"); });
    EXPECT_EQ(InstrumentResult::Done(), bench.P().SetBaudCommand(9600));
    bench.P().device.newFirmware = false;
    EXPECT_EQ(InstrumentFailure::kNotSupported, bench.P().SetBaudCommand(19200));
    EXPECT_TRUE(bench.Logged("SetBaudCommand: device (") && bench.Logged(") can't change baud rate"));
}

// A sleeping logger reached by radio is woken by one train of 909 packets, with "\rquery\r" sent
// before and after it and one login by name. The name fills both the record and the device, and
// the record reports baud index 2 though 6 was asked.
TEST(RadioLogin, WakesASleepingInstrumentWithOneTrain) {
    qsim::LoggerConfig logger;
    logger.name = "BUOY3";
    logger.asleep = true;
    KalenBench bench(RadioChain(logger));
    LinkOptions o{};
    o.radioTries = 1;
    ASSERT_EQ(InstrumentResult::Done(), bench.P().SetOptions(&o));
    ConnectRecord record{};
    ASSERT_EQ(InstrumentResult::Done(), bench.Connect(kLinkRadio, 6, &record));
    EXPECT_STREQ("BUOY3", record.instrumentName);
    EXPECT_STREQ("BUOY3", bench.P().device.instrumentName);
    EXPECT_EQ(2, record.baudIndex);
    EXPECT_EQ(1u, bench.CountLogged("SendWake sent 909 packets"));
    // The bench counts pauses asked for, not time passed, so the check is at least 909 times 55
    // ms.
    EXPECT_GE(bench.PausesAskedMs(), 909u * 55u);  // the train's spacing, asked for in full
    EXPECT_EQ(2u, bench.Sent("\rquery\r"));        // before and after the train
    EXPECT_EQ(1u, bench.Sent("login BUOY3\r"));
    EXPECT_TRUE(bench.WithSecond<qsim::LoggerDevice>([](qsim::LoggerDevice& l) { return l.LoggedIn(); }));

    EXPECT_EQ(InstrumentResult::Done(), bench.P().DisconnectDevice(false));
    EXPECT_TRUE(bench.Logged("DisconnectDevice successful"));
    // After disconnecting, the logger behind the modem is asleep again.
    EXPECT_FALSE(bench.WithSecond<qsim::LoggerDevice>([](qsim::LoggerDevice& l) { return l.Awake(); }));
}

// The hook receives the train's total of 909 packets and phase 1. Its false return once 36 packets
// are done cancels the wake, and the log reports 36 of 909. The transcript is polled for up to
// 2000 until 37 line ends have been sent.
TEST(SendWake, CancelledByTheProgressHook) {
    KalenBench bench(RadioChain({}));
    bench.Open(1);
    LinkOptions o{};
    o.progressEnabled = true;
    ASSERT_EQ(InstrumentResult::Done(), bench.P().SetOptions(&o));
    bench.P().SetProgressHook(
        [](void*, uint32_t total, uint32_t done, int phase) {
            EXPECT_EQ(909u, total);
            EXPECT_EQ(1, phase);
            return done < 36;
        },
        nullptr);
    EXPECT_EQ(InstrumentFailure::kCancelled, bench.P().SendWake());
    EXPECT_TRUE(bench.Logged("SendWake canceled by user after sending 36 of 909 packets"));
    EXPECT_TRUE(qsim::PtyRunner::WaitFor([&] { return bench.Sent("\r") == 37; }, 2000));
}

// With the channel and subchannel known, the host modem is set with ATHP3 and ATDT2A and stored
// once, and no query is sent before the login.
TEST(RadioLogin, ConfiguresTheHostModemWhenTheChannelIsKnown) {
    qsim::LoggerConfig logger;
    logger.name = "MAST";
    logger.asleep = false;
    logger.rch = 3;
    logger.rsch = 0x2A;
    qsim::RadioModemConfig modem;  // starts on channel 0: out of reach
    KalenBench bench(RadioChain(logger, modem));
    ConnectRecord record{};
    ASSERT_EQ(InstrumentResult::Done(), SetConnectPortName(&record, bench.Port().c_str()));
    record.linkType = kLinkRadio;
    strcpy(record.instrumentName, "MAST");
    record.radioKnown = true;
    record.radioChannel = 3;
    record.radioSubchannel = 0x2A;
    ASSERT_EQ(InstrumentResult::Done(), bench.P().ConnectDevice(&record));
    EXPECT_EQ(1u, bench.Sent("ATHP3\r"));
    EXPECT_EQ(1u, bench.Sent("ATDT2A\r"));
    EXPECT_EQ(0u, bench.Sent("\rquery\r"));
    EXPECT_EQ(1, bench.With<qsim::RadioModemDevice>([](qsim::RadioModemDevice& m) { return m.Stores(); }));
    EXPECT_TRUE(bench.Logged("Tk9Config set rch to 3"));

    // Over the radio the instrument's radio settings come from the link.
    int32_t ch = -1, sch = -1;
    char ver[9] = "x";
    // Over the radio, GetMSRadio answers from the link's channel and subchannel, empties the
    // version text and clears kSetRver from the flags. SetMSRadio is refused and clears every
    // flag.
    uint32_t flags = kSetRadio;
    // The capability bit is forced on so the call gets past the capability check shown in the
    // serial test.
    bench.P().device.capabilities |= kCapRadio;
    EXPECT_EQ(InstrumentResult::Done(), bench.P().GetMSRadio(&ch, &sch, ver, &flags));
    EXPECT_EQ(3, ch);
    EXPECT_EQ(0x2A, sch);
    EXPECT_STREQ("", ver);
    EXPECT_EQ(kSetRch | kSetRsch, flags);
    EXPECT_EQ(InstrumentFailure::kWriteRefused, bench.P().SetMSRadio(&ch, &sch, &flags));
    EXPECT_EQ(0u, flags);
}

// With the modem silent on ATHP, reading the channel fails, the flags are cleared and the call
// still returns Done. ATCN is sent once so the modem leaves command mode.
TEST(Tk9Config, ReadWithASilentChannelQuery) {
    KalenBench bench(RadioChain({}));
    bench.With<qsim::RadioModemDevice>([](qsim::RadioModemDevice& m) {
        m.Config().subchannel = 0x77;
        m.Faults().AddSilence("tk9.ATHP");
    });
    bench.Open(1);
    int32_t ch = -1, sch = -1;
    uint32_t flags = kSetRch;
    EXPECT_EQ(InstrumentResult::Done(), bench.P().GetTk9Config(&ch, &sch, nullptr, &flags));
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(1u, bench.Sent("ATCN\r"));
    EXPECT_TRUE(bench.Logged("Tk9Config failed with error 1 and 1"));
    EXPECT_FALSE(
        bench.With<qsim::RadioModemDevice>([](qsim::RadioModemDevice& m) { return m.InCommandMode(); }));

    // A second read for subchannel and version sets both flags and returns 0x77 and the modem's
    // version text.
    flags = kSetRsch | kSetRver;
    char ver[9];
    EXPECT_EQ(InstrumentResult::Done(), bench.P().GetTk9Config(&ch, &sch, ver, &flags));
    EXPECT_EQ(kSetRsch | kSetRver, flags);
    EXPECT_EQ(0x77, sch);
    EXPECT_STREQ("T9R214", ver);
}

// When the modem never answers "+++", it is sent twice, the flags are cleared and the call returns
// kNoRadioModem.
TEST(Tk9Config, ModemThatWillNotEnterCommandMode) {
    KalenBench bench(RadioChain({}));
    bench.With<qsim::RadioModemDevice>([](qsim::RadioModemDevice& m) { m.Faults().AddSilence("tk9.+++"); });
    bench.Open(1);
    int32_t ch = 1;
    uint32_t flags = kSetRch;
    EXPECT_EQ(InstrumentFailure::kNoRadioModem, bench.P().SetTk9Config(&ch, nullptr, &flags));
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(2u, bench.Sent("+++"));
    EXPECT_TRUE(bench.Logged("Tk9Config failed to get into AT command mode"));
}

// On a serial link each flag asks only for its own setting. With kSetRsch alone, no rch or rver
// command is sent and ch keeps -1.
TEST(MSRadioCommand, SerialReadsAndWrites) {
    qsim::LoggerConfig config;
    config.rch = 4;
    config.rsch = 0x1F2E;
    KalenBench bench(MakeLogger(config));
    ASSERT_EQ(InstrumentResult::Done(), bench.Connect());
    KALEN_Protocol& p = bench.P();
    int32_t ch = -1, sch = -1;
    char ver[9] = {0};

    bench.Runner().ClearTranscript();
    uint32_t flags = kSetRsch;
    EXPECT_EQ(InstrumentResult::Done(), p.GetMSRadio(&ch, &sch, ver, &flags));
    EXPECT_EQ(kSetRsch, flags);
    EXPECT_EQ(0x1F2E, sch);
    EXPECT_EQ(-1, ch);
    EXPECT_EQ(0u, bench.Sent("get -rch\r") + bench.Sent("get -rver\r"));

    flags = kSetRadio;
    EXPECT_EQ(InstrumentResult::Done(), p.GetMSRadio(&ch, &sch, ver, &flags));
    EXPECT_EQ(kSetRadio, flags);
    EXPECT_EQ(4, ch);
    EXPECT_STREQ("0412", ver);

    // Writing sends the subchannel as upper-case hex, "set -rsch BEEF", and the logger takes
    // channel 6.
    ch = 6;
    sch = 0xBEEF;
    flags = kSetRch | kSetRsch;
    EXPECT_EQ(InstrumentResult::Done(), p.SetMSRadio(&ch, &sch, &flags));
    EXPECT_EQ(kSetRch | kSetRsch, flags);
    EXPECT_EQ(1u, bench.Sent("set -rsch BEEF\r"));
    EXPECT_EQ(6, bench.With<qsim::LoggerDevice>([](qsim::LoggerDevice& l) { return l.Config().rch; }));

    // A channel above 6 is not taken.
    bench.With<qsim::LoggerDevice>([](qsim::LoggerDevice& l) { l.Config().rch = 7; });
    ch = -1;
    flags = kSetRch;
    EXPECT_EQ(InstrumentResult::Done(), p.GetMSRadio(&ch, &sch, ver, &flags));
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(-1, ch);
    EXPECT_TRUE(bench.Logged("MSRadioCommand could not find rch"));

    // Without the capability nothing is asked.
    p.device.capabilities &= ~kCapRadio;
    flags = kSetRadio;
    EXPECT_EQ(InstrumentFailure::kNotSupported, p.GetMSRadio(&ch, &sch, ver, &flags));
    EXPECT_EQ(0u, flags);
}

// With no radio fitted, only "get -rver" is sent and the channel reads are skipped. The flags are
// cleared and the call returns kNoRadio.
TEST(MSRadioCommand, NoRadioSkipsTheChannelReads) {
    qsim::LoggerConfig config;
    config.radioFitted = false;
    KalenBench bench(MakeLogger(config));
    ASSERT_EQ(InstrumentResult::Done(), bench.Connect());
    bench.Runner().ClearTranscript();
    int32_t ch = -1, sch = -1;
    char ver[9] = {0};
    uint32_t flags = kSetRadio;
    EXPECT_EQ(InstrumentFailure::kNoRadio, bench.P().GetMSRadio(&ch, &sch, ver, &flags));
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(1u, bench.Sent("get -rver\r"));
    EXPECT_EQ(0u, bench.Sent("get -rch\r") + bench.Sent("get -rsch\r"));
    EXPECT_TRUE(bench.Logged("MSRadioCommand couldn't find a radio"));
}

// An old logger's radio settings are read through its term mode, which is left again afterwards.
// newFirmware being false does not block GetMSRadio once kCapRadio is set.
TEST(MSRadioCommand, OldLoggerReachesItsModemThroughTerm) {
    qsim::OldLoggerConfig config;
    config.rch = 2;
    config.rsch = 0x1234;
    KalenBench bench(std::make_unique<qsim::OldLoggerDevice>(config));
    ASSERT_EQ(InstrumentResult::Done(), bench.Connect());
    ASSERT_FALSE(bench.P().device.newFirmware);
    bench.P().device.capabilities |= kCapRadio;
    int32_t ch = -1, sch = -1;
    char ver[9] = {0};
    uint32_t flags = kSetRadio;
    EXPECT_EQ(InstrumentResult::Done(), bench.P().GetMSRadio(&ch, &sch, ver, &flags));
    EXPECT_EQ(kSetRadio, flags);
    EXPECT_EQ(2, ch);
    EXPECT_EQ(0x1234, sch);
    EXPECT_STREQ("T9R107", ver);
    EXPECT_FALSE(bench.With<qsim::OldLoggerDevice>([](qsim::OldLoggerDevice& l) { return l.InTerm(); }));
}

}  // namespace
