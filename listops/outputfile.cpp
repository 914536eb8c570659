/*
 * Writes a target through a temporary file beside it, which a rename puts in place at the end.
 * Open must succeed first; WriteLine, WriteRaw and CopyFrom then append in call order, sharing one
 * buffer, and Commit finishes. A failed write or copy goes through Abort, which closes and removes
 * the temporary file, so later calls just return false. The error text and source-fault flag
 * outlast that and can still be read until the next Open.
 */
#include "outputfile.h"

#include "sysio.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tessily {

namespace {

// 1 MiB, used both for pending lines and as the transfer block of CopyFrom's fallback.
constexpr size_t kBufferSize = 1 << 20;

// "a.txt" gives ".", "/a.txt" gives "/" and "lists/a.txt" gives "lists".
std::string DirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows a chain of symbolic links by hand, so that a link to a file that
// does not exist yet still names where the new file goes.
std::string ResolveLinks(std::string path) {
    // The limit ends a loop of links, which would otherwise never resolve.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        char buf[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
        if (n <= 0)
            return path;
        // readlink writes no terminating zero, so the length must come from its result.
        std::string link(buf, static_cast<size_t>(n));
        // A relative link counts from the folder that holds it: "/a/cur" pointing to "../b/x"
        // becomes "/a/../b/x".
        path = link[0] == '/' ? link : DirOf(path) + "/" + link;
    }
    return path;
}

} // namespace

TOutputFile::~TOutputFile() {
    Abort();
}

// Keeps the first error. `err` is passed by value because the close and unlink in Abort may change
// errno.
bool TOutputFile::Failure(const char* what, int err) {
    if (error_.empty())
        error_ = SysError(what, target_, err);
    Abort();
    return false;
}

bool TOutputFile::Open(const std::string& target) {
    Abort();
    target_ = target;
    error_.clear();
    sourceFault_ = false;
    resolved_ = ResolveLinks(target);
    struct stat st;
    bool exists = ::stat(resolved_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return Failure("Cannot create", EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        // A rename would put a plain file where a device or a pipe was
        // (as root, even over /dev/null).
        error_ = "Cannot create \"" + target + "\": not a regular file";
        return false;
    }

    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::string dir = DirOf(resolved_);
    const std::string base = BaseOf(resolved_);
    // Only a name already taken is worth another try; O_EXCL makes the open fail rather than reuse
    // somebody's file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[17];
        static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        uint64_t r = rng();
        for (int i = 0; i < 8; ++i, r /= 36)
            suffix[i] = digits[r % 36];
        suffix[8] = 0;
        // It has to be in the target's own folder, since rename cannot cross file systems.
        temp_ = dir + "/." + base + ".tessily-" + suffix;
        // 0666 lets the umask decide a new file's bits, as for any program.
        fd_ = Sys().open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0)
            break;
        if (errno != EEXIST) {
            int err = errno;
            // The file was not created here, so its name is forgotten before Abort could unlink
            // it.
            temp_.clear();
            return Failure("Cannot create", err);
        }
    }
    if (fd_ < 0) {
        temp_.clear();
        return Failure("Cannot create", EEXIST);
    }
    // Set explicitly because the umask may have masked bits at creation.
    if (exists && ::fchmod(fd_, st.st_mode & 07777) != 0)
        return Failure("Cannot create", errno);
    if (!buf_)
        buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    len_ = 0;
    return true;
}

bool TOutputFile::WriteAll(const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        // write may take only part of the data, so the loop goes on from `done`. A result of 0 is
        // treated as a full disk rather than retried forever.
        ssize_t w = Sys().write(fd_, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return Failure("Cannot write", errno);
        }
        if (w == 0)
            return Failure("Cannot write", ENOSPC);
        done += static_cast<size_t>(w);
    }
    return true;
}

bool TOutputFile::Flush() {
    size_t n = len_;
    len_ = 0;
    return WriteAll(buf_.get(), n);
}

bool TOutputFile::WriteLine(std::string_view ansi) {
    if (fd_ < 0)
        return false;
    // The 2 is for CR LF. A line of 1048574 bytes just fits an empty buffer; one byte more and it
    // is written directly, leaving only its CR LF to be buffered.
    if (len_ + ansi.size() + 2 > kBufferSize) {
        if (!Flush())
            return false;
        if (ansi.size() + 2 > kBufferSize) {
            // A line larger than the buffer goes out in one piece of its own.
            if (!WriteAll(ansi.data(), ansi.size()))
                return false;
            ansi = {};
        }
    }
    if (!ansi.empty())
        std::memcpy(buf_.get() + len_, ansi.data(), ansi.size());
    len_ += ansi.size();
    buf_[len_++] = '\r';
    buf_[len_++] = '\n';
    return true;
}

bool TOutputFile::WriteRaw(const char* data, size_t n) {
    if (fd_ < 0)
        return false;
    // Buffered lines must go out first, or these bytes would overtake them.
    if (len_ > 0 && !Flush())
        return false;
    return WriteAll(data, n);
}

bool TOutputFile::CopyFrom(int source, uint64_t offset, uint64_t n) {
    if (fd_ < 0)
        return false;
    // Needed for order, and also because the fallback below overwrites the buffer.
    if (len_ > 0 && !Flush())
        return false;
    // Leaves error() empty: the caller has to ask SourceFault() and name the source itself.
    auto sourceEnded = [&] {
        sourceFault_ = true;
        Abort();
        return false;
    };
    off_t at = static_cast<off_t>(offset);
    while (n > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, 1u << 30));
        if (!noCopy_) {
            // Advances `at` and leaves the source's own file position alone; the output goes to
            // the current position of `fd_`.
            ssize_t r = Sys().copy_file_range(source, &at, fd_, nullptr, chunk, 0);
            if (r > 0) {
                n -= static_cast<uint64_t>(r);
                continue;
            }
            if (r == 0)
                return sourceEnded();
            if (errno == EINTR)
                continue;
            // These errors mean the kernel cannot do this copy, not that writing failed. `at` and
            // `n` still stand after the last copied byte, so the fallback carries on from there.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                return Failure("Cannot write", errno);
            noCopy_ = true; // not between these file systems: copy by hand
        }
        ssize_t r = ::pread(source, buf_.get(), std::min(chunk, kBufferSize), at);
        if (r < 0 && errno == EINTR)
            continue;
        // A read error counts as a source fault too, not just an early end.
        if (r <= 0)
            return sourceEnded();
        if (!WriteAll(buf_.get(), static_cast<size_t>(r)))
            return false;
        at += r;
        n -= static_cast<uint64_t>(r);
    }
    return true;
}

bool TOutputFile::Commit() {
    if (fd_ < 0)
        return false;
    if (!Flush())
        return false;
    // No fsync: it would double the time of every run on a list of
    // gigabytes. The rename still makes the new target appear whole, and
    // close() is where a network file system reports a late write error.
    int fd = fd_;
    // Cleared before closing, so that a failed close is not followed by a second one on a
    // descriptor number that may be in use again.
    fd_ = -1;
    if (Sys().close(fd) != 0) {
        int err = errno;
        ::unlink(temp_.c_str());
        temp_.clear();
        error_ = SysError("Cannot write", target_, err);
        return false;
    }
    if (Sys().rename(temp_.c_str(), resolved_.c_str()) != 0) {
        int err = errno;
        ::unlink(temp_.c_str());
        temp_.clear();
        error_ = SysError("Cannot replace", target_, err);
        return false;
    }
    // The name now belongs to nothing of ours; clearing it keeps the destructor from unlinking it.
    temp_.clear();
    return true;
}

// May be called repeatedly or with nothing open; after a successful Commit it finds nothing to
// remove.
void TOutputFile::Abort() {
    if (fd_ >= 0) {
        Sys().close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    len_ = 0;
}

} // namespace tessily
