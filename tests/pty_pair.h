// Pseudo-terminals that stand in for comm ports: a line whose far end the
// test holds, a port another program holds, and an adapter that stopped
// answering.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

// A pseudo-terminal whose master the test holds as the far end of the line;
// the program under test opens path (or name, as the port list gives it).
struct PtyPair {
    int master = -1;
    int slave = -1;    // kept open so the line stays up between opens
    std::string path;  // "/dev/pts/N"
    std::string name;  // "pts/N"

    PtyPair() {
        char buf[64];
        if (openpty(&master, &slave, buf, nullptr, nullptr) != 0) return;
        path = buf;
        name = path.substr(5);
    }
    ~PtyPair() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master >= 0; }

    void Send(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t w = write(master, bytes.data() + done, bytes.size() - done);
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
    }

    // Everything that arrives within waitMs of the last byte.
    std::string Receive(int waitMs = 300) const {
        std::string got;
        for (;;) {
            struct pollfd p {
                master, POLLIN, 0
            };
            if (poll(&p, 1, waitMs) <= 0 || !(p.revents & POLLIN)) break;
            char buf[512];
            ssize_t r = read(master, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }
};

// Holds the exclusive lock on a port as another program would.
struct PortHolder {
    int fd = -1;
    explicit PortHolder(const std::string& path) {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~PortHolder() {
        if (fd >= 0) close(fd);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool ok() const { return fd >= 0; }
};

// A terminal whose far end was never unlocked: opening path fails with an
// I/O error, as an adapter that stopped answering does.
struct SilentAdapter {
    int master = -1;
    std::string path;  // "/dev/pts/N"

    SilentAdapter() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0) path = ptsname(master);
    }
    ~SilentAdapter() {
        if (master >= 0) close(master);
    }
    SilentAdapter(const SilentAdapter&) = delete;
    SilentAdapter& operator=(const SilentAdapter&) = delete;

    bool ok() const { return master >= 0; }
};
