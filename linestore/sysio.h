// The few system calls through which files are opened, mapped, read,
// written, linked and renamed. Production code calls them through Sys(); a
// test may swap single entries to inject short writes, ENOSPC, a failing
// read or a failing rename, and must put the originals back
// (ScopedSysOverride does that).
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tessily {

struct SysCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    // Names in a folder open as `dir`: a name beside a target is made
    // there, however long the folder's own path.
    int (*openat)(int dir, const char* name, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buf, size_t n);
    ssize_t (*pread)(int fd, void* buf, size_t n, off_t at);
    ssize_t (*write)(int fd, const void* buf, size_t n);
    ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t at);
    int (*close)(int fd);
    int (*renameat)(int fromDir, const char* from, int toDir, const char* to);
    void* (*mmap)(void* addr, size_t len, int prot, int flags, int fd, off_t off);
    ssize_t (*copy_file_range)(int in, off_t* inOff, int out, off_t* outOff, size_t n,
                               unsigned flags);
    int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
    int (*fchown)(int fd, uid_t owner, gid_t group);
};

SysCalls& Sys();

class ScopedSysOverride {
public:
    ScopedSysOverride() : saved_(Sys()) {}
    ~ScopedSysOverride() { Sys() = saved_; }
    ScopedSysOverride(const ScopedSysOverride&) = delete;
    ScopedSysOverride& operator=(const ScopedSysOverride&) = delete;

private:
    SysCalls saved_;
};

// Whole transfers through Sys(), the one place where an interrupted call
// is retried and a short count continued.
//
// Writes all `n` bytes; false with errno on failure (ENOSPC for a write
// that took nothing).
bool WriteFull(int fd, const void* data, size_t n);
// The same at offset `at`, without moving the file's position.
bool PwriteFull(int fd, const void* data, size_t n, off_t at);
// One read of what is there, up to `n` bytes, retried when interrupted:
// for a pipe, whose writer may pause. 0 at the end, -1 with errno.
ssize_t ReadSome(int fd, void* buf, size_t n);
// Reads until `n` bytes are in or the file ends: the count read (short only
// at the end), or -1 with errno.
ssize_t ReadFull(int fd, void* buf, size_t n);
// The same from offset `at`, without moving the file's position.
ssize_t PreadFull(int fd, void* buf, size_t n, off_t at);

// A file's name as every message gives it: "path".
std::string QuotedName(const std::string& path);
// Several, for a message: "a", "b".
std::string QuotedNames(const std::vector<std::string>& paths);

// "what \"path\": reason" in the one style used for every OS failure.
std::string SysError(const std::string& what, const std::string& path, int err);

} // namespace tessily
