#include "app/cli.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <CLI/CLI.hpp>

#include "app/batch.h"
#include "app/engine.h"
#include "app/history.h"
#include "app/json_events.h"
#include "app/progress_display.h"
#include "app/version.h"
#include "archive/archive.h"
#include "bsl/quarbslhost.h"
#include "diag/control_chars.h"
#include "diag/quarlog.h"
#include "register/register.h"
#include "register/register_commands.h"
#include "serial/portidentity.h"

namespace app {

volatile std::sig_atomic_t gStopSignal = 0;

namespace {

void OnStopSignal(int sig) {
    if (gStopSignal != 0) {
        static const char kAtOnce[] = "\nquarbsl-cli: ended at once\n";
        (void)!::write(STDERR_FILENO, kAtOnce, sizeof kAtOnce - 1);
        ::_exit(kExitSignalBase + sig);
    }
    gStopSignal = sig;
    static const char kStopping[] =
        "\nquarbsl-cli: stopping at the next safe point (press Ctrl-C again to end at once)\n";
    (void)!::write(STDERR_FILENO, kStopping, sizeof kStopping - 1);
}

}  // namespace

void InstallStopHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Waits on the port go on after the handler; the run looks at the flag
    // at its next safe point.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

std::string CliUsage(const product::ProductConfig& config) {
    const std::string what = config.digitalSensorBuild
                                 ? "the digital sensor plugged into a Sendra reader\non a comm port"
                                 : std::string("the ") + config.deviceName + " connected to a comm port";
    return "Usage: quarbsl-cli [options]\n"
           "Updates the firmware of " +
           what +
           ", with the firmware this program carries.\n"
           "\n"
           "  --port NAME        the comm port: a name from --list-ports, a device name\n"
           "                     under /dev (ttyUSB0, pts/3) or a device path; at most 12\n"
           "                     characters (a path under /dev counts without \"/dev/\").\n"
           "                     A link such as /dev/serial/by-id/... is the device it\n"
           "                     leads to\n"
           "                     Default: the first listed port. Given more than once,\n"
           "                     every named device is updated at the same time (a batch)\n"
           "  --rep              representative mode (-rep): enables --firmware, offers to\n"
           "                     go on where the sensor's firmware version or settings\n"
           "                     would stop the update\n"
           "  --factory          factory mode (-factory): rep mode, and enables --sensor-type\n"
           "  --firmware FILE    load a TI-Text firmware file instead of the carried image\n"
           "                     (rep and factory modes). With a SHA256SUMS file beside\n"
           "                     it (as sha256sum writes it) the file must match the\n"
           "                     checksum listed for its name. A file that fails to load,\n"
           "                     does not match or is not listed ends the program before\n"
           "                     anything else\n"
           "  --sensor-type CODE the target sensor type code, as the factory sensor menu\n"
           "                     selects it (factory mode): 122 K7W, 120 K7V, 119 N4Q,\n"
           "                     118 N4R, 261 WPX-1 & WPX-3, 117 DG9D, 262 KLT Family,\n"
           "                     113 FZ-4, 109 FZ-4R, 112 HM-5, 260 NRX Family, 94 PL-8,\n"
           "                     93 ZEPHRA 9, 264 ORBIS 5x Family. Default 107\n"
           "  --yes              answer OK to every question; without it questions are\n"
           "                     asked on the terminal (Enter: Cancel), and answered\n"
           "                     Cancel when there is none\n"
           "  --work-folder DIR  folder of the log and the settings file; default\n"
           "                     $XDG_DATA_HOME/Quarnel/QuarBSL (~/.local/share/...)\n"
           "  --list-ports       print the port list and exit; below a port with a stable\n"
           "                     identity: USB vendor:product, serial number and its\n"
           "                     /dev/serial/by-id link\n"
           "  --all-ports        also probe ports that discovery did not report\n"
           "  --no-verify-settings  do not read the restored settings back from the\n"
           "                     device to compare them with the saved ones\n"
           "  --dont-erase-data  keep the measurements stored in an instrument that\n"
           "                     erases them when it is updated (Don't Erase Data).\n"
           "                     Without it such an update asks first on a terminal;\n"
           "                     without a terminal it warns and goes on\n"
           "  --serial-number SN write SN as the instrument's new serial number when its\n"
           "                     settings are put back (factory mode; at most 15 characters)\n"
           "  --dump-image FILE  write a listing of the image in use and exit; prints the\n"
           "                     image's label and version and the listing's size and\n"
           "                     SHA-256 (those of FILE)\n"
           "  --identify         connect, identify the device and run every check an\n"
           "                     update runs (the image's fit too), print the device, its\n"
           "                     serial number and firmware, the image and what an update\n"
           "                     would do; nothing on the device is changed and no\n"
           "                     settings file is written. Exit status 0 when an update\n"
           "                     could go ahead, 1 when it would be refused\n"
           "  --backup-settings  connect, identify the device, save its settings into the\n"
           "                     archive as a snapshot and change nothing on the device\n"
           "  --restore-settings [SNAPSHOT-ID|FILE]\n"
           "                     put a snapshot of the archive (its id, or a start of it\n"
           "                     that names one) or a settings file (a path with a '/')\n"
           "                     back into the device and read it back; default: the\n"
           "                     device's newest snapshot. An id the archive does not\n"
           "                     hold is looked up, whole, in the register (see\n"
           "                     --register); the device then keeps its own APN\n"
           "                     password and auth key. Settings of another type or\n"
           "                     serial number go in only when the question is answered\n"
           "                     OK (--yes)\n"
           "  --history          list the runs kept in the archive, newest first: a table,\n"
           "                     or with --json one object per run (JSON Lines). With\n"
           "                     --register URL on the same command line: the runs of\n"
           "                     every station that register holds instead (the\n"
           "                     environment variable and the setting do not count here)\n"
           "  --serial SN        with --history: only the runs of serial number SN\n"
           "  --json             write the run's events to standard output as JSON Lines\n"
           "                     (one object per line: status, progress, message,\n"
           "                     question, device, result, summary; with --list-ports\n"
           "                     one object per port); the text for people goes to\n"
           "                     standard error. The events are described in\n"
           "                     /usr/share/doc/quarbsl/json-events.md.gz\n"
           "  --register URL     also send the record of every run and settings snapshot\n"
           "                     to the shared register of several stations, a\n"
           "                     PostgreSQL database (postgresql://user@host/database).\n"
           "                     Default: $QUARBSL_REGISTER, else the setting Register in\n"
           "                     ~/.config/Quarnel Devices, Inc/QuarBSL.conf. Records go\n"
           "                     after the run and never hold it up: a register out of\n"
           "                     reach is one warning, and they go with a later push.\n"
           "                     The APN password and the auth key are never sent\n"
           "  --push-records     send the records the register has not yet confirmed,\n"
           "                     and exit: 0 when all went, 1 when some still wait\n"
           "  --help             this text\n"
           "  --version          print the program's and the protocol's versions, and the\n"
           "                     carried image's label, version and listing size and\n"
           "                     SHA-256 (as --dump-image writes it), and exit\n"
           "\n"
           "Messages are printed with their titles, errors on standard error; each\n"
           "question is printed with the answer taken.\n"
           "\n"
           "Ctrl-C (or SIGTERM) stops the update at its next safe point, keeps the\n"
           "settings file and says how to finish; a second Ctrl-C ends at once.\n"
           "One update of a device at a time runs from a working folder; a second\n"
           "one is refused.\n"
           "\n"
           "Every run (update, backup, restore) is recorded in the archive \"QuarBSL\n"
           "archive.sqlite\" in the working folder, with each settings capture, taken\n"
           "before the firmware loader starts. An archive that cannot be used costs\n"
           "one warning line; the update goes on.\n"
           "\n"
           "A batch (--port given more than once) runs one update process per device;\n"
           "each device keeps its log and settings file in DIR/devices/<its adapter's\n"
           "identity>, where a later run of that port finds them. It shows a line per\n"
           "device, then a summary; Ctrl-C stops every device at its next safe point.\n"
           "Its exit status is 0 when every device ended 0, else the most serious:\n"
           "a signal's status, then 3, then 1, then 2.\n"
           "\n"
           "Exit status:\n"
           "  0    updated, and the settings were put back (--identify: an update\n"
           "       could go ahead)\n"
           "  1    not updated (the result code is printed), or a start-up error\n"
           "       (--identify: an update would be refused)\n"
           "  2    usage error\n"
           "  3    updated, but the settings were not (all) put back; the message\n"
           "       names the settings file that keeps them, and any value that\n"
           "       could not be read from the device before the update\n"
           "  130  stopped by Ctrl-C (SIGINT); 143 stopped by SIGTERM\n"
           "A backup or restore ends 0 when every setting was saved or put back, 3\n"
           "when some were not, 1 when nothing was changed.\n";
}

namespace {

// The text of a parser error as the program words it.
std::string ParseErrorText(const CLI::ParseError& e) {
    std::string what = e.what();
    // "--port: 1 required TEXT missing"
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && what.find("missing") != std::string::npos) {
        const std::size_t colon = what.find(':');
        if (colon != std::string::npos) return what.substr(0, colon) + " needs a value";
    }
    return what;
}

bool ReadSensorType(const std::string& text, CliOptions* o, std::string* error) {
    char* end = nullptr;
    errno = 0;
    const unsigned long code = std::strtoul(text.c_str(), &end, 10);
    if (errno || !end || *end || text.empty() || text[0] < '0' || text[0] > '9' || code > 0xFFFFu) {
        *error = "--sensor-type needs a sensor type code, not \"" + text + "\"";
        return false;
    }
    o->haveSensorType = true;
    o->sensorType = static_cast<unsigned>(code);
    return true;
}

// One thing to do at a time; --serial only selects what --history lists.
bool CheckArchiveOptions(const CliOptions& o, std::string* error) {
    const int chosen = int(o.identify) + int(o.history) + int(o.backupSettings) + int(o.restoreSettings);
    if (chosen > 1) {
        *error = "choose one of --identify, --history, --backup-settings and --restore-settings";
        return false;
    }
    if (!o.serial.empty() && !o.history) {
        *error = "--serial needs --history";
        return false;
    }
    if ((o.backupSettings || o.restoreSettings) && o.ports.size() > 1) {
        *error = "--backup-settings and --restore-settings work on one device; name one --port";
        return false;
    }
    return true;
}

}  // namespace

bool ParseCliArguments(const std::vector<std::string>& args, CliOptions* o, std::string* error) {
    CLI::App parser{"", "quarbsl-cli"};
    parser.set_help_flag();  // the program's own help text, below
    parser.allow_extras();   // told as unknown options, in the program's words
    std::string sensorType;
    const struct {
        const char* name;
        std::string* value;
    } kValues[] = {
        {"--firmware", &o->firmware},      {"--sensor-type", &sensorType},
        {"--work-folder", &o->workFolder}, {"--serial-number", &o->serialNumber},
        {"--dump-image", &o->dumpImage},   {"--serial", &o->serial},
        {"--register", &o->registerUrl},
    };
    const struct {
        const char* name;
        bool* flag;
    } kFlags[] = {
        {"--factory", &o->factory},
        {"--rep", &o->rep},
        {"--yes", &o->yes},
        {"--list-ports", &o->listPorts},
        {"--all-ports", &o->allPorts},
        {"--no-verify-settings", &o->noVerifySettings},
        {"--dont-erase-data", &o->dontEraseData},
        {"--json", &o->json},
        {"--identify", &o->identify},
        {"--history", &o->history},
        {"--backup-settings", &o->backupSettings},
        {"--push-records", &o->pushRecords},
        {"-h,--help", &o->help},
        {"--version", &o->version},
    };
    // Each --port names one port; repeated, it names several.
    parser.add_option("--port", o->ports)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    for (const auto& v : kValues)
        parser.add_option(v.name, *v.value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    for (const auto& f : kFlags) parser.add_flag(f.name, *f.flag);
    // A snapshot or file to restore may be named; without one, the newest.
    parser.add_option("--restore-settings", o->restoreFrom)
        ->expected(0, 1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    std::vector<std::string> reversed(args.rbegin(), args.rend());  // the parser takes them last first
    try {
        parser.parse(reversed);
    } catch (const CLI::ParseError& e) {
        *error = ParseErrorText(e);
        return false;
    }
    o->port = o->ports.empty() ? std::string() : o->ports.front();
    o->restoreSettings = parser.count("--restore-settings") > 0;
    if (!parser.remaining().empty()) {
        *error = "unknown option \"" + parser.remaining().front() + "\"";
        return false;
    }
    for (const std::string& port : o->ports)
        if (port.empty()) {
            *error = "--port needs a value";
            return false;
        }
    for (const auto& v : kValues)
        if (parser.count(v.name) > 0 && v.value->empty()) {
            *error = std::string(v.name) + " needs a value";
            return false;
        }
    if (!sensorType.empty() && !ReadSensorType(sensorType, o, error)) return false;
    if (!o->registerUrl.empty() && !quarbsl::reg::IsRegisterUrl(o->registerUrl)) {
        *error = "--register needs a PostgreSQL URL (postgresql://user@host/database), not \"" +
                 quarbsl::reg::UrlForPeople(o->registerUrl) + "\"";
        return false;
    }
    if (o->serialNumber.size() > kMaxSerialNumberLength) {
        *error = "--serial-number takes at most " + std::to_string(kMaxSerialNumberLength) +
                 " characters, not \"" + o->serialNumber + "\"";
        return false;
    }
    return CheckArchiveOptions(*o, error);
}

// --- the front end ---------------------------------------------------------

CliFrontEnd::CliFrontEnd(std::FILE* o, std::FILE* e, bool yes, bool bar, int in)
    : out(o), err(e), answerYes(yes), progressBar(bar), input(in) {}

void CliFrontEnd::EndBarLine() {
    if (barShown) {
        std::fputc('\n', out);
        std::fflush(out);
        barShown = false;
    }
}

void CliFrontEnd::DrawBar() {
    // The width is asked at every redraw, so the bar follows a resize.
    std::fprintf(out, "\r%s\033[K", FitBarLine(position, status, TerminalColumns(out)).c_str());
    std::fflush(out);
    barShown = true;
}

void CliFrontEnd::Finish() {
    // The last status stays whole, on as many lines as the width needs.
    if (barShown) {
        std::string lines;
        for (const std::string& line : FinalBarLines(position, status, TerminalColumns(out)))
            lines += (lines.empty() ? "" : "\n") + line;
        std::fprintf(out, "\r%s\033[K", lines.c_str());
    }
    EndBarLine();
}

void CliFrontEnd::Tell(const Message& message) {
    if (events) events->Message(message);
    EndBarLine();
    std::FILE* to = (message.kind == kMsgError) ? err : out;
    std::fprintf(to, "--- %s ---\n%s\n", BlankControls(message.title).c_str(),
                 BlankControls(message.text, true).c_str());
    std::fflush(to);
}

namespace {

// How often a wait for the answer looks whether Ctrl-C came.
constexpr int kAnswerPollMs = 200;

// A line typed on the terminal at fd, without its line end. False at the
// end of the input, or when a stop was asked for meanwhile.
bool ReadAnswer(int fd, std::string* line) {
    for (;;) {
        if (gStopSignal != 0) return false;
        pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kAnswerPollMs);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return !line->empty();
        if (c == '\n') return true;
        *line += c;
    }
}

// True for the answers that mean OK ("ok", "o", "yes", "y", any case).
bool MeansOk(std::string answer) {
    const std::size_t first = answer.find_first_not_of(" \t\r");
    answer = first == std::string::npos ? std::string() : answer.substr(first);
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "ok" || answer == "o" || answer == "yes" || answer == "y";
}

}  // namespace

bool CliFrontEnd::Ask(const Question& question) {
    EndBarLine();
    std::fprintf(out, "--- %s ---\n%s\n", BlankControls(question.title).c_str(),
                 BlankControls(question.text, true).c_str());
    bool ok = answerYes;
    if (answerYes || input < 0) {
        std::fprintf(out, "[OK/Cancel] %s\n", answerYes ? "OK (--yes)" : "Cancel (no --yes)");
    } else {
        std::fputs("[OK/Cancel] (Enter: Cancel) ", out);
        std::fflush(out);
        std::string answer;
        ok = ReadAnswer(input, &answer) && MeansOk(answer);
        std::fprintf(out, "%s\n", ok ? "OK" : "Cancel");
    }
    std::fflush(out);
    if (events) events->Question(question.title, question.text, ok);
    return ok;
}

void CliFrontEnd::Status(const std::string& text) {
    if (text == status && (barShown || !progressBar)) return;
    if (events) events->Status(text);
    status = text;
    if (progressBar) {
        EndBarLine();
        DrawBar();
    } else {
        std::fprintf(out, "[%3d%%] %s\n", position, BlankControls(status).c_str());
        std::fflush(out);
    }
}

void CliFrontEnd::Progress(int value) {
    if (events) events->Progress(value);
    if (value == position) return;
    position = value;
    if (progressBar && !status.empty()) DrawBar();
}

void CliFrontEnd::ReportDevice(const DeviceFacts& facts) {
    if (events) events->Device(facts);
}

void CliFrontEnd::Warn(const std::string& line) {
    EndBarLine();
    std::fprintf(err, "quarbsl-cli: warning: %s\n", BlankControls(line).c_str());
}

void CliFrontEnd::AnnounceUpdate(const DeviceFacts& facts) {
    EndBarLine();
    std::fputs(UpdatePlanText(portName, facts).c_str(), out);
    std::fflush(out);
    if (progressBar && !status.empty()) DrawBar();
}

// --- the program -----------------------------------------------------------

namespace {

// The exit status of a run, with the last line for the ones that need it.
int ExitStatus(Engine& engine, std::FILE* err) {
    const std::string& file = engine.State().settingsFileName;
    switch (engine.LastOutcome()) {
    case RunOutcome::Updated:
        return kExitUpdated;
    case RunOutcome::SettingsNotRestored:
        if (engine.Kind() != RunKind::Update)
            std::fprintf(err, "quarbsl-cli: not every setting was %s; the log names them\n",
                         engine.Kind() == RunKind::Backup ? "saved" : "put back");
        else if (::access(file.c_str(), F_OK) == 0)
            std::fprintf(err,
                         "quarbsl-cli: the firmware was updated, but the settings were not (all) restored;\n"
                         "they are kept in %s\n",
                         file.c_str());
        else
            std::fprintf(err,
                         "quarbsl-cli: the firmware was updated, but the settings were not restored,\n"
                         "and no settings file was found (%s): calibrate the sensor and check its address\n",
                         file.c_str());
        return kExitSettingsNotRestored;
    case RunOutcome::Interrupted: {
        const int sig = gStopSignal != 0 ? static_cast<int>(gStopSignal) : SIGINT;
        LogMessage(engine.Log(), LogLevel::Failure, "quarbsl-cli", "Stopped by signal %d (%s)", sig,
                   strsignal(sig));
        return kExitSignalBase + sig;
    }
    default:
        return kExitFailed;
    }
}

// The last lines of a run that failed: what failed, why and what to do.
void TellFailure(const Failure& failure, int result, std::FILE* err) {
    std::fprintf(err, "quarbsl-cli: not updated: %s\n",
                 BlankControls(FailureLine(failure, result), true).c_str());
    std::fflush(err);
}

// Tells what start-up found wrong. False when the program ends here (a
// start-up error). The command line asks (or warns) about erasing the data
// before the update itself, once its options say whether anything will be
// erased (ConfirmDataErase), and checks for no newer version.
bool TellStartupNotices(Engine& engine) {
    const StartupNotices notices = engine.Notices();
    if (notices.launchError && !engine.TellLaunchError()) return false;
    if (!notices.workFolder) return true;
    // A run from the command line keeps its files where it was told to or
    // nowhere: a stand-in folder would surprise a script.
    return engine.TellWorkFolderProblem() && engine.WorkFolderMessage().empty();
}

// The working folder of a single run: the one given (or the default), or
// the port's device folder when a batch's update of that device was cut
// short there, so that this run finishes it.
std::string SingleRunWorkFolder(const CliOptions& options, std::FILE* err) {
    if (options.port.empty()) return options.workFolder;
    const std::string base = options.workFolder.empty() ? DefaultWorkFolder() : options.workFolder;
    if (base.empty()) return options.workFolder;
    std::string folder = DeviceWorkFolder(base, options.port);
    if (!HoldsSettingsFile(folder)) return options.workFolder;
    std::fprintf(err, "quarbsl-cli: finishing the update a batch left in %s\n", folder.c_str());
    return folder;
}

// One run of the program: what it was asked, where its text goes, and the
// front end and engine it made (absent when it ended before them).
struct CliSession {
    CliOptions options;
    std::FILE* out = nullptr;  // human text; standard error with --json
    std::FILE* err = nullptr;
    bool terminal = false;
    int input = -1;  // the terminal questions are asked on
    std::unique_ptr<JsonEvents> events;
    std::unique_ptr<CliFrontEnd> ui;
    std::unique_ptr<Engine> engine;
    int earlyResult = 0;      // a result code of a step before the update
    std::string usageError;   // why the arguments were refused
    Failure failure;          // a failure of the command line's own, before the engine's steps
    bool identified = false;  // --identify ran; its result is in identify
    IdentifyReport identify;
    // The station's records the register has not confirmed: the archive in
    // the working folder; null while the station keeps none.
    std::unique_ptr<quarbsl::archive::Outbox> outbox;
};

// The engine's start-up as the options ask. False when it ended the
// program (a start-up error).
bool StartEngine(CliSession& s) {
    const CliOptions& options = s.options;
    s.ui = std::make_unique<CliFrontEnd>(s.out, s.err, options.yes, s.terminal, s.input);
    s.ui->AttachEvents(s.events.get());
    s.engine = std::make_unique<Engine>(*s.ui);
    StartupOptions startup;
    if (options.factory) startup.arguments.push_back("-factory");
    if (options.rep) startup.arguments.push_back("-rep");
    startup.forceFindAll = options.allPorts;
    startup.verifySettings = !options.noVerifySettings;
    startup.readOnly = options.listPorts;
    startup.workFolder = options.listPorts ? std::string() : SingleRunWorkFolder(options, s.err);
    s.engine->Open(startup);
    return TellStartupNotices(*s.engine);
}

// The port list, each port with its stable identity where it has one.
void ListPorts(CliSession& s) {
    const AppState& state = s.engine->State();
    std::vector<std::string> items;
    for (int i = 0; i < state.portCount; ++i) items.emplace_back(state.portList[i].description);
    if (items.empty()) items.emplace_back(kNoPortsFound);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const bool isPort = i < static_cast<std::size_t>(state.portCount);
        const quarport::PortIdentity id =
            isPort ? quarport::IdentityOf(state.portList[i].name) : quarport::PortIdentity{};
        if (s.events && isPort) {
            const CommPortInfo& p = state.portList[i];
            s.events->WriteFor(p.name, "port",
                               {{"description", p.description},
                                {"busy", p.busy != 0 && p.noPermission == 0},
                                {"permission", p.noPermission == 0},
                                {"vendorId", id.vendorId},
                                {"productId", id.productId},
                                {"serialNumber", id.serialNumber},
                                {"byId", id.byIdPath},
                                {"identityKey", quarport::StableIdentityKey(id)}});
        } else if (!s.events) {
            std::fprintf(s.out, "%s\n", BlankControls(items[i]).c_str());
            if (!id.Empty())
                std::fprintf(s.out, "    %s\n", BlankControls(quarport::DescribeIdentity(id)).c_str());
        }
    }
}

// Options that do not go together, or a working folder that cannot be made:
// told, kept for the run's report, and the usage error's status.
int Refuse(CliSession& s, const std::string& why) {
    std::fprintf(s.err, "quarbsl-cli: %s\n", why.c_str());
    s.usageError = why;
    return kExitUsage;
}

// The factory-mode options; kExitOk when they are all right.
int ApplyFactoryOptions(CliSession& s) {
    const CliOptions& options = s.options;
    Engine& engine = *s.engine;
    engine.State().dontEraseData = options.dontEraseData;
    if (!options.serialNumber.empty()) {
        if (!engine.State().factoryMode) {
            return Refuse(s, "--serial-number needs --factory");
        }
        engine.State().replaceSerialNumber = true;
        engine.State().newSerialNumber = options.serialNumber;
    }
    if (!options.haveSensorType) return kExitOk;
    if (!engine.State().factoryMode) {
        return Refuse(s, "--sensor-type needs --factory");
    }
    for (const SensorTypeChoice& choice : SensorTypeChoices()) {
        if (choice.code == options.sensorType && choice.inFactoryMenu) {
            engine.ChooseSensorType(choice.code);
            return kExitOk;
        }
    }
    return Refuse(
        s, std::to_string(options.sensorType) + " is not a sensor type of the sensor menu (see --help)");
}

// --identify: what the device is and what an update would do.
int Identify(CliSession& s) {
    s.identify = s.engine->IdentifyDevice();
    s.identified = true;
    s.ui->Finish();
    const IdentifyReport& r = s.identify;
    std::fprintf(s.out, "Device:        %s\n", r.device.c_str());
    std::fprintf(s.out, "Serial number: %s\n",
                 r.serialNumber.empty() ? "(not known)" : r.serialNumber.c_str());
    std::fprintf(s.out, "Firmware:      %s\n", r.firmware.empty() ? "(not known)" : r.firmware.c_str());
    std::fprintf(s.out, "Image:         %s\n", r.image.c_str());
    std::fprintf(s.out, "%s\n", r.plan.c_str());
    std::fflush(s.out);
    if (gStopSignal != 0) return kExitSignalBase + gStopSignal;
    return r.result >= 0 ? kExitOk : kExitFailed;
}

// Everything after the arguments were read; returns the exit status.
int RunSession(CliSession& s) {
    const CliOptions& options = s.options;
    if (!options.listPorts && !options.workFolder.empty() && !MakeFolders(options.workFolder)) {
        return Refuse(
            s, "cannot create the working folder \"" + options.workFolder + "\": " + std::strerror(errno));
    }
    if (!StartEngine(s)) return kExitFailed;
    Engine& engine = *s.engine;

    if (!options.firmware.empty()) {
        if (!engine.State().repMode) {
            return Refuse(s, "--firmware needs --rep or --factory");
        }
        if ((s.earlyResult = engine.OpenFirmwareFile(options.firmware)) < 0) return kExitFailed;
    }
    if (options.listPorts) {
        ListPorts(s);
        return kExitOk;
    }
    if (!options.dumpImage.empty()) {
        if ((s.earlyResult = engine.DumpFirmwareImage(options.dumpImage)) < 0) return kExitFailed;
        std::fprintf(s.out, "Wrote the image listing to %s\n%s", options.dumpImage.c_str(),
                     ImageFactsText(engine.Host()->Image(), engine.State().targetVersion).c_str());
        return kExitOk;
    }
    if (const int status = ApplyFactoryOptions(s); status != kExitOk) return status;

    if (!options.port.empty()) {
        if ((s.earlyResult = engine.SelectPortByName(options.port)) < 0) return kExitFailed;
    } else if (engine.State().selectedPortName.empty()) {
        s.failure = {FailureId::PortMissing, "no comm ports were found, and none was named with --port"};
        return kExitFailed;
    } else if (s.events) {
        s.events->SetPort(engine.State().selectedPortName);
    }
    // The port as the user named it, or as the program chose it.
    s.ui->SetPortName(options.port.empty() ? engine.State().selectedPortName : options.port);

    if (gStopSignal != 0) return kExitSignalBase + gStopSignal;
    if (options.identify) return Identify(s);
    if (options.backupSettings) engine.SetRunKind(RunKind::Backup);
    if (options.restoreSettings)
        engine.SetRunKind(RunKind::Restore, options.restoreFrom,
                          quarbsl::reg::ChooseRegister(options.registerUrl).url);
    if (engine.Kind() == RunKind::Update && !engine.ConfirmDataErase()) {
        s.earlyResult = kResultDataEraseDeclined;
        return gStopSignal != 0 ? kExitSignalBase + gStopSignal : kExitFailed;
    }
    engine.Run();
    s.ui->Finish();
    const int status = ExitStatus(engine, s.err);
    engine.ArchiveExitStatus(status);
    return status;
}

const char* OutcomeWord(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::Updated:
        return "updated";
    case RunOutcome::SettingsNotRestored:
        return "settingsNotRestored";
    case RunOutcome::NotUpdated:
        return "notUpdated";
    case RunOutcome::Interrupted:
        return "interrupted";
    case RunOutcome::None:
        break;
    }
    return "none";
}

const char* SettingsRestoreWord(SettingsRestore restore) {
    switch (restore) {
    case SettingsRestore::Yes:
        return "yes";
    case SettingsRestore::No:
        return "no";
    case SettingsRestore::Partly:
        return "partly";
    case SettingsRestore::NotApplicable:
        break;
    }
    return "n/a";
}

std::string ExistingFile(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), F_OK) == 0 ? path : std::string();
}

void PutFailure(RunReport& r, const Failure& failure) {
    if (!failure.Failed()) return;
    const FailureRow& row = FailureRowOf(failure.id);
    r.failure = row.key;
    r.title = row.title;
    r.reason = failure.reason.empty() ? row.summary : failure.reason;
}

RunReport ReportOf(const CliSession& s, int status, double seconds) {
    RunReport r;
    if (status == kExitUsage) PutFailure(r, {FailureId::Usage, s.usageError});
    if (status >= kExitSignalBase) PutFailure(r, {FailureId::Stopped, std::string()});
    r.port = s.events ? s.events->Port() : s.options.port;
    r.exitStatus = status;
    r.resultCode = s.earlyResult;
    r.seconds = seconds;
    if (status >= kExitSignalBase) r.outcome = OutcomeWord(RunOutcome::Interrupted);
    if (!s.engine) return r;
    const Engine& engine = *s.engine;
    if (s.identified) {
        r.resultCode = s.identify.result;
        r.outcome = status == kExitOk ? "identified" : status == kExitFailed ? "refused" : r.outcome;
    }
    if (engine.LastOutcome() != RunOutcome::None) {
        r.resultCode = engine.LastResult();
        r.outcome = OutcomeWord(engine.LastOutcome());
        // A backup or restore that did all it was asked says so in its own word.
        if (engine.LastOutcome() == RunOutcome::Updated && engine.Kind() != RunKind::Update)
            r.outcome = engine.Kind() == RunKind::Backup ? "backedUp" : "restored";
        r.settingsRestored = SettingsRestoreWord(engine.LastSettingsRestore());
        r.incompleteFirmware = engine.FirmwareIncomplete();
    }
    r.settingsFile = ExistingFile(engine.State().settingsFileName);
    r.log = ExistingFile(engine.State().errorsFileName);
    r.device = engine.Facts();
    if (!s.identified) PutFailure(r, s.failure.Failed() ? s.failure : engine.LastFailure());
    return r;
}

// The last two events of a run.
void EndEvents(JsonEvents& events, const RunReport& report) {
    events.Result(report);
    events.Summary(report.exitStatus, {report});
}

// The working folder's archive, as the register's outbox, when it is there.
void OpenOutbox(CliSession& s) {
    if (s.outbox) return;
    const std::string folder =
        ArchiveFolderOf(s.options.workFolder.empty() ? DefaultWorkFolder() : s.options.workFolder);
    const std::string path = folder + "/" + quarbsl::archive::kArchiveFileName;
    if (::access(path.c_str(), F_OK) != 0) return;
    try {
        s.outbox = std::make_unique<quarbsl::archive::Archive>(path);
    } catch (const std::exception& e) {
        std::fprintf(s.err, "quarbsl-cli: warning: %s\n", BlankControls(e.what()).c_str());
    }
}

// --push-records: what the register has not confirmed goes now.
int PushRecords(CliSession& s) {
    const quarbsl::reg::RegisterChoice choice = quarbsl::reg::ChooseRegister(s.options.registerUrl);
    OpenOutbox(s);
    if (!s.outbox) {
        std::fprintf(s.err,
                     "quarbsl-cli: --push-records: this station keeps no archive of records to send\n");
        return kExitFailed;
    }
    return quarbsl::reg::PushRecordsCommand(*s.outbox, choice, s.out, s.err);
}

// After a run on a device its records go to the register, if one is chosen;
// whatever the register does, the run's exit status stays.
void PushAfterRun(CliSession& s) {
    const CliOptions& o = s.options;
    if (o.listPorts || !o.dumpImage.empty() || o.identify) return;
    OpenOutbox(s);
    if (!s.outbox) return;
    quarbsl::reg::PushAfterRun(*s.outbox, quarbsl::reg::ChooseRegister(o.registerUrl), s.out, s.err);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int RunCli(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, bool terminal,
           bool errTerminal, const std::string& program, int input) {
    const auto started = std::chrono::steady_clock::now();
    CliSession s;
    std::string error;
    if (!ParseCliArguments(args, &s.options, &error)) {
        std::fprintf(err, "quarbsl-cli: %s\nTry 'quarbsl-cli --help'.\n", error.c_str());
        s.usageError = error;
        // A script that asked for events gets the run's end as events too.
        if (std::find(args.begin(), args.end(), "--json") != args.end()) {
            JsonEvents events(out, s.options.port);
            EndEvents(events, ReportOf(s, kExitUsage, SecondsSince(started)));
        }
        return kExitUsage;
    }
    const CliOptions& options = s.options;
    if (options.help) {
        std::fputs(CliUsage().c_str(), out);
        return kExitOk;
    }
    if (options.version) {
        std::fputs(VersionText("quarbsl-cli").c_str(), out);
        return kExitOk;
    }
    // The register's history (every station) only when it is named here;
    // else the station's own archive.
    if (options.history)
        return options.registerUrl.empty()
                   ? ShowLocalHistory(options.workFolder, options.serial, options.json, out, err)
                   : ShowRegisterHistory(options.registerUrl, options.serial, options.json, out, err);
    if (options.pushRecords) {
        s.out = out;
        s.err = err;
        return PushRecords(s);
    }
    if (options.ports.size() > 1 && !options.listPorts && options.dumpImage.empty()) {
        if (program.empty() || InsideBatch()) {
            std::fprintf(err,
                         "quarbsl-cli: several --port options need quarbsl-cli itself to update each "
                         "device; name one port\nTry 'quarbsl-cli --help'.\n");
            return kExitUsage;
        }
        return RunBatch(options, BatchOutput{out, err, terminal, errTerminal, input}, program);
    }

    // With --json standard output carries nothing but the events.
    s.out = options.json ? err : out;
    s.err = err;
    s.terminal = options.json ? false : terminal;
    // A person answers questions where the text for people reaches a terminal.
    if (options.json ? errTerminal : terminal) s.input = input;
    if (options.json) s.events = std::make_unique<JsonEvents>(out, options.port);

    const int status = RunSession(s);
    if (s.engine && !s.identified && status == kExitFailed) {
        const Failure failure = s.failure.Failed() ? s.failure : s.engine->LastFailure();
        const int result =
            s.engine->LastOutcome() != RunOutcome::None ? s.engine->LastResult() : s.earlyResult;
        if (failure.Failed()) TellFailure(failure, result, s.err);
    }
    PushAfterRun(s);
    if (options.listPorts) return status;
    const RunReport report = ReportOf(s, status, SecondsSince(started));
    // A run that reached the device ends with what it did to it.
    if (s.engine && !s.identified && !s.engine->Facts().device.empty() && options.dumpImage.empty()) {
        std::fprintf(s.out, "%s\n", RunEndLine(report).c_str());
        std::fflush(s.out);
    }
    if (s.events) EndEvents(*s.events, report);
    return status;
}

}  // namespace app
