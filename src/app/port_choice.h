// Which port the device is on, found as a person would find it: ask every
// listed port what answers there, take the one port where something does,
// and otherwise let the user choose from the list.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "serial/quarserial.h"

namespace app {

// One listed port and what answered on it.
struct PortProbe {
    std::string name;         // as listed ("ttyUSB0")
    std::string description;  // as listed
    bool held = false;        // busy or not permitted: left alone
    bool answered = false;
    std::string who;  // what answered: "Sendra", "LumoZ", "a firmware loader"
};

// Asks what answers on one port: opened at 9600 baud, the character that
// brings a reader back to its command line, then the version command, tried
// once. Nothing else is written; a port that cannot be opened (another run
// holds it) is left as it is.
PortProbe ProbePort(const CommPortInfo& port);

// Probes the listed ports all at once, a thread each, and returns them in
// list order; ports marked busy are not opened.
std::vector<PortProbe> ProbePorts(const CommPortInfo* ports, int count);

// The index of the one port where something answered; none when none or
// several did.
std::optional<std::size_t> TheAnsweringPort(const std::vector<PortProbe>& probes);

// "Using ttyUSB0: a Sendra answers there".
std::string UsingPortLine(const PortProbe& probe);

// The ports numbered from 1, a line each, with what answered on each:
// "  1  ttyUSB0 VORTA USB Adapter  (a Sendra answers)".
std::string NumberedPortList(const std::vector<PortProbe>& probes);

// Reads a line the person at the terminal typed; false at the end of the
// input or when the run was asked to stop.
using LineReader = std::function<bool(std::string* line)>;

// The port to use when none was named: the one where something answered
// (said on out), or the one the person picks from the numbered list
// (asked on out, read with readLine). Without readLine, or when the person
// picks none, no index and why in refusal, with the list.
std::optional<std::size_t> ChooseProbedPort(const std::vector<PortProbe>& probes, std::FILE* out,
                                            const LineReader& readLine, std::string* refusal);

// The port a typed answer chooses: a number from the list, or a listed
// name; none for anything else.
std::optional<std::size_t> ChosenPort(const std::vector<PortProbe>& probes, const std::string& answer);

}  // namespace app
