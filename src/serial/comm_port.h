// The operations a device protocol uses on its comm port. The protocols
// hold a port by reference and never own it; whoever opened the line owns
// it and hands the same port to the next protocol that talks on it. The
// termios port (QuarSerial) is the one the program uses.
//
// Results are the serial layer's (serial/serial_result.h).
#pragma once

#include "serial/serial_result.h"

class CommPort {
public:
    virtual ~CommPort() = default;

    // Opens the named port at rate (9600 for 0), closing whatever it held.
    virtual SerialResult QSOpen(const char* name, int rate) = 0;
    virtual SerialResult QSClose() = 0;
    // Takes what QSWait found and what the line holds now, waiting briefly
    // for a first byte; *count receives the number of bytes taken.
    virtual SerialResult QSRead(char* dest, unsigned capacity, unsigned* count) = 0;
    virtual SerialResult QSWrite(const void* data, int n, int* written) = 0;
    // mode 1 drops what has arrived and not been read.
    virtual SerialResult QSFlush(int mode) = 0;
    // Reads ahead until ch arrives (returned) or msTimeout passes (0); the
    // bytes stay for the next QSRead.
    virtual SerialResult QSWait(unsigned msTimeout, char ch) = 0;
    // Changes the line's rate: 1, 0 when it already runs at it, or a failure.
    virtual SerialResult QSHostBaud(int rate) = 0;

    virtual bool IsOpen() const = 0;
    virtual const char* PortName() const = 0;
    virtual unsigned Baud() const = 0;

protected:
    CommPort() = default;
    CommPort(const CommPort&) = default;
    CommPort& operator=(const CommPort&) = default;
};
