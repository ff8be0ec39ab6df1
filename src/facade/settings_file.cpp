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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "diag/error_text.h"
#include "diag/owned_file.h"
#include "diag/quarlog.h"
#include "facade/quar_protocol.h"
#include "facade/settings_file_form.h"
#include "facade/settings_table.h"
#include "image/firmware_image.h"

namespace st = settings_table;
namespace form = info_file_form;
using st::FieldOf;
using st::kLoggerValues;
using st::LKind;
using st::LoggerValue;

namespace {

const char kSource[] = "Quar_protocol";
const char kHeader[] = "***** Auto-Generated Settings File -- DO NOT EDIT *****\r\n\r\n";

// Larger files are not settings files; they are refused before reading.
constexpr long kMaxInfoFileSize = 16L * 1024 * 1024;
// Records of a set in the file are numbered with two digits, "user00".."user99".
constexpr int kMaxFileRecords = 100;

InfoFileCommitHook gCommitHook = nullptr;

bool IsLogger(int type) { return type == 2 || type == 3 || type == 4 || type == 18 || type == 19; }

const char* TypeKey(int type) {
    if (type < 0 || type >= kDeviceTypeCount) return deviceTypeKeys[0];
    return deviceTypeKeys[type];
}

// key="value"\r\n with a text value held in a field of `cap` bytes, escaped.
int PutText(std::FILE* f, const char* key, const char* value, std::size_t cap) {
    if (std::fprintf(f, "%s=\"", key) < 0 || form::PutEscaped(f, value, cap) < 0) return EOF;
    return std::fputs("\"\r\n", f);
}

// The type line and, after it, the format line every writer puts first.
int PutTypeAndFormat(std::FILE* f, const char* type, std::size_t cap) {
    const int r = PutText(f, "type", type, cap);
    if (r < 0) return r;
    return std::fprintf(f, "%s=\"%d\"\r\n", form::kFormatKey, form::kFormatVersion);
}

int PutFive(std::FILE* f, const char* key, const uint8_t v[5]) {
    return std::fprintf(f, "%s=\"%u %u %u %u %u\"\r\n", key, unsigned(v[0]), unsigned(v[1]), unsigned(v[2]),
                        unsigned(v[3]), unsigned(v[4]));
}

using form::ValueStart;

// Reads a "text 63" value holding five unsigned numbers into v; true when
// all five were read (v is unchanged otherwise).
bool FindFive(const char* text, const char* key, uint8_t v[5]) {
    char value[64];
    if (!FindText(text, key, value, sizeof value)) return false;
    unsigned n[5];
    if (std::sscanf(value, "%u %u %u %u %u", &n[0], &n[1], &n[2], &n[3], &n[4]) != 5) return false;
    for (int i = 0; i < 5; ++i) v[i] = static_cast<uint8_t>(n[i]);
    return true;
}

bool UsableCalByte(uint8_t b) { return b != 0 && b != 255; }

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

// ---------------------------------------------------------------- lookups

bool FindText(const char* text, const char* key, char* dest, std::size_t n) {
    if (!dest || n == 0) return false;
    dest[0] = '\0';
    const char* v = ValueStart(text, key);
    if (!v) return false;
    // Values of the earlier form stand as they were written.
    if (form::HasFormatLine(text)) {
        form::CopyEscaped(v, dest, n);
        return dest[0] != '\0';
    }
    std::size_t i = 0;
    while (i + 1 < n && v[i] != '\0' && v[i] != '"') {
        dest[i] = v[i];
        ++i;
    }
    dest[i] = '\0';
    return dest[0] != '\0';
}

bool FindNumber(const char* text, const char* key, int32_t* out) {
    const char* v = ValueStart(text, key);
    if (!v || !out) return false;
    long value = std::strtol(v, nullptr, 10);
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    *out = static_cast<int32_t>(value);
    return true;
}

bool FindReal(const char* text, const char* key, double* out) {
    const char* v = ValueStart(text, key);
    if (!v || !out) return false;
    *out = std::strtod(v, nullptr);
    return true;
}

// ---------------------------------------------------------------- writers

namespace {

// The logger file forms: the type words each accepts and the capabilities
// a record read from it gets.
struct LoggerForm {
    int8_t types[3];
    const char* words[3];
    uint32_t capabilities;
    bool portNumberForm;  // also reads the ports of "Port number=" lines
};
const LoggerForm kLoggerForms[] = {
    {{3, 18, 19}, {"LumoZ", "Cirro", "Marlo"}, 0x707FFF7, false},
    {{2, 2, 2}, {"LumoK", nullptr, nullptr}, 0x474BE, true},
    {{4, 4, 4}, {"Veltris", nullptr, nullptr}, 0x24583, false},
};

int PutLoggerValue(std::FILE* f, const LoggerValue& v, const InstrumentRecord& s) {
    const bool held = (s.validMask & v.bit) != 0;
    if (v.onlyWhenHeld && !held) return 0;
    if (v.kind == LKind::Text) return PutText(f, v.key, &FieldOf<char>(s, v), v.size);
    // A number that was not captured is written empty: a "0" would be read
    // back as a value to restore.
    if (!held) return std::fprintf(f, "%s=\"\"\r\n", v.key);
    switch (v.kind) {
    case LKind::Int:
        return std::fprintf(f, "%s=\"%d\"\r\n", v.key, int(FieldOf<int32_t>(s, v)));
    case LKind::Unsigned:
        return std::fprintf(f, "%s=\"%u\"\r\n", v.key, unsigned(FieldOf<int32_t>(s, v)));
    case LKind::Real:
        return std::fprintf(f, "%s=\"%+.5f\"\r\n", v.key, FieldOf<double>(s, v));
    default:
        return PutFive(f, v.key, &FieldOf<uint8_t>(s, v));
    }
}

}  // namespace

int WriteLoggerInfo(Quar_protocol* qp, std::FILE* f) {
    const InstrumentRecord& s = qp->settings;
    int r;
    if ((r = PutTypeAndFormat(f, s.kindName, sizeof s.kindName)) < 0) return r;
    for (const LoggerValue& v : kLoggerValues)
        if ((r = PutLoggerValue(f, v, s)) < 0) return r;
    return 1;
}

int WriteSensorInfo(Quar_protocol* qp, std::FILE* f) {
    const QuarSDI12& s = *qp->sdi;
    int r;
    if ((r = PutTypeAndFormat(f, "Digital Sensor", 64)) < 0) return r;
    if ((r = PutText(f, "identity", s.info, sizeof s.info)) < 0) return r;
    if ((r = PutText(f, "address", &s.address, 1)) < 0) return r;
    if ((r = std::fprintf(f, "addressInt=\"%i\"\r\n", int(s.address))) < 0) return r;
    if ((r = PutText(f, "calibration", s.calX4, sizeof s.calX4)) < 0) return r;
    if ((r = PutText(f, "calibration2", s.calXa, sizeof s.calXa)) < 0) return r;
    if ((r = PutText(f, "sn", s.serialNumber, sizeof s.serialNumber)) < 0) return r;
    // Last, so that no lookup of the keys above can land in these lines:
    // the type decides which calibrations the sensor takes back, and a run in
    // a new process would otherwise have to ask a sensor that was just
    // reprogrammed.
    if ((r = std::fprintf(f, "sensorType=\"%u\"\r\n", unsigned(s.sensorType))) < 0) return r;
    if ((r = std::fprintf(f, "numericType=\"%d\"\r\n", s.numericType ? 1 : 0)) < 0) return r;
    if (s.hasXO && (r = PutText(f, "calibration3", s.calXO, sizeof s.calXO)) < 0) return r;
    return 1;
}

namespace {

// A value is held when a row of the device type that carries it is valid.
bool ValueHeld(st::ValueId id, const InstInfo& ii, int type) {
    for (std::size_t b = 0; b < st::kBitCount; ++b) {
        const st::Bit& row = st::kBits[b];
        if (!(ii.validMask & row.bit)) continue;
        for (int k = 0; k < 3; ++k)
            if (row.values[k] == id && st::CarriesValue(row, k, type)) return true;
    }
    return false;
}

int PutValue(std::FILE* f, st::ValueId id, const InstInfo& ii, int type) {
    const st::Value& v = st::kValues[id];
    switch (v.kind) {
    case st::Kind::EmptyText:
        return std::fprintf(f, "%s=\"\"\r\n", v.key);
    case st::Kind::Text:
        return PutText(f, v.key, st::TextOf(ii, v), v.size);
    case st::Kind::Number:
        // A number that was not captured is written empty: "0" would be
        // read back as a value to restore.
        if (!ValueHeld(id, ii, type)) return std::fprintf(f, "%s=\"\"\r\n", v.key);
        return std::fprintf(f, "%s=\"%ld\"\r\n", v.key, long(st::NumberOf(ii, v)));
    }
    return EOF;
}

}  // namespace

int WriteInstrumentInfo(Quar_protocol* qp, std::FILE* f) {
    const InstInfo& ii = qp->instInfo;
    const int type = qp->deviceType;
    const st::TypeRow* row = st::TypeRowOf(type);
    const uint32_t fileMask = row ? st::FileMask(*row) : 0;
    int r;
    if ((r = PutTypeAndFormat(f, TypeKey(type), 64)) < 0) return r;
    for (int id = 0; id < st::kValueCount; ++id) {
        if (!st::kValues[id].key) continue;
        if ((r = PutValue(f, static_cast<st::ValueId>(id), ii, type)) < 0) return r;
    }
    char key[16];
    // All twenty slots, empty ones included: a used slot may follow an
    // empty one (the laser values leave slot 6 empty).
    if (fileMask & (st::BitRow(0x4)->bit | st::BitRow(0x200000)->bit)) {
        for (int i = 0; i < kInstCalSlots; ++i) {
            std::snprintf(key, sizeof key, "cal%02d", i);
            if ((r = PutText(f, key, ii.cal[i], sizeof ii.cal[i])) < 0) return r;
        }
    }
    const struct {
        const InstRecordList* list;
        const char* word;
    } sets[] = {{&qp->userRecords, "user"}, {&qp->eqnRecords, "eqn"}};
    for (const auto& set : sets) {
        if (!set.list->records) continue;
        for (int i = 0; i < set.list->count && set.list->records[i].text[0] != '\0'; ++i) {
            std::snprintf(key, sizeof key, "%s%02d", set.word, i);
            const InstRecord& rec = set.list->records[i];
            if ((r = PutText(f, key, rec.text, sizeof rec.text)) < 0) return r;
        }
    }
    return 1;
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

int InfoFileError(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return kInfoFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return kInfoFileDenied;
    case EBADF:
        return kInfoFileBadHandle;
    default:
        return kInfoFileFailed;
    }
}

int ComposeInfoFile(Quar_protocol* qp, std::string* text) {
    if (!qp || !text) return kQPMissingArgument;
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* f = ::open_memstream(&buffer, &size);
    if (!f) return kInfoFileTooLarge;
    int r = std::fputs(kHeader, f);
    if (r >= 0) {
        if (IsLogger(qp->deviceType))
            r = WriteLoggerInfo(qp, f);
        else if (qp->deviceType == 10)
            r = WriteSensorInfo(qp, f);
        else
            r = WriteInstrumentInfo(qp, f);
    }
    const bool closed = std::fclose(f) == 0;
    const std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
    if (r < 0) return r;
    if (!closed || !buffer) return kInfoFileTooLarge;
    text->assign(buffer, size);
    *text += form::ChecksumLine(*text);
    return r;
}

int WriteInfoFile(Quar_protocol* qp, const char* path) {
    if (!qp || !path || !*path) return kQPMissingArgument;
    std::string text;
    // On failure the earlier file stays as it was.
    int r = ComposeInfoFile(qp, &text);
    if (r < 0) return r;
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

int KeepEarlierInfoFile(Quar_protocol* qp, const char* path, char* keptPath, std::size_t n) {
    if (keptPath && n) keptPath[0] = '\0';
    if (!path || !*path) return kQPMissingArgument;
    struct stat st;
    if (::stat(path, &st) != 0) return errno == ENOENT ? 0 : InfoFileError(errno);
    if (!S_ISREG(st.st_mode)) {
        LogMessage(qp ? qp->log : nullptr, LogLevel::Failure, kSource,
                   "QPSaveInfo found %s is not a regular file (a folder, pipe or device); it was left alone",
                   path);
        return kInfoFileFailed;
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
    if (target.empty()) return kInfoFileFailed;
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
    return 1;
}

// ---------------------------------------------------------------- readers

namespace {

const LoggerForm* LoggerFormOf(int type) {
    for (const LoggerForm& form : kLoggerForms)
        for (int8_t t : form.types)
            if (t == type) return &form;
    return nullptr;
}

bool HasTypeLine(const char* text, const LoggerForm& form) {
    for (const char* word : form.words) {
        if (!word) continue;
        char line[48];
        std::snprintf(line, sizeof line, "type=\"%s\"", word);
        if (std::strstr(text, line)) return true;
    }
    return false;
}

// A number of the file: only a value with digits counts as captured.
bool FindHeldNumber(const char* text, const char* key, int32_t* out) {
    char digits[32];
    return FindText(text, key, digits, sizeof digits) && FindNumber(text, key, out);
}

bool ReadLoggerValue(const char* text, const LoggerValue& v, InstrumentRecord& s) {
    char digits[32];
    switch (v.kind) {
    case LKind::Text:
        return FindText(text, v.key, &FieldOf<char>(s, v), v.size);
    case LKind::Int:
    case LKind::Unsigned:
        return FindHeldNumber(text, v.key, &FieldOf<int32_t>(s, v));
    case LKind::Real:
        return FindText(text, v.key, digits, sizeof digits) && FindReal(text, v.key, &FieldOf<double>(s, v));
    default:
        return FindFive(text, v.key, &FieldOf<uint8_t>(s, v));
    }
}

// The ports as "Port number="N" value" lines: a missing line keeps the
// value of the one before.
bool ReadPortNumberForm(const char* text, uint8_t ports[5]) {
    int32_t scratch = 0;
    for (int i = 0; i < 5; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "Port number=\"%d\" value", i + 1);
        FindNumber(text, key, &scratch);
        ports[i] = static_cast<uint8_t>(scratch & 0xFF);
    }
    return scratch > 0;
}

}  // namespace

int ReadLoggerInfo(Quar_protocol* qp, const char* text) {
    InstrumentRecord& s = qp->settings;
    const int type = qp->deviceType;
    const LoggerForm* form = LoggerFormOf(type);
    const st::TypeRow* row = st::TypeRowOf(type);
    if (!form || !row || !HasTypeLine(text, *form)) return kQPUnexpectedAnswer;
    const uint32_t fileMask = st::FileMask(*row);
    uint32_t m = 0;
    const uint8_t* slopes = nullptr;
    for (const LoggerValue& v : kLoggerValues) {
        if (!(fileMask & v.bit)) continue;
        const bool found = ReadLoggerValue(text, v, s);
        if (v.kind == LKind::CalSlopes) {
            slopes = &FieldOf<uint8_t>(s, v);
        } else if (v.kind == LKind::CalOffsets) {
            // A calibration with a first byte of 0 or 255 is not sent back.
            const uint8_t offset = FieldOf<uint8_t>(s, v);
            if (found && slopes && UsableCalByte(*slopes) && UsableCalByte(offset)) m |= v.bit;
        } else if (found) {
            m |= v.bit;
        }
    }
    if ((fileMask & kSetPorts) && !(m & kSetPorts) && form->portNumberForm &&
        ReadPortNumberForm(text, s.ports))
        m |= kSetPorts;
    if (m & kSetRsch) {
        // The trait written back must say "known" and "radio fitted".
        s.trait = (fileMask & kSetTrait) ? (s.trait | 0x4001) : 0x4001;
        m |= kSetTrait;
    }
    s.capabilities = form->capabilities;
    qp->savedMask = m;
    return 1;
}

int ReadSensorInfo(Quar_protocol* qp, const char* text) {
    if (!std::strstr(text, "type=\"Digital Sensor\"")) return kQPUnexpectedAnswer;
    QuarSDI12& s = *qp->sdi;
    int32_t address = 0;
    // Without the line the sensor keeps the default SDI-12 address.
    s.address = FindNumber(text, "addressInt", &address) && (address & 0xFF) != 0
                    ? static_cast<char>(address & 0xFF)
                    : '0';
    FindText(text, "calibration", s.calX4, sizeof s.calX4);
    FindText(text, "calibration2", s.calXa, sizeof s.calXa);
    FindText(text, "sn", s.serialNumber, sizeof s.serialNumber);
    FindText(text, "identity", s.info, sizeof s.info);
    // A file of an earlier version has no type: 0 leaves it to be asked.
    int32_t number = 0;
    s.sensorType = FindNumber(text, "sensorType", &number) ? static_cast<uint8_t>(number) : 0;
    s.numericType = FindNumber(text, "numericType", &number) && number != 0;
    s.hasXO = FindText(text, "calibration3", s.calXO, sizeof s.calXO);
    return 1;
}

namespace {

// A value of the file into its field. A number needs digits: an empty
// value is one that was not captured.
bool ReadValue(const char* text, const st::Value& v, InstInfo& ii) {
    if (!v.key) return false;
    if (v.kind == st::Kind::Text) return FindText(text, v.key, st::TextOf(ii, v), v.size);
    if (v.kind != st::Kind::Number) return false;
    char digits[16];
    if (!FindText(text, v.key, digits, sizeof digits)) return false;
    return FindNumber(text, v.key, st::NumberOf(ii, v));
}

bool ReadCalKey(const char* text, InstInfo& ii, int slot) {
    char key[8];
    std::snprintf(key, sizeof key, "cal%02d", slot);
    return FindText(text, key, ii.cal[slot], sizeof ii.cal[slot]);
}

bool ReadRecords(Quar_protocol* qp, InstRecordList* list, int kind, const char* text) {
    return GetRecords_File(qp, list, kind, text) > 0 && list->count > 0;
}

// The values of one bit; true when the bit is to be set.
bool ReadBit(Quar_protocol* qp, const st::Bit& row, const char* text) {
    InstInfo& ii = qp->instInfo;
    const st::Value& first = st::kValues[row.values[0] == st::vNone ? 0 : row.values[0]];
    switch (row.form) {
    case st::Form::Plain:
    case st::Form::Serial:
    case st::Form::Optional:
    case st::Form::UserValues:
        return ReadValue(text, first, ii);
    case st::Form::HadjTau:
        // hadj counts only together with tau.
        return ReadValue(text, st::kValues[row.values[1]], ii) && ReadValue(text, first, ii);
    case st::Form::PSet: {
        bool any = false;
        for (int k = 0; k < 3; ++k)
            if (st::CarriesValue(row, k, qp->deviceType) && ReadValue(text, st::kValues[row.values[k]], ii))
                any = true;
        return any;
    }
    case st::Form::Laser: {
        bool any = false;
        for (const auto& laser : st::kLaser) any = ReadCalKey(text, ii, laser.slot) || any;
        return any;
    }
    case st::Form::CalSlots: {
        // Every slot: a used one may follow an empty one.
        bool any = false;
        for (int slot = 0; slot < kInstCalSlots; ++slot) any = ReadCalKey(text, ii, slot) || any;
        return any;
    }
    case st::Form::EqnRecords:
        return ReadRecords(qp, &qp->eqnRecords, kRecordKindEqn, text);
    case st::Form::UserRecords:
        return ReadRecords(qp, &qp->userRecords, kRecordKindUser, text);
    }
    return false;
}

}  // namespace

int ReadInstrumentInfo(Quar_protocol* qp, const char* text) {
    const int type = qp->deviceType;
    const st::TypeRow* row = st::TypeRowOf(type);
    if (!row || row->cls != st::DeviceClass::Instrument) return kQPUnexpectedAnswer;
    char typeLine[64];
    std::snprintf(typeLine, sizeof typeLine, "type=\"%s\"", TypeKey(type));
    if (!std::strstr(text, typeLine)) return kQPUnexpectedAnswer;

    const uint32_t fileMask = st::FileMask(*row);
    uint32_t m = 0;
    for (std::size_t b = 0; b < st::kBitCount; ++b) {
        const st::Bit& bit = st::kBits[b];
        if ((fileMask & bit.bit) && ReadBit(qp, bit, text)) m |= bit.bit;
    }
    qp->instInfo.validMask |= m;
    return 1;
}

int GetRecords_File(Quar_protocol* qp, InstRecordList* list, int kind, const char* text) {
    const char* word = kind == kRecordKindEqn ? "eqn" : kind == kRecordKindUser ? "user" : nullptr;
    if (!word) {
        LogMessage(qp->log, LogLevel::Result, kSource,
                   "GetRecords_File found an unexpected record type \"%d\"", kind);
        return kQPBadRecordKind;
    }
    if (list->records) {
        FreeRecords(list);
        LogMessage(qp->log, LogLevel::Result, kSource, "GetRecords_File found a non-null \"%s\" set", word);
    }
    list->count = 0;
    char key[16];
    int count = 0;
    for (int i = 0; i < kMaxFileRecords; ++i) {
        std::snprintf(key, sizeof key, "%s%02d", word, i);
        if (!ValueStart(text, key)) break;
        ++count;
    }
    if (count == 0) {
        LogMessage(qp->log, LogLevel::Result, kSource,
                   "GetRecords_File found no \"%s\" records in instrument", word);
        return 0;
    }
    list->records.reset(new (std::nothrow) InstRecord[count]());
    if (!list->records) {
        LogMessage(qp->log, LogLevel::Result, kSource,
                   "GetRecords_File couldn't allocate memory for %d records", count);
        return kQPNoMemory;
    }
    InstRecord* const records = list->records.get();
    int read = 0;
    for (; read < count; ++read) {
        std::snprintf(key, sizeof key, "%s%02d", word, read);
        if (!FindText(text, key, records[read].text, sizeof records[read].text)) break;
        LogMessage(qp->log, LogLevel::Result, kSource, "GetRecords_File found \"%s\" %d as \"%s\"", word,
                   read, records[read].text);
    }
    LogMessage(qp->log, LogLevel::Result, kSource, "GetRecords_File retrieved %d of %d \"%s\" records", read,
               count, word);
    list->count = read;
    return 1;
}

namespace {

constexpr int kNoInfoPath = kQPMissingArgument;

int Refuse(QuarLog* log, const char* path, const char* problem, int code) {
    LogMessage(log, LogLevel::Failure, kSource, "ReadInfoFile refused settings file %s: %s (%d)",
               path ? path : "", problem, code);
    return code;
}

// The whole settings file as text, or its error. The file is opened without
// waiting and without following a link, and read only when it is a regular
// file: a pipe in its place would hold the run forever. A file that is there
// but cannot be opened gets a log line with the system's reason.
int LoadInfoText(QuarLog* log, const char* path, std::string* text) {
    if (!path || !*path) return kNoInfoPath;
    const OwnedFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int e = errno;
        if (e == ELOOP) return Refuse(log, path, "it is a link, not a file", kInfoFileNotRegular);
        if (e != ENOENT)
            LogMessage(log, LogLevel::Failure, kSource,
                       "ReadInfoFile got error %d (%s) trying to open settings file %s", e,
                       SystemErrorText(e), path);
        return InfoFileError(e);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return InfoFileError(errno);
    if (!S_ISREG(st.st_mode))
        return Refuse(log, path, "it is not a regular file (a folder, pipe or device)", kInfoFileNotRegular);
    if (st.st_size > kMaxInfoFileSize) return kInfoFileTooLarge;
    try {
        text->resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return kInfoFileTooLarge;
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
    return 1;
}

// A key a whole file for the device holds; for a logger, the settings bit
// its value sets (a LumoK file may give the ports in their older form).
struct WholeFileKey {
    const char* key;
    uint32_t bit;
};

// The keys a whole file for the device holds, by the values its reader
// takes; sets and slots whose number varies are not counted.
std::vector<WholeFileKey> WholeFileKeys(int type) {
    std::vector<WholeFileKey> keys;
    const st::TypeRow* row = st::TypeRowOf(type);
    if (!row) return keys;
    const uint32_t fileMask = st::FileMask(*row);
    auto add = [&keys](const char* key, uint32_t bit) {
        for (const WholeFileKey& k : keys)
            if (std::strcmp(k.key, key) == 0) return;
        keys.push_back({key, bit});
    };
    switch (row->cls) {
    case st::DeviceClass::Sensor:
        for (const char* key : {"identity", "addressInt", "calibration", "calibration2", "sn"}) add(key, 0);
        break;
    case st::DeviceClass::Logger:
        for (const LoggerValue& v : kLoggerValues)
            if ((fileMask & v.bit) && !v.onlyWhenHeld) add(v.key, v.bit);
        break;
    case st::DeviceClass::Instrument:
        for (std::size_t b = 0; b < st::kBitCount; ++b) {
            const st::Bit& bit = st::kBits[b];
            if (!(fileMask & bit.bit)) continue;
            for (int k = 0; k < 3; ++k)
                if (st::CarriesValue(bit, k, type) && st::kValues[bit.values[k]].key)
                    add(st::kValues[bit.values[k]].key, 0);
        }
        break;
    }
    return keys;
}

// The whole-file keys the text lacks, blank-separated, each logged.
std::string MissingKeys(Quar_protocol* qp, const char* text, const char* path) {
    std::string missing;
    for (const WholeFileKey& k : WholeFileKeys(qp->deviceType)) {
        if (ValueStart(text, k.key) || (k.bit && (qp->savedMask & k.bit))) continue;
        LogMessage(qp->log, LogLevel::Failure, kSource, "ReadInfoFile found no \"%s\" in settings file %s",
                   k.key, path ? path : "");
        if (!missing.empty()) missing += ' ';
        missing += k.key;
    }
    return missing;
}

// A file naming another serial number than the one the device gave.
bool NamesAnotherDevice(const Quar_protocol* qp, const char* text, std::string* named) {
    if (qp->deviceSerial.empty()) return false;
    char sn[QuarSDI12::kSerialSize];
    if (!FindText(text, "sn", sn, sizeof sn)) return false;
    *named = sn;
    return qp->deviceSerial != sn;
}

}  // namespace

const char* InfoFileProblem(int result) {
    switch (result) {
    case kInfoFileCut:
        return "it was cut short";
    case kInfoFileChecksum:
        return "its contents do not match its checksum (it was changed or damaged)";
    case kInfoFileBadBytes:
        return "it holds bytes that a settings file never holds (it is damaged)";
    case kInfoFileOtherDevice:
        return "it belongs to another device (it names another serial number)";
    case kInfoFileNotRegular:
        return "it is not a regular file (a folder, pipe, device or link)";
    case kInfoFileNewerForm:
        return "it was written by a newer version of this program";
    case kInfoFileValuesMissing:
        return "some values are missing from it";
    default:
        return nullptr;
    }
}

int ReadInfoText(Quar_protocol* qp, const std::string& text, const char* path) {
    if (!qp) return kQPMissingArgument;
    qp->infoFileMissing.clear();
    int code = 0;
    if (const char* problem = form::FindDamage(text, &code)) return Refuse(qp->log, path, problem, code);
    if (std::string named; NamesAnotherDevice(qp, text.c_str(), &named)) {
        LogMessage(qp->log, LogLevel::Failure, kSource,
                   "ReadInfoFile found serial number \"%s\" in settings file %s; the device gave \"%s\"",
                   named.c_str(), path ? path : "", qp->deviceSerial.c_str());
        return Refuse(qp->log, path, "it belongs to another device", kInfoFileOtherDevice);
    }
    const int type = qp->deviceType;
    int r = kQPNotForDevice;
    if (IsLogger(type))
        r = ReadLoggerInfo(qp, text.c_str());
    else if (type == 10)
        r = ReadSensorInfo(qp, text.c_str());
    else if ((type >= 6 && type <= 9) || (type >= 11 && type <= 17) || (type >= 20 && type <= 24))
        r = ReadInstrumentInfo(qp, text.c_str());
    if (r > 0) qp->infoFileMissing = MissingKeys(qp, text.c_str(), path);
    return r;
}

int ReadInfoFile(Quar_protocol* qp, const char* path) {
    if (!qp) return kQPMissingArgument;
    std::string text;
    if (const int loaded = LoadInfoText(qp->log, path, &text); loaded < 0) return loaded;
    return ReadInfoText(qp, text, path);
}

int InfoFileSerialNumber(const char* path, char* out, std::size_t n) {
    if (!out || n == 0) return kQPMissingArgument;
    out[0] = '\0';
    std::string text;
    if (const int loaded = LoadInfoText(nullptr, path, &text); loaded < 0) return loaded;
    // A damaged file names no device.
    int code = 0;
    if (form::FindDamage(text, &code)) return code;
    FindText(text.c_str(), "sn", out, n);
    return 1;
}
