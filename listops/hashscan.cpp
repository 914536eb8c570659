/*
 * Builds one entry per line of a mapped list: its position, a hash of its key and a second check
 * hash. A first parallel pass counts the CRs of each byte range. A serial sum then gives each
 * range its open line and first entry index, so that a second parallel pass can write into
 * disjoint slices of one array, in file order. Keys that are a plain prefix of an ANSI line are
 * hashed in that pass; others wait for a third, which works from the positions already stored.
 */
#include "hashscan.h"

#include "busguard.h"
#include "crscan.h"
#include "linekeys.h"
#include "parallel.h"
#include "remdup.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace tessily {

namespace {

// Marks a range without a CR; 0 would not do, since a CR may be the list's first byte.
constexpr uint64_t kNoCr = UINT64_MAX;

struct RangeCount {
    uint64_t from, to;
    uint64_t crs;
    uint64_t lastCr;
};

void CountRange(void* arg) {
    auto* r = static_cast<std::pair<const char*, RangeCount*>*>(arg);
    RangeCount& c = *r->second;
    ForEachCr(r->first, c.from, c.to, [&](uint64_t pos) {
        ++c.crs;
        c.lastCr = pos;
        return true;
    });
}

struct RangeHash {
    const char* base;
    uint64_t size;
    uint64_t from, to;
    // The line still open where the range begins: it may start several ranges back, or just past
    // `from` when a terminator straddles the boundary.
    uint64_t lineStart;
    uint32_t skip;
    bool hashKeys; // keys are bytes of the line in place; otherwise positions only
    TKeySpec spec;
    bool last;
    TDupEntry* out;
};

constexpr size_t kBatch = 32;

struct Span {
    uint64_t start;
    uint64_t length;
};

void HashBatch(const RangeHash& r, const Span* spans, size_t n, TDupEntry* out) {
    const char* keys[kBatch] = {};
    size_t lengths[kBatch] = {};
    uint32_t hashes[kBatch];
    for (size_t i = 0; i < n; ++i) {
        keys[i] = r.base + spans[i].start;
        lengths[i] = spans[i].length;
        // Only the hashes see the shortened key; the position packed below still covers the whole
        // line.
        if (r.spec.kind != TKeyKind::kLine || r.spec.ignorefragment)
            lengths[i] = KeyPrefixLength(r.spec, std::string_view(keys[i], lengths[i]));
    }
    HashAnsiKeys(keys, lengths, n, hashes);
    for (size_t i = 0; i < n; ++i)
        out[i] = TDupEntry{hashes[i], CheckHash(keys[i], lengths[i]),
                           PackPos(spans[i].start, spans[i].length)};
}

// POD only: a SIGBUS jumps straight out of here.
void HashRange(void* arg) {
    auto* r = static_cast<RangeHash*>(arg);
    Span spans[kBatch];
    size_t n = 0;
    TDupEntry* out = r->out;
    auto flush = [&] {
        if (r->hashKeys) {
            HashBatch(*r, spans, n, out);
        } else {
            // The hashes stay 0 until KeyHasher fills them in from these positions.
            for (size_t i = 0; i < n; ++i)
                out[i] = TDupEntry{0, 0, PackPos(spans[i].start, spans[i].length)};
        }
        out += n;
        n = 0;
    };
    TLineFinder lines{r->lineStart, r->skip};
    // With a skip of 2 and CRs at 5 and 6, the second line would run from 7 to 6. It still takes
    // an entry, because CountRange counted its CR.
    lines.Next(r->base, r->from, r->to, [&](uint64_t start, uint64_t cr) {
        // A line of negative length reads as empty.
        spans[n++] = cr >= start ? Span{start, cr - start} : Span{std::min(start, r->size), 0};
        if (n == kBatch)
            flush();
        return true;
    });
    // There is room for one more span, as a full batch was flushed at once. Only the final range
    // adds the tail, so it is entered once.
    if (r->last && lines.HasTail(r->size))
        spans[n++] = Span{lines.lineStart, r->size - lines.lineStart};
    flush();
}

// Keys built from the line, hashed a chunk of lines at a time: the lines
// are copied out of the mapping together (a read fault can only cut that
// copy short), their keys built side by side, and then hashed four at once.
constexpr size_t kChunk = 256;
constexpr uint64_t kChunkBytes = 1 << 20;

class KeyHasher {
public:
    bool Hash(const TLineMapData& lm, const TKeySpec& spec, TDupEntry* e, size_t n) {
        keys_.clear();
        ends_.clear();
        uint64_t lo = UINT64_MAX, hi = 0;
        bool together = lm.lmaptype == kEncAnsi;
        for (size_t i = 0; i < n && together; ++i) {
            const uint64_t start = EntryStart(e[i]), length = EntryLengthField(e[i]);
            // kLongLine is a marker and not a length, so one such line sends the whole chunk
            // through ReadKey, and lo and hi go unused.
            together = length != kLongLine;
            lo = std::min(lo, start);
            hi = std::max(hi, start + length);
        }
        // 256 lines of 100 bytes, each ended by CR LF, span 256 * 102 - 2 = 26110 bytes and are
        // copied in one go.
        together = together && hi - lo <= kChunkBytes;
        if (together) {
            lines_.resize(hi - lo);
            if (!GuardedCopy(lines_.data(), lm.map + lo, hi - lo))
                return false;
        }
        for (size_t i = 0; i < n; ++i) {
            std::string_view key;
            if (together) {
                const std::string_view line(lines_.data() + (EntryStart(e[i]) - lo),
                                            EntryLengthField(e[i]));
                key = MakeKey(spec, line, built_);
            } else {
                if (!ReadKey(lm, spec, e[i], built_))
                    return false;
                key = built_;
            }
            keys_.append(key);
            // Offsets and not pointers, since a later append may move keys_. Keys "ab", "" and
            // "xyz" give ends 2, 2 and 5, so the third is 3 bytes from offset 2.
            ends_.push_back(keys_.size());
        }
        const char* at[kChunk];
        size_t lengths[kChunk];
        uint32_t hashes[kChunk];
        for (size_t i = 0; i < n; ++i) {
            const size_t from = i == 0 ? 0 : ends_[i - 1];
            at[i] = keys_.data() + from;
            lengths[i] = ends_[i] - from;
        }
        HashAnsiKeys(at, lengths, n, hashes);
        for (size_t i = 0; i < n; ++i) {
            e[i].hash = hashes[i];
            e[i].check = CheckHash(at[i], lengths[i]);
        }
        return true;
    }

private:
    std::string lines_, built_, keys_;
    std::vector<size_t> ends_;
};

} // namespace

bool HashLines(TLineMapData& lm, const TKeySpec& spec, unsigned threads,
               GrowArray<TDupEntry>& entries, uint64_t rangeBytes) {
    entries.clear();
    if (lm.map == nullptr)
        return true;
    const uint64_t size = lm.lmapsize;
    const uint64_t first = FirstLineOffset(lm);
    if (first >= size)
        return true;
    if (size - 1 > kMaxEntryStart) {
        lm.error = "Cannot read \"" + lm.path + "\": the file is too large";
        return false;
    }

    // Rounded up, and rangeBytes must not be 0: 10 bytes in ranges of 4 make (10 + 3) / 4 = 3
    // ranges, the last cut to 2 bytes.
    const size_t ranges = static_cast<size_t>((size - first + rangeBytes - 1) / rangeBytes);
    std::vector<RangeCount> counts(ranges);
    for (size_t k = 0; k < ranges; ++k)
        counts[k] = RangeCount{first + k * rangeBytes, std::min(size, first + (k + 1) * rangeBytes),
                               0, kNoCr};
    std::atomic<bool> faulted{false};
    ParallelFor(ranges, threads, [&](size_t k, unsigned) {
        std::pair<const char*, RangeCount*> arg{lm.map, &counts[k]};
        if (!faulted.load(std::memory_order_relaxed) && !GuardedRun(&CountRange, &arg))
            faulted.store(true);
    });
    if (faulted.load()) {
        lm.error = ShrankMessage(lm.path);
        return false;
    }

    // Where each range's first line starts, and its number.
    const uint32_t skip = TerminatorSkip(lm);
    const bool inPlace = lm.lmaptype == kEncAnsi && KeyIsPrefix(spec);
    std::vector<RangeHash> work(ranges);
    std::vector<uint64_t> firstLine(ranges);
    uint64_t lines = 0;
    uint64_t lineStart = first;
    // A line belongs to the range that holds its CR. With ranges of 10 bytes, a skip of 2, a size
    // of 30 and CRs at 8 and 25, the ranges get line starts 0, 10, 10 and first indexes 0, 1, 1;
    // the tail from 27 makes a third line.
    for (size_t k = 0; k < ranges; ++k) {
        work[k] = RangeHash{lm.map, size,    counts[k].from, counts[k].to,    lineStart,
                            skip,   inPlace, spec,           k + 1 == ranges, nullptr};
        firstLine[k] = lines;
        lines += counts[k].crs;
        if (counts[k].lastCr != kNoCr)
            lineStart = counts[k].lastCr + skip;
    }
    if (lineStart < size)
        ++lines; // the last line, unterminated
    entries.resize(lines);
    // Set only after the resize, which may move the array.
    for (size_t k = 0; k < ranges; ++k)
        work[k].out = entries.data() + firstLine[k];

    ParallelFor(ranges, threads, [&](size_t k, unsigned) {
        if (!faulted.load(std::memory_order_relaxed) && !GuardedRun(&HashRange, &work[k]))
            faulted.store(true);
    });
    // On this failure `entries` already has its full size, but some slices may be unwritten.
    if (faulted.load()) {
        lm.error = ShrankMessage(lm.path);
        return false;
    }
    if (inPlace)
        return true;

    // Other code pages: the key is the line's text taken through the ANSI
    // code page, so it is converted before it is hashed. Keys built from
    // the line (a normal form, a host) are made here too, where they may
    // allocate.
    constexpr size_t kPerTask = 1 << 14;
    // Each task takes up to 16384 lines in chunks of 256, with a hasher of its own so that no
    // buffers are shared between threads.
    ParallelFor((lines + kPerTask - 1) / kPerTask, threads, [&](size_t t, unsigned) {
        KeyHasher hasher;
        const size_t end = std::min<size_t>(lines, (t + 1) * kPerTask);
        for (size_t i = t * kPerTask; i < end && !faulted.load(std::memory_order_relaxed);) {
            const size_t n = std::min(end - i, kChunk);
            if (!hasher.Hash(lm, spec, entries.data() + i, n)) {
                faulted.store(true);
                return;
            }
            i += n;
        }
    });
    if (faulted.load()) {
        lm.error = ShrankMessage(lm.path);
        return false;
    }
    return true;
}

} // namespace tessily
