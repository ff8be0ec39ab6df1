/*
 * Simulates a bench instrument's application side on the serial line. Bytes are assembled into
 * lines, and each line passes through a fixed chain: silent fault, blank-line prompt, firmware
 * commands, service-login lock, refusal fault, forgotten-set fault, the settings store, and
 * finally the instrument's own commands. The starting settings come from BenchSettingsFor by kind
 * word. The registrar at the end builds a configured instance from command-line options.
 */
#include "sim/bench_instrument_device.h"

#include <cstdlib>

namespace qsim {

// Every kind starts from the common set of values. SSIXOPT also satisfies the SSIX test, so it
// gets the SSIX changes plus its own extra words and cal flag. SND discards the common set and
// assigns a whole new map, so none of the earlier values survive for it.
SettingsStore BenchSettingsFor(const std::string& kindWord) {
    SettingsStore s;
    s.values = {{"sn", "BX-1001"},
                {"i", "BENCH1"},
                {"lang", "1"},
                {"contr", "12"},
                {"units", "2"},
                {"config", "c 1 4 7"},
                {"fvals", "1.5 2.5 3.5"},
                {"uvals", "0.1 0.2"},
                {"adc", "A5"},
                {"sample", "10 s"},
                {"usage", "lab"},
                {"int", "30"},
                {"adccal", "1024 12"},
                {"loc", "Bench 4, room 2"},
                {"x", "CH7"},
                {"ext", "E2"},
                {"tadj", "0.05 -0.02"},
                {"hadj", "1.01"},
                {"tau", "45"}};
    if (kindWord == "SSIX" || kindWord == "SSIXOPT") {
        s.values["pvuser"] = "pv 3 4";
        s.values.erase("uvals");
        s.hasRecords = true;
        s.users = {"AAAA", "BBBB"};
        s.eqns = {"Depth_mm 0.1*x", "Area`mm pi*r^2"};
    }
    if (kindWord == "SSIXOPT") {
        for (const char* w : {"p0", "p3", "p5", "lwidth", "ltemp", "current", "p1"})
            s.values[w] = std::string(w) + " 1.25";
        s.hasCal = true;
    }
    if (kindWord == "ISX") {
        s.values["p"] = "p 9 8";
        s.values["pv"] = "pv 7 6";
        s.values["c76"] = "pref 5";
        s.hasRecords = true;
        s.users = {"CCCC"};
    }
    if (kindWord == "SND") {
        s.values = {
            {"sn", "SN04417"}, {"i", "SENDRA"}, {"contr", "9"}, {"adc15", "15 1 2 3"}, {"adc30", "30 4 5 6"}};
        s.hasCal = true;
        s.cal[0] = "cal zero";
        s.cal[1] = "cal one";
    }
    return s;
}

// The device clock starts at the configured value; only "set -sec" in OwnCommand changes it later.
BenchInstrument::BenchInstrument(BenchConfig config)
    : UpdatableInstrument(config.kindWord, config.firmware), cfg_(std::move(config)) {
    SetClock(cfg_.clock);
}

// Each application start logs the host out and drops any half-assembled line, so a session must
// log in again after a restart.
void BenchInstrument::ApplicationStarted() {
    loggedIn_ = false;
    lines_.Clear();
}

// A command runs only once LineAssembler reports a complete line. A line too long for it is
// answered with ERROR instead of being executed.
void BenchInstrument::ApplicationBytes(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        LineAssembler::Event e = lines_.Feed(data[i]);
        if (e == LineAssembler::Event::Line)
            CommandLine(lines_.Text());
        else if (e == LineAssembler::Event::Overflow)
            Emit(Answer("ERROR"));
    }
}

// Locks only kinds configured with loginLocks while logged out. "get -ver" and "get -batt" stay
// open; every other get, and set, reset and yes, is locked. Words such as login, logout and ping
// always pass, so logging in stays possible.
bool BenchInstrument::Locked(const CommandWords& w) const {
    if (!cfg_.loginLocks || loggedIn_) return false;
    bool open = w.word == "get" && (w.option == "ver" || w.option == "batt");
    return !open && (w.word == "get" || w.word == "set" || w.word == "reset" || w.word == "yes");
}

namespace {

// The fault step of a command line: "bench.get.sn"; a cal slot's carries
// its number too ("bench.get.cal.2"), so one slot can be singled out.
std::string StepOf(const CommandWords& w) {
    // For the cal option, the leading digits of the argument become part of the step. "get cal 2x"
    // gives digits 1 and step "bench.get.cal.2". An all-digit argument gives npos, so the whole
    // argument is used. A leading non-digit gives 0, so no suffix is added.
    std::string step = "bench." + w.word + (w.option.empty() ? "" : "." + w.option);
    if (w.option == "cal") {
        const size_t digits = w.argument.find_first_not_of("0123456789");
        if (digits != 0) step += "." + w.argument.substr(0, digits);
    }
    return step;
}

}  // namespace

// The order of checks decides which answer wins. Firmware commands come before the lock, so they
// work without the login. Faults apply only to lines that got past the lock. The settings store is
// consulted before OwnCommand, so a word it handles never reaches the built-in answers.
void BenchInstrument::CommandLine(const std::string& line) {
    CommandWords w = SplitCommand(line);
    const std::string step = StepOf(w);
    if (Faults().Silent(step)) {
        Note("silent at \"" + line + "\"");
        return;
    }
    // Blank lines are not noted, only answered with the prompt below.
    if (!w.word.empty()) Note("line " + line);
    std::string body;
    // The bare prompt is emitted as is, not wrapped by Answer.
    if (w.word.empty()) {
        Emit("\r>");
        return;
    }
    if (FirmwareCommand(w)) return;
    if (Locked(w)) {
        Note("locked until the service login");
        Emit(Answer("ERROR"));
        return;
    }
    if (Faults().Refuses(step)) {
        Note("refused \"" + line + "\"");
        Emit(Answer("ERROR"));
        return;
    }
    // A forgotten set still answers OK but leaves the stored value unchanged.
    if (w.word == "set" && Faults().Forgets("bench.set." + w.option)) {
        Note("confirmed but kept the old value at \"" + line + "\"");
        Emit(Answer("OK"));
        return;
    }
    if (cfg_.settings.Handle(w, &body)) {
        Emit(Answer(body));
        return;
    }
    Emit(Answer(OwnCommand(w)));
}

// A set counts only with a non-empty argument; "set -sec" without one falls through to
// "Unsupported". Numbers are read with strtol, so a non-numeric argument stores 0. A wrong service
// code also logs out. Unknown get or set words answer "Unsupported"; any other word answers
// "ERROR".
std::string BenchInstrument::OwnCommand(const CommandWords& w) {
    const bool get = w.word == "get";
    const bool set = w.word == "set" && !w.argument.empty();
    if (get && w.option == "ver") return cfg_.kindWord + " " + cfg_.version;
    if (get && w.option == "batt") return std::to_string(cfg_.battery);
    if (get && w.option == "sec") return std::to_string(Clock());
    if (get && w.option == "act") return std::to_string(cfg_.actuator);
    if (w.word == "ping" && w.option == "stat") return std::to_string(cfg_.runningTest);
    // Erasing clears the record count unless the data-memory fault is configured, in which case
    // the failure text is returned and the records stay.
    if (w.word == "yes") {
        if (cfg_.dataFlashFail) return "DataFlash FAIL";
        cfg_.records = 0;
        NoteDataErased();
        Note("data erased");
        return "OK";
    }
    if (set && w.option == "sec") {
        cfg_.clock = std::strtol(w.argument.c_str(), nullptr, 10);
        SetClock(cfg_.clock);
        return "OK";
    }
    if (set && w.option == "act") {
        cfg_.actuator = static_cast<int>(std::strtol(w.argument.c_str(), nullptr, 10));
        Note("actuator " + std::to_string(cfg_.actuator));
        return "OK";
    }
    if (w.word == "set" && w.option == "sensor") return "OK";
    if (w.word == "login") {
        loggedIn_ = w.option.empty() && w.argument == kServiceCode;
        Note(loggedIn_ ? "logged in with the service code" : "login refused");
        return loggedIn_ ? "OK" : "ERROR";
    }
    if (w.word == "logout") {
        loggedIn_ = false;
        return "OK";
    }
    return get || w.word == "set" ? "Unsupported" : "ERROR";
}

namespace {

// Help entries for the bench-specific options; the firmware options follow them in BenchOptions.
const std::vector<OptionInfo> kBenchOptions = {
    {"bench-kind", "WORD", "kind word answered to \"get -ver\" (default SSIX)"},
    {"bench-version", "X.YY", "firmware version (default 2.05)"},
    {"battery", "N", "battery level in percent (default 64)"},
    {"blank", "", "start with the settings an erased information memory leaves"},
    {"test-running", "N", "\"ping -stat\" reports test N running (default -1: none)"},
    {"dataflash-fail", "", "fault: the data memory reports a failure on erase"},
    {"login-open", "", "settings open without the service login even for kinds that need it"},
    {"bench-value", "WORD=TEXT", "the setting \"get -WORD\" answers holds TEXT (e.g. config=...)"},
};

// The firmware options are appended after the bench ones.
std::vector<OptionInfo> BenchOptions() {
    std::vector<OptionInfo> options = kBenchOptions;
    for (const OptionInfo& f : FirmwareOptions()) options.push_back(f);
    return options;
}

// The factory returns nullptr with error set when the version has no dot, when the bench-value
// option has no '=' or starts with one, or when the firmware options fail. "--bench-value config=c
// 2" stores "c 2" under "config" after any blank reset, so it overrides both the kind defaults and
// the blank state.
KindRegistrar benchKind({"bench",
                         "a bench instrument with get/set settings, cal slots and records, and its loader",
                         BenchOptions(), [](const Options& o, std::string& error) -> std::unique_ptr<Device> {
                             BenchConfig c;
                             c.kindWord = o.Get("bench-kind", c.kindWord);
                             c.version = o.Get("bench-version", c.version);
                             c.battery = static_cast<int>(o.GetInt("battery", c.battery));
                             if (c.version.find('.') == std::string::npos) {
                                 error = "--bench-version wants major.minor, e.g. 2.05";
                                 return nullptr;
                             }
                             c.settings = BenchSettingsFor(c.kindWord);
                             if (o.Has("blank")) c.settings.Reset();
                             const std::string value = o.Get("bench-value");
                             if (!value.empty()) {
                                 const size_t eq = value.find('=');
                                 if (eq == 0 || eq == std::string::npos) {
                                     error = "--bench-value wants WORD=TEXT";
                                     return nullptr;
                                 }
                                 c.settings.values[value.substr(0, eq)] = value.substr(eq + 1);
                             }
                             if (o.Has("corrupt-post")) c.postAnswer = "Code Corrupt!";
                             c.runningTest = static_cast<int>(o.GetInt("test-running", c.runningTest));
                             c.dataFlashFail = o.Has("dataflash-fail");
                             // The login lock follows the kind's table row unless the login-open
                             // option is given.
                             c.loginLocks = InstrumentRowFor(c.kindWord).serviceLogin && !o.Has("login-open");
                             if (!FirmwareFromOptions(o, c.firmware, error)) return nullptr;
                             return WithExpectedImage(std::make_unique<BenchInstrument>(c), error);
                         }});

}  // namespace

}  // namespace qsim
