// A list file cut short by another process while it is mapped: reading a
// page it lost raises SIGBUS, which must turn into a failed read with
// `error` set, not the end of the process.
#include "lineindex.h"
#include "linestore/busguard.h"
#include "linestore/linemap.h"
#include "linestore/sysio.h"
#include "tempdir.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessily;
using tessily::test::TempDir;
using tessily::test::TLineIndex;
using tessily::test::WriteFile;

namespace {

constexpr off_t kKept = 65536; // page aligned: what lies below stays readable

// Numbered lines with CR LF, and where each one ends in the file.
struct NumberedList {
    std::vector<std::string> lines;
    std::vector<uint64_t> ends;
    std::string bytes;
    explicit NumberedList(int count) {
        for (int i = 0; i < count; ++i) {
            std::string l = "line-" + std::to_string(1000000 + i).substr(1);
            lines.push_back(l);
            bytes += l;
            ends.push_back(bytes.size());
            bytes += "\r\n";
        }
    }
    int LinesEndingAfter(uint64_t offset) const {
        int n = 0;
        for (uint64_t e : ends)
            n += e > offset ? 1 : 0;
        return n;
    }
    bool OneStraddles(uint64_t offset) const {
        for (size_t i = 0; i < ends.size(); ++i)
            if (ends[i] - lines[i].size() < offset && ends[i] > offset)
                return true;
        return false;
    }
};

void ExpectShrankError(const TLineMapData& d, const std::string& path) {
    EXPECT_NE(d.error.find("\"" + path + "\""), std::string::npos) << d.error;
    EXPECT_NE(d.error.find("shrank"), std::string::npos) << d.error;
}

// Reads every line, in an order that alternates lost and kept lines so that
// a read after a fault is checked too. Returns how many reads failed.
int ReadAllChecking(TLineIndex& d, const NumberedList& list) {
    int failed = 0;
    const uint32_t n = d.lmaprows;
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t i = k % 2 == 0 ? k / 2 : n - 1 - k / 2;
        std::string raw = "stale";
        bool ok = GetLineBytes(i, d, raw);
        if (list.ends[i] <= uint64_t(kKept)) {
            EXPECT_TRUE(ok) << "line " << i;
            EXPECT_EQ(raw, list.lines[i]) << "line " << i;
        } else {
            EXPECT_FALSE(ok) << "line " << i;
            EXPECT_TRUE(raw.empty()) << "line " << i;
            EXPECT_TRUE(GetLine(i, d).empty()) << "line " << i;
            ++failed;
        }
    }
    return failed;
}

TEST(Truncate, LostLinesFailAndKeptLinesStillRead) {
    TempDir dir;
    const NumberedList list(20000);        // 260,000 bytes, four windows
    ASSERT_TRUE(list.OneStraddles(kKept)); // a line cut in two is lost as well
    WriteFile(dir / "list.txt", list.bytes);
    TLineIndex d;
    ASSERT_TRUE(BuildLineMap(dir / "list.txt", d));
    ASSERT_EQ(d.lmaprows, list.lines.size());
    ASSERT_EQ(::truncate((dir / "list.txt").c_str(), kKept), 0);

    EXPECT_EQ(ReadAllChecking(d, list), list.LinesEndingAfter(kKept));
    ExpectShrankError(d, dir / "list.txt");
    FreeLineMap(d);
    EXPECT_EQ(d.h, -1);
}

TEST(Truncate, FaultOnAWorkerThreadIsCaughtThere) {
    TempDir dir;
    const NumberedList list(20000);
    WriteFile(dir / "list.txt", list.bytes);
    TLineIndex d;
    ASSERT_TRUE(BuildLineMap(dir / "list.txt", d));
    ASSERT_EQ(::truncate((dir / "list.txt").c_str(), 0), 0);
    bool ok = true;
    std::string raw;
    std::thread t([&] { ok = GetLineBytes(d.lmaprows - 1, d, raw); });
    t.join();
    EXPECT_FALSE(ok);
    ExpectShrankError(d, dir / "list.txt");
}

// Cuts the file down right after it is mapped, before the index is built.
std::string g_cutPath;
void* MapThenCut(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    void* m = ::mmap(addr, len, prot, flags, fd, off);
    if (::truncate(g_cutPath.c_str(), 4096) != 0)
        ADD_FAILURE() << "truncate failed";
    return m;
}

TEST(Truncate, FileCutWhileTheIndexIsBuilt) {
    TempDir dir;
    const NumberedList list(20000);
    g_cutPath = dir / "list.txt";
    WriteFile(g_cutPath, list.bytes);
    TLineIndex d;
    {
        ScopedSysOverride guard;
        Sys().mmap = &MapThenCut;
        EXPECT_FALSE(BuildLineMap(g_cutPath, d));
    }
    EXPECT_EQ(d.lmaprows, 0u);
    EXPECT_EQ(d.h, -1);
    EXPECT_EQ(d.map, nullptr);
    ExpectShrankError(d, g_cutPath);
    // The record is reusable once the file is whole again.
    WriteFile(g_cutPath, "a\r\nb");
    ASSERT_TRUE(BuildLineMap(g_cutPath, d));
    EXPECT_EQ(d.lmaprows, 2u);
    EXPECT_TRUE(d.error.empty());
}

// The guard catches only its own reads: any other SIGBUS still ends the
// process the way it would have without the guard. Each child starts afresh
// ("threadsafe" death tests run the test again in a new process), so the
// guard is installed there over the handler the child sets up first.
TEST(TruncateDeathTest, UnguardedBusErrorStillKills) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    WriteFile(dir / "list.txt", "a\r\n");
    EXPECT_EXIT(
        {
            std::signal(SIGBUS, SIG_DFL);
            TLineIndex d;
            std::string raw;
            BuildLineMap(dir / "list.txt", d); // installs the handler
            GetLineBytes(0, d, raw);
            std::raise(SIGBUS);
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

// What handled SIGBUS before the guard.
enum class Earlier { Default, Info, Plain };

void EarlierInfo(int, siginfo_t*, void*) {
    ::_exit(42);
}
void EarlierPlain(int) {
    ::_exit(43);
}

void InstallEarlier(Earlier e) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    if (e == Earlier::Info) {
        sa.sa_sigaction = &EarlierInfo;
        sa.sa_flags = SA_SIGINFO;
    } else {
        sa.sa_handler = e == Earlier::Plain ? &EarlierPlain : SIG_DFL;
    }
    ::sigaction(SIGBUS, &sa, nullptr);
}

// A file of two pages mapped by hand (so not registered with the guard),
// then cut to nothing: its first byte faults.
const char* MapThenEmpty(const std::string& path) {
    WriteFile(path, std::string(2 * ::sysconf(_SC_PAGESIZE), 'x'));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    void* m = ::mmap(nullptr, 2 * ::sysconf(_SC_PAGESIZE), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED || ::truncate(path.c_str(), 0) != 0)
        ::_exit(2);
    return static_cast<const char*>(m);
}

void ReadFirstByte(void* p) {
    volatile char c = *static_cast<const volatile char*>(p);
    (void)c;
}

// A fault on a guarded thread, in a mapping nobody registered, is not the
// guard's: it reaches the earlier handler, or kills when there was none.
TEST(TruncateDeathTest, FaultOutsideRegisteredMappingsIsPassedOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        Earlier earlier;
        std::function<bool(int)> ended;
    } cases[] = {
        {"default_kills", Earlier::Default, ::testing::KilledBySignal(SIGBUS)},
        {"siginfo_handler", Earlier::Info, ::testing::ExitedWithCode(42)},
        {"plain_handler", Earlier::Plain, ::testing::ExitedWithCode(43)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EXPECT_EXIT(
            {
                InstallEarlier(c.earlier);
                const char* unregistered = MapThenEmpty(dir / "other.bin");
                GuardedRun(&ReadFirstByte, const_cast<char*>(unregistered));
                ::_exit(0); // swallowed: the wrong outcome
            },
            c.ended, "");
    }
}

// Under the same earlier handler, a registered mapping that shrank is still
// the guard's: the read fails and the process goes on.
TEST(TruncateDeathTest, RegisteredMappingIsStillCaughtOverAnEarlierHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const NumberedList list(20000);
    WriteFile(dir / "list.txt", list.bytes);
    EXPECT_EXIT(
        {
            InstallEarlier(Earlier::Info);
            TLineIndex d;
            std::string raw;
            if (!BuildLineMap(dir / "list.txt", d) ||
                ::truncate((dir / "list.txt").c_str(), 0) != 0)
                ::_exit(1);
            bool ok = GetLineBytes(d.lmaprows - 1, d, raw);
            ::_exit(!ok && d.error.find("shrank") != std::string::npos ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace
