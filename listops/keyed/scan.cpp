#include "keyed/scan.h"

#include "keyed/entrykey.h"
#include "keys/hash.h"
#include "keys/listentry.h"
#include "keys/webhost.h"
#include "linestore/busguard.h"
#include "linestore/crscan.h"
#include "run/parallel.h"
#include "run/progress.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessily {

namespace {

constexpr uint64_t kNoCr = UINT64_MAX;

struct RangeCount {
    uint64_t from, to;
    TLineRule rule;
    uint64_t crs; // terminators
    uint64_t lastCr;
    uint64_t start, end; // where the range's list's lines start and end
    // By the line rules: lines whose first byte a CR without LF swallowed,
    // and lines holding an LF, each with the index in the range of the
    // first (the range's first line is 0; a line ends at its CR).
    uint64_t loneCr, firstLoneCr;
    uint64_t lfLines, firstLf;
    bool lfInFirst, lfInLast; // the line at index 0, or the one going on past `to`
    // LF lists: lines that end in CR LF, the index of the first.
    uint64_t crLf, firstCrLf;
};

// Counts the CRs of [from, to) into `c`, and tells whether an LF that no
// CR comes before lies there too: both from the same 64 bytes at a time,
// so that the bytes are read once. Lists of CR LF lines hold no such LF,
// so the question costs them one more compare. Nothing before `start` is
// read: between lists there is nothing to read.
template <class F> bool CountCrsSeekingLoneLf(const char* base, const RangeCount& c, F&& onCr) {
    uint64_t p = c.from;
    uint64_t carry = p > c.start && base[p - 1] == 0x0D ? 1 : 0;
    uint64_t lone = 0;
    for (; p + 64 <= c.to; p += 64) {
        const uint64_t cr = ByteMask64(base + p, 0x0D);
        lone |= ByteMask64(base + p, 0x0A) & ~(cr << 1 | carry);
        carry = cr >> 63;
        for (uint64_t m = cr; m != 0; m &= m - 1)
            onCr(p + static_cast<uint64_t>(__builtin_ctzll(m)));
    }
    for (; p < c.to; ++p) {
        if (base[p] == 0x0D)
            onCr(p);
        else if (base[p] == 0x0A && (p == c.start || base[p - 1] != 0x0D))
            lone = 1;
    }
    return lone != 0;
}

void CountRange(void* arg) {
    auto* r = static_cast<std::pair<const char*, RangeCount*>*>(arg);
    RangeCount& c = *r->second;
    const char* base = r->first;
    auto onCr = [&](uint64_t pos) {
        ++c.crs;
        c.lastCr = pos;
        return true;
    };
    if (c.rule.term != 0x0D) {
        // A CR right before the LF (in the same list) is dropped from its line.
        const uint64_t w = c.rule.crWidth;
        ForEachLineEnd(base, c.from, c.to, c.rule, [&](uint64_t pos) {
            if (pos >= c.start + w && base[pos - w] == 0x0D && (w == 1 || base[pos - 1] == 0) &&
                c.crLf++ == 0)
                c.firstCrLf = c.crs;
            return onCr(pos);
        });
        return;
    }
    const bool loneLf = CountCrsSeekingLoneLf(base, c, [&](uint64_t pos) {
        if (pos + 1 < c.end && base[pos + 1] != 0x0A && c.loneCr++ == 0)
            c.firstLoneCr = c.crs + 1;
        onCr(pos);
    });
    if (!loneLf)
        return;
    // Rare: a byte at a time, to know each LF's line.
    uint64_t line = 0, counted = UINT64_MAX;
    for (uint64_t p = c.from; p < c.to; ++p) {
        if (base[p] == 0x0D) {
            ++line;
        } else if (base[p] == 0x0A && (p == c.start || base[p - 1] != 0x0D) && line != counted) {
            counted = line;
            if (c.lfLines++ == 0)
                c.firstLf = line;
        }
    }
    c.lfInFirst = c.firstLf == 0;
    c.lfInLast = counted == line;
}

struct RangeHash {
    const char* base;
    uint64_t size;
    uint64_t from, to;
    uint64_t lineStart;
    TLineRule rule;
    bool hashKeys; // keys are bytes of the line in place; otherwise positions only
    TKeySpec keySpec;
    bool last;
    bool blankAsEmpty; // lines that stand for nothing in a list read as empty
    TDupEntry* out;
    uint64_t firstLine; // number (0-based) of the range's first line
    uint64_t longLine;  // 1-based number of a line too long, or 0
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
        if (r.keySpec.kind != TKeyKind::kLine || r.keySpec.ignorefragment)
            lengths[i] = KeyPrefixLength(r.keySpec, std::string_view(keys[i], lengths[i]));
    }
    uint32_t checks[kBatch];
    HashAnsiKeys(keys, lengths, n, hashes);
    CheckHashKeys(keys, lengths, n, checks);
    for (size_t i = 0; i < n; ++i)
        out[i] = TDupEntry{hashes[i], checks[i], PackPos(spans[i].start, spans[i].length)};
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
            for (size_t i = 0; i < n; ++i)
                out[i] = TDupEntry{0, 0, PackPos(spans[i].start, spans[i].length)};
        }
        out += n;
        n = 0;
    };
    uint64_t line = r->firstLine;
    // False for a line too long for any job to read.
    auto add = [&](Span s) {
        if (s.length > kMaxLineLength) {
            r->longLine = line + 1;
            return false;
        }
        if (r->blankAsEmpty &&
            ListLineIsBlankOrComment(std::string_view(r->base + s.start, s.length)))
            s.length = 0;
        ++line;
        spans[n++] = s;
        if (n == kBatch)
            flush();
        return true;
    };
    TLineFinder lines{r->lineStart, r->rule};
    lines.Next(r->base, r->from, r->to, [&](uint64_t start, uint64_t end) {
        // A line of negative length reads as empty.
        return add(end >= start ? Span{start, end - start} : Span{std::min(start, r->size), 0});
    });
    if (r->longLine == 0 && r->last && lines.HasTail(r->size))
        add(Span{lines.lineStart, r->size - lines.lineStart});
    flush();
}

// Keys built from the line, hashed a chunk of lines at a time (see
// TChunkKeys), four at once.
class KeyHasher {
public:
    bool Hash(const TLineMapData& lm, const TKeySpec& keySpec, TDupEntry* e, size_t n) {
        if (!keys_.Read(lm, keySpec, e, n))
            return false;
        const char* at[TChunkKeys::kMax];
        size_t lengths[TChunkKeys::kMax];
        uint32_t hashes[TChunkKeys::kMax];
        for (size_t i = 0; i < n; ++i) {
            const std::string_view key = keys_.Key(i);
            at[i] = key.data();
            lengths[i] = key.size();
        }
        uint32_t checks[TChunkKeys::kMax];
        HashAnsiKeys(at, lengths, n, hashes);
        CheckHashKeys(at, lengths, n, checks);
        for (size_t i = 0; i < n; ++i) {
            e[i].hash = hashes[i];
            e[i].check = checks[i];
        }
        return true;
    }

private:
    TChunkKeys keys_;
};

// The last terminator in [from, to), or kNoCr.
struct LastTerm {
    const char* base;
    uint64_t from, to;
    char term;
    uint64_t pos;
};

// POD only: a SIGBUS jumps straight out of here.
void FindLastTerm(void* arg) {
    auto* t = static_cast<LastTerm*>(arg);
    const void* at =
        t->to > t->from ? ::memrchr(t->base + t->from, t->term, t->to - t->from) : nullptr;
    t->pos = at == nullptr ? kNoCr : static_cast<uint64_t>(static_cast<const char*>(at) - t->base);
}

} // namespace

bool CountLines(TLineMapData& lm, unsigned threads, uint64_t rangeBytes,
                std::vector<TScanRange>& ranges, uint64_t& lines, TOddLineEnds* odd) {
    return CountLinesIn(lm, TScanWindow{}, threads, rangeBytes, ranges, lines, odd);
}

bool CountLinesIn(TLineMapData& lm, const TScanWindow& window, unsigned threads,
                  uint64_t rangeBytes, std::vector<TScanRange>& ranges, uint64_t& lines,
                  TOddLineEnds* odd) {
    ranges.clear();
    lines = 0;
    if (lm.map == nullptr)
        return true;
    // Each list's lines, from its first line's start to its end; a single
    // file is a list of its own.
    // The part of it in the window is [scanFrom, to).
    struct Stretch {
        uint64_t from, end;
        size_t list;
        uint64_t scanFrom = 0, to = 0;
        uint64_t lineStart = 0; // of the first line ending in the window
    };
    std::vector<Stretch> stretches;
    if (lm.lists.empty()) {
        stretches.push_back(Stretch{FirstLineOffset(lm), lm.lmapsize, 0});
    } else {
        for (size_t i = 0; i < lm.lists.size(); ++i) {
            const TListPart& l = lm.lists[i];
            stretches.push_back(Stretch{l.offset + l.mark, l.offset + l.size, i});
        }
    }
    for (Stretch& s : stretches) {
        s.scanFrom = std::max(s.from, window.from);
        s.to = std::min(s.end, window.to);
        s.lineStart = s.from;
    }
    std::erase_if(stretches, [](const Stretch& s) { return s.scanFrom >= s.to; });
    if (stretches.empty())
        return true;
    if (lm.lmapsize - 1 > kMaxEntryStart) {
        lm.error = lm.lists.empty()
                       ? "Cannot read \"" + lm.path + "\": files of 1 TiB or more are not supported"
                       : "Cannot read \"" + lm.lists.back().path +
                             "\": the lists before it and it come to 1 TiB or more, which is "
                             "not supported";
        return false;
    }

    const TLineRule rule = LineRule(lm);
    // A UTF-16 code unit never straddles two ranges: they are cut at even places.
    if (rule.unit == 2) {
        rangeBytes += rangeBytes & 1;
        // Windows are cut by bytes, which would split a code unit; the lists
        // cut into windows are read in one byte per unit.
        if (window.from != 0 || window.to != UINT64_MAX) {
            lm.error = "Cannot read \"" + lm.path + "\" a part at a time: it is UTF-16 text";
            return false;
        }
    }
    // A window that starts inside a list: its first line starts after the
    // last terminator before the window, as the line rules place it.
    for (Stretch& s : stretches) {
        if (s.scanFrom == s.from)
            continue;
        LastTerm last{lm.map, s.from, s.scanFrom, rule.term, kNoCr};
        if (!GuardedRun(&FindLastTerm, &last)) {
            lm.error = ShrankMessage(lm);
            return false;
        }
        if (last.pos != kNoCr)
            s.lineStart = last.pos + rule.skip;
    }
    std::vector<RangeCount> counts;
    std::vector<size_t> firstRange; // per stretch
    for (const Stretch& s : stretches) {
        firstRange.push_back(counts.size());
        for (uint64_t at = s.scanFrom; at < s.to; at += rangeBytes)
            counts.push_back(RangeCount{at, std::min(s.to, at + rangeBytes), rule, 0, kNoCr, s.from,
                                        s.end, 0, 0, 0, 0, false, false, 0, 0});
    }
    firstRange.push_back(counts.size());
    const size_t count = counts.size();
    PlanTasks(count);
    std::atomic<bool> faulted{false};
    ParallelFor(count, threads, [&](size_t k, unsigned) {
        std::pair<const char*, RangeCount*> arg{lm.map, &counts[k]};
        if (!faulted.load(std::memory_order_relaxed) && !GuardedRun(&CountRange, &arg))
            faulted.store(true);
    });
    if (faulted.load()) {
        lm.error = ShrankMessage(lm);
        return false;
    }

    // Where each range's first line starts, and its number.
    ranges.resize(count);
    for (size_t s = 0; s < stretches.size(); ++s) {
        if (!lm.lists.empty())
            lm.lists[stretches[s].list].firstLine = lines;
        uint64_t lineStart = stretches[s].lineStart;
        for (size_t k = firstRange[s]; k < firstRange[s + 1]; ++k) {
            ranges[k] = TScanRange{counts[k].from, counts[k].to,  lineStart,
                                   lines,          counts[k].crs, stretches[s].end};
            if (odd != nullptr) {
                const RangeCount& c = counts[k];
                if (c.loneCr > 0 && odd->loneCr++ == 0)
                    odd->firstLoneCr = lines + c.firstLoneCr + 1;
                odd->loneCr += c.loneCr > 0 ? c.loneCr - 1 : 0;
                // A line that goes on from the range before is counted once.
                const bool again = k > firstRange[s] && counts[k - 1].lfInLast && c.lfInFirst;
                if (c.lfLines > 0 && odd->lfLines == 0)
                    odd->firstLf = lines + c.firstLf + 1;
                odd->lfLines += c.lfLines - (again ? 1 : 0);
                // Lists the user named LF lists are no surprise.
                if (c.crLf > 0 && odd->crLf == 0 && !lm.lfAsked)
                    odd->firstCrLf = lines + c.firstCrLf + 1;
                odd->crLf += lm.lfAsked ? 0 : c.crLf;
            }
            lines += counts[k].crs;
            if (counts[k].lastCr != kNoCr)
                lineStart = counts[k].lastCr + rule.skip;
        }
        if (stretches[s].to == stretches[s].end && lineStart < stretches[s].end) {
            // The list's last line, unterminated.
            ++ranges[firstRange[s + 1] - 1].lines;
            ++lines;
        }
    }
    return true;
}

bool HashRanges(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
                const TScanRange* ranges, size_t count, TDupEntry* out, bool blankAsEmpty) {
    if (count == 0)
        return true;
    const TLineRule rule = LineRule(lm);
    const bool inPlace = lm.lmaptype == kEncAnsi && KeyIsPrefix(keySpec);
    const uint64_t firstLine = ranges[0].firstLine;
    std::vector<RangeHash> work(count);
    for (size_t k = 0; k < count; ++k)
        work[k] = RangeHash{lm.map,
                            ranges[k].end,
                            ranges[k].from,
                            ranges[k].to,
                            ranges[k].lineStart,
                            rule,
                            inPlace,
                            keySpec,
                            ranges[k].to == ranges[k].end,
                            blankAsEmpty,
                            out + (ranges[k].firstLine - firstLine),
                            ranges[k].firstLine,
                            0};
    PlanTasks(count);
    std::atomic<bool> faulted{false};
    ParallelFor(count, threads, [&](size_t k, unsigned) {
        if (!faulted.load(std::memory_order_relaxed) && !GuardedRun(&HashRange, &work[k]))
            faulted.store(true);
    });
    if (faulted.load()) {
        lm.error = ShrankMessage(lm);
        return false;
    }
    for (const RangeHash& r : work) {
        if (r.longLine != 0) {
            lm.error = LongLineMessage(lm, r.from, r.longLine);
            return false;
        }
    }
    if (inPlace)
        return true;

    // Other code pages: the key is the line's text taken through the ANSI
    // code page, so it is converted before it is hashed. Keys built from
    // the line (a normal form, a host) are made here too, where they may
    // allocate.
    return HashEntries(lm, keySpec, threads, out,
                       ranges[count - 1].firstLine + ranges[count - 1].lines - firstLine);
}

bool HashEntries(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads, TDupEntry* e,
                 uint64_t n) {
    constexpr size_t kPerTask = 1 << 14;
    std::atomic<bool> faulted{false};
    PlanTasks((n + kPerTask - 1) / kPerTask);
    ParallelFor((n + kPerTask - 1) / kPerTask, threads, [&](size_t t, unsigned) {
        KeyHasher hasher;
        const size_t end = std::min<size_t>(n, (t + 1) * kPerTask);
        for (size_t i = t * kPerTask; i < end && !faulted.load(std::memory_order_relaxed);) {
            const size_t count = std::min(end - i, TChunkKeys::kMax);
            if (!hasher.Hash(lm, keySpec, e + i, count)) {
                faulted.store(true);
                return;
            }
            i += count;
        }
    });
    if (faulted.load()) {
        lm.error = ShrankMessage(lm);
        return false;
    }
    return true;
}

bool HashLines(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
               GrowArray<TDupEntry>& entries, uint64_t rangeBytes) {
    entries.clear();
    std::vector<TScanRange> ranges;
    uint64_t lines = 0;
    if (!CountLines(lm, threads, rangeBytes, ranges, lines))
        return false;
    entries.resize(lines);
    return HashRanges(lm, keySpec, threads, ranges.data(), ranges.size(), entries.data());
}

namespace {

// Bucket sizes the pass aims at: a bucket's entries and the scratch of its
// sort stay within the 1 MiB or so of a core's second-level cache.
constexpr uint64_t kBucketEntries = 24 << 10;
// At most 4096 buckets: each core holds back a few entries for every one
// of them, and past that many the buffers outgrow that cache.
constexpr unsigned kMaxBucketBits = 12;
// Buckets per core at least, so that one large bucket does not keep the
// others waiting.
constexpr unsigned kBucketsPerCore = 8;
// Entries a core holds back for a bucket before it moves them into the
// bucket's room together: two cache lines.
constexpr unsigned kHeldPerBucket = 8;
// The most room a core takes of a bucket at a time: a kilobyte.
constexpr uint64_t kMaxReserve = 64;
// Lines a core finds before it hashes them and moves them on.
constexpr size_t kWalkLines = 1024;

// Where a bucket's next entries go, and where its room ends. One cache line
// each: the cores reserve room in buckets side by side at once.
struct alignas(64) BucketRoom {
    std::atomic<uint64_t> next{0};
    uint64_t limit = 0;
};

// A range's lines found a batch at a time under the SIGBUS guard; the walk
// goes on where the last batch stopped.
struct RangeWalk {
    const char* base;
    uint64_t size; // where the range's list ends
    uint64_t to;
    bool last;
    bool blankAsEmpty;
    TLineFinder lines;
    uint64_t at;
    bool endsDone, tailDone;
    uint64_t line;     // number (0-based) of the next line
    uint64_t longLine; // 1-based number of a line too long, or 0
    Span spans[kWalkLines];
    size_t n;
};

// False to stop the walk: a line too long, or the batch full.
bool TakeLine(RangeWalk* w, Span s) {
    if (s.length > kMaxLineLength) {
        w->longLine = w->line + 1;
        return false;
    }
    if (w->blankAsEmpty && ListLineIsBlankOrComment(std::string_view(w->base + s.start, s.length)))
        s.length = 0;
    ++w->line;
    w->spans[w->n++] = s;
    return w->n < kWalkLines;
}

// POD only: a SIGBUS jumps straight out of here. The next batch of lines.
void WalkSome(void* arg) {
    auto* w = static_cast<RangeWalk*>(arg);
    w->n = 0;
    if (!w->endsDone) {
        w->at = w->lines.Next(w->base, w->at, w->to, [w](uint64_t start, uint64_t end) {
            // A line of negative length reads as empty.
            return TakeLine(w, end >= start ? Span{start, end - start}
                                            : Span{std::min(start, w->size), 0});
        });
        if (w->longLine != 0 || w->n == kWalkLines)
            return;
        w->endsDone = true;
    }
    if (!w->tailDone) {
        w->tailDone = true;
        if (w->last && w->lines.HasTail(w->size)) {
            const uint64_t start = w->lines.lineStart;
            w->lines.lineStart = w->size;
            TakeLine(w, Span{start, w->size - start});
        }
    }
}

bool WalkDone(const RangeWalk& w) {
    return w.longLine != 0 || (w.endsDone && w.tailDone);
}

// A batch of lines hashed where their keys lie in the mapping.
struct SpanHash {
    const RangeHash* r;
    const Span* spans;
    size_t n;
    TDupEntry* out;
};

// POD only: a SIGBUS jumps straight out of here.
void HashSpans(void* arg) {
    auto* h = static_cast<SpanHash*>(arg);
    for (size_t i = 0; i < h->n; i += kBatch)
        HashBatch(*h->r, h->spans + i, std::min(kBatch, h->n - i), h->out + i);
}

// A batch of lines keyed by their origin, hashed where it lies in the line
// as it is written (see PlainOriginLength); `build[i]` is set for a line
// whose origin must be built.
struct PlainSpanHash {
    const char* base;
    const Span* spans;
    size_t n;
    TDupEntry* out;
    uint8_t* build;
};

// POD only: a SIGBUS jumps straight out of here.
void HashPlainSpans(void* arg) {
    auto* h = static_cast<PlainSpanHash*>(arg);
    const char* keys[kBatch] = {};
    size_t lengths[kBatch] = {};
    uint32_t hashes[kBatch];
    for (size_t from = 0; from < h->n; from += kBatch) {
        const size_t n = std::min(kBatch, h->n - from);
        for (size_t i = 0; i < n; ++i) {
            const Span& s = h->spans[from + i];
            keys[i] = h->base + s.start;
            lengths[i] = PlainOriginLength(std::string_view(keys[i], s.length));
            h->build[from + i] = lengths[i] == 0;
        }
        uint32_t checks[kBatch];
        HashAnsiKeys(keys, lengths, n, hashes);
        CheckHashKeys(keys, lengths, n, checks);
        for (size_t i = 0; i < n; ++i) {
            const Span& s = h->spans[from + i];
            h->out[from + i] = TDupEntry{hashes[i], checks[i], PackPos(s.start, s.length)};
        }
    }
}

// What a core holds back for each bucket, and how it moves a bucket's
// entries on.
class HeldEntries {
public:
    // `reserve`: entries of room a core takes of a bucket at a time (a
    // multiple of kHeldPerBucket), so that the cores seldom meet at a
    // bucket's count; the room a core took and did not fill is a gap that
    // CloseGaps closes once the pass is over. 0: each move takes just its
    // room, for rooms without any to spare.
    HeldEntries(size_t buckets, unsigned shift, BucketRoom* rooms, TDupEntry* entries,
                std::atomic<bool>* overflow, unsigned reserve)
        : held_(std::make_unique_for_overwrite<TDupEntry[]>(buckets * kHeldPerBucket)),
          fill_(buckets, 0), taken_(buckets, Taken{0, 0}), shift_(shift), reserve_(reserve),
          rooms_(rooms), entries_(entries), overflow_(overflow) {}

    void Add(const TDupEntry& e) {
        const size_t b = static_cast<size_t>(uint64_t{e.hash} >> shift_);
        TDupEntry* held = held_.get() + b * kHeldPerBucket;
        held[fill_[b]++] = e;
        if (fill_[b] == kHeldPerBucket) {
            Move(b, held, kHeldPerBucket);
            fill_[b] = 0;
        }
    }

    // Once the core's last range is walked: what it holds back goes on.
    void Drain() {
        for (size_t b = 0; b < fill_.size(); ++b) {
            if (fill_[b] != 0)
                Move(b, held_.get() + b * kHeldPerBucket, fill_[b]);
            fill_[b] = 0;
        }
#if defined(__SSE2__)
        // The stores that went past the cache are seen by the cores that
        // read the buckets next.
        _mm_sfence();
#endif
    }

    // The room this core took of bucket b and did not fill.
    std::pair<uint64_t, uint64_t> Gap(size_t b) const {
        return {taken_[b].at, taken_[b].end};
    }

private:
    struct Taken {
        uint64_t at, end;
    };

    void Move(size_t b, const TDupEntry* from, unsigned n) {
        Taken& t = taken_[b];
        while (n > 0) {
            if (t.at == t.end) {
                // Without room to spare, just what is moved.
                const uint64_t want = reserve_ != 0 ? reserve_ : n;
                BucketRoom& room = rooms_[b];
                const uint64_t at = room.next.fetch_add(want, std::memory_order_relaxed);
                if (at >= room.limit || (reserve_ == 0 && at + want > room.limit)) {
                    overflow_->store(true, std::memory_order_relaxed);
                    return;
                }
                t = Taken{at, std::min(room.limit, at + want)};
            }
            const unsigned take = static_cast<unsigned>(std::min<uint64_t>(n, t.end - t.at));
            TDupEntry* to = entries_ + t.at;
#if defined(__SSE2__)
            // Written once and read only when the bucket's turn comes: past
            // the cache, which they would otherwise fill for nothing.
            for (unsigned i = 0; i < take; ++i)
                _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
#else
            std::memcpy(static_cast<void*>(to), from, take * sizeof(TDupEntry));
#endif
            t.at += take;
            from += take;
            n -= take;
        }
    }

    std::unique_ptr<TDupEntry[]> held_;
    std::vector<uint8_t> fill_;
    std::vector<Taken> taken_;
    unsigned shift_;
    unsigned reserve_;
    BucketRoom* rooms_;
    TDupEntry* entries_;
    std::atomic<bool>* overflow_;
};

// Closes the gaps in bucket [begin, end) (each core's room taken and not
// filled) with the bucket's last entries, whose order does not matter;
// returns where its entries end.
uint64_t CloseGaps(TDupEntry* a, uint64_t end, std::vector<std::pair<uint64_t, uint64_t>>& gaps) {
    for (auto& g : gaps)
        g.second = std::min(g.second, end);
    std::erase_if(gaps, [](const auto& g) { return g.first >= g.second; });
    if (gaps.empty())
        return end;
    std::sort(gaps.begin(), gaps.end());
    uint64_t gapped = 0;
    for (const auto& g : gaps)
        gapped += g.second - g.first;
    const uint64_t last = end - gapped;
    // As many entries lie past `last` as gap slots lie before it.
    std::vector<uint64_t> slots;
    for (const auto& g : gaps)
        for (uint64_t p = g.first; p < std::min(g.second, last); ++p)
            slots.push_back(p);
    size_t next = 0, gap = 0;
    for (uint64_t p = last; p < end; ++p) {
        while (gap < gaps.size() && gaps[gap].second <= p)
            ++gap;
        if (gap < gaps.size() && p >= gaps[gap].first)
            continue;
        a[slots[next++]] = a[p];
    }
    return last;
}

// The room a bucket of `even` entries is given beside them: enough that a
// bucket of evenly spread hashes lies far within it.
uint64_t SpareRoom(uint64_t even) {
    return even / 16 + 8 * static_cast<uint64_t>(std::sqrt(static_cast<double>(even))) + 64;
}

// Each bucket's room: an even share of the lines and some to spare, enough
// that a bucket of evenly spread hashes lies far within it; or, from an
// earlier pass, its count.
void LayOutBuckets(uint64_t lines, unsigned bits, const std::vector<uint64_t>* counts,
                   THashPartitions& buckets) {
    const size_t n = size_t{1} << bits;
    const uint64_t even = lines >> bits;
    const uint64_t spare = SpareRoom(even);
    buckets.bits = bits;
    buckets.bounds.assign(n + 1, 0);
    buckets.ends.assign(n, 0);
    for (size_t b = 0; b < n; ++b) {
        const uint64_t room = counts != nullptr ? (*counts)[b] : even + spare;
        // Rooms start on whole cache lines.
        buckets.bounds[b + 1] = buckets.bounds[b] + (room + 3) / 4 * 4;
    }
}

} // namespace

unsigned BucketBits(uint64_t lines, unsigned threads) {
    const uint64_t floor = uint64_t{ThreadCount(threads)} * kBucketsPerCore;
    unsigned bits = 0;
    while (bits < kMaxBucketBits &&
           ((lines >> bits) > kBucketEntries ||
            ((uint64_t{1} << bits) < floor && (lines >> bits) > kBucketEntries / 16)))
        ++bits;
    return bits;
}

namespace {

// Of each range, this many bytes are hashed to see how evenly the hashes
// fall into the buckets before any room is given.
constexpr uint64_t kSampleBytes = 64 << 10;

// What one walk over the ranges does with each line's entry.
enum class TPassUse {
    kSample, // counted by bucket, the first kSampleBytes of each range only
    kCount,  // counted by bucket
    kFill,   // put into its bucket's room
};

// The lines of ranges[0..count) walked on every core, each hashed by its
// key, and its entry handed to `use`. False on a read fault or a line too
// long, in lm.error.
class TBucketPass {
public:
    TBucketPass(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
                const TScanRange* ranges, size_t count, unsigned bits, bool blankAsEmpty)
        : lm_(lm), keySpec_(keySpec), threads_(ThreadCount(threads)), ranges_(ranges),
          count_(count), buckets_(size_t{1} << bits), shift_(kHashBits - bits),
          blankAsEmpty_(blankAsEmpty), rule_(LineRule(lm)),
          inPlace_(lm.lmaptype == kEncAnsi && KeyIsPrefix(keySpec)),
          plainOrigins_(lm.lmaptype == kEncAnsi && keySpec.kind == TKeyKind::kOrigin) {}

    // The passes still to come, planned at once, so that the figure moves
    // on evenly through all of them.
    void Plan(unsigned passes) {
        PlanTasks(passes * count_);
        planned_ = true;
    }

    // Counts of each bucket's entries (a sample's, with kSample).
    bool Count(TPassUse use, std::vector<uint64_t>& counts) {
        std::vector<std::vector<uint64_t>> perCore(threads_, std::vector<uint64_t>(buckets_, 0));
        const bool walked = Walk(use, [&](unsigned slot) {
            std::vector<uint64_t>& mine = perCore[slot];
            return [&mine, this](const TDupEntry& e) {
                ++mine[static_cast<size_t>(uint64_t{e.hash} >> shift_)];
            };
        });
        counts.assign(buckets_, 0);
        for (const auto& mine : perCore)
            for (size_t b = 0; b < buckets_; ++b)
                counts[b] += mine[b];
        return walked;
    }

    // Every entry into its bucket's room; `overflow` set where a room did
    // not hold its entries, and `counts` each bucket's count.
    bool Fill(GrowArray<TDupEntry>& entries, const THashPartitions& layout, uint64_t spare,
              bool& overflow, std::vector<uint64_t>& counts) {
        std::unique_ptr<BucketRoom[]> rooms(new BucketRoom[buckets_]);
        for (size_t b = 0; b < buckets_; ++b) {
            rooms[b].next.store(layout.bounds[b], std::memory_order_relaxed);
            rooms[b].limit = layout.bounds[b + 1];
        }
        std::atomic<bool> over{false};
        std::vector<std::unique_ptr<HeldEntries>> held(threads_);
        // Rooms of just their count leave no room for gaps: each core takes
        // what it moves. Rooms of an even share have room to spare, of which
        // the gaps of all the cores take at most half.
        const unsigned reserve = spare == 0
                                     ? 0
                                     : static_cast<unsigned>(std::clamp<uint64_t>(
                                           spare / (2 * threads_) / kHeldPerBucket * kHeldPerBucket,
                                           kHeldPerBucket, kMaxReserve));
        const bool walked = Walk(TPassUse::kFill, [&](unsigned slot) {
            if (!held[slot])
                held[slot] = std::make_unique<HeldEntries>(buckets_, shift_, rooms.get(),
                                                           entries.data(), &over, reserve);
            HeldEntries* mine = held[slot].get();
            return [mine](const TDupEntry& e) { mine->Add(e); };
        });
        // What each core holds back goes on once every range is walked.
        for (auto& mine : held)
            if (mine)
                mine->Drain();
        overflow = over.load();
        counts.assign(buckets_, 0);
        if (!walked || overflow)
            return walked;
        std::vector<uint64_t> ends(buckets_);
        ParallelFor(buckets_, threads_, [&](size_t b, unsigned) {
            std::vector<std::pair<uint64_t, uint64_t>> gaps;
            for (const auto& mine : held)
                if (mine)
                    gaps.push_back(mine->Gap(b));
            const uint64_t filled = std::min(rooms[b].next.load(), layout.bounds[b + 1]);
            counts[b] = CloseGaps(entries.data(), filled, gaps) - layout.bounds[b];
        });
        return walked;
    }

private:
    // sinkOf(slot) gives what takes the entries of that core; ended(slot)
    // runs at the end of each of its ranges.
    template <class SinkOf, class Ended = void (*)(unsigned)>
    bool Walk(
        TPassUse use, SinkOf&& sinkOf, Ended&& ended = [](unsigned) {}) {
        std::atomic<bool> faulted{false};
        std::atomic<uint64_t> longLine{0};
        std::atomic<size_t> longRange{0};
        std::vector<KeyHasher> hashers(threads_);
        // A sample is over before a figure would show it; the passes that
        // follow plan their tasks together, up front.
        std::optional<TCountTasks> uncounted;
        if (use == TPassUse::kSample)
            uncounted.emplace(nullptr);
        else if (!planned_)
            PlanTasks(count_);
        ParallelFor(count_, threads_, [&](size_t k, unsigned slot) {
            if (faulted.load(std::memory_order_relaxed) || longLine.load() != 0)
                return;
            auto sink = sinkOf(slot);
            const TScanRange& r = ranges_[k];
            auto w = std::make_unique<RangeWalk>();
            w->base = lm_.map;
            w->size = r.end;
            w->to = use == TPassUse::kSample ? std::min(r.to, r.from + kSampleBytes) : r.to;
            w->last = r.to == r.end && w->to == r.to;
            w->blankAsEmpty = blankAsEmpty_;
            w->lines = TLineFinder{r.lineStart, rule_};
            w->at = r.from;
            w->line = r.firstLine;
            const RangeHash hashing{lm_.map, r.end,       r.from,   r.to,    r.lineStart,
                                    rule_,   true,        keySpec_, w->last, blankAsEmpty_,
                                    nullptr, r.firstLine, 0};
            TDupEntry batch[kWalkLines];
            while (!WalkDone(*w)) {
                if (!GuardedRun(&WalkSome, w.get())) {
                    faulted.store(true);
                    break;
                }
                if (w->longLine != 0) {
                    longRange.store(k);
                    longLine.store(w->longLine);
                    break;
                }
                if (!HashBatchOf(*w, hashing, hashers[slot], batch)) {
                    faulted.store(true);
                    break;
                }
                for (size_t i = 0; i < w->n; ++i)
                    sink(batch[i]);
            }
            ended(slot);
        });
        if (faulted.load()) {
            if (lm_.error.empty())
                lm_.error = ShrankMessage(lm_);
            return false;
        }
        if (longLine.load() != 0) {
            lm_.error = LongLineMessage(lm_, ranges_[longRange.load()].from, longLine.load());
            return false;
        }
        return true;
    }

    // The entries of the walk's last batch of lines into batch[0..w.n).
    bool HashBatchOf(const RangeWalk& w, const RangeHash& hashing, KeyHasher& hasher,
                     TDupEntry* batch) {
        if (inPlace_) {
            SpanHash h{&hashing, w.spans, w.n, batch};
            return GuardedRun(&HashSpans, &h);
        }
        if (plainOrigins_) {
            // Origins are mostly hashed where they lie in the line, and
            // built for the rest.
            uint8_t build[kWalkLines];
            PlainSpanHash h{lm_.map, w.spans, w.n, batch, build};
            if (!GuardedRun(&HashPlainSpans, &h))
                return false;
            TDupEntry built[TChunkKeys::kMax];
            size_t at[TChunkKeys::kMax];
            size_t m = 0;
            auto buildSome = [&] {
                if (m == 0)
                    return true;
                if (!hasher.Hash(lm_, keySpec_, built, m))
                    return false;
                for (size_t j = 0; j < m; ++j)
                    batch[at[j]] = built[j];
                m = 0;
                return true;
            };
            for (size_t i = 0; i < w.n; ++i) {
                if (!build[i])
                    continue;
                built[m] = batch[i];
                at[m++] = i;
                if (m == TChunkKeys::kMax && !buildSome())
                    return false;
            }
            return buildSome();
        }
        for (size_t i = 0; i < w.n; ++i)
            batch[i] = TDupEntry{0, 0, PackPos(w.spans[i].start, w.spans[i].length)};
        for (size_t i = 0; i < w.n; i += TChunkKeys::kMax)
            if (!hasher.Hash(lm_, keySpec_, batch + i, std::min(TChunkKeys::kMax, w.n - i)))
                return false;
        return true;
    }

    TLineMapData& lm_;
    const TKeySpec keySpec_;
    const unsigned threads_;
    const TScanRange* const ranges_;
    const size_t count_;
    const size_t buckets_;
    const unsigned shift_;
    const bool blankAsEmpty_;
    const TLineRule rule_;
    const bool inPlace_;
    const bool plainOrigins_;
    bool planned_ = false;
};

// Whether a sample's counts bunch up past what an even share's spare room
// holds: a few keys that many lines repeat (hosts, sites), or a hash that
// spreads the lines unevenly.
bool Bunched(const std::vector<uint64_t>& sample) {
    uint64_t total = 0, most = 0;
    for (uint64_t c : sample) {
        total += c;
        most = std::max(most, c);
    }
    const double even = static_cast<double>(total) / static_cast<double>(sample.size());
    return static_cast<double>(most) > even * 1.05 + 6 * std::sqrt(even) + 8;
}

} // namespace

bool HashIntoBuckets(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
                     const TScanRange* ranges, size_t count, unsigned bits,
                     GrowArray<TDupEntry>& entries, THashPartitions& buckets, bool blankAsEmpty) {
    uint64_t lines = 0;
    for (size_t k = 0; k < count; ++k)
        lines += ranges[k].lines;
    TBucketPass pass(lm, keySpec, threads, ranges, count, bits, blankAsEmpty);
    // A sample first: where the hashes bunch up, each bucket is counted in
    // a pass of its own and given its count for room, rather than filled
    // until it overflows and filled again.
    std::vector<uint64_t> counts;
    bool exact = false;
    if (bits > 0) {
        if (!pass.Count(TPassUse::kSample, counts))
            return false;
        if (Bunched(counts)) {
            pass.Plan(2);
            if (!pass.Count(TPassUse::kCount, counts))
                return false;
            exact = true;
        }
    }
    for (int round = 0; round < 2; ++round) {
        LayOutBuckets(lines, bits, exact ? &counts : nullptr, buckets);
        entries.resize(buckets.bounds.back());
        bool overflow = false;
        if (!pass.Fill(entries, buckets, exact ? 0 : SpareRoom(lines >> bits), overflow, counts))
            return false;
        if (!overflow) {
            for (size_t b = 0; b < buckets.count(); ++b)
                buckets.ends[b] = buckets.bounds[b] + counts[b];
            return true;
        }
        if (exact)
            break;
        // The hashes bunched up past what the sample showed: each bucket is
        // counted, then filled within its count.
        if (!pass.Count(TPassUse::kCount, counts))
            return false;
        exact = true;
    }
    // Each bucket had its count for room, and yet did not fit: the lines
    // were not the same the second time.
    lm.error = "Cannot read \"" + lm.path + "\": the source changed while it was being read";
    return false;
}

// Lone CRs and LFs inside lines, said as a list's own line numbers (the
// numbers of `odd` run over all the lists of `lm`).
void NoteOddLineEnds(const TLineMapData& lm, const TOddLineEnds& odd, TLineWarnings& w) {
    auto place = [&lm](uint64_t number, std::string& path) {
        path = lm.path;
        uint64_t before = 0;
        for (const TListPart& l : lm.lists) {
            // Empty lists hold no line and were given no number.
            if (l.size > l.mark && l.firstLine < number) {
                path = l.path;
                before = l.firstLine;
            }
        }
        return number - before;
    };
    std::string where;
    uint64_t at = place(odd.firstLoneCr, where);
    w.loneCr.Add(odd.loneCr, at, where);
    at = place(odd.firstLf, where);
    w.lfInLine.Add(odd.lfLines, at, where);
    at = place(odd.firstCrLf, where);
    w.crLfInLf.Add(odd.crLf, at, where);
}

} // namespace tessily
