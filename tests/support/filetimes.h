// Changes to a file that its times show, for the tests of a source that
// changes while it is read.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tessily::test {

// Returns once the clock that stamps files has moved past `path`'s change
// time, so that a change made now gives it another one (the kernel stamps
// files from a clock that moves only every few milliseconds).
inline void WaitForNewChangeTime(const std::string& path) {
    struct stat was;
    if (::stat(path.c_str(), &was) != 0)
        return;
    const std::string probe = path + ".clock";
    for (;;) {
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        struct stat now;
        const bool got = fd >= 0 && ::futimens(fd, nullptr) == 0 && ::fstat(fd, &now) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!got || now.st_ctim.tv_sec > was.st_ctim.tv_sec ||
            (now.st_ctim.tv_sec == was.st_ctim.tv_sec && now.st_ctim.tv_nsec > was.st_ctim.tv_nsec))
            break;
    }
    ::unlink(probe.c_str());
}

// Rewrites `path` in place, keeping its size: every letter from the middle
// on changes case, as another program writing a new version over it would.
// With `keepTimes` its access and modification times are put back after.
inline bool RewriteInPlace(const std::string& path, bool keepTimes) {
    struct stat st;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return false;
    bool ok = true;
    char buf[1 << 16];
    for (off_t at = st.st_size / 2; ok && at < st.st_size;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            if ((buf[i] >= 'a' && buf[i] <= 'z') || (buf[i] >= 'A' && buf[i] <= 'Z'))
                buf[i] ^= 0x20;
        ok = ::pwrite(fd, buf, static_cast<size_t>(n), at) == n;
        at += n;
    }
    if (ok && keepTimes) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ok = ::futimens(fd, times) == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace tessily::test
