/*
 * Runs the duplicate-removal worker on lists in a temporary folder and checks the target's bytes,
 * the reported phases and the failure messages. The parameterised tests go through RunDedup, which
 * sets up a worker for the mode under test, runs it to its end and returns the outcome; the test
 * then reads the target back from disk. Two helpers search for lines with awkward hashes, so those
 * tests depend on the exact hash steps. The out-of-memory test drives a worker directly in a child
 * process, because its address space limit must not reach the other tests.
 */
#include "dedup/worker.h"
#include "dedupmodes.h"
#include "keys/hash.h"
#include "linestore/textcodec.h"
#include "runworker.h"
#include "tempdir.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

using namespace tessily;
using tessily::test::CrLfLines;
using tessily::test::Exists;
using tessily::test::ReadFile;
using tessily::test::TempDir;
using tessily::test::WriteFile;

namespace {

struct RunResult {
    bool failed;
    std::string message;
    std::vector<int32_t> phases;
};

// The status handler fills r by reference while RunWorker is running, so phases is complete only
// once that call has returned.
RunResult RunDedup(const std::string& src, const std::string& dst, bool urls,
                   const tessily::test::DedupMode& mode) {
    RunResult r;
    TWorker<TRemDupThread> w;
    tessily::test::Apply(mode, w);
    w.options.removeurls = urls;
    w.options.src = src;
    w.options.dst = dst;
    // Calls are expected on the main thread, which is why the vector can grow without a lock.
    w.onstatus = [&](int32_t s) {
        EXPECT_TRUE(IsMainThread());
        r.phases.push_back(s);
    };
    auto res = tessily::test::RunWorker(w);
    r.failed = res.failed;
    r.message = res.message;
    return r;
}

// A successful run reports these phases once each and in this order, even for an empty source; a
// failed one ends with kStatusFailed instead.
const std::vector<int32_t> kAllPhases{1, 2, 3, 4, 5};

// Every test of this suite runs in memory and through temporary partitions.
class DedupPaths : public ::testing::TestWithParam<tessily::test::DedupMode> {};

TEST_P(DedupPaths, ExactOutputBytes) {
    struct {
        const char* name;
        bool urls;
        std::string in;
        // Every line ends in CR LF here, even if the source's last line did not. A one-character
        // line hashes to its own byte, so "y\r\nx" comes out as x (0x78), then y (0x79); an empty
        // line hashes to 0 and comes first.
        std::string out;
    } cases[] = {
        {"urls_x_y_x", true, "x\r\ny\r\nx\r\n", "x\r\ny\r\n"},
        {"last_line_unterminated", true, "y\r\nx", "x\r\ny\r\n"},
        {"empty_lines_collapse", true, "\r\n\r\nb\r\n", "\r\nb\r\n"},
        // Order is by hash: "a" 0x61 < "b" 0x62 < "abc" 0xF355C740.
        {"hash_order", true, "abc\r\nb\r\na\r\nb\r\n", "a\r\nb\r\nabc\r\n"},
        {"high_bytes_kept", true, "\xE9\r\n\x81\r\n\xE9\r\n", "\x81\r\n\xE9\r\n"},
        {"domains_one_host", false, "a://k/1\r\na://k/2\r\n", "a://k/1\r\n"},
        {"domains_case_matters", false, "a://B.c/x\r\na://b.c/y\r\n", "a://B.c/x\r\na://b.c/y\r\n"},
        {"slash_lines_share_empty_key", false, "/a\r\n/b\r\n", "/a\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "src.txt", c.in);
        RunResult r = RunDedup(dir / "src.txt", dir / "dst.txt", c.urls, GetParam());
        EXPECT_FALSE(r.failed) << r.message;
        EXPECT_EQ(r.phases, kAllPhases);
        std::string got = ReadFile(dir / "dst.txt");
        if (std::string(c.name) == "domains_case_matters") {
            // Two keys: both lines, in the order of their hashes.
            auto lines = CrLfLines(got);
            std::sort(lines.begin(), lines.end());
            EXPECT_EQ(lines, (std::vector<std::string>{"a://B.c/x", "a://b.c/y"}));
        } else {
            EXPECT_EQ(got, c.out);
        }
        // The run must leave a source that is not also its target unchanged.
        EXPECT_EQ(ReadFile(dir / "src.txt"), c.in);
    }
}

TEST_P(DedupPaths, DomainModeKeepsOneLineOfEachHost) {
    TempDir dir;
    WriteFile(dir / "s", "a://h/1\r\na://h/2\r\na://k/1\r\n");
    RunResult r = RunDedup(dir / "s", dir / "d", false, GetParam());
    ASSERT_FALSE(r.failed) << r.message;
    auto lines = CrLfLines(ReadFile(dir / "d"));
    // Stops here on a wrong count, since lines[0] and lines[1] are read below.
    ASSERT_EQ(lines.size(), 2u);
    std::set<std::string> got(lines.begin(), lines.end());
    EXPECT_TRUE(got.count("a://k/1"));
    // Either line of host h may survive, but not both; the test does not fix which.
    EXPECT_TRUE(got.count("a://h/1") + got.count("a://h/2") == 1);
    // Ascending hash order of the keys.
    EXPECT_LT(HashText(ExtractDomain(DecodeAnsi(lines[0]))),
              HashText(ExtractDomain(DecodeAnsi(lines[1]))));
}

// A URL whose hash is 0xFFFFFFFF. The multiplier is odd, so each step of
// the hash can be undone: three-letter suffixes are worked back from the
// wanted value, and a prefix whose hash meets one of them in all but the
// low byte is completed by one more character.
std::string LineWithAllOnesHash() {
    // Must equal the multiplier used by HashAnsi; if the two differ, the caller's check of the
    // finished line's hash fails.
    const uint32_t m = 0x811C9DC5u;
    uint32_t inv = m;
    // Finds the inverse of m modulo 2^32 by Newton's method. An odd number squared is 1 modulo 8,
    // so inv = m starts with 3 correct bits, and each step doubles them: 6, 12, 24, 48. Four steps
    // already cover 32 bits.
    for (int i = 0; i < 5; ++i)
        inv *= 2 - m * inv;
    // Keyed by the upper 24 bits of the hash needed before the suffix; the value holds the full
    // hash and the suffix. Where two suffixes share a key, emplace keeps the first.
    std::unordered_map<uint32_t, std::pair<uint32_t, std::string>> back;
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b)
            for (char c = 'a'; c <= 'z'; ++c) {
                // Value before a, b, c were folded in.
                uint32_t v =
                    (((0xFFFFFFFFu ^ uint32_t(c)) * inv ^ uint32_t(b)) * inv ^ uint32_t(a)) * inv;
                back.emplace(v >> 8, std::make_pair(v, std::string{a, b, c}));
            }
    for (int n = 0; n < 1000000; ++n) {
        std::string prefix = "http://h" + std::to_string(n) + ".example/";
        // Folding in one more character gives hm ^ c, which changes only the low 8 bits. The upper
        // 24 must therefore match already. With 17,576 suffixes and 26 letters allowed out of 256
        // byte values, roughly one prefix in 9,400 works.
        uint32_t hm = HashAnsi(prefix) * m;
        auto it = back.find(hm >> 8);
        if (it == back.end())
            continue;
        // The upper bits are equal and cancel out, leaving a value below 256; only a lowercase
        // letter is accepted, so the line stays a plain URL.
        uint32_t c0 = hm ^ it->second.first;
        if (c0 >= 'a' && c0 <= 'z')
            return prefix + static_cast<char>(c0) + it->second.second;
    }
    // An empty result means the search failed, and callers must check for it.
    return "";
}

TEST_P(DedupPaths, LineWithAllOnesHashIsWrittenOnce) {
    std::string line = LineWithAllOnesHash();
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(HashAnsi(line), 0xFFFFFFFFu);
    TempDir dir;
    // The line has the largest possible hash, so it belongs after "a" (0x61), and its two copies
    // must still collapse into one.
    WriteFile(dir / "s", "a\r\n" + line + "\r\n" + line + "\r\n");
    RunResult r = RunDedup(dir / "s", dir / "d", true, GetParam());
    ASSERT_FALSE(r.failed);
    EXPECT_EQ(ReadFile(dir / "d"), "a\r\n" + line + "\r\n");
}

// Two different URLs with the same 32-bit hash are both kept.
TEST_P(DedupPaths, CollidingKeysAreBothWritten) {
    std::unordered_map<uint32_t, std::string> seen;
    std::string a, b;
    // If hashes spread evenly over 32 bits, a first repeat is likely after some 82,000 URLs, so
    // the bound leaves ample room.
    for (int i = 0; i < 2000000 && a.empty(); ++i) {
        std::string url = "http://h" + std::to_string(i) + ".example/";
        auto [it, fresh] = seen.emplace(HashAnsi(url), url);
        if (!fresh) {
            a = it->second;
            b = url;
        }
    }
    ASSERT_FALSE(a.empty()) << "no colliding pair found";
    ASSERT_NE(a, b);
    ASSERT_EQ(HashAnsi(a), HashAnsi(b));
    seen.clear();

    TempDir dir;
    // The pair collides in domain mode too: both keys lose the same final slash, and as the
    // multiplier is odd, undoing that last step leaves equal hashes.
    for (bool urls : {true, false}) {
        SCOPED_TRACE(urls);
        // Each key appears twice: the copies collapse, the keys do not.
        WriteFile(dir / "s", a + "\r\n" + b + "\r\n" + b + "\r\n" + a + "\r\n");
        RunResult r = RunDedup(dir / "s", dir / "d", urls, GetParam());
        ASSERT_FALSE(r.failed) << r.message;
        auto lines = CrLfLines(ReadFile(dir / "d"));
        // Keys with equal hashes have no fixed order between them, so both sides are sorted before
        // comparing.
        std::sort(lines.begin(), lines.end());
        std::vector<std::string> want{a, b};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(lines, want);
    }
}

TEST_P(DedupPaths, Utf8SourceIsDecodedAndWrittenAsAnsi) {
    TempDir dir;
    // e-acute twice, once as UTF-8 and a character 1252 lacks (becomes '?').
    WriteFile(dir / "s", "\xEF\xBB\xBF\xC3\xA9\r\n\xC3\xA9\r\n\xC4\x80\r\n?\r\n");
    RunResult r = RunDedup(dir / "s", dir / "d", true, GetParam());
    ASSERT_FALSE(r.failed);
    // U+0100 round-trips to "?", the same key as the literal "?" line.
    auto lines = CrLfLines(ReadFile(dir / "d"));
    std::sort(lines.begin(), lines.end());
    // Four lines become two. The byte order mark must not count as part of the first line, or the
    // two e-acute lines would have different keys.
    EXPECT_EQ(lines, (std::vector<std::string>{"?", "\xE9"}));
}

TEST_P(DedupPaths, EmptySourceGivesEmptyTargetAndDone) {
    TempDir dir;
    WriteFile(dir / "s", "");
    WriteFile(dir / "d", "old content");
    RunResult r = RunDedup(dir / "s", dir / "d", true, GetParam());
    EXPECT_FALSE(r.failed) << r.message;
    EXPECT_EQ(r.phases, kAllPhases);
    EXPECT_TRUE(Exists(dir / "d"));
    EXPECT_EQ(ReadFile(dir / "d"), "");
}

TEST_P(DedupPaths, TargetIsItsOwnSource) {
    TempDir dir;
    WriteFile(dir / "s", "x\r\ny\r\nx\r\ny");
    RunResult r = RunDedup(dir / "s", dir / "s", true, GetParam());
    ASSERT_FALSE(r.failed) << r.message;
    // The unterminated y at the end equals the earlier one, so it is dropped.
    EXPECT_EQ(ReadFile(dir / "s"), "x\r\ny\r\n");
    EXPECT_EQ(dir.List(), std::vector<std::string>{"s"});
}

TEST_P(DedupPaths, FailuresAreReportedAndLeaveTheTargetAlone) {
    struct {
        const char* name;
        bool makeSource;
        const char* dst; // relative to the temp dir
        const char* reason;
    } cases[] = {
        {"missing_source", false, "d", "No such file"},
        {"target_folder_missing", true, "no/such/dir/d", "No such file"},
        {"target_is_a_folder", true, "sub", "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::mkdir((dir / "sub").c_str(), 0755);
        if (c.makeSource)
            WriteFile(dir / "s", "a\r\nb\r\n");
        // In the first case this file is the target itself; in the others it is a neighbour that
        // must survive as well.
        WriteFile(dir / "d", "earlier target");
        RunResult r = RunDedup(dir / "s", dir / c.dst, true, GetParam());
        EXPECT_TRUE(r.failed);
        EXPECT_NE(r.message.find(c.reason), std::string::npos) << r.message;
        EXPECT_FALSE(r.phases.empty());
        EXPECT_EQ(r.phases.back(), kStatusFailed);
        EXPECT_EQ(ReadFile(dir / "d"), "earlier target");
        // The exact listing also shows that a failed run leaves no temporary files behind.
        auto names = dir.List();
        EXPECT_EQ(names, (c.makeSource ? std::vector<std::string>{"d", "s", "sub"}
                                       : std::vector<std::string>{"d", "sub"}));
    }
}

TEST_P(DedupPaths, BothModesOnALargerListMatchAReference) {
    TempDir dir;
    std::string src;
    std::set<std::string> urls, hosts;
    // A fixed seed gives the same list on every run. About 71 lines share each host, while whole
    // URLs repeat rarely, some 45 times among 28 million possible ones.
    std::mt19937 rng(99);
    for (int i = 0; i < 50000; ++i) {
        std::string host = "http://host" + std::to_string(rng() % 700) + ".example";
        std::string url = host + "/p" + std::to_string(rng() % 40000);
        src += url + "\r\n";
        urls.insert(url);
        hosts.insert(host);
    }
    WriteFile(dir / "s", src);
    for (bool mode : {true, false}) {
        SCOPED_TRACE(mode);
        RunResult r = RunDedup(dir / "s", dir / "d", mode, GetParam());
        ASSERT_FALSE(r.failed);
        auto lines = CrLfLines(ReadFile(dir / "d"));
        std::vector<uint32_t> hashes;
        std::set<std::string> keys;
        for (const auto& l : lines) {
            std::string key = mode ? l : l.substr(0, DomainLength(std::string_view(l)));
            EXPECT_TRUE(keys.insert(key).second) << "duplicate key " << key;
            hashes.push_back(HashAnsi(key));
        }
        // Equal neighbours pass as sorted, so colliding hashes do no harm here; duplicates are
        // caught by the insert above.
        EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
        EXPECT_EQ(keys, mode ? urls : hosts);
    }
}

TEST(Dedup, OutOfMemoryEndsAsFailed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer shadow memory does not fit under RLIMIT_AS";
#endif
    // A child process with little address space: 2 million short lines need
    // 32 MB of index and hash list, more than the limit leaves.
    TempDir dir;
    std::string src;
    for (int i = 0; i < 2000000; ++i)
        src += "a\r\n";
    WriteFile(dir / "s", src);
    WriteFile(dir / "d", "keep");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The first field of statm is the process's total size in pages. The limit is set 26 MiB
        // above that, because address space inherited from the parent counts towards it.
        unsigned long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%lu", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        // Room for the thread's stack, the mapped source and the output
        // buffer, not for the index.
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max =
            pages * static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) + (26u << 20);
        ::setrlimit(RLIMIT_AS, &lim);
        TWorker<TRemDupThread> w;
        w.options.src = dir / "s";
        w.options.dst = dir / "d";
        w.Start();
        w.WaitFor();
        std::fprintf(stderr, "child: %s\n", w.FailMessage().c_str());
        // The verdict travels as the exit code. Leaving through _exit skips destructors, so the
        // child does not clean up the folder the parent still checks.
        bool ok = w.Failed() && w.FailMessage().find("out of memory") != std::string::npos;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // False if a signal ended the child, as when an uncaught exception aborts it.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(dir / "d"), "keep");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"d", "s"}));
}

INSTANTIATE_TEST_SUITE_P(Paths, DedupPaths, ::testing::ValuesIn(tessily::test::kDedupModes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
