/*
 * Checks that TOutputFile collects lines in a temporary file and lets the target change only on
 * Commit. The order of calls is Open, then WriteLine as often as needed, then Commit; destruction
 * without Commit drops the temporary file. A failed step returns false and leaves its text in
 * error(). Further tests replace system calls through Sys() or use links, pipes and permission
 * bits to see what becomes of an existing target.
 */
#include "outputfile.h"
#include "sysio.h"
#include "tempdir.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessily;
using tessily::test::ReadFile;
using tessily::test::TempDir;
using tessily::test::WriteFile;

namespace {

// WriteLine adds the CR LF itself, so the empty line contributes just those two bytes.
TEST(OutputFile, AppearsOnlyOnCommit) {
    TempDir dir;
    WriteFile(dir / "t", "old");
    TOutputFile out;
    ASSERT_TRUE(out.Open(dir / "t"));
    ASSERT_TRUE(out.WriteLine("one"));
    ASSERT_TRUE(out.WriteLine(""));
    EXPECT_EQ(ReadFile(dir / "t"), "old");
    EXPECT_EQ(dir.List().size(), 2u); // the target and one temporary file
    ASSERT_TRUE(out.Commit());
    EXPECT_EQ(ReadFile(dir / "t"), "one\r\n\r\n");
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
    // 3 << 20 is 3,145,728 bytes. The short lines around it show that the order holds: a buffered
    // "a" must reach the file before the large line does.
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
// Calls 1 and 2 write at most 5 bytes each, and from call 3 on the disk is full. The count is a
// global because a plain function pointer carries no state.
ssize_t ShortThenFull(int fd, const void* b, size_t n) {
    // Short writes must be continued, then the disk fills up.
    if (++g_writes < 3)
        return ::write(fd, b, n > 5 ? 5 : n);
    errno = ENOSPC;
    return -1;
}
int FailingRename(const char*, const char*) {
    errno = EXDEV;
    return -1;
}
// The descriptor is really closed, so the test leaks none; errno is set afterwards because close
// may change it.
int FailingClose(int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
}

TEST(OutputFile, InjectedFaults) {
    struct {
        const char* name;
        void (*install)(SysCalls&);
        const char* reason;
    } cases[] = {
        {"disk_full", [](SysCalls& s) { s.write = &ShortThenFull; }, "No space left"},
        {"rename_fails", [](SysCalls& s) { s.rename = &FailingRename; }, "Invalid cross-device"},
        {"close_fails", [](SysCalls& s) { s.close = &FailingClose; }, "Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "t", "earlier");
        // A count left from an earlier run would skip the short writes and fail at once.
        g_writes = 0;
        // Declared before `out`, so it is destroyed after it: the file object is still cleaned up
        // under the replaced calls.
        ScopedSysOverride guard;
        c.install(Sys());
        TOutputFile out;
        ASSERT_TRUE(out.Open(dir / "t"));
        bool ok = true;
        // 200000 lines of 28 characters plus CR LF make 6,000,000 bytes. The fault may surface in
        // WriteLine or only in Commit, so the loop stops at the first failure and Commit runs only
        // if there was none.
        for (int i = 0; i < 200000 && ok; ++i)
            ok = out.WriteLine("http://example.com/some/path");
        if (ok)
            ok = out.Commit();
        EXPECT_FALSE(ok);
        EXPECT_NE(out.error().find(dir / "t"), std::string::npos) << out.error();
        EXPECT_NE(out.error().find(c.reason), std::string::npos) << out.error();
        EXPECT_EQ(ReadFile(dir / "t"), "earlier");
        // `out` is still alive here, so the failure itself must have removed the temporary file,
        // not the destructor.
        EXPECT_EQ(dir.List(), std::vector<std::string>{"t"});
    }
}

TEST(OutputFile, SymlinkTargetReplacesTheFileAndKeepsTheLink) {
    TempDir dir;
    ::mkdir((dir / "real").c_str(), 0755);
    WriteFile(dir / "real/list.txt", "old");
    // A relative link is resolved from the directory that holds it, here the temporary one, not
    // from the working directory.
    ASSERT_EQ(::symlink("real/list.txt", (dir / "link.txt").c_str()), 0);
    TOutputFile out;
    ASSERT_TRUE(out.Open(dir / "link.txt"));
    out.WriteLine("new");
    ASSERT_TRUE(out.Commit());
    struct stat st;
    // lstat looks at the link itself, where stat would follow it. Renaming onto link.txt rather
    // than onto the file it points to would turn the link into a regular file.
    ASSERT_EQ(::lstat((dir / "link.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(dir / "real/list.txt"), "new\r\n");
}

// Opening a pipe for writing normally blocks until a reader comes, so Open has to refuse it
// beforehand, whether named directly or through a link.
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
    // 07777 strips the file type but keeps the set-id and sticky bits in the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(dir / "t"), "");
}

TEST(OutputFile, NewFileFollowsTheUmask) {
    TempDir dir;
    // The umask belongs to the whole process, so it is put back before the checks. With 022, a new
    // file gets 0666 & ~022 = 0644.
    mode_t old = ::umask(022);
    TOutputFile out;
    ASSERT_TRUE(out.Open(dir / "n"));
    ASSERT_TRUE(out.Commit());
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat((dir / "n").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

} // namespace
