// Putting duplicate-removal entries in ascending hash order.
//
// SortDups is the sort of one range: an in-place quicksort with a random
// pivot and a fallback for ranges in which nothing lies below the pivot.
// A whole list is first partitioned by the top bits of the hash, in place;
// the partitions are then already in output order and are sorted
// independently.
#pragma once

#include "keyed/dupentry.h"
#include "keys/hash.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace tessily {

// Seeded differently on every start of the program, and per thread, so
// that the arrangement of equal hashes is not fixed.
std::mt19937& SortRandom();

// Sorts a[L..R] (both inclusive) by unsigned `hash`; R < L is an empty
// range. Entries move whole. Not stable.
template <class E> void SortDups(E* a, int64_t L, int64_t R) {
    while (R > L) {
        std::uniform_int_distribution<int64_t> pick(0, R - L - 1);
        uint32_t pivot = a[L + pick(SortRandom())].hash;
        int64_t i, j;
        for (;;) {
            i = L;
            j = R;
            while (j > i) {
                while (j > i && a[i].hash < pivot)
                    ++i;
                while (j > i && a[j].hash >= pivot)
                    --j;
                if (j > i) {
                    E t = a[i];
                    a[i] = a[j];
                    a[j] = t;
                    ++i;
                    --j;
                }
            }
            if (a[i].hash >= pivot)
                --i;
            if (i >= L)
                break;
            // Nothing lies below the pivot: take the first larger value
            // instead, or stop if the whole range is one value.
            int64_t k = L;
            while (k <= R && a[k].hash == pivot)
                ++k;
            if (k > R)
                return;
            pivot = a[k].hash;
        }
        SortDups(a, L, i);
        // The right part is sorted second, as a loop rather than a call so
        // that long runs of right-hand partitions cost no stack.
        L = i + 1;
    }
}

// Partitions of a list of `n` entries: partition p holds the entries whose
// hash has p in its `bits` bits below bit `below` (the top `bits` bits
// when the list is a whole one), at [Begin(p), End(p)): side by side, from
// bounds[p] to bounds[p + 1], or, where the partitions were filled in one
// pass with room to spare (HashIntoBuckets), each up to ends[p], the rest
// of its room unused. bounds.back() is where the last one's room ends.
struct THashPartitions {
    unsigned bits = 0;
    std::vector<uint64_t> bounds;
    std::vector<uint64_t> ends; // empty: each ends where the next begins
    size_t count() const { return bounds.empty() ? 0 : bounds.size() - 1; }
    uint64_t Begin(size_t p) const { return bounds[p]; }
    uint64_t End(size_t p) const { return ends.empty() ? bounds[p + 1] : ends[p]; }
    uint64_t Size(size_t p) const { return End(p) - Begin(p); }
    // The entries the partitions hold together.
    uint64_t Entries() const {
        uint64_t n = 0;
        for (size_t p = 0; p < count(); ++p)
            n += Size(p);
        return n;
    }
};

// How many partitions (as bits) a list of n entries is cut into.
unsigned PartitionBits(uint64_t n);

// Entries that arrive already grouped by the `bits` (1 or 2) hash bits
// under `below`: group g at [ends[g - 1], ends[g]), from 0 to n. The first
// pass of a partitioning, which cuts by those bits, then has nothing to do.
struct THashGroups {
    unsigned bits = 0;
    uint64_t ends[4] = {};
};

// Moves the entries into their partitions, in place. The entries' hashes
// agree in their bits from `below` up (a part of a list cut by its top
// bits already), so the partitions are cut by the bits under those.
THashPartitions PartitionByHash(TDupEntry* a, uint64_t n, unsigned bits, unsigned threads,
                                unsigned below = kHashBits, const THashGroups* grouped = nullptr);

// Sorts a[0..n), whose hashes agree above bit `shift`: cut up by the next
// bits of the hash while it is large, in cache, and the small ranges that
// leaves sorted with SortDups.
void SortBucket(TDupEntry* a, uint64_t n, unsigned shift);

// The work on each bucket of a pass (HashIntoBuckets), on whichever core
// is free: the bucket sorted first where `sortFirst` (its hashes agree in
// their top buckets.bits bits), then finish(p, slot) on it while it is in
// cache. `begun`, when set, is called once, on one of the cores, as soon as
// the first bucket is sorted and before any is finished: the phase after
// the sort has begun. False once a finish has returned false (the rest are
// then skipped).
bool FinishBuckets(TDupEntry* a, const THashPartitions& buckets, unsigned threads, bool sortFirst,
                   const std::function<void()>& begun,
                   const std::function<bool(size_t, unsigned)>& finish);

// Partitioned, then each partition sorted on whichever core is free (see
// SortBucket).
THashPartitions SortByHash(TDupEntry* a, uint64_t n, unsigned threads, unsigned below = kHashBits,
                           const THashGroups* grouped = nullptr);

} // namespace tessily
