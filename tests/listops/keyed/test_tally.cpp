// The count of keys, tallied in one pass or counted in place: lines
// confirmed by their bytes, not by their hashes, the first line of each key
// kept, and a tally that stops once the keys outgrow the budget.
#include "algebra/keyjoin.h"
#include "keyed/entrykey.h"
#include "keyed/scan.h"
#include "keyed/tally.h"
#include "tempdir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

// key as ReadKey gives it -> (count, first line as written)
using Counted = std::map<std::string, std::pair<uint64_t, std::string>>;

struct Mapped {
    TempDir dir;
    TLineMapData lm;
    GrowArray<TDupEntry> entries;

    Mapped(const std::string& text, const TKeySpec& keySpec) {
        WriteFile(dir / "s", text);
        EXPECT_TRUE(MapLineFile(dir / "s", lm)) << lm.error;
        EXPECT_TRUE(HashLines(lm, keySpec, 2, entries)) << lm.error;
    }
    ~Mapped() { FreeLineMap(lm); }

    Counted Read(const std::vector<TDupEntry>& rows, const TKeySpec& keySpec) {
        Counted out;
        std::string key, line;
        for (const TDupEntry& r : rows) {
            EXPECT_TRUE(ReadKey(lm, keySpec, r, key));
            EXPECT_TRUE(ReadKey(lm, TKeySpec{}, r, line));
            EXPECT_EQ(out.count(key), 0u) << "key counted twice: " << key;
            out[key] = {RowCount(r), line};
        }
        return out;
    }
};

Counted Tally(Mapped& m, const TKeySpec& keySpec, unsigned threads, uint64_t batch) {
    TKeyTally tally(keySpec, threads, 64 << 20);
    std::string error;
    for (uint64_t at = 0; at < m.entries.size(); at += batch)
        EXPECT_TRUE(tally.Add(m.lm, m.entries.data() + at,
                              std::min<uint64_t>(batch, m.entries.size() - at), error))
            << error;
    EXPECT_FALSE(tally.Full());
    return m.Read(tally.TakeRows(), keySpec);
}

// The same counted where the keys lie in the lines, as count reads keys
// that are a part of their line or most often are (the origin): the lines
// hashed into buckets range by range, from ranges of `rangeBytes`, each
// bucket sorted and its keys confirmed by their bytes.
Counted CountInPlace(Mapped& m, const TKeySpec& keySpec, unsigned threads, uint64_t rangeBytes) {
    std::vector<TScanRange> ranges;
    uint64_t lines = 0;
    EXPECT_TRUE(CountLines(m.lm, threads, rangeBytes, ranges, lines)) << m.lm.error;
    GrowArray<TDupEntry> entries;
    THashPartitions buckets;
    EXPECT_TRUE(HashIntoBuckets(m.lm, keySpec, threads, ranges.data(), ranges.size(),
                                BucketBits(lines, threads), entries, buckets))
        << m.lm.error;
    uint64_t rows = 0;
    std::string error;
    EXPECT_TRUE(CountKeys(m.lm, keySpec, entries.data(), buckets, threads, rows, error, true))
        << error;
    return m.Read(std::vector<TDupEntry>(entries.data(), entries.data() + rows), keySpec);
}

TEST(KeyTally, CountsEachKeyWithItsFirstLineWhateverTheThreadsAndBatches) {
    std::string text;
    Counted expected;
    for (int i = 0; i < 5000; ++i) {
        const std::string origin = "http://h" + std::to_string(i * 7919 % 37) + ".example";
        const std::string line = origin + "/p" + std::to_string(i);
        text += line + "\r\n";
        auto& [count, first] = expected[origin];
        if (count++ == 0)
            first = line;
    }
    // The domain is a prefix of the line; the origin is built from it.
    TKeySpec domain, origin;
    domain.kind = TKeyKind::kDomain;
    origin.kind = TKeyKind::kOrigin;
    for (const TKeySpec& keySpec : {domain, origin}) {
        Mapped m(text, keySpec);
        for (unsigned threads : {1u, 3u})
            for (uint64_t batch : {uint64_t{5000}, uint64_t{333}, uint64_t{1}})
                EXPECT_EQ(Tally(m, keySpec, threads, batch), expected)
                    << KeyKindName(keySpec.kind) << ", " << threads << " threads, batches of "
                    << batch;
    }
    // Ranges that end inside lines, and the last line unterminated.
    text.resize(text.size() - 2);
    Mapped unterminated(text, domain);
    for (unsigned threads : {1u, 3u})
        for (uint64_t rangeBytes : {uint64_t{1} << 20, uint64_t{4096}, uint64_t{333}})
            EXPECT_EQ(CountInPlace(unterminated, domain, threads, rangeBytes), expected)
                << threads << " threads, ranges of " << rangeBytes;
}

TEST(KeyTally, OriginsReadInPlaceCountWithTheOriginsThatAreBuilt) {
    // The same origins written plainly and otherwise: a count in place
    // reads the first from the mapping and builds the others, and both
    // must land on one key.
    const std::vector<std::string> forms{"http://a.example/x",
                                         "HTTP://A.example/y",
                                         "http://user@a.example/z",
                                         "http://a.example:80/",
                                         "http://a.example:8080",
                                         "http://a.example:08080/",
                                         "https://a.example?q=1",
                                         " http://a.example/sp",
                                         "http:\\\\a.example\\p",
                                         "http://127.0.0.1/",
                                         "http://0x7f.1/",
                                         "http://xn--bcher-kva.example/",
                                         "http://b\xC3\xBC"
                                         "cher.example/",
                                         "not a url",
                                         "",
                                         "ftp://a.example:21/",
                                         "mailto:a@a.example"};
    std::string text;
    Counted expected;
    TKeySpec origin;
    origin.kind = TKeyKind::kOrigin;
    std::string buf;
    for (int i = 0; i < 3000; ++i) {
        const std::string& line = forms[static_cast<size_t>(i * 7) % forms.size()];
        text += line + "\r\n";
        auto& [count, first] = expected[std::string(MakeKey(origin, line, buf))];
        if (count++ == 0)
            first = line;
    }
    ASSERT_LT(expected.size(), forms.size()) << "some forms share an origin";
    Mapped m(text, origin);
    for (unsigned threads : {1u, 3u}) {
        EXPECT_EQ(Tally(m, origin, threads, 256), expected) << threads << " threads";
        for (uint64_t rangeBytes : {uint64_t{1} << 20, uint64_t{4096}, uint64_t{97}})
            EXPECT_EQ(CountInPlace(m, origin, threads, rangeBytes), expected)
                << threads << " threads, ranges of " << rangeBytes;
    }
}

TEST(KeyTally, KeysEqualInBothHashesAreToldApartByTheirBytes) {
    const std::vector<std::string> lines{"a", "b", "a", "c", "b", "a"};
    std::string text;
    for (const std::string& l : lines)
        text += l + "\r\n";
    Mapped m(text, TKeySpec{});
    // Every line made to hash alike, as two keys in a billion billion would.
    for (TDupEntry& e : m.entries) {
        e.hash = 0x12345678;
        e.check = 0x9ABCDEF0;
    }
    const Counted expected{{"a", {3, "a"}}, {"b", {2, "b"}}, {"c", {1, "c"}}};
    EXPECT_EQ(Tally(m, TKeySpec{}, 2, 6), expected);
}

TEST(KeyTally, StopsOnceTheKeysOutgrowTheBudget) {
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "http://h" + std::to_string(i) + ".example/\r\n";
    Mapped m(text, TKeySpec{});
    for (uint64_t budget : {uint64_t{0}, uint64_t{100} << 10}) {
        TKeyTally tally(TKeySpec{}, 2, budget);
        std::string error;
        EXPECT_TRUE(tally.Add(m.lm, m.entries.data(), m.entries.size(), error)) << error;
        EXPECT_TRUE(tally.Full()) << budget;
    }
    // The same keys fit a larger one.
    TKeyTally tally(TKeySpec{}, 2, 64 << 20);
    std::string error;
    EXPECT_TRUE(tally.Add(m.lm, m.entries.data(), m.entries.size(), error)) << error;
    EXPECT_FALSE(tally.Full());
    EXPECT_EQ(tally.TakeRows().size(), 20000u);
}

} // namespace

// A list cut short while it is counted fails by its name, read in place or
// tallied from its entries, and is never a count of the lines that were
// left.
TEST(KeyTally, AListCutShortFailsAsShrunk) {
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "http://h" + std::to_string(i % 300) + ".example/p" + std::to_string(i) + "\r\n";
    TKeySpec domain;
    domain.kind = TKeyKind::kDomain;
    for (bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "in place" : "entries");
        Mapped m(text, domain);
        std::vector<TScanRange> ranges;
        uint64_t lines = 0;
        ASSERT_TRUE(CountLines(m.lm, 2, 64 << 10, ranges, lines)) << m.lm.error;
        ASSERT_EQ(::truncate((m.dir / "s").c_str(), 4096), 0);
        TKeyTally tally(domain, 2, 64 << 20);
        std::string error;
        GrowArray<TDupEntry> entries;
        THashPartitions buckets;
        const bool ok = inPlace ? HashIntoBuckets(m.lm, domain, 2, ranges.data(), ranges.size(),
                                                  BucketBits(lines, 2), entries, buckets)
                                : tally.Add(m.lm, m.entries.data(), m.entries.size(), error);
        if (inPlace)
            error = m.lm.error;
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, ShrankMessage(m.dir / "s"));
    }
}
