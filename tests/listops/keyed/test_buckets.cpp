// The engine's one pass into buckets: every line's entry lands once, in the
// bucket of its hash's top bits, with the hashes a pass in file order gives
// it, whatever the cores, the ranges, the lists, the key and however the
// hashes bunch up.
#include "keyed/scan.h"
#include "keyed/sort.h"
#include "tempdir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

using Entry = std::tuple<uint32_t, uint32_t, uint64_t>; // hash, check, pos

// Copies the entries into tuples and sorts them by hash, then check, then position, so two arrays
// filled in different orders compare equal exactly when they hold the same entries. Repeats stay
// in, so an entry lost or written twice shows as a difference.
std::vector<Entry> Sorted(const TDupEntry* e, uint64_t n) {
    std::vector<Entry> out;
    for (uint64_t i = 0; i < n; ++i)
        out.emplace_back(e[i].hash, e[i].check, e[i].pos);
    std::sort(out.begin(), out.end());
    return out;
}

// The bucket pass over `lm` against one pass in file order, and each entry
// in its bucket.
void ExpectBucketsHoldEveryLine(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
                                uint64_t rangeBytes, unsigned bits) {
    // The ranges cut here serve both passes below, so a difference between their results comes
    // from the passes and not from how the source was divided.
    std::vector<TScanRange> ranges;
    uint64_t lines = 0;
    ASSERT_TRUE(CountLines(lm, threads, rangeBytes, ranges, lines)) << lm.error;
    GrowArray<TDupEntry> inOrder;
    // HashRanges gets a bare pointer, so the array must already have room for every counted line.
    // HashIntoBuckets is handed the array itself, which is why `entries` is left unsized.
    inOrder.resize(lines);
    ASSERT_TRUE(
        HashRanges(lm, keySpec, threads, ranges.data(), ranges.size(), inOrder.data(), false))
        << lm.error;
    GrowArray<TDupEntry> entries;
    THashPartitions buckets;
    ASSERT_TRUE(
        HashIntoBuckets(lm, keySpec, threads, ranges.data(), ranges.size(), bits, entries, buckets))
        << lm.error;
    ASSERT_EQ(buckets.count(), size_t{1} << bits);
    EXPECT_EQ(buckets.bits, bits);
    EXPECT_EQ(buckets.Entries(), lines);
    std::vector<Entry> all;
    for (size_t b = 0; b < buckets.count(); ++b) {
        // A bucket may end before the next one's bound, leaving unused room between them. The
        // inner loop therefore stops at End(b) and not at bounds[b + 1], where the slots need not
        // hold entries.
        ASSERT_LE(buckets.End(b), buckets.bounds[b + 1]) << "bucket " << b << " past its room";
        for (uint64_t i = buckets.Begin(b); i < buckets.End(b); ++i) {
            // With no bits there is one bucket, and the shift would be by the whole of kHashBits;
            // shifting a value by its full width is undefined in C++, so that case is answered
            // without one.
            const uint32_t top = bits == 0 ? 0 : entries[i].hash >> (kHashBits - bits);
            ASSERT_EQ(top, b) << "an entry in the bucket of other bits";
            all.emplace_back(entries[i].hash, entries[i].check, entries[i].pos);
        }
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, Sorted(inOrder.data(), lines));
}

std::string Urls(int n, int dupEvery) {
    std::string text;
    for (int i = 0; i < n; ++i) {
        text.append("http://h").append(std::to_string(i % 97)).append(".example/p");
        text.append(std::to_string(i % dupEvery == 0 ? 7 : i)).append("\r\n");
    }
    return text;
}

TEST(Buckets, EveryLineOnceInTheBucketOfItsHash) {
    struct {
        const char* name;
        std::string text;
        bool lf;
    } cases[] = {
        {"crlf_list", Urls(20000, 3), false},
        {"lf_list",
         [] {
             std::string t = Urls(20000, 5);
             // Urls ends its lines with CR LF; without the CRs the text suits the `lf` flag set
             // for this case.
             std::erase(t, '\r');
             return t;
         }(),
         true},
        {"last_line_unterminated", Urls(5000, 4).append("http://tail.example/"), false},
        {"lone_crs_and_empty_lines", "a\rb\r\n\r\n\r\nc\r\n\r\rd\r\n", false},
        {"one_line", "http://only.example/", false},
    };
    TKeySpec line, origin, host;
    origin.kind = TKeyKind::kOrigin;
    host.kind = TKeyKind::kHost;
    for (const auto& c : cases) {
        TempDir dir;
        WriteFile(dir / "s", c.text);
        TLineMapData lm;
        ASSERT_TRUE(MapLineFile(dir / "s", lm)) << lm.error;
        // MapLineFile is not told the line-end mode, so it is set here, before the first pass over
        // the mapping.
        lm.lf = c.lf;
        // One mapping serves all 54 combinations. A range of 8 MiB takes in any of these texts
        // whole, while 97 bytes hold only a few URL lines, so range edges keep falling inside
        // lines.
        for (const TKeySpec& key : {line, origin, host})
            for (unsigned threads : {1u, 3u})
                for (uint64_t rangeBytes : {uint64_t{8} << 20, uint64_t{4096}, uint64_t{97}})
                    for (unsigned bits : {0u, 3u, 8u}) {
                        std::string trace = c.name;
                        trace.append(", ").append(KeyKindName(key.kind));
                        trace.append(", threads ").append(std::to_string(threads));
                        trace.append(", ranges of ").append(std::to_string(rangeBytes));
                        trace.append(", bits ").append(std::to_string(bits));
                        SCOPED_TRACE(trace);
                        ExpectBucketsHoldEveryLine(lm, key, threads, rangeBytes, bits);
                    }
        // A failed ASSERT in the helper returns from the helper only, so the mapping is still
        // freed here.
        FreeLineMap(lm);
    }
}

TEST(Buckets, SeveralListsSideBySide) {
    TempDir dir;
    std::vector<std::string> paths;
    for (const char* name : {"l0", "l1", "l2"}) {
        const int i = name[1] - '0';
        paths.push_back(dir / name);
        // The second list ends without a line end; the third is empty.
        std::string text = i == 2 ? std::string() : Urls(3000 + i, 2);
        // The text before it ends in CR LF, so the x is a line of its own: the lists hold 3000,
        // 3002 and 0 lines.
        if (i == 1)
            text.push_back('x');
        WriteFile(paths.back(), text);
    }
    TLineMapData lm;
    ASSERT_TRUE(MapLineFiles(paths, lm)) << lm.error;
    for (unsigned threads : {1u, 4u})
        ExpectBucketsHoldEveryLine(lm, TKeySpec{}, threads, 1000, 5);
    FreeLineMap(lm);
}

// Hashes that all share their top bits (every line alike, or empty) fill
// one bucket past the room an even share gives it: the pass is made again
// with each bucket's count for its room, and nothing is lost.
TEST(Buckets, HashesBunchedIntoOneBucketStillHoldEveryLine) {
    struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"one_line_repeated",
         [] {
             std::string t;
             for (int i = 0; i < 30000; ++i)
                 t += "http://same.example/\r\n";
             return t;
         }()},
        {"empty_lines",
         [] {
             std::string t;
             for (int i = 0; i < 40000; ++i)
                 t.append("\r\n");
             return t;
         }()},
        {"half_alike",
         [] {
             std::string t;
             for (int i = 0; i < 30000; ++i)
                 if (i % 2 == 0)
                     t.append("http://same.example/\r\n");
                 else
                     t.append("http://h").append(std::to_string(i)).append(".example/\r\n");
             return t;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "s", c.text);
        TLineMapData lm;
        ASSERT_TRUE(MapLineFile(dir / "s", lm)) << lm.error;
        // With 30000 equal lines, an even share is 1875 entries a bucket at 4 bits and about 29 at
        // 10, yet one bucket must take them all.
        for (unsigned bits : {4u, 10u})
            ExpectBucketsHoldEveryLine(lm, TKeySpec{}, 3, 4096, bits);
        FreeLineMap(lm);
    }
}

TEST(Buckets, ASourceCutShortFailsAsShrunk) {
    TempDir dir;
    WriteFile(dir / "s", Urls(50000, 3));
    TLineMapData lm;
    ASSERT_TRUE(MapLineFile(dir / "s", lm)) << lm.error;
    std::vector<TScanRange> ranges;
    uint64_t lines = 0;
    ASSERT_TRUE(CountLines(lm, 2, 64 << 10, ranges, lines)) << lm.error;
    // The cut comes after the count, so the ranges still describe the full list and most of them
    // lie past the 8192 bytes that remain.
    ASSERT_EQ(::truncate((dir / "s").c_str(), 8192), 0);
    GrowArray<TDupEntry> entries;
    THashPartitions buckets;
    EXPECT_FALSE(
        HashIntoBuckets(lm, TKeySpec{}, 2, ranges.data(), ranges.size(), 6, entries, buckets));
    EXPECT_EQ(lm.error, ShrankMessage(dir / "s"));
    FreeLineMap(lm);
}

TEST(Buckets, BitsGrowWithTheLinesAndAreEnoughToShareOut) {
    EXPECT_EQ(BucketBits(0, 4), 0u);
    EXPECT_EQ(BucketBits(1000, 4), 0u);
    unsigned last = 0;
    for (uint64_t lines : {uint64_t{1} << 16, uint64_t{1} << 20, uint64_t{1} << 24,
                           uint64_t{1} << 28, uint64_t{1} << 34}) {
        const unsigned bits = BucketBits(lines, 4);
        EXPECT_GE(bits, last) << lines;
        EXPECT_LE(bits, 12u) << lines;
        // Enough buckets for the cores, where there are lines enough.
        EXPECT_GE(uint64_t{1} << bits, std::min<uint64_t>(32, lines >> 10)) << lines;
        last = bits;
    }
}

} // namespace
