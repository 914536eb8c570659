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

} // namespace tessily
