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

struct TDedupPlan {
    bool external = false;
    bool textInTemp = false;
    unsigned partBits = 0;   // 2^partBits partitions
    uint64_t batchLines = 0; // entries hashed at a time during the pass
    size_t chunkBytes = 0;   // buffer of each partition's file data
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
