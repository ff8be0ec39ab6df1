// The program's one diagnostic log: a plain text file of time-stamped lines,
// opened, appended and closed for every message so that each line is on disk
// when the call returns.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

struct tm;

// The levels of the log, one set for the whole program. A message is written
// when its level is at or below the log's; the numbers are those the log has
// always used, so a higher level means more detail.
enum class LogLevel : unsigned {
    Silent = 0,    // a log at this level writes nothing any caller sends
    Failure = 1,   // failures, error codes, everything the user was told
    Result = 10,   // an operation done, milestones, results
    Detail = 30,   // step-by-step protocol detail: commands, retries, values
    Traffic = 40,  // serial-port traffic: bytes read and written, waits
};

// The level the log runs at with the verbose option on, and with it off.
constexpr LogLevel kVerboseLogLevel = LogLevel::Detail;
constexpr LogLevel kQuietLogLevel = LogLevel::Failure;

class QuarLog {
public:
    // A null file name means "error.txt" in the current folder. A level
    // outside the set above becomes LogLevel::Failure. startFresh deletes an
    // existing file.
    QuarLog(const char* fileName, LogLevel level, bool startFresh);
    QuarLog(const QuarLog&) = delete;
    QuarLog& operator=(const QuarLog&) = delete;

    // Accepts exactly the levels of the set above; anything else returns
    // false and keeps the current level.
    bool SetLevel(LogLevel level);
    LogLevel Level() const { return level; }
    const char* FileName() const { return fileName.c_str(); }

    // Size of the file in bytes, or minus errno when it cannot be measured.
    long FileSize() const;
    // Shortens the file to at most its last maxBytes bytes, from a line start.
    bool KeepTail(long maxBytes);

    // Formats and appends one line; used by LogMessage.
    int Write(LogLevel msgLevel, const char* source, const char* format, va_list args);

private:
    std::string fileName;
    LogLevel level;
};

// The time text that starts every line, "%d %s %d %d:%02d:%02d" with the
// English month abbreviation whatever the locale ("5 Jan 2020 7:03:09").
// Returns the length written (always NUL-terminated), or 0 when dest is too
// small or the fields are out of range.
int QuarLogTimeText(const struct tm& t, char* dest, size_t size);

// Appends "<time> - <source>: <message>\r\n" when msgLevel <= the log's level.
// Returns the number of characters written, or 0 when dropped, when the file
// cannot be opened or when log is null.
int LogMessage(QuarLog* log, LogLevel msgLevel, const char* source, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
