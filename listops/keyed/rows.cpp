#include "keyed/rows.h"

#include "keyed/entrykey.h"
#include "linestore/busguard.h"
#include "run/parallel.h"
#include "run/progress.h"
#include "run/turns.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace tessily {

namespace {

// Where the keys of the rows lie: in the mapping of a list (read under the
// SIGBUS guard), or in an arena.
struct KeySource {
    const TLineMapData* lm; // null: `arena`
    TKeySpec shown;
    const std::string* arena;
};

inline std::string_view KeyBytes(const KeySource& k, const TDupEntry& e) {
    if (k.lm == nullptr)
        return ArenaKey(*k.arena, e.pos);
    const KeySpan s = KeyOf(*k.lm, k.shown, e);
    return std::string_view(k.lm->map + s.start, s.length);
}

// A round of the order reads this many bytes of each key.
constexpr uint64_t kChunkBytes = 7;
// The low byte of a chunk: how many bytes of the key are left from its
// place (kGoesOn: more than kChunkBytes).
constexpr uint64_t kGoesOn = kChunkBytes + 1;

// kChunkBytes bytes of a key from `depth` on, big-endian, above the count of
// its bytes left there: as integers, chunks order keys as their bytes do,
// and a key that ends where another goes on comes first.
inline uint64_t ChunkAt(std::string_view key, uint64_t depth) {
    const uint64_t left = key.size() > depth ? key.size() - depth : 0;
    if (left > kChunkBytes) {
        // Eight bytes at once, the last of them in place of the count.
        uint64_t c;
        std::memcpy(&c, key.data() + depth, sizeof c);
        return (__builtin_bswap64(c) & ~uint64_t{0xFF}) | kGoesOn;
    }
    const size_t take = static_cast<size_t>(std::min(left, kChunkBytes));
    uint64_t c = 0;
    for (size_t i = 0; i < take; ++i)
        c |= uint64_t{static_cast<uint8_t>(key[depth + i])} << (56 - 8 * i);
    return c | std::min(left, kGoesOn);
}

// While rows are put in order, each holds its chunk of the round in place of
// its count: the rows of a count lie together, and the count is put back
// once they are in order.
inline uint64_t ChunkOf(const TDupEntry& e) {
    return RowCount(e);
}

struct ChunkLoad {
    const KeySource* keys;
    TDupEntry* rows;
    uint64_t from, to;
    uint64_t depth;
    uint64_t least = UINT64_MAX, most = 0; // of the chunks loaded
};

// POD only: a SIGBUS jumps straight out of here.
void LoadChunks(void* arg) {
    auto* l = static_cast<ChunkLoad*>(arg);
    const KeySource& k = *l->keys;
    for (uint64_t i = l->from; i < l->to; ++i) {
        // The keys lie at random places: asked for ahead of their turn.
        if (k.lm != nullptr && i + kPrefetchAhead < l->to) {
            const TDupEntry& next = l->rows[i + kPrefetchAhead];
            PrefetchText(k.lm->map + EntryStart(next) + l->depth, 0);
        }
        const uint64_t chunk = ChunkAt(KeyBytes(k, l->rows[i]), l->depth);
        SetRowCount(l->rows[i], chunk);
        l->least = std::min(l->least, chunk);
        l->most = std::max(l->most, chunk);
    }
}

// A type of its own rather than a function, so that std::sort compares
// inline instead of calling through a pointer.
struct TByChunk {
    bool operator()(const TDupEntry& x, const TDupEntry& y) const {
        return ChunkOf(x) < ChunkOf(y);
    }
};
constexpr TByChunk ByChunk;

// Rows [lo, hi) that share the first `depth` bytes of their keys.
struct Stretch {
    uint64_t lo, hi;
    uint64_t depth;
};

// A core's room for the keys of a small stretch, copied out together: the
// stretch is then put in order there, each key read from the mapping once.
constexpr size_t kCopyBytes = 256 << 10;
constexpr size_t kCopyRows = 4 << 10;

// A copied key's chunk of the round beside its place among the copies.
struct CopyChunk {
    uint64_t chunk;
    uint64_t at; // offset << 24 | row of the stretch
};

struct KeyCopies {
    char bytes[kCopyBytes];
    uint32_t length[kCopyRows];
    CopyChunk chunks[kCopyRows];
    TDupEntry rows[kCopyRows];
};

// Stretches [first, last) of the rest, sorted on one core in turn.
struct SmallSort {
    const KeySource* keys;
    TDupEntry* rows;
    const Stretch* first;
    const Stretch* last;
    KeyCopies* copies;
};

inline std::string_view CopiedKey(const KeyCopies& c, const CopyChunk& k) {
    return std::string_view(c.bytes + (k.at >> 24), c.length[k.at & 0xFFFFFF]);
}

// Few enough copies to put in order by comparing them whole.
constexpr size_t kCompareCopies = 16;

// Keys that agree this far (lines of many KiB alike but for their ends)
// are compared whole from there on, rather than a round of chunks at a time.
constexpr uint64_t kDeepest = 32 * kChunkBytes;

// The copies k[0..n), which agree in their first `depth` bytes, in order: a
// round of chunks at a time, as the rows of a large stretch, but from the
// copies in the core's cache.
void SortCopiedKeys(const KeyCopies& c, CopyChunk* k, size_t n, uint64_t depth) {
    if (n <= kCompareCopies || depth >= kDeepest) {
        auto less = [&c, depth](const CopyChunk& x, const CopyChunk& y) {
            return CopiedKey(c, x).substr(depth) < CopiedKey(c, y).substr(depth);
        };
        if (n <= kCompareCopies) {
            for (size_t i = 1; i < n; ++i)
                for (size_t j = i; j > 0 && less(k[j], k[j - 1]); --j)
                    std::swap(k[j], k[j - 1]);
        } else {
            std::sort(k, k + n, less);
        }
        return;
    }
    for (size_t i = 0; i < n; ++i)
        k[i].chunk = ChunkAt(CopiedKey(c, k[i]), depth);
    std::sort(k, k + n, [](const CopyChunk& x, const CopyChunk& y) { return x.chunk < y.chunk; });
    for (size_t a = 0; a < n;) {
        size_t b = a + 1;
        while (b < n && k[b].chunk == k[a].chunk)
            ++b;
        if (b - a > 1 && (k[a].chunk & 0xFF) == kGoesOn)
            SortCopiedKeys(c, k + a, b - a, depth + kChunkBytes);
        a = b;
    }
}

// POD only: a SIGBUS jumps straight out of here (std::sort of the copies
// allocates nothing). False where the keys do not fit the copies.
bool SortCopies(const KeySource& keys, TDupEntry* rows, Stretch s, KeyCopies& c) {
    const uint64_t n = s.hi - s.lo;
    if (n > kCopyRows)
        return false;
    size_t used = 0;
    for (uint64_t i = 0; i < n; ++i) {
        // The keys lie at random places: asked for ahead of their turn.
        if (keys.lm != nullptr && i + kPrefetchAhead < n) {
            const TDupEntry& next = rows[s.lo + i + kPrefetchAhead];
            PrefetchText(keys.lm->map + EntryStart(next) + s.depth,
                         EntryLengthField(next) > s.depth ? EntryLengthField(next) - s.depth : 0);
        }
        const std::string_view key = KeyBytes(keys, rows[s.lo + i]);
        const std::string_view rest = key.size() > s.depth ? key.substr(s.depth) : "";
        if (rest.size() > kCopyBytes - used)
            return false;
        std::memcpy(c.bytes + used, rest.data(), rest.size());
        c.length[i] = static_cast<uint32_t>(rest.size());
        c.chunks[i].at = uint64_t{used} << 24 | i;
        used += rest.size();
    }
    SortCopiedKeys(c, c.chunks, n, 0);
    for (uint64_t i = 0; i < n; ++i)
        c.rows[i] = rows[s.lo + (c.chunks[i].at & 0xFFFFFF)];
    std::memcpy(static_cast<void*>(rows + s.lo), c.rows, n * sizeof(TDupEntry));
    return true;
}

// POD only: a SIGBUS jumps straight out of here (std::sort of the rows
// allocates nothing). The stretch to the end, a round at a time: rows whose
// chunks agree and go on are put in order by the next round.
void SortSmallStretch(const KeySource& keys, TDupEntry* rows, Stretch s) {
    if (s.depth >= kDeepest) {
        std::sort(rows + s.lo, rows + s.hi, [&](const TDupEntry& x, const TDupEntry& y) {
            return KeyBytes(keys, x).substr(s.depth) < KeyBytes(keys, y).substr(s.depth);
        });
        return;
    }
    ChunkLoad load{&keys, rows, s.lo, s.hi, s.depth};
    LoadChunks(&load);
    std::sort(rows + s.lo, rows + s.hi, ByChunk);
    for (uint64_t a = s.lo; a < s.hi;) {
        uint64_t b = a + 1;
        while (b < s.hi && ChunkOf(rows[b]) == ChunkOf(rows[a]))
            ++b;
        if (b - a > 1 && (ChunkOf(rows[a]) & 0xFF) == kGoesOn)
            SortSmallStretch(keys, rows, Stretch{a, b, s.depth + kChunkBytes});
        a = b;
    }
}

void SortSmall(void* arg) {
    auto* t = static_cast<SmallSort*>(arg);
    const KeySource& keys = *t->keys;
    for (const Stretch* s = t->first; s != t->last; ++s) {
        // The first keys of the next stretch asked for while this one is
        // sorted: most stretches are a few dozen rows.
        if (keys.lm != nullptr && s + 1 != t->last) {
            const Stretch& next = s[1];
            for (uint64_t i = next.lo; i < std::min(next.hi, next.lo + kPrefetchAhead); ++i)
                PrefetchText(keys.lm->map + EntryStart(t->rows[i]) + next.depth, 0);
        }
        if (!SortCopies(keys, t->rows, *s, *t->copies))
            SortSmallStretch(keys, t->rows, *s);
    }
}

// Moves the rows of [lo, hi) whose chunk is below `pivot` to the front, in
// place, on every core; returns where the others begin. Each core splits a
// block of its own; the rows that then lie on the wrong side of the whole
// split are swapped pairwise, a share of the pairs on each core.
uint64_t SplitByChunk(TDupEntry* rows, uint64_t lo, uint64_t hi, uint64_t pivot, unsigned threads) {
    const uint64_t n = hi - lo;
    const size_t blocks = std::min<size_t>(threads, static_cast<size_t>((n + 4095) / 4096));
    std::vector<uint64_t> from(blocks + 1), mid(blocks);
    for (size_t b = 0; b <= blocks; ++b)
        from[b] = lo + n * b / blocks;
    ParallelFor(blocks, threads, [&](size_t b, unsigned) {
        mid[b] = static_cast<uint64_t>(
            std::partition(rows + from[b], rows + from[b + 1],
                           [pivot](const TDupEntry& e) { return ChunkOf(e) < pivot; }) -
            rows);
    });
    uint64_t below = 0;
    for (size_t b = 0; b < blocks; ++b)
        below += mid[b] - from[b];
    const uint64_t cut = lo + below;
    // Rows at or above the pivot in front of the cut, and rows below it
    // behind the cut: as many of each, in stretches of one block each.
    std::vector<std::pair<uint64_t, uint64_t>> high, low; // [from, to)
    for (size_t b = 0; b < blocks; ++b) {
        const uint64_t h0 = mid[b], h1 = std::min(from[b + 1], cut);
        if (h1 > h0)
            high.push_back({h0, h1});
        const uint64_t l0 = std::max(from[b], cut), l1 = mid[b];
        if (l1 > l0)
            low.push_back({l0, l1});
    }
    uint64_t pairs = 0;
    for (const auto& r : high)
        pairs += r.second - r.first;
    // The k-th row of a list of stretches.
    auto at = [](const std::vector<std::pair<uint64_t, uint64_t>>& list, uint64_t k) {
        size_t i = 0;
        while (k >= list[i].second - list[i].first) {
            k -= list[i].second - list[i].first;
            ++i;
        }
        return std::pair<size_t, uint64_t>{i, list[i].first + k};
    };
    const size_t shares = std::min<size_t>(threads, static_cast<size_t>((pairs + 4095) / 4096));
    ParallelFor(shares, threads, [&](size_t t, unsigned) {
        uint64_t k = pairs * t / shares;
        const uint64_t end = pairs * (t + 1) / shares;
        auto [hi_, x] = at(high, k);
        auto [lo_, y] = at(low, k);
        for (; k < end; ++k) {
            std::swap(rows[x], rows[y]);
            if (++x == high[hi_].second && hi_ + 1 < high.size())
                x = high[++hi_].first;
            if (++y == low[lo_].second && lo_ + 1 < low.size())
                y = low[++lo_].first;
        }
    });
    return cut;
}

// Rows this many or more are split on every core at once.
constexpr uint64_t kSplitTogether = 1 << 18;

// Each range of rows put in order of their chunks, on every core: cut by
// pivots into three parts (below, equal, above) a level at a time, the
// parts of a level (of every range) each cut on a core of its own, until
// the parts are small enough to sort each on one core.
void SortByChunks(TDupEntry* rows, std::vector<std::pair<uint64_t, uint64_t>> level,
                  unsigned threads) {
    uint64_t total = 0;
    for (const auto& r : level)
        total += r.second - r.first;
    const uint64_t small = std::max<uint64_t>(total / (uint64_t{threads} * 4), 1 << 12);
    std::vector<std::pair<uint64_t, uint64_t>> done;
    while (!level.empty()) {
        std::vector<std::pair<uint64_t, uint64_t>> big, next;
        for (const auto& r : level) {
            const uint64_t l = r.first, h = r.second;
            if (h - l <= small) {
                done.push_back(r);
                continue;
            }
            if (h - l < kSplitTogether) {
                big.push_back(r);
                continue;
            }
            // Too large for one core: split on all of them, below, equal and
            // above the pivot.
            const uint64_t x = ChunkOf(rows[l]), y = ChunkOf(rows[l + (h - l) / 2]),
                           z = ChunkOf(rows[h - 1]);
            const uint64_t pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
            const uint64_t lt = SplitByChunk(rows, l, h, pivot, threads);
            const uint64_t gt =
                pivot == UINT64_MAX ? h : SplitByChunk(rows, lt, h, pivot + 1, threads);
            next.push_back({l, lt});
            next.push_back({gt, h});
        }
        std::vector<std::array<uint64_t, 4>> cuts(big.size());
        ParallelFor(big.size(), threads, [&](size_t k, unsigned) {
            TDupEntry* a = rows;
            const uint64_t l = big[k].first, h = big[k].second;
            // The median of three as pivot, and the equal ones in the middle.
            const uint64_t x = ChunkOf(a[l]), y = ChunkOf(a[l + (h - l) / 2]),
                           z = ChunkOf(a[h - 1]);
            const uint64_t pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
            uint64_t lt = l, i = l, gt = h;
            while (i < gt) {
                const uint64_t c = ChunkOf(a[i]);
                if (c < pivot)
                    std::swap(a[lt++], a[i++]);
                else if (c > pivot)
                    std::swap(a[i], a[--gt]);
                else
                    ++i;
            }
            cuts[k] = {l, lt, gt, h};
        });
        level.clear();
        for (const auto& c : cuts) {
            next.push_back({c[0], c[1]});
            next.push_back({c[2], c[3]});
        }
        for (const auto& r : next)
            if (r.second - r.first > 1)
                level.push_back(r);
    }
    ParallelFor(done.size(), threads, [&](size_t k, unsigned) {
        std::sort(rows + done[k].first, rows + done[k].second, ByChunk);
    });
}

// Puts the rows in order of their counts, the most lines first, on every
// core; returns each count with where its rows begin, and {0, n} last.
std::vector<std::pair<uint64_t, uint64_t>> GroupByCount(TDupEntry* rows, uint64_t n,
                                                        unsigned threads) {
    // The chunk sort orders its integers upwards: the counts, turned over,
    // come out the most first.
    constexpr uint64_t kBlock = 1 << 16;
    ParallelFor((n + kBlock - 1) / kBlock, threads, [&](size_t b, unsigned) {
        for (uint64_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i)
            SetRowCount(rows[i], ~RowCount(rows[i]));
    });
    SortByChunks(rows, {{0, n}}, threads);
    // Counts are few: each group's end found by a search.
    std::vector<std::pair<uint64_t, uint64_t>> groups;
    for (uint64_t i = 0; i < n;) {
        const uint64_t c = ChunkOf(rows[i]);
        groups.push_back({~c, i});
        i = static_cast<uint64_t>(
            std::upper_bound(rows + i, rows + n, c,
                             [](uint64_t v, const TDupEntry& e) { return v < ChunkOf(e); }) -
            rows);
    }
    groups.push_back({0, n});
    return groups;
}

// Rows per task of a round's loading.
constexpr uint64_t kLoadRows = 1 << 15;
// Rows of small stretches per task of their sorting.
constexpr uint64_t kRowsPerTask = 1 << 12;

bool OrderRowsOf(const KeySource& keys, TDupEntry* rows, uint64_t n, uint64_t top, unsigned threads,
                 TProgressShare* share) {
    threads = ThreadCount(threads);
    const uint64_t wanted = top != 0 ? std::min(top, n) : n;
    const std::vector<std::pair<uint64_t, uint64_t>> groups = GroupByCount(rows, n, threads);
    // Rows in their places for good, for the figure: those past the rows
    // wanted, alone in a stretch, or in a stretch put in order to its end.
    std::atomic<uint64_t> placed{0};
    auto place = [&](uint64_t rowsPlaced) {
        const uint64_t now = placed.fetch_add(rowsPlaced) + rowsPlaced;
        if (share != nullptr)
            share->At(now, n);
    };
    // Stretches larger than a core's share are put in order a round at a
    // time by every core together; the rest each by one core to its end.
    const uint64_t small = std::max<uint64_t>(n / (uint64_t{threads} * 8), 1 << 12);
    std::vector<Stretch> big;
    std::vector<Stretch> rest;
    uint64_t alone = 0;
    auto add = [&](Stretch s) {
        if (s.lo >= wanted || s.hi - s.lo < 2)
            alone += s.hi - s.lo;
        else
            (s.hi - s.lo > small && s.depth < kDeepest ? big.push_back(s) : rest.push_back(s));
    };
    for (size_t g = 0; g + 1 < groups.size(); ++g)
        add(Stretch{groups[g].second, groups[g + 1].second, 0});
    std::atomic<bool> faulted{false};
    // A round at a time, every large stretch of it together.
    while (!big.empty()) {
        const std::vector<Stretch> round(big.begin(), big.end());
        big.clear();
        std::vector<std::pair<size_t, uint64_t>> blocks; // a stretch's rows from there
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        for (size_t k = 0; k < round.size(); ++k) {
            ranges.push_back({round[k].lo, round[k].hi});
            for (uint64_t at = round[k].lo; at < round[k].hi; at += kLoadRows)
                blocks.push_back({k, at});
        }
        // A stretch whose chunks all agree (keys that share their first
        // bytes: a scheme, "www.") is in order as it stands for this round.
        std::vector<uint64_t> least(round.size(), UINT64_MAX), most(round.size(), 0);
        std::mutex spanMutex;
        ParallelFor(blocks.size(), threads, [&](size_t b, unsigned) {
            const size_t k = blocks[b].first;
            const Stretch& s = round[k];
            ChunkLoad load{&keys, rows, blocks[b].second,
                           std::min(s.hi, blocks[b].second + kLoadRows), s.depth};
            if (!GuardedRun(&LoadChunks, &load))
                faulted.store(true);
            std::lock_guard lock(spanMutex);
            least[k] = std::min(least[k], load.least);
            most[k] = std::max(most[k], load.most);
        });
        if (faulted.load())
            return false;
        std::vector<std::pair<uint64_t, uint64_t>> unsorted;
        for (size_t k = 0; k < round.size(); ++k)
            if (least[k] != most[k])
                unsorted.push_back(ranges[k]);
        SortByChunks(rows, std::move(unsorted), threads);
        // The rows of a chunk that goes on make a stretch of the next round,
        // found block by block on every core: a block takes the chunks that
        // begin in it, to their ends.
        std::vector<std::vector<Stretch>> found(blocks.size());
        std::vector<uint64_t> ended(blocks.size(), 0);
        ParallelFor(blocks.size(), threads, [&](size_t b, unsigned) {
            const Stretch& s = round[blocks[b].first];
            const uint64_t end = std::min(s.hi, blocks[b].second + kLoadRows);
            uint64_t a = blocks[b].second;
            if (a > s.lo)
                while (a < end && ChunkOf(rows[a]) == ChunkOf(rows[a - 1]))
                    ++a;
            while (a < end) {
                uint64_t z = a + 1;
                while (z < s.hi && ChunkOf(rows[z]) == ChunkOf(rows[a]))
                    ++z;
                if ((ChunkOf(rows[a]) & 0xFF) == kGoesOn)
                    found[b].push_back(Stretch{a, z, s.depth + kChunkBytes});
                else
                    ended[b] += z - a;
                a = z;
            }
        });
        for (size_t b = 0; b < blocks.size(); ++b) {
            alone += ended[b];
            for (const Stretch& s : found[b])
                add(s);
        }
        place(alone);
        alone = 0;
    }
    place(alone);
    std::vector<std::unique_ptr<KeyCopies>> copies(threads);
    // Stretches taken a few thousand rows at a time: most are of a few
    // dozen, and one task each would cost more to hand out than to sort.
    std::vector<size_t> tasks{0};
    for (size_t k = 0, rowsOfTask = 0; k < rest.size(); ++k) {
        rowsOfTask += rest[k].hi - rest[k].lo;
        if (rowsOfTask >= kRowsPerTask || k + 1 == rest.size()) {
            tasks.push_back(k + 1);
            rowsOfTask = 0;
        }
    }
    ParallelFor(tasks.size() - 1, threads, [&](size_t k, unsigned slot) {
        if (faulted.load(std::memory_order_relaxed))
            return;
        if (!copies[slot])
            copies[slot] = std::make_unique_for_overwrite<KeyCopies>();
        SmallSort t{&keys, rows, rest.data() + tasks[k], rest.data() + tasks[k + 1],
                    copies[slot].get()};
        if (!GuardedRun(&SortSmall, &t))
            faulted.store(true);
        uint64_t sorted = 0;
        for (const Stretch* r = t.first; r != t.last; ++r)
            sorted += r->hi - r->lo;
        place(sorted);
    });
    if (faulted.load())
        return false;
    // The counts back in place of the chunks.
    ParallelFor((n + kLoadRows - 1) / kLoadRows, threads, [&](size_t b, unsigned) {
        const uint64_t from = b * kLoadRows, to = std::min(n, from + kLoadRows);
        size_t g = static_cast<size_t>(
            std::upper_bound(groups.begin(), groups.end() - 1, from,
                             [](uint64_t at, const auto& group) { return at < group.second; }) -
            groups.begin() - 1);
        for (uint64_t i = from; i < to; ++i) {
            while (i >= groups[g + 1].second)
                ++g;
            SetRowCount(rows[i], groups[g].first);
        }
    });
    return true;
}

} // namespace

bool OrderRows(const TLineMapData& lm, const TKeySpec& shown, TDupEntry* rows, uint64_t n,
               uint64_t top, unsigned threads, TProgressShare* share) {
    return OrderRowsOf(KeySource{&lm, shown, nullptr}, rows, n, top, threads, share);
}

void OrderArenaRows(const std::string& arena, TDupEntry* rows, uint64_t n, uint64_t top,
                    unsigned threads, TProgressShare* share) {
    OrderRowsOf(KeySource{nullptr, TKeySpec{}, &arena}, rows, n, top, threads, share);
}

std::string_view ArenaKey(const std::string& arena, uint64_t offset) {
    uint64_t length = 0;
    std::memcpy(&length, arena.data() + offset, sizeof length);
    return std::string_view(arena.data() + offset + sizeof length, length);
}

namespace {

// Rows of a batch: each core holds the lines of one, and where they lie,
// under a MiB.
constexpr uint64_t kBatchRows = 1 << 14;

// Makes each batch's lines with make(from, to, text) on every core, and
// writes each in its turn, while the other cores go on making theirs.
template <class Make>
bool WriteInTurns(uint64_t n, unsigned threads, TOutputFile& out, TProgressShare* share,
                  const std::string& sourceError, std::string& error, Make&& make) {
    threads = ThreadCount(threads);
    std::vector<std::string> lines(threads);
    const size_t batches = static_cast<size_t>((n + kBatchRows - 1) / kBatchRows);
    TTurns turns;
    std::atomic<bool> sourceFault{false}, targetFault{false};
    ParallelFor(batches, threads, [&](size_t b, unsigned slot) {
        const uint64_t from = b * kBatchRows, to = std::min(n, from + kBatchRows);
        std::string& text = lines[slot];
        bool made = false;
        try {
            made = make(from, to, text, slot);
        } catch (...) {
            // The batches after this one would wait for its turn forever.
            turns.Abandon();
            throw;
        }
        if (!made) {
            sourceFault.store(true);
            turns.Abandon();
            return;
        }
        if (!turns.Wait(b))
            return;
        if (!out.WriteRaw(text.data(), text.size())) {
            targetFault.store(true);
            turns.Abandon();
            return;
        }
        if (share != nullptr)
            share->At(to, n);
        turns.Done();
    });
    if (sourceFault.load()) {
        error = sourceError;
        return false;
    }
    if (targetFault.load()) {
        error = out.error();
        return false;
    }
    return true;
}

// The count and the tab before a row's key.
inline size_t CountText(const TDupEntry& row, char* to) {
    char* end = std::to_chars(to, to + 20, RowCount(row)).ptr;
    *end++ = '\t';
    return static_cast<size_t>(end - to);
}

struct MappedLines {
    const TLineMapData* lm;
    TKeySpec shown;
    const TDupEntry* rows;
    uint64_t from, to;
    std::string_view eol;
    KeySpan* spans;
    char* text; // null: only measure
    size_t bytes;
};

// POD only: a SIGBUS jumps straight out of here. Where each row's key lies
// and how long the batch's lines are; then, given room, the lines.
void MeasureMappedLines(void* arg) {
    auto* m = static_cast<MappedLines*>(arg);
    size_t bytes = 0;
    for (uint64_t i = m->from; i < m->to; ++i) {
        const KeySpan k = KeyOf(*m->lm, m->shown, m->rows[i]);
        m->spans[i - m->from] = k;
        bytes += 21 + k.length + m->eol.size();
    }
    m->bytes = bytes;
}

void FillMappedLines(void* arg) {
    auto* m = static_cast<MappedLines*>(arg);
    char* at = m->text;
    for (uint64_t i = m->from; i < m->to; ++i) {
        const KeySpan& k = m->spans[i - m->from];
        if (i + kPrefetchAhead < m->to)
            PrefetchText(m->lm->map + m->spans[i + kPrefetchAhead - m->from].start, 0);
        at += CountText(m->rows[i], at);
        std::memcpy(at, m->lm->map + k.start, k.length);
        at += k.length;
        std::memcpy(at, m->eol.data(), m->eol.size());
        at += m->eol.size();
    }
    m->bytes = static_cast<size_t>(at - m->text);
}

} // namespace

bool WriteRowLines(const TDupEntry* rows, uint64_t n, unsigned threads, const TRowKey& keyOf,
                   TOutputFile& out, TProgressShare* share, const std::string& sourceError,
                   std::string& error) {
    const std::string eol(out.LineEnd());
    return WriteInTurns(n, threads, out, share, sourceError, error,
                        [&](uint64_t from, uint64_t to, std::string& text, unsigned) {
                            text.clear();
                            char count[24];
                            for (uint64_t i = from; i < to; ++i) {
                                text.append(count, CountText(rows[i], count));
                                if (!keyOf(rows[i], text))
                                    return false;
                                text += eol;
                            }
                            return true;
                        });
}

bool WriteMappedRowLines(const TDupEntry* rows, uint64_t n, unsigned threads,
                         const TLineMapData& lm, const TKeySpec& shown, TOutputFile& out,
                         TProgressShare* share, std::string& error) {
    const std::string eol(out.LineEnd());
    std::vector<std::unique_ptr<KeySpan[]>> spans(ThreadCount(threads));
    return WriteInTurns(n, threads, out, share, ShrankMessage(lm), error,
                        [&](uint64_t from, uint64_t to, std::string& text, unsigned slot) {
                            if (!spans[slot])
                                spans[slot] = std::make_unique_for_overwrite<KeySpan[]>(kBatchRows);
                            MappedLines m{&lm,     shown, rows, from, to, eol, spans[slot].get(),
                                          nullptr, 0};
                            if (!GuardedRun(&MeasureMappedLines, &m))
                                return false;
                            text.resize(m.bytes);
                            m.text = text.data();
                            if (!GuardedRun(&FillMappedLines, &m))
                                return false;
                            text.resize(m.bytes);
                            return true;
                        });
}

} // namespace tessily
