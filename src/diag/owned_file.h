// A stdio file that closes itself: error paths just return. A caller that
// must know whether the last buffered bytes reached the disk closes it with
// CloseFile and looks at the result.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

inline OwnedFile OpenFile(const char* path, const char* mode) {
    return OwnedFile(path ? std::fopen(path, mode) : nullptr);
}

// fclose's result (0, or EOF with errno set); the file is closed either way.
inline int CloseFile(OwnedFile& f) { return f ? std::fclose(f.release()) : 0; }

// A file descriptor that closes itself; release() hands it on (to fdopen).
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};
