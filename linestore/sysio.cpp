/*
 * Routes file system calls through one replaceable table of function pointers and builds complete
 * transfers on top of it. Both write functions share a template loop that takes the actual call as
 * a lambda, while the two full reads each run their own loop. Every call looks the table up anew,
 * so a swapped entry takes effect even in the middle of a transfer. The remaining functions put
 * file names and errno values into message text.
 */
#include "linestore/sysio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tessily {

namespace {
// The C library declares open and openat with variable arguments, so their addresses do not fit
// the table's fixed signatures; these wrappers do.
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
    // Built on the first call and returned by reference, so an assignment through Sys() changes
    // the table for the whole process.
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

namespace {

// The one loop of a whole write: `put` writes what it can of [data, n) at
// `at` bytes past the start, retried when interrupted.
template <class Put> bool WriteWhole(const void* data, size_t n, Put put) {
    const char* from = static_cast<const char*>(data);
    // With n = 10 and a first write of 4, the next call gets from + 4, 6 bytes left and done = 4.
    // With n = 0 nothing is called and the result is true.
    for (size_t done = 0; done < n;) {
        const ssize_t w = put(from + done, n - done, done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write of 0 sets no errno and makes no progress, so without this exit the loop could
        // spin forever.
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

} // namespace

bool WriteFull(int fd, const void* data, size_t n) {
    return WriteWhole(data, n,
                      [&](const char* p, size_t k, size_t) { return Sys().write(fd, p, k); });
}

bool PwriteFull(int fd, const void* data, size_t n, off_t at) {
    return WriteWhole(data, n, [&](const char* p, size_t k, size_t done) {
        // The offset must advance with the data: at = 100 with 4 bytes done continues at 104.
        return Sys().pwrite(fd, p, k, at + static_cast<off_t>(done));
    });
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
            // The count of bytes already read is lost here, though they are in the buffer.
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
    // An err of 0 leaves out the colon and the reason.
    if (err != 0) {
        msg += ": ";
        msg += std::strerror(err);
    }
    return msg;
}

} // namespace tessily
