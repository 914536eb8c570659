/*
 * Turns one partition's kept entries back into line numbers by walking its stored entries and line
 * numbers in step, a batch at a time.
 */
#include "keyed/partstore.h"

#include "keyed/sourceorder.h"

namespace tessily {

// Both stores must be finished first: Bytes also counts buffered data, which ReadAt cannot reach.
bool MarkKept(TPartStore& entryStore, TPartStore& lineStore, size_t p, const TDupEntry* kept,
              uint64_t keptCount, std::vector<uint64_t>& bits) {
    constexpr uint64_t kBatch = 65536;
    std::vector<TDupEntry> stored;
    std::vector<uint64_t> lineNumbers;
    const uint64_t n = entryStore.Bytes(p) / sizeof(TDupEntry);
    uint64_t next = 0;
    for (uint64_t at = 0; at < n && next < keptCount; at += kBatch) {
        // The last batch may be short: 70000 entries are read as 65536, then 4464.
        const uint64_t take = std::min(kBatch, n - at);
        stored.resize(take);
        lineNumbers.resize(take);
        if (!entryStore.ReadAt(p, at * sizeof(TDupEntry), reinterpret_cast<char*>(stored.data()),
                               take * sizeof(TDupEntry)) ||
            !lineStore.ReadAt(p, at * sizeof(uint64_t), reinterpret_cast<char*>(lineNumbers.data()),
                              take * sizeof(uint64_t)))
            return false;
        // Stored places 5, 9, 14 with 5 and 14 kept match at i = 0 and 2; `next` carries over
        // between batches.
        for (uint64_t i = 0; i < take && next < keptCount; ++i)
            if (stored[i].pos == kept[next].pos) {
                TKeptLines::SetBit(bits, lineNumbers[i]);
                ++next;
            }
    }
    return true;
}

} // namespace tessily
