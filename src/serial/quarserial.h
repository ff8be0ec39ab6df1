// The comm port under every device conversation, and the timing helpers.
// POSIX termios backend; port names are device names under /dev ("ttyUSB0",
// "pts/3") or absolute paths.
#pragma once

#include <cstdint>

class QuarLog;

// Why a port could not be opened or used: the categories every system error
// is sorted into (returned negated). The first two follow the numbering the
// device layers were designed around; the log lines and messages above this
// layer know them by these numbers.
enum : int {
    kQSErrOther = 1,          // any other system error; the log gives its text
    kQSErrNoSuchPort = 2,     // ENOENT, ENODEV, ENXIO: nothing by that name
    kQSErrBusy = 5,           // EBUSY, a held lock or exclusive flag: another program has it
    kQSErrPermission = 13,    // EACCES, EPERM, EROFS: the user may not open it
    kQSErrNotSerial = 25,     // ENOTTY: a file or device that is no terminal
    kQSErrIo = 1117,          // EIO, EPIPE, ENOLINK: the adapter stopped answering (unplugged)
};

// An open port lent by its owner to another object for a while (the loader
// host borrows the instrument protocol's port). It names the handle, the
// read-ahead buffer with the count of bytes it holds, and the port name; it
// owns none of them. The borrower never closes the handle nor frees the
// buffer, and hands them back as lent. Without a count the buffer is taken
// as holding text up to its first NUL.
struct BorrowedPort {
    int handle = -1;
    char* readBuffer = nullptr;
    const char* portName = nullptr;
    unsigned* readLength = nullptr;
};

// One listed comm port (100 bytes).
struct CommPortInfo {
    char name[25];
    char description[67];
    int32_t number;
    uint8_t wired;
    uint8_t plain;
    uint8_t busy;
    uint8_t reserved;
};
static_assert(sizeof(CommPortInfo) == 100, "CommPortInfo is a 100-byte record");

class QuarSerial {
public:
    static constexpr int kNoHandle = -1;       // closed
    static constexpr int kInvalidHandle = -2;  // after a failed open
    static constexpr unsigned kReadBufferSize = 2048;
    static constexpr unsigned kPortNameSize = 65;  // 64 characters and NUL

    explicit QuarSerial(QuarLog* log = nullptr, char* readBuffer = nullptr);
    ~QuarSerial();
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

    // Lending: the owner of an open port describes it; the borrower takes it
    // over without reopening (AdoptPort) and lets go without closing
    // (ReleasePort). While borrowed, QSClose detaches instead of closing.
    BorrowedPort LendPort() { return BorrowedPort{handle, gReadBuffer, portName, readLength}; }
    void AdoptPort(const BorrowedPort& port, unsigned rate);
    void ReleasePort();
    bool IsBorrowed() const { return borrowed; }

    bool IsOpen() const { return handle >= 0; }
    int Handle() const { return handle; }
    const char* PortName() const { return portName; }
    unsigned Baud() const { return baud; }
    char* ReadBuffer() const { return gReadBuffer; }
    // Bytes held in the read-ahead buffer; NUL bytes among them are data.
    unsigned HeldBytes() const { return *readLength; }
    bool AnswerReady() const { return answerReady; }

protected:
    QuarLog* log;
    int handle;
    uint32_t baud;
    char portName[kPortNameSize];
    char* gReadBuffer;
    bool answerReady;
    bool ownsReadBuffer;
    bool borrowed;
    char* ownReadBuffer = nullptr;  // a supplied buffer set aside during a loan
    // The read-ahead buffer holds bytes, not text: its count travels with
    // it (the lender's count while borrowed). A NUL follows the held bytes.
    unsigned ownReadLength = 0;
    unsigned loanLength = 0;  // the count for a loan that came without one
    unsigned* readLength = &ownReadLength;
    void SetHeld(unsigned n);
};

// Sorts an errno value into the categories above; every value lands in
// one of them (0 and unknown values give kQSErrOther).
int QSErrorFromErrno(int err);
// The system's text for an errno value, for log lines beside the number.
const char* QSErrorText(int err);

// Pauses. Below 170 ms a plain sleep; from 170 ms the installed event pump
// keeps the window alive while waiting.
int SleepMs(unsigned ms);
// A pause while polling for bytes that have not come yet: as SleepMs, but
// not one of the pauses the protocols prescribe.
int PollWaitMs(unsigned ms);
// Milliseconds asked for through SleepMs since the program started (the
// prescribed pauses, for measurements).
uint64_t PrescribedSleepMs();
uint32_t TickMs();
long UtcOffsetSeconds();

// The event pump a window layer installs: process pending events, waiting
// at most maxWaitMs for one to arrive; it must return within maxWaitMs.
using EventPump = void (*)(unsigned maxWaitMs);
void SetEventPump(EventPump pump);
EventPump CurrentEventPump();
