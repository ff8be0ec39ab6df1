// What the engine tells the station's archive: each run as it starts and
// ends, and each settings capture before the loader starts. The archive is
// a second copy beside the settings file, never a condition of the update:
// one that cannot be opened or written costs one warning line, and the run
// goes on without it.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>

#include "app/batch.h"
#include "app/cli.h"
#include "app/engine.h"
#include "app/firmware_sums.h"
#include "archive/archive.h"
#include "bsl/quarbslhost.h"
#include "diag/quarlog.h"
#include "diag/work_file.h"
#include "facade/quar_protocol.h"
#include "serial/portidentity.h"

namespace app {

namespace {

// Tag that names this file's lines in the log.
constexpr const char kSource[] = "QuarBSL Archive";

// The buffer is zero-filled and gethostname may use all but its last byte, so even a cut-off name
// ends in a terminator; when the call fails, the station is recorded empty.
std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? name : std::string();
}

// The real user's login name from the password database; when the uid has no entry, its number as
// text, e.g. "1000".
std::string UserName() {
    if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
    return std::to_string(::getuid());
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The archive's word for an outcome: None reads "running", the value a record keeps until
// ArchiveRunEnds; both SettingsNotRestored and NotUpdated fall through to "failed".
const char* OutcomeText(RunOutcome outcome) {
    switch (outcome) {
    case RunOutcome::Updated:
        return "succeeded";
    case RunOutcome::Interrupted:
        return "cancelled";
    case RunOutcome::None:
        return "running";
    case RunOutcome::SettingsNotRestored:
    case RunOutcome::NotUpdated:
        break;
    }
    return "failed";
}

// The command line's exit status for an outcome; a stop by a signal other
// than Ctrl-C is set by the command line itself (ArchiveExitStatus).
int ExitStatusOf(RunOutcome outcome) {
    // Interrupted gives the status a Ctrl-C stop ends with (kExitSignalBase + SIGINT); None, a run
    // still going, gives kNoExitStatus.
    switch (outcome) {
    case RunOutcome::Updated:
        return kExitUpdated;
    case RunOutcome::SettingsNotRestored:
        return kExitSettingsNotRestored;
    case RunOutcome::Interrupted:
        return kExitSignalBase + SIGINT;
    case RunOutcome::NotUpdated:
        return kExitFailed;
    case RunOutcome::None:
        break;
    }
    return quarbsl::archive::kNoExitStatus;
}

}  // namespace

// Only a path whose last marker is followed by a single name is cut: "/w/<marker>/ttyUSB0" gives
// "/w", while "/w/<marker>/a/b" stays as it is because a slash follows the device folder's name.
std::string ArchiveFolderOf(const std::string& workFolder) {
    // A batch's device folders share the archive of the batch's folder.
    const std::string marker = std::string("/") + kDeviceFoldersName + "/";
    const std::size_t at = workFolder.rfind(marker);
    if (at != std::string::npos && workFolder.find('/', at + marker.size()) == std::string::npos)
        return workFolder.substr(0, at);
    return workFolder;
}

// Opens at most once per run: while archiveRefused is set it returns null without trying again,
// until ArchiveRunBegins clears it; a constructor that throws is turned into the single warning.
quarbsl::archive::Archive* Engine::OpenArchive() {
    if (archive || archiveRefused) return archive.get();
    const std::string path = ArchiveFolderOf(state.workFolder) + "/" + quarbsl::archive::kArchiveFileName;
    try {
        archive = std::make_unique<quarbsl::archive::Archive>(path);
    } catch (const std::exception& e) {
        ArchiveFailed(e.what());
    }
    return archive.get();
}

// Dropping the archive and setting archiveRefused makes every later hook of this run return early,
// so a failing archive warns once and the update goes on.
void Engine::ArchiveFailed(const std::string& why) {
    archive.reset();
    archiveRefused = true;
    const std::string line = "The archive of runs and settings is not kept for this run: " + why;
    LogMessage(log.get(), LogLevel::Failure, kSource, "%s", line.c_str());
    ui.Warn(line);
}

// Writes the whole run record as it stands; called at the start, after a snapshot and at the end,
// each time with what is known by then.
void Engine::ArchiveRun() {
    if (!archive) return;
    try {
        archive->SaveRun(archivedRun);
    } catch (const std::exception& e) {
        ArchiveFailed(e.what());
    }
}

// Everything from a previous run is cleared first, so an earlier refusal or snapshot does not
// carry over; the record is saved at once with outcome "running", so a run that never reaches its
// end still leaves a record.
void Engine::ArchiveRunBegins(const char* kind) {
    archiveRefused = false;
    archivedRun = {};
    archivedSnapshot.clear();
    if (!OpenArchive()) return;
    quarbsl::archive::RunRecord& r = archivedRun;
    r.id = quarbsl::archive::NewRecordId();
    r.kind = kind;
    r.startedAt = Now();
    r.station = HostName();
    r.user = UserName();
    r.product = state.productName;
    r.port = state.selectedPortName;
    r.adapter = quarport::IdentityOf(state.selectedPortName).byIdPath;
    r.deviceType = static_cast<int>(config.deviceType);
    r.deviceName = state.deviceName;
    r.outcome = OutcomeText(RunOutcome::None);
    r.logFile = state.errorsFileName;
    ArchiveRun();
}

// Overlays what the device has told on the record; a zero type or an empty text keeps the earlier
// value, and facts.serialNumber, assigned last, wins over deviceSerial when both are known.
void Engine::ArchiveDevice() {
    quarbsl::archive::RunRecord& r = archivedRun;
    if (deviceInfo.type != 0) r.deviceType = deviceInfo.type;
    if (!facts.device.empty()) r.deviceName = facts.device;
    if (!deviceSerial.empty()) r.serialNumber = deviceSerial;
    if (!facts.serialNumber.empty()) r.serialNumber = facts.serialNumber;
    if (!facts.firmwareBefore.empty()) r.firmwareBefore = facts.firmwareBefore;
    if (!facts.firmwareAfter.empty()) r.firmwareAfter = facts.firmwareAfter;
}

// True only when the settings text was stored as a snapshot; every early false leaves the archive
// open for the rest of the run.
bool Engine::ArchiveSnapshot(const std::string& settingsFile) {
    if (!archive) return false;
    ArchiveDevice();
    // The version the device told before its checks report it.
    const auto running = config.digitalSensorBuild
                             ? protocol->sdi->sensorVersion
                             : static_cast<std::uint32_t>(std::max(deviceInfo.version, 0));
    // A negative device version is clamped to 0 by the max above, and 0 keeps whatever
    // firmwareBefore ArchiveDevice set.
    if (running != 0) archivedRun.firmwareBefore = FormatVersion(running);
    // The settings file as written, unless something else stands there.
    if (!workfile::NotPlainFile(settingsFile).empty()) return false;
    std::ifstream in(settingsFile, std::ios::binary);
    if (!in) return false;
    quarbsl::archive::SnapshotRecord s;
    s.settingsText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    s.id = quarbsl::archive::NewRecordId();
    s.runId = archivedRun.id;
    s.takenAt = Now();
    s.station = archivedRun.station;
    s.deviceType = archivedRun.deviceType;
    s.deviceName = archivedRun.deviceName;
    s.serialNumber = archivedRun.serialNumber;
    s.firmware = archivedRun.firmwareBefore;
    s.domain = config.digitalSensorBuild ? "sensor" : "instrument";
    try {
        // The run record is saved again so that it carries the firmware and device facts gathered
        // above; a throw from either save drops the archive for the rest of the run.
        archive->SaveSnapshot(s);
        archive->SaveRun(archivedRun);
        LogMessage(log.get(), LogLevel::Result, kSource,
                   "Kept the settings of %s %s in the archive as snapshot %s", s.deviceName.c_str(),
                   s.serialNumber.c_str(), s.id.c_str());
        archivedSnapshot = s.id;
        return true;
    } catch (const std::exception& e) {
        ArchiveFailed(e.what());
    }
    return false;
}

void Engine::ArchiveRunEnds() {
    if (!archive) return;
    ArchiveDevice();
    quarbsl::archive::RunRecord& r = archivedRun;
    r.endedAt = Now();
    r.outcome = OutcomeText(lastOutcome);
    r.exitStatus = ExitStatusOf(lastOutcome);
    // The image's digest is recorded only once the erase has started.
    if (eraseStarted) r.imageSha256 = Sha256Hex(host->Image().Listing());
    ArchiveRun();
}

void Engine::ArchiveExitStatus(int status) {
    // Skipped with no archive, with no run record yet (empty id), or when the status is already
    // stored, so it never rewrites a record for nothing.
    if (!archive || archivedRun.id.empty() || archivedRun.exitStatus == status) return;
    archivedRun.exitStatus = status;
    ArchiveRun();
}

}  // namespace app
