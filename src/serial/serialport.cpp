#include "serial/serialport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quarport {

PortFd::PortFd(PortFd&& other) noexcept
    : fd(std::exchange(other.fd, -1)), exclusive(std::exchange(other.exclusive, false)) {}

PortFd& PortFd::operator=(PortFd&& other) noexcept {
    if (this != &other) {
        Close();
        fd = std::exchange(other.fd, -1);
        exclusive = std::exchange(other.exclusive, false);
    }
    return *this;
}

void PortFd::MakeExclusive() {
    if (fd >= 0 && ::ioctl(fd, TIOCEXCL) == 0) exclusive = true;
}

int PortFd::Close() {
    if (fd < 0) return 0;
    if (exclusive) ::ioctl(fd, TIOCNXCL);
    const int rc = ::close(std::exchange(fd, -1));
    exclusive = false;
    return rc == 0 ? 0 : errno;
}

PortFd OpenExclusive(const char* path, int* err) {
    // Only terminal devices are ports: a regular file, a pipe or a disk is
    // refused before it is opened, so nothing can ever be written to it.
    struct stat st;
    if (::stat(path, &st) == 0 && !S_ISCHR(st.st_mode)) {
        *err = ENOTTY;
        return PortFd();
    }
    PortFd port(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!port.IsOpen()) {
        *err = errno;
        return PortFd();
    }
    if (!::isatty(port.Get())) {
        *err = ENOTTY;
        return PortFd();
    }
    // The lock is what tells two programs apart even for root, who is not
    // refused by TIOCEXCL; TIOCEXCL then keeps ordinary users out as well.
    if (::flock(port.Get(), LOCK_EX | LOCK_NB) != 0) {
        *err = errno == EWOULDBLOCK ? EBUSY : errno;
        return PortFd();
    }
    // A terminal already made exclusive belongs to another program, even
    // when root was let in; leave its flag alone.
    int exclusive = 0;
    if (::ioctl(port.Get(), TIOCGEXCL, &exclusive) == 0 && exclusive) {
        *err = EBUSY;
        return PortFd();
    }
    port.MakeExclusive();
    *err = 0;
    return port;
}

}  // namespace quarport

SerialPort::~SerialPort() { LowerDtr(); }

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd(std::move(other.fd)),
      failed(std::exchange(other.failed, false)),
      rate(other.rate),
      held(std::exchange(other.held, 0u)),
      name(other.name),
      readAhead(other.readAhead) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        LowerDtr();
        fd = std::move(other.fd);
        failed = std::exchange(other.failed, false);
        rate = other.rate;
        held = std::exchange(other.held, 0u);
        name = other.name;
        readAhead = other.readAhead;
    }
    return *this;
}

int SerialPort::Descriptor() const {
    if (fd.IsOpen()) return fd.Get();
    return failed ? kInvalidHandle : kNoHandle;
}

void SerialPort::Attach(quarport::PortFd opened) {
    Close();  // the read-ahead starts empty
    fd = std::move(opened);
}

void SerialPort::MarkFailed() {
    Close();
    failed = true;
}

int SerialPort::Close() {
    LowerDtr();
    failed = false;
    SetHeld(0);
    return fd.Close();
}

bool SerialPort::SetName(const char* text) {
    const size_t n = strnlen(text, kPortNameSize);
    if (n >= kPortNameSize) {
        name[0] = '\0';
        return false;
    }
    std::memcpy(name.data(), text, n + 1);
    return true;
}

void SerialPort::SetHeld(unsigned n) {
    held = n < kReadBufferSize ? n : kReadBufferSize - 1;
    readAhead[held] = '\0';
}

void SerialPort::LowerDtr() const {
    if (!fd.IsOpen()) return;
    int bits = TIOCM_DTR;
    ::ioctl(fd.Get(), TIOCMBIC, &bits);
}
