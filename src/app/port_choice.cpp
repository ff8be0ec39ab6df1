/*
 * Finds the serial port a device answers on and, when that is not clear, lets the user choose one.
 * ProbePorts asks every listed port at the same time, one thread each; ProbePort tries a single
 * connection at 9600 and skips ports another program holds. TheAnsweringPort settles only when
 * exactly one port answered. Otherwise ChooseProbedPort prints a numbered list and asks up to
 * three times, or, without a reader, returns a refusal that points to --port. ChosenPort turns an
 * answer, either a list number or a port name, into an index.
 */
#include "app/port_choice.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "image/catalogue.h"
#include "instrument/instrument_record.h"
#include "instrument/kalen_protocol.h"

namespace app {

namespace {

constexpr int8_t kBaud9600 = 2;  // baudTable index: the rate every device starts at

// What the version answer names: the catalogue's name, else the kind's.
std::string WhoAnswered(const KALEN_Protocol& link) {
    // The parsed version reply is used only when it succeeds with a nonzero type and a name;
    // otherwise the kind name is used, and last "a device", which Article leaves unchanged.
    DeviceInfo info{};
    if (ParseVersionReply(link.device.versionText, &info) > 0 && info.type != 0 && info.name[0] != '\0')
        return info.name;
    if (link.device.kindName[0] != '\0') return link.device.kindName;
    return "a device";
}

// Strips spaces, tabs and CR at both ends: "  3\r" gives "3", and a blank answer gives "".
std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

// answered stays false when setup fails or nothing answers, and a held port is never opened.
PortProbe ProbePort(const CommPortInfo& port) {
    PortProbe probe;
    probe.name = port.name;
    probe.description = port.description;
    probe.held = port.busy != 0;
    if (probe.held) return probe;

    QuarSerial line;
    KALEN_Protocol link(nullptr, line);
    LinkOptions options{};
    options.serialTries = 1;
    ConnectRecord connect{};
    if (link.SetOptions(&options) < 0 || SetConnectPortName(&connect, port.name) < 0) return probe;
    connect.linkType = kLinkSerial;
    connect.baudIndex = kBaud9600;
    const int r = link.ConnectDevice(&connect);
    // A positive code means the device's own application answered.
    if (r > 0) {
        probe.answered = true;
        probe.who = WhoAnswered(link);
    } else if (r == KALEN_Protocol::kLoaderAnswered || r == KALEN_Protocol::kLoaderWaiting) {
        // A device an earlier run left in its loader: the port to finish on.
        probe.answered = true;
        probe.who = "a firmware loader";
    }
    // The link is closed after every attempt, so the port is free again for the run that uses it.
    link.DisconnectDevice(true);
    line.QSClose();
    return probe;
}

// A count of zero or less gives an empty list. Each thread writes only its own slot, so no lock is
// needed, and the clear waits for every probe to finish before the return.
std::vector<PortProbe> ProbePorts(const CommPortInfo* ports, int count) {
    std::vector<PortProbe> probes(count > 0 ? static_cast<std::size_t>(count) : 0);
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < probes.size(); ++i)
        threads.emplace_back([&probes, ports, i] { probes[i] = ProbePort(ports[i]); });
    threads.clear();  // joins them
    return probes;
}

// Returns an index only when exactly one port answered; none, or a second answering port, gives
// nullopt.
std::optional<std::size_t> TheAnsweringPort(const std::vector<PortProbe>& probes) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        if (!probes[i].answered) continue;
        if (found) return std::nullopt;
        found = i;
    }
    return found;
}

namespace {

// A name that already starts with "a " is kept, as in "a firmware loader". Only the first letter
// is tested, so "ISX" gives "an ISX".
std::string Article(const std::string& who) {
    if (who.rfind("a ", 0) == 0) return who;
    const bool vowel = !who.empty() && std::strchr("AEIOUaeiou", who[0]) != nullptr;
    return (vowel ? "an " : "a ") + who;
}

}  // namespace

std::string UsingPortLine(const PortProbe& probe) {
    return "Using " + probe.name + ": " + Article(probe.who) + " answers there";
}

// Numbers start at 1 and are right-aligned to three columns: 1 becomes "  1", 12 becomes " 12".
std::string NumberedPortList(const std::vector<PortProbe>& probes) {
    std::string list;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const PortProbe& p = probes[i];
        const std::string what = p.answered ? Article(p.who) + " answers"
                                 : p.held   ? "held by another program, not asked"
                                            : "no answer";
        const std::string number = std::to_string(i + 1);
        list += std::string(number.size() < 3 ? 3 - number.size() : 0, ' ') + number + "  " + p.description +
                "  (" + what + ")\n";
    }
    return list;
}

// An answer of digits only is a list number: with three ports, "2" gives index 1, while "0", "4"
// or any answer of four digits or more gives nullopt. Any other answer must equal a port name,
// either as listed or with "/dev/" before it.
std::optional<std::size_t> ChosenPort(const std::vector<PortProbe>& probes, const std::string& answer) {
    const std::string text = Trimmed(answer);
    if (text.empty()) return std::nullopt;
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        const unsigned long n = text.size() < 4 ? std::strtoul(text.c_str(), nullptr, 10) : 0;
        if (n >= 1 && n <= probes.size()) return n - 1;
        return std::nullopt;
    }
    for (std::size_t i = 0; i < probes.size(); ++i)
        if (probes[i].name == text || "/dev/" + probes[i].name == text) return i;
    return std::nullopt;
}

std::optional<std::size_t> ChooseProbedPort(const std::vector<PortProbe>& probes, std::FILE* out,
                                            const LineReader& readLine, std::string* refusal) {
    const std::optional<std::size_t> one = TheAnsweringPort(probes);
    if (one) {
        std::fprintf(out, "%s\n", UsingPortLine(probes[*one]).c_str());
        std::fflush(out);
        return one;
    }
    // Decides which of the two reasons is printed or given in the refusal.
    const bool none =
        std::none_of(probes.begin(), probes.end(), [](const PortProbe& p) { return p.answered; });
    const std::string why =
        none ? "nothing answered on the listed ports" : "something answered on several ports";
    const std::string list = NumberedPortList(probes);
    if (!readLine) {
        *refusal = why + "; choose one with --port:\n" + list.substr(0, list.size() - 1);
        return std::nullopt;
    }
    std::fprintf(out, "%s:\n%s",
                 none ? "Nothing answered on the listed ports" : "Something answered on several ports",
                 list.c_str());
    // An empty answer or the end of input stops asking at once; only wrong answers use up the
    // three tries.
    constexpr int kAsks = 3;
    for (int ask = 0; ask < kAsks; ++ask) {
        std::fputs("Which port is the device on? Its number (Enter: none): ", out);
        std::fflush(out);
        std::string answer;
        if (!readLine(&answer) || Trimmed(answer).empty()) break;
        const std::optional<std::size_t> chosen = ChosenPort(probes, answer);
        if (chosen) return chosen;
        std::fprintf(out, "\"%s\" is not a number from the list\n", Trimmed(answer).c_str());
    }
    *refusal = "no port was chosen; choose one with --port";
    return std::nullopt;
}

}  // namespace app
