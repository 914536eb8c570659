/*
 * Checks that SortDups puts entries in ascending order of their unsigned 32-bit hash, within a
 * range whose two end positions are both included. Small inputs are built from bare hashes, each
 * entry taking its starting position as its index, and only the hashes are compared afterwards.
 * The larger tests also read the index, which tells entries of equal hash apart.
 */
#include "keyed/sort.h"
#include "listdups.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using namespace tessily;

namespace {

std::vector<TListDups> FromHashes(std::initializer_list<uint32_t> hs) {
    std::vector<TListDups> v;
    uint32_t i = 0;
    for (uint32_t h : hs)
        v.push_back({h, i++});
    return v;
}

std::vector<uint32_t> Hashes(const std::vector<TListDups>& v) {
    std::vector<uint32_t> out;
    for (const auto& e : v)
        out.push_back(e.hash);
    return out;
}

void Sort(std::vector<TListDups>& v) {
    // The size is made signed before the subtraction, so an empty vector gives an upper bound of
    // -1 instead of wrapping round.
    SortDups(v.data(), 0, static_cast<int64_t>(v.size()) - 1);
}

TEST(SortDups, SmallCases) {
    struct {
        const char* name;
        std::vector<TListDups> in;
        std::vector<uint32_t> sorted;
    } cases[] = {
        {"empty", {}, {}},
        {"single", FromHashes({42}), {42}},
        {"two_swapped", FromHashes({5, 3}), {3, 5}},
        {"two_equal", FromHashes({7, 7}), {7, 7}},
        {"unsigned_order", FromHashes({0xFFFFFFFF, 0x00000001}), {0x00000001, 0xFFFFFFFF}},
        {"high_bit_mix",
         FromHashes({0x80000000, 0x7FFFFFFF, 0, 0xFFFFFFFF}),
         {0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}},
        {"equal_runs", FromHashes({2, 1, 2, 1, 2, 1, 3}), {1, 1, 1, 2, 2, 2, 3}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sort(c.in);
        EXPECT_EQ(Hashes(c.in), c.sorted);
    }
}

TEST(SortDups, EqualEntriesKeepTheirPlaceWhenAllEqual) {
    // A range of one value is recognised after one pass and left as it is.
    std::vector<TListDups> v(1000);
    for (uint32_t i = 0; i < v.size(); ++i)
        v[i] = {0xABCD, i};
    Sort(v);
    for (uint32_t i = 0; i < v.size(); ++i)
        ASSERT_EQ(v[i].index, i);
}

TEST(SortDups, NegativeBoundsAreANoOp) {
    TListDups e{9, 1};
    SortDups(&e, 0, -1);
    EXPECT_EQ(e.hash, 9u);
    EXPECT_EQ(e.index, 1u);
}

// Large arrays with few and with many distinct values: sorted, and the
// multiset of (hash, index) pairs unchanged.
TEST(SortDups, LargeRandomArraysKeepTheirEntries) {
    std::mt19937 rng(1234);
    for (uint32_t distinct : {3u, 1000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(distinct);
        std::vector<TListDups> v(300000);
        // Multiplying by an odd constant is one-to-one modulo 2^32, so the number of distinct
        // hashes stays while their bits spread: 0, 1, 2 become 0, 0x9E3779B1, 0x3C6EF362.
        for (uint32_t i = 0; i < v.size(); ++i)
            v[i] = {static_cast<uint32_t>(distinct == 0xFFFFFFFFu ? rng()
                                                                  : rng() % distinct * 0x9E3779B1u),
                    i};
        auto expected = v;
        Sort(v);
        // Order is checked before v is sorted again below, which would hide a mistake.
        for (size_t i = 1; i < v.size(); ++i)
            ASSERT_LE(v[i - 1].hash, v[i].hash) << "at " << i;
        // Ties are broken by index because equal hashes may come out in any order here.
        auto key = [](const TListDups& a, const TListDups& b) {
            return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
        };
        std::sort(expected.begin(), expected.end(), key);
        std::sort(v.begin(), v.end(), key);
        for (size_t i = 0; i < v.size(); ++i) {
            ASSERT_EQ(v[i].hash, expected[i].hash);
            ASSERT_EQ(v[i].index, expected[i].index);
        }
    }
}

TEST(SortDups, SortsASubrangeOnly) {
    auto v = FromHashes({9, 5, 4, 3, 0});
    // Positions 1 to 3 hold 5, 4, 3; the 9 and 0 outside would move if the bounds were
    // overstepped.
    SortDups(v.data(), 1, 3);
    EXPECT_EQ(Hashes(v), (std::vector<uint32_t>{9, 3, 4, 5, 0}));
}

} // namespace
