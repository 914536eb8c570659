// How a dedup is run within its memory cap: in memory, or through
// temporary partitions, and how many.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessily {

// Where a partition's lines are read from.
enum class TTextPlace {
    Auto,   // the source while it fits the free memory, else the temporary files
    Source, // always the mapped source
    Temp,   // always a copy in the temporary files
};

// The limits of every plan of temporary partitions.
// At most 4096 partitions: each has a temporary file per store open through
// the pass and a buffer of its own in the cap, so a cap too small for even
// that many is met by larger partitions rather than by more files.
constexpr unsigned kMaxPartBits = 12;
// A partition's buffer: at least a few entries, so a tiny cap still moves
// whole lines; at most 1 MiB, past which larger writes gain nothing.
constexpr uint64_t kMinChunkBytes = 64;
constexpr uint64_t kMaxChunkBytes = 1 << 20;

// How a run that does not fit its cap goes through temporary partitions.
struct TPartitionPlan {
    unsigned partBits = 0;   // 2^partBits partitions
    uint64_t batchLines = 0; // entries hashed at a time during the pass
    size_t chunkBytes = 0;   // buffer of each partition's data in each store
};

// The partitions of a run that would hold `bytes` at once (its entries and
// whatever goes along with them) under `cap`: enough of them, from 2^minBits
// to 2^maxBits, that each holds half the cap at most (hashes spread evenly,
// and the other half is room for the phases' buffers). While the pass runs,
// a quarter of the cap holds the batch of entries and another quarter the
// partitions' buffers, in `stores` stores.
TPartitionPlan PlanPartitions(uint64_t bytes, uint64_t cap, unsigned stores,
                              unsigned maxBits = kMaxPartBits, unsigned minBits = 1);
// The buffer of each of `buffers` partitions in each of `stores` stores,
// all of them within a quarter of `cap`.
size_t ChunkBytesOf(uint64_t cap, uint64_t buffers, unsigned stores = 1);
// Lines of `bytesPerLine` each that a quarter of `cap` holds, at least one.
uint64_t BatchLinesOf(uint64_t cap, uint64_t bytesPerLine);

struct TDedupPlan : TPartitionPlan {
    bool external = false;
    bool textInTemp = false;
};

// The memory the system has (4 GiB where it does not say).
uint64_t PhysicalMemory();
// A quarter of the physical memory: the rest is left to the page cache that
// holds the source, and to other programs.
uint64_t DefaultMemoryCap();
// What the system reports as available (free and reclaimable) memory.
uint64_t AvailableMemory();

// How a list of `lines` lines in `sourceBytes` bytes is handled within
// `cap` bytes of entries and buffers.
// `lineNumbers`: the run also keeps each line's number in the temporary
// files, to mark the kept lines for a pass in source order.
// `available`: the memory free for the source's pages and the entries
// (AvailableMemory() at the time of the call unless given).
TDedupPlan PlanDedup(uint64_t lines, uint64_t sourceBytes, uint64_t cap, TTextPlace text,
                     bool lineNumbers = false, uint64_t available = AvailableMemory());

} // namespace tessily
