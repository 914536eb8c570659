#include "run/outputfile.h"

#include "linestore/sysio.h"
#include "run/cancel.h"
#include "run/samefile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessily {

namespace {

constexpr size_t kBufferSize = 1 << 20;
// The most one in-kernel copy moves: a few tenths of a second at disk
// speed, so that a stop request waits no longer than that.
constexpr uint64_t kCopyChunk = uint64_t{64} << 20;

// ---- Temporary names a signal handler may remove ------------------------------
//
// Fixed slots, so that the handler reads nothing but atomics and memory that
// never moves. A slot is kBusy while its owner creates or retires the name
// (with the three signals blocked on that thread); the handler waits that
// out, so a name is never left behind half-registered.

constexpr int kTermSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSlots = 64;
constexpr int kFree = 0, kBusy = 1, kLive = 2;

constexpr size_t kNameSize = 16;
constexpr size_t kNameLength = 11; // ".tsy-" and six random characters

struct TempSlot {
    std::atomic<int> state{kFree};
    int dirFd = -1;
    char name[kNameSize] = {};
};

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

TempSlot g_slots[kSlots];
// Set by the handler before it looks at the slots: no name is created after.
std::atomic<bool> g_dying{false};
// Pairs of targets being committed (CommitBoth); -1 once the handler has
// waited them out, after which none starts.
std::atomic<int> g_pairs{0};

class TermSignalsBlocked {
public:
    TermSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : kTermSignals)
            sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~TermSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    TermSignalsBlocked(const TermSignalsBlocked&) = delete;
    TermSignalsBlocked& operator=(const TermSignalsBlocked&) = delete;

private:
    sigset_t old_;
};

// Creates `name` in `dirFd` through `make` (which returns < 0 with errno on
// failure) and registers it. `slot` is -1 afterwards unless the name exists.
// With all slots taken the name is still created, only not removed on a
// signal.
template <class Make> int CreateRegistered(int dirFd, const char* name, int& slot, Make make) {
    TermSignalsBlocked blocked;
    slot = -1;
    for (int i = 0; i < kSlots && slot < 0; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kBusy))
            slot = i;
    }
    if (slot >= 0 && g_dying.load()) {
        g_slots[slot].state.store(kFree);
        slot = -1;
        errno = EINTR;
        return -1;
    }
    int rc = make();
    int err = errno;
    if (slot >= 0) {
        if (rc >= 0) {
            g_slots[slot].dirFd = dirFd;
            std::memcpy(g_slots[slot].name, name, kNameLength + 1);
            g_slots[slot].state.store(kLive, std::memory_order_release);
        } else {
            g_slots[slot].state.store(kFree, std::memory_order_release);
            slot = -1;
        }
    }
    errno = err;
    return rc;
}

// Runs `retire` (a rename or an unlink that makes the name go away) and
// frees the slot; the handler does not touch the name meanwhile.
template <class Retire> int RetireRegistered(int& slot, Retire retire) {
    TermSignalsBlocked blocked;
    if (slot >= 0)
        g_slots[slot].state.store(kBusy);
    int rc = retire();
    int err = errno;
    if (slot >= 0)
        g_slots[slot].state.store(kFree, std::memory_order_release);
    slot = -1;
    errno = err;
    return rc;
}

// Runs `make` (which creates a name and makes it go away again before it
// returns) with a slot held busy throughout: a handler on another thread
// waits until the name is gone. Fails with EINTR once the process is ending
// on a signal.
template <class Make> int WhileRegisteredBusy(Make make) {
    TermSignalsBlocked blocked;
    int slot = -1;
    for (int i = 0; i < kSlots && slot < 0; ++i) {
        int expected = kFree;
        if (g_slots[i].state.compare_exchange_strong(expected, kBusy))
            slot = i;
    }
    if (g_dying.load()) {
        if (slot >= 0)
            g_slots[slot].state.store(kFree);
        errno = EINTR;
        return -1;
    }
    int rc = make();
    int err = errno;
    if (slot >= 0)
        g_slots[slot].state.store(kFree, std::memory_order_release);
    errno = err;
    return rc;
}

void OnTermSignal(int sig) {
    int savedErrno = errno;
    // A pair being committed ends first: the thread doing it has the signals
    // blocked, so this runs on another one and only waits.
    for (int idle = 0; !g_pairs.compare_exchange_weak(idle, -1); idle = 0)
        sched_yield();
    g_dying.store(true);
    for (TempSlot& s : g_slots) {
        int state;
        while ((state = s.state.load(std::memory_order_acquire)) == kBusy)
            sched_yield();
        if (state == kLive)
            ::unlinkat(s.dirFd, s.name, 0);
    }
    // Pending until the handler returns, then it ends the process with the
    // status a shell reports as "killed by signal".
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = savedErrno;
}

// ---- Names ------------------------------------------------------------------------

std::string DirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// A short hidden name: whatever the target's name,
// this one fits the folder's name limit.
void MakeTempName(char* name) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::memcpy(name, ".tsy-", 5);
    uint64_t r = rng();
    for (size_t i = 5; i < kNameLength; ++i, r /= 36)
        name[i] = digits[r % 36];
    name[kNameLength] = 0;
}

// Follows a chain of symbolic links by hand, so that a link to a file that
// does not exist yet still names where the new file goes. A loop fails with
// ELOOP, as opening the name would.
int ResolveLinks(std::string path, std::string& resolved) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            resolved = path;
            return 0;
        }
        char buf[PATH_MAX];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
        if (n < 0)
            return errno;
        if (n == 0)
            return ENOENT;
        std::string link(buf, static_cast<size_t>(n));
        path = link[0] == '/' ? link : DirOf(path) + "/" + link;
    }
    return ELOOP;
}

std::string ProcFdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

bool NoUnnamedFiles(int err) {
    // EOPNOTSUPP: the file system has none; EISDIR or EINVAL: a kernel that
    // does not know the flag.
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

} // namespace

void RemoveTemporariesOnSignal() {
    static const bool installed = [] {
        for (int sig : kTermSignals) {
            struct sigaction old;
            if (::sigaction(sig, nullptr, &old) != 0)
                continue;
            // nohup's SIG_IGN, or somebody's own handler, stays.
            if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL)
                continue;
            struct sigaction sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sa_handler = &OnTermSignal;
            sigemptyset(&sa.sa_mask);
            for (int s : kTermSignals)
                sigaddset(&sa.sa_mask, s);
            sa.sa_flags = SA_RESTART;
            ::sigaction(sig, &sa, nullptr);
        }
        return true;
    }();
    (void)installed;
}

int OpenScratchFile(const std::string& dir) {
    int fd = Sys().open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0 || !NoUnnamedFiles(errno))
        return fd;
    // A short-lived name instead: registered while it exists, so that a
    // signal between its creation and its removal still takes it away.
    const int dirFd = Sys().open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirFd < 0)
        return -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[kNameSize];
        MakeTempName(name);
        int slot = -1;
        fd = CreateRegistered(dirFd, name, slot, [&] {
            return Sys().openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        });
        if (fd >= 0) {
            RetireRegistered(slot, [&] { return ::unlinkat(dirFd, name, 0); });
            break;
        }
        if (errno != EEXIST)
            break;
    }
    const int err = errno;
    ::close(dirFd);
    errno = err;
    return fd;
}

TOutputFile::~TOutputFile() {
    Abort();
}

bool TOutputFile::Failure(const char* what, int err) {
    if (error_.empty())
        error_ = SysError(what, target_, err);
    Abort();
    return false;
}

void TOutputFile::Reset(const std::string& target) {
    Abort();
    target_ = target;
    error_.clear();
    sourceFault_ = false;
    sourceError_ = 0;
    stream_ = placed_ = adopted_ = false;
    pos_ = written_ = 0;
}

bool TOutputFile::OpenTargetFolder(struct stat& st, bool& exists) {
    if (int err = ResolveLinks(target_, resolved_); err != 0)
        return Failure("Cannot create", err);
    exists = ::stat(resolved_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
        return Failure("Cannot create", errno);
    replacing_ = exists;
    if (exists && S_ISDIR(st.st_mode))
        return Failure("Cannot create", EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        // The null device is written as standard output is, straight to
        // the device: there is nothing to replace.
        if (IsNullDevice(resolved_))
            return OpenDevice();
        // A rename would put a plain file where a device or a pipe was
        // (as root, even over /dev/null).
        error_ = "Cannot create \"" + target_ + "\": not a regular file";
        return false;
    }
    dir_ = DirOf(resolved_);
    dirFd_ = Sys().open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirFd_ < 0)
        return Failure("Cannot create", errno);
    return true;
}

bool TOutputFile::CarryOver(const struct stat& st) {
    // Owner before mode: a change of owner clears the set-id bits.
    // EPERM: not root, and the file was somebody else's (or in a group
    // this user is not in); EINVAL: an owner this user namespace cannot
    // name. The new file then stays this user's, as any new file would.
    if (Sys().fchown(fd_, st.st_uid, st.st_gid) != 0) {
        if (errno != EPERM && errno != EINVAL)
            return Failure("Cannot create", errno);
        if (Sys().fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM &&
            errno != EINVAL)
            return Failure("Cannot create", errno);
    }
    if (::fchmod(fd_, st.st_mode & 07777) != 0)
        return Failure("Cannot create", errno);
    return true;
}

bool TOutputFile::Open(const std::string& target) {
    Reset(target);
    if (target == "-")
        return OpenStandardOutput();
    struct stat st;
    bool exists = false;
    if (!OpenTargetFolder(st, exists))
        return false;
    if (stream_) // the null device, opened as it stands
        return true;
    // 0666 lets the umask decide a new file's bits, as for any program.
    fd_ = Sys().open(dir_.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (fd_ >= 0 && ::access(ProcFdPath(fd_).c_str(), F_OK) != 0) {
        // Without /proc the file could not be linked at the end.
        Sys().close(fd_);
        fd_ = -1;
        errno = EOPNOTSUPP;
    }
    if (fd_ < 0) {
        if (!NoUnnamedFiles(errno))
            return Failure("Cannot create", errno);
        if (!OpenNamed())
            return false;
    }
    if (exists && !CarryOver(st))
        return false;
    if (!buf_)
        buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    len_ = 0;
    return true;
}

bool TOutputFile::OpenAt(const std::string& path, uint64_t offset, uint64_t size,
                         const std::string& shown) {
    Reset(shown);
    // Not through a link, and never a pipe or a device left in its place:
    // a FIFO would hold the open until somebody read it.
    fd_ = Sys().open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd_ < 0)
        return Failure("Cannot write", errno);
    struct stat st;
    if (::fstat(fd_, &st) != 0)
        return Failure("Cannot write", errno);
    if (!S_ISREG(st.st_mode)) {
        error_ = "Cannot write \"" + shown + "\": \"" + path + "\" is not a regular file";
        Abort();
        return false;
    }
    if (size != UINT64_MAX && static_cast<uint64_t>(st.st_size) != size &&
        ::ftruncate(fd_, static_cast<off_t>(size)) != 0)
        return Failure("Cannot write", errno);
    placed_ = true;
    pos_ = offset;
    if (!buf_)
        buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    len_ = 0;
    return true;
}

bool TOutputFile::Adopt(const std::string& target, const std::string& placed) {
    Reset(target);
    struct stat st;
    bool exists = false;
    if (!OpenTargetFolder(st, exists))
        return false;
    if (stream_) {
        // A device takes no file's place: its bytes are to be written to it.
        error_ = "Cannot replace \"" + target + "\": not a regular file";
        Abort();
        return false;
    }
    const size_t slash = placed.rfind('/');
    const std::string name = slash == std::string::npos ? placed : placed.substr(slash + 1);
    if (name.empty() || name.size() >= sizeof tempName_) {
        error_ = "Cannot replace \"" + target + "\": \"" + placed + "\" is no name to rename";
        Abort();
        return false;
    }
    adoptDirFd_ = Sys().open(DirOf(placed).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (adoptDirFd_ < 0)
        return Failure("Cannot replace", errno);
    fd_ =
        Sys().openat(adoptDirFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd_ < 0) {
        // A link left in its place is no file that was written there.
        error_ = errno == ELOOP
                     ? "Cannot replace \"" + target + "\": \"" + placed + "\" is not a regular file"
                     : SysError("Cannot replace " + QuotedName(target) + " with", placed, errno);
        Abort();
        return false;
    }
    // From here on it is this file's temporary name, removed with it.
    CreateRegistered(adoptDirFd_, name.c_str(), slot_, [] { return 0; });
    std::memcpy(tempName_, name.c_str(), name.size() + 1);
    adopted_ = true;
    struct stat placedSt;
    if (::fstat(fd_, &placedSt) != 0)
        return Failure("Cannot replace", errno);
    if (!S_ISREG(placedSt.st_mode)) {
        error_ = "Cannot replace \"" + target + "\": \"" + placed + "\" is not a regular file";
        Abort();
        return false;
    }
    if (exists && !CarryOver(st))
        return false;
    len_ = 0;
    return true;
}

bool TOutputFile::OpenStandardOutput() {
    // A descriptor of its own: closing it at the end leaves fd 1 to the
    // program, and a close error (a full disk behind a redirection) is seen.
    return OpenStream(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
}

bool TOutputFile::OpenDevice() {
    return OpenStream(Sys().open(resolved_.c_str(), O_WRONLY | O_CLOEXEC, 0));
}

bool TOutputFile::OpenStream(int fd) {
    fd_ = fd;
    if (fd_ < 0)
        return Failure("Cannot write", errno);
    stream_ = true;
    if (!buf_)
        buf_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    len_ = 0;
    return true;
}

bool TOutputFile::OpenNamed() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[sizeof tempName_];
        MakeTempName(name);
        fd_ = CreateRegistered(dirFd_, name, slot_, [&] {
            return Sys().openat(dirFd_, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        });
        if (fd_ >= 0) {
            std::memcpy(tempName_, name, sizeof name);
            return true;
        }
        if (errno != EEXIST)
            return Failure("Cannot create", errno);
    }
    return Failure("Cannot create", EEXIST);
}

bool TOutputFile::LinkUnnamedOver(int file, const std::string& name) {
    const std::string from = ProcFdPath(file);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char temp[sizeof tempName_];
        MakeTempName(temp);
        int err = 0;
        // The short name lives only between the link and the rename, both
        // made with the slot held busy and the signals blocked: a signal
        // handler waits them out, and a SIGKILL finds at most the few
        // instructions between two system calls in which to leave it.
        const int rc = WhileRegisteredBusy([&] {
            const int linked =
                Sys().linkat(AT_FDCWD, from.c_str(), dirFd_, temp, AT_SYMLINK_FOLLOW);
            if (linked != 0)
                return linked;
            if (Sys().renameat(dirFd_, temp, dirFd_, name.c_str()) != 0) {
                err = errno;
                ::unlinkat(dirFd_, temp, 0);
            }
            return 0;
        });
        if (rc == 0)
            return err == 0 || Failure("Cannot replace", err);
        if (errno != EEXIST)
            return Failure("Cannot write", errno);
    }
    return Failure("Cannot write", EEXIST);
}

bool TOutputFile::StopIfCancelled() {
    if (!CancelRequested())
        return false;
    if (error_.empty())
        error_ = kCancelledMessage;
    Abort();
    return true;
}

bool TOutputFile::WriteAll(const char* data, size_t n) {
    if (n == 0)
        return true;
    if (StopIfCancelled())
        return false;
    if (adopted_)
        return Failure("Cannot write", EBADF);
    if (tap_)
        tap_(data, n);
    if (placed_) {
        if (!PwriteFull(fd_, data, n, static_cast<off_t>(pos_)))
            return Failure("Cannot write", errno);
        pos_ += n;
    } else if (!WriteFull(fd_, data, n)) {
        return Failure("Cannot write", errno);
    }
    written_ += n;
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
    if (len_ + ansi.size() + eol_.size() > kBufferSize) {
        if (!Flush())
            return false;
        if (ansi.size() + eol_.size() > kBufferSize) {
            // A line larger than the buffer goes out in one piece of its own.
            if (!WriteAll(ansi.data(), ansi.size()))
                return false;
            ansi = {};
        }
    }
    if (!ansi.empty())
        std::memcpy(buf_.get() + len_, ansi.data(), ansi.size());
    len_ += ansi.size();
    std::memcpy(buf_.get() + len_, eol_.data(), eol_.size());
    len_ += eol_.size();
    return true;
}

bool TOutputFile::WriteRaw(const char* data, size_t n) {
    if (fd_ < 0)
        return false;
    if (len_ > 0 && !Flush())
        return false;
    return WriteAll(data, n);
}

bool TOutputFile::Append(const char* data, size_t n) {
    if (fd_ < 0)
        return false;
    if (n >= kBufferSize / 2)
        return WriteRaw(data, n);
    if (len_ + n > kBufferSize && !Flush())
        return false;
    std::memcpy(buf_.get() + len_, data, n);
    len_ += n;
    return true;
}

bool TOutputFile::CopyFrom(int source, uint64_t offset, uint64_t n) {
    if (fd_ < 0)
        return false;
    if (len_ > 0 && !Flush())
        return false;
    // err 0: the source ended early (it shrank).
    auto sourceFailed = [&](int err) {
        sourceFault_ = true;
        sourceError_ = err;
        Abort();
        return false;
    };
    off_t at = static_cast<off_t>(offset);
    while (n > 0) {
        if (StopIfCancelled())
            return false;
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, kCopyChunk));
        if (!noCopy_ && !tap_) {
            off_t outAt = static_cast<off_t>(pos_);
            ssize_t r =
                Sys().copy_file_range(source, &at, fd_, placed_ ? &outAt : nullptr, chunk, 0);
            if (r > 0) {
                n -= static_cast<uint64_t>(r);
                written_ += static_cast<uint64_t>(r);
                if (placed_)
                    pos_ += static_cast<uint64_t>(r);
                continue;
            }
            if (r == 0)
                return sourceFailed(0);
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                // The call does not say which file failed: a read of the
                // source where the copy stands tells a read error from a
                // write error.
                const int err = errno;
                char probe;
                if (Sys().pread(source, &probe, 1, at) < 0)
                    return sourceFailed(errno);
                return Failure("Cannot write", err);
            }
            noCopy_ = true; // not between these file systems: copy by hand
        }
        const ssize_t r = PreadFull(source, buf_.get(), std::min(chunk, kBufferSize), at);
        if (r <= 0)
            return sourceFailed(r < 0 ? errno : 0);
        if (!WriteAll(buf_.get(), static_cast<size_t>(r)))
            return false;
        at += r;
        n -= static_cast<uint64_t>(r);
    }
    return true;
}

bool TOutputFile::Commit() {
    // The last moment a stop request keeps the old target.
    if (StopIfCancelled())
        return false;
    return CommitNow();
}

bool TOutputFile::CommitNow() {
    if (fd_ < 0)
        return false;
    if (!Flush())
        return false;
    if (stream_ || placed_) {
        int fd = fd_;
        fd_ = -1;
        if (Sys().close(fd) != 0)
            return Failure("Cannot write", errno);
        return true;
    }
    // Both names relative to the folder: the temporary one beside a target
    // whose path is as long as the system allows would be longer.
    const std::string name = resolved_.substr(resolved_.rfind('/') + 1);
    // An unnamed file is held by a handle that writes nothing while its
    // descriptor is closed: close() is where a network file system reports
    // a late write error, which must come before the file takes the
    // target's name.
    int unnamed = -1;
    if (tempName_[0] == 0) {
        unnamed = Sys().open(ProcFdPath(fd_).c_str(), O_PATH | O_CLOEXEC, 0);
        if (unnamed < 0)
            return Failure("Cannot write", errno);
    }
    // A rename over a file makes ext4 start writing the new one out first,
    // and a SIGKILL in that while ends the rename undone, the short name
    // left behind. Started here, before the name exists, that writing is
    // behind the rename, which then cannot be cut short. It is what the
    // rename would have done anyway.
    if (unnamed >= 0 && replacing_ && ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 &&
        errno != EINVAL && errno != ESPIPE && errno != ENOSYS && errno != EOPNOTSUPP) {
        const int err = errno;
        ::close(unnamed);
        return Failure("Cannot write", err);
    }
    // No fsync: it would double the time of every run on a list of
    // gigabytes. The rename still makes the new target appear whole.
    int fd = fd_;
    fd_ = -1;
    if (Sys().close(fd) != 0) {
        const int err = errno;
        if (unnamed >= 0)
            ::close(unnamed);
        return Failure("Cannot write", err);
    }
    if (unnamed >= 0) {
        const bool placed = LinkUnnamedOver(unnamed, name);
        ::close(unnamed);
        if (!placed)
            return false;
        Abort(); // closes the folder
        return true;
    }
    int err = 0;
    RetireRegistered(slot_, [&] {
        if (Sys().renameat(TempDirFd(), tempName_, dirFd_, name.c_str()) == 0)
            return 0;
        err = errno;
        return ::unlinkat(TempDirFd(), tempName_, 0);
    });
    tempName_[0] = 0;
    if (err != 0)
        return Failure("Cannot replace", err);
    Abort(); // closes the folder
    return true;
}

void TOutputFile::Abort() {
    if (fd_ >= 0) {
        Sys().close(fd_);
        fd_ = -1;
    }
    if (tempName_[0] != 0) {
        RetireRegistered(slot_, [&] { return ::unlinkat(TempDirFd(), tempName_, 0); });
        tempName_[0] = 0;
    }
    if (adoptDirFd_ >= 0) {
        ::close(adoptDirFd_);
        adoptDirFd_ = -1;
    }
    if (dirFd_ >= 0) {
        ::close(dirFd_);
        dirFd_ = -1;
    }
    len_ = 0;
}

bool CommitBoth(TOutputFile& first, TOutputFile& last) {
    TermSignalsBlocked blocked;
    for (int n = g_pairs.load(); n >= 0;) {
        if (g_pairs.compare_exchange_weak(n, n + 1)) {
            // Once the first is in place, the second follows whatever comes:
            // its last bytes are written before, and a stop request is
            // heeded only before the first.
            const bool ok = first.Flush() && last.Flush() && first.Commit() && last.CommitNow();
            g_pairs.fetch_sub(1);
            return ok;
        }
    }
    // The process is ending on a signal: neither goes in place.
    first.Abort();
    last.Abort();
    first.error_ = SysError("Cannot replace", first.target_, EINTR);
    return false;
}

std::string DefaultTempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != 0 ? dir : "/tmp";
}

} // namespace tessily
