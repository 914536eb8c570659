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

#include "dupentry.h"
#include "growarray.h"
#include "hashscan.h"
#include "linemap.h"
#include "outputfile.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessily {

// Where a partition's lines are read from.
enum class TTextPlace {
    Auto,   // the source while it fits the free memory, else the temporary files
    Source, // always the mapped source
    Temp,   // always a copy in the temporary files
};

struct TDedupPlan {
    bool external = false;
    bool textInTemp = false;
    unsigned partBits = 0;   // 2^partBits partitions
    uint64_t batchLines = 0; // entries hashed at a time during the pass
    size_t chunkBytes = 0;   // buffer of each partition's file data
};

// A quarter of the physical memory: the rest is left to the page cache that
// holds the source, and to other programs.
uint64_t DefaultMemoryCap();
// What the system reports as available (free and reclaimable) memory.
uint64_t AvailableMemory();

// How a list of `lines` lines in `sourceBytes` bytes is handled within
// `cap` bytes of entries and buffers.
// `lineNumbers`: the run also keeps each line's number in the temporary
// files, to mark the kept lines for a pass in source order.
TDedupPlan PlanDedup(uint64_t lines, uint64_t sourceBytes, uint64_t cap, TTextPlace text,
                     bool lineNumbers = false);

// Runs an external duplicate removal of `lm`, whose ranges CountLines has
// counted, into `out` in hash order (null: the kept lines are not written
// here). With `keptBits`, one bit per source line is set there for each
// kept line (see TKeptLines). `entries` serves as the batch and partition
// array. `phase` is called with each phase code as it begins. False on a
// fault, the reason in `error`.
bool RemoveDuplicatesExternal(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
                              const std::vector<TScanRange>& ranges, const TDedupPlan& plan,
                              const std::string& tempDir, GrowArray<TDupEntry>& entries,
                              TOutputFile* out, std::vector<uint64_t>* keptBits,
                              const std::function<void(int32_t)>& phase, uint64_t& written,
                              std::string& error);

} // namespace tessily
