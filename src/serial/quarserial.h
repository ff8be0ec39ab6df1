// The comm port under every device conversation, and the timing helpers.
// POSIX termios backend; port names are device names under /dev ("ttyUSB0",
// "pts/3") or absolute paths.
#pragma once

#include <cstdint>

#include "serial/comm_port.h"
#include "serial/serial_result.h"
#include "serial/serialport.h"

class QuarLog;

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

// The comm port of the program: a termios line of its own, opened by name.
// The protocols talk on it through CommPort; it closes with its owner.
class QuarSerial final : public CommPort {
public:
    static constexpr int kNoHandle = SerialPort::kNoHandle;
    static constexpr int kInvalidHandle = SerialPort::kInvalidHandle;
    static constexpr unsigned kReadBufferSize = SerialPort::kReadBufferSize;
    static constexpr unsigned kPortNameSize = SerialPort::kPortNameSize;

    explicit QuarSerial(QuarLog* logTo = nullptr) : log(logTo) {}
    // Closes an open port, with its log line.
    ~QuarSerial() override;
    QuarSerial(const QuarSerial&) = delete;
    QuarSerial& operator=(const QuarSerial&) = delete;

    SerialResult QSOpen(const char* name, int rate) override;
    SerialResult QSClose() override;
    SerialResult QSRead(char* dest, unsigned capacity, unsigned* count) override;
    SerialResult QSWrite(const void* data, int n, int* written) override;
    SerialResult QSFlush(int mode) override;
    SerialResult QSWait(unsigned msTimeout, char ch) override;
    SerialResult QSHostBaud(int rate) override;

    // Port discovery; does not touch this object's own port. count is the
    // capacity of records on entry and the number filled on return.
    SerialResult CommPortEnum(CommPortInfo* records, int* count, bool forceAll);

    // The open line itself: descriptor, read-ahead, name and rate.
    SerialPort& Port() { return own; }
    const SerialPort& Port() const { return own; }

    bool IsOpen() const override { return own.IsOpen(); }
    int Handle() const { return own.Descriptor(); }
    const char* PortName() const override { return own.Name(); }
    unsigned Baud() const override { return own.Rate(); }
    // Bytes held in the read-ahead buffer; NUL bytes among them are data.
    unsigned HeldBytes() const { return own.Held(); }
    bool AnswerReady() const { return answerReady; }

private:
    int ConfigureLine(int fd, int rate);

    QuarLog* log;
    SerialPort own;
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
