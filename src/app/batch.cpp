/*
 * Updates several ports at once by running this same program once per port as a child process,
 * each with --json and a device folder of its own under the working folder. RunBatch checks the
 * ports and folders, asks once about erasing measurement data, creates the folders, and then hands
 * over to BatchRun. BatchRun spawns the children and polls their output pipes, turning each JSON
 * line into display changes and, in JSON mode, passing it on unchanged; it ends with a summary
 * table and a single summary event for every device. The signal handlers share gChildren,
 * gChildCount and gBatchStop with the loop and wake it through a pipe: a first Ctrl-C or SIGTERM
 * is passed to each running child, and a second kills them all.
 */
#include "app/batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/engine.h"
#include "app/json_events.h"
#include "app/progress_display.h"
#include "diag/error_text.h"
#include "diag/work_file.h"
#include "image/firmware_image.h"
#include "serial/portidentity.h"

namespace app {

namespace {

// The display is redrawn at most this often.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// poll()'s time-out for no time-out.
constexpr int kWaitForever = -1;
// Bytes taken from a child's pipe per read; a line longer than this is put together across reads
// in Child::pending.
constexpr std::size_t kReadChunk = 4096;
// A child's standard error goes to this file in its device folder.
constexpr const char kChildErrorsName[] = "quarbsl-cli.stderr.txt";
// Exit status of a child that could not redirect its streams or exec the program.
constexpr int kExecFailed = 127;
// The files a run leaves in its working folder.
constexpr const char kSettingsFileSuffix[] = ".settings.txt";
constexpr const char kLogFileSuffix[] = ".errors.txt";
// Set in the environment of a batch's children.
constexpr const char kInsideBatchVariable[] = "QUARBSL_BATCH_CHILD";

// Every character outside letters, digits and ". - _ : +" becomes '_', e.g. "usb-FTDI/1" gives
// "usb-FTDI_1"; an empty key gives "_", and a leading dot becomes '_' so the name is never hidden,
// "." or "..".
std::string SafeName(const std::string& key) {
    std::string name = key;
    for (char& c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == ':' || c == '+'))
            c = '_';
    if (name.empty()) return "_";
    if (name[0] == '.') name[0] = '_';
    return name;
}

// The device a port name leads to, without "/dev/" ("pts/4", "ttyUSB0").
std::string ResolvedDeviceName(const std::string& port) {
    // A bare name such as "ttyUSB0" is looked up under /dev; realpath follows links, so a by-id
    // link and the node it points to give the same name, and when it fails the port is kept as
    // given.
    const std::string path = port.find('/') == std::string::npos ? "/dev/" + port : port;
    char resolved[PATH_MAX];
    std::string name = ::realpath(path.c_str(), resolved) ? std::string(resolved) : port;
    if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
    return name;
}

}  // namespace

// The port's stable identity key when it has one, otherwise the device it resolves to, made fit
// for a folder name.
std::string DeviceFolderName(const std::string& port) {
    const std::string key = quarport::StableIdentityKey(port);
    return SafeName(key.empty() ? ResolvedDeviceName(port) : key);
}

std::string DeviceWorkFolder(const std::string& workFolder, const std::string& port) {
    return workFolder + "/" + kDeviceFoldersName + "/" + DeviceFolderName(port);
}

// Returns the first entry, in the order readdir gives them, whose name is longer than the suffix
// and ends with it; empty when the folder is not a plain folder, cannot be opened or holds no such
// file.
std::string FileEndingIn(const std::string& folder, const std::string& suffix) {
    if (!workfile::NotPlainFolder(folder).empty()) return std::string();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::string();
    std::string found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (found.empty() && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found = folder + "/" + name;
    }
    ::closedir(dir);
    return found;
}

bool HoldsSettingsFile(const std::string& folder) {
    return !FileEndingIn(folder, kSettingsFileSuffix).empty();
}

// Only whether the variable is present counts, not its value.
bool InsideBatch() { return std::getenv(kInsideBatchVariable) != nullptr; }

// Each child gets one port, --json so its output can be read as events, and its own device folder;
// the other options are passed on as given.
std::vector<std::string> ChildArguments(const CliOptions& o, const std::string& port,
                                        const std::string& folder) {
    std::vector<std::string> args = {"--port", port, "--json", "--work-folder", folder};
    if (o.factory) args.push_back("--factory");
    if (o.rep) args.push_back("--rep");
    if (!o.firmware.empty()) args.insert(args.end(), {"--firmware", o.firmware});
    if (o.haveSensorType) args.insert(args.end(), {"--sensor-type", std::to_string(o.sensorType)});
    if (o.yes) args.push_back("--yes");
    if (o.allPorts) args.push_back("--all-ports");
    if (o.noVerifySettings) args.push_back("--no-verify-settings");
    if (o.dontEraseData) args.push_back("--dont-erase-data");
    if (!o.serialNumber.empty()) args.insert(args.end(), {"--serial-number", o.serialNumber});
    if (!o.registerUrl.empty()) args.insert(args.end(), {"--register", o.registerUrl});
    // A batch of --identify runs identifies every device and changes none.
    if (o.identify) args.push_back("--identify");
    return args;
}

namespace {

// --- signals ---------------------------------------------------------------

int gWakeFd = -1;  // write end of the loop's wake-up pipe
// Child pids by device index, 0 once reaped or never started; kept in a plain array because the
// signal handler reads it.
pid_t gChildren[kMaxBatchPorts] = {};
// One past the highest index started so far; the handler kills only below it.
volatile std::sig_atomic_t gChildCount = 0;
// The first stop signal's number, 0 until one arrives; nonzero makes the next one end everything
// at once.
volatile std::sig_atomic_t gBatchStop = 0;

// A nonblocking write of one byte; when the pipe is full the byte is lost, but the bytes already
// in it still wake the loop.
void Wake(char what) {
    if (gWakeFd >= 0) (void)!::write(gWakeFd, &what, 1);
}

// The first signal only records itself and wakes the loop, which passes it on to the children; a
// second one SIGKILLs every started child and exits at once with kExitSignalBase plus the signal
// number, using only write, kill and _exit.
void OnBatchStop(int sig) {
    if (gBatchStop != 0) {
        for (int i = 0; i < gChildCount; ++i)
            if (gChildren[i] > 0) ::kill(gChildren[i], SIGKILL);
        static const char kAtOnce[] = "\nquarbsl-cli: every update ended at once\n";
        (void)!::write(STDERR_FILENO, kAtOnce, sizeof kAtOnce - 1);
        ::_exit(kExitSignalBase + sig);
    }
    gBatchStop = sig;
    static const char kStopping[] =
        "\nquarbsl-cli: stopping every update at its next safe point (press Ctrl-C again to end all at "
        "once)\n";
    (void)!::write(STDERR_FILENO, kStopping, sizeof kStopping - 1);
    Wake('s');
}

void OnResize(int) { Wake('w'); }

// The batch's signal handlers and wake-up pipe while it runs; the handlers
// before it afterwards.
class BatchSignals {
public:
    // When the pipe cannot be made, both ends stay -1: Wake does nothing and poll skips the
    // negative descriptor.
    BatchSignals() {
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
        gWakeFd = wake[1];
        gBatchStop = 0;
        gChildCount = 0;
        Install(SIGINT, OnBatchStop, &oldInt);
        Install(SIGTERM, OnBatchStop, &oldTerm);
        Install(SIGWINCH, OnResize, &oldWinch);
    }
    // The old handlers are restored before gWakeFd is cleared and the pipe closed, so no handler
    // of the batch can write to a closed descriptor.
    ~BatchSignals() {
        ::sigaction(SIGINT, &oldInt, nullptr);
        ::sigaction(SIGTERM, &oldTerm, nullptr);
        ::sigaction(SIGWINCH, &oldWinch, nullptr);
        gWakeFd = -1;
        gChildCount = 0;
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }
    BatchSignals(const BatchSignals&) = delete;
    BatchSignals& operator=(const BatchSignals&) = delete;
    int WakeFd() const { return wake[0]; }

private:
    // With no SA_RESTART, a signal makes poll, read and waitpid return EINTR, which the loop and
    // WaitStatus expect.
    static void Install(int sig, void (*handler)(int), struct sigaction* old) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, old);
    }
    int wake[2] = {-1, -1};
    struct sigaction oldInt {
    }, oldTerm{}, oldWinch{};
};

// --- the children ----------------------------------------------------------

struct Child {
    pid_t pid = -1;
    // -1 once the child has closed its output, or when it never started; Running counts only the
    // others.
    int events = -1;  // read end of its standard output
    // Output after the last newline, kept until the rest of its line arrives.
    std::string pending;
    std::string folder;  // its device folder
    std::string errorsFile;
};

// Starts program with args; its standard output into a pipe, its standard
// error into errorsFile. The child has a process group of its own (a Ctrl-C
// at the terminal reaches only the parent, which passes it on) and is asked
// to stop when the parent dies.
bool SpawnChild(const std::string& program, const std::vector<std::string>& args, Child* child,
                std::string* error) {
    // O_CLOEXEC keeps each pipe out of the other children; dup2 in the child gives the copies on
    // fds 0 to 2 no close-on-exec flag, so they survive execve.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = SystemErrorText(errno);
        return false;
    }
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment, and the mark that keeps a child from starting a
    // batch of its own, made before the fork.
    std::string mark = std::string(kInsideBatchVariable) + "=1";
    std::vector<char*> envp = {mark.data()};
    // The comparison covers the variable's name and its '=', so any inherited value of it is
    // dropped and only the mark made above remains.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, mark.c_str(), std::strlen(kInsideBatchVariable) + 1) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    // Taken before fork: a child whose parent died before the prctl took effect sees another
    // parent and exits as if it had been sent SIGTERM.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(kExitSignalBase + SIGTERM);
        // A fresh file each run: whatever stands in its place, a link
        // included, is removed, never written through.
        ::unlink(child->errorsFile.c_str());
        // After the unlink, O_EXCL makes the open fail, ending the child with kExecFailed, when
        // anything has reappeared at that path.
        const int errFd = workfile::Open(child->errorsFile.c_str(), O_WRONLY | O_CREAT | O_EXCL);
        const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Standard input comes from /dev/null, so a child can never wait on the terminal.
        if (errFd < 0 || nullFd < 0 || ::dup2(nullFd, STDIN_FILENO) < 0 ||
            ::dup2(pipeFds[1], STDOUT_FILENO) < 0 || ::dup2(errFd, STDERR_FILENO) < 0)
            ::_exit(kExecFailed);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(kExecFailed);
    }
    ::close(pipeFds[1]);
    if (pid < 0) {
        *error = SystemErrorText(errno);
        ::close(pipeFds[0]);
        return false;
    }
    child->pid = pid;
    child->events = pipeFds[0];
    return true;
}

// Retries after EINTR; a child killed by a signal gives kExitSignalBase plus its number, e.g.
// SIGKILL gives base + 9, and any other waitpid failure gives kExitFailed.
int WaitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return kExitFailed;
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitSignalBase + WTERMSIG(status);
}

// The batch's summary event: one entry per device, with whether it needs
// another run.
void WriteSummary(std::FILE* out, const std::vector<BatchDevice>& devices, int exitStatus) {
    Json entries = Json::array();
    for (const BatchDevice& d : devices) {
        Json entry = SummaryEntry(d.report);
        // needsAnotherRun is added next to each device's summary entry.
        entry["needsAnotherRun"] = NeedsAnotherRun(d);
        entries.push_back(entry);
    }
    JsonEvents(out, std::string()).Write("summary", {{"exitStatus", exitStatus}, {"devices", entries}});
}

}  // namespace

namespace {

// One batch while it runs: the children, their devices and the display.
class BatchRun {
public:
    // In JSON mode, text meant for people goes to standard error, so standard output carries only
    // events; devices and children share one index per port, in the order given.
    BatchRun(const CliOptions& o, const BatchOutput& output)
        : options(o),
          json(o.json),
          human(o.json ? output.err : output.out),
          humanTerminal(o.json ? output.errTerminal : output.outTerminal),
          out(output.out),
          devices(o.ports.size()),
          display(human, humanTerminal, devices) {
        for (std::size_t i = 0; i < devices.size(); ++i) devices[i].report.port = o.ports[i];
        children.resize(devices.size());
    }

    // Starts a child for every device; a device whose child could not be
    // started is reported, the others go on.
    void Start(const std::string& program, const std::vector<std::string>& folders) {
        if (humanTerminal) display.SetColumns(TerminalColumns(human));
        display.Redraw();
        for (std::size_t i = 0; i < devices.size(); ++i) {
            children[i].folder = folders[i];
            children[i].errorsFile = folders[i] + "/" + kChildErrorsName;
            std::string error;
            if (!SpawnChild(program, ChildArguments(options, devices[i].report.port, folders[i]),
                            &children[i], &error)) {
                Note(i, "could not start its update: " + error);
                devices[i].report.exitStatus = kExitFailed;
                continue;
            }
            // A child that could not be started leaves its slot at 0, and the handler skips it.
            gChildren[i] = children[i].pid;
            gChildCount = static_cast<std::sig_atomic_t>(i + 1);
        }
    }

    void Loop(int wakeFd) {
        // Set one interval back so that the first redraw is not held off.
        auto lastDraw = std::chrono::steady_clock::now() - kRedrawInterval;
        // Runs while any child's output is still open; a child that was never started has events
        // -1 and does not count.
        while (Running() > 0) {
            // Rebuilt on every pass because ended children drop out; owner maps each poll entry
            // back to its device, and the wake pipe's entry holds devices.size(), an index no
            // device has.
            std::vector<pollfd> fds = {{wakeFd, POLLIN, 0}};
            std::vector<std::size_t> owner = {devices.size()};
            for (std::size_t i = 0; i < children.size(); ++i)
                if (children[i].events >= 0) {
                    fds.push_back({children[i].events, POLLIN, 0});
                    owner.push_back(i);
                }
            if (::poll(fds.data(), fds.size(), RedrawTimeout(lastDraw)) < 0 && errno != EINTR) break;
            if (fds[0].revents & POLLIN) Woken(wakeFd);
            for (std::size_t k = 1; k < fds.size(); ++k)
                if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(owner[k]);
            if (display.Pending() && std::chrono::steady_clock::now() - lastDraw >= kRedrawInterval) {
                display.Redraw();
                lastDraw = std::chrono::steady_clock::now();
            }
        }
        display.Finish();
    }

    // The batch's status is the most serious one among its devices; the JSON summary follows every
    // event the children sent.
    int Finish() {
        std::vector<int> statuses;
        for (const BatchDevice& d : devices) statuses.push_back(d.report.exitStatus);
        const int status = MostSeriousStatus(statuses);
        std::fputs(("\n" + SummaryTable(devices)).c_str(), human);
        std::fflush(human);
        if (json) WriteSummary(out, devices, status);
        return status;
    }

private:
    // How long the loop may wait: until the next redraw is due, or for
    // ever while nothing waits to be drawn.
    int RedrawTimeout(std::chrono::steady_clock::time_point lastDraw) const {
        using namespace std::chrono;
        // E.g. 40 ms after the last draw, 60 ms are left and it waits 61: the extra millisecond
        // makes up for duration_cast cutting fractions off, so the wait does not end just short of
        // the interval.
        if (!display.Pending()) return kWaitForever;
        const auto left = kRedrawInterval - (steady_clock::now() - lastDraw);
        return left <= left.zero() ? 0 : static_cast<int>(duration_cast<milliseconds>(left).count()) + 1;
    }

    std::size_t Running() const {
        std::size_t n = 0;
        for (const Child& c : children) n += c.events >= 0 ? 1 : 0;
        return n;
    }

    void Note(std::size_t index, const std::string& text) {
        EventEffect effect;
        effect.lines.push_back(text);
        display.Show(index, effect);
    }

    // Drains the pipe until the nonblocking read fails; an 's' byte means stop, and every other
    // byte means a resize.
    void Woken(int wakeFd) {
        char what[64];
        bool stop = false, resized = false;
        for (ssize_t n; (n = ::read(wakeFd, what, sizeof what)) > 0;)
            for (ssize_t i = 0; i < n; ++i) (what[i] == 's' ? stop : resized) = true;
        if (resized && humanTerminal) display.SetColumns(TerminalColumns(human));
        if (!stop) return;
        // Each child that is still running receives the same signal the batch received.
        for (const Child& c : children)
            if (c.events >= 0) ::kill(c.pid, gBatchStop);
    }

    // Complete lines are handled in order and the rest waits in pending; a read of 0, or one
    // failing for any reason other than EINTR, ends the child.
    void ReadFrom(std::size_t index) {
        Child& c = children[index];
        char buffer[kReadChunk];
        const ssize_t n = ::read(c.events, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return;
        if (n > 0) {
            c.pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = c.pending.find('\n')) != std::string::npos;) {
                Line(index, c.pending.substr(0, end));
                c.pending.erase(0, end + 1);
            }
            return;
        }
        Ended(index);
    }

    void Line(std::size_t index, const std::string& line) {
        // Parsing without exceptions gives a discarded value for a line that is not JSON, and that
        // value fails the object test.
        const Json event = Json::parse(line, nullptr, false);
        if (!event.is_object()) {
            Note(index, "unreadable event from its update: " + line);
            return;
        }
        // Each device's run ends with a summary of its own; the batch's
        // summary of every device takes their place.
        if (event.value("event", std::string()) == "summary") return;
        if (json) {
            std::fprintf(out, "%s\n", line.c_str());
            std::fflush(out);
        }
        display.Show(index, ApplyDeviceEvent(devices[index], line));
    }

    // The child closed its output: it ended.
    void Ended(std::size_t index) {
        Child& c = children[index];
        // A last line the child wrote without a newline is still handled.
        if (!c.pending.empty()) Line(index, c.pending);
        c.pending.clear();
        ::close(c.events);
        c.events = -1;
        // Reaps the child; its slot in gChildren is cleared next, so a second Ctrl-C never signals
        // a pid that has been reaped.
        devices[index].report.exitStatus = WaitStatus(c.pid);
        gChildren[index] = 0;
        struct stat written {};
        // An empty standard error file is removed, so only a child that printed something leaves
        // one behind.
        if (::stat(c.errorsFile.c_str(), &written) == 0 && written.st_size == 0)
            ::unlink(c.errorsFile.c_str());
        // A device whose events never marked it as ended gets its result from what is left in its
        // folder.
        if (!devices[index].ended) EndedWithoutResult(index);
    }

    // A child that ended without its result (killed, or crashed) may have
    // saved the device's settings: its folder shows what it left.
    void EndedWithoutResult(std::size_t index) {
        const Child& c = children[index];
        RunReport& report = devices[index].report;
        report.settingsFile = FileEndingIn(c.folder, kSettingsFileSuffix);
        report.log = FileEndingIn(c.folder, kLogFileSuffix);
        // A settings file is there, but whether it was written back is not known.
        if (!report.settingsFile.empty()) report.settingsRestored = "unknown";
        devices[index].phase = ResultText(devices[index]);
        std::string text =
            "its update ended without a result (status " + std::to_string(report.exitStatus) + ")";
        if (!report.settingsFile.empty()) text += "; its settings are kept in " + report.settingsFile;
        // The errors file is named only when it still exists, since it is removed above when
        // empty.
        if (::access(c.errorsFile.c_str(), F_OK) == 0) text += "; what it printed is in " + c.errorsFile;
        Note(index, text);
    }

    const CliOptions& options;
    const bool json;
    std::FILE* human;
    const bool humanTerminal;
    std::FILE* out;
    std::vector<BatchDevice> devices;
    std::vector<Child> children;
    BatchDisplay display;
};

// The summary of a batch that started no update: every device ended with
// resultCode before it began.
void WriteNothingStartedSummary(std::FILE* out, const std::vector<std::string>& ports, int resultCode) {
    std::vector<BatchDevice> devices(ports.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        devices[i].report.port = ports[i];
        // Each device is failed and already ended, with the same resultCode.
        devices[i].report.exitStatus = kExitFailed;
        devices[i].report.resultCode = resultCode;
        devices[i].ended = true;
    }
    WriteSummary(out, devices, kExitFailed);
}

// Before updates that erase their instruments' measurement data, the person
// at the terminal decides, once for the batch (its devices' processes have
// no terminal: they warn and go on). False when they keep the data.
bool DataEraseAccepted(const CliOptions& o, const BatchOutput& output) {
    const product::ProductConfig& config = product::kProduct;
    std::FILE* human = o.json ? output.err : output.out;
    const bool terminal = o.json ? output.errTerminal : output.outTerminal;
    // No question is asked for a sensor build, with --dont-erase-data or --yes, or without an
    // input or a terminal; the update then goes ahead.
    if (config.digitalSensorBuild || o.dontEraseData || o.yes || output.input < 0 || !terminal) return true;
    uint8_t type = static_cast<uint8_t>(config.deviceType);
    std::string name = config.deviceName;
    // With --firmware, the type comes from the firmware file's name, since that type decides
    // whether data are erased.
    if (!o.firmware.empty()) {
        char label[kImageLabelSize];
        int version = 0;
        AnalyseFirmwareFileName(o.firmware.c_str(), label, &type, &version);
        name = DeviceTypeName(type);
    }
    if (!TypeErasesData(type)) return true;
    CliFrontEnd ui(human, output.err, false, false, output.input);
    const std::string caption = std::string(config.deviceName) + " Firmware Updater";
    if (ui.Ask(Question{"Data Erase Warning", DataEraseWarning(caption, name) + kDataEraseQuestion}))
        return true;
    std::fprintf(human, "quarbsl-cli: no update was started; the measurement data stay as they are\n");
    if (o.json) WriteNothingStartedSummary(output.out, o.ports, kResultDataEraseDeclined);
    return false;
}

// Why the batch cannot run with these options (empty: it can).
std::string BatchProblem(const CliOptions& o, const std::vector<std::string>& folders) {
    if (o.ports.size() > kMaxBatchPorts)
        return "at most " + std::to_string(kMaxBatchPorts) + " ports can be updated at once, not " +
               std::to_string(o.ports.size());
    if (!o.serialNumber.empty()) return "--serial-number names one instrument: give a single --port with it";
    for (std::size_t i = 0; i < folders.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (folders[i] == folders[j])
                return "--port \"" + o.ports[j] + "\" and --port \"" + o.ports[i] + "\" name the same device";
    return std::string();
}

}  // namespace

// The folder checks come before the question, and the question before any folder is made, so a
// refused or declined batch creates nothing.
int RunBatch(const CliOptions& options, const BatchOutput& output, const std::string& program) {
    std::string base = options.workFolder.empty() ? DefaultWorkFolder() : options.workFolder;
    if (base.empty()) {
        std::fprintf(output.err,
                     "quarbsl-cli: no working folder (HOME is not set); name one with --work-folder\n");
        return kExitUsage;
    }
    std::vector<std::string> folders;
    for (const std::string& port : options.ports) folders.push_back(DeviceWorkFolder(base, port));
    const std::string problem = BatchProblem(options, folders);
    if (!problem.empty()) {
        std::fprintf(output.err, "quarbsl-cli: %s\nTry 'quarbsl-cli --help'.\n", problem.c_str());
        return kExitUsage;
    }
    const std::string shared = FolderSharingProblem(base);
    if (!shared.empty()) {
        std::fprintf(output.err,
                     "quarbsl-cli: will not use the working folder \"%s\" (%s): anyone could put links "
                     "there in place of its files.\nMake it yours alone (chmod o-w), or name another "
                     "with --work-folder.\n",
                     base.c_str(), shared.c_str());
        return kExitFailed;
    }
    for (const std::string& folder : folders) {
        // The folder of device folders and each device folder are the
        // program's own: one that is a link is refused before anything is
        // made through it.
        const std::string parent = folder.substr(0, folder.rfind('/'));
        for (const std::string& own : {parent, folder}) {
            const std::string what = workfile::NotPlainFolder(own);
            if (what.empty()) continue;
            std::fprintf(output.err,
                         "quarbsl-cli: \"%s\" is %s, where a folder of the program's own goes;\n"
                         "nothing is written through it. Remove it, then run quarbsl-cli again.\n",
                         own.c_str(), what.c_str());
            return kExitFailed;
        }
    }
    if (!DataEraseAccepted(options, output)) return kExitFailed;
    for (const std::string& folder : folders)
        if (!MakeFolders(folder)) {
            std::fprintf(output.err,
                         "quarbsl-cli: cannot create the folder \"%s\": %s\nName a folder you may "
                         "write with --work-folder.\n",
                         folder.c_str(), SystemErrorText(errno));
            return kExitFailed;
        }
    // The handlers and the wake pipe are set up before any child is started; because run is
    // destroyed before signals, the old handlers come back only after the summary.
    BatchSignals signals;
    BatchRun run(options, output);
    run.Start(program, folders);
    run.Loop(signals.WakeFd());
    return run.Finish();
}

}  // namespace app
