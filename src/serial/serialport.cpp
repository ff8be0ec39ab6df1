#include "serial/serialport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using OwnedDir = std::unique_ptr<DIR, DirCloser>;

// A name of digits only: a process in /proc, a descriptor in its fd folder.
bool AllDigits(const char* name) {
    if (!*name) return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// Whether process `pid` holds the terminal `device` open, not counting the
// descriptor `skip` (-1: none). A process that ended meanwhile holds
// nothing; one whose descriptors may not be read counts as a holder.
bool ProcessHolds(const char* pid, dev_t device, int skip) {
    const std::string folder = std::string("/proc/") + pid + "/fd";
    const OwnedDir fds(::opendir(folder.c_str()));
    if (!fds) return errno != ENOENT && errno != ESRCH;
    while (const dirent* entry = ::readdir(fds.get())) {
        if (!AllDigits(entry->d_name) || std::atoi(entry->d_name) == skip) continue;
        struct stat st;
        if (::fstatat(::dirfd(fds.get()), entry->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == device)
            return true;
    }
    return false;
}

// Whether anything but our descriptor `own` holds the terminal open: every
// process's descriptors are looked at (ours included, so a second
// descriptor of this program counts).
bool HeldElsewhere(int own) {
    struct stat mine;
    if (::fstat(own, &mine) != 0) return true;
    const OwnedDir proc(::opendir("/proc"));
    if (!proc) return true;
    const std::string self = std::to_string(::getpid());
    while (const dirent* entry = ::readdir(proc.get())) {
        if (!AllDigits(entry->d_name)) continue;
        if (ProcessHolds(entry->d_name, mine.st_rdev, self == entry->d_name ? own : -1)) return true;
    }
    return false;
}

}  // namespace

PortFd OpenExclusive(const char* path, int* err, bool* clearedStale) {
    if (clearedStale) *clearedStale = false;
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
    // when root was let in, while that program has it open: its flag is
    // left alone. The flag itself outlives its holder wherever the terminal
    // stays up after the holder's last close (a pseudo-terminal whose far
    // end is still there): a killed run of ours leaves it set. Our runs hold
    // the flock above, which dies with the process, so a free lock already
    // says no run of ours is alive; whether any other program has the
    // terminal open is read from the descriptor tables in /proc. Nobody
    // holding it means the flag is stale and is cleared. A lock file naming
    // the holder's process (the UUCP kind) was not chosen: a killed run
    // leaves it behind as well, only programs that keep that custom write
    // one, and its number may belong to a new process by then; the
    // descriptor tables say who has the port open now.
    int exclusive = 0;
    if (::ioctl(port.Get(), TIOCGEXCL, &exclusive) == 0 && exclusive) {
        if (HeldElsewhere(port.Get()) || ::ioctl(port.Get(), TIOCNXCL) != 0) {
            *err = EBUSY;
            return PortFd();
        }
        if (clearedStale) *clearedStale = true;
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
