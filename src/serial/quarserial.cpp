/*
 * Implements QuarSerial over a termios line. QSOpen stores the name, opens the device through
 * OpenExclusive, sets the line up with ConfigureLine, raises DTR and RTS, then attaches the
 * descriptor to the SerialPort member. QSWait reads into that port's read-ahead buffer until the
 * wanted character arrives and sets answerReady. QSRead then hands over the held bytes first and,
 * when answerReady is set, returns without touching the port. System errors are sorted into kQSErr
 * categories by QSErrorFromErrno, logged, and returned negated as SerialFailure values.
 */
#include "serial/quarserial.h"
#include "serial/clock.h"

#include "diag/error_text.h"
#include "diag/quarlog.h"
#include "serial/portio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kTag = "QuarSerial";

}  // namespace

// Example: EBUSY gives 5, EACCES gives 13, ENOTTY gives 25; FailureOfCategory turns these into
// negative results.
int QSErrorFromErrno(int err) {
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return kQSErrNoSuchPort;
    case EBUSY:
    case EWOULDBLOCK:
        return kQSErrBusy;
    case EACCES:
    case EPERM:
    case EROFS:
        return kQSErrPermission;
    case ENOTTY:
        return kQSErrNotSerial;
    case EIO:
    case EPIPE:
    case ENOLINK:
        return kQSErrIo;
    default:
        return kQSErrOther;
    }
}

namespace quarport {

// Bare names get "/dev/" in front, while absolute names are copied as they are. False means the
// result was cut: snprintf then reports n >= size.
bool DevicePath(const char* name, char* path, size_t size) {
    if (!name || !*name || !path || size == 0) return false;
    int n =
        name[0] == '/' ? std::snprintf(path, size, "%s", name) : std::snprintf(path, size, "/dev/%s", name);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Only the rates in the table are accepted. Any other rate, such as 0 or 14400, returns false and
// leaves *speed untouched, so callers preset it.
bool RateSupported(int rate, unsigned* speed) {
    static const struct {
        int rate;
        speed_t speed;
    } kRates[] = {{50, B50},       {75, B75},         {110, B110},       {134, B134},      {150, B150},
                  {200, B200},     {300, B300},       {600, B600},       {1200, B1200},    {1800, B1800},
                  {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},  {38400, B38400},
                  {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}};
    for (const auto& r : kRates) {
        if (r.rate == rate) {
            if (speed) *speed = r.speed;
            return true;
        }
    }
    return false;
}

}  // namespace quarport

// The line settings QSOpen makes: raw 8N1 at the rate (9600 for 0), no
// flow control of either kind, modem status lines ignored, reads that
// return what is queued or wait a tenth of a second for the first byte.
// 0, or after its log line the error category (the category of kOutOfRange for a rate
// the line cannot run).
int QuarSerial::ConfigureLine(int fd, int rate) {
    const char* name = own.Name();
    struct termios tio {};
    if (::tcgetattr(fd, &tio) != 0) {
        const int err = errno;
        const int code = QSErrorFromErrno(err);
        LogMessage(log, LogLevel::Failure, name, "QSOpen failed to retreive DCB on comm port (error %d: %s)",
                   code, SystemErrorText(err));
        return code;
    }
    // The stored rate is set before the table check; a rate of 0 is stored as 9600, matching the
    // B9600 default below.
    own.SetRate(rate == 0 ? 9600u : static_cast<uint32_t>(rate));
    speed_t speed = B9600;
    if (rate != 0 && !quarport::RateSupported(rate, &speed)) {
        LogMessage(log, LogLevel::Failure, name, "QSOpen failed to apply DCB on comm port (error %d)",
                   -CodeOf(SerialFailure::kOutOfRange));
        return -CodeOf(SerialFailure::kOutOfRange);  // negated by QSOpen
    }
    // Clearing input processing and software flow control passes every byte through unchanged,
    // including CR and the XON/XOFF characters.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CLOCAL makes opens and reads ignore carrier detect; CREAD turns the receiver on.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int err = errno;
        const int code = QSErrorFromErrno(err);
        LogMessage(log, LogLevel::Failure, name, "QSOpen failed to apply DCB on comm port (error %d: %s)",
                   code, SystemErrorText(err));
        return code;
    }
    // VMIN 0 with VTIME 1: a read returns at once with whatever is queued, or returns 0 after 100
    // ms.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 1;
    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK came from the open in OpenExclusive; clearing it lets the VTIME time-out govern
    // reads.
    if (::tcsetattr(fd, TCSANOW, &tio) != 0 || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int err = errno;
        const int code = QSErrorFromErrno(err);
        LogMessage(log, LogLevel::Failure, name, "QSOpen failed to set timeouts on comm port (error %d: %s)",
                   code, SystemErrorText(err));
        return code;
    }
    return 0;
}

SerialResult QuarSerial::QSOpen(const char* name, int rate) {
    // A failed earlier open also passes this test, because Handle() gives kInvalidHandle; QSClose
    // then only clears the failed mark. A port that is really open is closed, followed by a 100 ms
    // pause.
    if (Handle() != kNoHandle) {
        LogMessage(log, LogLevel::Traffic, kTag, "QSOpen found port \"%d\" already open", Handle());
        QSClose();
        SleepMs(100);
    }
    if (!name || !*name) {
        LogMessage(log, LogLevel::Failure, kTag, "QSOpen called without a port name");
        return SerialFailure::kMissingArgument;
    }
    // A name that does not fit is refused whole: cutting it could name another port.
    if (!own.SetName(name)) {
        LogMessage(log, LogLevel::Failure, kTag, "QSOpen refused a port name longer than %u characters",
                   kPortNameSize - 1);
        return SerialFailure::kOutOfRange;
    }

    // The eight extra bytes leave room for "/dev/" and the NUL after the longest accepted name.
    char path[kPortNameSize + 8];
    quarport::DevicePath(own.Name(), path, sizeof path);
    int err = 0;
    bool clearedStale = false;
    // OpenExclusive refuses non-terminals, takes a flock and sets TIOCEXCL; err holds the errno of
    // whichever step refused.
    quarport::PortFd opened = quarport::OpenExclusive(path, &err, &clearedStale);
    if (clearedStale)
        LogMessage(log, LogLevel::Result, own.Name(),
                   "QSOpen cleared the exclusive flag a program that ended had left on the port");
    if (!opened.IsOpen()) {
        const int code = QSErrorFromErrno(err);
        LogMessage(log, LogLevel::Failure, own.Name(), "QSOpen failed to open comm port (error %d: %s)", code,
                   SystemErrorText(err));
        if (code == kQSErrNotSerial)
            LogMessage(log, LogLevel::Failure, own.Name(), "QSOpen refused \"%s\": it is not a serial port",
                       path);
        // MarkFailed makes Handle() report kInvalidHandle until the next close or open.
        own.MarkFailed();
        return FailureOfCategory(code);
    }
    // The driver's queues cannot be sized here; its own sizes serve. A port
    // whose line could not be set up is let go at once (with opened):
    // nothing may be written to it.
    const int code = ConfigureLine(opened.Get(), rate);
    if (code != 0) {
        own.MarkFailed();
        return FailureOfCategory(code);
    }
    // Pseudo-terminals have no modem lines; their refusal is no error.
    int bits = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(opened.Get(), TIOCMBIS, &bits);
    own.Attach(std::move(opened));
    // An answer flagged by an earlier QSWait belonged to the old line.
    answerReady = false;

    LogMessage(log, LogLevel::Detail, own.Name(),
               "QSOpen successfully opened and configured comm port at %d baud",
               static_cast<int>(own.Rate()));
    return SerialResult::Done();
}

QuarSerial::~QuarSerial() {
    // Only an open port is closed here, so destroying an object that was never opened writes no
    // log line.
    if (own.IsOpen()) QSClose();
}

SerialResult QuarSerial::QSClose() {
    answerReady = false;
    if (!own.IsOpen()) {
        // Even with nothing open, this clears a failed mark and the read-ahead, and the result is
        // 0 rather than Done.
        own.Close();  // a failed open is forgotten quietly
        return SerialResult::Value(0);
    }
    // SerialPort::Close lowers DTR, empties the read-ahead and drops the exclusive flag before
    // closing, then returns 0 or the errno.
    const int err = own.Close();
    // Linux releases the descriptor even when close reports EINTR.
    if (err != 0 && err != EINTR) {
        const int code = QSErrorFromErrno(err);
        LogMessage(log, LogLevel::Failure, own.Name(), "QSClose failed to close comm port (error %d: %s)",
                   code, SystemErrorText(err));
        return FailureOfCategory(code);
    }
    LogMessage(log, LogLevel::Detail, own.Name(), "QSClose closed comm port");
    return SerialResult::Done();
}

// An idle wait for an answer: up to ms, over as soon as a byte is there.
constexpr unsigned kIdlePollMs = 200;
// QSWait uses this to stop spinning once several reads in a row came back empty.
static void WaitReadable(int fd, unsigned ms) { CurrentClock().WaitFor(fd, POLLIN, ms); }

// One read of the port: waits as the read time-out set by QSOpen would (up
// to a tenth of a second for the first byte), then takes what is there. A
// hung-up line (adapter unplugged) reads as a failure rather than as
// endless silence.
constexpr unsigned kReadWaitMs = 100;
// read(2)'s answer for a failure; errno tells why.
constexpr ssize_t kReadFailed = -1;
static ssize_t ReadPort(int fd, char* dest, size_t n) {
    // With n of 0 there is no wait, and the read is tried as if the port were readable. A poll
    // result of 0 counts as a time-out with nothing read.
    const short seen = n > 0 ? CurrentClock().WaitFor(fd, POLLIN, kReadWaitMs) : POLLIN;
    if (seen == 0) return 0;
    for (;;) {
        ssize_t r = ::read(fd, dest, n);
        if (r < 0 && errno == EINTR) continue;
        // An unplugged adapter shows as a hang-up with a zero-byte read. Without this check,
        // callers would see endless empty reads until their own time-out.
        if (r == 0 && n > 0 && (seen & (POLLHUP | POLLERR | POLLNVAL))) {
            errno = (seen & POLLNVAL) ? EBADF : EIO;
            return kReadFailed;
        }
        return r;
    }
}

// Example: with 300 bytes held and a capacity of 256, 256 bytes are copied and SetHeld(0) drops
// the other 44. The call then returns 256 without reading the port.
SerialResult QuarSerial::QSRead(char* dest, unsigned capacity, unsigned* count) {
    unsigned localCount = 0;
    if (!count) count = &localCount;
    *count = 0;
    // A null dest is accepted only with a capacity of 0.
    if (!dest && capacity > 0) return SerialFailure::kMissingArgument;

    SerialPort& port = Port();
    bool cut = false;
    size_t held = port.Held();
    if (held > 0) {
        size_t n = held;
        if (n > capacity) {
            n = capacity;
            cut = true;
        }
        std::memcpy(dest, port.ReadAhead(), n);
        *count = static_cast<unsigned>(n);
        port.SetHeld(0);
        LogMessage(log, LogLevel::Traffic, port.Name(), "QSRead read %d bytes from gReadBuffer",
                   static_cast<int>(n));
    }
    // After a successful QSWait, the answer is the held bytes alone. answerReady is consumed, so
    // the next call reads the port again.
    if (cut || answerReady) {
        answerReady = false;
        return SerialResult::Value(static_cast<int>(*count));
    }
    if (!port.IsOpen()) {
        LogMessage(log, LogLevel::Failure, kTag, "QSRead tried to read from a closed port");
        return SerialFailure::kPortClosed;
    }
    // Reading resumes after the copied bytes, using only the capacity that remains; a failure or
    // hang-up gives kPortClosed.
    ssize_t r = ReadPort(port.Descriptor(), dest ? dest + *count : nullptr, capacity - *count);
    if (r < 0) {
        int err = errno;
        LogMessage(log, LogLevel::Failure, port.Name(), "QSRead ReadFile failed (error %d: %s)", err,
                   SystemErrorText(err));
        return SerialFailure::kPortClosed;
    }
    *count += static_cast<unsigned>(r);
    LogMessage(log, LogLevel::Traffic, port.Name(), "QSRead read %d btyes", static_cast<int>(*count));
    return SerialResult::Value(static_cast<int>(*count));
}

SerialResult QuarSerial::QSWrite(const void* data, int n, int* written) {
    int localWritten = 0;
    if (!written) written = &localWritten;
    *written = 0;
    if (!IsOpen()) {
        LogMessage(log, LogLevel::Failure, kTag, "QSWrite tried to write to a closed port");
        return SerialFailure::kPortClosed;
    }
    if (n < 0 || (!data && n > 0)) return SerialFailure::kMissingArgument;

    // The write may take 10 ms per byte plus 100 ms; what went out by then counts.
    const char* bytes = static_cast<const char*>(data);
    // Example: 20 bytes allow 300 ms. TickMs differences are unsigned, so elapsed time stays
    // correct across a counter wrap.
    const uint32_t limit = 10u * static_cast<uint32_t>(n) + 100u;
    const uint32_t start = TickMs();
    const int handle = Handle();
    int flags = ::fcntl(handle, F_GETFL);
    // Non-blocking writes make a full output queue return EAGAIN, so the poll below can wait out
    // the remaining budget. The old flags are restored afterwards.
    if (flags >= 0) ::fcntl(handle, F_SETFL, flags | O_NONBLOCK);
    int err = 0;
    int done = 0;
    while (done < n) {
        ssize_t w = ::write(handle, bytes + done, static_cast<size_t>(n - done));
        if (w > 0) {
            done += static_cast<int>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) {
            err = errno;
            break;
        }
        uint32_t elapsed = TickMs() - start;
        // A time-out ends the loop with err still 0, so a short write is reported as success with
        // the partial count.
        if (elapsed >= limit) break;
        const short seen = CurrentClock().WaitFor(handle, POLLOUT, limit - elapsed);
        // An error or hang-up without writability ends the loop as EIO, or as EBADF for an invalid
        // descriptor.
        if ((seen & (POLLERR | POLLHUP | POLLNVAL)) && !(seen & POLLOUT)) {
            err = (seen & POLLNVAL) ? EBADF : EIO;
            break;
        }
    }
    if (flags >= 0) ::fcntl(handle, F_SETFL, flags);
    if (err != 0) {
        LogMessage(log, LogLevel::Failure, PortName(), "QSWrite WriteFile failed (error %d: %s)", err,
                   SystemErrorText(err));
        return SerialFailure::kPortClosed;
    }
    *written = done;
    LogMessage(log, LogLevel::Traffic, PortName(), "QSWrite wrote %d bytes", done);
    return SerialResult::Value(done);
}

SerialResult QuarSerial::QSFlush(int mode) {
    // Mode 1 also discards input queued in the driver; every mode empties the read-ahead, and
    // answerReady is left unchanged.
    if (mode == 1 && IsOpen()) ::tcflush(Handle(), TCIFLUSH);
    Port().SetHeld(0);
    return SerialResult::Value(0);
}

// Returns ch as an unsigned value (a '\n' gives 10), or 0 on time-out. The received bytes stay
// held for QSRead either way.
SerialResult QuarSerial::QSWait(unsigned msTimeout, char ch) {
    if (!IsOpen()) {
        LogMessage(log, LogLevel::Failure, kTag, "QSWait tried to operate on a closed port");
        return SerialFailure::kPortClosed;
    }
    SerialPort& port = Port();
    const int handle = port.Descriptor();
    char* buffer = port.ReadAhead();

    const uint32_t start = TickMs();
    unsigned received = 0;
    unsigned emptyPolls = 0;
    port.SetHeld(0);
    for (;;) {
        ssize_t r = 0;
        // One byte is held back so that the terminating NUL written by SetHeld always fits.
        if (received < kReadBufferSize - 1) {
            r = ReadPort(handle, buffer + received, kReadBufferSize - 1 - received);
            if (r < 0) {
                int err = errno;
                LogMessage(log, LogLevel::Failure, port.Name(), "QSWait ReadFile failed (error %d: %s)", err,
                           SystemErrorText(err));
                return SerialFailure::kPortClosed;
            }
        } else {
            // The buffer is full: stop asking the port and let the time-out run.
            PollWaitMs(100);
        }
        if (r > 0) {
            received += static_cast<unsigned>(r);
            port.SetHeld(received);
            if (std::memchr(buffer, ch, received)) {
                answerReady = true;
                LogMessage(log, LogLevel::Traffic, port.Name(), "QSWait found '%c' in %d ms", ch,
                           static_cast<int>(TickMs() - start));
                return SerialResult::Value(static_cast<unsigned char>(ch));
            }
            continue;
        }
        // The time-out is checked only after an empty read. A line that keeps delivering bytes
        // without ch stays in the loop until the buffer fills.
        uint32_t elapsed = TickMs() - start;
        if (elapsed > msTimeout) {
            LogMessage(log, LogLevel::Traffic, port.Name(),
                       "QSWait read %d bytes, but never found '%c' in %d ms", static_cast<int>(received), ch,
                       static_cast<int>(elapsed));
            return SerialResult::Value(0);
        }
        // After six empty reads, on waits longer than 400 ms, each round adds up to 200 ms of
        // polling that ends early when a byte arrives.
        if (++emptyPolls >= 6 && msTimeout > 400) WaitReadable(handle, kIdlePollMs);
    }
}

SerialResult QuarSerial::QSHostBaud(int rate) {
    SerialPort& port = Port();
    // A rate equal to the stored one returns 0 without any system call; a negative rate never
    // matches.
    if (rate >= 0 && static_cast<uint32_t>(rate) == port.Rate()) return SerialResult::Value(0);
    // An empty name means no open was ever asked for, or the requested name was refused.
    if (port.Name()[0] == '\0') return SerialFailure::kNeverOpened;
    speed_t speed = B9600;
    if (!quarport::RateSupported(rate, &speed)) {
        LogMessage(log, LogLevel::Failure, port.Name(),
                   "QSHostBaud failed to apply new baud rate \"%d\" (error %d)", rate,
                   -CodeOf(SerialFailure::kOutOfRange));
        return SerialFailure::kOutOfRange;
    }
    struct termios tio {};
    const int handle = port.Descriptor();
    // Only the speed changes; the other settings made by ConfigureLine stay in place.
    if (::tcgetattr(handle, &tio) != 0 || ::cfsetispeed(&tio, speed) != 0 ||
        ::cfsetospeed(&tio, speed) != 0 || ::tcsetattr(handle, TCSANOW, &tio) != 0) {
        int err = errno;
        int code = QSErrorFromErrno(err);
        LogMessage(log, LogLevel::Failure, port.Name(),
                   "QSHostBaud failed to apply new baud rate \"%d\" (error %d: %s)", rate, code,
                   SystemErrorText(err));
        return FailureOfCategory(code);
    }
    // The stored rate changes only after tcsetattr has succeeded.
    port.SetRate(static_cast<uint32_t>(rate));
    return SerialResult::Done();
}
