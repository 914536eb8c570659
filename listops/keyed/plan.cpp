#include "keyed/plan.h"

#include "keyed/dupentry.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace tessily {

namespace {

// At most 4096 partitions: each has a temporary file per store open through
// the pass and a buffer of its own in the cap, so a cap too small for even
// that many is met by larger partitions rather than by more files.
constexpr unsigned kMaxPartBits = 12;
// A partition's buffer: at least a few entries, so a tiny cap still moves
// whole lines; at most 1 MiB, past which larger writes gain nothing.
constexpr uint64_t kMinChunkBytes = 64;
constexpr uint64_t kMaxChunkBytes = 1 << 20;

} // namespace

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
            if (std::sscanf(line, "MemAvailable: %llu kB", &v) == 1) {
                kib = v;
                break;
            }
        }
        std::fclose(f);
    }
    return kib != 0 ? kib << 10 : DefaultMemoryCap() * 2;
}

TDedupPlan PlanDedup(uint64_t lines, uint64_t sourceBytes, uint64_t cap, TTextPlace text,
                     bool lineNumbers, uint64_t available) {
    TDedupPlan plan;
    const uint64_t entryBytes = lines * sizeof(TDupEntry);
    plan.textInTemp =
        text == TTextPlace::Temp ||
        (text == TTextPlace::Auto && sourceBytes + std::min(entryBytes, cap) > available);
    plan.external = lines > 0 && (entryBytes > cap || plan.textInTemp);
    if (!plan.external)
        return plan;
    // Each partition, text included, is to fill half the cap: hashes spread
    // evenly, and the other half is room for the phases' buffers.
    const uint64_t half = std::max<uint64_t>(cap / 2, 1);
    const uint64_t total = entryBytes + (plan.textInTemp ? sourceBytes + 2 * lines : 0);
    plan.partBits = 1;
    while (plan.partBits < kMaxPartBits && (total >> plan.partBits) > half)
        ++plan.partBits;
    // While the pass runs, a quarter of the cap holds the batch of entries
    // and another quarter the partitions' buffers.
    plan.batchLines = std::max<uint64_t>(cap / 4 / sizeof(TDupEntry), 1);
    const unsigned stores = 1 + (plan.textInTemp ? 1 : 0) + (lineNumbers ? 1 : 0);
    const uint64_t perBuffer = (cap / 4 >> plan.partBits) / stores;
    plan.chunkBytes = static_cast<size_t>(
        std::clamp<uint64_t>(perBuffer, kMinChunkBytes, kMaxChunkBytes) / 16 * 16);
    return plan;
}

} // namespace tessily
