#include "linestore/sysio.h"
#include "run/outputfile.h"
#include "tempdir.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tessily;
using tessily::test::ReadFile;
using tessily::test::TempDir;
using tessily::test::WriteFile;

namespace {

bool HasUnnamedFiles(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// A file system without unnamed files, as the writer sees it.
int OpenWithoutUnnamedFiles(const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::open(path, flags, mode);
}

TEST(OutputFile, AppearsOnlyOnCommit) {
    TempDir dir;
    WriteFile(dir / "t", "old");
    TOutputFile out;
    ASSERT_TRUE(out.Open(dir / "t"));
    ASSERT_TRUE(out.WriteLine("one"));
    ASSERT_TRUE(out.WriteLine(""));
    EXPECT_EQ(ReadFile(dir / "t"), "old");
    // Where the file system allows, what is being written has no name.
    if (HasUnnamedFiles(dir.path())) {
        EXPECT_EQ(dir.List(), std::vector<std::string>{"t"});
    } else {
        EXPECT_EQ(dir.List().size(), 2u);
    }
    ASSERT_TRUE(out.Commit());
    EXPECT_EQ(ReadFile(dir / "t"), "one\r\n\r\n");
    EXPECT_EQ(dir.List(), std::vector<std::string>{"t"});
}

// A scratch file is never seen in its folder, with unnamed files or
// without them, and holds what is written to it.
TEST(ScratchFile, HasNoNameAndKeepsWhatIsWritten) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
        TempDir dir;
        ScopedSysOverride guard;
        if (!unnamed)
            Sys().open = &OpenWithoutUnnamedFiles;
        int fd = OpenScratchFile(dir.path());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(dir.List(), std::vector<std::string>{});
        ASSERT_EQ(::write(fd, "partition", 9), 9);
        char back[9];
        ASSERT_EQ(::pread(fd, back, 9, 0), 9);
        EXPECT_EQ(std::string(back, 9), "partition");
        ::close(fd);
        EXPECT_EQ(dir.List(), std::vector<std::string>{});
    }
    errno = 0;
    EXPECT_LT(OpenScratchFile("/no/such/folder"), 0);
    EXPECT_EQ(errno, ENOENT);
}

// Without unnamed files the lines go to a short hidden file in the folder.
TEST(OutputFile, ShortNamedTemporaryWithoutUnnamedFiles) {
    TempDir dir;
    WriteFile(dir / "t", "old");
    ScopedSysOverride guard;
    Sys().open = &OpenWithoutUnnamedFiles;
    TOutputFile out;
    ASSERT_TRUE(out.Open(dir / "t"));
    ASSERT_TRUE(out.WriteLine("one"));
    std::vector<std::string> names = dir.List();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0][0], '.');
    EXPECT_LE(names[0].size(), 16u);
    EXPECT_EQ(ReadFile(dir / "t"), "old");
    ASSERT_TRUE(out.Commit());
    EXPECT_EQ(ReadFile(dir / "t"), "one\r\n");
    EXPECT_EQ(dir.List(), std::vector<std::string>{"t"});
}

TEST(OutputFile, AbortLeavesNothingBehind) {
    TempDir dir;
    {
        TOutputFile out;
        ASSERT_TRUE(out.Open(dir / "t"));
        out.WriteLine("x");
    } // destroyed without Commit
    EXPECT_TRUE(dir.List().empty());
}

TEST(OutputFile, LinesLargerThanTheBuffer) {
    TempDir dir;
    std::string big(3 << 20, 'q');
    TOutputFile out;
    ASSERT_TRUE(out.Open(dir / "t"));
    ASSERT_TRUE(out.WriteLine("a"));
    ASSERT_TRUE(out.WriteLine(big));
    ASSERT_TRUE(out.WriteLine("b"));
    ASSERT_TRUE(out.Commit());
    EXPECT_EQ(ReadFile(dir / "t"), "a\r\n" + big + "\r\nb\r\n");
}

// Injected system-call faults: each must fail with the target's name and
// the reason, keep the earlier target, and remove the temporary file.
int g_writes = 0;
ssize_t ShortThenFull(int fd, const void* b, size_t n) {
    // Short writes must be continued, then the disk fills up.
    if (++g_writes < 3)
        return ::write(fd, b, n > 5 ? 5 : n);
    errno = ENOSPC;
    return -1;
}
int FailingRename(int, const char*, int, const char*) {
    errno = EXDEV;
    return -1;
}
int FailingClose(int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
}
int FailingLink(int, const char*, int, const char*, int) {
    errno = EMLINK;
    return -1;
}
int FailingChown(int, uid_t, gid_t) {
    errno = EIO;
    return -1;
}

TEST(OutputFile, InjectedFaults) {
    struct {
        const char* name;
        void (*install)(SysCalls&);
        const char* reason;
        bool atOpen = false; // Open itself fails
    } cases[] = {
        {"disk_full", [](SysCalls& s) { s.write = &ShortThenFull; }, "No space left"},
        {"rename_fails", [](SysCalls& s) { s.renameat = &FailingRename; }, "Invalid cross-device"},
        {"close_fails", [](SysCalls& s) { s.close = &FailingClose; }, "Input/output error"},
        {"link_fails", [](SysCalls& s) { s.linkat = &FailingLink; }, "Too many links"},
        {"chown_fails", [](SysCalls& s) { s.fchown = &FailingChown; }, "Input/output error", true},
        {"named_rename_fails",
         [](SysCalls& s) {
             s.open = &OpenWithoutUnnamedFiles;
             s.renameat = &FailingRename;
         },
         "Invalid cross-device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "t", "earlier");
        g_writes = 0;
        ScopedSysOverride guard;
        c.install(Sys());
        TOutputFile out;
        bool ok = out.Open(dir / "t");
        ASSERT_EQ(ok, !c.atOpen) << out.error();
        for (int i = 0; i < 200000 && ok; ++i)
            ok = out.WriteLine("http://example.com/some/path");
        if (ok)
            ok = out.Commit();
        EXPECT_FALSE(ok);
        EXPECT_NE(out.error().find(dir / "t"), std::string::npos) << out.error();
        EXPECT_NE(out.error().find(c.reason), std::string::npos) << out.error();
        EXPECT_EQ(ReadFile(dir / "t"), "earlier");
        EXPECT_EQ(dir.List(), std::vector<std::string>{"t"});
    }
}

ssize_t CopyFails(int, off_t*, int, off_t*, size_t, unsigned) {
    errno = EIO;
    return -1;
}
ssize_t CopyFindsNoSpace(int, off_t*, int, off_t*, size_t, unsigned) {
    errno = ENOSPC;
    return -1;
}
ssize_t CopyAcrossDevices(int, off_t*, int, off_t*, size_t, unsigned) {
    errno = EXDEV;
    return -1;
}
ssize_t PreadFails(int, void*, size_t, off_t) {
    errno = EIO;
    return -1;
}

// A copy inside the kernel that fails does not say which file it failed
// on: a source that cannot be read is the source's fault, anything else the
// target's.
TEST(OutputFile, KernelCopyFaultsNameTheFileThatFailed) {
    struct {
        const char* name;
        void (*install)(SysCalls&);
        bool sourceFault;
        int sourceError;    // with sourceFault
        const char* reason; // in the target's error otherwise
    } cases[] = {
        {"source_unreadable",
         [](SysCalls& s) {
             s.copy_file_range = &CopyFails;
             s.pread = &PreadFails;
         },
         true, EIO, ""},
        {"source_unreadable_across_devices",
         [](SysCalls& s) {
             s.copy_file_range = &CopyAcrossDevices;
             s.pread = &PreadFails;
         },
         true, EIO, ""},
        {"target_unwritable", [](SysCalls& s) { s.copy_file_range = &CopyFails; }, false, 0,
         "Input/output error"},
        {"disk_full", [](SysCalls& s) { s.copy_file_range = &CopyFindsNoSpace; }, false, 0,
         "No space left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "src", "a\r\nb\r\n");
        WriteFile(dir / "t", "earlier");
        const int src = ::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(src, 0);
        {
            ScopedSysOverride guard;
            c.install(Sys());
            TOutputFile out;
            ASSERT_TRUE(out.Open(dir / "t"));
            EXPECT_FALSE(out.CopyFrom(src, 0, 6));
            EXPECT_EQ(out.SourceFault(), c.sourceFault);
            if (c.sourceFault) {
                EXPECT_EQ(out.SourceError(), c.sourceError);
            } else {
                EXPECT_NE(out.error().find(dir / "t"), std::string::npos) << out.error();
                EXPECT_NE(out.error().find(c.reason), std::string::npos) << out.error();
            }
        }
        ::close(src);
        EXPECT_EQ(ReadFile(dir / "t"), "earlier");
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"src", "t"}));
    }
}

// Lines, pieces through the buffer (short and long) and copies from a file
// come out in the order they were given.
TEST(OutputFile, AppendedPiecesKeepTheirPlaceAmongLinesAndCopies) {
    TempDir dir;
    const std::string longPiece(700 << 10, 'L'); // over half the buffer
    WriteFile(dir / "src", "copied\r\n");
    const int src = ::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(src, 0);
    TOutputFile out;
    ASSERT_TRUE(out.Open(dir / "t"));
    ASSERT_TRUE(out.WriteLine("first"));
    ASSERT_TRUE(out.Append("short\r\n", 7));
    ASSERT_TRUE(out.Append(longPiece.data(), longPiece.size()));
    ASSERT_TRUE(out.CopyFrom(src, 0, 8));
    for (int i = 0; i < 300; ++i) // past the buffer, a piece at a time
        ASSERT_TRUE(out.Append(longPiece.data(), 4000));
    ASSERT_TRUE(out.WriteLine("last"));
    ASSERT_TRUE(out.Commit());
    ::close(src);
    std::string want = "first\r\nshort\r\n" + longPiece + "copied\r\n";
    for (int i = 0; i < 300; ++i)
        want.append(longPiece.data(), 4000);
    want += "last\r\n";
    EXPECT_EQ(ReadFile(dir / "t"), want);
}

TEST(OutputFile, SymlinkTargetReplacesTheFileAndKeepsTheLink) {
    TempDir dir;
    ::mkdir((dir / "real").c_str(), 0755);
    WriteFile(dir / "real/list.txt", "old");
    ASSERT_EQ(::symlink("real/list.txt", (dir / "link.txt").c_str()), 0);
    TOutputFile out;
    ASSERT_TRUE(out.Open(dir / "link.txt"));
    out.WriteLine("new");
    ASSERT_TRUE(out.Commit());
    struct stat st;
    ASSERT_EQ(::lstat((dir / "link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(dir / "real/list.txt"), "new\r\n");
}

TEST(OutputFile, NonRegularTargetsAreRefusedAndKept) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("pipe", (dir / "link").c_str()), 0);
    for (const char* name : {"pipe", "link"}) {
        SCOPED_TRACE(name);
        TOutputFile out;
        EXPECT_FALSE(out.Open(dir / name));
        EXPECT_NE(out.error().find("not a regular file"), std::string::npos) << out.error();
        struct stat st;
        ASSERT_EQ(::stat((dir / "pipe").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"link", "pipe"}));
}

TEST(OutputFile, ExistingPermissionBitsAreKept) {
    TempDir dir;
    WriteFile(dir / "t", "old");
    ::chmod((dir / "t").c_str(), 0640);
    TOutputFile out;
    ASSERT_TRUE(out.Open(dir / "t"));
    ASSERT_TRUE(out.Commit());
    struct stat st;
    ASSERT_EQ(::stat((dir / "t").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(dir / "t"), "");
}

// Not root and not the owner: the new file stays this user's, and that is
// no reason to fail.
int g_chowns = 0;
int RefusedChown(int, uid_t, gid_t) {
    ++g_chowns;
    errno = EPERM;
    return -1;
}

TEST(OutputFile, OwnerThatCannotBeKeptIsNoFailure) {
    TempDir dir;
    WriteFile(dir / "t", "old");
    ::chmod((dir / "t").c_str(), 0604);
    ScopedSysOverride guard;
    Sys().fchown = &RefusedChown;
    g_chowns = 0;
    TOutputFile out;
    ASSERT_TRUE(out.Open(dir / "t"));
    ASSERT_TRUE(out.WriteLine("new"));
    ASSERT_TRUE(out.Commit()) << out.error();
    EXPECT_GT(g_chowns, 0);
    EXPECT_EQ(ReadFile(dir / "t"), "new\r\n");
    struct stat st;
    ASSERT_EQ(::stat((dir / "t").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST(OutputFile, NewFileFollowsTheUmask) {
    TempDir dir;
    mode_t old = ::umask(022);
    TOutputFile out;
    ASSERT_TRUE(out.Open(dir / "n"));
    ASSERT_TRUE(out.Commit());
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat((dir / "n").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// ---- Killed by a signal ------------------------------------------------------

std::string g_signalDir;

bool HiddenNameIn(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string()[0] == '.')
            return true;
    return false;
}

// A close that finds the short name given at commit, then has the process
// killed before the rename.
int KilledBeforeRename(int) {
    if (!HiddenNameIn(g_signalDir))
        ::_exit(3);
    ::raise(SIGTERM);
    ::_exit(4); // not reached when the signal kills
}

// A signal as the written file is closed, before it has any name.
int KilledAtClose(int) {
    if (HiddenNameIn(g_signalDir))
        ::_exit(5);
    ::raise(SIGTERM);
    ::_exit(4); // not reached when the signal kills
}

// A signal right after the unnamed file is linked under its short name:
// the rename that follows is one step with the link, and completes first.
int KilledAfterLink(int fromDir, const char* from, int toDir, const char* to, int flags) {
    const int rc = ::linkat(fromDir, from, toDir, to, flags);
    ::raise(SIGTERM);
    return rc;
}

// A signal that comes while the rename runs: the rename completes first.
int KilledDuringRename(int fromDir, const char* from, int toDir, const char* to) {
    ::raise(SIGTERM);
    return ::renameat(fromDir, from, toDir, to);
}

struct SignalCase {
    const char* name;
    bool named;                 // no unnamed files: a named temporary from the start
    void (*install)(SysCalls&); // where the signal comes, or null: while writing
    const char* want;           // the target afterwards
};

// In a child process: the handler is installed, a target written, and
// SIGTERM arrives. The child dies of it, no temporary name is left, and the
// target is either the earlier one or the new one whole.
TEST(OutputFileDeathTest, SignalRemovesTemporaryNames) {
    const SignalCase cases[] = {
        {"named_while_writing", true, nullptr, "earlier"},
        {"named_before_rename", true, [](SysCalls& s) { s.close = &KilledBeforeRename; },
         "earlier"},
        {"unnamed_before_link", false, [](SysCalls& s) { s.close = &KilledAtClose; }, "earlier"},
        {"unnamed_after_link", false, [](SysCalls& s) { s.linkat = &KilledAfterLink; }, "x\r\n"},
        {"unnamed_during_rename", false, [](SysCalls& s) { s.renameat = &KilledDuringRename; },
         "x\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "t", "earlier");
        g_signalDir = dir.path();
        EXPECT_EXIT(
            {
                RemoveTemporariesOnSignal();
                if (c.named)
                    Sys().open = &OpenWithoutUnnamedFiles;
                if (c.install != nullptr)
                    c.install(Sys());
                TOutputFile out;
                if (!out.Open(dir / "t") || !out.WriteLine("x"))
                    ::_exit(1);
                if (c.install == nullptr) {
                    if (!HiddenNameIn(dir.path()))
                        ::_exit(2); // no named temporary to remove
                    ::raise(SIGTERM);
                } else {
                    out.Commit();
                }
                ::_exit(0);
            },
            ::testing::KilledBySignal(SIGTERM), "");
        EXPECT_EQ(dir.List(), std::vector<std::string>{"t"});
        EXPECT_EQ(ReadFile(dir / "t"), c.want);
    }
}

// ---- Two files committed together ------------------------------------------------

// The file whose rename fails, as the rename names it (in its folder).
std::string g_refused;
int RenameRefusedFor(int fromDir, const char* from, int toDir, const char* to) {
    if (g_refused == to) {
        errno = EXDEV;
        return -1;
    }
    return ::renameat(fromDir, from, toDir, to);
}

// The first goes in place before the last; when the last cannot, the first
// stays in place and the error is the last's.
TEST(CommitBoth, FirstThenLastAndTheErrorOfTheOneThatFailed) {
    const struct {
        const char* name;
        const char* refused; // null: none
        const char* first;   // each file afterwards
        const char* last;
    } cases[] = {
        {"both", nullptr, "1\r\n", "2\r\n"},
        {"first_refused", "first", "earlier", "earlier"},
        {"last_refused", "last", "1\r\n", "earlier"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "first", "earlier");
        WriteFile(dir / "last", "earlier");
        g_refused = c.refused != nullptr ? c.refused : "";
        TOutputFile first, last;
        ASSERT_TRUE(first.Open(dir / "first") && first.WriteLine("1"));
        ASSERT_TRUE(last.Open(dir / "last") && last.WriteLine("2"));
        bool ok;
        {
            ScopedSysOverride guard;
            Sys().renameat = &RenameRefusedFor;
            ok = CommitBoth(first, last);
        }
        EXPECT_EQ(ok, c.refused == nullptr);
        EXPECT_EQ(ReadFile(dir / "first"), c.first);
        EXPECT_EQ(ReadFile(dir / "last"), c.last);
        if (c.refused != nullptr) {
            const TOutputFile& failed = std::string(c.refused) == "first" ? first : last;
            EXPECT_EQ(failed.error(),
                      "Cannot replace \"" + dir / c.refused + "\": Invalid cross-device link");
            EXPECT_TRUE((std::string(c.refused) == "first" ? last : first).error().empty());
        }
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"first", "last"}));
    }
    g_refused.clear();
}

bool g_signalTheProcess = false;

// SIGTERM right after the first file is in place: to this thread, or to the
// process, which hands it to another thread. The pause gives that thread
// every chance to act on it before the second rename, were it not held off.
int SignalAfterFirstRename(int fromDir, const char* from, int toDir, const char* to) {
    static bool sent = false;
    const int rc = ::renameat(fromDir, from, toDir, to);
    if (!sent) {
        sent = true;
        if (g_signalTheProcess) {
            ::kill(::getpid(), SIGTERM);
            ::usleep(100000);
        } else {
            ::raise(SIGTERM);
        }
    }
    return rc;
}

void CommitPairOnAThread(const std::string& dir) {
    RemoveTemporariesOnSignal();
    Sys().renameat = &SignalAfterFirstRename;
    TOutputFile first;
    TOutputFile last;
    if (!first.Open(dir + "/first") || !first.WriteLine("1") || !last.Open(dir + "/last") ||
        !last.WriteLine("2"))
        ::_exit(1);
    std::thread committer([&] { CommitBoth(first, last); });
    committer.join();
    ::_exit(0); // reached only if the signal was lost
}

// In a child process with the handler installed, the pair committed on a
// thread of its own: the signal ends the process only once both files are
// in place, whichever thread it reaches.
TEST(CommitBothDeathTest, SignalBetweenTheTwoWaitsForTheSecond) {
    for (bool toProcess : {false, true}) {
        SCOPED_TRACE(toProcess ? "to the process" : "to the committing thread");
        TempDir dir;
        WriteFile(dir / "first", "earlier");
        WriteFile(dir / "last", "earlier");
        g_signalTheProcess = toProcess;
        EXPECT_EXIT(CommitPairOnAThread(dir.path()), ::testing::KilledBySignal(SIGTERM), "");
        EXPECT_EQ(ReadFile(dir / "first"), "1\r\n");
        EXPECT_EQ(ReadFile(dir / "last"), "2\r\n");
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"first", "last"}));
    }
}

} // namespace

namespace {

// Files that several processes write side by side, each its own range, and
// a file written elsewhere that takes the target's place.
TEST(PlacedFile, RangesWrittenSideBySideMakeOneFile) {
    TempDir dir;
    const std::string shared = dir / "shared";
    TOutputFile second, first;
    // The later range first: the file is made by whichever comes first,
    // and sized by each.
    ASSERT_TRUE(second.OpenAt(shared, 6, 12, "t")) << second.error();
    ASSERT_TRUE(first.OpenAt(shared, 0, 12, "t")) << first.error();
    second.SetLineEnd("\n");
    ASSERT_TRUE(second.WriteLine("world"));
    ASSERT_TRUE(first.WriteRaw("hello ", 6));
    EXPECT_EQ(first.Written(), 6u);
    EXPECT_EQ(second.Written(), 6u);
    ASSERT_TRUE(second.Commit() && first.Commit());
    EXPECT_EQ(ReadFile(shared), "hello world\n");
    // Nothing but a regular file is written into; a link is not followed.
    ::mkfifo((dir / "fifo").c_str(), 0600);
    std::filesystem::create_symlink(shared, dir / "link");
    for (const char* name : {"fifo", "link"}) {
        SCOPED_TRACE(name);
        TOutputFile out;
        EXPECT_FALSE(out.OpenAt(dir / name, 0, 1, "t"));
        EXPECT_NE(out.error().find("\"t\""), std::string::npos) << out.error();
    }
    EXPECT_EQ(ReadFile(shared), "hello world\n");
}

TEST(PlacedFile, AnAdoptedFileTakesTheTargetsPlaceAndBits) {
    TempDir dir;
    const std::string target = dir / "target", placed = dir / "placed";
    WriteFile(target, "earlier\n");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    WriteFile(placed, "new\n");
    {
        TOutputFile out;
        ASSERT_TRUE(out.Adopt(target, placed)) << out.error();
        // It was written whole elsewhere: nothing more goes into it.
        EXPECT_FALSE(out.WriteRaw("x", 1));
    }
    // Let go of unless committed: gone, the target as it was.
    EXPECT_EQ(ReadFile(target), "earlier\n");
    EXPECT_FALSE(std::filesystem::exists(placed));
    WriteFile(placed, "new\n");
    TOutputFile out;
    ASSERT_TRUE(out.Adopt(target, placed)) << out.error();
    ASSERT_TRUE(out.Commit()) << out.error();
    EXPECT_EQ(ReadFile(target), "new\n");
    EXPECT_FALSE(std::filesystem::exists(placed));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A link or a FIFO in the placed file's name is no file written there.
    std::filesystem::create_symlink(target, placed);
    TOutputFile linked;
    EXPECT_FALSE(linked.Adopt(target, placed));
    EXPECT_NE(linked.error().find("is not a regular file"), std::string::npos) << linked.error();
    EXPECT_EQ(ReadFile(target), "new\n");
}

TEST(PlacedFile, ATapSeesEveryByteInOrder) {
    TempDir dir;
    WriteFile(dir / "from", "copied bytes\n");
    TOutputFile out;
    std::string seen;
    out.SetTap([&](const char* data, size_t n) { seen.append(data, n); });
    out.SetLineEnd("\n");
    ASSERT_TRUE(out.Open(dir / "t"));
    ASSERT_TRUE(out.WriteLine("a line"));
    ASSERT_TRUE(out.WriteRaw("raw ", 4));
    const int fd = ::open((dir / "from").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(out.CopyFrom(fd, 0, 13));
    ::close(fd);
    ASSERT_TRUE(out.Commit());
    EXPECT_EQ(seen, "a line\nraw copied bytes\n");
    EXPECT_EQ(ReadFile(dir / "t"), seen);
}

} // namespace
