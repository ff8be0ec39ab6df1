#include "app/cli.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/batch.h"
#include "app/engine.h"
#include "app/history.h"
#include "app/json_events.h"
#include "app/port_choice.h"
#include "app/progress_display.h"
#include "app/version.h"
#include "archive/archive.h"
#include "bsl/quarbslhost.h"
#include "diag/control_chars.h"
#include "diag/error_text.h"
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

// No --port: the port where the device answers, or the one the person at
// the terminal picks; without a terminal several or no answers are a usage
// error that lists the ports.
int ChoosePortByProbing(CliSession& s) {
    Engine& engine = *s.engine;
    const AppState& state = engine.State();
    std::fprintf(s.out, "Looking for the device on %d port%s...\n", state.portCount,
                 state.portCount == 1 ? "" : "s");
    std::fflush(s.out);
    const std::vector<PortProbe> probes = ProbePorts(state.portList, state.portCount);
    LineReader reader;
    if (s.input >= 0) reader = [&s](std::string* line) { return ReadAnswer(s.input, line); };
    std::string refusal;
    const std::optional<std::size_t> chosen = ChooseProbedPort(probes, s.out, reader, &refusal);
    if (!chosen)
        return gStopSignal != 0 ? kExitSignalBase + gStopSignal : Refuse(s, BlankControls(refusal, true));
    const PortProbe& probe = probes[*chosen];
    LogMessage(engine.Log(), LogLevel::Result, "quarbsl-cli", "Chose port %s (%s)", probe.name.c_str(),
               probe.answered ? (probe.who + " answers there").c_str() : "picked from the list");
    return engine.SelectPort(static_cast<int>(*chosen)).Failed() ? kExitFailed : kExitOk;
}

// Everything after the arguments were read; returns the exit status.
int RunSession(CliSession& s) {
    const CliOptions& options = s.options;
    if (!options.listPorts && !options.workFolder.empty() && !MakeFolders(options.workFolder)) {
        return Refuse(
            s, "cannot create the working folder \"" + options.workFolder + "\": " + SystemErrorText(errno));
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
        if ((s.earlyResult = engine.SelectPortByName(options.port).Code()) < 0) return kExitFailed;
    } else if (engine.State().selectedPortName.empty()) {
        s.failure = {FailureId::PortMissing, "no comm ports were found, and none was named with --port"};
        return kExitFailed;
    } else {
        if (const int status = ChoosePortByProbing(s); status != kExitOk) return status;
        if (s.events) s.events->SetPort(engine.State().selectedPortName);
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
