// Faults met by the real tessily-cli binary: folders it may not write,
// sources that are no regular file, a disk that fills up, memory that runs
// out, a source deleted or cut short while it is read, links as targets and
// awkward file names. Whatever happens, a run either completes or ends as
// failed with a message naming the file and the reason; the target is then
// untouched, no temporary file stays behind and the source is unchanged.
// The tables of faults that every command can meet are made from the list
// of commands (clijobs.h), so that a command added there is in each.
#include "clijobs.h"
#include "filetimes.h"
#include "sanitized.h"
#include "tempdir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using tessily::test::ArgsOf;
using tessily::test::CliJob;
using tessily::test::Exists;
using tessily::test::JobFiles;
using tessily::test::JobNamed;
using tessily::test::kCliJobs;
using tessily::test::KeyedJobs;
using tessily::test::kSanitized;
using tessily::test::ReadFile;
using tessily::test::SmallOptions;
using tessily::test::SmallOutputs;
using tessily::test::TargetOf;
using tessily::test::TempDir;
using tessily::test::WriteFile;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// ---- Running the binary -------------------------------------------------------

// Where the parent holds a running child to do something to its files.
enum class Hold {
    None,
    // The child's main thread blocks writing the phase line after
    // `Launch::phases` (under --progress): its standard error is a one-page
    // pipe that the parent fills so that only those lines fit, and does not
    // read until it has acted. A keyed job's worker, which waits for its
    // phase to be shown, is then parked there; after the phases of its sort
    // (CliJob::phasesUpToSorting), before it reads any line again.
    AfterPhases,
    // The child is stopped (SIGSTOP) as soon as a file it writes in
    // `watchDir` has reached 1 MiB, i.e. while it is reading the source
    // line by line.
    OutputUnderWay,
    // `delay` after the child was started, wherever it is by then.
    AfterDelay,
};

struct Launch {
    explicit Launch(std::vector<std::string> a = {}) : args(std::move(a)) {}
    std::vector<std::string> args;
    std::string cwd;       // empty: the test's own
    bool asNobody = false; // run under uid and gid 65534 (only when root)
    rlim_t fileSize = RLIM_INFINITY;
    rlim_t addressSpace = RLIM_INFINITY;
    Hold hold = Hold::None;
    std::string phases;                 // the phase lines written before an AfterPhases hold
    std::string watchDir;               // where OutputUnderWay looks for the output
    std::function<void()> atHold;       // runs while the child is held
    int signalAtHold = 0;               // sent to the child while it is held
    std::chrono::microseconds delay{0}; // for AfterDelay
};

struct Outcome {
    int exit = -1; // -1 when ended by a signal
    int signal = 0;
    bool timedOut = false;
    bool held = false;
    std::string out;
    std::string err;
};

std::string Describe(const Outcome& o) {
    return "exit " + std::to_string(o.exit) + ", signal " + std::to_string(o.signal) +
           (o.timedOut ? ", timed out" : "") + "\nstderr: " + o.err;
}

// Whether `pid` has a file open for writing in `dir` of at least `size`
// bytes. The output has no name while it is written, so it is found through
// the child's descriptors: "dir/#inode (deleted)" or a hidden temporary.
bool OutputAtLeast(pid_t pid, const std::string& dir, off_t size) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char where[4096];
        ssize_t n = ::readlinkat(::dirfd(d), e->d_name, where, sizeof where - 1);
        if (n <= 0 || std::string(where, static_cast<size_t>(n)).rfind(dir + "/", 0) != 0)
            continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
        std::string key;
        unsigned long flags = 0;
        while (info >> key && key != "flags:") {
        }
        info >> std::oct >> flags;
        struct stat st;
        if ((flags & O_ACCMODE) == O_WRONLY && ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 &&
            st.st_size >= size)
            found = true;
    }
    ::closedir(d);
    return found;
}

Outcome RunChild(const Launch& l) {
    Outcome o;
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return o;
    }
    std::string prefill;
    int capacity = 0;
    if (l.hold == Hold::AfterPhases) {
        ::fcntl(errPipe[1], F_SETPIPE_SZ, 4096);
        capacity = ::fcntl(errPipe[1], F_GETPIPE_SZ);
        prefill.assign(static_cast<size_t>(capacity) - l.phases.size(), '#');
        if (::write(errPipe[1], prefill.data(), prefill.size()) !=
            static_cast<ssize_t>(prefill.size()))
            ADD_FAILURE() << "cannot fill the pipe";
    }
    std::vector<char*> argv{const_cast<char*>(TESSILY_CLI_PATH)};
    for (const auto& a : l.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const bool dropRoot = l.asNobody && ::geteuid() == 0;

    std::fflush(nullptr); // or the child's copy of buffered output shows twice
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        // A shell starting the tests in the background may have left SIGINT
        // ignored, and an ignored signal stays ignored across exec.
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            ::signal(sig, SIG_DFL);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        rlimit lim;
        if (l.fileSize != RLIM_INFINITY) {
            lim.rlim_cur = lim.rlim_max = l.fileSize;
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (l.addressSpace != RLIM_INFINITY) {
            lim.rlim_cur = lim.rlim_max = l.addressSpace;
            ::setrlimit(RLIMIT_AS, &lim);
        }
        if (dropRoot &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(126);
        if (!l.cwd.empty() && ::chdir(l.cwd.c_str()) != 0)
            ::_exit(126);
        ::execv(TESSILY_CLI_PATH, argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return o;
    }

    // Generous: the sanitizer builds run the same tests several times slower.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    const auto started = std::chrono::steady_clock::now();
    bool holdPending = l.hold != Hold::None;
    bool readErr = l.hold != Hold::AfterPhases;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        if (holdPending && l.hold == Hold::AfterPhases) {
            int queued = 0;
            ::ioctl(errPipe[0], FIONREAD, &queued);
            if (queued >= capacity) {
                if (l.atHold)
                    l.atHold();
                if (l.signalAtHold != 0)
                    ::kill(pid, l.signalAtHold);
                o.held = true;
                holdPending = false;
                readErr = true;
            } else if (!outOpen) {
                holdPending = false; // gone without reaching the hold
                readErr = true;
            }
        } else if (holdPending && l.hold == Hold::AfterDelay) {
            if (std::chrono::steady_clock::now() - started >= l.delay) {
                if (l.signalAtHold != 0)
                    ::kill(pid, l.signalAtHold);
                o.held = true;
                holdPending = false;
            }
        } else if (holdPending && OutputAtLeast(pid, l.watchDir, 1 << 20)) {
            ::kill(pid, SIGSTOP);
            int st = 0;
            ::waitpid(pid, &st, WUNTRACED);
            if (WIFSTOPPED(st)) {
                if (l.atHold)
                    l.atHold();
                if (l.signalAtHold != 0)
                    ::kill(pid, l.signalAtHold);
                o.held = true;
                ::kill(pid, SIGCONT);
            }
            holdPending = false;
        }
        if (!o.timedOut && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            o.timedOut = true;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (outOpen)
            fds[n++] = pollfd{outPipe[0], POLLIN, 0};
        if (errOpen && readErr)
            fds[n++] = pollfd{errPipe[0], POLLIN, 0};
        timespec wait{0, holdPending ? 200'000 : 50'000'000};
        if (::ppoll(fds, n, &wait, nullptr) < 0 && errno != EINTR)
            break;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            char buf[65536];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            bool isOut = fds[i].fd == outPipe[0];
            if (got > 0)
                (isOut ? o.out : o.err).append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                (isOut ? outOpen : errOpen) = false;
        }
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        o.exit = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        o.signal = WTERMSIG(st);
    if (!prefill.empty() && o.err.compare(0, prefill.size(), prefill) == 0)
        o.err.erase(0, prefill.size());
    return o;
}

// Whether a child under uid 65534 can reach `dir` and run the binary (root
// ignores permission bits, so the read-only cases run as somebody else).
bool NobodyCanEnter(const std::string& dir) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 &&
                  ::setuid(kNobody) == 0 && ::access(dir.c_str(), R_OK | X_OK) == 0 &&
                  ::access(TESSILY_CLI_PATH, X_OK) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return pid > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// ---- What the folder holds ----------------------------------------------------

uint64_t Checksum(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    uint64_t h = 1469598103934665603ull;
    char buf[1 << 16];
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        for (std::streamsize i = 0; i < f.gcount(); ++i)
            h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
    }
    return h;
}

// Every entry below `root` (links not followed), by its path relative to
// `root`: type and permission bits and, for a file, size and checksum; for
// a link, where it points.
using Tree = std::map<std::string, std::string>;

Tree Snapshot(const std::string& root) {
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        std::string p = e.path().string();
        if (::lstat(p.c_str(), &st) != 0)
            continue;
        std::string d = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode))
            d += " " + std::to_string(st.st_size) + " " + std::to_string(Checksum(p));
        else if (S_ISLNK(st.st_mode))
            d += " -> " + fs::read_symlink(e.path()).string();
        t[p.substr(root.size())] = d;
    }
    return t;
}

// Temporary files are hidden; the tests make no hidden files of their own.
std::vector<std::string> Leftovers(const std::string& root) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string()[0] == '.')
            found.push_back(e.path().string());
    return found;
}

// "@name" stands for the file `name` in the test's folder, as an argument
// or as the value of an option ("--removed=@r.txt").
std::string At(const TempDir& dir, const std::string& s) {
    if (!s.empty() && s[0] == '@')
        return dir / s.substr(1);
    const size_t at = s.find("=@");
    return at == std::string::npos ? s : s.substr(0, at + 1) + dir / s.substr(at + 2);
}

std::vector<std::string> At(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args)
        out.push_back(At(dir, a));
    return out;
}

void ExpectFailedWith(const Outcome& o, const std::string& file, const std::string& reason) {
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.signal, 0) << Describe(o);
    EXPECT_EQ(o.exit, 1) << Describe(o);
    EXPECT_NE(o.err.find("\"" + file + "\""), std::string::npos) << Describe(o);
    EXPECT_NE(o.err.find(reason), std::string::npos) << Describe(o);
    EXPECT_EQ(o.err.find("Done"), std::string::npos) << Describe(o);
}

// Runs `l` in `dir` expecting a failure that leaves every file as it was.
void ExpectFailsAndChangesNothing(const TempDir& dir, const Launch& l, const std::string& file,
                                  const std::string& reason) {
    const Tree before = Snapshot(dir.path());
    Outcome o = RunChild(l);
    ExpectFailedWith(o, file, reason);
    EXPECT_EQ(Snapshot(dir.path()), before);
}

template <class Row> std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

std::string DistinctUrls(int count) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s +=
            "http://host" + std::to_string(i % 997) + ".example/page/" + std::to_string(i) + "\r\n";
    return s;
}

// A LIST with which `job` keeps every line of "@src.txt": the source itself
// for common, a list of other lines for subtract.
std::string KeepingEveryLine(const CliJob& job) {
    return std::string(job.name) == "common" ? "@src.txt" : "@other.txt";
}

// ---- Folders that cannot take the target ----------------------------------------

struct WriteFault {
    friend void PrintTo(const WriteFault& c, std::ostream* os) { *os << c.name; }
    std::string name;
    std::vector<std::string> args;
    bool readOnlyFolder; // "ro/" is made read-only (and the run drops root)
    std::string named;   // the file the message must name
    const char* reason;
};

// Every command's target in a folder that is missing or read-only, and a
// target that is a folder; for a split, the folder of its source and a part
// that is a folder. The removed lines meet the same faults: they are opened
// beside the target, before any line is read.
std::vector<WriteFault> WriteFaults() {
    std::vector<WriteFault> rows;
    for (const CliJob& job : kCliJobs) {
        const std::string name = job.name;
        const auto row = [&](const std::string& fault, const JobFiles& f, bool readOnly,
                             const char* reason) {
            const std::string named = f.removed.empty() ? TargetOf(job, f) : f.removed;
            rows.push_back({name + "_" + fault, ArgsOf(job, f), readOnly, named, reason});
        };
        const std::string list = job.needsList ? "@l.txt" : "";
        if (job.ownTarget) {
            row("missing_folder", {"@src.txt", "@gone/d.txt", list, "", {}}, false,
                "No such file or directory");
            row("read_only_folder", {"@src.txt", "@ro/d.txt", list, "", {}}, true,
                "Permission denied");
            row("target_is_folder", {"@src.txt", "@ro", list, "", {}}, false, "Is a directory");
        } else {
            row("read_only_folder", {"@ro/list.txt", "", "", "", {}}, true, "Permission denied");
            row("target_is_folder", {"@src.txt", "", "", "", {}}, false, "Is a directory");
        }
        if (job.takesRemoved) {
            row("removed_in_missing_folder", {"@src.txt", "@d.txt", list, "@gone/r.txt", {}}, false,
                "No such file or directory");
            row("removed_is_folder", {"@src.txt", "@d.txt", list, "@ro", {}}, false,
                "Is a directory");
        }
    }
    return rows;
}

class TargetFolderFault : public ::testing::TestWithParam<WriteFault> {};

TEST_P(TargetFolderFault, FailsAndChangesNothing) {
    const WriteFault& c = GetParam();
    TempDir dir;
    WriteFile(dir / "src.txt", "b\r\na\r\nb\r\n");
    ASSERT_EQ(::mkdir((dir / "ro").c_str(), 0755), 0);
    WriteFile(dir / "ro/d.txt", "earlier target\r\n");
    WriteFile(dir / "ro/list.txt", "1\r\n2\r\n3\r\n");
    WriteFile(dir / "l.txt", "a\r\n");
    ASSERT_EQ(::mkdir((dir / "src_split_1.txt").c_str(), 0755), 0); // a split's first part
    Launch l(At(dir, c.args));
    if (c.readOnlyFolder) {
        if (::geteuid() == 0) {
            // Root writes anywhere: the child runs as nobody, owning the
            // folder, so that only its permission bits refuse the write.
            ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
            ASSERT_EQ(::chown((dir / "ro").c_str(), kNobody, kNobody), 0);
            if (!NobodyCanEnter(dir.path()))
                GTEST_SKIP() << "uid " << kNobody << " cannot reach " << dir.path();
            l.asNobody = true;
        }
        ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
    }
    ExpectFailsAndChangesNothing(dir, l, At(dir, c.named), c.reason);
}

INSTANTIATE_TEST_SUITE_P(Cli, TargetFolderFault, ::testing::ValuesIn(WriteFaults()),
                         RowName<TargetFolderFault::ParamType>);

// ---- Sources that are no regular file ---------------------------------------------

struct SourceKind {
    friend void PrintTo(const SourceKind& c, std::ostream* os) { *os << c.name; }
    std::string name;
    std::vector<std::string> args;
    std::string named;
    const char* reason;
    const char* target;     // a file the run writes all the same, or null
    const char* wantTarget; // its content afterwards
};

// A folder and devices as the source of every command, and as the second
// input of the jobs that key lines (a LIST, or another source); a FIFO no
// writer opens as the source of a split, which names its parts after its
// source and so reads files only (the other commands read a FIFO as they
// read standard input, and wait for its writer as they would for one).
std::vector<SourceKind> SourceKinds() {
    struct Kind {
        const char* name;
        const char* path;
    };
    const Kind kinds[] = {{"folder", "@folder"},
                          {"fifo", "@fifo"},
                          {"dev_null", "/dev/null"},
                          {"dev_zero", "/dev/zero"}};
    const auto reason = [](const Kind& k) {
        return std::string(k.name) == "folder" ? "Is a directory" : "not a regular file";
    };
    std::vector<SourceKind> rows;
    for (const CliJob& job : kCliJobs) {
        const std::string name = job.name;
        if (name == "merge")
            continue; // below
        for (const Kind& k : kinds) {
            if (std::string(k.name) == "fifo" && name != "split")
                continue;
            const JobFiles f{k.path, "@d.txt", job.needsList ? "@src.txt" : "", "", {}};
            rows.push_back(
                {name + "_" + k.name, ArgsOf(job, f), k.path, reason(k), nullptr, nullptr});
            if (job.keyed) {
                const JobFiles second{"@src.txt", "@d.txt", k.path, "", {}};
                rows.push_back({name + "_second_" + k.name, ArgsOf(job, second), k.path, reason(k),
                                nullptr, nullptr});
            }
        }
    }
    // A merge leaves out what it cannot read, merges the rest and still
    // ends as failed.
    rows.push_back({"merge_devices",
                    {"merge", "-o", "@d.txt", "/dev/null", "@src.txt", "/dev/zero"},
                    "/dev/null",
                    "not a regular file",
                    "@d.txt",
                    "x\r\ny\r\n"});
    rows.push_back({"merge_folder",
                    {"merge", "-o", "@d.txt", "@src.txt", "@folder"},
                    "@folder",
                    "Is a directory",
                    "@d.txt",
                    "x\r\ny\r\n"});
    return rows;
}

class SourceNotAFile : public ::testing::TestWithParam<SourceKind> {};

TEST_P(SourceNotAFile, RefusedWithoutHanging) {
    const SourceKind& c = GetParam();
    TempDir dir;
    WriteFile(dir / "src.txt", "x\r\ny");
    WriteFile(dir / "d.txt", "earlier\r\n");
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    WriteFile(dir / "folder/inside.txt", "q\r\n");
    // No writer ever opens it: a split, which names its parts after its
    // source and so reads files only, must not wait for one. (The other
    // commands read a FIFO as they read standard input.)
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    Tree want = Snapshot(dir.path());
    Outcome o = RunChild(Launch(At(dir, c.args)));
    ExpectFailedWith(o, At(dir, c.named), c.reason);
    Tree after = Snapshot(dir.path());
    if (c.target != nullptr) {
        EXPECT_EQ(ReadFile(At(dir, c.target)), c.wantTarget);
        const std::string key = At(dir, c.target).substr(dir.path().size());
        want[key] = after[key];
    }
    EXPECT_EQ(after, want);
}

INSTANTIATE_TEST_SUITE_P(Cli, SourceNotAFile, ::testing::ValuesIn(SourceKinds()),
                         RowName<SourceNotAFile::ParamType>);

// ---- Running out of disk or memory ------------------------------------------------

struct LimitCase {
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
    std::string name;
    std::vector<std::string> args;
    bool memory; // RLIMIT_AS, else RLIMIT_FSIZE
    std::string named;
    const char* reason;
};

std::vector<LimitCase> Limits() {
    std::vector<LimitCase> rows;
    // 64 KiB of file size for an output of more than 1 MiB: the write fails
    // with EFBIG (the binary ignores SIGXFSZ). A LIST keeps every line.
    for (const CliJob& job : kCliJobs) {
        const JobFiles f{"@src.txt", "@d.txt", job.needsList ? KeepingEveryLine(job) : "", "", {}};
        rows.push_back({std::string(job.name) + "_disk_full", ArgsOf(job, f), false,
                        TargetOf(job, f), "File too large"});
    }
    // 144 MiB of address space for 16 million lines in 32 MB: room for the
    // program, a thread's stack and malloc arena and the mapped source, not
    // for a duplicate removal's index, which alone needs 128 MiB.
    rows.push_back({"dedup_out_of_memory",
                    {"dedup", "@src.txt", "@d.txt"},
                    true,
                    "@src.txt",
                    "out of memory"});
    return rows;
}

class ResourceLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ResourceLimit, FailsAndChangesNothing) {
    const LimitCase& c = GetParam();
    if (c.memory && kSanitized)
        GTEST_SKIP() << "sanitizer shadow memory does not fit under RLIMIT_AS";
    TempDir dir;
    WriteFile(dir / "d.txt", "earlier target\r\n");
    WriteFile(dir / "other.txt", "http://other.example/\r\n");
    Launch l(At(dir, c.args));
    if (c.memory) {
        std::string empties;
        empties.reserve(32'000'000);
        for (int i = 0; i < 16'000'000; ++i)
            empties += "\r\n";
        WriteFile(dir / "src.txt", empties);
        l.addressSpace = rlim_t(144) << 20;
    } else {
        WriteFile(dir / "src.txt", DistinctUrls(40000));
        l.fileSize = rlim_t(64) << 10;
    }
    ExpectFailsAndChangesNothing(dir, l, At(dir, c.named), c.reason);
}

INSTANTIATE_TEST_SUITE_P(Cli, ResourceLimit, ::testing::ValuesIn(Limits()),
                         RowName<ResourceLimit::ParamType>);

// ---- The temporary folder of a dedup under a memory cap ----------------------------

enum class TempTrouble { Missing, ReadOnly, Full, Terminated, Killed };

struct TempCase {
    friend void PrintTo(const TempCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    TempTrouble trouble;
    const char* reason; // for the failures
};

const TempCase kTempCases[] = {
    {"missing", TempTrouble::Missing, "No such file or directory"},
    {"read_only", TempTrouble::ReadOnly, "Permission denied"},
    // RLIMIT_FSIZE of 64 KiB for 640 KB of entries: EFBIG.
    {"full", TempTrouble::Full, "File too large"},
    {"sigterm_after_the_pass", TempTrouble::Terminated, nullptr},
    {"sigkill_after_the_pass", TempTrouble::Killed, nullptr},
};

class TemporaryFolder : public ::testing::TestWithParam<std::tuple<CliJob, TempCase>> {};

// A cap of 4 KiB sends 40000 lines through temporary partitions, in every
// job that keys lines: whatever goes wrong there fails the run, names the
// folder, leaves the earlier target as it was and the folder as it was
// found.
TEST_P(TemporaryFolder, TroubleFailsTheRunAndLeavesNothing) {
    const auto& [job, c] = GetParam();
    TempDir dir;
    WriteFile(dir / "src.txt", DistinctUrls(40000));
    WriteFile(dir / "other.txt", DistinctUrls(100));
    WriteFile(dir / "d.txt", "earlier target\r\n");
    ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0755), 0);
    const std::string temp = c.trouble == TempTrouble::Missing ? dir / "gone" : dir / "tmp";
    // --progress: the hold waits for the phase lines of the sort.
    const JobFiles f{dir / "src.txt",
                     dir / "d.txt",
                     job.needsList ? dir / "other.txt" : "",
                     "",
                     {"--progress", "--memory", "4K", "--temp-dir", temp}};
    Launch l(ArgsOf(job, f));
    switch (c.trouble) {
    case TempTrouble::ReadOnly:
        if (::geteuid() == 0) {
            // Root writes anywhere: the run goes as nobody, who owns the
            // folders, so that only the permission bits refuse it.
            ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
            ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(::chown((dir / "d.txt").c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(::chown((dir / "tmp").c_str(), kNobody, kNobody), 0);
            if (!NobodyCanEnter(dir.path()))
                GTEST_SKIP() << "uid " << kNobody << " cannot reach " << dir.path();
            l.asNobody = true;
        }
        ASSERT_EQ(::chmod((dir / "tmp").c_str(), 0555), 0);
        break;
    case TempTrouble::Full:
        l.fileSize = rlim_t(64) << 10;
        break;
    case TempTrouble::Terminated:
    case TempTrouble::Killed:
        // Held once the pass has filled the partitions and the first of
        // them is sorted.
        l.hold = Hold::AfterPhases;
        l.phases = job.phasesUpToSorting;
        l.signalAtHold = c.trouble == TempTrouble::Killed ? SIGKILL : SIGTERM;
        break;
    case TempTrouble::Missing:
        break;
    }
    if (c.reason != nullptr) {
        ExpectFailsAndChangesNothing(dir, l, temp, c.reason);
        return;
    }
    const Tree before = Snapshot(dir.path());
    Outcome o = RunChild(l);
    ASSERT_TRUE(o.held) << "the run ended before it could be stopped: " << Describe(o);
    EXPECT_EQ(o.err.rfind(l.phases, 0), 0u) << o.err;
    EXPECT_EQ(o.signal, l.signalAtHold) << Describe(o);
    EXPECT_EQ(Snapshot(dir.path()), before);
    EXPECT_TRUE(Leftovers(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cli, TemporaryFolder,
                         ::testing::Combine(::testing::ValuesIn(KeyedJobs()),
                                            ::testing::ValuesIn(kTempCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Merge and split read each source once, front to back, and keep no index:
// under the limit that stops a duplicate removal of the same list, they
// complete.
TEST(ResourceLimitStreaming, MergeAndSplitNeedNoMemoryPerLine) {
    if (kSanitized)
        GTEST_SKIP() << "sanitizer shadow memory does not fit under RLIMIT_AS";
    TempDir dir;
    std::string empties;
    empties.reserve(32'000'000);
    for (int i = 0; i < 16'000'000; ++i)
        empties += "\r\n";
    WriteFile(dir / "src.txt", empties);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"merge", "-o", "@d.txt", "@src.txt"}, {"split", "-l", "10000000", "@src.txt"}}) {
        SCOPED_TRACE(args[0]);
        Launch l(At(dir, args));
        l.addressSpace = rlim_t(144) << 20;
        Outcome o = RunChild(l);
        EXPECT_EQ(o.exit, 0) << Describe(o);
    }
    EXPECT_TRUE(ReadFile(dir / "d.txt") == empties);
    EXPECT_EQ(fs::file_size(dir / "src_split_1.txt"), 20'000'000u);
    EXPECT_EQ(fs::file_size(dir / "src_split_2.txt"), 12'000'000u);
    EXPECT_TRUE(Leftovers(dir.path()).empty());
}

// ---- A source that changes while it is read -----------------------------------------

struct ChangeCase {
    friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
    std::string name;
    CliJob job;
    bool truncate; // cut to 0 bytes by another process; else deleted
};

std::vector<ChangeCase> Changes() {
    std::vector<ChangeCase> rows;
    for (const CliJob& job : kCliJobs)
        for (bool truncate : {true, false})
            rows.push_back(
                {std::string(job.name) + (truncate ? "_truncated" : "_deleted"), job, truncate});
    return rows;
}

class SourceChangesDuringRun : public ::testing::TestWithParam<ChangeCase> {};

// A mapped file that shrinks raises SIGBUS on the pages it lost: the run
// must end as failed, not die. A deleted file stays readable through the
// open descriptor, so that run completes, writing what a run left alone
// writes.
TEST_P(SourceChangesDuringRun, TruncatedFailsDeletedCompletes) {
    const ChangeCase& c = GetParam();
    const CliJob& job = c.job;
    // Jobs that key lines are held after their sort; merge and split are
    // caught by their output's size: enough lines that 1 MiB of output is
    // far from the end, and all of them in a split's first part.
    const std::string list = DistinctUrls(job.keyed ? 40000 : 1000000);
    JobFiles f{"@src.txt", "@d.txt", job.needsList ? KeepingEveryLine(job) : "", "", {}};
    if (job.keyed)
        f.options = {"--progress"}; // the phases, which the hold counts on, go to a pipe
    else if (!job.ownTarget)
        f.options = {"-l", "100000000"};
    const std::string target = TargetOf(job, f);
    // A merge of one source, and a split into one part, copy it as it is.
    std::string want = list;
    if (!c.truncate && job.keyed) {
        TempDir alone;
        WriteFile(alone / "src.txt", list);
        WriteFile(alone / "other.txt", "http://other.example/\r\n");
        Outcome o = RunChild(Launch(At(alone, ArgsOf(job, f))));
        ASSERT_EQ(o.exit, 0) << Describe(o);
        want = ReadFile(At(alone, target));
    }
    TempDir dir;
    const std::string src = dir / "src.txt";
    WriteFile(src, list);
    WriteFile(dir / "other.txt", "http://other.example/\r\n");
    WriteFile(dir / "d.txt", "earlier target\r\n");
    Launch l(At(dir, ArgsOf(job, f)));
    if (job.keyed) {
        l.hold = Hold::AfterPhases;
        l.phases = job.phasesUpToSorting;
    } else {
        l.hold = Hold::OutputUnderWay;
        l.watchDir = dir.path();
    }
    l.atHold = [&] {
        if (c.truncate)
            ASSERT_EQ(::truncate(src.c_str(), 0), 0);
        else
            ASSERT_EQ(::unlink(src.c_str()), 0);
    };
    Tree before = Snapshot(dir.path());
    Outcome o = RunChild(l);
    ASSERT_TRUE(o.held) << "the run ended before it could be interrupted: " << Describe(o);
    EXPECT_EQ(o.err.rfind(l.phases, 0), 0u) << o.err;
    EXPECT_TRUE(Leftovers(dir.path()).empty());
    if (c.truncate) {
        ExpectFailedWith(o, src, "the file shrank while it was being read");
        Tree after = Snapshot(dir.path());
        EXPECT_EQ(fs::file_size(src), 0u);
        before.erase("/src.txt");
        after.erase("/src.txt");
        EXPECT_EQ(after, before);
        return;
    }
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.exit, 0) << Describe(o);
    EXPECT_FALSE(Exists(src));
    EXPECT_TRUE(ReadFile(At(dir, target)) == want) << "not what the run left alone wrote";
}

INSTANTIATE_TEST_SUITE_P(Cli, SourceChangesDuringRun, ::testing::ValuesIn(Changes()),
                         RowName<SourceChangesDuringRun::ParamType>);

// ---- A source written to while it is read -----------------------------------------

enum class Rewrite {
    InPlace,      // new bytes over the old, the size kept
    TimesPutBack, // the same, then its modification time set back as it was
    Replaced,     // another list renamed over its name
    Appended,     // a line added at its end
};

struct RewriteCase {
    friend void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::vector<std::string> args;
    Rewrite how;
    const char* changed = "@src.txt"; // the file written to
    // The phases up to the hold of a job that keys lines; null: those of
    // its sort (CliJob::phasesUpToSorting).
    const char* phases = nullptr;
};

// Runs of the jobs that key lines are held after sorting (they need
// --progress for it), merge and split once 1 MiB of output is written.
// "@l.txt" holds the first lines of "@src.txt": subtract and common keep
// some lines and take others away.
const RewriteCase kRewrites[] = {
    {"dedup_in_place",
     {"dedup", "--progress", "--threads", "1", "@src.txt", "@d.txt"},
     Rewrite::InPlace},
    {"dedup_keep_order_times_put_back",
     {"dedup", "--progress", "--keep-order", "@src.txt", "@d.txt"},
     Rewrite::TimesPutBack},
    {"dedup_removed_beside_replaced",
     {"dedup", "--progress", "--removed", "@r.txt", "@src.txt", "@d.txt"},
     Rewrite::Replaced},
    {"dedup_partitions_in_place",
     {"dedup", "--progress", "--memory", "4K", "@src.txt", "@d.txt"},
     Rewrite::InPlace},
    {"dedup_second_of_two_lists_in_place",
     {"dedup", "--progress", "-o", "@d.txt", "@other.txt", "@src.txt"},
     Rewrite::InPlace},
    {"merge_in_place", {"merge", "-o", "@d.txt", "@src.txt"}, Rewrite::InPlace},
    {"merge_times_put_back",
     {"merge", "-o", "@d.txt", "@other.txt", "@src.txt"},
     Rewrite::TimesPutBack},
    {"split_in_place", {"split", "-l", "100000000", "@src.txt"}, Rewrite::InPlace},
    {"split_replaced", {"split", "-l", "100000000", "@src.txt"}, Rewrite::Replaced},
    {"dedup_appended_to", {"dedup", "--progress", "@src.txt", "@d.txt"}, Rewrite::Appended},
    {"subtract_source_in_place",
     {"subtract", "--progress", "--threads", "1", "@src.txt", "@d.txt", "@l.txt"},
     Rewrite::InPlace},
    {"subtract_removed_beside_list_in_place",
     {"subtract", "--progress", "--removed", "@r.txt", "@src.txt", "@d.txt", "@l.txt"},
     Rewrite::InPlace,
     "@l.txt"},
    {"subtract_partitions_list_in_place",
     {"subtract", "--progress", "--memory", "4K", "@src.txt", "@d.txt", "@l.txt"},
     Rewrite::InPlace,
     "@l.txt"},
    {"common_removed_beside_list_replaced",
     {"common", "--progress", "--removed", "@r.txt", "@src.txt", "@d.txt", "@l.txt"},
     Rewrite::Replaced,
     "@l.txt"},
    {"common_source_appended_to",
     {"common", "--progress", "@src.txt", "@d.txt", "@l.txt"},
     Rewrite::Appended},
    {"common_partitions_times_put_back",
     {"common", "--progress", "--memory", "4K", "@src.txt", "@d.txt", "@l.txt"},
     Rewrite::TimesPutBack},
    {"count_in_place", {"count", "--progress", "-o", "@d.txt", "@src.txt"}, Rewrite::InPlace},
    {"count_second_source_replaced",
     {"count", "--progress", "-o", "@d.txt", "@src.txt", "@l.txt"},
     Rewrite::Replaced,
     "@l.txt"},
    {"count_partitions_in_place",
     {"count", "--progress", "--memory", "4K", "-o", "@d.txt", "@src.txt"},
     Rewrite::InPlace},
    // Other keys are tallied in one pass before anything is sorted: held
    // once the tally is over, before the rows are written.
    {"count_host_key_appended_to",
     {"count", "--progress", "--key=host", "-o", "@d.txt", "@src.txt"},
     Rewrite::Appended,
     "@src.txt",
     tessily::test::kTallyPhases},
};

class SourceRewrittenDuringRun : public ::testing::TestWithParam<RewriteCase> {};

// Pages of the mapping not yet read give the new bytes: whatever was
// written from both versions is not put in place. The run fails naming the
// file written to (a source or a LIST), the earlier target (and
// removed-lines file) stays, no part of a split appears and no temporary
// file is left.
TEST_P(SourceRewrittenDuringRun, FailsAndCommitsNothing) {
    const RewriteCase& c = GetParam();
    const CliJob& job = JobNamed(c.args[0]);
    TempDir dir;
    const std::string changed = At(dir, c.changed);
    WriteFile(dir / "src.txt", DistinctUrls(job.keyed ? 40000 : 1000000));
    WriteFile(dir / "l.txt", DistinctUrls(5000));
    WriteFile(dir / "other.txt", "http://other.example/\r\n");
    WriteFile(dir / "d.txt", "earlier target\r\n");
    WriteFile(dir / "r.txt", "earlier removed\r\n");
    Launch l(At(dir, c.args));
    if (job.keyed) {
        l.hold = Hold::AfterPhases;
        l.phases = c.phases != nullptr ? c.phases : job.phasesUpToSorting;
    } else {
        l.hold = Hold::OutputUnderWay;
        l.watchDir = dir.path();
    }
    l.atHold = [&] {
        // A change made within the tick the file was written in would leave
        // its times as they were.
        tessily::test::WaitForNewChangeTime(changed);
        if (c.how == Rewrite::Replaced) {
            WriteFile(dir / "new.txt", DistinctUrls(5));
            ASSERT_EQ(std::rename((dir / "new.txt").c_str(), changed.c_str()), 0);
        } else if (c.how == Rewrite::Appended) {
            std::ofstream(changed, std::ios::binary | std::ios::app) << "http://late.example/\r\n";
        } else {
            ASSERT_TRUE(tessily::test::RewriteInPlace(changed, c.how == Rewrite::TimesPutBack));
        }
    };
    Tree before = Snapshot(dir.path());
    Outcome o = RunChild(l);
    ASSERT_TRUE(o.held) << "the run ended before it could be interrupted: " << Describe(o);
    EXPECT_EQ(o.err.rfind(l.phases, 0), 0u) << o.err;
    ExpectFailedWith(o, changed, "the source changed while it was being read");
    Tree after = Snapshot(dir.path());
    const std::string key = changed.substr(dir.path().size());
    before.erase(key);
    after.erase(key);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(Leftovers(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cli, SourceRewrittenDuringRun, ::testing::ValuesIn(kRewrites),
                         RowName<SourceRewrittenDuringRun::ParamType>);

// ---- Targets that are symbolic links --------------------------------------------------

struct LinkCase {
    friend void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::vector<std::string> args;
    const char* named;    // the target as the command names it
    const char* linkText; // what it holds when it is a link; null: a plain file
    const char* real;     // the file written in the end
    mode_t mode;          // bits of an existing `real`; 0: it does not exist yet
    const char* want;
};

const LinkCase kLinks[] = {
    {"dedup_link_to_existing",
     {"dedup", "@src.txt", "@link.txt"},
     "@link.txt",
     "real/list.txt",
     "@real/list.txt",
     0640,
     "a\r\nb\r\n"},
    {"dedup_dangling_link",
     {"dedup", "@src.txt", "@link.txt"},
     "@link.txt",
     "real/new.txt",
     "@real/new.txt",
     0,
     "a\r\nb\r\n"},
    {"dedup_link_to_link",
     {"dedup", "@src.txt", "@link.txt"},
     "@link.txt",
     "hop.txt",
     "@real/list.txt",
     0604,
     "a\r\nb\r\n"},
    {"dedup_plain_target_keeps_mode",
     {"dedup", "@src.txt", "@real/list.txt"},
     "@real/list.txt",
     nullptr,
     "@real/list.txt",
     0600,
     "a\r\nb\r\n"},
    {"merge_link",
     {"merge", "-o", "@link.txt", "@src.txt"},
     "@link.txt",
     "real/list.txt",
     "@real/list.txt",
     0640,
     "b\r\na\r\nb\r\n"},
    {"split_part_is_link",
     {"split", "-l", "10", "@src.txt"},
     "@src_split_1.txt",
     "real/list.txt",
     "@real/list.txt",
     0604,
     "b\r\na\r\nb\r\n"},
};

class LinkTarget : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTarget, ReplacesTheFileAndKeepsLinkAndMode) {
    const LinkCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "src.txt", "b\r\na\r\nb");
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    if (c.mode != 0) {
        WriteFile(At(dir, c.real), "earlier\r\n");
        ASSERT_EQ(::chmod(At(dir, c.real).c_str(), c.mode), 0);
    }
    // hop.txt is the absolute second hop of a two-link chain.
    ASSERT_EQ(::symlink((dir / "real/list.txt").c_str(), (dir / "hop.txt").c_str()), 0);
    if (c.linkText != nullptr) {
        ASSERT_EQ(::symlink(c.linkText, At(dir, c.named).c_str()), 0);
    }
    const uint64_t srcSum = Checksum(dir / "src.txt");

    Outcome o = RunChild(Launch(At(dir, c.args)));
    EXPECT_EQ(o.exit, 0) << Describe(o);
    EXPECT_EQ(ReadFile(At(dir, c.real)), c.want);
    struct stat st;
    ASSERT_EQ(::stat(At(dir, c.real).c_str(), &st), 0);
    if (c.mode != 0) {
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    if (c.linkText != nullptr) {
        EXPECT_TRUE(fs::is_symlink(At(dir, c.named)));
        EXPECT_EQ(fs::read_symlink(At(dir, c.named)).string(), c.linkText);
    }
    EXPECT_EQ(fs::read_symlink(dir / "hop.txt").string(), dir / "real/list.txt");
    EXPECT_EQ(Checksum(dir / "src.txt"), srcSum);
    EXPECT_TRUE(Leftovers(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cli, LinkTarget, ::testing::ValuesIn(kLinks),
                         RowName<LinkTarget::ParamType>);

// ---- Targets that cannot be a file ---------------------------------------------------

struct LinkLoopCase {
    friend void PrintTo(const LinkLoopCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<const char*, const char*>> links; // name, what it holds
    const char* named;
};

const LinkLoopCase kLinkLoops[] = {
    {"dedup_link_to_itself", {"dedup", "@src.txt", "@a"}, {{"a", "a"}}, "@a"},
    {"merge_two_link_loop", {"merge", "-o", "@a", "@src.txt"}, {{"a", "b"}, {"b", "a"}}, "@a"},
    {"split_part_in_loop",
     {"split", "-l", "10", "@src.txt"},
     {{"src_split_1.txt", "b"}, {"b", "c"}, {"c", "src_split_1.txt"}},
     "@src_split_1.txt"},
};

class LinkLoopTarget : public ::testing::TestWithParam<LinkLoopCase> {};

// Opening such a name fails with ELOOP; replacing it would silently turn a
// link into a plain file.
TEST_P(LinkLoopTarget, FailsAndKeepsTheLinks) {
    const LinkLoopCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "src.txt", "b\r\na\r\nb\r\n");
    for (const auto& [name, text] : c.links)
        ASSERT_EQ(::symlink(text, (dir / name).c_str()), 0);
    ExpectFailsAndChangesNothing(dir, Launch(At(dir, c.args)), At(dir, c.named),
                                 "Too many levels of symbolic links");
}

INSTANTIATE_TEST_SUITE_P(Cli, LinkLoopTarget, ::testing::ValuesIn(kLinkLoops),
                         RowName<LinkLoopTarget::ParamType>);

// ---- Who owns a replaced target ---------------------------------------------------------

// Run as root, the new file takes over the old one's owner, group and bits
// (set-group-ID included), for a plain target and for one behind a link.
TEST(TargetOwner, ReplacedFileKeepsOwnerGroupAndMode) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to uid " << kNobody;
    for (const char* named : {"d.txt", "link.txt"}) {
        SCOPED_TRACE(named);
        TempDir dir;
        WriteFile(dir / "src.txt", "b\r\na\r\nb\r\n");
        WriteFile(dir / "d.txt", "earlier\r\n");
        ASSERT_EQ(::symlink("d.txt", (dir / "link.txt").c_str()), 0);
        ASSERT_EQ(::chown((dir / "d.txt").c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod((dir / "d.txt").c_str(), 02640), 0);
        struct stat before;
        ASSERT_EQ(::stat((dir / "d.txt").c_str(), &before), 0);

        Outcome o = RunChild(Launch({"dedup", dir / "src.txt", dir / named}));
        EXPECT_EQ(o.exit, 0) << Describe(o);
        EXPECT_EQ(ReadFile(dir / "d.txt"), "a\r\nb\r\n");
        struct stat after;
        ASSERT_EQ(::stat((dir / "d.txt").c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino); // a new file, not the old one rewritten
        EXPECT_EQ(after.st_uid, kNobody);
        EXPECT_EQ(after.st_gid, kNobody);
        EXPECT_EQ(after.st_mode & 07777, 02640u);
        EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
        EXPECT_TRUE(Leftovers(dir.path()).empty());
    }
}

// ---- A run killed while it writes ---------------------------------------------------------

struct KillCase {
    friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }
    std::string name;
    std::vector<std::string> args;
    int signal;
};

std::string SignalName(int signal) {
    switch (signal) {
    case SIGTERM:
        return "sigterm";
    case SIGINT:
        return "sigint";
    case SIGHUP:
        return "sighup";
    case SIGKILL:
        return "sigkill";
    default:
        return "signal" + std::to_string(signal);
    }
}

// The runs of every command that a kill may cut short while it writes: as
// it is, and with each option that changes how it writes: the removed lines
// beside the target (with a second input that repeats half the source, so
// that there are some), the source's order. (Temporary partitions are gone
// by the time the target is written: a kill among them is met by the
// TemporaryFolder and KilledAtARandomPoint rows.) `signals` are taken in
// turn.
std::vector<KillCase> KillRows(const std::vector<int>& signals) {
    std::vector<KillCase> rows;
    size_t next = 0;
    const auto row = [&](const CliJob& job, const std::string& variant, JobFiles f) {
        const int signal = signals[next++ % signals.size()];
        const std::string name = std::string(job.name) + (variant.empty() ? "" : "_" + variant);
        rows.push_back({name + "_" + SignalName(signal), ArgsOf(job, f), signal});
    };
    for (const CliJob& job : kCliJobs) {
        const std::string half = "@half.txt";
        const std::string list = job.needsList ? half : "";
        row(job, "", {"@src.txt", "@d.txt", list, "", {"-q"}});
        if (job.takesKeepOrder)
            row(job, "keep_order", {"@src.txt", "@d.txt", list, "", {"-q", "--keep-order"}});
        if (job.takesRemoved)
            row(job, "removed", {"@src.txt", "@d.txt", half, "@r.txt", {"-q"}});
        if (job.takesRemoved && job.takesKeepOrder)
            row(job, "keep_order_removed",
                {"@src.txt", "@d.txt", half, "@r.txt", {"-q", "--keep-order"}});
        if (!job.keyed && job.ownTarget)
            row(job, "two_inputs", {"@src.txt", "@d.txt", half, "", {"-q"}});
    }
    return rows;
}

// The folder a kill test runs in: the source, every other line of it (where
// `args` name it) and an empty temporary folder.
void WriteKillFolder(const TempDir& dir, const std::string& src,
                     const std::vector<std::string>& args) {
    WriteFile(dir / "src.txt", src);
    ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0755), 0);
    if (std::find(args.begin(), args.end(), "@half.txt") == args.end())
        return;
    std::string half;
    for (size_t at = 0, n = 0; at < src.size(); ++n) {
        const size_t end = src.find('\n', at) + 1;
        if (n % 2 == 0)
            half.append(src, at, end - at);
        at = end;
    }
    WriteFile(dir / "half.txt", half);
}

class KilledWhileWriting : public ::testing::TestWithParam<KillCase> {};

// Stopped once 1 MiB of output is written, sent the signal, let go: the
// run ends killed by that signal, and the folder is as it was before, with
// no temporary file and the earlier target untouched.
TEST_P(KilledWhileWriting, LeavesTheFolderAsItWas) {
    const KillCase& c = GetParam();
    TempDir dir;
    WriteKillFolder(dir, DistinctUrls(1000000), c.args);
    WriteFile(dir / "d.txt", "earlier target\r\n");
    WriteFile(dir / "r.txt", "earlier removed lines\r\n");
    const Tree before = Snapshot(dir.path());
    Launch l(At(dir, c.args));
    l.hold = Hold::OutputUnderWay;
    l.watchDir = dir.path();
    l.signalAtHold = c.signal;
    Outcome o = RunChild(l);
    ASSERT_TRUE(o.held) << "the run ended before it could be interrupted: " << Describe(o);
    EXPECT_EQ(o.signal, c.signal) << Describe(o);
    EXPECT_EQ(Snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Cli, KilledWhileWriting,
                         ::testing::ValuesIn(KillRows({SIGTERM, SIGINT, SIGHUP, SIGKILL})),
                         RowName<KilledWhileWriting::ParamType>);

// Every command killed at a point drawn at random, from its start to a
// little past the time a whole run takes: each output (the target, the
// removed lines, a split's parts) is either wholly the earlier file or
// wholly the new one (the kill may come between two renames), the inputs
// are as they were and no temporary file is left. The point is said with
// any failure.
class KilledAtARandomPoint : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledAtARandomPoint, LeavesEachOutputOldOrNew) {
    const KillCase& c = GetParam();
    const std::string src = DistinctUrls(200000);
    // Every output name holds an earlier file; a split's parts do not exist
    // before it.
    const std::map<std::string, std::string> earlier{{"d.txt", "earlier target\r\n"},
                                                     {"r.txt", "earlier removed\r\n"}};
    std::map<std::string, std::string> inputs, written;
    std::chrono::microseconds whole{0};
    {
        TempDir dir;
        WriteKillFolder(dir, src, c.args);
        for (const std::string& name : dir.List())
            if (name != "tmp")
                inputs[name] = ReadFile(dir / name);
        const auto start = std::chrono::steady_clock::now();
        Outcome o = RunChild(Launch(At(dir, c.args)));
        whole = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        ASSERT_EQ(o.exit, 0) << Describe(o);
        for (const std::string& name : dir.List())
            if (name != "tmp" && inputs.count(name) == 0)
                written[name] = ReadFile(dir / name);
        ASSERT_FALSE(written.empty());
        for (const auto& [name, bytes] : written)
            ASSERT_FALSE(bytes.empty()) << name << " is empty: no output to catch half-written";
    }
    std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<int64_t> at(0, whole.count() * 5 / 4);
    for (int run = 0; run < 8; ++run) {
        const std::chrono::microseconds delay{at(rng)};
        SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us of " +
                     std::to_string(whole.count()));
        TempDir dir;
        WriteKillFolder(dir, src, c.args);
        for (const auto& [name, bytes] : earlier)
            WriteFile(dir / name, bytes);
        Launch l(At(dir, c.args));
        l.hold = Hold::AfterDelay;
        l.delay = delay;
        l.signalAtHold = c.signal;
        Outcome o = RunChild(l);
        EXPECT_TRUE(o.exit == 0 || o.signal == c.signal) << Describe(o);
        for (const std::string& name : dir.List()) {
            if (name == "tmp" || inputs.count(name) != 0)
                continue;
            const std::string bytes = ReadFile(dir / name);
            // A replaced file takes a short hidden name just before the
            // rename puts it in place, and no signal can be held off across
            // the two calls: a SIGKILL between them leaves that name, with
            // the whole of the new output, and never part of one.
            if (c.signal == SIGKILL && name.rfind(".tsy-", 0) == 0) {
                EXPECT_TRUE(std::any_of(written.begin(), written.end(),
                                        [&](const auto& w) { return w.second == bytes; }))
                    << name << ": " << bytes.size() << " bytes, not a whole new output";
                fs::remove(dir / name);
                continue;
            }
            const auto old = earlier.find(name);
            const auto fresh = written.find(name);
            EXPECT_TRUE((old != earlier.end() && bytes == old->second) ||
                        (fresh != written.end() && bytes == fresh->second))
                << name << ": " << bytes.size() << " bytes";
            if (o.exit == 0 && fresh != written.end()) {
                EXPECT_TRUE(bytes == fresh->second) << name;
            }
        }
        if (o.exit == 0) {
            for (const auto& [name, bytes] : written)
                EXPECT_TRUE(Exists(dir / name)) << name;
        }
        for (const auto& [name, bytes] : inputs)
            EXPECT_TRUE(ReadFile(dir / name) == bytes) << name;
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
        EXPECT_TRUE(Leftovers(dir.path()).empty());
    }
}

// One row per command, with the removed lines where it takes them (beside a
// second input that repeats half the source); and for each keyed job one
// through temporary partitions, in the source's order where it takes that.
std::vector<KillCase> RandomKillRows() {
    std::vector<KillCase> rows;
    for (const CliJob& job : kCliJobs) {
        const bool second = job.needsList || job.takesRemoved;
        JobFiles f{"@src.txt",
                   "@d.txt",
                   second ? "@half.txt" : "",
                   job.takesRemoved ? "@r.txt" : "",
                   {"-q"}};
        const std::string name = job.name;
        rows.push_back({name + "_" + SignalName(SIGKILL), ArgsOf(job, f), SIGKILL});
        if (job.keyed) {
            f.options.insert(f.options.end(), {"--memory", "1M", "--temp-dir", "@tmp"});
            if (job.takesKeepOrder)
                f.options.push_back("--keep-order");
            rows.push_back({name + "_memory_" + SignalName(SIGTERM), ArgsOf(job, f), SIGTERM});
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Cli, KilledAtARandomPoint, ::testing::ValuesIn(RandomKillRows()),
                         RowName<KilledAtARandomPoint::ParamType>);

// ---- Awkward file names ---------------------------------------------------------------

struct NameCase {
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::string src;
    std::string dst;
    std::string list; // a LIST, for the commands that take one
};

const NameCase kNames[] = {
    {"spaces", "my url list.txt", "unique urls.txt", "my block list.txt"},
    {"non_ascii", "list\xC3\xA9 \xE2\x82\xAC\xC3\xBC.txt", "r\xC3\xA9sultat.txt",
     "bloqu\xC3\xA9\xC3\xA9s.txt"},
    {"not_utf8", "raw\xE9\xFF.txt", "out\x80.txt", "blk\x81\xFE.txt"},
    {"leading_dash", "-list.txt", "--out.txt", "-block.txt"},
    // "-" alone is standard input or output; names of dashes only are files.
    {"dashes_only", "--", "---", "----"},
    // 255 bytes, the most a name may have: the target and a split part.
    {"longest_names", std::string(243, 's') + ".txt", std::string(255, 'd'), std::string(255, 'l')},
};

class AwkwardNames : public ::testing::TestWithParam<NameCase> {};

// Relative names in the run's own folder, so a leading dash really leads;
// "--" ends the options.
TEST_P(AwkwardNames, EveryCommandHandlesThem) {
    const NameCase& c = GetParam();
    for (const CliJob& job : kCliJobs) {
        SCOPED_TRACE(job.name);
        TempDir dir;
        WriteFile(dir / c.src, tessily::test::kSmallSource);
        std::vector<std::string> want{c.src};
        JobFiles f{c.src, c.dst, "", "", SmallOptions(job)};
        if (job.needsList) {
            f.list = c.list;
            WriteFile(dir / c.list, tessily::test::kSmallList);
            want.push_back(c.list);
        }
        Launch l(ArgsOf(job, f));
        l.cwd = dir.path();
        Outcome o = RunChild(l);
        EXPECT_EQ(o.exit, 0) << Describe(o);
        for (const auto& [name, content] : SmallOutputs(job, f)) {
            want.push_back(name);
            EXPECT_EQ(ReadFile(dir / name), content) << name;
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(dir.List(), want); // nothing else, no temporary file
        EXPECT_EQ(ReadFile(dir / c.src), tessily::test::kSmallSource);
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, AwkwardNames, ::testing::ValuesIn(kNames),
                         RowName<AwkwardNames::ParamType>);

// A folder below `root`, made of nested folders of long names, whose path
// leaves exactly `room` bytes for a name in it (PATH_MAX counts the final
// NUL, so a path may have 4095 bytes).
std::string FolderLeaving(const std::string& root, size_t room) {
    constexpr size_t kLongest = PATH_MAX - 1;
    std::string dir = root;
    while (kLongest - dir.size() - 1 > room) {
        // Names of at most 255 bytes, the last one just long enough (and
        // never one of none before it).
        const size_t left = kLongest - dir.size() - 1 - room;
        const size_t len = left <= 256 ? left - 1 : std::min<size_t>(255, left - 3);
        // Appended in two steps: GCC 12 takes "/" + string for an
        // overlapping copy (-Wrestrict).
        dir += '/';
        dir.append(len, 'f');
        if (::mkdir(dir.c_str(), 0755) != 0) {
            ADD_FAILURE() << "mkdir of a folder " << dir.size()
                          << " bytes long: " << std::strerror(errno);
            break;
        }
    }
    return dir;
}

// Any path the system takes for a target works, however long: the
// temporary name beside it (11 bytes) is made and renamed in its folder, not
// through a path that would be longer than the target's. Each output here
// has a path of 4095 bytes and a name shorter than that temporary one.
TEST(LongestPaths, EveryCommandWritesATargetOfTheLongestPath) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "b").c_str(), 0755), 0);
    // Room for "ttt" and "rrr"; and for the parts of a split of "s", which
    // go beside it as "s_split_1" and on.
    const std::string deep = FolderLeaving(dir / "a", 3);
    const std::string deepSplit = FolderLeaving(dir / "b", 9);
    ASSERT_EQ((deep + "/ttt").size(), size_t{PATH_MAX - 1});
    ASSERT_EQ((deepSplit + "/s_split_1").size(), size_t{PATH_MAX - 1});
    for (const CliJob& job : kCliJobs) {
        SCOPED_TRACE(job.name);
        const std::string folder = job.ownTarget ? deep : deepSplit;
        JobFiles f{folder + "/s", folder + "/ttt", "", job.takesRemoved ? folder + "/rrr" : "",
                   SmallOptions(job)};
        std::vector<std::string> want{"s"};
        WriteFile(f.src, tessily::test::kSmallSource);
        if (job.needsList) {
            f.list = folder + "/l";
            WriteFile(f.list, tessily::test::kSmallList);
            want.push_back("l");
        }
        Outcome o = RunChild(Launch(ArgsOf(job, f)));
        EXPECT_EQ(o.exit, 0) << Describe(o);
        const std::map<std::string, std::string> outputs = SmallOutputs(job, f);
        for (const auto& [path, content] : outputs) {
            want.push_back(path.substr(folder.size() + 1));
            EXPECT_EQ(ReadFile(path), content) << path.substr(folder.size());
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(TempDir::ListOf(folder), want); // nothing else, no temporary file
        for (const auto& [path, content] : outputs)
            ::unlink(path.c_str());
        ::unlink(f.list.c_str());
    }
}

} // namespace
