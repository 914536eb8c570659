#include "keyed/sort.h"

#include "run/cancel.h"
#include "run/parallel.h"
#include "run/progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace tessily {

std::mt19937& SortRandom() {
    thread_local std::mt19937 rng = [] {
        std::random_device rd;
        auto now =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        auto self = static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        std::seed_seq seq{rd(), rd(), static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32),
                          static_cast<uint32_t>(self)};
        return std::mt19937(seq);
    }();
    return rng;
}

unsigned PartitionBits(uint64_t n) {
    // Enough partitions to share out among the cores and to cut the output
    // into ranges of a few MiB; each is then sorted in cache.
    unsigned bits = 0;
    while (bits < 12 && (n >> bits) > 65536)
        ++bits;
    return bits;
}

namespace {

// Ranges at most this large are left to SortDups; larger ones are cut up
// by the next bits of the hash first, which costs one pass in cache where
// SortDups would need several.
constexpr uint64_t kSortDirectly = 48;

constexpr uint64_t kPerCacheLine = 64 / sizeof(TDupEntry);

// A pass over the whole list takes a second or more under load: it looks
// for a stop request every so many entries.
constexpr uint64_t kCancelCheckMask = (uint64_t{1} << 20) - 1;

// Moves a[0..n) into 2^bits groups by the `bits` hash bits below `shift`,
// in place: each entry is carried straight to the next free slot of its
// group, and whatever stood there is carried on in turn. ends[g] receives
// the end of group g.
void PartitionRange(TDupEntry* a, uint64_t n, unsigned shift, unsigned bits, uint64_t* ends) {
    const size_t count = size_t{1} << bits;
    const uint32_t mask = static_cast<uint32_t>(count - 1);
    auto groupOf = [&](const TDupEntry& e) { return (e.hash >> shift) & mask; };
    uint64_t next[4097];
    std::fill(next, next + count + 1, 0);
    for (uint64_t i = 0; i < n; ++i) {
        if ((i & kCancelCheckMask) == kCancelCheckMask)
            ThrowIfCancelled();
        ++next[groupOf(a[i]) + 1];
    }
    for (size_t g = 0; g < count; ++g)
        next[g + 1] += next[g];
    std::copy(next + 1, next + count + 1, ends);
    for (size_t g = 0; g < count; ++g) {
        const uint64_t end = ends[g];
        while (next[g] < end) {
            if ((next[g] & kCancelCheckMask) == kCancelCheckMask)
                ThrowIfCancelled();
            TDupEntry e = a[next[g]];
            uint32_t q = groupOf(e);
            while (q != g) {
                TDupEntry displaced = a[next[q]];
                a[next[q]++] = e;
                // Each group's slots are taken front to back, but no
                // hardware prefetcher follows a thousand places at once:
                // the group's next cache line is asked for here, long
                // before the group comes round again.
                __builtin_prefetch(a + next[q] + kPerCacheLine, 1);
                e = displaced;
                q = groupOf(e);
            }
            a[next[g]++] = e;
        }
    }
}

// Ranges this small are put in order by insertion: a few dozen entries in
// one or two cache lines' reach, where a pivot drawn at random costs more
// than the moves it saves.
constexpr uint64_t kInsertionSort = 24;

void InsertionSort(TDupEntry* a, uint64_t n) {
    for (uint64_t i = 1; i < n; ++i) {
        const TDupEntry e = a[i];
        uint64_t j = i;
        for (; j > 0 && a[j - 1].hash > e.hash; --j)
            a[j] = a[j - 1];
        a[j] = e;
    }
}

} // namespace

void SortBucket(TDupEntry* a, uint64_t n, unsigned shift) {
    if (n <= kInsertionSort) {
        InsertionSort(a, n);
        return;
    }
    if (n <= kSortDirectly || shift == 0) {
        SortDups(a, 0, static_cast<int64_t>(n) - 1);
        return;
    }
    unsigned bits = 1;
    while (bits < 8 && bits < shift && (n >> bits) > kSortDirectly / 2)
        ++bits;
    uint64_t ends[256];
    PartitionRange(a, n, shift - bits, bits, ends);
    uint64_t begin = 0;
    for (size_t g = 0; g < (size_t{1} << bits); ++g) {
        SortBucket(a + begin, ends[g] - begin, shift - bits);
        begin = ends[g];
    }
}

THashPartitions PartitionByHash(TDupEntry* a, uint64_t n, unsigned bits, unsigned threads,
                                unsigned below, const THashGroups* grouped) {
    THashPartitions parts;
    parts.bits = bits;
    parts.below = below;
    parts.bounds.assign((size_t{1} << bits) + 1, 0);
    parts.bounds.back() = n;
    if (bits == 0)
        return parts;
    // The moves of a pass go to as many places at once as it has groups:
    // a first pass by the top bit or two streams through memory and splits
    // the list into halves or quarters, one for each core; each is then
    // cut into the rest of the groups on its own, with few enough groups
    // that the moves stay within the TLB's and the cache's reach.
    unsigned split = 0;
    while (split < 2 && split < bits && (1u << split) < ThreadCount(threads))
        ++split;
    uint64_t pieceEnds[4] = {n, n, n, n};
    if (split > 0 && grouped != nullptr && grouped->bits >= split && grouped->bits <= 2) {
        // Whole groups taken together where they are finer than the split.
        const unsigned per = 1u << (grouped->bits - split);
        for (unsigned g = 0; g < (1u << split); ++g)
            pieceEnds[g] = grouped->ends[(g + 1) * per - 1];
    } else if (split > 0) {
        PartitionRange(a, n, below - split, split, pieceEnds);
    }
    const unsigned rest = bits - split;
    // A handful of large pieces: the sorted partitions measure the phase.
    TCountTasks uncounted(nullptr);
    ParallelFor(size_t{1} << split, threads, [&](size_t piece, unsigned) {
        const uint64_t lo = piece == 0 ? 0 : pieceEnds[piece - 1];
        uint64_t ends[4096];
        PartitionRange(a + lo, pieceEnds[piece] - lo, below - bits, rest, ends);
        // Group g of the piece is partition (piece << rest) + g; each piece
        // writes the starts of the partitions after its first.
        const size_t first = piece << rest;
        parts.bounds[first] = lo;
        for (size_t g = 0; g + 1 < (size_t{1} << rest); ++g)
            parts.bounds[first + g + 1] = lo + ends[g];
    });
    return parts;
}

namespace {

// A bucket up to this many entries is sorted through a core's scratch of
// its size, beside it in the cache: a counting pass and a move per digit
// of the hash bits it has left, fewer moves than cutting it in place.
constexpr uint64_t kScratchEntries = 32 << 10;
constexpr unsigned kDigitBits = 11;

// Sorts a[0..n) by the low `shift` bits of their hashes (the bits above
// agree), least significant digit first, through `scratch` (room for n).
void SortThrough(TDupEntry* a, uint64_t n, unsigned shift, TDupEntry* scratch) {
    TDupEntry* from = a;
    TDupEntry* to = scratch;
    for (unsigned low = 0; low < shift; low += kDigitBits) {
        const unsigned width = std::min(kDigitBits, shift - low);
        const uint32_t mask = (uint32_t{1} << width) - 1;
        uint64_t at[(size_t{1} << kDigitBits) + 1] = {};
        for (uint64_t i = 0; i < n; ++i)
            ++at[((from[i].hash >> low) & mask) + 1];
        // A digit that every entry shares moves nothing.
        if (std::find(at + 1, at + (size_t{1} << width) + 1, n) != at + (size_t{1} << width) + 1)
            continue;
        for (size_t d = 0; d < (size_t{1} << width); ++d)
            at[d + 1] += at[d];
        for (uint64_t i = 0; i < n; ++i)
            to[at[(from[i].hash >> low) & mask]++] = from[i];
        std::swap(from, to);
    }
    if (from != a)
        std::copy(from, from + n, a);
}

} // namespace

bool FinishBuckets(TDupEntry* a, const THashPartitions& buckets, unsigned threads, bool sortFirst,
                   const std::function<void()>& begun,
                   const std::function<bool(size_t, unsigned)>& finish) {
    std::atomic<bool> stopped{false};
    std::once_flag told;
    threads = ThreadCount(threads);
    std::vector<std::unique_ptr<TDupEntry[]>> scratch(threads);
    PlanTasks(buckets.count());
    ParallelFor(buckets.count(), threads, [&](size_t p, unsigned slot) {
        if (stopped.load(std::memory_order_relaxed))
            return;
        const uint64_t n = buckets.Size(p);
        const unsigned shift = buckets.below - buckets.bits;
        if (sortFirst && n > kInsertionSort && n <= kScratchEntries) {
            if (!scratch[slot])
                scratch[slot] = std::make_unique_for_overwrite<TDupEntry[]>(kScratchEntries);
            SortThrough(a + buckets.Begin(p), n, shift, scratch[slot].get());
        } else if (sortFirst) {
            SortBucket(a + buckets.Begin(p), n, shift);
        }
        // The first core to get here says so; the others wait for it, so
        // that no bucket is finished before the next phase has begun.
        if (begun)
            std::call_once(told, begun);
        if (!finish(p, slot))
            stopped.store(true);
    });
    if (begun)
        std::call_once(told, begun);
    return !stopped.load();
}

THashPartitions SortByHash(TDupEntry* a, uint64_t n, unsigned threads, unsigned below,
                           const THashGroups* grouped) {
    const unsigned bits = std::min(PartitionBits(n), below);
    PlanTasks(uint64_t{1} << bits);
    THashPartitions parts = PartitionByHash(a, n, bits, threads, below, grouped);
    ParallelFor(parts.count(), ThreadCount(threads), [&](size_t p, unsigned) {
        SortBucket(a + parts.Begin(p), parts.Size(p), below - parts.bits);
    });
    return parts;
}

} // namespace tessily
