// The few system calls through which files are opened, mapped, written,
// linked and renamed. Production code calls them through Sys(); a test may swap single
// entries to inject short writes, ENOSPC or a failing rename, and must put
// the originals back (ScopedSysOverride does that).
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace tessily {

struct SysCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* buf, size_t n);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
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

// "what \"path\": reason" in the one style used for every OS failure.
std::string SysError(const std::string& what, const std::string& path, int err);

} // namespace tessily
