// The command exchange and its probes, against simulated loggers on a pty.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kalen_bench.h"

namespace {

// An expected result that is the answer's length in bytes.
constexpr std::nullopt_t kByteCount = std::nullopt;

// One row of the table below. `setup` changes the simulated logger's configuration and fault plan
// before the port is opened. `expected` holds either a failure or kByteCount; kByteCount means the
// result must be Value(strlen(answer)). `answer` must match the caller's buffer afterwards, and
// `size` must equal its length.
struct ExchangeCase {
    const char* name;
    // Runs inside bench.With on the live device, so the changes apply to the logger that will
    // answer, not to a copy of the config.
    std::function<void(qsim::LoggerConfig&, qsim::FaultPlan&)> setup;
    std::optional<InstrumentResult> expected;  // result, or kByteCount
    // Compared with bench.Sent, which counts each place the command text appears in what the far
    // end received.
    size_t sends;                              // how often the command went out
    const char* answer;                        // the caller's buffer afterwards
};

// Each row checks how the tries add up, with three tries per command. An echo stops after one
// send. Error answers use up tries: three errors give kRejected after three sends, while one error
// followed by a good answer needs two sends. Silence on every try gives kNoAnswer. An empty answer
// fails on the first send.
TEST(DeviceCommand, OutcomesOfTheTries) {
    const std::vector<ExchangeCase> cases = {
        {"plain answer", [](auto&, auto&) {}, kByteCount, 1, "\rLUMOZ 2.04\r>"},
        {"echo stops at once", [](auto& c, auto&) { c.echo = true; }, InstrumentFailure::kEcho, 1, ""},
        {"error in every try", [](auto& c, auto&) { c.errorAnswers = 3; }, InstrumentFailure::kRejected, 3,
         ""},
        {"error, then a good answer", [](auto& c, auto&) { c.errorAnswers = 1; }, kByteCount, 2,
         "\rLUMOZ 2.04\r>"},
        {"silence in every try", [](auto&, auto& f) { f.AddSilence("kalen"); }, InstrumentFailure::kNoAnswer,
         3, ""},
        {"error, then silence",
         [](auto& c, auto& f) {
             // Mixing an error with later silence ends as kLastTrySilent, which differs from
             // kNoAnswer (every try silent) and from kRejected (every try refused).
             c.errorAnswers = 1;
             f.AddSilence("kalen:2");
         },
         InstrumentFailure::kLastTrySilent, 3, ""},
        {"empty answer", [](auto& c, auto&) { c.emptyAnswers = 1; }, InstrumentFailure::kEmptyAnswer, 1,
         "\r\r>"},
    };
    // Each row builds a fresh bench, so faults and answer counters from one case never reach the
    // next.
    for (const ExchangeCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        qsim::LoggerConfig config;
        KalenBench bench(MakeLogger(config));
        // The setup runs before Open, so the first command already meets the faults.
        bench.With<qsim::LoggerDevice>([&](qsim::LoggerDevice& l) { tc.setup(l.Config(), l.Faults()); });
        // The send counts in the table rely on these three tries.
        bench.Open(3);
        // The buffer starts as "stale" so the checks catch a call that leaves old contents behind.
        // Failing rows expect "", so those failures clear the buffer; the empty-answer row keeps
        // what the device sent.
        char answer[64] = "stale";
        // On entry `size` is the buffer's capacity; afterwards it is the stored length, which the
        // check below compares with strlen.
        unsigned size = sizeof answer;
        unsigned elapsed = 0;
        // The arguments are the command with its carriage return, the prompt character that ends
        // the answer, a wait of 400, and three optional outputs.
        const InstrumentResult r = bench.P().DeviceCommand("get -ver\r", '>', 400, answer, &size, &elapsed);
        // kByteCount is nullopt, so this branch is taken only for rows that expect a byte count.
        if (tc.expected == kByteCount) {
            // For example, the plain answer "\rLUMOZ 2.04\r>" is 13 bytes, so the result must be
            // Value(13).
            EXPECT_EQ(InstrumentResult::Value((int)strlen(tc.answer)), r);
        } else {
            EXPECT_EQ(*tc.expected, r);
        }
        EXPECT_STREQ(tc.answer, answer);
        EXPECT_EQ(strlen(answer), size);
        // Separates "stopped early" from "used every try", since several rows share the same
        // result and answer.
        EXPECT_EQ(tc.sends, bench.Sent("get -ver\r"));
        if (tc.expected == InstrumentFailure::kEcho) {
            EXPECT_TRUE(bench.Logged("DeviceCommand is hearing echoed commands"));
        }
        if (tc.expected == InstrumentFailure::kEmptyAnswer) {
            EXPECT_TRUE(bench.Logged("DeviceCommand: device returned empty answer"));
        }
    }
}

// A 5-byte buffer holds 4 answer bytes plus the NUL. The result still counts the whole 13-byte
// answer, and size reports only the 4 bytes stored.
TEST(DeviceCommand, CutsALongAnswerToTheCallersBuffer) {
    KalenBench bench(MakeLogger({}));
    bench.Open();
    char answer[5];
    unsigned size = sizeof answer;
    // A null elapsed pointer is accepted.
    const InstrumentResult r = bench.P().DeviceCommand("get -ver\r", '>', 400, answer, &size, nullptr);
    EXPECT_EQ(InstrumentResult::Value(13), r);  // "\rLUMOZ 2.04\r>"
    EXPECT_STREQ("\rLUM", answer);
    EXPECT_EQ(4u, size);
    // 9 is the 13 bytes that arrived minus the 4 that fit in the buffer.
    EXPECT_TRUE(bench.Logged("DeviceCommand got 9 more bytes than expected (get -ver\\r)"));

    // Without a buffer the count and the empty-answer check still hold.
    EXPECT_EQ(InstrumentResult::Value(13),
              bench.P().DeviceCommand("get -ver\r", '>', 400, nullptr, nullptr, nullptr));
    // The next answer comes back empty. Even with no buffer to look at, the call reports
    // kEmptyAnswer rather than a count.
    bench.With<qsim::LoggerDevice>([](qsim::LoggerDevice& l) { l.Config().emptyAnswers = 1; });
    EXPECT_EQ(InstrumentFailure::kEmptyAnswer,
              bench.P().DeviceCommand("get -ver\r", '>', 400, nullptr, nullptr, nullptr));
}

// The canned answer never sends the '>' prompt, so the whole wait of 300 runs out. The 12 bytes
// that arrived become the answer and count as a success, not a failure.
TEST(DeviceCommand, JudgesWhatArrivedWhenTheWaitRunsOut) {
    qsim::LoggerConfig config;
    // The canned table is keyed by the command without its trailing carriage return.
    config.canned["get -ver"] = "\rLUMOZ 2.04\r";  // no prompt follows
    KalenBench bench(MakeLogger(config));
    // With a single try, the timed-out answer is the one that gets judged.
    bench.Open(1);
    char answer[32];
    unsigned size = sizeof answer;
    EXPECT_EQ(InstrumentResult::Value(12),
              bench.P().DeviceCommand("get -ver\r", '>', 300, answer, &size, nullptr));
    EXPECT_STREQ("\rLUMOZ 2.04\r", answer);
}

// Trace mode 3 passes both directions to the sink: the command as sent first, then the full answer
// including the prompt.
TEST(DeviceCommand, TracesCommandsAndAnswersThroughTheSink) {
    KalenBench bench(MakeLogger({}));
    bench.Open();
    // Zero-initialised options. Tries given as 0 are replaced by defaults, as the Configure test
    // shows.
    LinkOptions o{};
    o.traceMode = 3;
    ASSERT_EQ(InstrumentResult::Done(), bench.P().SetOptions(&o));
    std::vector<std::string> traced;
    bench.P().SetTraceSink(
        [](void* ctx, const char* t) { static_cast<std::vector<std::string>*>(ctx)->push_back(t); }, &traced);
    // A positive Count() means the exchange returned a byte count, not a failure.
    ASSERT_GT(bench.P().DeviceCommand("get -ver\r", '>', 400, nullptr, nullptr, nullptr).Count(), 0);
    ASSERT_EQ(2u, traced.size());
    EXPECT_EQ("get -ver\r", traced[0]);
    EXPECT_EQ("\rLUMOZ 2.04\r>", traced[1]);
}

// The table shows these rules: a null or empty name is missing; 9 characters are too long;
// reserved words match by exact case ("show" and "OK" are refused, "Show" is accepted); space and
// DEL are bad characters; '/', ';' and '\' are forbidden; bytes above 0x7F are high characters.
TEST(CheckDeviceName, Rules) {
    const struct {
        const char* name;
        InstrumentResult expected;
    } cases[] = {
        {"", InstrumentFailure::kNameMissing},
        {"123456789", InstrumentFailure::kNameTooLong},
        {"show", InstrumentFailure::kNameReserved},
        {"OK", InstrumentFailure::kNameReserved},
        {"AB CD", InstrumentFailure::kNameBadCharacter},
        {"A\x7f", InstrumentFailure::kNameBadCharacter},
        {"A/B", InstrumentFailure::kNameForbidden},
        {"A;B", InstrumentFailure::kNameForbidden},
        {"A\\B", InstrumentFailure::kNameForbidden},
        {"Caf\xc3\xa9", InstrumentFailure::kNameHighCharacter},
        {"SITE_1", InstrumentResult::Done()},
        {"Show", InstrumentResult::Done()},
    };
    // Streaming the name labels whichever row fails.
    for (const auto& c : cases) EXPECT_EQ(c.expected, KALEN_Protocol::CheckDeviceName(c.name)) << c.name;
    EXPECT_EQ(InstrumentFailure::kNameMissing, KALEN_Protocol::CheckDeviceName(nullptr));
}

// A protocol with no log and an unopened line is enough to check the options, since no exchange
// takes place.
TEST(Configure, ChecksAndDefaultsTheOptions) {
    QuarSerial line;
    KALEN_Protocol p(nullptr, line);
    EXPECT_EQ(1, p.status);
    LinkOptions o{};
    // 13 serial tries are out of range. Zero for serial or radio tries is accepted and written
    // back into `o` as the defaults 3 and 5, and p.tries takes 3.
    o.serialTries = 13;
    EXPECT_EQ(InstrumentFailure::kOutOfRange, p.SetOptions(&o));
    o.serialTries = 0;
    o.radioTries = 0;
    EXPECT_EQ(InstrumentResult::Done(), p.SetOptions(&o));
    EXPECT_EQ(3u, o.serialTries);
    EXPECT_EQ(5u, o.radioTries);
    EXPECT_EQ(3u, p.tries);
    // Trace mode 3 is accepted elsewhere, so 4 is the first value refused.
    o.traceMode = 4;
    EXPECT_EQ(InstrumentFailure::kOutOfRange, p.SetOptions(&o));
    o.traceMode = 0;
    o.extraWaitMs = 30001;
    EXPECT_EQ(InstrumentFailure::kOutOfRange, p.SetOptions(&o));
    // GetOptions returns the last accepted options: the refused extraWaitMs of 30001 was not
    // stored, and the defaulted 3 serial tries remain.
    LinkOptions back{};
    EXPECT_EQ(InstrumentResult::Done(), p.GetOptions(&back));
    EXPECT_EQ(0u, back.extraWaitMs);
    EXPECT_EQ(3u, back.serialTries);
}

// The radio modem heads the chain with the awake logger attached behind it. The probe fills `name`
// with the logger's name.
TEST(QueryCommand, HearsTheNameOverTheRadio) {
    qsim::RadioModemConfig modem;
    auto head = std::make_unique<qsim::RadioModemDevice>(modem);
    qsim::LoggerConfig logger;
    logger.name = "RIVER7";
    logger.overRadio = true;
    logger.asleep = false;
    head->Attach(MakeLogger(logger));
    KalenBench bench(std::move(head));
    bench.Open(2);
    // Room for an eight-character name plus the NUL.
    char name[9];
    EXPECT_EQ(InstrumentResult::Done(), bench.P().QueryCommand(name, 1));
    EXPECT_STREQ("RIVER7", name);
    EXPECT_TRUE(bench.Logged("QueryCommand heard from: RIVER7"));
    EXPECT_EQ(2u, bench.P().tries);  // restored
}

// First the modem returns the probe itself. QueryCommand recognises its own "query" and stops
// after one send with kRelayActive. With the echo off and the logger out of reach, both tries go
// unanswered and the result is kLastTrySilent.
TEST(QueryCommand, ARelayReturningTheProbeAndNobodyListening) {
    qsim::RadioModemConfig modem;
    modem.relayEcho = true;
    auto head = std::make_unique<qsim::RadioModemDevice>(modem);
    qsim::LoggerConfig logger;
    logger.overRadio = true;
    logger.rch = 5;  // out of reach of the modem
    head->Attach(MakeLogger(logger));
    KalenBench bench(std::move(head));
    bench.Open(2);
    char name[9];
    EXPECT_EQ(InstrumentFailure::kRelayActive, bench.P().QueryCommand(name, 1));
    EXPECT_EQ(1u, bench.Sent("\rquery\r"));
    EXPECT_TRUE(bench.Logged("QueryCommand is hearing \"query\" -- a relay must be active"));

    bench.With<qsim::RadioModemDevice>([](qsim::RadioModemDevice& m) { m.Config().relayEcho = false; });
    // Clearing the transcript drops the first probe, so the count of 2 below is just the second
    // call's tries.
    bench.Runner().ClearTranscript();
    EXPECT_EQ(InstrumentFailure::kLastTrySilent, bench.P().QueryCommand(name, 1));
    EXPECT_EQ(2u, bench.Sent("\rquery\r"));
    EXPECT_TRUE(bench.Logged("QueryCommand didn't get any answers after 2 tries"));
}

// A mode of 0 is refused as a missing argument. After that, the progress hook stops the probe the
// second time it is called, after a single send.
TEST(QueryCommand, RefusedModeAndCancelledByTheHook) {
    KalenBench bench(MakeLogger({}));
    bench.Open(3);
    char text[64];
    EXPECT_EQ(InstrumentFailure::kMissingArgument, bench.P().QueryCommand(text, 0));
    LinkOptions o{};
    o.progressEnabled = true;
    ASSERT_EQ(InstrumentResult::Done(), bench.P().SetOptions(&o));
    // Set after SetOptions, because SetOptions also sets p.tries (the Configure test shows it
    // taking the serial count).
    bench.P().tries = 3;
    int calls = 0;
    bench.P().SetProgressHook(
        [](void* ctx, uint32_t, uint32_t, int phase) {
            // Every call during the probe reports phase 4.
            EXPECT_EQ(4, phase);
            // The first call returns true (1 < 2) and the second returns false (2 < 2), which
            // cancels the probe.
            return ++*static_cast<int*>(ctx) < 2;
        },
        &calls);
    EXPECT_EQ(InstrumentFailure::kCancelled, bench.P().QueryCommand(text, 1));
    EXPECT_EQ(2, calls);
    EXPECT_EQ(1u, bench.Sent("\rquery\r"));
    EXPECT_TRUE(bench.Logged("QueryCommand canceled by user"));
}

// The port is opened without logging in, so kind and firmware are set by hand. A record marked as
// new firmware is refused as out of range. The show answer fills name, version text, numeric
// version ("1.23" becomes 123), wake, rmode and resetCount.
TEST(ParseShowCommand, ReadsTheOldLoggersStatus) {
    qsim::OldLoggerConfig config;
    config.name = "OLDIE";
    config.version = "1.23";
    config.wake = 600;
    config.rmode = 2;
    config.resets = 7;
    KalenBench bench(std::make_unique<qsim::OldLoggerDevice>(config));
    bench.Open();
    KALEN_Protocol& p = bench.P();
    p.device.kind = kKindLumo;
    p.device.newFirmware = true;
    // A null id is allowed; only the device record is filled.
    EXPECT_EQ(InstrumentFailure::kOutOfRange, p.ParseShowCommand(nullptr));
    p.device.newFirmware = false;
    ASSERT_EQ(InstrumentResult::Done(), p.ParseShowCommand(nullptr));
    EXPECT_STREQ("OLDIE", p.device.instrumentName);
    EXPECT_STREQ("1.23", p.device.versionText);
    EXPECT_EQ(123, p.device.version);
    EXPECT_EQ(600, p.device.wake);
    EXPECT_EQ(2, p.device.rmode);
    EXPECT_EQ(7, p.resetCount);
    EXPECT_TRUE(bench.Logged("ParseShowCommand found OLDIE:1.23:2:600:7"));

    // Given a buffer, the name is also copied out for the caller.
    char id[9];
    EXPECT_EQ(InstrumentResult::Done(), p.ParseShowCommand(id));
    EXPECT_STREQ("OLDIE", id);
}

// Firmware 1.09 is refused as too old before anything is stored, so the values placed in wake and
// rmode beforehand survive.
TEST(ParseShowCommand, TooOldFirmwareLeavesTheRecord) {
    qsim::OldLoggerConfig config;
    config.version = "1.09";
    KalenBench bench(std::make_unique<qsim::OldLoggerDevice>(config));
    bench.Open();
    KALEN_Protocol& p = bench.P();
    p.device.kind = kKindLumo;
    p.device.wake = 1234;
    p.device.rmode = 9;
    EXPECT_EQ(InstrumentFailure::kTooOld, p.ParseShowCommand(nullptr));
    EXPECT_EQ(1234, p.device.wake);
    EXPECT_EQ(9, p.device.rmode);
}

// A version that is not numeric marks the identity as unknown: version and wake become -1 and the
// name is emptied. The whole log is printed if the fragment is missing.
TEST(ParseShowCommand, UnreadableAnswerClearsTheIdentity) {
    qsim::OldLoggerConfig config;
    config.version = "one";
    KalenBench bench(std::make_unique<qsim::OldLoggerDevice>(config));
    bench.Open();
    KALEN_Protocol& p = bench.P();
    p.device.kind = kKindLumo;
    EXPECT_EQ(InstrumentFailure::kUnexpectedAnswer, p.ParseShowCommand(nullptr));
    EXPECT_EQ(-1, p.device.version);
    EXPECT_EQ(-1, p.device.wake);
    EXPECT_STREQ("", p.device.instrumentName);
    EXPECT_TRUE(bench.Logged(" and 2 (")) << bench.Log();
}

}  // namespace
