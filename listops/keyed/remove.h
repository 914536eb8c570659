// Telling duplicates apart within the sorted partitions.
//
// Entries of equal hash are ordered by their second hash, then by position
// in the file; only entries equal in both hashes are read, to confirm that
// their keys are the same. Of each key the first line in the file is kept,
// and two different keys are never taken for one, whatever their hashes.
#pragma once

#include "keyed/dupentry.h"
#include "keyed/entrykey.h"
#include "keyed/sort.h"
#include "keys/urlkey.h"
#include "linestore/linemap.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessily {

struct TKept {
    std::vector<uint64_t> count; // kept entries, packed at the front of each partition
    std::vector<uint64_t> bytes; // output bytes of those lines (ANSI sources only)

    uint64_t Lines() const {
        uint64_t n = 0;
        for (uint64_t c : count)
            n += c;
        return n;
    }
};

// The keys of a group of entries that share both hashes, told apart from
// the first one's: compared in place where they lie in their lines (see
// PlainKeyOf), known the same where the whole lines are, built otherwise.
// One per thread, so that keys built cost no allocation once its strings
// have grown.
class TKeyGroup {
public:
    TKeyGroup(const TLineMapData& lm, const TKeySpec& keySpec) : lm_(lm), spec_(keySpec) {}
    // Same(m) for g[1..n) afterwards; false on a read fault.
    bool Classify(const TDupEntry* g, uint64_t n);
    // Whether the key of g[m] of the last Classify is the key of g[0].
    bool Same(uint64_t m) const { return same_[m] != 0; }
    // All of them.
    bool AllSame() const;
    // The key of `e`, built; false on a read fault.
    bool Key(const TDupEntry& e, std::string& out) const { return ReadKey(lm_, spec_, e, out); }

private:
    const TLineMapData& lm_;
    TKeySpec spec_;
    std::vector<uint8_t> same_;
    std::string first_, key_;
};

// Walks the runs of equal hashes of a[0..n), sorted by hash, of the lines
// of `lm`: single(i) for an entry alone in its hash, and group(k, count)
// for each group a[k..k + count) that shares both hashes, its first line
// in the file first; the groups of one run come in order of their check.
// Only lines in runs are read, asked for some entries ahead. Returns false
// at the first handler that does.
template <class Single, class Group>
bool ForEachKeyGroup(const TLineMapData& lm, TDupEntry* a, uint64_t n, Single&& single,
                     Group&& group) {
    constexpr uint64_t kRunAhead = 24;
    uint64_t hinted = 0;
    auto inRun = [&](uint64_t k) {
        return (k > 0 && a[k - 1].hash == a[k].hash) || (k + 1 < n && a[k + 1].hash == a[k].hash);
    };
    for (uint64_t i = 0; i < n;) {
        for (hinted = std::max(hinted, i); hinted < n && hinted < i + kRunAhead; ++hinted)
            if (inRun(hinted))
                PrefetchText(lm.map + EntryStart(a[hinted]), EntryLengthField(a[hinted]));
        uint64_t j = i + 1;
        while (j < n && a[j].hash == a[i].hash)
            ++j;
        if (j - i == 1) {
            if (!single(i))
                return false;
            i = j;
            continue;
        }
        // Mostly one key behind the hash: its first line in the file leads,
        // and the rest are compared with it in any order. A run of several
        // keys is ordered by key check, then file order.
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
            if (!group(k, g - k))
                return false;
            k = g;
        }
        i = j;
    }
    return true;
}

// False on a read fault, recorded in lm.error.
bool RemoveDuplicates(TLineMapData& lm, const TKeySpec& keySpec, TDupEntry* a,
                      const THashPartitions& parts, unsigned threads, TKept& kept);

// The same for buckets not sorted yet (HashIntoBuckets): each bucket is
// sorted and cleared of duplicates in one go while it is in cache, on
// whichever core is free. `sorted`, when set, is called once, on any of
// the cores, as soon as the first bucket is sorted and before any is done:
// the phase that follows the sort has begun.
bool SortAndRemoveDuplicates(TLineMapData& lm, const TKeySpec& keySpec, TDupEntry* a,
                             const THashPartitions& buckets, unsigned threads, TKept& kept,
                             const std::function<void()>& sorted = {});

} // namespace tessily
