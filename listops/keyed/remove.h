// Telling duplicates apart within the sorted partitions.
//
// Entries of equal hash are ordered by their second hash, then by position
// in the file; only entries equal in both hashes are read, to confirm that
// their keys are the same. Of each key the first line in the file is kept,
// and two different keys are never taken for one, whatever their hashes.
#pragma once

#include "keyed/dupentry.h"
#include "keyed/sort.h"
#include "keys/urlkey.h"
#include "linestore/linemap.h"

#include <cstdint>
#include <functional>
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
