#include "dedup/partitions.h"

#include "dedup/duptest.h"
#include "dedup/entrykey.h"
#include "dedup/gather.h"
#include "dedup/partstore.h"
#include "dedup/sort.h"
#include "dedup/sourceorder.h"
#include "dedup/status.h"
#include "keys/hash.h"
#include "linestore/sysio.h"
#include "run/progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace tessily {

namespace {

// A partition's copy of its lines, read as an ANSI list in memory by the
// in-memory phases; it owns no mapping.
struct TextView {
    TLineMapData lm;
    TextView(const TLineMapData& source, const char* text, uint64_t size) {
        lm.map = text;
        lm.lmapsize = size;
        lm.lmaptype = kEncAnsi;
        lm.lf = source.lf;
        lm.path = source.path;
    }
    ~TextView() { lm.map = nullptr; }
    TextView(const TextView&) = delete;
    TextView& operator=(const TextView&) = delete;
};

// The part of `units` that `part` of `whole` is.
uint64_t UnitsOf(uint64_t units, uint64_t part, uint64_t whole) {
    return whole == 0
               ? units
               : static_cast<uint64_t>(static_cast<double>(units) * static_cast<double>(part) /
                                       static_cast<double>(whole));
}

// Entries stored between two moves of the figure.
constexpr uint64_t kStoredPerStep = 4096;

} // namespace

bool RemoveDuplicatesExternal(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
                              const std::vector<TScanRange>& ranges, const TDedupPlan& plan,
                              const std::string& tempDir, GrowArray<TDupEntry>& entries,
                              TOutputFile* out, std::vector<uint64_t>* keptBits,
                              const std::function<void(int32_t)>& phase, uint64_t& written,
                              std::string& error) {
    const size_t parts = size_t{1} << plan.partBits;
    const unsigned shift = 32 - plan.partBits;
    TPartStore entryStore(tempDir, parts, plan.chunkBytes);
    TPartStore textStore(tempDir, parts, plan.chunkBytes);
    TPartStore lineStore(tempDir, parts, plan.chunkBytes);
    auto storeFailed = [&] {
        for (const TPartStore* s : {&entryStore, &textStore, &lineStore})
            if (!s->error().empty()) {
                error = s->error();
                break;
            }
        return false;
    };
    if (!entryStore.Open() || (plan.textInTemp && !textStore.Open()) ||
        (keptBits != nullptr && !lineStore.Open()))
        return storeFailed();
    uint64_t lineNumber = 0;
    uint64_t lines = 0;
    for (const TScanRange& r : ranges)
        lines += r.lines;

    // The pass: batches of whole ranges, in file order, so that every
    // partition holds its lines in the order of the source. It is the share
    // of the figure the caller gave it; each batch takes the part its lines
    // are of it, half for their keys and half for storing them.
    {
        TProgressShare pass(lm.lmapsize);
        std::string line;
        for (size_t k = 0; k < ranges.size();) {
            size_t end = k;
            uint64_t n = 0;
            while (end < ranges.size() && (end == k || n + ranges[end].lines <= plan.batchLines))
                n += ranges[end++].lines;
            entries.resize(n);
            pass.At(lineNumber, lines);
            const uint64_t batchUnits = UnitsOf(lm.lmapsize, lineNumber + n, lines) -
                                        UnitsOf(lm.lmapsize, lineNumber, lines);
            bool hashed = false;
            {
                TProgressShare keys(batchUnits / 2);
                hashed =
                    HashRanges(lm, keySpec, threads, ranges.data() + k, end - k, entries.data());
            }
            if (!hashed) {
                error = lm.error;
                return false;
            }
            TProgressShare stored(batchUnits - batchUnits / 2);
            for (uint64_t i = 0; i < n; ++i) {
                if (i % kStoredPerStep == 0)
                    stored.At(i, n);
                TDupEntry e = entries[i];
                const size_t p = e.hash >> shift;
                if (plan.textInTemp) {
                    // The line as it is written out; its entry then points into
                    // the partition's copy.
                    if (!ReadKey(lm, TKeySpec{}, e, line)) {
                        error = lm.error.empty() ? ShrankMessage(lm) : lm.error;
                        return false;
                    }
                    e.pos = PackPos(textStore.Bytes(p), line.size());
                    line += OutputLineEnd(lm);
                    if (!textStore.Append(p, line.data(), line.size()))
                        return storeFailed();
                }
                if (!entryStore.Append(p, &e, sizeof e))
                    return storeFailed();
                if (keptBits != nullptr && !lineStore.Append(p, &lineNumber, sizeof lineNumber))
                    return storeFailed();
                ++lineNumber;
            }
            k = end;
        }
    }
    if (!entryStore.Finish() || (plan.textInTemp && !textStore.Finish()) ||
        (keptBits != nullptr && !lineStore.Finish()))
        return storeFailed();
    if (keptBits != nullptr)
        TKeptLines::ClearBits(*keptBits, lineNumber);

    // The partitions in hash order, each through the in-memory phases. They
    // make one figure, planned here up front: each partition's sorting,
    // removing and writing a share the size of its lines.
    GrowArray<char> text;
    int32_t next = kStatusSorting;
    auto reached = [&](int32_t code) {
        if (next == code) {
            phase(code);
            ++next;
        }
    };
    reached(kStatusSorting);
    PlanTasks(3 * lineNumber);
    for (size_t p = 0; p < parts; ++p) {
        const uint64_t n = entryStore.Bytes(p) / sizeof(TDupEntry);
        if (n == 0)
            continue;
        TProgressShare partition(3 * n);
        entries.resize(n);
        if (!entryStore.Read(p, reinterpret_cast<char*>(entries.data())))
            return storeFailed();
        text.resize(plan.textInTemp ? textStore.Bytes(p) : 0);
        if (plan.textInTemp && !textStore.Read(p, text.data()))
            return storeFailed();
        TextView view(lm, text.data(), text.size());
        TLineMapData& from = plan.textInTemp ? view.lm : lm;

        THashPartitions sorted;
        {
            TProgressShare sorting(n);
            sorted = SortByHash(entries.data(), n, threads, shift);
        }
        reached(kStatusRemoving);
        TKept kept;
        bool removed = false;
        {
            TProgressShare removing(n);
            removed = RemoveDuplicates(from, keySpec, entries.data(), sorted, threads, kept);
        }
        if (!removed) {
            error = from.error.empty() ? ShrankMessage(lm) : from.error;
            return false;
        }
        reached(kStatusWriting);
        TProgressShare writing(n);
        written += kept.Lines();
        if (out != nullptr && !WriteKept(from, entries.data(), sorted, kept, threads, *out, error))
            return false;
        if (keptBits != nullptr) {
            const uint64_t k = KeptInFileOrder(entries.data(), sorted, kept, threads);
            if (!MarkKept(entryStore, lineStore, p, entries.data(), k, *keptBits))
                return storeFailed();
        }
    }
    reached(kStatusRemoving);
    reached(kStatusWriting);
    return true;
}

} // namespace tessily
