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
        HashAnsiKeys(at, lengths, n, hashes);
        for (size_t i = 0; i < n; ++i) {
            e[i].hash = hashes[i];
            e[i].check = CheckHash(at[i], lengths[i]);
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
        HashAnsiKeys(keys, lengths, n, hashes);
        for (size_t i = 0; i < n; ++i) {
            const Span& s = h->spans[from + i];
            h->out[from + i] =
                TDupEntry{hashes[i], CheckHash(keys[i], lengths[i]), PackPos(s.start, s.length)};
        }
    }
}

// What a core holds back for each bucket, and how it moves a bucket's
// entries on.
class HeldEntries {
public:
    HeldEntries(size_t buckets, unsigned shift, BucketRoom* rooms, TDupEntry* entries,
                std::atomic<bool>* overflow)
        : held_(std::make_unique_for_overwrite<TDupEntry[]>(buckets * kHeldPerBucket)),
          fill_(buckets, 0), shift_(shift), rooms_(rooms), entries_(entries), overflow_(overflow) {}

    void Add(const TDupEntry& e) {
        const size_t b = static_cast<size_t>(uint64_t{e.hash} >> shift_);
        TDupEntry* held = held_.get() + b * kHeldPerBucket;
        held[fill_[b]++] = e;
        if (fill_[b] == kHeldPerBucket) {
            Move(b, held, kHeldPerBucket);
            fill_[b] = 0;
        }
    }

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

private:
    void Move(size_t b, const TDupEntry* from, unsigned n) {
        BucketRoom& room = rooms_[b];
        const uint64_t at = room.next.fetch_add(n, std::memory_order_relaxed);
        if (at + n > room.limit) {
            overflow_->store(true, std::memory_order_relaxed);
            if (at >= room.limit)
                return;
            n = static_cast<unsigned>(room.limit - at);
        }
        TDupEntry* to = entries_ + at;
#if defined(__SSE2__)
        // Written once and read only when the bucket's turn comes: past the
        // cache, which they would otherwise fill for nothing.
        for (unsigned i = 0; i < n; ++i)
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
#else
        std::memcpy(static_cast<void*>(to), from, n * sizeof(TDupEntry));
#endif
    }

    std::unique_ptr<TDupEntry[]> held_;
    std::vector<uint8_t> fill_;
    unsigned shift_;
    BucketRoom* rooms_;
    TDupEntry* entries_;
    std::atomic<bool>* overflow_;
};

// Each bucket's room: an even share of the lines and some to spare, enough
// that a bucket of evenly spread hashes lies far within it; or, from an
// earlier pass, its count.
void LayOutBuckets(uint64_t lines, unsigned bits, const std::vector<uint64_t>* counts,
                   THashPartitions& buckets) {
    const size_t n = size_t{1} << bits;
    const uint64_t even = lines >> bits;
    const uint64_t spare = even / 16 + 8 * static_cast<uint64_t>(std::sqrt(double(even))) + 64;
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

bool HashIntoBuckets(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
                     const TScanRange* ranges, size_t count, unsigned bits,
                     GrowArray<TDupEntry>& entries, THashPartitions& buckets, bool blankAsEmpty) {
    uint64_t lines = 0;
    for (size_t k = 0; k < count; ++k)
        lines += ranges[k].lines;
    const size_t n = size_t{1} << bits;
    const unsigned shift = kHashBits - bits;
    threads = ThreadCount(threads);
    const TLineRule rule = LineRule(lm);
    const bool inPlace = lm.lmaptype == kEncAnsi && KeyIsPrefix(keySpec);
    // Origins are mostly hashed where they lie in the line, and built for
    // the rest.
    const bool plainOrigins = lm.lmaptype == kEncAnsi && keySpec.kind == TKeyKind::kOrigin;
    std::vector<uint64_t> counts;
    for (int pass = 0; pass < 2; ++pass) {
        LayOutBuckets(lines, bits, pass == 0 ? nullptr : &counts, buckets);
        entries.resize(buckets.bounds.back());
        std::unique_ptr<BucketRoom[]> rooms(new BucketRoom[n]);
        for (size_t b = 0; b < n; ++b) {
            rooms[b].next.store(buckets.bounds[b], std::memory_order_relaxed);
            rooms[b].limit = buckets.bounds[b + 1];
        }
        std::atomic<bool> overflow{false};
        std::atomic<bool> faulted{false};
        std::atomic<uint64_t> longLine{0};
        std::atomic<size_t> longRange{0};
        std::vector<std::unique_ptr<HeldEntries>> held(threads);
        std::vector<KeyHasher> hashers(threads);
        PlanTasks(count);
        ParallelFor(count, threads, [&](size_t k, unsigned slot) {
            if (faulted.load(std::memory_order_relaxed) || longLine.load() != 0)
                return;
            if (!held[slot])
                held[slot] =
                    std::make_unique<HeldEntries>(n, shift, rooms.get(), entries.data(), &overflow);
            HeldEntries& mine = *held[slot];
            const TScanRange& r = ranges[k];
            auto w = std::make_unique<RangeWalk>();
            w->base = lm.map;
            w->size = r.end;
            w->to = r.to;
            w->last = r.to == r.end;
            w->blankAsEmpty = blankAsEmpty;
            w->lines = TLineFinder{r.lineStart, rule};
            w->at = r.from;
            w->line = r.firstLine;
            const RangeHash hashing{lm.map,  r.end,       r.from,  r.to,    r.lineStart,
                                    rule,    true,        keySpec, w->last, blankAsEmpty,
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
                if (inPlace) {
                    SpanHash h{&hashing, w->spans, w->n, batch};
                    if (!GuardedRun(&HashSpans, &h)) {
                        faulted.store(true);
                        break;
                    }
                } else if (plainOrigins) {
                    uint8_t build[kWalkLines];
                    PlainSpanHash h{lm.map, w->spans, w->n, batch, build};
                    if (!GuardedRun(&HashPlainSpans, &h)) {
                        faulted.store(true);
                        break;
                    }
                    TDupEntry built[TChunkKeys::kMax];
                    size_t at[TChunkKeys::kMax];
                    size_t m = 0;
                    bool hashed = true;
                    auto buildSome = [&] {
                        if (m == 0)
                            return;
                        hashed = hashed && hashers[slot].Hash(lm, keySpec, built, m);
                        for (size_t j = 0; j < m && hashed; ++j)
                            batch[at[j]] = built[j];
                        m = 0;
                    };
                    for (size_t i = 0; i < w->n; ++i) {
                        if (!build[i])
                            continue;
                        built[m] = batch[i];
                        at[m++] = i;
                        if (m == TChunkKeys::kMax)
                            buildSome();
                    }
                    buildSome();
                    if (!hashed) {
                        faulted.store(true);
                        break;
                    }
                } else {
                    for (size_t i = 0; i < w->n; ++i)
                        batch[i] = TDupEntry{0, 0, PackPos(w->spans[i].start, w->spans[i].length)};
                    bool hashed = true;
                    for (size_t i = 0; i < w->n && hashed; i += TChunkKeys::kMax)
                        hashed = hashers[slot].Hash(lm, keySpec, batch + i,
                                                    std::min(TChunkKeys::kMax, w->n - i));
                    if (!hashed) {
                        faulted.store(true);
                        break;
                    }
                }
                for (size_t i = 0; i < w->n; ++i)
                    mine.Add(batch[i]);
            }
            // What a core holds back goes on at the end of each of its ranges:
            // the next range may be another core's last.
            mine.Drain();
        });
        if (faulted.load()) {
            if (lm.error.empty())
                lm.error = ShrankMessage(lm);
            return false;
        }
        if (longLine.load() != 0) {
            lm.error = LongLineMessage(lm, ranges[longRange.load()].from, longLine.load());
            return false;
        }
        counts.assign(n, 0);
        for (size_t b = 0; b < n; ++b)
            counts[b] = rooms[b].next.load() - buckets.bounds[b];
        if (!overflow.load()) {
            for (size_t b = 0; b < n; ++b)
                buckets.ends[b] = buckets.bounds[b] + counts[b];
            return true;
        }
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
