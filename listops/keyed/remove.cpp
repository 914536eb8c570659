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

constexpr uint64_t kRunAhead = 24;

// The length is the one the entry holds: a hint only, for a very long line.
inline void PrefetchLine(const char* map, const TDupEntry& e) {
    PrefetchText(map + EntryStart(e), EntryLengthField(e));
}

// Where an ANSI source's keys are its bytes, a group of entries is compared
// with its first entry straight in the mapping.
struct GroupCompare {
    const TLineMapData* lm;
    TKeySpec keySpec;
    const TDupEntry* g;
    size_t n;
    uint8_t* same; // same[m]: the key of g[m] is the key of g[0]
};

// POD only: a SIGBUS jumps straight out of here.
void CompareGroup(void* arg) {
    auto* c = static_cast<GroupCompare*>(arg);
    const char* map = c->lm->map;
    const KeySpan first = KeyOf(*c->lm, c->keySpec, c->g[0]);
    for (size_t m = 1; m < c->n; ++m) {
        if (m + kPrefetchAhead < c->n)
            PrefetchLine(map, c->g[m + kPrefetchAhead]);
        const KeySpan k = KeyOf(*c->lm, c->keySpec, c->g[m]);
        c->same[m] = k.length == first.length &&
                     std::memcmp(map + k.start, map + first.start, k.length) == 0;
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
    PartitionDedup(TLineMapData& lm, const TKeySpec& keySpec) : lm_(lm), spec_(keySpec) {}

    // Packs the kept entries of a[0..n) to the front; returns how many, or
    // false on a read fault.
    bool Run(TDupEntry* a, uint64_t n, uint64_t& kept) {
        uint64_t w = 0;
        // Only lines in runs of equal hashes are read. Their text is asked
        // for some entries ahead, so that the misses overlap; packing
        // behind the read position can at worst spoil a hint.
        uint64_t hinted = 0;
        auto inRun = [&](uint64_t k) {
            return (k > 0 && a[k - 1].hash == a[k].hash) ||
                   (k + 1 < n && a[k + 1].hash == a[k].hash);
        };
        for (uint64_t i = 0; i < n;) {
            for (hinted = std::max(hinted, i); hinted < n && hinted < i + kRunAhead; ++hinted)
                if (inRun(hinted))
                    PrefetchLine(lm_.map, a[hinted]);
            uint64_t j = i + 1;
            while (j < n && a[j].hash == a[i].hash)
                ++j;
            if (j - i == 1) {
                a[w++] = a[i];
                i = j;
                continue;
            }
            // Mostly one key behind the hash: its first line in the file
            // leads, and the rest are compared with it in any order. A run
            // of several keys is ordered by key check, then file order.
            bool oneCheck = true;
            uint64_t lead = i;
            for (uint64_t k = i + 1; k < j; ++k) {
                oneCheck = oneCheck && a[k].check == a[i].check;
                if (a[k].pos < a[lead].pos)
                    lead = k;
            }
            if (oneCheck)
                std::swap(a[i], a[lead]);
            else
                std::sort(a + i, a + j, [](const TDupEntry& x, const TDupEntry& y) {
                    return x.check != y.check ? x.check < y.check : x.pos < y.pos;
                });
            for (uint64_t k = i; k < j;) {
                uint64_t g = k + 1;
                while (g < j && a[g].check == a[k].check)
                    ++g;
                if (!KeepDistinct(a + k, g - k, a, w))
                    return false;
                k = g;
            }
            i = j;
        }
        kept = w;
        return true;
    }

private:
    // g[0..n) share both hashes, g[0] first in the file: appends the first
    // line of every distinct key among them to a[w...].
    bool KeepDistinct(TDupEntry* g, uint64_t n, TDupEntry* a, uint64_t& w) {
        a[w++] = g[0];
        if (n == 1)
            return true;
        same_.assign(n, 0);
        if (lm_.lmaptype == kEncAnsi) {
            // Equal lines have equal keys whatever the key: lines are
            // compared in place, and only those that differ from the first
            // have their keys built.
            const bool prefix = KeyIsPrefix(spec_);
            GroupCompare c{&lm_, prefix ? spec_ : TKeySpec{}, g, n, same_.data()};
            if (!GuardedRun(&CompareGroup, &c))
                return false;
            bool builtFirst = prefix;
            for (uint64_t m = 1; m < n && !prefix; ++m) {
                if (same_[m])
                    continue;
                // The lines are far apart in the file: asked for ahead, as
                // the comparison in place does.
                if (m + kPrefetchAhead < n)
                    __builtin_prefetch(lm_.map + EntryStart(g[m + kPrefetchAhead]));
                if (!builtFirst && !ReadKey(lm_, spec_, g[0], first_))
                    return false;
                builtFirst = true;
                if (!ReadKey(lm_, spec_, g[m], key_))
                    return false;
                same_[m] = key_ == first_;
            }
        } else {
            if (!ReadKey(lm_, spec_, g[0], first_))
                return false;
            for (uint64_t m = 1; m < n; ++m) {
                if (!ReadKey(lm_, spec_, g[m], key_))
                    return false;
                same_[m] = key_ == first_;
            }
        }
        // Different keys behind two equal hashes: seen on no real list, but
        // possible, so each is kept with the first line that has it.
        std::vector<TDupEntry> rest;
        for (uint64_t m = 1; m < n; ++m)
            if (!same_[m])
                rest.push_back(g[m]);
        std::sort(rest.begin(), rest.end(),
                  [](const TDupEntry& x, const TDupEntry& y) { return x.pos < y.pos; });
        std::vector<std::string> others;
        for (const TDupEntry& e : rest) {
            if (!ReadKey(lm_, spec_, e, key_))
                return false;
            if (std::find(others.begin(), others.end(), key_) == others.end()) {
                others.push_back(key_);
                a[w++] = e;
            }
        }
        return true;
    }

    TLineMapData& lm_;
    TKeySpec spec_;
    std::vector<uint8_t> same_;
    std::string first_, key_;
};

} // namespace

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
