// The operations a device protocol uses on its comm port. The protocols
// hold a port by reference and never own it; whoever opened the line owns
// it and hands the same port to the next protocol that talks on it. The
// termios port (QuarSerial) is the one the program uses.
//
// Results follow the serial layer's conventions (serial/quarserial.h):
// counts and 1 for success, 0 for nothing done or a time-out, negative
// values for failures.
#pragma once

class CommPort {
public:
    virtual ~CommPort() = default;

    // Opens the named port at rate (9600 for 0), closing whatever it held.
    virtual int QSOpen(const char* name, int rate) = 0;
    virtual int QSClose() = 0;
    // Takes what QSWait found and what the line holds now, waiting briefly
    // for a first byte; *count receives the number of bytes taken.
    virtual int QSRead(char* dest, unsigned capacity, unsigned* count) = 0;
    virtual int QSWrite(const void* data, int n, int* written) = 0;
    // mode 1 drops what has arrived and not been read.
    virtual int QSFlush(int mode) = 0;
    // Reads ahead until ch arrives (returned) or msTimeout passes (0); the
    // bytes stay for the next QSRead.
    virtual int QSWait(unsigned msTimeout, char ch) = 0;
    // Changes the line's rate: 1, 0 when it already runs at it, or a failure.
    virtual int QSHostBaud(int rate) = 0;

    virtual bool IsOpen() const = 0;
    virtual const char* PortName() const = 0;
    virtual unsigned Baud() const = 0;

protected:
    CommPort() = default;
    CommPort(const CommPort&) = default;
    CommPort& operator=(const CommPort&) = default;
};
