// Files the program makes in its working folder. The program often runs as
// root on a bench, and whoever can write in the folder could leave a
// symbolic link where one of its files goes; so no file there is ever opened
// through a link or as anything but a plain file, and files written whole go
// through a new file of their own that is then renamed into place.
#pragma once

#include <sys/types.h>
#include <string>

namespace workfile {

// open(2) of a plain file, never through a symbolic link: O_NOFOLLOW and
// O_CLOEXEC are added. A descriptor, or -1 with errno set: ELOOP when path
// is a link, EINVAL when it is a folder, a device, a fifo or a socket
// (nothing blocks on a fifo).
int Open(const char* path, int flags, mode_t mode = 0600);

// Writes data as the whole of path: into a new file at path + tempSuffix
// (a leftover there is removed first; a link is removed, never followed),
// synced, then renamed over path, which may be a link or a plain file: the
// link itself is replaced. 0, or the errno of what failed (nothing is left
// behind then).
int WriteWhole(const std::string& path, const std::string& data, mode_t mode = 0600,
               const char* tempSuffix = ".temp");

// Why path must not be used as one of the program's files: "a symbolic
// link", "a folder", "not a plain file"; empty when it is a plain file or
// missing.
std::string NotPlainFile(const std::string& path);

// The same for a folder the program makes for itself: "a symbolic link",
// "not a folder"; empty when it is a folder or missing.
std::string NotPlainFolder(const std::string& path);

}  // namespace workfile
