// The settings pass, the get/set commands, the clock and the data erase,
// against simulated loggers on a pty.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kalen_bench.h"

namespace {

// The settings mask used for full passes. GetSettings and SetSettings read it on entry and write
// back the bits they actually handled.
constexpr uint32_t kAllSettings = 0x0FFFFFFF;

// A logger with a non-default value in every item the write pass carries, so a round trip that
// drops or changes any item shows up in ExpectSameSettings.
qsim::LoggerConfig FieldLumoZ() {
    qsim::LoggerConfig c;
    c.kindWord = "LUMOZ";
    c.version = "2.04";
    c.name = "NORTH12";
    c.deviceId = "DEV42";
    c.reportMode = 3;
    int depth[5] = {10, 20, 30, 40, 250};
    memcpy(c.depth, depth, sizeof depth);
    c.latitude = 46.52011;
    c.longitude = -117.00512;
    c.timeZone = -28;
    c.site = "Upper Meadow Station 4";
    c.serial = "LZ-2044913";
    c.wake = 300;
    c.padc = 25;
    int ports[5] = {1, 2, 0, 7, 3};
    memcpy(c.ports, ports, sizeof ports);
    c.radioFitted = true;
    c.cellFitted = true;
    c.rmode = 2;
    c.rch = 5;
    c.rsch = 0x3F21;
    c.rver = "0A17";
    c.dataParameter = 17;
    c.build = "B2204-r3";
    // Each array holds five slope/offset pairs in turn, matching the order SetADCcal sends ("slope
    // offset slope offset ...").
    int adc30[10] = {101, 12, 102, 13, 103, 14, 104, 15, 105, 16};
    int adc15[10] = {201, 22, 202, 23, 203, 24, 204, 25, 205, 26};
    memcpy(c.adc30, adc30, sizeof adc30);
    memcpy(c.adc15, adc15, sizeof adc15);
    c.apn = "field.example.net";
    c.apnUser = "logger";
    c.apnPassword = "s3cret";
    c.authKey = "00112233445566778899AABBCCDDEEFF";
    c.host = "data.example.org";
    c.ipPort = 4711;
    return c;
}

// The same model as it comes from the factory.
qsim::LoggerConfig ResetLumoZ() {
    // Same kind word and version as FieldLumoZ, so a connection identifies the same model. Radio
    // and cell stay fitted so that writes gated on them are accepted.
    qsim::LoggerConfig c;
    c.kindWord = "LUMOZ";
    c.version = "2.04";
    c.name = "LUMOZ";
    c.serial = "";
    c.radioFitted = true;
    c.cellFitted = true;
    // The radio version can only be read, so it has to match the field logger's already for the
    // read-back comparison to hold.
    c.rver = "0A17";  // the radio itself is the same
    return c;
}

// Compares every item the write pass carries. Kind, version and radio version are left out because
// they are not written.
void ExpectSameSettings(const qsim::LoggerConfig& a, const qsim::LoggerConfig& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.deviceId, b.deviceId);
    EXPECT_EQ(a.reportMode, b.reportMode);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(a.depth[i], b.depth[i]) << i;
        EXPECT_EQ(a.ports[i], b.ports[i]) << i;
    }
    EXPECT_NEAR(a.latitude, b.latitude, 1e-9);
    EXPECT_NEAR(a.longitude, b.longitude, 1e-9);
    EXPECT_EQ(a.timeZone, b.timeZone);
    EXPECT_EQ(a.site, b.site);
    EXPECT_EQ(a.serial, b.serial);
    EXPECT_EQ(a.wake, b.wake);
    EXPECT_EQ(a.padc, b.padc);
    EXPECT_EQ(a.rmode, b.rmode);
    EXPECT_EQ(a.rch, b.rch);
    EXPECT_EQ(a.rsch, b.rsch);
    EXPECT_EQ(a.dataParameter, b.dataParameter);
    EXPECT_EQ(a.build, b.build);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(a.adc30[i], b.adc30[i]) << i;
        EXPECT_EQ(a.adc15[i], b.adc15[i]) << i;
    }
    EXPECT_EQ(a.apn, b.apn);
    EXPECT_EQ(a.apnUser, b.apnUser);
    EXPECT_EQ(a.apnPassword, b.apnPassword);
    EXPECT_EQ(a.authKey, b.authKey);
    EXPECT_EQ(a.host, b.host);
    EXPECT_EQ(a.ipPort, b.ipPort);
}

// Compares each field byte for byte. Text arrays are compared in full, bytes after the NUL
// included, so both reads must fill the buffers the same way. The stringised field name labels the
// failure.
void ExpectSameRecord(const InstrumentRecord& a, const InstrumentRecord& b) {
#define SAME(f) EXPECT_EQ(0, memcmp(&a.f, &b.f, sizeof a.f)) << #f
    SAME(validMask);
    SAME(capabilities);
    SAME(kind);
    SAME(kindName);
    SAME(newFirmware);
    SAME(deviceId);
    SAME(instrumentName);
    SAME(serialNumber);
    SAME(versionText);
    SAME(version);
    SAME(trait);
    SAME(quarBuild);
    SAME(wake);
    SAME(ports);
    SAME(depth);
    SAME(padc);
    SAME(site);
    // The same bits, not only equal values.
    SAME(latitude);   // NOLINT(bugprone-suspicious-memory-comparison)
    SAME(longitude);  // NOLINT(bugprone-suspicious-memory-comparison)
    SAME(timeZone);
    SAME(adc30Slopes);
    SAME(adc30Offsets);
    SAME(adc15Slopes);
    SAME(adc15Offsets);
    SAME(dataParameter);
    SAME(reportMode);
    SAME(rmode);
    SAME(rch);
    SAME(rsch);
    SAME(rver);
    SAME(apn);
    SAME(apnUser);
    SAME(apnPassword);
    SAME(authKey);
    SAME(host);
    SAME(ipPort);
#undef SAME
}

// The read runs in its own bench, which is destroyed before the factory-reset logger is written
// through a second bench. Then the written logger is read back and compared.
TEST(DeviceSettings, ReadPassThenWritePassReproducesEverySetting) {
    const qsim::LoggerConfig field = FieldLumoZ();
    InstrumentRecord captured{};
    uint32_t readMask = kAllSettings;
    {
        KalenBench bench(MakeLogger(field));
        // Connect returns 1 on success.
        ASSERT_EQ(1, bench.Connect());
        ASSERT_EQ(1, bench.P().GetSettings(&captured, &readMask)) << bench.Log();
    }
    // Everything but the bits without a step was read.
    EXPECT_EQ(kAllSettings, readMask);
    // validMask in the record mirrors the mask returned to the caller.
    EXPECT_EQ(readMask, captured.validMask);
    EXPECT_STREQ("NORTH12", captured.instrumentName);
    EXPECT_STREQ("Upper Meadow Station 4", captured.site);
    EXPECT_STREQ("LZ-2044913", captured.serialNumber);
    EXPECT_DOUBLE_EQ(46.52011, captured.latitude);
    // The trait is derived from the fitted radio and cell.
    EXPECT_EQ(kTraitKnown | kTraitRadio | kTraitCell, captured.trait);
    EXPECT_EQ(0x3F21, captured.rsch);
    EXPECT_STREQ("0A17", captured.rver);
    // Version text "2.04" is stored as 204.
    EXPECT_EQ(204, captured.version);

    KalenBench bench(MakeLogger(ResetLumoZ()));
    ASSERT_EQ(1, bench.Connect());
    // Identity is not written. The mask that comes back also drops kSetRver.
    uint32_t writeMask = kAllSettings & ~kSetIdentity;
    EXPECT_EQ(1, bench.P().SetSettings(&captured, &writeMask)) << bench.Log();
    // The radio version can only be read.
    EXPECT_EQ(kAllSettings & ~kSetIdentity & ~kSetRver, writeMask);
    bench.With<qsim::LoggerDevice>([&](qsim::LoggerDevice& l) {
        ExpectSameSettings(field, l.Config());
        // The simulated logger stores the trait byte as the complement of the radio and cell bits,
        // masked to 8 bits.
        EXPECT_EQ(~(kTraitRadio | kTraitCell) & 0xFF, l.TraitByte());
    });

    // Reading the written logger back gives the captured record again.
    InstrumentRecord again{};
    uint32_t againMask = kAllSettings;
    ASSERT_EQ(1, bench.P().GetSettings(&again, &againMask));
    // Byte equality shows that nothing is lost or reformatted on the way through SetSettings and
    // back.
    ExpectSameRecord(captured, again);
}

// After the site query fails on every try, the pass logs in again over the serial line and asks
// once more.
TEST(DeviceSettings, LogsInAgainWhenTheInstrumentStopsAnswering) {
    KalenBench bench(MakeLogger(FieldLumoZ()));
    ASSERT_EQ(1, bench.Connect());
    // All three tries of the site query go unanswered, once.
    bench.With<qsim::LoggerDevice>(
        [](qsim::LoggerDevice& l) { l.Faults().AddSilence("kalen.get.site:1:3"); });
    InstrumentRecord record{};
    uint32_t mask = kSetName | kSetSite | kSetWake;
    EXPECT_EQ(1, bench.P().GetSettings(&record, &mask)) << bench.Log();
    // Every successful pass adds kSetIdentity to the returned mask.
    EXPECT_EQ(kSetName | kSetSite | kSetWake | kSetIdentity, mask);
    EXPECT_STREQ("Upper Meadow Station 4", record.site);
    EXPECT_EQ(300, record.wake);
    EXPECT_TRUE(bench.Logged("******: DeviceSettings re-connected to device"));
    // Three unanswered tries plus one after logging in again makes 4 sends.
    EXPECT_EQ(4u, bench.Sent("get -site\r"));
}

// If nothing answers, even the new login fails. The result is kNoAnswer and only kSetIdentity
// remains in the mask.
TEST(DeviceSettings, GivesUpWhenTheInstrumentStaysSilent) {
    KalenBench bench(MakeLogger(FieldLumoZ()));
    ASSERT_EQ(1, bench.Connect());
    bench.With<qsim::LoggerDevice>([](qsim::LoggerDevice& l) { l.Faults().AddSilence("kalen"); });
    InstrumentRecord record{};
    uint32_t mask = kSetSite;
    EXPECT_EQ(KALEN_Protocol::kNoAnswer, bench.P().GetSettings(&record, &mask));
    EXPECT_EQ(kSetIdentity, mask);
}

// Radio tries are set to 2 before connecting. Both site queries are silenced, and over the radio
// the pass gives up with kNoAnswer without logging in again.
TEST(DeviceSettings, NoNewLoginOverTheRadio) {
    qsim::LoggerConfig logger = FieldLumoZ();
    logger.overRadio = true;
    logger.asleep = false;
    auto head = std::make_unique<qsim::RadioModemDevice>(qsim::RadioModemConfig{5, 0x3F21, "T9R214", false});
    head->Attach(MakeLogger(logger));
    KalenBench bench(std::move(head));
    LinkOptions o{};
    o.radioTries = 2;
    ASSERT_EQ(1, bench.P().SetOptions(&o));
    ConnectRecord record{};
    ASSERT_EQ(1, bench.Connect(kLinkRadio, 2, &record));
    bench.WithSecond<qsim::LoggerDevice>(
        [](qsim::LoggerDevice& l) { l.Faults().AddSilence("kalen.get.site:1:2"); });
    InstrumentRecord settings{};
    uint32_t mask = kSetSite | kSetWake;
    EXPECT_EQ(KALEN_Protocol::kNoAnswer, bench.P().GetSettings(&settings, &mask));
    EXPECT_FALSE(bench.Logged("re-connected"));
}

// An empty mask sends nothing when the identity is already known. With version and kind cleared,
// the same empty pass sends one version query and fills in the kind.
TEST(DeviceSettings, IdentityBookkeeping) {
    KalenBench bench(MakeLogger(FieldLumoZ()));
    ASSERT_EQ(1, bench.Connect());
    bench.Runner().ClearTranscript();
    InstrumentRecord record{};
    uint32_t mask = 0;
    EXPECT_EQ(1, bench.P().GetSettings(&record, &mask));
    EXPECT_EQ(kSetIdentity, mask);
    EXPECT_EQ("", bench.Runner().Received());

    // With the version unknown the same pass identifies the instrument.
    bench.P().device.version = 0;
    bench.P().device.kind = 0;
    mask = 0;
    EXPECT_EQ(1, bench.P().GetSettings(&record, &mask));
    EXPECT_EQ(kSetIdentity, mask);
    EXPECT_EQ(1u, bench.Sent("get -ver\r"));
    EXPECT_EQ(kKindLumoZ, record.kind);
}

// Asking only for the radio channel also pulls in the trait. The trait query goes out before the
// channel query, because the radio items depend on it.
TEST(DeviceSettings, RadioItemsReadTheTraitFirst) {
    KalenBench bench(MakeLogger(FieldLumoZ()));
    ASSERT_EQ(1, bench.Connect());
    bench.Runner().ClearTranscript();
    InstrumentRecord record{};
    uint32_t mask = kSetRch;
    EXPECT_EQ(1, bench.P().GetSettings(&record, &mask));
    EXPECT_EQ(kSetRch | kSetTrait | kSetIdentity, mask);
    std::string sent = bench.Runner().Received();
    ASSERT_NE(std::string::npos, sent.find("get -trait\r"));
    EXPECT_LT(sent.find("get -trait\r"), sent.find("get -rch\r"));
    EXPECT_EQ(5, record.rch);

    // A trait without a radio refuses the radio items.
    bench.P().device.trait = kTraitKnown;
    mask = kSetRch;
    EXPECT_EQ(KALEN_Protocol::kSomeFailed, bench.P().GetSettings(&record, &mask));
    EXPECT_EQ(kSetIdentity, mask);
}

// The "VT" kind lacks the site item: that step fails without sending anything, while the name is
// still read, so the pass reports kSomeFailed.
TEST(DeviceSettings, MissingCapabilityFailsOnlyItsStep) {
    qsim::LoggerConfig config;
    config.kindWord = "VT";
    config.version = "1.05";
    config.name = "VELT1";
    KalenBench bench(MakeLogger(config));
    ASSERT_EQ(1, bench.Connect());
    InstrumentRecord record{};
    uint32_t mask = kSetName | kSetSite;
    EXPECT_EQ(KALEN_Protocol::kSomeFailed, bench.P().GetSettings(&record, &mask));
    EXPECT_EQ(kSetName | kSetIdentity, mask);
    EXPECT_STREQ("VELT1", record.instrumentName);
    EXPECT_EQ(0u, bench.Sent("get -site"));

    // A mask whose bits have no step does nothing and says so.
    InstrumentRecord write = record;
    // This bit lies just above kAllSettings and has no step, so the result is kNotSupported with a
    // mask of 0.
    mask = 0x10000000;
    EXPECT_EQ(KALEN_Protocol::kNotSupported, bench.P().SetSettings(&write, &mask));
    EXPECT_EQ(0u, mask);
}

// An old logger answers everything with one show command. The serial-number bit is dropped from
// the mask, yet the pass still returns 1. The version 123 comes from the simulator's default.
TEST(DeviceSettings, OldLoggerThroughItsShowCommand) {
    {
        qsim::OldLoggerConfig config;
        config.name = "OLD7";
        config.wake = 120;
        config.rmode = 3;
        KalenBench bench(std::make_unique<qsim::OldLoggerDevice>(config));
        ASSERT_EQ(1, bench.Connect());
        InstrumentRecord record{};
        uint32_t mask = kSetName | kSetWake | kSetRmode | kSetSerialNumber;
        EXPECT_EQ(1, bench.P().GetSettings(&record, &mask)) << bench.Log();
        EXPECT_EQ(kSetName | kSetWake | kSetRmode | kSetIdentity, mask);
        EXPECT_STREQ("OLD7", record.instrumentName);
        EXPECT_EQ(120, record.wake);
        EXPECT_EQ(3, record.rmode);
        EXPECT_EQ(123, record.version);
        EXPECT_EQ(1u, bench.Sent("show\r"));

        // Writing uses the old set's commands and its bare prompt.
        record.wake = 60;
        strcpy(record.instrumentName, "OLD8");
        mask = kSetName | kSetWake;
        EXPECT_EQ(1, bench.P().SetSettings(&record, &mask)) << bench.Log();
        bench.With<qsim::OldLoggerDevice>([](qsim::OldLoggerDevice& l) {
            EXPECT_EQ("OLD8", l.Config().name);
            EXPECT_EQ(60, l.Config().wake);
        });
    }
    {
        // With firmware 1.09 the pass stops with kTooOld and leaves the caller's record untouched.
        qsim::OldLoggerConfig config;
        config.version = "1.09";
        KalenBench bench(std::make_unique<qsim::OldLoggerDevice>(config));
        ASSERT_EQ(1, bench.Connect());
        InstrumentRecord record{};
        record.wake = 77;
        uint32_t mask = kSetName;
        EXPECT_EQ(KALEN_Protocol::kTooOld, bench.P().GetSettings(&record, &mask));
        EXPECT_EQ(77, record.wake);  // nothing copied back
        EXPECT_TRUE(bench.Logged("DeviceSettings: old VaultCell model 007 not supported"));
    }
}

// The hook always allows phase 2. On other phases it counts and returns false on the third call (3
// < 3 fails). By then name and site have been read, and the wake query is never sent.
TEST(DeviceSettings, CancelledByTheProgressHook) {
    KalenBench bench(MakeLogger(FieldLumoZ()));
    ASSERT_EQ(1, bench.Connect());
    LinkOptions o{};
    o.progressEnabled = true;
    ASSERT_EQ(1, bench.P().SetOptions(&o));
    int calls = 0;
    bench.P().SetProgressHook(
        [](void* ctx, uint32_t, uint32_t, int phase) { return phase == 2 || ++*static_cast<int*>(ctx) < 3; },
        &calls);
    InstrumentRecord record{};
    uint32_t mask = kSetName | kSetSite | kSetWake | kSetPadc;
    EXPECT_EQ(KALEN_Protocol::kCancelled, bench.P().GetSettings(&record, &mask));
    EXPECT_TRUE(bench.Logged("DeviceSettings canceled by user after getting 2 of 4 settings"));
    EXPECT_EQ(0u, bench.Sent("get -w\r"));
}

// --- single commands --------------------------------------------------------

class CommandTest : public ::testing::Test {
protected:
    // Each test connects to a field logger and marks radio and cell as fitted, so the gated
    // commands run without a trait query. The transcript is cleared so that Sent counts only the
    // test's own commands.
    CommandTest() : bench(MakeLogger(FieldLumoZ())) {}
    void SetUp() override {
        ASSERT_EQ(1, bench.Connect());
        bench.P().device.trait = kTraitKnown | kTraitCell | kTraitRadio;
        bench.Runner().ClearTranscript();
    }
    // Returns a pointer into the live simulated device's config, valid for as long as the bench
    // lives; edits change how the logger answers next.
    qsim::LoggerConfig& Sim() {
        return *bench.With<qsim::LoggerDevice>([](qsim::LoggerDevice& l) { return &l.Config(); });
    }
    KalenBench bench;
};

// Each call here is refused before any byte is sent, as the empty transcript at the end confirms.
// Refused are a negative wake or PADC, a key shorter than 32 digits or with a non-hex digit, a
// trait without the known bit, a forbidden name, ADC channel 3, and null slopes.
TEST_F(CommandTest, ValuesThatAreRefusedBeforeSending) {
    KALEN_Protocol& p = bench.P();
    int32_t wake = -5;
    EXPECT_EQ(KALEN_Protocol::kOutOfRange, p.SetWake(&wake));
    int32_t padc = -1;
    EXPECT_EQ(KALEN_Protocol::kOutOfRange, p.SetPADC(&padc));
    char shortKey[40] = "0123456789ABCDEF0123456789ABCDE";  // 31 digits
    EXPECT_EQ(KALEN_Protocol::kOutOfRange, p.SetAuthKey(shortKey));
    char badKey[40] = "0123456789ABCDEF0123456789ABCDEG";
    EXPECT_EQ(KALEN_Protocol::kOutOfRange, p.SetAuthKey(badKey));
    int32_t trait = 1;  // not marked known
    EXPECT_EQ(KALEN_Protocol::kOutOfRange, p.SetTrait(&trait));
    char badName[9] = "A/B";
    EXPECT_EQ(KALEN_Protocol::kNameForbidden, p.SetName(badName));
    EXPECT_TRUE(bench.Logged("NameCommand: \"A/B\" is an illegal device name (error -51)"));
    uint8_t s[5] = {1, 1, 1, 1, 1}, o[5] = {1, 1, 1, 1, 1};
    EXPECT_EQ(KALEN_Protocol::kOutOfRange, p.SetADCcal(3, s, o));
    EXPECT_EQ(KALEN_Protocol::kMissingArgument, p.SetADCcal(1, nullptr, o));
    EXPECT_EQ("", bench.Runner().Received());
}

// A latitude of 0 is sent as an empty value, and the longitude is sent with five decimals. An
// unset latitude, or "--", gives kEmptyAnswer and leaves the caller's 5 untouched. A 40-digit key
// is cut to its first 32 digits.
TEST_F(CommandTest, TextsSentForSpecialValues) {
    KALEN_Protocol& p = bench.P();
    double zero = 0;
    EXPECT_EQ(1, p.SetLatitude(&zero));
    EXPECT_EQ(1u, bench.Sent("set -lat \r"));
    EXPECT_EQ(0.0, Sim().latitude);
    double lon = -117.5;
    EXPECT_EQ(1, p.SetLongitude(&lon));
    EXPECT_EQ(1u, bench.Sent("set -long -117.50000\r"));
    // An unset latitude reads back as no value.
    double lat = 5;
    EXPECT_EQ(KALEN_Protocol::kEmptyAnswer, p.GetLatitude(&lat));
    Sim().canned["get -lat"] = "\r--\r>";
    EXPECT_EQ(KALEN_Protocol::kEmptyAnswer, p.GetLatitude(&lat));
    EXPECT_TRUE(bench.Logged("LatitudeCommand could not find device latitude"));
    EXPECT_EQ(5.0, lat);

    char key[48] = "00112233445566778899aabbccddeeff01234567";  // 40 digits
    EXPECT_EQ(1, p.SetAuthKey(key));
    EXPECT_EQ(1u, bench.Sent("set -authkey 00112233445566778899aabbccddeeff\r"));
    EXPECT_EQ("00112233445566778899aabbccddeeff", Sim().authKey);

    int32_t trait = kTraitKnown | kTraitRadio;
    EXPECT_EQ(1, p.SetTrait(&trait));
    EXPECT_EQ(1u, bench.Sent("set -trait 254\r"));
}

// The zone passed in as -2 is replaced by the host's zone. Two hours east comes out as 8, the same
// unit as the field logger's -28.
TEST_F(CommandTest, TimeZoneOfTheHost) {
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "QST-2", 1);  // two hours east of UTC, no daylight saving
    tzset();
    int32_t zone = -2;
    int r = bench.P().SetTimeZone(&zone);
    // TZ is restored right after the call, before any check, so later tests see the host's own
    // zone.
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(1, r);
    EXPECT_EQ(8, zone);
    EXPECT_EQ(1u, bench.Sent("set -tz 8\r"));
    EXPECT_EQ(8, Sim().timeZone);
}

// An adc answer is ten values followed by a checksum. With a wrong checksum the values are still
// stored but the result is kNotSupported. Three values give kUnexpectedAnswer, and 300 is stored
// as 255.
TEST_F(CommandTest, AdcCalibrationChecks) {
    KALEN_Protocol& p = bench.P();
    Sim().canned["get -adc30"] = "\r10 20 30 40 50 60 70 80 90 100 194\r>";
    uint8_t s[5] = {0}, o[5] = {0};
    EXPECT_EQ(KALEN_Protocol::kNotSupported, p.GetADCcal(1, s, o));
    EXPECT_EQ(10, s[0]);
    EXPECT_EQ(100, o[4]);
    EXPECT_TRUE(bench.Logged("ADCcalCommand found (not valid) -adc30 10 20 30 40 50 60 70 80 90 100 194"));

    Sim().canned["get -adc30"] = "\r10 20 30\r>";
    EXPECT_EQ(KALEN_Protocol::kUnexpectedAnswer, p.GetADCcal(1, s, o));
    EXPECT_TRUE(bench.Logged("ADCcalCommand only found 3 of 11 cal -adc30 factors"));

    Sim().canned["get -adc30"] = "\r10 0 30 40 50 60 70 80 90 300 170\r>";
    EXPECT_EQ(KALEN_Protocol::kNotSupported, p.GetADCcal(1, s, o));
    EXPECT_EQ(0, o[0]);
    EXPECT_EQ(255, o[4]);

    // The checksum the instrument wants comes with the values.
    uint8_t ws[5] = {100, 101, 102, 103, 104}, wo[5] = {1, 2, 3, 4, 5};
    // The 13 sent last equals the sum of the ten values, 525, modulo 256.
    EXPECT_EQ(1, p.SetADCcal(2, ws, wo));
    EXPECT_EQ(1u, bench.Sent("set -adc15 100 1 101 2 102 3 103 4 104 5 13\r"));
    EXPECT_EQ(1, p.GetADCcal(2, s, o));
    EXPECT_EQ(0, memcmp(s, ws, 5));
    EXPECT_EQ(0, memcmp(o, wo, 5));
}

// An ERROR answer to the authkey query falls back to the teakey query. A known trait without a
// cell modem refuses the APN without sending anything. A trait of 0 leaves both modems reported as
// not known.
TEST_F(CommandTest, CellularGateAndTeakeyFallback) {
    KALEN_Protocol& p = bench.P();
    Sim().canned["get -authkey"] = "\rERROR\r>";
    Sim().canned["get -teakey"] = "\rFFEEDDCCBBAA99887766554433221100\r>";
    char key[33] = {0};
    EXPECT_EQ(1, p.GetAuthKey(key));
    EXPECT_STREQ("FFEEDDCCBBAA99887766554433221100", key);
    EXPECT_TRUE(bench.Logged("AuthKeyCommand found authkey (as teakey)"));

    p.device.trait = kTraitKnown;  // no cellular modem
    char apn[36] = {0};
    EXPECT_EQ(KALEN_Protocol::kNotSupported, p.GetAPN(apn));
    EXPECT_EQ(0u, bench.Sent("get -apn"));
    p.device.trait = 0;
    EXPECT_EQ(KALEN_Protocol::Modem::kNotKnown, p.HasCellModem());
    EXPECT_EQ(KALEN_Protocol::Modem::kNotKnown, p.HasRadioModem());
}

// Some kinds answer without asking the device: Cirro's rmode is 16, and Veltris's trait is known
// with a radio.
TEST_F(CommandTest, KindRules) {
    KALEN_Protocol& p = bench.P();
    p.device.kind = kKindCirro;
    int32_t mode = 0;
    EXPECT_EQ(1, p.GetRmode(&mode));
    EXPECT_EQ(16, mode);
    EXPECT_EQ("", bench.Runner().Received());

    p.device.kind = kKindVeltris;
    int32_t trait = 0;
    EXPECT_EQ(1, p.GetTrait(&trait));
    EXPECT_EQ(kTraitKnown | kTraitRadio, trait);
    EXPECT_EQ("", bench.Runner().Received());

    // Without the trait command the trait comes from the radio's version.
    p.device.kind = kKindLumoK;
    p.device.capabilities = kCapRadio;
    EXPECT_EQ(1, p.GetTrait(&trait));
    EXPECT_EQ(kTraitKnown | kTraitRadio, trait);
    EXPECT_EQ(1u, bench.Sent("get -rver\r"));
    // "No Radio" settles the trait, but the emulation reports nothing done.
    Sim().radioFitted = false;
    EXPECT_EQ(0, p.GetTrait(&trait));
    EXPECT_EQ(kTraitKnown, trait);
}

// Setting the clock sends the time and then the date. Reading it back must agree within 3 seconds,
// both through the protocol and on the simulated clock.
TEST_F(CommandTest, ClockRoundTrip) {
    KALEN_Protocol& p = bench.P();
    long when = 770000000;  // 2024-05-26 00:53:20 on the instrument's clock
    EXPECT_EQ(1, p.SetDeviceTime(&when));
    EXPECT_EQ(1u, bench.Sent("set -t 0:53:20\r"));
    EXPECT_EQ(1u, bench.Sent("set -d 2024-5-26\r"));
    long read = 0;
    EXPECT_EQ(1, p.GetDeviceTime(&read));
    EXPECT_NEAR(770000000, read, 3);
    EXPECT_NEAR(770000000, bench.With<qsim::LoggerDevice>([](qsim::LoggerDevice& l) { return l.Clock(); }),
                3);

    // The host's own clock when no value is given.
    long now = 0;
    EXPECT_EQ(1, p.SetDeviceTime(&now));
    // A zero value means the host's clock, shifted by UtcOffsetSeconds and the fixed offset in
    // this expression.
    long expected = UtcOffsetSeconds() + (long)time(nullptr) - 946684800L;
    EXPECT_NEAR(expected, now, 3);

    // A seconds clock: out-of-range counts are refused.
    p.device.capabilities |= kCapClockSeconds;
    EXPECT_EQ(1, p.SetDeviceTime(&when));
    EXPECT_EQ(1u, bench.Sent("set -sec 770000000\r"));
    Sim().canned["get -sec"] = "\r4294967295\r>";
    read = 5;
    EXPECT_EQ(KALEN_Protocol::kUnexpectedAnswer, p.GetDeviceTime(&read));
    EXPECT_EQ(0, read);

    // Without the clock capability the read returns kNotSupported and sets the output to -1.
    p.device.capabilities &= ~kCapClock;
    read = 5;
    EXPECT_EQ(KALEN_Protocol::kNotSupported, p.GetDeviceTime(&read));
    EXPECT_EQ(-1, read);
}

// An ERROR answer to the time of day fails the whole set with kRejected, and the date is not
// treated as set.
TEST_F(CommandTest, TimeOfDayRefusedIsNotASetClock) {
    Sim().canned["set -t 0:53:20"] = "\rERROR\r>";
    long when = 770000000;
    EXPECT_EQ(KALEN_Protocol::kRejected, bench.P().SetDeviceTime(&when));
    EXPECT_TRUE(bench.Logged("DeviceTime failed with error -34"));
}

// Erasing requires the record's name to match the device's name. On a mismatch the "yes"
// confirmation is never sent and the records survive. A failing data flash is reported as
// kMemoryBroken.
TEST_F(CommandTest, EraseChecksTheIdentityFirst) {
    KALEN_Protocol& p = bench.P();
    Sim().records = 5000;
    strcpy(p.device.instrumentName, "OTHER");
    EXPECT_EQ(KALEN_Protocol::kIdentityUnconfirmed, p.EraseData());
    EXPECT_EQ(0u, bench.Sent("yes\r"));
    EXPECT_TRUE(bench.Logged("EraseData: Identity mismatch. Class: OTHER, Device: NORTH12"));
    EXPECT_EQ(5000, Sim().records);

    strcpy(p.device.instrumentName, "NORTH12");
    EXPECT_EQ(1, p.EraseData());
    EXPECT_EQ(0, Sim().records);
    EXPECT_TRUE(bench.Logged("InitializeDevice erased device data"));

    Sim().dataFlashFail = true;
    EXPECT_EQ(KALEN_Protocol::kMemoryBroken, p.EraseData());
    EXPECT_TRUE(bench.Logged("EraseData failed due to a broken DataFlash"));
}

// An old logger's clock is read back with the "time" command.
TEST(DeviceTime, OldLoggerClock) {
    KalenBench bench(std::make_unique<qsim::OldLoggerDevice>(qsim::OldLoggerConfig{}));
    ASSERT_EQ(1, bench.Connect());
    long when = 700000000;
    EXPECT_EQ(1, bench.P().SetDeviceTime(&when));
    long read = 0;
    EXPECT_EQ(1, bench.P().GetDeviceTime(&read));
    EXPECT_EQ(1u, bench.Sent("time\r"));
    EXPECT_NEAR(700000000, read, 3);
}

// The record's name is set to match the device first, because EraseData checks the identity before
// erasing.
TEST(EraseData, OldLoggerConfirmsWithAnExclamationMark) {
    qsim::OldLoggerConfig config;
    config.name = "OLD9";
    config.records = 12;
    KalenBench bench(std::make_unique<qsim::OldLoggerDevice>(config));
    ASSERT_EQ(1, bench.Connect());
    strcpy(bench.P().device.instrumentName, "OLD9");
    EXPECT_EQ(1, bench.P().EraseData());
    EXPECT_EQ(0,
              bench.With<qsim::OldLoggerDevice>([](qsim::OldLoggerDevice& l) { return l.Config().records; }));
}

}  // namespace
