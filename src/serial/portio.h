// Low-level helpers shared by the port class and port discovery.
#pragma once

#include <cstddef>

namespace quarport {

// An open port descriptor, closed when it goes. The exclusive flag
// (TIOCEXCL) it set itself is cleared before the close; a flag set by
// another program is left alone. Move-only: one descriptor, one owner.
class PortFd {
public:
    PortFd() = default;
    explicit PortFd(int fd) : fd(fd) {}
    ~PortFd() { Close(); }
    PortFd(PortFd&& other) noexcept;
    PortFd& operator=(PortFd&& other) noexcept;
    PortFd(const PortFd&) = delete;
    PortFd& operator=(const PortFd&) = delete;

    int Get() const { return fd; }
    bool IsOpen() const { return fd >= 0; }
    // Makes the terminal exclusive; the flag is cleared again at the close.
    void MakeExclusive();
    // Clears the flag set by MakeExclusive and closes: 0, or the errno the
    // close reported. Nothing open is no error.
    int Close();

private:
    int fd = -1;
    bool exclusive = false;
};

// "/dev/<name>", or the name itself when it is an absolute path. False when
// the name is empty or the path does not fit.
bool DevicePath(const char* name, char* path, size_t size);

// Opens a port for exclusive use: read-write without becoming the
// controlling terminal, a non-blocking exclusive flock, then TIOCEXCL.
// Returns the open descriptor, or a closed one with *err set (EBUSY when
// the lock is held or another program holds the terminal exclusive, ENOTTY
// for anything that is not a terminal device: refused before a byte could
// be written to it). An exclusive flag left by a program that no longer
// has the terminal open is cleared, and *clearedStale (when given) says so.
PortFd OpenExclusive(const char* path, int* err, bool* clearedStale = nullptr);

// True for the rates the port accepts (50 to 460800 baud, the standard
// steps); *speed receives the termios constant.
bool RateSupported(int rate, unsigned* speed);

}  // namespace quarport
