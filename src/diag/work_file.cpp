#include "diag/work_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace workfile {

namespace {
// open(2)'s answer for no descriptor; errno tells why.
constexpr int kNoDescriptor = -1;
}  // namespace

namespace {
// Checks that fd is a plain file and clears O_NONBLOCK again (keeping
// O_APPEND); 0, or the errno value of what went wrong.
int KeepAsPlainFile(int fd, int flags) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (::fcntl(fd, F_SETFL, flags & O_APPEND) != 0) return errno;
    return 0;
}
}  // namespace

int Open(const char* path, int flags, mode_t mode) {
    if (!path) {
        errno = EINVAL;
        return kNoDescriptor;
    }
    // O_NONBLOCK keeps a fifo planted in the file's place from holding the
    // open; it is cleared again for the plain file.
    const int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return kNoDescriptor;
    const int err = KeepAsPlainFile(fd, flags);
    if (err != 0) {
        ::close(fd);
        errno = err;
        return kNoDescriptor;
    }
    return fd;
}

namespace {

int WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

}  // namespace

int WriteWhole(const std::string& path, const std::string& data, mode_t mode, const char* tempSuffix) {
    const std::string temp = path + (tempSuffix ? tempSuffix : ".temp");
    // unlink removes a link itself, never what it points to; O_EXCL then
    // makes sure the file written is the one just made.
    ::unlink(temp.c_str());
    const int fd = Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return errno;
    int err = WriteAll(fd, data);
    if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(temp.c_str());
    return err;
}

std::string NotPlainFile(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::string();
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (!S_ISREG(st.st_mode)) return "not a plain file";
    return std::string();
}

std::string NotPlainFolder(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::string();
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    return std::string();
}

}  // namespace workfile
