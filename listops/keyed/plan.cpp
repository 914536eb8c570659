/*
 * Turns a byte cap and the sizes of a list into a choice between memory and temporary partitions.
 * PlanDedup first settles where the text is read from, since that can force partitions by itself,
 * then sizes them through PlanPartitions. Nothing is kept between calls.
 */
#include "keyed/plan.h"

#include "keyed/dupentry.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace tessily {

uint64_t PhysicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return uint64_t{4} << 30;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

uint64_t DefaultMemoryCap() {
    return PhysicalMemory() / 4;
}

uint64_t AvailableMemory() {
    uint64_t kib = 0;
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            unsigned long long v = 0;
            // The result is 1 only once the label has matched and a number followed, so other
            // lines are passed over.
            if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) {
                kib = v;
                break;
            }
        }
        std::fclose(f);
    }
    // KiB become bytes; with no figure read, half the physical memory is assumed.
    return kib != 0 ? kib << 10 : DefaultMemoryCap() * 2;
}

TPartitionPlan PlanPartitions(uint64_t bytes, uint64_t cap, unsigned stores, unsigned maxBits,
                              unsigned minBits) {
    TPartitionPlan plan;
    const uint64_t half = std::max<uint64_t>(cap / 2, 1);
    plan.partBits = std::min(minBits, maxBits);
    // With 10 GiB under a 2 GiB cap, 3 bits leave 1.25 GiB each, above the 1 GiB half, so it stops
    // at 4.
    while (plan.partBits < maxBits && (bytes >> plan.partBits) > half)
        ++plan.partBits;
    plan.batchLines = BatchLinesOf(cap, sizeof(TDupEntry));
    plan.chunkBytes = ChunkBytesOf(cap, uint64_t{1} << plan.partBits, stores);
    return plan;
}

size_t ChunkBytesOf(uint64_t cap, uint64_t buffers, unsigned stores) {
    const uint64_t perBuffer = cap / 4 / std::max<uint64_t>(buffers, 1) / std::max(stores, 1u);
    // Both limits are multiples of 16, so rounding down after the clamp cannot leave them.
    return static_cast<size_t>(std::clamp<uint64_t>(perBuffer, kMinChunkBytes, kMaxChunkBytes) /
                               16 * 16);
}

uint64_t BatchLinesOf(uint64_t cap, uint64_t bytesPerLine) {
    return std::max<uint64_t>(cap / 4 / std::max<uint64_t>(bytesPerLine, 1), 1);
}

TDedupPlan PlanDedup(uint64_t lines, uint64_t sourceBytes, uint64_t cap, TTextPlace text,
                     bool lineNumbers, uint64_t available) {
    TDedupPlan plan;
    const uint64_t entryBytes = lines * sizeof(TDupEntry);
    // Entries count for no more than the cap, as beyond it they are partitioned anyway.
    plan.textInTemp =
        text == TTextPlace::Temp ||
        (text == TTextPlace::Auto && sourceBytes + std::min(entryBytes, cap) > available);
    plan.external = lines > 0 && (entryBytes > cap || plan.textInTemp);
    if (!plan.external)
        return plan;
    // Each partition holds its entries, and its text where that goes along.
    const uint64_t total = entryBytes + (plan.textInTemp ? sourceBytes + 2 * lines : 0);
    const unsigned stores = 1 + (plan.textInTemp ? 1 : 0) + (lineNumbers ? 1 : 0);
    // Assigns the base part alone, so the two flags set above survive.
    static_cast<TPartitionPlan&>(plan) = PlanPartitions(total, cap, stores);
    return plan;
}

} // namespace tessily
