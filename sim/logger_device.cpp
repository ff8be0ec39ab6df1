/*
 * Simulates a data logger's application on top of UpdatableInstrument. ApplicationBytes splits
 * incoming bytes into lines, or while asleep only counts carriage-return runs. Line applies the
 * radio login gate, the fault plan, canned answers and error or empty counters before Command.
 * Command runs login, logout, the data erase and firmware commands, then get through GetValue and
 * set by option word. Settings live in cfg_, and InfoErased resets them to LoggerConfig defaults
 * while keeping the hardware and firmware fields. A baud change is held in pendingBaud_ until the
 * next Tick, and the sleep timer runs from awakeSinceMs_.
 */
#include "sim/logger_device.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "sim/command_shell.h"

namespace qsim {

namespace {

// Offset between the logger clock, which GetValue and the set -d branch count from this constant's
// epoch, and Unix time. It is added before gmtime_r and subtracted after timegm.
constexpr long kUnix2000 = 946684800L;

// Indexed by the argument of "set -baud", which is range-checked 0..6 in Command. For example,
// "set -baud 3" gives 57600.
const long kBaudByCode[7] = {9600, 19200, 38400, 57600, 115200, 230400, 460800};

// The settings the logger keeps, for the end state.
const char* const kSettingWords[] = {"i",    "devid",  "report",  "depth", "lat",   "long",  "tz",
                                     "site", "sn",     "w",       "padc",  "ports", "trait", "r",
                                     "rch",  "rsch",   "data",    "build", "adc30", "adc15", "apn",
                                     "user", "passwd", "authkey", "host",  "ipport"};

std::string Int(long v) { return std::to_string(v); }

// Upper case with no prefix, so 26 gives "1A".
std::string Hex(long v) {
    char b[24];
    std::snprintf(b, sizeof b, "%lX", v);
    return b;
}

// Allows leading blanks (through strtol) and trailing blanks, but rejects any other trailing
// character. "12 " parses; "12x" and "" do not.
bool ParseLong(const std::string& s, long* v, int base = 10) {
    if (s.empty()) return false;
    char* end = nullptr;
    long x = std::strtol(s.c_str(), &end, base);
    while (end && *end == ' ') ++end;
    if (end == s.c_str() || *end) return false;
    *v = x;
    return true;
}

// Reads decimal numbers until the first text that is not a number. "1 2 x 3" gives {1, 2} and an
// empty string gives none, so a count check against the result catches junk.
std::vector<long> ParseNumbers(const std::string& s) {
    std::vector<long> out;
    const char* p = s.c_str();
    for (;;) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p) break;
        out.push_back(v);
        p = end;
    }
    return out;
}

// Zero prints as an empty string, so an unset position and one set to 0 read the same. 47.5 prints
// as "+47.50000".
std::string Position(double v) {
    if (v == 0) return "";
    char b[32];
    std::snprintf(b, sizeof b, "%+.5f", v);
    return b;
}

// The step name a command line counts under in the fault plan.
std::string StepName(const CommandWords& w) {
    // A command with word "set" and option "baud" counts as "kalen.set.baud"; one without an
    // option counts as "kalen." plus its word.
    std::string s = "kalen." + w.word;
    if (!w.option.empty()) s += "." + w.option;
    return s;
}

}  // namespace

// The radio adds 1 and the cellular modem adds 8, and the byte keeps the complement. With a radio
// only, that is ~1 & 0xFF = 254; with both, ~9 & 0xFF = 246. Sleep at start applies only over the
// radio.
LoggerDevice::LoggerDevice(LoggerConfig config)
    : UpdatableInstrument(config.kindWord, config.firmware),
      cfg_(std::move(config)),
      asleep_(cfg_.overRadio && cfg_.asleep) {
    int trait = (cfg_.radioFitted ? 1 : 0) | (cfg_.cellFitted ? 8 : 0);
    traitByte_ = ~trait & 0xFF;
    SetClock(cfg_.clock);
}

// Keeps cfg_.clock in step with the running clock.
void LoggerDevice::SetLoggerClock(long quarSeconds) {
    SetClock(quarSeconds);
    cfg_.clock = quarSeconds;
}

// Every field not copied here takes LoggerConfig's default, including baud, depth, site, position,
// radio channels, clock and the error and empty answer counters. The name becomes the kind word
// cut to 8 characters, and the serial is emptied.
void LoggerDevice::InfoErased() {
    LoggerConfig fresh;
    // what the hardware and the firmware decide, not the settings
    fresh.kindWord = cfg_.kindWord;
    fresh.version = cfg_.version;
    fresh.name = cfg_.kindWord.substr(0, 8);
    fresh.serial.clear();
    fresh.radioFitted = cfg_.radioFitted;
    fresh.cellFitted = cfg_.cellFitted;
    fresh.rver = cfg_.rver;
    fresh.records = cfg_.records;
    fresh.battery = cfg_.battery;
    fresh.overRadio = cfg_.overRadio;
    fresh.asleep = cfg_.asleep;
    fresh.wakeCrs = cfg_.wakeCrs;
    fresh.awakeMs = cfg_.awakeMs;
    fresh.echo = cfg_.echo;
    fresh.dataFlashFail = cfg_.dataFlashFail;
    fresh.corruptPost = cfg_.corruptPost;
    fresh.canned = cfg_.canned;
    fresh.firmware = cfg_.firmware;
    cfg_ = fresh;
    // Recomputed because a "set -trait" value was held only in traitByte_ and must not outlive the
    // erase.
    traitByte_ = ~((cfg_.radioFitted ? 1 : 0) | (cfg_.cellFitted ? 8 : 0)) & 0xFF;
}

// After the loader, the application starts at 9600, not logged in, with no partial line and no
// pending rate change. cfg_.clock takes the running clock. asleep_ is left as it was.
void LoggerDevice::ApplicationStarted() {
    cfg_.baud = 9600;
    cfg_.clock = Clock();
    pendingBaud_ = 0;
    line_.clear();
    loggedIn_ = false;
}

// Each value is formatted as "get" would return it, so "rch" without a radio reads "No Radio".
std::map<std::string, std::string> LoggerDevice::SettingsNow() const {
    std::map<std::string, std::string> out;
    for (const char* word : kSettingWords) out[word] = GetValue(word);
    return out;
}

void LoggerDevice::Tick() {
    // Zero means the timer is not set yet; the first Tick starts the awake period.
    if (awakeSinceMs_ == 0) awakeSinceMs_ = Now();
    // The switch waits for a Tick so that the "OK" from "set -baud" goes out at the old rate
    // first.
    if (pendingBaud_) {
        // the "OK" has gone out at the old rate; now the logger switches
        cfg_.baud = pendingBaud_;
        SetLineRate(pendingBaud_);
        pendingBaud_ = 0;
        Note("baud " + Int(cfg_.baud));
    }
    // Only a logger reached over the radio that is awake and not logged in goes back to sleep,
    // once awakeMs has passed since it woke.
    if (cfg_.overRadio && !asleep_ && !loggedIn_ &&
        Now() - awakeSinceMs_ > static_cast<uint64_t>(cfg_.awakeMs)) {
        asleep_ = true;
        Note("asleep again");
    }
    UpdatableInstrument::Tick();
}

void LoggerDevice::ApplicationBytes(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        // With wakeCrs 3, "\r\r\r" wakes the logger, but "\r\rx\r" does not, because the 'x'
        // resets the run. The waking carriage returns are not taken as lines.
        if (asleep_) {
            // asleep the radio only notices a train of carriage returns
            if (c == '\r') {
                ++crsHeard_;
                if (++crRun_ >= cfg_.wakeCrs) {
                    asleep_ = false;
                    awakeSinceMs_ = Now();
                    crRun_ = 0;
                    Note("woke up after " + Int(cfg_.wakeCrs) + " carriage returns");
                }
            } else {
                crRun_ = 0;
            }
            continue;
        }
        if (c == '\r') ++crsHeard_;
        if (c == '\n') continue;
        // A carriage return ends the line. Bytes beyond 256 are dropped silently and the truncated
        // line is still run.
        if (c == '\r') {
            std::string line;
            line.swap(line_);
            Line(line);
        } else if (line_.size() < 256) {
            line_.push_back(c);
        }
    }
}

void LoggerDevice::Answer(const std::string& body) { Emit(Prompted("\r" + body)); }

// Checked in this order: blank line, silent step, refused step, forgotten set, echo, radio login
// gate, canned answer, error counter, empty counter, then Command. A fault hides the echo.
void LoggerDevice::Line(const std::string& line) {
    if (line.empty()) {
        // a blank line gets the prompt, except in the radio's query mode
        if (!cfg_.overRadio || loggedIn_) Emit("\r>");
        return;
    }
    CommandWords w = SplitCommand(line);
    if (Faults().Silent(StepName(w))) {
        Note("silent: " + line);
        return;
    }
    if (Faults().Refuses(StepName(w))) {
        Note("refused: " + line);
        Answer("ERROR");
        return;
    }
    // Only a set with an argument can be forgotten: the logger answers OK but keeps the old value.
    if (w.word == "set" && !w.argument.empty() && Faults().Forgets(StepName(w))) {
        Note("confirmed but kept the old value: " + line);
        Answer("OK");
        return;
    }
    if (cfg_.echo) Emit(line + "\r");
    // Before the radio login, only "query" and a plain "login" whose argument is empty or the
    // current name get any reply. Every other line is ignored silently, canned answers included.
    if (cfg_.overRadio && !loggedIn_) {
        if (w.word == "query") {
            Note("query answered");
            Emit(cfg_.name + "\r");
        } else if (w.word == "login" && w.option.empty() && (w.argument.empty() || w.argument == cfg_.name)) {
            loggedIn_ = true;
            Note("logged in over the radio");
            Emit("\r>");
        }
        return;
    }
    // Matches the whole line exactly, before the error and empty counters are used.
    auto canned = cfg_.canned.find(line);
    if (canned != cfg_.canned.end()) {
        Emit(canned->second);
        return;
    }
    // Each matching command uses up one unit. The error counter is used up before the empty
    // counter is touched.
    if (cfg_.errorAnswers > 0) {
        --cfg_.errorAnswers;
        Answer("ERROR");
        return;
    }
    if (cfg_.emptyAnswers > 0) {
        --cfg_.emptyAnswers;
        Emit("\r\r>");
        return;
    }
    Command(line);
}

// Serves both "get" and SettingsNow, and an unknown word gives "Unsupported". For adc30 and adc15,
// ten stored values 1..10 give "1 2 3 4 5 6 7 8 9 10 55", the last number being the sum modulo
// 256. The three radio words add "OK\r" in front when a radio is fitted.
std::string LoggerDevice::GetValue(const std::string& o) const {
    if (o == "ver") return cfg_.kindWord + " " + cfg_.version;
    if (o == "batt") return Int(cfg_.battery);
    if (o == "i") return cfg_.name;
    if (o == "devid") return cfg_.deviceId;
    if (o == "report") return Int(cfg_.reportMode);
    if (o == "depth" || o == "ports") {
        const int* d = o == "depth" ? cfg_.depth : cfg_.ports;
        return Int(d[0]) + " " + Int(d[1]) + " " + Int(d[2]) + " " + Int(d[3]) + " " + Int(d[4]);
    }
    if (o == "lat") return Position(cfg_.latitude);
    if (o == "long") return Position(cfg_.longitude);
    if (o == "tz") return Int(cfg_.timeZone);
    if (o == "site") return cfg_.site;
    if (o == "sn") return cfg_.serial;
    if (o == "w") return Int(cfg_.wake);
    if (o == "padc") return Int(cfg_.padc);
    if (o == "trait") return Int(traitByte_);
    if (o == "r") return Int(cfg_.rmode);
    if (o == "rver" || o == "rch" || o == "rsch") {
        if (!cfg_.radioFitted) return "No Radio";
        std::string value = o == "rver" ? cfg_.rver : Hex(o == "rch" ? cfg_.rch : cfg_.rsch);
        return "OK\r" + value;
    }
    if (o == "data") return Int(cfg_.dataParameter);
    if (o == "build") return cfg_.build;
    if (o == "adc30" || o == "adc15") {
        const int* c = o == "adc30" ? cfg_.adc30 : cfg_.adc15;
        std::string s;
        int sum = 0;
        for (int i = 0; i < 10; ++i) {
            s += Int(c[i]) + " ";
            sum += c[i];
        }
        return s + Int(sum % 256);
    }
    if (o == "apn") return cfg_.apn;
    if (o == "user") return cfg_.apnUser;
    if (o == "passwd") return cfg_.apnPassword;
    if (o == "authkey") return cfg_.authKey;
    if (o == "host") return cfg_.host;
    if (o == "ipport") return Int(cfg_.ipPort);
    if (o == "sec") return Int(Clock());
    if (o == "t") {
        // The logger clock counts seconds from kUnix2000's epoch and is shown in UTC.
        time_t t = static_cast<time_t>(Clock()) + kUnix2000;
        tm f{};
        gmtime_r(&t, &f);
        char b[64];
        std::snprintf(b, sizeof b, "Date\\Time: %04d-%02d-%02d %02d:%02d:%02d", f.tm_year + 1900,
                      f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
        return b;
    }
    return "Unsupported";
}

void LoggerDevice::Command(const std::string& line) {
    CommandWords w = SplitCommand(line);
    const std::string& o = w.option;
    const std::string& a = w.argument;
    long v = 0;
    auto ok = [&] { Answer("OK"); };

    // Reached only once Line has let the command through, so login just gives the prompt.
    if (w.word == "login") {
        Emit("\r>");
        return;
    }
    // Over the radio, logout ends the session and puts the logger to sleep without a reply; it
    // must then be woken by carriage returns again.
    if (w.word == "logout") {
        if (cfg_.overRadio) {
            loggedIn_ = false;
            asleep_ = true;
            Note("logged out, asleep");
        } else {
            Emit("\r>");
        }
        return;
    }
    // The data memory is erased only when dataFlashFail is unset; otherwise records stay and a
    // failure is reported.
    if (w.word == "yes") {
        if (cfg_.dataFlashFail) {
            Answer("DataFlash FAIL");
            return;
        }
        cfg_.records = 0;
        NoteDataErased();
        Note("data erased");
        ok();
        return;
    }
    // FirmwareCommand is tried before get and set; it returns true when it took the command.
    if (FirmwareCommand(w)) return;
    if (w.word == "get") return Answer(GetValue(o));
    if (w.word == "set") {
        Note("set -" + o + " " + a);
        if (o == "baud") {
            // Only the codes 0..6 are accepted. The reply is emitted directly and the rate changes
            // at the next Tick.
            if (!ParseLong(a, &v) || v < 0 || v > 6) return Answer("ERROR");
            pendingBaud_ = kBaudByCode[v];
            Emit("\rOK\r");
            return;
        }
        if (o == "i") {
            // The name must be 1 to 8 characters. The other text settings below are cut silently
            // to their length instead.
            if (a.empty() || a.size() > 8) return Answer("ERROR");
            cfg_.name = a;
            return ok();
        }
        if (o == "devid") {
            cfg_.deviceId = a.substr(0, 8);
            return ok();
        }
        if (o == "site") {
            cfg_.site = a.substr(0, 25);
            return ok();
        }
        if (o == "sn") {
            cfg_.serial = a.substr(0, 15);
            return ok();
        }
        if (o == "build") {
            cfg_.build = a.substr(0, 16);
            return ok();
        }
        if (o == "apn") {
            cfg_.apn = a.substr(0, 35);
            return ok();
        }
        if (o == "user") {
            cfg_.apnUser = a.substr(0, 35);
            return ok();
        }
        if (o == "passwd") {
            cfg_.apnPassword = a.substr(0, 35);
            return ok();
        }
        if (o == "authkey") {
            cfg_.authKey = a.substr(0, 32);
            return ok();
        }
        if (o == "host") {
            cfg_.host = a.substr(0, 63);
            return ok();
        }
        if (o == "lat" || o == "long") {
            double d = 0;
            // An empty argument sets 0, which GetValue then shows as an empty string.
            if (!a.empty()) {
                char* end = nullptr;
                d = std::strtod(a.c_str(), &end);
                if (end == a.c_str()) return Answer("ERROR");
            }
            (o == "lat" ? cfg_.latitude : cfg_.longitude) = d;
            return ok();
        }
        if (o == "depth" || o == "ports") {
            std::vector<long> n = ParseNumbers(a);
            if (n.size() != 5) return Answer("ERROR");
            int* d = o == "depth" ? cfg_.depth : cfg_.ports;
            for (int i = 0; i < 5; ++i) d[i] = static_cast<int>(n[i]);
            return ok();
        }
        if (o == "adc30" || o == "adc15") {
            std::vector<long> n = ParseNumbers(a);
            // Ten values and a checksum: "1 2 3 4 5 6 7 8 9 10 55" is accepted, and the same with
            // a last value of 54 is refused.
            if (n.size() != 11) return Answer("ERROR");
            long sum = 0;
            for (int i = 0; i < 10; ++i) sum += n[i];
            if (sum % 256 != n[10]) return Answer("ERROR");
            int* c = o == "adc30" ? cfg_.adc30 : cfg_.adc15;
            for (int i = 0; i < 10; ++i) c[i] = static_cast<int>(n[i]);
            return ok();
        }
        if (o == "rch" || o == "rsch") {
            if (!cfg_.radioFitted) return Answer("No Radio");
            // The channel is read as hex, so "1A" sets 26, and GetValue shows it as "1A" again.
            if (!ParseLong(a, &v, 16)) return Answer("ERROR");
            (o == "rch" ? cfg_.rch : cfg_.rsch) = static_cast<int>(v);
            // the old Lumo relays its radio's own "OK" as well
            return Answer(cfg_.kindWord == "LUMO" ? "OK\r\rOK" : "OK");
        }
        if (o == "t") {
            int h = 0, m = 0, s = 0;
            if (std::sscanf(a.c_str(), "%d:%d:%d", &h, &m, &s) != 3) return Answer("ERROR");
            // Keeps the current day and replaces the time of day. With a clock of 90000 (day 1),
            // "set -t 02:00:00" gives 86400 + 7200 = 93600.
            long day = Clock() / 86400;
            SetLoggerClock(day * 86400 + h * 3600L + m * 60L + s);
            return ok();
        }
        if (o == "d") {
            int y = 0, mo = 0, d = 0;
            if (std::sscanf(a.c_str(), "%d-%d-%d", &y, &mo, &d) != 3) return Answer("ERROR");
            tm f{};
            f.tm_year = y - 1900;
            f.tm_mon = mo - 1;
            f.tm_mday = d;
            // Keeps the time of day and replaces the day, counted from kUnix2000's epoch in UTC
            // through timegm.
            long days = static_cast<long>((timegm(&f) - kUnix2000) / 86400);
            SetLoggerClock(days * 86400 + Clock() % 86400);
            return ok();
        }
        // The argument is parsed before the option is looked at, so an unknown option with a
        // non-numeric argument gets "ERROR" rather than "Unsupported".
        if (!ParseLong(a, &v)) return Answer("ERROR");
        if (o == "report") {
            cfg_.reportMode = static_cast<int>(v);
            return ok();
        }
        if (o == "tz") {
            cfg_.timeZone = static_cast<int>(v);
            return ok();
        }
        if (o == "w") {
            cfg_.wake = static_cast<int>(v);
            return ok();
        }
        if (o == "padc") {
            cfg_.padc = static_cast<int>(v);
            return ok();
        }
        if (o == "trait") {
            // Only the low byte is kept, and InfoErased recomputes it from the fitted modems.
            traitByte_ = static_cast<int>(v & 0xFF);
            return ok();
        }
        if (o == "r") {
            cfg_.rmode = static_cast<int>(v);
            return ok();
        }
        if (o == "data") {
            cfg_.dataParameter = static_cast<int>(v);
            return ok();
        }
        if (o == "ipport") {
            cfg_.ipPort = static_cast<int>(v);
            return ok();
        }
        if (o == "sec") {
            SetLoggerClock(v);
            return ok();
        }
        return Answer("Unsupported");
    }
    Answer("Unsupported");
}

namespace {

// Fails unless the text holds exactly n numbers; out is written only on success.
bool ParseInts(const std::string& text, int* out, int n) {
    std::vector<long> v = ParseNumbers(text);
    if (static_cast<int>(v.size()) != n) return false;
    for (int i = 0; i < n; ++i) out[i] = static_cast<int>(v[i]);
    return true;
}

// A logger started by the tool has measurements to lose.
constexpr long kToolRecords = 1000;

// Builds a LoggerConfig from the command-line options, with LoggerConfig's own defaults where an
// option is absent. The name defaults to the kind word and records to kToolRecords. A radio counts
// as fitted unless "no-radio" is given, and the logger starts asleep unless "awake" is given; that
// flag only matters with "over-radio". Checks run in order (firmware, depth, version, name), and
// the first failure returns null with its message in error.
std::unique_ptr<Device> MakeLogger(const Options& o, std::string& error) {
    LoggerConfig c;
    c.kindWord = o.Get("kind", c.kindWord);
    c.version = o.Get("version", c.version);
    c.name = o.Get("name", c.kindWord);
    c.serial = o.Get("serial", c.serial);
    c.site = o.Get("site", c.site);
    c.wake = static_cast<int>(o.GetInt("wake", c.wake));
    c.radioFitted = !o.Has("no-radio");
    c.cellFitted = o.Has("cell");
    c.rch = static_cast<int>(o.GetInt("rch", c.rch));
    c.rsch = static_cast<int>(o.GetInt("rsch", c.rsch));
    c.records = o.GetInt("records", kToolRecords);
    c.overRadio = o.Has("over-radio");
    c.asleep = !o.Has("awake");
    c.echo = o.Has("echo");
    c.errorAnswers = static_cast<int>(o.GetInt("error-answers", 0));
    c.emptyAnswers = static_cast<int>(o.GetInt("empty-answers", 0));
    c.dataFlashFail = o.Has("dataflash-fail");
    c.battery = static_cast<int>(o.GetInt("battery", c.battery));
    c.corruptPost = o.Has("corrupt-post");
    if (!FirmwareFromOptions(o, c.firmware, error)) return nullptr;
    if (o.Has("depth") && !ParseInts(o.Get("depth"), c.depth, 5)) {
        error = "--depth wants five numbers in one argument";
        return nullptr;
    }
    // Only the presence of a '.' is checked, so "2.04" and "x.y" both pass.
    if (c.version.find('.') == std::string::npos) {
        error = "--version wants major.minor, e.g. 2.04";
        return nullptr;
    }
    if (c.name.empty() || c.name.size() > 8) {
        error = "--name wants 1 to 8 characters";
        return nullptr;
    }
    return WithExpectedImage(std::make_unique<LoggerDevice>(c), error);
}

std::vector<OptionInfo> LoggerOptions() {
    std::vector<OptionInfo> options = {
        {"kind", "WORD",
         "kind word in the version answer: LUMO LUMOZ VT LUMOK CIRRO MRL ... (default LUMOZ)"},
        {"version", "X.YY", "firmware version (default 2.04)"},
        {"name", "NAME", "instrument name (default the kind word)"},
        {"serial", "TEXT", "serial number"},
        {"site", "TEXT", "site name"},
        {"wake", "N", "measurement interval"},
        {"depth", "\"A B C D E\"", "port depths"},
        {"no-radio", "", "no radio modem fitted"},
        {"cell", "", "a cellular modem is fitted"},
        {"rch", "N", "radio channel"},
        {"rsch", "N", "radio sub-channel"},
        {"records", "N", "measurements in the data memory (default 1000)"},
        {"over-radio", "", "reached over the radio (put a tk9 modem in front)"},
        {"awake", "", "over the radio: awake at start instead of asleep"},
        {"echo", "", "fault: echo every command line"},
        {"error-answers", "N", "fault: answer the next N commands with ERROR"},
        {"empty-answers", "N", "fault: answer the next N commands with an empty line"},
        {"dataflash-fail", "", "fault: the data memory reports a failure on erase"},
        {"battery", "N", "battery level in percent (default 87)"},
    };
    // The shared firmware options come after the logger's own, in the order FirmwareOptions gives.
    for (const OptionInfo& f : FirmwareOptions()) options.push_back(f);
    return options;
}

// A global object constructed at static initialisation that hands the kind name "logger", its
// description, LoggerOptions() and MakeLogger to KindRegistrar.
KindRegistrar loggerKind({"logger", "a data logger of the new command set, with its loader", LoggerOptions(),
                          MakeLogger});

}  // namespace

}  // namespace qsim
