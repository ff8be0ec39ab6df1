// The comm port under every device conversation, and the timing helpers.
// POSIX termios backend; port names are device names under /dev ("ttyUSB0",
// "pts/3") or absolute paths.
#pragma once

#include <cstdint>

#include "serial/serialport.h"

class QuarLog;

// Why a port could not be opened or used: the categories every system error
// is sorted into (returned negated). The first two follow the numbering the
// device layers were designed around; the log lines and messages above this
// layer know them by these numbers.
enum : int {
    kQSErrOther = 1,        // any other system error; the log gives its text
    kQSErrNoSuchPort = 2,   // ENOENT, ENODEV, ENXIO: nothing by that name
    kQSErrBusy = 5,         // EBUSY, a held lock or exclusive flag: another program has it
    kQSErrPermission = 13,  // EACCES, EPERM, EROFS: the user may not open it
    kQSErrNotSerial = 25,   // ENOTTY: a file or device that is no terminal
    kQSErrIo = 1117,        // EIO, EPIPE, ENOLINK: the adapter stopped answering (unplugged)
};

// The other results of this layer, beside counts, 1 for success, 0 for
// nothing done or a time-out, and the categories above negated.
enum : int {
    kQSNeverOpened = -6,       // QSHostBaud: no port was ever opened on this object
    kQSMissingArgument = -10,  // a port name, buffer or record array is missing
    kQSOutOfRange = -11,       // a name too long, a rate the line cannot run, a capacity of 0
    kQSPortClosed = -21,       // the port is closed, or the system read or write call failed
};

// One listed comm port (100 bytes).
struct CommPortInfo {
    char name[25];
    char description[67];
    int32_t number;
    uint8_t wired;
    uint8_t plain;
    uint8_t busy;          // it cannot be opened now: held, or not allowed
    uint8_t noPermission;  // of those, the ones this user may not open
};
static_assert(sizeof(CommPortInfo) == 100, "CommPortInfo is a 100-byte record");

// A conversation on a comm port: on a port of its own (QSOpen) or on a
// port another object lends it (Borrow). Derived classes speak the device
// protocols over it.
class QuarSerial {
public:
    static constexpr int kNoHandle = SerialPort::kNoHandle;
    static constexpr int kInvalidHandle = SerialPort::kInvalidHandle;
    static constexpr unsigned kReadBufferSize = SerialPort::kReadBufferSize;
    static constexpr unsigned kPortNameSize = SerialPort::kPortNameSize;

    explicit QuarSerial(QuarLog* logTo = nullptr) : log(logTo) {}
    QuarSerial(const QuarSerial&) = delete;
    QuarSerial& operator=(const QuarSerial&) = delete;

    int QSOpen(const char* name, int rate);
    int QSClose();
    int QSRead(char* dest, unsigned capacity, unsigned* count);
    int QSWrite(const void* data, int n, int* written);
    int QSFlush(int mode);
    int QSWait(unsigned msTimeout, char ch);
    int QSHostBaud(int rate);

    // Port discovery; does not touch this object's own port. count is the
    // capacity of records on entry and the number filled on return.
    int CommPortEnum(CommPortInfo* records, int* count, bool forceAll);

    // The port this object talks on: its own, or the borrowed one. An owner
    // lends it by handing out this reference.
    SerialPort& Port() { return lent ? *lent : own; }
    const SerialPort& Port() const { return lent ? *lent : own; }
    // Talks on another object's open port until GiveBack, sharing its
    // descriptor and read-ahead; a port of our own is closed first. The
    // lender must keep the port until it is given back. While borrowed,
    // QSClose gives the port back instead of closing it.
    void Borrow(SerialPort& port);
    void GiveBack();
    bool IsBorrowed() const { return lent != nullptr; }

    bool IsOpen() const { return Port().IsOpen(); }
    int Handle() const { return Port().Descriptor(); }
    const char* PortName() const { return Port().Name(); }
    unsigned Baud() const { return Port().Rate(); }
    // Bytes held in the read-ahead buffer; NUL bytes among them are data.
    unsigned HeldBytes() const { return Port().Held(); }
    bool AnswerReady() const { return answerReady; }

protected:
    QuarLog* log;

private:
    int ConfigureLine(int fd, int rate);

    SerialPort own;
    SerialPort* lent = nullptr;
    bool answerReady = false;
};

// Sorts an errno value into the categories above; every value lands in
// one of them (0 and unknown values give kQSErrOther).
int QSErrorFromErrno(int err);

// A pause the protocols prescribe, on the current clock.
int SleepMs(unsigned ms);
// A pause while polling for bytes that have not come yet: as SleepMs, but
// not one of the pauses the protocols prescribe.
int PollWaitMs(unsigned ms);
// Milliseconds asked for through SleepMs since the program started (the
// prescribed pauses, for measurements).
uint64_t PrescribedSleepMs();
uint32_t TickMs();
long UtcOffsetSeconds();
