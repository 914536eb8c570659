#include "keyed/remove.h"

#include "keyed/entrykey.h"
#include "keys/hash.h"
#include "linestore/busguard.h"
#include "run/parallel.h"
#include "run/progress.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace tessily {

namespace {

// The length is the one the entry holds: a hint only, for a very long line.
inline void PrefetchLine(const char* map, const TDupEntry& e) {
    PrefetchText(map + EntryStart(e), EntryLengthField(e));
}

// What the comparison in place found of a member of a group.
enum : uint8_t {
    kOtherKey = 0,
    kSameKey = 1,
    kKeyToBuild = 2, // the two keys are built to be compared
};

// Where an ANSI source's keys are its bytes (or most of them are, see
// PlainKeyOf), a group of entries is compared with its first entry
// straight in the mapping; keys that are not there are known the same
// where the whole lines are.
struct GroupCompare {
    const TLineMapData* lm;
    TKeySpec keySpec;
    const TDupEntry* g;
    size_t n;
    uint8_t* same; // same[m]: how the key of g[m] compares with the key of g[0]
};

// POD only: a SIGBUS jumps straight out of here.
void CompareGroup(void* arg) {
    auto* c = static_cast<GroupCompare*>(arg);
    const char* map = c->lm->map;
    const TLineMapData& lm = *c->lm;
    const bool plainKeys = MayBePlain(c->keySpec);
    KeySpan first{};
    const bool firstPlain = plainKeys && PlainKeyOf(lm, c->keySpec, c->g[0], first);
    const KeySpan firstLine = KeyOf(lm, TKeySpec{}, c->g[0]);
    for (size_t m = 1; m < c->n; ++m) {
        if (m + kPrefetchAhead < c->n)
            PrefetchLine(map, c->g[m + kPrefetchAhead]);
        KeySpan k{};
        if (firstPlain && PlainKeyOf(lm, c->keySpec, c->g[m], k)) {
            c->same[m] = k.length == first.length &&
                                 std::memcmp(map + k.start, map + first.start, k.length) == 0
                             ? kSameKey
                             : kOtherKey;
            continue;
        }
        // Equal lines have equal keys whatever the key.
        k = KeyOf(lm, TKeySpec{}, c->g[m]);
        c->same[m] = k.length == firstLine.length &&
                             std::memcmp(map + k.start, map + firstLine.start, k.length) == 0
                         ? kSameKey
                         : kKeyToBuild;
    }
}

struct LengthSum {
    const TLineMapData* lm;
    const TDupEntry* a;
    uint64_t n;
    uint64_t bytes;
};

void SumLengths(void* arg) {
    auto* s = static_cast<LengthSum*>(arg);
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < s->n; ++i)
        bytes += EntryLength(*s->lm, s->a[i]) + OutputLineEnd(*s->lm).size();
    s->bytes = bytes;
}

class PartitionDedup {
public:
    PartitionDedup(TLineMapData& lm, const TKeySpec& keySpec) : lm_(lm), keys_(lm, keySpec) {}

    // Packs the kept entries of a[0..n) to the front; returns how many, or
    // false on a read fault. Packing behind the read position can at worst
    // spoil a hint of ForEachKeyGroup.
    bool Run(TDupEntry* a, uint64_t n, uint64_t& kept) {
        uint64_t w = 0;
        const bool done = ForEachKeyGroup(
            lm_, a, n,
            [&](uint64_t i) {
                a[w++] = a[i];
                return true;
            },
            [&](uint64_t k, uint64_t count) { return KeepDistinct(a + k, count, a, w); });
        kept = w;
        return done;
    }

private:
    // g[0..n) share both hashes, g[0] first in the file: appends the first
    // line of every distinct key among them to a[w...].
    bool KeepDistinct(TDupEntry* g, uint64_t n, TDupEntry* a, uint64_t& w) {
        a[w++] = g[0];
        if (n == 1)
            return true;
        if (!keys_.Classify(g, n))
            return false;
        if (keys_.AllSame())
            return true;
        // Different keys behind two equal hashes: seen on no real list, but
        // possible, so each is kept with the first line that has it.
        std::vector<TDupEntry> rest;
        for (uint64_t m = 1; m < n; ++m)
            if (!keys_.Same(m))
                rest.push_back(g[m]);
        std::sort(rest.begin(), rest.end(),
                  [](const TDupEntry& x, const TDupEntry& y) { return x.pos < y.pos; });
        std::vector<std::string> others;
        for (const TDupEntry& e : rest) {
            if (!keys_.Key(e, key_))
                return false;
            if (std::find(others.begin(), others.end(), key_) == others.end()) {
                others.push_back(key_);
                a[w++] = e;
            }
        }
        return true;
    }

    TLineMapData& lm_;
    TKeyGroup keys_;
    std::string key_;
};

} // namespace

bool TKeyGroup::Classify(const TDupEntry* g, uint64_t n) {
    same_.assign(n, kOtherKey);
    if (lm_.lmaptype == kEncAnsi) {
        GroupCompare c{&lm_, spec_, g, n, same_.data()};
        if (!GuardedRun(&CompareGroup, &c))
            return false;
        bool builtFirst = false;
        for (uint64_t m = 1; m < n; ++m) {
            if (same_[m] != kKeyToBuild)
                continue;
            // The lines are far apart in the file: asked for ahead, as the
            // comparison in place does.
            if (m + kPrefetchAhead < n)
                __builtin_prefetch(lm_.map + EntryStart(g[m + kPrefetchAhead]));
            if (!builtFirst && !ReadKey(lm_, spec_, g[0], first_))
                return false;
            builtFirst = true;
            if (!ReadKey(lm_, spec_, g[m], key_))
                return false;
            same_[m] = key_ == first_ ? kSameKey : kOtherKey;
        }
        return true;
    }
    if (!ReadKey(lm_, spec_, g[0], first_))
        return false;
    for (uint64_t m = 1; m < n; ++m) {
        if (!ReadKey(lm_, spec_, g[m], key_))
            return false;
        same_[m] = key_ == first_ ? kSameKey : kOtherKey;
    }
    return true;
}

bool TKeyGroup::AllSame() const {
    return std::all_of(same_.begin() + 1, same_.end(), [](uint8_t s) { return s != kOtherKey; });
}

namespace {

bool RemoveInPartitions(TLineMapData& lm, const TKeySpec& keySpec, TDupEntry* a,
                        const THashPartitions& parts, unsigned threads, TKept& kept, bool sortFirst,
                        const std::function<void()>& sorted) {
    const size_t count = parts.count();
    kept.count.assign(count, 0);
    kept.bytes.assign(count, 0);
    std::vector<PartitionDedup> workers;
    threads = ThreadCount(threads);
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back(lm, keySpec);
    const bool done =
        FinishBuckets(a, parts, threads, sortFirst, sorted, [&](size_t p, unsigned slot) {
            TDupEntry* part = a + parts.Begin(p);
            if (!workers[slot].Run(part, parts.Size(p), kept.count[p]))
                return false;
            if (lm.lmaptype != kEncAnsi)
                return true;
            LengthSum s{&lm, part, kept.count[p], 0};
            if (!GuardedRun(&SumLengths, &s))
                return false;
            kept.bytes[p] = s.bytes;
            return true;
        });
    if (!done) {
        if (lm.error.empty())
            lm.error = ShrankMessage(lm);
        return false;
    }
    return true;
}

} // namespace

bool RemoveDuplicates(TLineMapData& lm, const TKeySpec& keySpec, TDupEntry* a,
                      const THashPartitions& parts, unsigned threads, TKept& kept) {
    return RemoveInPartitions(lm, keySpec, a, parts, threads, kept, false, {});
}

bool SortAndRemoveDuplicates(TLineMapData& lm, const TKeySpec& keySpec, TDupEntry* a,
                             const THashPartitions& buckets, unsigned threads, TKept& kept,
                             const std::function<void()>& sorted) {
    return RemoveInPartitions(lm, keySpec, a, buckets, threads, kept, true, sorted);
}

} // namespace tessily
