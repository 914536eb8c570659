// Duplicate removal under a memory cap, for lists whose entries (16 bytes
// a line) would not fit it.
//
// One pass over the source hashes its lines a batch at a time and appends
// each entry to a temporary partition chosen by the top bits of its hash;
// where the source is larger than the free memory, the line's text goes
// along, so that no partition reads the source again. The partitions are
// then taken in hash order, each sorted, cleared of duplicates and written
// by the in-memory phases. Every line of a hash lands in one partition, in
// file order, so the output is the in-memory path's byte for byte.
#pragma once

#include "keyed/dupentry.h"
#include "keyed/plan.h"
#include "keyed/scan.h"
#include "linestore/growarray.h"
#include "linestore/linemap.h"
#include "run/outputfile.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessily {

// What an external duplicate removal works on and where it writes.
struct TExternalDedup {
    TLineMapData& lm; // the source, its ranges counted by CountLines
    const TKeySpec& keySpec;
    unsigned threads;
    const std::vector<TScanRange>& ranges;
    const TDedupPlan& plan;
    std::string tempDir; // where the temporary partitions go
    // Serves as the batch and partition array.
    GrowArray<TDupEntry>& entries;
    // Where the kept lines go in hash order; null: they are not written here.
    TOutputFile* out = nullptr;
    // When set, one bit per source line is set there for each kept line
    // (see TKeptLines).
    std::vector<uint64_t>* keptBits = nullptr;
    // Called with each phase code as it begins.
    std::function<void(int32_t)> phase;
};

// Runs an external duplicate removal; `written` counts the kept lines.
// False on a fault, the reason in `error`.
bool RemoveDuplicatesExternal(const TExternalDedup& run, uint64_t& written, std::string& error);

} // namespace tessily
