#include "keyed/hashorder.h"

#include "keyed/entrykey.h"
#include "linestore/busguard.h"
#include "run/parallel.h"
#include "run/progress.h"
#include "run/turns.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <vector>

namespace tessily {

namespace {

// The buffers of all the cores together (each batch's bytes, and its items
// beside them) take at most this and a byte per entry: what the memory
// rule leaves beside the entries and their buckets' room. A batch is at
// least a few hundred KiB, so that a write is never small.
constexpr uint64_t kWriteBuffersBytes = 24 << 20;
constexpr uint64_t kMinBatchBytes = 256 << 10;
constexpr uint64_t kMaxBatchBytes = 256 << 20;
constexpr uintptr_t kHandBackUnit = 2 << 20;
// A batch takes at most one line per 32 bytes of its buffer, so that the
// array of its items (16 bytes each) stays within half the buffer's size.
constexpr size_t kBufferBytesPerItem = 32;

// A contiguous run of partitions whose output is one range.
struct Range {
    size_t firstPart, endPart;
    bool inFileOrder;
};

// A kept line as an output line at `to`. Most lines are followed by the line
// end in the source already, and are copied with it in one go; never past
// their own list, whose end may be the end of what is mapped.
inline void CopyOutputLine(const TLineMapData& lm, uint64_t start, uint64_t textLen,
                           std::string_view eol, char* to) {
    const char* p = lm.map + start;
    const uint64_t total = textLen + eol.size();
    if (start + total <= ListEnd(lm, start) &&
        std::memcmp(p + textLen, eol.data(), eol.size()) == 0) {
        std::memcpy(to, p, total);
    } else {
        std::memcpy(to, p, textLen);
        std::memcpy(to + textLen, eol.data(), eol.size());
    }
}

// Where a range's gathering stands: it resumes after a full buffer.
struct Cursor {
    size_t part;
    uint64_t index;    // entry within the partition's kept ones
    uint64_t lineDone; // output bytes of that entry already gathered
    uint64_t lineLen;  // its text's length, once lineDone > 0
};

struct Fill {
    const char* map;
    const TLineMapData* lm;
    const TDupEntry* a;
    const uint64_t* bounds;
    const uint64_t* kept;
    size_t endPart;
    Cursor at;
    char* buf;
    size_t cap;
    size_t len;
};

// POD only: a SIGBUS jumps straight out of here. Fills the buffer from the
// cursor on, each line with CR LF, until the buffer or the range is full.
void FillBuffer(void* arg) {
    auto* f = static_cast<Fill*>(arg);
    char* buf = f->buf;
    size_t len = f->len;
    const std::string_view eol = OutputLineEnd(*f->lm);
    for (; f->at.part < f->endPart; ++f->at.part, f->at.index = 0) {
        const TDupEntry* e = f->a + f->bounds[f->at.part];
        const uint64_t n = f->kept[f->at.part];
        for (; f->at.index < n; ++f->at.index) {
            // In hash order each line is a jump into the source: the line
            // kPrefetchAhead on is asked for ahead (a software prefetch).
            if (f->at.index + kPrefetchAhead < n)
                __builtin_prefetch(f->map + EntryStart(e[f->at.index + kPrefetchAhead]));
            const TDupEntry& x = e[f->at.index];
            const uint64_t start = EntryStart(x);
            if (f->at.lineDone == 0) {
                const uint64_t textLen = EntryLength(*f->lm, x);
                const uint64_t total = textLen + eol.size();
                if (total <= f->cap - len) {
                    CopyOutputLine(*f->lm, start, textLen, eol, buf + len);
                    len += total;
                    continue;
                }
                f->at.lineLen = textLen;
            }
            // The line does not fit what is left: as much of it as fits,
            // and the rest after the buffer has gone out.
            const uint64_t textLen = f->at.lineLen;
            while (f->at.lineDone < textLen + eol.size()) {
                if (len == f->cap) {
                    f->len = len;
                    return;
                }
                const uint64_t off = f->at.lineDone;
                const char* from =
                    off < textLen ? f->map + start + off : eol.data() + (off - textLen);
                const uint64_t left = off < textLen ? textLen - off : textLen + eol.size() - off;
                const size_t take = static_cast<size_t>(std::min<uint64_t>(left, f->cap - len));
                std::memcpy(buf + len, from, take);
                len += take;
                f->at.lineDone += take;
            }
            f->at.lineDone = 0;
        }
    }
    f->len = len;
}

// A line of a batch gathered in file order: where its text lies in the
// source and where its output goes in the batch's buffer.
struct Item {
    uint64_t start;
    uint32_t out;
    uint32_t len;
};

// The source is read a region at a time when a batch is gathered.
constexpr unsigned kRegionShift = 21;

struct FileOrderFill {
    const char* map;
    const TLineMapData* lm;
    const TDupEntry* a;
    const uint64_t* bounds;
    const uint64_t* kept;
    size_t firstPart, endPart;
    Item* items;
    uint64_t* regionAt; // one more than the source has regions
    size_t regions;
    char* buf;
    size_t len; // out: the batch's bytes
};

// POD only: a SIGBUS jumps straight out of here. The kept lines of a batch
// of partitions are each given their place in hash order in the buffer,
// then copied there region by region of the source: reading them in hash
// order would be one random access into the whole mapping a line, where on
// a source of some GiB most accesses miss the TLB and the page tables alike.
void FillInFileOrder(void* arg) {
    auto* f = static_cast<FileOrderFill*>(arg);
    const std::string_view eol = OutputLineEnd(*f->lm);
    std::fill(f->regionAt, f->regionAt + f->regions + 1, uint64_t{0});
    for (size_t p = f->firstPart; p < f->endPart; ++p) {
        const TDupEntry* e = f->a + f->bounds[p];
        for (uint64_t i = 0; i < f->kept[p]; ++i)
            ++f->regionAt[(EntryStart(e[i]) >> kRegionShift) + 1];
    }
    for (size_t r = 1; r <= f->regions; ++r)
        f->regionAt[r] += f->regionAt[r - 1];
    uint64_t out = 0;
    for (size_t p = f->firstPart; p < f->endPart; ++p) {
        const TDupEntry* e = f->a + f->bounds[p];
        for (uint64_t i = 0; i < f->kept[p]; ++i) {
            const uint64_t start = EntryStart(e[i]);
            const uint64_t len = EntryLength(*f->lm, e[i]);
            f->items[f->regionAt[start >> kRegionShift]++] =
                Item{start, static_cast<uint32_t>(out), static_cast<uint32_t>(len)};
            out += len + eol.size();
        }
    }
    const uint64_t n = f->regionAt[f->regions];
    for (uint64_t k = 0; k < n; ++k) {
        // Lines are asked for ahead (a software prefetch), both their ends:
        // a line's end is read first, to see whether its line end goes along.
        if (k + kPrefetchAhead < n)
            PrefetchText(f->map + f->items[k + kPrefetchAhead].start,
                         f->items[k + kPrefetchAhead].len);
        const Item& it = f->items[k];
        CopyOutputLine(*f->lm, it.start, it.len, eol, f->buf + it.out);
    }
    f->len = static_cast<size_t>(out);
}

// A core's buffers for its batches, kept from one batch to the next. The
// output buffer is written at random places: in pages of 2 MiB where the
// system has them (MADV_HUGEPAGE, transparent huge pages), it costs few TLB
// misses.
struct TBatchBuffers {
    char* buf = nullptr;
    size_t bufSize = 0;
    std::unique_ptr<Item[]> items;
    std::unique_ptr<uint64_t[]> regionAt;

    void Reserve(size_t bytes, size_t maxItems, size_t regions) {
        if (buf != nullptr)
            return;
        void* m =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            throw std::bad_alloc();
        ::madvise(m, bytes, MADV_HUGEPAGE);
        buf = static_cast<char*>(m);
        bufSize = bytes;
        items = std::make_unique_for_overwrite<Item[]>(maxItems);
        regionAt = std::make_unique_for_overwrite<uint64_t[]>(regions + 1);
    }
    TBatchBuffers() = default;
    TBatchBuffers(const TBatchBuffers&) = delete;
    TBatchBuffers& operator=(const TBatchBuffers&) = delete;
    ~TBatchBuffers() {
        if (buf != nullptr)
            ::munmap(buf, bufSize);
    }
};

bool WriteConverted(TLineMapData& lm, const TDupEntry* a, const THashPartitions& parts,
                    const TKept& kept, TOutputFile& out, std::string& error) {
    std::string raw, line;
    for (size_t p = 0; p < parts.count(); ++p) {
        const TDupEntry* e = a + parts.Begin(p);
        for (uint64_t i = 0; i < kept.count[p]; ++i) {
            uint64_t textLen = 0;
            struct Len {
                const TLineMapData* lm;
                const TDupEntry* e;
                uint64_t* out;
            } l{&lm, &e[i], &textLen};
            bool ok = GuardedRun(
                          [](void* arg) {
                              auto* x = static_cast<Len*>(arg);
                              *x->out = EntryLength(*x->lm, *x->e);
                          },
                          &l) &&
                      ReadSpan(lm, EntryStart(e[i]), textLen, raw);
            if (!ok) {
                error = lm.error.empty() ? ShrankMessage(lm) : lm.error;
                return false;
            }
            TextToAnsi(lm, raw, line);
            if (!out.WriteLine(line)) {
                error = out.error();
                return false;
            }
        }
    }
    return true;
}

// Cuts the partitions into ranges, in hash order, each as many whole
// partitions as one buffer takes.
std::vector<Range> PlanRanges(const THashPartitions& parts, const TKept& kept, size_t bufBytes,
                              size_t maxItems) {
    std::vector<Range> ranges;
    for (size_t p = 0; p < parts.count();) {
        // A partition too large for the buffer (lines of many MiB) is
        // streamed through it in hash order.
        if (kept.bytes[p] > bufBytes || kept.count[p] > maxItems) {
            ranges.push_back(Range{p, p + 1, false});
            ++p;
            continue;
        }
        size_t q = p;
        uint64_t bytes = 0, lines = 0;
        while (q < parts.count() && bytes + kept.bytes[q] <= bufBytes &&
               lines + kept.count[q] <= maxItems) {
            bytes += kept.bytes[q];
            lines += kept.count[q++];
        }
        ranges.push_back(Range{p, q, true});
        p = q;
    }
    return ranges;
}

// One write of the kept lines in hash order: each range is gathered by
// whichever core takes it, into that core's buffer, and written in its turn.
//
// Two rules hold the turns together:
// - Only the thread holding the turn touches `handedBack_` (in EndTurn,
//   before it passes the turn on), so it needs no lock of its own: the
//   turns' mutex orders one holder's writes before the next holder's reads.
// - The turns cannot deadlock: ParallelFor starts its tasks in ascending
//   order (one shared counter), so when a core waits for range k's turn,
//   every range before k has been taken by a core that is running it, and
//   the lowest range not yet written always belongs to a core that can go
//   on. A core that cannot go on (no buffer, a fault) abandons the turns,
//   which releases every waiter.
class THashOrderWrite {
public:
    THashOrderWrite(TLineMapData& lm, TDupEntry* a, const THashPartitions& parts, const TKept& kept,
                    std::vector<Range> ranges, size_t bufBytes, size_t maxItems, unsigned threads,
                    TOutputFile& out, bool handBack)
        : lm_(lm), a_(a), parts_(parts), kept_(kept), ranges_(std::move(ranges)),
          bufBytes_(bufBytes), maxItems_(maxItems),
          regions_(static_cast<size_t>((lm.lmapsize >> kRegionShift) + 1)), out_(out),
          handBack_(handBack), buffers_(threads), handedBack_(reinterpret_cast<uintptr_t>(a)) {}

    size_t Ranges() const { return ranges_.size(); }

    // One task of the parallel loop: range k, on the core of `slot`.
    void WriteRange(size_t k, unsigned slot) {
        TBatchBuffers& b = buffers_[slot];
        try {
            b.Reserve(bufBytes_, maxItems_, regions_);
        } catch (...) {
            // The ranges after this one would wait for its turn forever.
            turns_.Abandon();
            throw;
        }
        if (ranges_[k].inFileOrder)
            GatherInFileOrder(k, b);
        else
            StreamInHashOrder(k, b);
    }

    // Once every range has run: false with `error` on a fault of the source
    // or the target.
    bool Finish(std::string& error) {
        if (sourceFault_.load()) {
            error = lm_.error.empty() ? ShrankMessage(lm_) : lm_.error;
            if (lm_.error.empty())
                lm_.error = error;
            return false;
        }
        if (!targetError_.empty()) {
            error = targetError_;
            return false;
        }
        return true;
    }

private:
    // A batch of whole partitions, gathered from the source a region at a
    // time, and written in one go.
    void GatherInFileOrder(size_t k, TBatchBuffers& b) {
        bool turnTaken = false;
        FileOrderFill f{lm_.map,
                        &lm_,
                        a_,
                        parts_.bounds.data(),
                        kept_.count.data(),
                        ranges_[k].firstPart,
                        ranges_[k].endPart,
                        b.items.get(),
                        b.regionAt.get(),
                        regions_,
                        b.buf,
                        0};
        if (!Guarded(&FillInFileOrder, &f) || !WriteInTurn(k, b, f.len, turnTaken))
            return;
        EndTurn(k);
    }

    // A partition larger than the buffer, in hash order through it.
    void StreamInHashOrder(size_t k, TBatchBuffers& b) {
        bool turnTaken = false;
        Fill f{lm_.map,
               &lm_,
               a_,
               parts_.bounds.data(),
               kept_.count.data(),
               ranges_[k].endPart,
               Cursor{ranges_[k].firstPart, 0, 0, 0},
               b.buf,
               bufBytes_,
               0};
        for (;;) {
            f.len = 0;
            // A range larger than the buffer goes out in several writes,
            // all within its turn.
            if (!Guarded(&FillBuffer, &f) || !WriteInTurn(k, b, f.len, turnTaken))
                return;
            if (f.at.part >= f.endPart)
                break;
        }
        EndTurn(k);
    }

    // Runs a fill under the SIGBUS guard; a source that shrank abandons the
    // turns.
    bool Guarded(void (*fill)(void*), void* arg) {
        if (GuardedRun(fill, arg))
            return true;
        sourceFault_.store(true);
        turns_.Abandon();
        return false;
    }

    // Writes what the buffer holds once range k's turn has come (it stays
    // taken until EndTurn).
    bool WriteInTurn(size_t k, const TBatchBuffers& b, size_t len, bool& turnTaken) {
        if (!turnTaken && !turns_.Wait(k))
            return false;
        turnTaken = true;
        if (len > 0 && !out_.WriteRaw(b.buf, len)) {
            std::lock_guard lock(errorMutex_);
            targetError_ = out_.error();
            turns_.Abandon();
            return false;
        }
        return true;
    }

    // Range k is written: its entries are handed back to the system
    // (madvise MADV_DONTNEED) if asked, and the turn passes to range k + 1.
    // Ranges go out strictly in order, so once one is written, no core
    // reads an entry before the next range's first again. Only whole huge
    // pages are handed back: the entries lie on them. Only the turn's
    // holder gets here, so `handedBack_` is its alone.
    void EndTurn(size_t k) {
        if (handBack_) {
            const uint64_t first = k + 1 < ranges_.size() ? parts_.bounds[ranges_[k + 1].firstPart]
                                                          : parts_.bounds.back();
            const uintptr_t end =
                reinterpret_cast<uintptr_t>(a_ + first) & ~uintptr_t{kHandBackUnit - 1};
            const uintptr_t from =
                (handedBack_ + kHandBackUnit - 1) & ~uintptr_t{kHandBackUnit - 1};
            if (end > from &&
                ::madvise(reinterpret_cast<void*>(from), end - from, MADV_DONTNEED) == 0)
                handedBack_ = end;
        }
        turns_.Done();
    }

    TLineMapData& lm_;
    TDupEntry* const a_;
    const THashPartitions& parts_;
    const TKept& kept_;
    const std::vector<Range> ranges_;
    const size_t bufBytes_;
    const size_t maxItems_;
    const size_t regions_;
    TOutputFile& out_;
    const bool handBack_;
    std::vector<TBatchBuffers> buffers_; // one per slot of the parallel loop
    TTurns turns_;
    // The entries before this address are back with the system; touched
    // only by the turn's holder.
    uintptr_t handedBack_;
    std::atomic<bool> sourceFault_{false};
    std::mutex errorMutex_;
    std::string targetError_;
};

} // namespace

bool WriteKept(TLineMapData& lm, TDupEntry* a, const THashPartitions& parts, const TKept& kept,
               unsigned threads, TOutputFile& out, std::string& error, bool handBack) {
    if (lm.lmaptype != kEncAnsi)
        return WriteConverted(lm, a, parts, kept, out, error);

    // Each core gathers a batch of partitions into a buffer of its own, its
    // size in step with the list's, within the few bytes a line that the
    // memory for the entries leaves: with its items, half as many bytes
    // again, all the cores' buffers within kWriteBuffersBytes and a byte an
    // entry.
    threads = ThreadCount(threads);
    const uint64_t entries = parts.count() == 0 ? 0 : parts.bounds.back();
    const size_t bufBytes = static_cast<size_t>(std::clamp<uint64_t>(
        (kWriteBuffersBytes + entries) * 2 / 3 / threads, kMinBatchBytes, kMaxBatchBytes));
    const size_t maxItems = bufBytes / kBufferBytesPerItem;
    THashOrderWrite write(lm, a, parts, kept, PlanRanges(parts, kept, bufBytes, maxItems), bufBytes,
                          maxItems, threads, out, handBack);
    PlanTasks(write.Ranges());
    ParallelFor(write.Ranges(), threads,
                [&](size_t k, unsigned slot) { write.WriteRange(k, slot); });
    return write.Finish(error);
}

} // namespace tessily
