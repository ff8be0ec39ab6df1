// The settings file: a plain text copy of a device's settings, one
// key="value" line each, written before the firmware is replaced and read
// back when the captured settings are no longer in memory.
//
// A file is used whole or not at all: it carries a format line and closes
// with a checksum line (settings_file_form.cpp), and a file that is cut
// short, altered, holds stray bytes, names another device or is no regular
// file is refused before any of its values is taken.
//
// The file is the user's only safety copy while the device is being
// reprogrammed, so it is never truncated in place: the new contents go to a
// temporary file in the same folder, are flushed to disk and then renamed
// over the old file. The file is created readable by its owner only, since it
// can hold network passwords and keys.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "diag/error_text.h"
#include "diag/owned_file.h"
#include "diag/quarlog.h"
#include "facade/quar_protocol.h"
#include "facade/saved_settings.h"
#include "facade/settings_file_form.h"
#include "facade/settings_table.h"
#include "image/device_types.h"

namespace form = info_file_form;
namespace st = settings_table;

namespace {

const char kSource[] = "Quar_protocol";

// Larger files are not settings files; they are refused before reading.
constexpr long kMaxInfoFileSize = 16L * 1024 * 1024;

InfoFileCommitHook gCommitHook = nullptr;

void SyncFolderOf(const std::string& path) {
    std::string folder = ".";
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) folder = slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

void SetInfoFileCommitHook(InfoFileCommitHook hook) { gCommitHook = hook; }

// ---------------------------------------------------------------- the device's values

namespace {

namespace sf = sensor_file;
namespace inf = instrument_file;

// The values a sensor's file keeps, between the sensor and its saved
// settings (the fields have the same names and sizes on both sides).
template <class From, class To>
void CopySensorValues(const From& from, To& to) {
    static_assert(sizeof from.info == sizeof to.info && sizeof from.calX4 == sizeof to.calX4 &&
                  sizeof from.serialNumber == sizeof to.serialNumber);
    to.address = from.address;
    std::memcpy(to.info, from.info, sizeof to.info);
    std::memcpy(to.calX4, from.calX4, sizeof to.calX4);
    std::memcpy(to.calXa, from.calXa, sizeof to.calXa);
    std::memcpy(to.calXO, from.calXO, sizeof to.calXO);
    to.hasXO = from.hasXO;
    std::memcpy(to.serialNumber, from.serialNumber, sizeof to.serialNumber);
    to.sensorType = from.sensorType;
    to.numericType = from.numericType;
}

sf::SavedSettings SensorOf(const QuarSDI12& s) {
    sf::SavedSettings saved;
    CopySensorValues(s, saved);
    return saved;
}

void ApplySensor(const sf::SavedSettings& saved, QuarSDI12& s) { CopySensorValues(saved, s); }

std::vector<InstRecord> RecordsOf(const InstRecordList& list) {
    if (!list.records || list.count <= 0) return {};
    return {list.records.get(), list.records.get() + list.count};
}

inf::SavedSettings InstrumentOf(const Quar_protocol& qp) {
    inf::SavedSettings saved;
    saved.deviceType = qp.deviceType;
    saved.logger = qp.settings;
    saved.info = qp.instInfo;
    saved.userRecords.records = RecordsOf(qp.userRecords);
    saved.eqnRecords.records = RecordsOf(qp.eqnRecords);
    return saved;
}

const char* RecordWord(int kind) {
    return kind == kRecordKindEqn ? "eqn" : kind == kRecordKindUser ? "user" : nullptr;
}

// A record set read from a file into the device's list: 1, 0 when the file
// holds none, or FacadeFailure::kNoMemory.
FacadeResult TakeRecords(Quar_protocol* qp, InstRecordList* list, const char* word,
                         const saved_settings::RecordLines& set) {
    if (list->records) {
        FreeRecords(list);
        LogMessage(qp->log, LogLevel::Result, kSource, "GetRecords_File found a non-null \"%s\" set", word);
    }
    list->count = 0;
    if (set.lines == 0) {
        LogMessage(qp->log, LogLevel::Result, kSource,
                   "GetRecords_File found no \"%s\" records in instrument", word);
        return FacadeResult::Value(0);
    }
    list->records.reset(new (std::nothrow) InstRecord[set.lines]());
    if (!list->records) {
        LogMessage(qp->log, LogLevel::Result, kSource,
                   "GetRecords_File couldn't allocate memory for %d records", set.lines);
        return FacadeFailure::kNoMemory;
    }
    const int read = static_cast<int>(set.records.size());
    for (int i = 0; i < read; ++i) {
        list->records[i] = set.records[i];
        LogMessage(qp->log, LogLevel::Result, kSource, "GetRecords_File found \"%s\" %d as \"%s\"", word, i,
                   set.records[i].text);
    }
    LogMessage(qp->log, LogLevel::Result, kSource, "GetRecords_File retrieved %d of %d \"%s\" records", read,
               set.lines, word);
    list->count = read;
    return FacadeResult::Done();
}

// The bit of an instrument's record set.
uint32_t RecordsBit(st::Form form) {
    for (std::size_t b = 0; b < st::kBitCount; ++b)
        if (st::kBits[b].form == form) return st::kBits[b].bit;
    return 0;
}

// The values read from a file into the device's settings; the record sets
// the file's type holds replace the device's.
void ApplyInstrument(const inf::SavedSettings& saved, Quar_protocol* qp) {
    if (SettingsFamilyOf(qp->deviceType) == SettingsFamily::Logger) {
        // The bits read are the ones to send back; those the device holds
        // stay as they are until the restore takes them.
        const uint32_t held = qp->settings.validMask;
        qp->settings = saved.logger;
        qp->settings.validMask = held;
        qp->savedMask = saved.logger.validMask;
        return;
    }
    qp->instInfo = saved.info;
    const struct {
        bool reads;
        const saved_settings::RecordLines& set;
        InstRecordList* list;
        const char* word;
        uint32_t bit;
    } sets[] = {
        {saved.readsEqn, saved.eqnRecords, &qp->eqnRecords, "eqn", RecordsBit(st::Form::EqnRecords)},
        {saved.readsUser, saved.userRecords, &qp->userRecords, "user", RecordsBit(st::Form::UserRecords)}};
    for (const auto& s : sets)
        if (s.reads && TakeRecords(qp, s.list, s.word, s.set).Failed()) qp->instInfo.validMask &= ~s.bit;
}

}  // namespace

// The values alone, one domain at a time. Loggers and bench instruments
// share theirs: the device type chooses the form.
FacadeResult WriteLoggerInfo(Quar_protocol* qp, std::FILE* f) {
    return std::fputs(inf::WriteValues(InstrumentOf(*qp)).c_str(), f) < 0 ? FacadeFailure::kFileFailed
                                                                          : FacadeResult::Done();
}

FacadeResult WriteSensorInfo(Quar_protocol* qp, std::FILE* f) {
    return std::fputs(sf::WriteValues(SensorOf(*qp->sdi)).c_str(), f) < 0 ? FacadeFailure::kFileFailed
                                                                          : FacadeResult::Done();
}

FacadeResult WriteInstrumentInfo(Quar_protocol* qp, std::FILE* f) { return WriteLoggerInfo(qp, f); }

FacadeResult ReadLoggerInfo(Quar_protocol* qp, const char* text) {
    inf::SavedSettings saved = InstrumentOf(*qp);
    const FacadeResult r = inf::ParseValues(text, &saved);
    if (r == FacadeResult::Done()) ApplyInstrument(saved, qp);
    return r;
}

FacadeResult ReadInstrumentInfo(Quar_protocol* qp, const char* text) { return ReadLoggerInfo(qp, text); }

FacadeResult ReadSensorInfo(Quar_protocol* qp, const char* text) {
    sf::SavedSettings saved = SensorOf(*qp->sdi);
    const FacadeResult r = sf::ParseValues(text, &saved);
    if (r == FacadeResult::Done()) ApplySensor(saved, *qp->sdi);
    return r;
}

FacadeResult GetRecords_File(Quar_protocol* qp, InstRecordList* list, int kind, const char* text) {
    const char* word = RecordWord(kind);
    if (!word) {
        LogMessage(qp->log, LogLevel::Result, kSource,
                   "GetRecords_File found an unexpected record type \"%d\"", kind);
        return FacadeFailure::kBadRecordKind;
    }
    return TakeRecords(qp, list, word, saved_settings::ParseRecords(text, word));
}

namespace {

// The temporary file a new settings file is written into, beside it and
// readable by its owner only. It goes again unless it replaced the file.
class TempInfoFile {
public:
    explicit TempInfoFile(const char* target) : path(std::string(target) + ".XXXXXX") {
        const int fd = ::mkostemp(path.data(), O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            error = errno;
            path.clear();
            return;
        }
        ::fchmod(fd, S_IRUSR | S_IWUSR);
        file.reset(::fdopen(fd, "wb"));
        if (!file) {
            error = errno;
            ::close(fd);
        }
    }
    ~TempInfoFile() {
        file.reset();
        if (!path.empty()) ::unlink(path.c_str());
    }
    TempInfoFile(const TempInfoFile&) = delete;
    TempInfoFile& operator=(const TempInfoFile&) = delete;

    // The errno of making the file, or 0 when it can be written.
    int Error() const { return error; }
    std::FILE* Stream() const { return file.get(); }

    // Puts the contents on disk and the file in place of target: 0 or errno.
    int Replace(const char* target) {
        int e = 0;
        if (std::fflush(file.get()) != 0 || ::fsync(::fileno(file.get())) != 0) e = errno;
        if (CloseFile(file) != 0 && e == 0) e = errno;
        if (e != 0) return e;
        if (gCommitHook) gCommitHook(path.c_str());
        if (std::rename(path.c_str(), target) != 0) return errno;
        path.clear();
        return 0;
    }

private:
    std::string path;
    OwnedFile file;
    int error = 0;
};

}  // namespace

FacadeFailure InfoFileError(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return FacadeFailure::kFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return FacadeFailure::kFileDenied;
    case EBADF:
        return FacadeFailure::kFileBadHandle;
    default:
        return FacadeFailure::kFileFailed;
    }
}

FacadeResult ComposeInfoFile(Quar_protocol* qp, std::string* text) {
    if (!qp || !text) return FacadeFailure::kMissingArgument;
    try {
        *text = SettingsFamilyOf(qp->deviceType) == SettingsFamily::Sensor
                    ? sensor_file::Write(SensorOf(*qp->sdi))
                    : instrument_file::Write(InstrumentOf(*qp));
    } catch (const std::bad_alloc&) {
        return FacadeFailure::kFileTooLarge;
    }
    return FacadeResult::Done();
}

FacadeResult WriteInfoFile(Quar_protocol* qp, const char* path) {
    if (!qp || !path || !*path) return FacadeFailure::kMissingArgument;
    std::string text;
    // On failure the earlier file stays as it was.
    const FacadeResult r = ComposeInfoFile(qp, &text);
    if (r.Failed()) return r;
    TempInfoFile temp(path);
    if (const int e = temp.Error(); e != 0) {
        LogMessage(qp->log, LogLevel::Failure, kSource,
                   "WriteInfoFile got error %d (%s) trying to open settings file %s", e, SystemErrorText(e),
                   path);
        return InfoFileError(e);
    }
    // A partial copy goes with the temporary file.
    if (std::fwrite(text.data(), 1, text.size(), temp.Stream()) != text.size()) return InfoFileError(errno);
    if (const int e = temp.Replace(path); e != 0) {
        LogMessage(qp->log, LogLevel::Failure, kSource,
                   "WriteInfoFile got error %d (%s) trying to save settings file %s", e, SystemErrorText(e),
                   path);
        return InfoFileError(e);
    }
    SyncFolderOf(path);
    return r;
}

FacadeResult KeepEarlierInfoFile(Quar_protocol* qp, const char* path, char* keptPath, std::size_t n) {
    if (keptPath && n) keptPath[0] = '\0';
    if (!path || !*path) return FacadeFailure::kMissingArgument;
    struct stat st;
    if (::stat(path, &st) != 0) return errno == ENOENT ? FacadeResult::Value(0) : InfoFileError(errno);
    if (!S_ISREG(st.st_mode)) {
        LogMessage(qp ? qp->log : nullptr, LogLevel::Failure, kSource,
                   "QPSaveInfo found %s is not a regular file (a folder, pipe or device); it was left alone",
                   path);
        return FacadeFailure::kFileFailed;
    }

    char stamp[32];
    std::tm tm{};
    time_t when = st.st_mtime;
    localtime_r(&when, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);

    std::string base(path), ext;
    const std::size_t slash = base.rfind('/');
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
        ext = base.substr(dot);
        base.resize(dot);
    }
    std::string target;
    for (int i = 0; i < 1000; ++i) {
        target = base + "." + stamp + (i ? "-" + std::to_string(i) : std::string()) + ext;
        struct stat other;
        if (::lstat(target.c_str(), &other) != 0 && errno == ENOENT) break;
        target.clear();
    }
    if (target.empty()) return FacadeFailure::kFileFailed;
    // A hard link never replaces anything; the original name then goes.
    if (::link(path, target.c_str()) != 0) {
        if (std::rename(path, target.c_str()) != 0) {
            int e = errno;
            LogMessage(qp ? qp->log : nullptr, LogLevel::Failure, kSource,
                       "QPSaveInfo got error %d (%s) trying to keep the earlier settings file %s", e,
                       SystemErrorText(e), path);
            return InfoFileError(e);
        }
    } else {
        ::unlink(path);
    }
    SyncFolderOf(path);
    LogMessage(qp ? qp->log : nullptr, LogLevel::Result, kSource,
               "QPSaveInfo kept the earlier settings file as %s", target.c_str());
    if (keptPath && n) std::snprintf(keptPath, n, "%s", target.c_str());
    return FacadeResult::Done();
}

namespace {

constexpr FacadeFailure kNoInfoPath = FacadeFailure::kMissingArgument;

FacadeResult Refuse(QuarLog* log, const char* path, const char* problem, FacadeResult code) {
    LogMessage(log, LogLevel::Failure, kSource, "ReadInfoFile refused settings file %s: %s (%d)",
               path ? path : "", problem, code.Code());
    return code;
}

// The whole settings file as text, or its error. The file is opened without
// waiting and without following a link, and read only when it is a regular
// file: a pipe in its place would hold the run forever. A file that is there
// but cannot be opened gets a log line with the system's reason.
FacadeResult LoadInfoText(QuarLog* log, const char* path, std::string* text) {
    if (!path || !*path) return kNoInfoPath;
    const OwnedFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int e = errno;
        if (e == ELOOP) return Refuse(log, path, "it is a link, not a file", FacadeFailure::kFileNotRegular);
        if (e != ENOENT)
            LogMessage(log, LogLevel::Failure, kSource,
                       "ReadInfoFile got error %d (%s) trying to open settings file %s", e,
                       SystemErrorText(e), path);
        return InfoFileError(e);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return InfoFileError(errno);
    if (!S_ISREG(st.st_mode))
        return Refuse(log, path, "it is not a regular file (a folder, pipe or device)",
                      FacadeFailure::kFileNotRegular);
    if (st.st_size > kMaxInfoFileSize) return FacadeFailure::kFileTooLarge;
    try {
        text->resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return FacadeFailure::kFileTooLarge;
    }
    std::size_t got = 0;
    while (got < text->size()) {
        const ssize_t n = ::read(fd.get(), text->data() + got, text->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return InfoFileError(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text->resize(got);
    return FacadeResult::Done();
}

}  // namespace

const char* InfoFileProblem(FacadeResult result) {
    if (!result.Failed()) return nullptr;
    switch (result.AsFailure()) {
    case FacadeFailure::kFileCut:
        return "it was cut short";
    case FacadeFailure::kFileChecksum:
        return "its contents do not match its checksum (it was changed or damaged)";
    case FacadeFailure::kFileBadBytes:
        return "it holds bytes that a settings file never holds (it is damaged)";
    case FacadeFailure::kFileOtherDevice:
        return "it belongs to another device (it names another serial number)";
    case FacadeFailure::kFileNotRegular:
        return "it is not a regular file (a folder, pipe, device or link)";
    case FacadeFailure::kFileNewerForm:
        return "it was written by a newer version of this program";
    case FacadeFailure::kFileValuesMissing:
        return "some values are missing from it";
    default:
        return nullptr;
    }
}

namespace {

// Reads a text for the device's domain; the values go to the device only
// when the whole text was taken.
FacadeResult ParseForDevice(Quar_protocol* qp, const std::string& text, saved_settings::ReadNotes* notes) {
    const int type = qp->deviceType;
    const bool instrument =
        (type >= 6 && type <= 9) || (type >= 11 && type <= 17) || (type >= 20 && type <= 24);
    if (SettingsFamilyOf(type) == SettingsFamily::Sensor) {
        sf::SavedSettings saved = SensorOf(*qp->sdi);
        const FacadeResult r = sf::Parse(text, qp->deviceSerial, &saved, notes);
        if (r == FacadeResult::Done()) ApplySensor(saved, *qp->sdi);
        return r;
    }
    if (SettingsFamilyOf(type) == SettingsFamily::Logger || instrument) {
        inf::SavedSettings saved = InstrumentOf(*qp);
        const FacadeResult r = inf::Parse(text, qp->deviceSerial, &saved, notes);
        if (r == FacadeResult::Done()) ApplyInstrument(saved, qp);
        return r;
    }
    // Another device type: a sound file still names nothing to restore.
    const FacadeResult checked = saved_settings::CheckText(text, qp->deviceSerial, notes);
    return checked == FacadeResult::Done() ? FacadeFailure::kNotForDevice : checked;
}

}  // namespace

FacadeResult ReadInfoText(Quar_protocol* qp, const std::string& text, const char* path) {
    if (!qp) return FacadeFailure::kMissingArgument;
    qp->infoFileMissing.clear();
    const char* name = path ? path : "";
    saved_settings::ReadNotes notes;
    const FacadeResult r = ParseForDevice(qp, text, &notes);
    if (notes.problem) {
        if (r == FacadeFailure::kFileOtherDevice)
            LogMessage(qp->log, LogLevel::Failure, kSource,
                       "ReadInfoFile found serial number \"%s\" in settings file %s; the device gave \"%s\"",
                       notes.otherSerial.c_str(), name, qp->deviceSerial.c_str());
        return Refuse(qp->log, path, notes.problem, r);
    }
    for (const std::string& key : notes.missing) {
        LogMessage(qp->log, LogLevel::Failure, kSource, "ReadInfoFile found no \"%s\" in settings file %s",
                   key.c_str(), name);
        if (!qp->infoFileMissing.empty()) qp->infoFileMissing += ' ';
        qp->infoFileMissing += key;
    }
    return r;
}

FacadeResult ReadInfoFile(Quar_protocol* qp, const char* path) {
    if (!qp) return FacadeFailure::kMissingArgument;
    std::string text;
    if (const FacadeResult loaded = LoadInfoText(qp->log, path, &text); loaded.Failed()) return loaded;
    return ReadInfoText(qp, text, path);
}

FacadeResult InfoFileSerialNumber(const char* path, char* out, std::size_t n) {
    if (!out || n == 0) return FacadeFailure::kMissingArgument;
    out[0] = '\0';
    std::string text;
    if (const FacadeResult loaded = LoadInfoText(nullptr, path, &text); loaded.Failed()) return loaded;
    // A damaged file names no device.
    FacadeFailure code = FacadeFailure::kFileBadBytes;
    if (form::FindDamage(text, &code)) return code;
    FindText(text.c_str(), "sn", out, n);
    return FacadeResult::Done();
}
