// System calls that misbehave on purpose, to be installed in Sys() under a
// ScopedSysOverride.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace tessily::test {

inline ssize_t FullDiskWrite(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}

inline int CrossDeviceRename(const char*, const char*) {
    errno = EXDEV;
    return -1;
}

// The file that the next ShrinkNow empties, once: another process
// truncating a source while a worker reads it.
inline std::string& ShrinkPath() {
    static std::string path;
    return path;
}

inline void ShrinkNow() {
    std::string& path = ShrinkPath();
    if (!path.empty() && ::truncate(path.c_str(), 0) == 0)
        path.clear();
}

inline ssize_t ShrinkThenWrite(int fd, const void* buf, size_t n) {
    ShrinkNow();
    return ::write(fd, buf, n);
}

inline int RenameThenShrink(const char* from, const char* to) {
    int rc = ::rename(from, to);
    int err = errno;
    ShrinkNow();
    errno = err;
    return rc;
}

} // namespace tessily::test
