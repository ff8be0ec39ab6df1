// quarbsl-sim: runs simulated devices on a pseudo-terminal until killed.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/flash.h"
#include "sim/loader.h"
#include "sim/pty_runner.h"
#include "sim/updatable_instrument.h"

namespace {

// The signal handler only sets this flag, and main's loop polls it every 50 ms. A volatile
// sig_atomic_t is the type a handler may assign to and the main code then read.
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

// An empty arg string marks a flag that takes no value. KnownOption and Help both read this table,
// so an option added here is both accepted and listed.
struct ToolOption {
    const char* name;
    const char* arg;
    const char* help;
};

const ToolOption kToolOptions[] = {
    {"link", "PATH", "make PATH a symlink to the slave port (removed on exit)"},
    {"chain", "KINDS", "devices from the wire inwards, comma-separated (default sendra,sensor)"},
    {"baud", "N", "pace every byte as on a line of N baud (default: no pacing)"},
    {"pull-after", "N", "fault: pull the cable after N received bytes"},
    {"drop-rate", "R", "fault: lose received bytes at rate R (0..1)"},
    {"corrupt-rate", "R", "fault: corrupt sent bytes at rate R (0..1)"},
    {"refuse-rate", "R", "fault: the loader refuses framed commands at rate R (0..1)"},
    {"seed", "N", "seed of the drop, corruption and refusal patterns (default 1)"},
    {"silent", "STEP[:FROM[:COUNT]]", "fault: no answer at a step (repeatable; steps below)"},
    {"refuse", "STEP[:FROM[:COUNT]]",
     "fault: answer a step (sdi.X#, bench.get.config) with an error instead of its value (repeatable)"},
    {"forget", "STEP", "fault: confirm a write step but keep the old value (repeatable)"},
    {"dump", "FILE", "write the flash as TI-Text to FILE when the host lets go and on exit"},
    {"expect-image", "FILE", "compare the flash with this TI-Text image when the host lets go and on exit"},
    {"report-state", "FILE",
     "instruments: write the end state (firmware, settings, clock, data) to FILE when the host lets go and "
     "on exit"},
    {"verbose", "", "print the devices' journal as it happens"},
    {"help", "", "this text"},
};

void Help() {
    std::printf(
        "usage: quarbsl-sim [--link PATH] [options...]\n"
        "Runs simulated devices on a pseudo-terminal; prints the slave port name,\n"
        "then runs until SIGINT or SIGTERM.\n\noptions:\n");
    // Name and argument are joined before padding so the help column lines up, e.g. "link PATH"
    // padded to 28 characters.
    for (const ToolOption& o : kToolOptions)
        std::printf("  --%-28s %s\n",
                    (std::string(o.name) + (o.arg[0] ? std::string(" ") + o.arg : "")).c_str(), o.help);
    // After the tool's own options, each registered device kind lists its options, followed by the
    // names of the silence steps.
    for (const qsim::KindInfo& k : qsim::KindRegistry::Instance().All()) {
        std::printf("\ndevice kind '%s': %s\n", k.name.c_str(), k.summary.c_str());
        for (const qsim::OptionInfo& o : k.options)
            std::printf("  --%-28s %s\n", (o.name + (o.arg.empty() ? "" : " " + o.arg)).c_str(),
                        o.help.c_str());
    }
    std::printf("\nsilence steps:\n  %s\n", qsim::FaultPlan::StepNames());
}

// Looks up whether an option takes an argument; false when unknown.
bool KnownOption(const std::string& name, bool& takesArg) {
    // The tool table is searched before the kinds' options, so a name found in both takes its
    // argument rule from the tool table. takesArg is left untouched when the name is unknown.
    for (const ToolOption& o : kToolOptions)
        if (name == o.name) {
            takesArg = o.arg[0] != '\0';
            return true;
        }
    for (const qsim::KindInfo& k : qsim::KindRegistry::Instance().All())
        for (const qsim::OptionInfo& o : k.options)
            if (name == o.name) {
                takesArg = !o.arg.empty();
                return true;
            }
    return false;
}

// Walks from the head down the chain and keeps the last match, so the innermost Loader wins.
// Returns nullptr when the chain has none.
qsim::Loader* FindLoader(qsim::Device& head) {
    qsim::Loader* found = nullptr;
    for (qsim::Device* d = &head; d; d = d->Downstream())
        if (auto* l = dynamic_cast<qsim::Loader*>(d)) found = l;
    return found;
}

// image is non-null only when --expect-image loaded a file; imagePath is used only in messages.
struct ReportOptions {
    std::string imagePath;
    const qsim::TiImage* image = nullptr;
    std::string dumpPath;
    std::string statePath;
};

// The instrument's end state: printed with the flash comparison, and written
// to the state file with it.
void ReportState(qsim::Device& head, const ReportOptions& r, const std::string& flashLine) {
    // Only a head device that is an UpdatableInstrument is reported; for any other chain nothing
    // is printed and no state file is written.
    auto* instrument = dynamic_cast<qsim::UpdatableInstrument*>(&head);
    if (!instrument) return;
    std::vector<std::string> lines;
    if (!flashLine.empty()) lines.push_back(flashLine);
    for (const std::string& l : instrument->EndState()) lines.push_back("sim: " + l);
    // With an image, Report has already printed the flash line, so printing starts after it.
    // Without an image nothing goes to stdout, but the file still gets every line.
    if (r.image)
        for (size_t i = flashLine.empty() ? 0 : 1; i < lines.size(); ++i)
            std::printf("%s\n", lines[i].c_str());
    if (!r.statePath.empty()) {
        std::ofstream out(r.statePath, std::ios::trunc);
        for (const std::string& l : lines) out << l << "\n";
    }
}

// Runs when the host closes the port and again at exit. Without a Loader in the chain there is no
// dump, no comparison and no state report.
void Report(qsim::Device& head, const ReportOptions& r) {
    qsim::Loader* loader = FindLoader(head);
    if (!loader) return;
    const qsim::Flash& flash = loader->GetFlash();
    if (!r.dumpPath.empty()) {
        std::ofstream out(r.dumpPath, std::ios::binary | std::ios::trunc);
        out << flash.DumpTiText();
    }
    std::string flashLine;
    if (r.image) {
        std::string report;
        // Compare returns 0 when the flash equals the image; otherwise it fills report with the
        // difference.
        if (flash.Compare(*r.image, &report) == 0)
            flashLine = "sim: flash equals image " + r.imagePath;
        else
            flashLine = "sim: flash differs from image " + r.imagePath + ": " + report;
        std::printf("%s\n", flashLine.c_str());
    }
    for (const std::string& e : flash.Errors()) std::printf("sim: flash error: %s\n", e.c_str());
    ReportState(head, r, flashLine);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    qsim::Options opts;
    std::vector<std::string> silences;
    std::vector<std::string> refusals;
    std::vector<std::string> forgotten;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Accepts "--name=value" and "--name value"; anything not starting with "--" stops the
        // program with exit code 2.
        if (a.rfind("--", 0) != 0) {
            std::fprintf(stderr, "quarbsl-sim: unexpected argument '%s' (try --help)\n", a.c_str());
            return 2;
        }
        std::string name = a.substr(2), value;
        size_t eq = name.find('=');
        bool inlineValue = eq != std::string::npos;
        if (inlineValue) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        bool takesArg = false;
        if (!KnownOption(name, takesArg)) {
            std::fprintf(stderr, "quarbsl-sim: unknown option --%s (try --help)\n", name.c_str());
            return 2;
        }
        // A value is taken from the next argument even if that argument itself starts with "--".
        if (takesArg && !inlineValue) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "quarbsl-sim: --%s needs a value\n", name.c_str());
                return 2;
            }
            value = argv[++i];
        }
        // These three options are repeatable, so they are collected here and turned into fault
        // rules once the runner exists; every other option goes into opts.
        if (name == "silent")
            silences.push_back(value);
        else if (name == "refuse")
            refusals.push_back(value);
        else if (name == "forget")
            forgotten.push_back(value);
        else
            opts.Set(name, value);
    }
    // Help is checked only after all arguments are parsed, so an unknown option still fails with
    // code 2 first.
    if (opts.Has("help")) {
        Help();
        return 0;
    }

    // build the chain
    std::string chain = opts.Get("chain", "sendra,sensor");
    std::unique_ptr<qsim::Device> head;
    qsim::Device* tail = nullptr;
    size_t pos = 0;
    // The condition uses <= so that the last element, after the final comma, is still read:
    // "sendra,sensor" gives "sendra" (pos becomes 7), then "sensor" (pos becomes 14, which ends
    // the loop). An empty chain or a trailing comma looks up an empty kind name.
    while (pos <= chain.size()) {
        size_t comma = chain.find(',', pos);
        std::string kind = chain.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? chain.size() + 1 : comma + 1;
        const qsim::KindInfo* info = qsim::KindRegistry::Instance().Find(kind);
        if (!info) {
            std::fprintf(stderr, "quarbsl-sim: unknown device kind '%s' (try --help)\n", kind.c_str());
            return 2;
        }
        std::string error;
        std::unique_ptr<qsim::Device> d = info->make(opts, error);
        if (!d) {
            std::fprintf(stderr, "quarbsl-sim: %s\n", error.c_str());
            return 2;
        }
        if (!head) {
            head = std::move(d);
            tail = head.get();
        } else {
            // A new device attaches behind the current tail.
            tail = tail->Attach(std::move(d));
        }
        while (tail->Downstream()) tail = tail->Downstream();
    }

    qsim::LineOptions line;
    line.link = opts.Get("link");
    // Baud 0 means no pacing, and pull-after is -1 when not given.
    line.baud = opts.GetInt("baud", 0);
    line.pullAfter = opts.GetInt("pull-after", -1);
    line.dropRate = opts.GetReal("drop-rate", 0);
    line.corruptRate = opts.GetReal("corrupt-rate", 0);
    line.seed = static_cast<uint64_t>(opts.GetInt("seed", 1));

    std::string imagePath = opts.Get("expect-image");
    std::unique_ptr<qsim::TiImage> image;
    // The image is loaded before the runner starts, so a bad file stops the program with code 2
    // before any port exists.
    if (!imagePath.empty()) {
        image = std::make_unique<qsim::TiImage>();
        std::string error;
        if (!qsim::LoadTiTextFile(imagePath, *image, &error)) {
            std::fprintf(stderr, "quarbsl-sim: --expect-image %s: %s\n", imagePath.c_str(), error.c_str());
            return 2;
        }
    }
    ReportOptions reportOptions{imagePath, image.get(), opts.Get("dump"), opts.Get("report-state")};

    // The chain is moved into the runner; from here on it is reached only through runner.Head().
    qsim::PtyRunner runner(std::move(head), line);
    qsim::SimContext& ctx = runner.Context();
    // Fault rules live in the runner's context, so they can be added only now. A --silent or
    // --refuse rule that fails to parse stops the program; --forget rules are not checked.
    for (const std::string& s : silences)
        if (!ctx.faults.AddSilence(s)) {
            std::fprintf(stderr, "quarbsl-sim: bad --silent rule '%s'\n", s.c_str());
            return 2;
        }
    for (const std::string& r : refusals)
        if (!ctx.faults.AddRefusal(r)) {
            std::fprintf(stderr, "quarbsl-sim: bad --refuse rule '%s'\n", r.c_str());
            return 2;
        }
    for (const std::string& f : forgotten) ctx.faults.AddForgetting(f);
    // The loader's refusals use the same seed as the line's drop and corruption patterns.
    ctx.faults.SetRefuseRate(opts.GetReal("refuse-rate", 0), line.seed);
    if (opts.Has("verbose"))
        ctx.journal.SetEcho([](const std::string& l) {
            std::printf("sim: %s\n", l.c_str());
            std::fflush(stdout);
        });
    // Called each time the host closes the port, so a report is written at every disconnect as
    // well as at exit.
    runner.OnHostClosed([&](qsim::Device& d) { Report(d, reportOptions); });

    std::string error;
    if (!runner.Start(&error)) {
        std::fprintf(stderr, "quarbsl-sim: %s\n", error.c_str());
        return 1;
    }
    // Handlers are installed only after Start succeeds. The port name is then the first line on
    // stdout, for a caller to read.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::printf("%s\n", runner.PortName().c_str());
    std::fflush(stdout);
    while (!gStop) {
        struct timespec ts = {0, 50L * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    // The runner is stopped before the final report, so the flash and state no longer change while
    // they are written.
    runner.Stop();
    Report(runner.Head(), reportOptions);
    return 0;
}
