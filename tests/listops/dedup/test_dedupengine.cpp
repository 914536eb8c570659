// The phases of duplicate removal one at a time: the parallel hash of many
// keys, the partitioned sort, the duplicate test, and the whole run on
// every number of threads.
#include "dedup/worker.h"
#include "dedupmodes.h"
#include "keyed/entrykey.h"
#include "keyed/hashorder.h"
#include "keyed/remove.h"
#include "keyed/scan.h"
#include "keyed/sort.h"
#include "keys/hash.h"
#include "linestore/sysio.h"
#include "run/parallel.h"
#include "runworker.h"
#include "sysfaults.h"
#include "tempdir.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

TEST(HashAnsiKeys, EveryKeyHashesAsOnItsOwn) {
    std::mt19937 rng(5);
    for (size_t count : {0u, 1u, 3u, 4u, 5u, 9u, 32u}) {
        std::vector<std::string> keys(count);
        for (auto& k : keys) {
            // Empty keys, short ones and long ones, every byte value.
            k.resize(rng() % 4 == 0 ? 0 : rng() % 150);
            for (auto& ch : k)
                ch = static_cast<char>(rng());
        }
        std::vector<const char*> ptrs;
        std::vector<size_t> lengths;
        for (const auto& k : keys) {
            ptrs.push_back(k.data());
            lengths.push_back(k.size());
        }
        std::vector<uint32_t> hashes(count, 0xDEADBEEF), checks(count, 0xDEADBEEF);
        HashAnsiKeys(ptrs.data(), lengths.data(), count, hashes.data());
        CheckHashKeys(ptrs.data(), lengths.data(), count, checks.data());
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(hashes[i], HashAnsi(keys[i])) << "key " << i << " of " << count;
            EXPECT_EQ(checks[i], CheckHash(keys[i].data(), keys[i].size()))
                << "check of key " << i << " of " << count;
        }
    }
}

std::vector<TDupEntry> RandomEntries(size_t n, uint32_t distinct, std::mt19937& rng) {
    std::vector<TDupEntry> v(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t h = distinct == 0 ? static_cast<uint32_t>(rng())
                                   : static_cast<uint32_t>(rng() % distinct) * 0x9E3779B1u;
        v[i] = TDupEntry{h, static_cast<uint32_t>(rng()), i};
    }
    return v;
}

TEST(SortByHash, SortsEveryShapeOfListAndKeepsEveryEntry) {
    struct {
        const char* name;
        size_t n;
        uint32_t distinct; // 0: any hash
    } cases[] = {
        {"empty", 0, 0},           {"one", 1, 0},
        {"small", 47, 0},          {"cut_once", 5000, 0},
        {"many", 300000, 0},       {"all_one_hash", 20000, 1},
        {"few_hashes", 100000, 7}, {"many_repeats", 200000, 5000},
    };
    // Each list as it comes, and handed over already grouped by its top two
    // hash bits (as a reduce reads its maps' entries), for 2 and 4 cores,
    // whose first pass cuts by one bit and by two.
    const struct {
        const char* name;
        unsigned threads;
        bool grouped;
    } ways[] = {
        {"as it comes", 2, false}, {"grouped, 2 cores", 2, true}, {"grouped, 4 cores", 4, true}};
    std::mt19937 rng(11);
    for (const auto& c : cases)
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(c.name) + ", " + way.name);
            std::vector<TDupEntry> v = RandomEntries(c.n, c.distinct, rng);
            THashGroups groups;
            if (way.grouped) {
                std::stable_sort(v.begin(), v.end(),
                                 [](auto& a, auto& b) { return (a.hash >> 30) < (b.hash >> 30); });
                groups.bits = 2;
                for (unsigned g = 0; g < 4; ++g)
                    groups.ends[g] = static_cast<uint64_t>(
                        std::partition_point(v.begin(), v.end(),
                                             [&](auto& e) { return (e.hash >> 30) <= g; }) -
                        v.begin());
            }
            std::vector<TDupEntry> before = v;
            std::sort(before.begin(), before.end(), [](auto& a, auto& b) { return a.pos < b.pos; });
            THashPartitions parts = SortByHash(v.data(), v.size(), way.threads, kHashBits,
                                               way.grouped ? &groups : nullptr);
            EXPECT_TRUE(std::is_sorted(v.begin(), v.end(),
                                       [](auto& a, auto& b) { return a.hash < b.hash; }));
            // Partitions tile the list in hash order.
            ASSERT_EQ(parts.count(), size_t{1} << parts.bits);
            EXPECT_EQ(parts.bounds.front(), 0u);
            EXPECT_EQ(parts.bounds.back(), c.n);
            for (size_t p = 0; p < parts.count(); ++p)
                for (uint64_t i = parts.bounds[p]; i < parts.bounds[p + 1]; ++i)
                    ASSERT_EQ(parts.bits == 0 ? 0 : v[i].hash >> (32 - parts.bits), p);
            // The same entries, moved whole.
            auto byPos = [](auto& a, auto& b) { return a.pos < b.pos; };
            std::sort(v.begin(), v.end(), byPos);
            for (size_t i = 0; i < c.n; ++i)
                ASSERT_TRUE(v[i].hash == before[i].hash && v[i].check == before[i].check &&
                            v[i].pos == before[i].pos);
        }
}

TEST(ParallelFor, RunsEveryTaskOnceAndPassesOnAFailure) {
    for (unsigned threads : {1u, 2u, 5u}) {
        std::vector<std::atomic<int>> runs(1000);
        ParallelFor(runs.size(), threads, [&](size_t i, unsigned slot) {
            EXPECT_LT(slot, threads);
            ++runs[i];
        });
        for (auto& r : runs)
            EXPECT_EQ(r.load(), 1);
        EXPECT_THROW(ParallelFor(100, threads,
                                 [](size_t i, unsigned) {
                                     if (i == 17)
                                         throw std::runtime_error("task failed");
                                 }),
                     std::runtime_error);
    }
}

// A list of lines whose keys are given and whose entries are made by hand:
// the duplicate test must go by the text whenever the hashes say "maybe".
struct HandMade {
    TempDir dir;
    TLineMapData lm;
    std::vector<TDupEntry> entries;

    explicit HandMade(const std::vector<std::string>& lines) {
        std::string bytes;
        for (const auto& l : lines) {
            entries.push_back(TDupEntry{0, 0, PackPos(bytes.size(), l.size())});
            bytes += l + "\r\n";
        }
        WriteFile(dir / "s", bytes);
        EXPECT_TRUE(MapLineFile(dir / "s", lm));
    }

    // The lines kept, in the order they stand.
    std::vector<std::string> Keep(const TKeySpec& keySpec) {
        THashPartitions parts;
        parts.bounds = {0, entries.size()};
        TKept kept;
        EXPECT_TRUE(RemoveDuplicates(lm, keySpec, entries.data(), parts, 2, kept));
        std::vector<std::string> out;
        for (uint64_t i = 0; i < kept.count[0]; ++i) {
            const TDupEntry& e = entries[i];
            out.emplace_back(lm.map + EntryStart(e), EntryLengthField(e));
        }
        return out;
    }
};

TEST(RemoveDuplicates, EqualHashesOfDifferentKeysAreAllKept) {
    // Every entry claims one hash and one check: only the text tells.
    HandMade m({"http://a/1", "http://b/1", "http://a/1", "http://c/1", "http://b/1"});
    for (auto& e : m.entries)
        e.hash = 7, e.check = 9;
    EXPECT_EQ(m.Keep(TKeySpec{}),
              (std::vector<std::string>{"http://a/1", "http://b/1", "http://c/1"}));
}

TEST(RemoveDuplicates, KeepsTheFirstLineOfEachKeyInFileOrder) {
    HandMade m({"http://h/3", "http://k/1", "http://h/1", "http://h/2", "http://k/0"});
    for (size_t i = 0; i < m.entries.size(); ++i) {
        std::string line(m.lm.map + EntryStart(m.entries[i]), EntryLengthField(m.entries[i]));
        std::string key = line.substr(0, DomainLength(std::string_view(line)));
        m.entries[i].hash = HashAnsi(key);
        m.entries[i].check = CheckHash(key.data(), key.size());
    }
    // Sorted by hash the way the sort leaves them: file order is not kept.
    std::reverse(m.entries.begin(), m.entries.end());
    std::stable_sort(m.entries.begin(), m.entries.end(),
                     [](auto& a, auto& b) { return a.hash < b.hash; });
    auto kept = m.Keep(TKeySpec{TKeyKind::kDomain});
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"http://h/3", "http://k/1"}));
}

// Keys built from the line are compared as built: lines whose bytes differ
// share a key, and lines whose bytes share a prefix do not.
TEST(RemoveDuplicates, BuiltKeysAreComparedAsBuilt) {
    struct Case {
        const char* what;
        TKeySpec keySpec;
        std::vector<std::string> lines, kept;
    } cases[] = {
        {"normal form",
         {TKeyKind::kLine, true, false},
         {"HTTP://a/x", "http://b/x", "http://a/./x", "http://B:80/x", "http://a/x?"},
         {"HTTP://a/x", "http://b/x", "http://a/x?"}},
        {"fragment dropped",
         {TKeyKind::kLine, false, true},
         {"http://a/x#1", "http://a/x", "http://a/x#2", "x#1", "x#2"},
         {"http://a/x#1", "x#1", "x#2"}},
        {"host",
         {TKeyKind::kHost},
         {"http://a.example.com/1", "https://A.example.com:8/2", "http://example.com/"},
         {"http://a.example.com/1", "http://example.com/"}},
        // A line that is a bare host name stands for that host.
        {"site",
         {TKeyKind::kSite},
         {"http://a.example.com/1", "http://b.example.com/2", "example.org", "http://example.org/",
          "not a host"},
         {"http://a.example.com/1", "example.org", "not a host"}},
        {"origin",
         {TKeyKind::kOrigin},
         {"HTTP://A.example.com:80/1", "http://a.example.com?2", "https://a.example.com/",
          "a.example.com"},
         {"HTTP://A.example.com:80/1", "https://a.example.com/", "a.example.com"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every entry claims one hash and one check: only the keys tell.
        HandMade m(c.lines);
        for (auto& e : m.entries)
            e.hash = 7, e.check = 9;
        EXPECT_EQ(m.Keep(c.keySpec), c.kept);
    }
}

std::string RunDedup(const std::string& src, const std::string& dst, bool urls, unsigned threads,
                     const DedupMode& mode = kDedupModes[0], const TKeySpec& key = {}) {
    TWorker<TRemDupThread> w;
    Apply(mode, w);
    w.options.src = src;
    w.options.dst = dst;
    w.options.removeurls = urls;
    w.options.key = key;
    w.options.threads = threads;
    WorkerResult r = RunWorker(w);
    EXPECT_FALSE(r.failed) << r.message;
    return ReadFile(dst);
}

// The whole runs below go in memory and through temporary partitions.
class DedupEngine : public ::testing::TestWithParam<DedupMode> {};

TEST_P(DedupEngine, SameBytesOnEveryNumberOfThreadsAndEveryRun) {
    TempDir dir;
    std::mt19937 rng(3);
    std::string src;
    for (int i = 0; i < 60000; ++i)
        src += "http://h" + std::to_string(rng() % 900) + ".example/p" +
               std::to_string(rng() % 30000) + "\r\n";
    WriteFile(dir / "s", src);
    // A cap of 64 KiB still cuts these 60000 entries into some fifteen
    // partitions; the few-entry cap of the small tables would make
    // thousands, which the sanitizer builds take minutes over.
    DedupMode mode = GetParam();
    if (mode.memoryCap != 0)
        mode.memoryCap = 64 << 10;
    for (bool urls : {true, false}) {
        SCOPED_TRACE(urls ? "urls" : "domains");
        // In memory on one thread is the reference for every way and count.
        const std::string one = RunDedup(dir / "s", dir / "d", urls, 1);
        EXPECT_FALSE(one.empty());
        for (unsigned threads : {1u, 2u, 3u, 8u})
            EXPECT_EQ(RunDedup(dir / "s", dir / "d", urls, threads, mode), one)
                << threads << " threads";
    }
}

// Lines of many MiB: longer than a gathering buffer, and longer than the
// length an entry holds, so their end is found again from their start.
TEST_P(DedupEngine, VeryLongLinesAreWrittenWhole) {
    TempDir dir;
    std::string a(5u << 20, 'a'), b(17u << 20, 'b'), c(17u << 20, 'b');
    a[100] = '1';
    c.back() = 'c'; // equal to b but for its last byte
    const std::vector<std::string> lines{a, "x", b, a, c, "x", b};
    std::string src;
    for (const auto& l : lines)
        src += l + "\r\n";
    src.pop_back(); // the last line ends in a lone CR
    WriteFile(dir / "s", src);
    std::multiset<std::string> want{a, "x", b, c};
    for (unsigned threads : {1u, 2u}) {
        auto out = CrLfLines(RunDedup(dir / "s", dir / "d", true, threads, GetParam()));
        EXPECT_EQ(std::multiset<std::string>(out.begin(), out.end()), want);
    }
}

// Share of the pages of [p, p + bytes) that are in memory.
double ResidentShare(const void* p, size_t bytes) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const size_t pages = (reinterpret_cast<uintptr_t>(p) + bytes - from + page - 1) / page;
    std::vector<unsigned char> in(pages);
    if (::mincore(reinterpret_cast<void*>(from), pages * page, in.data()) != 0)
        return -1;
    return static_cast<double>(std::count_if(in.begin(), in.end(), [](auto c) { return c & 1; })) /
           static_cast<double>(pages);
}

// Written in hash order, the entries are of no further use: with hand-back
// their memory goes back as the ranges go out, and the output is the same.
TEST(WriteKept, HandsBackTheEntriesOfWrittenRangesAndWritesTheSameBytes) {
    TempDir dir;
    std::string src;
    for (int i = 0; i < 600000; ++i) {
        const int k = i % 450000; // the last 150000 lines repeat earlier ones
        src += "http://h" + std::to_string(k % 7000) + ".example/p/" + std::to_string(k) + "\r\n";
    }
    WriteFile(dir / "s", src);
    std::string written[2];
    double resident[2];
    for (bool handBack : {false, true}) {
        SCOPED_TRACE(handBack ? "handed back" : "kept");
        TLineMapData lm;
        ASSERT_TRUE(MapLineFile(dir / "s", lm)) << lm.error;
        std::vector<TScanRange> ranges;
        uint64_t lines = 0;
        ASSERT_TRUE(CountLines(lm, 2, kHashRangeBytes, ranges, lines));
        GrowArray<TDupEntry> entries;
        entries.resize(lines);
        ASSERT_TRUE(HashRanges(lm, TKeySpec{}, 2, ranges.data(), ranges.size(), entries.data()));
        const THashPartitions parts = SortByHash(entries.data(), entries.size(), 2);
        TKept kept;
        ASSERT_TRUE(RemoveDuplicates(lm, TKeySpec{}, entries.data(), parts, 2, kept));
        // Several ranges, and entries over several 2 MiB units.
        ASSERT_GT(entries.size() * sizeof(TDupEntry), 8u << 20);
        TOutputFile out;
        ASSERT_TRUE(out.Open(dir / "d"));
        std::string error;
        ASSERT_TRUE(WriteKept(lm, entries.data(), parts, kept, 2, out, error, handBack)) << error;
        ASSERT_TRUE(out.Commit()) << out.error();
        resident[handBack] = ResidentShare(entries.data(), entries.size() * sizeof(TDupEntry));
        written[handBack] = ReadFile(dir / "d");
        FreeLineMap(lm);
    }
    EXPECT_EQ(written[true], written[false]);
    EXPECT_EQ(CrLfLines(written[true]).size(), 450000u);
    EXPECT_GT(resident[false], 0.9);
    // All but the parts of 2 MiB units at either end.
    EXPECT_LT(resident[true], 0.5);
}

// Ranges are written in turn by whichever core gathered them: a full disk
// on any of them fails the run and leaves the earlier target as it was.
TEST(Dedup, FullDiskWhileRangesAreWrittenFailsTheRun) {
    TempDir dir;
    std::string src;
    for (int i = 0; i < 200000; ++i)
        src += "http://h" + std::to_string(i % 5000) + ".example/page/" +
               std::to_string(i % 150000) + "\r\n";
    WriteFile(dir / "s", src);
    ASSERT_GT(RunDedup(dir / "s", dir / "d", true, 2).size(), 4u << 20); // several ranges
    WriteFile(dir / "d", "earlier");
    TWorker<TRemDupThread> w;
    w.options.src = dir / "s";
    w.options.dst = dir / "d";
    WorkerResult r;
    {
        ScopedSysOverride restore;
        FullDisk(Sys());
        r = RunWorker(w);
    }
    EXPECT_TRUE(r.failed);
    EXPECT_NE(r.message.find(Quoted(dir / "d") + ": No space left on device"), std::string::npos)
        << r.message;
    EXPECT_EQ(ReadFile(dir / "d"), "earlier");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"d", "s"}));
}

TEST_P(DedupEngine, DomainModeKeepsTheFirstUrlOfEachDomain) {
    TempDir dir;
    std::mt19937 rng(8);
    std::string src;
    std::map<std::string, std::string> first; // domain -> its first URL
    for (int i = 0; i < 20000; ++i) {
        std::string host = "https://s" + std::to_string(rng() % 300) + ".example";
        std::string url = host + "/" + std::to_string(i);
        first.emplace(host, url);
        src += url + "\r\n";
    }
    WriteFile(dir / "s", src);
    auto lines = CrLfLines(RunDedup(dir / "s", dir / "d", false, 2, GetParam()));
    ASSERT_EQ(lines.size(), first.size());
    for (const auto& l : lines)
        EXPECT_EQ(first.at(l.substr(0, DomainLength(std::string_view(l)))), l);
}

// The whole run with the keys that are built from the line: the first line
// of each key, in file order, on any number of threads.
TEST_P(DedupEngine, UrlKeysKeepTheFirstLineOfEachKey) {
    TempDir dir;
    std::mt19937 rng(12);
    const char* const schemes[] = {"http://", "https://", "HTTP://"};
    const char* const hosts[] = {
        "www.example.co.uk", "shop.example.co.uk", "Example.com", "example.com.",
        "m\xFCnchen.de",     "xn--mnchen-3ya.de",  "[::1]",       "[0::1]:8080",
        "10.0.0.1"};
    const char* const paths[] = {"", "/", "/a/./b", "/a/b", "/%7Ex", "/~x", "/q?x=1", "/q?x=1#f"};
    std::vector<std::string> lines;
    std::string src;
    for (int i = 0; i < 30000; ++i) {
        std::string line =
            rng() % 50 == 0 ? "not a url " + std::to_string(rng() % 20)
                            : std::string(schemes[rng() % 3]) + hosts[rng() % 9] + paths[rng() % 8];
        lines.push_back(line);
        src += line + "\r\n";
    }
    WriteFile(dir / "s", src);
    for (const TKeySpec& keySpec :
         {TKeySpec{TKeyKind::kLine, true, false}, TKeySpec{TKeyKind::kLine, true, true},
          TKeySpec{TKeyKind::kLine, false, true}, TKeySpec{TKeyKind::kHost},
          TKeySpec{TKeyKind::kSite}}) {
        SCOPED_TRACE(std::string(KeyKindName(keySpec.kind)) + (keySpec.normalize ? " normal" : "") +
                     (keySpec.ignorefragment ? " no fragment" : ""));
        std::map<std::string, std::string> first; // key -> its first line
        std::string buf;
        for (const std::string& l : lines)
            first.emplace(std::string(MakeKey(keySpec, l, buf)), l);
        std::multiset<std::string> want;
        for (const auto& [key, line] : first)
            want.insert(line);
        const std::string one = RunDedup(dir / "s", dir / "d", true, 1, kDedupModes[0], keySpec);
        const auto got = CrLfLines(one);
        EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want);
        for (unsigned threads : {2u, 3u})
            EXPECT_EQ(RunDedup(dir / "s", dir / "d", true, threads, GetParam(), keySpec), one);
    }
    // The window's switch still means the domain, whatever the key says.
    const auto origins =
        CrLfLines(RunDedup(dir / "s", dir / "d", false, 2, GetParam(), {TKeyKind::kSite}));
    std::set<std::string> distinct;
    for (const std::string& l : lines)
        distinct.insert(l.substr(0, DomainLength(std::string_view(l))));
    EXPECT_EQ(origins.size(), distinct.size());
}

// A source in UTF-8 is taken through the ANSI code page before its key is
// built, as its lines are written.
TEST_P(DedupEngine, UrlKeysOfAUtf8Source) {
    TempDir dir;
    WriteFile(dir / "s", "\xEF\xBB\xBFhttp://M\xC3\x9Cnchen.de/a\r\nhttps://xn--mnchen-3ya.de/b\r\n"
                         "http://other.de/\r\n");
    const auto lines =
        CrLfLines(RunDedup(dir / "s", dir / "d", true, 2, GetParam(), {TKeyKind::kHost}));
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
              (std::multiset<std::string>{"http://M\xDCnchen.de/a", "http://other.de/"}));
}

INSTANTIATE_TEST_SUITE_P(Paths, DedupEngine, ::testing::ValuesIn(kDedupModes),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
