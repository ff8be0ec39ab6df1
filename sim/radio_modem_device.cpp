/*
 * Simulates a radio modem placed between the host and a logger. In data mode bytes pass down and
 * the logger's answers come back, but only while the modem's channel and subchannel equal the
 * logger's rch and rsch. Three '+' in a row switch to command mode, where AT lines ending in CR
 * read or set the channels; ATCN returns to data mode. Receive splits the stream, AtLine answers
 * commands, InReach decides whether traffic crosses. MakeModem builds the device from options and
 * is registered under the kind "tk9".
 */
#include "sim/radio_modem_device.h"

#include <cstdio>
#include <cstdlib>

#include "sim/logger_device.h"

namespace qsim {

namespace {

// Uppercase hexadecimal without prefix, e.g. 26 gives "1A".
std::string Hex(long v) {
    char b[24];
    std::snprintf(b, sizeof b, "%lX", v);
    return b;
}

// The whole string must parse: "1A" gives 26, "1G" fails because end stops at 'G'.
bool ParseHex(const std::string& s, long* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    long x = std::strtol(s.c_str(), &end, 16);
    if (*end) return false;
    *v = x;
    return true;
}

}  // namespace

RadioModemDevice::RadioModemDevice(RadioModemConfig config) : cfg_(std::move(config)) {}

// When the next device is not a LoggerDevice, or there is none, everything is in reach.
bool RadioModemDevice::InReach() {
    auto* logger = dynamic_cast<LoggerDevice*>(Downstream());
    if (!logger) return true;
    return logger->Config().rch == cfg_.channel && logger->Config().rsch == cfg_.subchannel;
}

void RadioModemDevice::Forward(const char* data, size_t n) {
    // The echo is sent before the reach check, so it comes back even when the logger is out of
    // reach.
    if (cfg_.relayEcho) Emit(data, n);
    if (InReach()) SendDown(data, n);
}

void RadioModemDevice::FromDownstream(const char* data, size_t n) {
    // Logger output is dropped while in command mode or out of reach.
    if (!commandMode_ && InReach()) Emit(data, n);
}

void RadioModemDevice::Receive(const char* data, size_t n) {
    std::string pass;  // data-mode bytes go on in one piece
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (commandMode_) {
            // LF is ignored and CR ends a line; empty lines are ignored, and characters past 64
            // are dropped.
            if (c == '\n') continue;
            if (c == '\r') {
                std::string line;
                line.swap(line_);
                if (!line.empty()) AtLine(line);
            } else if (line_.size() < 64) {
                line_.push_back(c);
            }
            continue;
        }
        // pluses_ persists across calls, so "+" then "++" in separate calls still counts. Example:
        // "a+++b" forwards "a", enters command mode, and 'b' begins a command line.
        if (c == '+') {
            if (++pluses_ == 3) {
                pluses_ = 0;
                // The silenced sequence is swallowed and the modem stays in data mode.
                if (Faults().Silent("tk9.+++")) {
                    Note("silent: +++");
                    continue;
                }
                // Bytes before the "+++" are forwarded now, because the final Forward is skipped
                // once command mode is on.
                Forward(pass.data(), pass.size());
                pass.clear();
                commandMode_ = true;
                line_.clear();
                Note("command mode");
                Emit("OK\r");
            }
            continue;
        }
        // Fewer than three pluses followed by another byte are passed on as data: "a++b" forwards
        // "a++b". Pluses at the end of a call wait for the next byte.
        if (pluses_ > 0) {
            pass.append(static_cast<size_t>(pluses_), '+');
            pluses_ = 0;
        }
        pass.push_back(c);
    }
    if (!commandMode_ && !pass.empty()) Forward(pass.data(), pass.size());
}

void RadioModemDevice::AtLine(const std::string& line) {
    // The command is the first four characters, matched exactly; e.g. "ATHP1A" sets the channel to
    // 26, while "ATHP" alone answers it in hex.
    std::string cmd = line.substr(0, 4);
    // The silence key uses any four-character prefix, even one that is not a known command.
    if (Faults().Silent("tk9." + cmd)) {
        Note("silent: " + line);
        return;
    }
    std::string arg = line.size() > 4 ? line.substr(4) : "";
    long v = 0;
    if (cmd == "ATHP" || cmd == "ATDT") {
        int& field = cmd == "ATHP" ? cfg_.channel : cfg_.subchannel;
        if (arg.empty()) {
            Emit(Hex(field) + "\r");
        } else if (ParseHex(arg, &v)) {
            field = static_cast<int>(v);
            Note(cmd + " " + std::to_string(field));
            Emit("OK\r");
        } else {
            Emit("ERROR\r");
        }
    } else if (cmd == "ATVR" && arg.empty()) {
        Emit(cfg_.version + "\r");
    } else if (cmd == "ATWR" && arg.empty()) {
        // Only counted; no setting is saved anywhere by this code.
        ++stores_;
        Note("configuration stored");
        Emit("OK\r");
    } else if (cmd == "ATCN" && arg.empty()) {
        commandMode_ = false;
        Note("data mode");
        Emit("OK\r");
    } else {
        Emit("ERROR\r");
    }
}

namespace {

std::unique_ptr<Device> MakeModem(const Options& o, std::string& error) {
    RadioModemConfig c;
    c.channel = static_cast<int>(o.GetInt("channel", c.channel));
    c.subchannel = static_cast<int>(o.GetInt("subchannel", c.subchannel));
    c.relayEcho = o.Has("relay-echo");
    // Negative channel numbers are refused before the device is built.
    if (c.channel < 0 || c.subchannel < 0) {
        error = "--channel and --subchannel want numbers of 0 or more";
        return nullptr;
    }
    return std::make_unique<RadioModemDevice>(c);
}

const std::vector<OptionInfo> kModemOptions = {
    {"channel", "N", "the modem's channel (default 0)"},
    {"subchannel", "N", "the modem's sub-channel (default 0)"},
    {"relay-echo", "", "fault: a relay sends every byte back"},
};

KindRegistrar modemKind({"tk9", "a host radio modem; chain a logger --over-radio behind it", kModemOptions,
                         MakeModem});

}  // namespace

}  // namespace qsim
