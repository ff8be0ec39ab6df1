// One open comm port: its descriptor, the bytes read ahead of the reader,
// its name and its rate. Exactly one SerialPort owns a descriptor; it is
// closed when that SerialPort goes. The protocols never see it: they talk
// through the CommPort (serial/comm_port.h) of the QuarSerial that holds it.
#pragma once

#include <array>
#include <cstdint>

#include "serial/portio.h"

class SerialPort {
public:
    static constexpr int kNoHandle = -1;       // closed
    static constexpr int kInvalidHandle = -2;  // after a failed open
    static constexpr unsigned kReadBufferSize = 2048;
    static constexpr unsigned kPortNameSize = 65;  // 64 characters and NUL

    SerialPort() = default;
    // Lowers DTR and closes, quietly.
    ~SerialPort();
    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    bool IsOpen() const { return fd.IsOpen(); }
    // The open descriptor, kNoHandle when closed, kInvalidHandle after a
    // failed open until the next close.
    int Descriptor() const;
    // Takes over a descriptor opened by quarport::OpenExclusive (any held
    // one is closed first); the read-ahead starts empty.
    void Attach(quarport::PortFd opened);
    // Records a failed open: nothing held, Descriptor() is kInvalidHandle.
    void MarkFailed();
    // Lowers DTR and closes: 0, or the errno the close reported. The
    // read-ahead is emptied; the name and rate stay.
    int Close();

    const char* Name() const { return name.data(); }
    // False, and the name cleared, when text does not fit: a name cut to
    // fit could name another port.
    bool SetName(const char* text);
    uint32_t Rate() const { return rate; }
    void SetRate(uint32_t r) { rate = r; }

    // The read-ahead: Held() bytes at ReadAhead(), NUL bytes among them are
    // data. At most kReadBufferSize - 1 are held; a NUL follows them.
    char* ReadAhead() { return readAhead.data(); }
    const char* ReadAhead() const { return readAhead.data(); }
    unsigned Held() const { return held; }
    void SetHeld(unsigned n);

private:
    void LowerDtr() const;

    quarport::PortFd fd;
    bool failed = false;
    uint32_t rate = 0;
    unsigned held = 0;
    std::array<char, kPortNameSize> name{};
    std::array<char, kReadBufferSize> readAhead{};
};
