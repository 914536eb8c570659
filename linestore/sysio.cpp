#include "linestore/sysio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tessily {

namespace {
int SysOpen(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
int SysOpenAt(int dir, const char* name, int flags, mode_t mode) {
    return ::openat(dir, name, flags, mode);
}
ssize_t SysCopy(int in, off_t* inOff, int out, off_t* outOff, size_t n, unsigned flags) {
    return ::copy_file_range(in, inOff, out, outOff, n, flags);
}
} // namespace

SysCalls& Sys() {
    static SysCalls calls{.open = &SysOpen,
                          .openat = &SysOpenAt,
                          .read = &::read,
                          .pread = &::pread,
                          .write = &::write,
                          .pwrite = &::pwrite,
                          .close = &::close,
                          .renameat = &::renameat,
                          .mmap = &::mmap,
                          .copy_file_range = &SysCopy,
                          .linkat = &::linkat,
                          .fchown = &::fchown};
    return calls;
}

bool WriteFull(int fd, const void* data, size_t n) {
    const char* from = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = Sys().write(fd, from, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        from += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool PwriteFull(int fd, const void* data, size_t n, off_t at) {
    const char* from = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = Sys().pwrite(fd, from, n, at);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        from += w;
        at += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

ssize_t ReadSome(int fd, void* buf, size_t n) {
    ssize_t r;
    do
        r = Sys().read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

ssize_t ReadFull(int fd, void* buf, size_t n) {
    char* to = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = Sys().read(fd, to + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

ssize_t PreadFull(int fd, void* buf, size_t n, off_t at) {
    char* to = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = Sys().pread(fd, to + got, n - got, at + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

std::string QuotedName(const std::string& path) {
    return "\"" + path + "\"";
}

std::string QuotedNames(const std::vector<std::string>& paths) {
    std::string names;
    for (const std::string& path : paths)
        names += (names.empty() ? "" : ", ") + QuotedName(path);
    return names;
}

std::string SysError(const std::string& what, const std::string& path, int err) {
    std::string msg = what + " " + QuotedName(path);
    if (err != 0) {
        msg += ": ";
        msg += std::strerror(err);
    }
    return msg;
}

} // namespace tessily
