#include "diag/quarlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "diag/control_chars.h"
#include "diag/owned_file.h"
#include "diag/work_file.h"

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool ValidLevel(LogLevel level) {
    switch (level) {
    case LogLevel::Silent:
    case LogLevel::Failure:
    case LogLevel::Result:
    case LogLevel::Detail:
    case LogLevel::Traffic:
        return true;
    }
    return false;
}

// Messages up to this length are formatted on the stack; longer ones get a
// buffer of their own.
constexpr size_t kStackLineSize = 1024;

// The temporary file KeepTail writes is named as the log with this appended.
const char kTailSuffix[] = ".temp";
// Permissions of a new log file (before the umask).
constexpr mode_t kLogMode = 0644;

// The log opened for reading, never through a link.
OwnedFile OpenForReading(const std::string& path) {
    const int fd = workfile::Open(path.c_str(), O_RDONLY);
    if (fd < 0) return OwnedFile();
    OwnedFile f(::fdopen(fd, "rb"));
    if (!f) ::close(fd);
    return f;
}

// The size of an open file, or -1.
long SizeOf(std::FILE* f) { return std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1; }

// Writes all of data with O_APPEND in one call where the kernel allows it;
// a short write (disk full, signal) is finished with further calls.
long WriteAll(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (w == 0) break;
        done += static_cast<size_t>(w);
    }
    return static_cast<long>(done);
}

}  // namespace

int QuarLogTimeText(const struct tm& t, char* dest, size_t size) {
    if (!dest || size == 0) return 0;
    dest[0] = '\0';
    if (t.tm_mon < 0 || t.tm_mon > 11) return 0;
    int n = std::snprintf(dest, size, "%d %s %d %d:%02d:%02d", t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900,
                          t.tm_hour, t.tm_min, t.tm_sec);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        dest[0] = '\0';
        return 0;
    }
    return n;
}

QuarLog::QuarLog(const char* name, LogLevel lvl, bool startFresh)
    : fileName(name ? name : "error.txt"), level(ValidLevel(lvl) ? lvl : LogLevel::Failure) {
    if (startFresh) std::remove(fileName.c_str());
}

bool QuarLog::SetLevel(LogLevel lvl) {
    if (!ValidLevel(lvl)) return false;
    level = lvl;
    return true;
}

int QuarLog::Write(LogLevel msgLevel, const char* source, const char* format, va_list args) {
    if (msgLevel > level || !format) return 0;

    time_t now = std::time(nullptr);
    struct tm local {};
    char timeText[48];
    if (!localtime_r(&now, &local) || QuarLogTimeText(local, timeText, sizeof timeText) == 0)
        std::strcpy(timeText, "?");

    // The whole line is formatted first and written with one call, so lines
    // from two writers never mix. Texts from devices and files may hold
    // control characters: they are escaped, so that each message stays one
    // line and the file shows nothing to a terminal but text.
    std::string line;
    try {
        char stackBody[kStackLineSize];
        va_list probe;
        va_copy(probe, args);
        const int body = std::vsnprintf(stackBody, sizeof stackBody, format, probe);
        va_end(probe);
        if (body < 0) return 0;
        std::string message;
        if (static_cast<size_t>(body) < sizeof stackBody) {
            message.assign(stackBody, static_cast<size_t>(body));
        } else {
            message.resize(static_cast<size_t>(body) + 1);
            std::vsnprintf(message.data(), message.size(), format, args);
            message.resize(static_cast<size_t>(body));
        }
        line = std::string(timeText) + " - " + EscapeControls(source ? source : "") + ": " +
               EscapeControls(message) + "\r\n";
    } catch (const std::bad_alloc&) {
        return 0;
    }

    const int fd = OpenForAppend(line.size());
    if (fd < 0) return 0;
    long written = WriteAll(fd, line.data(), line.size());
    ::close(fd);
    return static_cast<int>(written);
}

std::string PreviousLogName(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    const std::size_t dot = fileName.rfind('.');
    const bool hasExtension =
        dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    if (!hasExtension) return fileName + ".previous";
    return fileName.substr(0, dot) + ".previous" + fileName.substr(dot);
}

int QuarLog::OpenForAppend(std::size_t lineSize) const {
    // Writers in other processes may append to the same file: the one that
    // moves it holds the lock on it, and a writer that finds its file moved
    // away meanwhile opens the new one.
    constexpr int kAttempts = 4;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = workfile::Open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT, kLogMode);
        if (fd < 0) return fd;
        struct stat held {
        }, named{};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &held) != 0) return fd;  // unguarded, as before
        if (::lstat(fileName.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
            named.st_dev != held.st_dev) {
            ::close(fd);
            continue;
        }
        const bool full = held.st_size > 0 && held.st_size + static_cast<long>(lineSize) > rotateBytes;
        if (!full || ::rename(fileName.c_str(), PreviousLogName(fileName).c_str()) != 0) return fd;
        ::close(fd);
    }
    return workfile::Open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT, kLogMode);
}

int LogMessage(QuarLog* log, LogLevel msgLevel, const char* source, const char* format, ...) {
    if (!log) return 0;
    va_list args;
    va_start(args, format);
    int n = log->Write(msgLevel, source, format, args);
    va_end(args);
    return n;
}

long QuarLog::FileSize() const {
    const OwnedFile f = OpenForReading(fileName);
    if (!f) return errno ? -errno : -1;
    const long size = std::fflush(f.get()) == 0 ? SizeOf(f.get()) : -1;
    return size >= 0 ? size : (errno ? -errno : -EIO);
}

namespace {

// What is left of `in`, at most maxBytes; false when it could not be read.
bool ReadRest(std::FILE* in, long maxBytes, std::string* rest) {
    try {
        rest->resize(static_cast<size_t>(maxBytes));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t got = std::fread(rest->data(), 1, rest->size(), in);
    rest->resize(got);
    return !std::ferror(in);
}

}  // namespace

bool QuarLog::KeepTail(long maxBytes) {
    if (maxBytes < 0) return false;
    OwnedFile in = OpenForReading(fileName);
    if (!in) return false;

    const long size = SizeOf(in.get());
    if (size < 0) return false;
    // A file that already fits is left alone.
    if (size <= maxBytes) return true;

    // Start the kept part after the first line feed at or behind size - N.
    if (std::fseek(in.get(), size - maxBytes, SEEK_SET) != 0) return false;
    for (int c = std::fgetc(in.get()); c != EOF && c != '\n'; c = std::fgetc(in.get())) {}

    std::string rest;
    struct stat st;
    if (!ReadRest(in.get(), maxBytes, &rest) || ::fstat(::fileno(in.get()), &st) != 0) return false;
    in.reset();
    // A temporary file left by an interrupted earlier call is replaced, not
    // appended to, so its old text never lands in the log.
    return workfile::WriteWhole(fileName, rest, st.st_mode & 07777, kTailSuffix) == 0;
}
