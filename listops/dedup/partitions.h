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

#include "dedup/dupentry.h"
#include "dedup/plan.h"
#include "dedup/scan.h"
#include "linestore/growarray.h"
#include "linestore/linemap.h"
#include "run/outputfile.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessily {

// Runs an external duplicate removal of `lm`, whose ranges CountLines has
// counted, into `out` in hash order (null: the kept lines are not written
// here). With `keptBits`, one bit per source line is set there for each
// kept line (see TKeptLines). `entries` serves as the batch and partition
// array. `phase` is called with each phase code as it begins. The pass
// moves the figure in force (see TProgressShare) on by the source's size;
// the partitions then plan a figure of their own, once `phase` has been
// called for sorting, which the removing and writing phases go on with.
// False on a fault, the reason in `error`.
bool RemoveDuplicatesExternal(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
                              const std::vector<TScanRange>& ranges, const TDedupPlan& plan,
                              const std::string& tempDir, GrowArray<TDupEntry>& entries,
                              TOutputFile* out, std::vector<uint64_t>* keptBits,
                              const std::function<void(int32_t)>& phase, uint64_t& written,
                              std::string& error);

} // namespace tessily
