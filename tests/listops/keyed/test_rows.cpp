// The rows of a count in the order they are written, the most lines first
// and keys of a count in byte order, on every core, for keys in a list's
// mapping and in an arena; and the lines made of them.
#include "keyed/rows.h"
#include "keyed/scan.h"
#include "run/parallel.h"
#include "tempdir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

struct Row {
    uint64_t count;
    std::string key;
    bool operator==(const Row&) const = default;
};

// The order a count is written in, the plain way.
std::vector<Row> Expected(std::vector<Row> rows, uint64_t top) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
        return x.count != y.count ? x.count > y.count : x.key < y.key;
    });
    if (top != 0 && top < rows.size())
        rows.resize(top);
    return rows;
}

// Keys that share prefixes of every length up to past the depth at which
// keys are compared whole, hold NUL bytes, end where others go on, and
// keep many alike counts.
std::vector<Row> Keys(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    const std::vector<std::string> stems{
        "", "https://", "https://www.example.com/", std::string(300, 'a'), std::string("ab\0c", 4),
        "z"};
    std::vector<Row> rows;
    std::vector<std::string> seen;
    while (rows.size() < n) {
        std::string key = stems[rng() % stems.size()];
        const size_t more = rng() % 12;
        for (size_t i = 0; i < more; ++i)
            key.push_back(static_cast<char>(rng() % 4 == 0 ? 0 : 'a' + rng() % 3));
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            continue;
        seen.push_back(key);
        const uint64_t count = rng() % 3 == 0 ? 1 + rng() % 5 : (rng() % 2 == 0 ? 1 : 1u << 20);
        rows.push_back(Row{count, key});
    }
    return rows;
}

class RowsOfKeys : public ::testing::Test {
protected:
    // The keys written one per line to a list, its rows made from their
    // lines' entries.
    void SetUp() override { keys_ = Keys(3000, 7); }

    std::vector<Row> keys_;
};

TEST_F(RowsOfKeys, MappedKeysInTheOrderOfACount) {
    TempDir dir;
    std::string text;
    for (const Row& r : keys_)
        text.append(r.key).append("\r\n");
    WriteFile(dir / "s", text);
    TLineMapData lm;
    ASSERT_TRUE(MapLineFile(dir / "s", lm)) << lm.error;
    GrowArray<TDupEntry> entries;
    ASSERT_TRUE(HashLines(lm, TKeySpec{}, 2, entries)) << lm.error;
    ASSERT_EQ(entries.size(), keys_.size());
    for (unsigned threads : {1u, 4u}) {
        for (uint64_t top : {uint64_t{0}, uint64_t{1}, uint64_t{500}}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, top " + std::to_string(top));
            std::vector<TDupEntry> rows(entries.begin(), entries.end());
            for (size_t i = 0; i < rows.size(); ++i)
                SetRowCount(rows[i], keys_[i].count);
            ASSERT_TRUE(OrderRows(lm, TKeySpec{}, rows.data(), rows.size(), top, threads));
            std::vector<Row> got;
            std::string key;
            for (size_t i = 0; i < (top == 0 ? rows.size() : top); ++i) {
                const TDupEntry& e = rows[i];
                const uint64_t start = EntryStart(e);
                got.push_back(Row{RowCount(e), std::string(lm.map + start, EntryLengthField(e))});
            }
            EXPECT_TRUE(got == Expected(keys_, top));
        }
    }
    FreeLineMap(lm);
}

TEST_F(RowsOfKeys, ArenaKeysInTheOrderOfACount) {
    std::string arena;
    std::vector<TDupEntry> rows;
    for (const Row& r : keys_) {
        TDupEntry e{0, 0, arena.size()};
        SetRowCount(e, r.count);
        rows.push_back(e);
        const uint64_t length = r.key.size();
        arena.append(reinterpret_cast<const char*>(&length), sizeof length);
        arena.append(r.key);
    }
    for (unsigned threads : {1u, 5u}) {
        std::vector<TDupEntry> ordered = rows;
        OrderArenaRows(arena, ordered.data(), ordered.size(), 0, threads);
        std::vector<Row> got;
        for (const TDupEntry& e : ordered)
            got.push_back(Row{RowCount(e), std::string(ArenaKey(arena, e.pos))});
        EXPECT_TRUE(got == Expected(keys_, 0)) << threads << " threads";
    }
}

// Stretches large enough to be split on every core at once, in a pool.
TEST(Rows, ManyRowsOfOneCountInAPool) {
    std::string arena;
    std::vector<TDupEntry> rows;
    std::vector<Row> keys;
    std::mt19937 rng(3);
    for (int i = 0; i < 600000; ++i) {
        std::string key =
            "https://www.h" + std::to_string(rng() % 100000) + ".example/" + std::to_string(i);
        TDupEntry e{0, 0, arena.size()};
        SetRowCount(e, i % 50 == 0 ? 2 : 1);
        rows.push_back(e);
        keys.push_back(Row{RowCount(e), key});
        const uint64_t length = key.size();
        arena.append(reinterpret_cast<const char*>(&length), sizeof length);
        arena.append(key);
    }
    TThreadPool pool;
    OrderArenaRows(arena, rows.data(), rows.size(), 0, 6);
    std::vector<Row> got;
    for (const TDupEntry& e : rows)
        got.push_back(Row{RowCount(e), std::string(ArenaKey(arena, e.pos))});
    EXPECT_TRUE(got == Expected(keys, 0));
}

// The lines of rows, made on every core and written in their order, are
// those of a plain loop.
TEST(Rows, LinesOfRowsInTheirOrder) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text.append("http://h").append(std::to_string(i)).append(".example/\r\n");
    WriteFile(dir / "s", text);
    TLineMapData lm;
    ASSERT_TRUE(MapLineFile(dir / "s", lm)) << lm.error;
    GrowArray<TDupEntry> entries;
    ASSERT_TRUE(HashLines(lm, TKeySpec{}, 2, entries)) << lm.error;
    std::vector<TDupEntry> rows(entries.begin(), entries.end());
    std::reverse(rows.begin(), rows.end());
    std::string expected;
    for (size_t i = 0; i < rows.size(); ++i) {
        SetRowCount(rows[i], i * 7919 % 1000);
        expected.append(std::to_string(RowCount(rows[i]))).append("\t");
        expected.append(lm.map + EntryStart(rows[i]), EntryLengthField(rows[i])).append("\r\n");
    }
    for (bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "keys in the mapping" : "keys made by the caller");
        TOutputFile out;
        ASSERT_TRUE(out.Open(dir / "t"));
        std::string error;
        const TRowKey keyOf = [&](const TDupEntry& row, std::string& line) {
            line.append(lm.map + EntryStart(row), EntryLengthField(row));
            return true;
        };
        ASSERT_TRUE(mapped ? WriteMappedRowLines(rows.data(), rows.size(), 4, lm, TKeySpec{}, out,
                                                 nullptr, error)
                           : WriteRowLines(rows.data(), rows.size(), 4, keyOf, out, nullptr,
                                           "source", error))
            << error;
        ASSERT_TRUE(out.Commit()) << out.error();
        EXPECT_TRUE(ReadFile(dir / "t") == expected);
    }
    FreeLineMap(lm);
}

// A job's threads are kept from one call to the next: every task runs once,
// on a slot of its own at a time, a failing task's exception comes back to
// the caller and the pool goes on serving, and a call made from one of its
// threads starts threads of its own.
TEST(ThreadPool, EveryTaskOnceAndAFailureComesBack) {
    TThreadPool pool;
    for (int round = 0; round < 50; ++round) {
        const size_t tasks = 1 + static_cast<size_t>(round) * 37 % 500;
        std::vector<std::atomic<int>> ran(tasks);
        std::vector<std::atomic<int>> busy(8);
        std::atomic<bool> shared{false};
        ParallelFor(tasks, 8, [&](size_t i, unsigned slot) {
            ASSERT_LT(slot, 8u);
            if (busy[slot].fetch_add(1) != 0)
                shared.store(true);
            ran[i].fetch_add(1);
            busy[slot].fetch_sub(1);
        });
        EXPECT_FALSE(shared.load()) << "two tasks at once on one slot";
        for (size_t i = 0; i < tasks; ++i)
            ASSERT_EQ(ran[i].load(), 1) << "task " << i << " of round " << round;
    }
    EXPECT_THROW(ParallelFor(100, 4,
                             [](size_t i, unsigned) {
                                 if (i == 42)
                                     throw std::runtime_error("task 42");
                             }),
                 std::runtime_error);
    std::atomic<int> inner{0};
    ParallelFor(4, 4, [&](size_t, unsigned) {
        ParallelFor(10, 3, [&](size_t, unsigned) { inner.fetch_add(1); });
    });
    EXPECT_EQ(inner.load(), 40);
}

} // namespace
