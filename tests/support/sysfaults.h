// System calls that misbehave on purpose, to be installed in Sys() under a
// ScopedSysOverride.
#pragma once

#include "linestore/sysio.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

namespace tessily::test {

inline ssize_t FullDiskWrite(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}

inline ssize_t FullDiskCopy(int, off_t*, int, off_t*, size_t, unsigned) {
    errno = ENOSPC;
    return -1;
}

inline ssize_t FailingRead(int, void*, size_t) {
    errno = EIO;
    return -1;
}

inline ssize_t FailingPread(int, void*, size_t, off_t) {
    errno = EIO;
    return -1;
}

inline ssize_t CrossDeviceCopy(int, off_t*, int, off_t*, size_t, unsigned) {
    errno = EXDEV;
    return -1;
}

// A disk whose reads fail: every read and pread gives EIO, and a copy
// inside the kernel is refused as between file systems, so that its bytes
// too go through a plain read.
inline void FailingReads(SysCalls& s) {
    s.read = &FailingRead;
    s.pread = &FailingPread;
    s.copy_file_range = &CrossDeviceCopy;
}

inline int CrossDeviceRename(int, const char*, int, const char*) {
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

inline ssize_t ShrinkThenCopy(int in, off_t* inOff, int out, off_t* outOff, size_t n,
                              unsigned flags) {
    ShrinkNow();
    return ::copy_file_range(in, inOff, out, outOff, n, flags);
}

// The file whose opens fail with EACCES, as one that another user's
// permissions keep out; empty: none.
inline std::string& UnreadablePath() {
    static std::string path;
    return path;
}

inline int OpenUnlessUnreadable(const char* path, int flags, mode_t mode) {
    if (!UnreadablePath().empty() && UnreadablePath() == path) {
        errno = EACCES;
        return -1;
    }
    return ::open(path, flags, mode);
}

// An open that makes a new file: named, or unnamed in a folder.
inline bool CreatesFile(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// A full disk, whichever way the bytes go out.
inline void FullDisk(SysCalls& s) {
    s.write = &FullDiskWrite;
    s.copy_file_range = &FullDiskCopy;
}

// The source emptied just after it is mapped, before any of it is read.
inline void* ShrinkAfterMap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    void* m = ::mmap(addr, len, prot, flags, fd, off);
    ShrinkNow();
    return m;
}

// The source cut short by the first output a job writes.
inline void ShrinkOnFirstOutput(SysCalls& s) {
    s.write = &ShrinkThenWrite;
    s.copy_file_range = &ShrinkThenCopy;
}

inline int RenameThenShrink(int fromDir, const char* from, int toDir, const char* to) {
    int rc = ::renameat(fromDir, from, toDir, to);
    int err = errno;
    ShrinkNow();
    errno = err;
    return rc;
}

} // namespace tessily::test
