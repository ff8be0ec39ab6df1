// The working folder and the port list: where a run keeps its files, and
// which port it runs on.

#include "app/engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/engine_parts.h"
#include "app/firmware_sums.h"
#include "archive/archive.h"
#include "bsl/quarbslhost.h"
#include "diag/error_text.h"
#include "diag/quarlog.h"
#include "diag/work_file.h"
#include "facade/quar_protocol.h"
#include "image/catalogue.h"

namespace app {

using namespace engine_parts;

namespace {

// Permissions of the folders the program makes.
constexpr mode_t kFolderMode = 0755;

}  // namespace

// An XDG_DATA_HOME that is not an absolute path is ignored. With HOME=/home/u this gives
// /home/u/.local/share/Quarnel/QuarBSL. An unset or empty HOME gives an empty string, which
// ChooseWorkFolder reports as HOME not being set.
std::string DefaultWorkFolder() {
    std::string base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !home[0]) return std::string();
        base = std::string(home) + "/.local/share";
    }
    return base + "/Quarnel/QuarBSL";
}

// Tests writing by making a uniquely named file with mkstemp and removing it at once. Returns the
// system's error text when the file cannot be made, and an empty string otherwise.
std::string FolderWriteProblem(const std::string& folder) {
    std::string probe = folder + "/.quarbsl-write-test-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return SystemErrorText(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return std::string();
}

// A folder that cannot be stat'ed is not reported. Mode 0777 is a problem; 1777, world-writable
// with the sticky bit set, is not.
std::string FolderSharingProblem(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return std::string();
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
        return "every user may write in it, and it has no sticky bit";
    return std::string();
}

// Makes each prefix that ends before a '/' and then the whole path, so "/a/b" makes "/a" and then
// "/a/b"; a leading '/' is never made. An existing entry passes every mkdir, so the final stat
// must confirm that a directory is there.
bool MakeFolders(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        // Never writable by every user, whatever the umask: such a folder
        // would be refused as the working folder.
        if (::mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows /proc/self/exe and cuts at the last '/', keeping one byte back because readlink writes
// no terminating NUL. A failed read or a name without '/' gives "."; a program directly under the
// root gives "/".
std::string ExecutableFolder() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    char* slash = std::strrchr(buf, '/');
    if (!slash) return ".";
    if (slash == buf) return "/";
    *slash = '\0';
    return buf;
}

// Problems are checked in order: no HOME, folders not made (errno from MakeFolders), then not
// writable; the refusal test runs only when there is no problem. A folder named in the options is
// kept despite a problem; only the default folder falls back to the program's folder.
void Engine::ChooseWorkFolder(const StartupOptions& options) {
    workFolderProblem.clear();
    workFolderRefusal.clear();
    const bool given = !options.workFolder.empty();
    const std::string wanted = given ? options.workFolder : DefaultWorkFolder();
    unwritableFolder = wanted;
    if (wanted.empty()) {
        unwritableFolder = "$HOME/.local/share/Quarnel/QuarBSL";
        workFolderProblem = "HOME is not set";
    } else if (!MakeFolders(wanted)) {
        workFolderProblem = SystemErrorText(errno);
    } else {
        workFolderProblem = FolderWriteProblem(wanted);
    }
    if (workFolderProblem.empty()) workFolderRefusal = FolderRefusal(wanted);
    if (workFolderProblem.empty() || given) {
        state.workFolder = wanted;
        return;
    }
    // The program's own folder stands in for the default one.
    state.workFolder = ExecutableFolder();
}

// Returns false after noting a failure: either the folder is refused, or it had a problem and the
// folder now in use cannot be written. A failed default folder that was replaced by a writable
// program folder only produces the message.
bool Engine::TellWorkFolderProblem() {
    const std::string message = WorkFolderMessage();
    if (!message.empty()) TellUser(message, "Working Folder Error", kMsgError);
    if (WorkFolderRefused()) {
        NoteFailure(FailureId::WorkFolder,
                    "the working folder \"" + unwritableFolder + "\" is not safe to use");
        return false;
    } else if (!workFolderProblem.empty() && !FolderWriteProblem(state.workFolder).empty()) {
        // Without a folder it can write, a run could keep neither its log
        // nor the device's settings.
        NoteFailure(FailureId::WorkFolder, "the working folder \"" + unwritableFolder +
                                               "\" cannot be written (" + workFolderProblem + ")");
        return false;
    }
    return true;
}

// The port list at start-up, with the stored port chosen when it is there.
void Engine::ShowFirstPortList(const StartupOptions& options) {
    // Index 0 is chosen when no port was stored or the stored name is not listed; names must match
    // exactly.
    FillPortListInto();
    state.selectedPortIndex = 0;
    if (options.haveSavedPort) {
        for (int i = 0; i < state.portCount; ++i) {
            if (options.savedPortName == state.portList[i].name) {
                state.selectedPortIndex = i;
                break;
            }
        }
    }
    if (state.portCount > 0) {
        std::vector<std::string> items;
        for (int i = 0; i < state.portCount; ++i) items.emplace_back(state.portList[i].description);
        ui.PortsListed(PortList{items, state.selectedPortIndex});
        state.selectedPortName = state.portList[state.selectedPortIndex].name;
        state.selectedPortDescription = state.portList[state.selectedPortIndex].description;
    } else {
        ui.PortsListed(PortList{{}, 0});
        state.selectedPortName.clear();
        state.selectedPortDescription.clear();
        ui.CanStart(false);
    }
}

void Engine::FillPortListInto() {
    // count goes in as the list's capacity and comes back as the number found. A missing
    // enumerator or a failed enumeration leaves the list empty, and the count is clamped to
    // 0..kPortListSize.
    int count = kPortListSize;
    const SerialResult r = enumPort ? enumPort->CommPortEnum(state.portList, &count, state.forceFindAll)
                                    : SerialResult(SerialFailure::kMissingArgument);
    state.portCount = r.Failed() ? 0 : count;
    if (state.portCount < 0) state.portCount = 0;
    if (state.portCount > kPortListSize) state.portCount = kPortListSize;
}

void Engine::RefreshPorts() {
    FillPortListInto();
    std::vector<std::string> items;
    for (int i = 0; i < state.portCount; ++i) items.emplace_back(state.portList[i].description);
    if (items.empty()) {
        ui.PortsListed(PortList{{}, -1});
        return;
    }
    // The previous index is shown while it is in range, otherwise the first port; the stored
    // selection itself is not changed. An empty list is shown with -1, meaning no port is
    // selected.
    int shown = state.selectedPortIndex < static_cast<int>(items.size()) ? state.selectedPortIndex : 0;
    ui.PortsListed(PortList{items, shown});
}

namespace {

// device: the device name a given path led to, when it is another name.
FailureFacts TooLongFacts(FailureFacts facts, const std::string& name, const std::string& device) {
    facts.port = name;
    facts.path = device;
    return facts;
}

}  // namespace

SerialResult Engine::SelectPort(int index) {
    // An index outside the list is refused without a message. An over-long name is told to the
    // user and noted, and the earlier selection stays.
    if (index < 0 || index >= state.portCount) return SerialFailure::kMissingArgument;
    const CommPortInfo& p = state.portList[index];
    if (std::strlen(p.name) > kMaxPortNameLength) {
        const FailureRow& row = FailureRowOf(FailureId::PortNameTooLong);
        TellUser(row.message(TooLongFacts(FailureFactsNow(), p.name, std::string())), row.title, kMsgError,
                 row.id);
        NoteFailure(row.id, PortReason(row.id, p.name));
        return SerialFailure::kOutOfRange;
    }
    state.selectedPortIndex = index;
    state.selectedPortName = p.name;
    state.selectedPortDescription = p.description;
    if (!state.selectedPortName.empty()) ui.CanStart(true);
    return SerialResult::Done();
}

SerialResult Engine::SelectPortByName(const std::string& given) {
    // An exact listed name wins. Otherwise a path is resolved and a leading "/dev/" is dropped, so
    // /dev/serial/by-id/usb-x-port0 resolving to /dev/ttyUSB0 selects the listed ttyUSB0.
    if (given.empty()) return SerialFailure::kMissingArgument;
    for (int i = 0; i < state.portCount; ++i)
        if (given == state.portList[i].name) return SelectPort(i);
    // A path names the device it leads to: a stable name such as
    // /dev/serial/by-id/usb-...-port0, or any other link, is the port of
    // its device. A path under /dev names the same port as its device name.
    std::string name = given;
    char resolved[PATH_MAX];
    const bool path = given.find('/') != std::string::npos;
    const bool leads = path && ::realpath(given.c_str(), resolved);
    // errno is read at once, before later calls can change it; it matters only when the path did
    // not resolve.
    const int pathError = leads ? 0 : errno;
    if (leads) name = resolved;
    const std::string target = name;  // the path the given one leads to
    if (name.rfind("/dev/", 0) == 0 && name.size() > 5) name = name.substr(5);
    // False for a path that resolved to itself, such as /dev/ttyUSB0, so the list's description is
    // kept.
    const bool linked = target != given && given.find('/') != std::string::npos;
    for (int i = 0; i < state.portCount; ++i) {
        if (name != state.portList[i].name) continue;
        const SerialResult r = SelectPort(i);
        // Messages quote the port as the user named it.
        if (r == SerialResult::Done() && linked) state.selectedPortDescription = given;
        return r;
    }
    // A path that leads nowhere names no port, however long it is.
    if (path && !leads && (pathError == ENOENT || pathError == ENOTDIR) && name.size() > kMaxPortNameLength) {
        FailureFacts facts = FailureFactsNow();
        facts.port = given;
        const FailureRow& row = FailureRowOf(FailureId::PortMissing);
        TellUser(row.message(facts), row.title, kMsgError, row.id);
        NoteFailure(row.id, PortReason(row.id, given));
        return SerialFailure::kNoSuchPort;
    }
    if (name.size() > kMaxPortNameLength) {
        const FailureRow& row = FailureRowOf(FailureId::PortNameTooLong);
        TellUser(row.message(TooLongFacts(FailureFactsNow(), given, linked ? target : std::string())),
                 row.title, kMsgError, row.id);
        NoteFailure(row.id, PortReason(row.id, given));
        return SerialFailure::kOutOfRange;
    }
    // A name not in the list is still accepted: "ttyS9" stays as it is, and a /dev/ttyUSB7 that
    // does not resolve becomes "ttyUSB7". selectedPortIndex is left unchanged.
    state.selectedPortName = name;
    state.selectedPortDescription = given;
    ui.CanStart(true);
    return SerialResult::Done();
}

}  // namespace app
