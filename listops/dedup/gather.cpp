#include "dedup/gather.h"

#include "dedup/entrykey.h"
#include "linestore/busguard.h"
#include "run/parallel.h"
#include "run/progress.h"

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

constexpr uint64_t kMinBatchBytes = 4 << 20;
constexpr uint64_t kMaxBatchBytes = 256 << 20;
constexpr size_t kAhead = 16;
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
            if (f->at.index + kAhead < n)
                __builtin_prefetch(f->map + EntryStart(e[f->at.index + kAhead]));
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
        // A line's end is read first, to see whether its line end goes along.
        if (k + kAhead < n)
            PrefetchText(f->map + f->items[k + kAhead].start, f->items[k + kAhead].len);
        const Item& it = f->items[k];
        CopyOutputLine(*f->lm, it.start, it.len, eol, f->buf + it.out);
    }
    f->len = static_cast<size_t>(out);
}

// Ranges written strictly in order, whichever core gathered them.
class Turns {
public:
    // Waits for range k's turn; false when the run was abandoned.
    bool Wait(size_t k) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return next_ == k || abandoned_; });
        return !abandoned_;
    }
    void Done() {
        {
            std::lock_guard lock(m_);
            ++next_;
        }
        cv_.notify_all();
    }
    void Abandon() {
        {
            std::lock_guard lock(m_);
            abandoned_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    size_t next_ = 0;
    bool abandoned_ = false;
};

// A core's buffers for its batches, kept from one batch to the next. The
// output buffer is written at random places: in pages of 2 MiB where the
// system has them, it costs few TLB misses.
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
        const TDupEntry* e = a + parts.bounds[p];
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

} // namespace

bool WriteKept(TLineMapData& lm, TDupEntry* a, const THashPartitions& parts, const TKept& kept,
               unsigned threads, TOutputFile& out, std::string& error, bool handBack) {
    if (lm.lmaptype != kEncAnsi)
        return WriteConverted(lm, a, parts, kept, out, error);

    // Each core gathers a batch of partitions into a buffer of its own, its
    // size in step with the list's, within the few bytes a line that the
    // memory for the entries leaves.
    threads = ThreadCount(threads);
    const uint64_t entries = parts.count() == 0 ? 0 : parts.bounds.back();
    const size_t bufBytes = static_cast<size_t>(
        std::clamp<uint64_t>(entries / threads, kMinBatchBytes, kMaxBatchBytes));
    const size_t maxItems = bufBytes / kBufferBytesPerItem;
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
    const size_t regions = static_cast<size_t>((lm.lmapsize >> kRegionShift) + 1);

    PlanTasks(ranges.size());
    std::vector<TBatchBuffers> buffers(threads);
    Turns turns;
    // Ranges go out strictly in order, so once one is written, no core
    // reads an entry before the next range's first again. Only whole huge
    // pages are handed back: the entries lie on them.
    uintptr_t handedBack = reinterpret_cast<uintptr_t>(a);
    auto endTurn = [&](size_t k) {
        if (handBack) {
            const uint64_t first =
                k + 1 < ranges.size() ? parts.bounds[ranges[k + 1].firstPart] : parts.bounds.back();
            const uintptr_t end =
                reinterpret_cast<uintptr_t>(a + first) & ~uintptr_t{kHandBackUnit - 1};
            const uintptr_t from = (handedBack + kHandBackUnit - 1) & ~uintptr_t{kHandBackUnit - 1};
            if (end > from &&
                ::madvise(reinterpret_cast<void*>(from), end - from, MADV_DONTNEED) == 0)
                handedBack = end;
        }
        turns.Done();
    };
    std::atomic<bool> sourceFault{false};
    std::mutex errorMutex;
    std::string targetError;
    ParallelFor(ranges.size(), threads, [&](size_t k, unsigned slot) {
        TBatchBuffers& b = buffers[slot];
        try {
            b.Reserve(bufBytes, maxItems, regions);
        } catch (...) {
            // The ranges after this one would wait for its turn forever.
            turns.Abandon();
            throw;
        }
        auto writeInTurn = [&](size_t len, bool& turnTaken) {
            if (!turnTaken && !turns.Wait(k))
                return false;
            turnTaken = true;
            if (len > 0 && !out.WriteRaw(b.buf, len)) {
                std::lock_guard lock(errorMutex);
                targetError = out.error();
                turns.Abandon();
                return false;
            }
            return true;
        };
        auto guarded = [&](void (*fill)(void*), void* arg) {
            if (GuardedRun(fill, arg))
                return true;
            sourceFault.store(true);
            turns.Abandon();
            return false;
        };
        bool turnTaken = false;
        if (ranges[k].inFileOrder) {
            FileOrderFill f{lm.map,
                            &lm,
                            a,
                            parts.bounds.data(),
                            kept.count.data(),
                            ranges[k].firstPart,
                            ranges[k].endPart,
                            b.items.get(),
                            b.regionAt.get(),
                            regions,
                            b.buf,
                            0};
            if (!guarded(&FillInFileOrder, &f) || !writeInTurn(f.len, turnTaken))
                return;
            endTurn(k);
            return;
        }
        Fill f{lm.map,
               &lm,
               a,
               parts.bounds.data(),
               kept.count.data(),
               ranges[k].endPart,
               Cursor{ranges[k].firstPart, 0, 0, 0},
               b.buf,
               bufBytes,
               0};
        for (;;) {
            f.len = 0;
            // A range larger than the buffer goes out in several writes,
            // all within its turn.
            if (!guarded(&FillBuffer, &f) || !writeInTurn(f.len, turnTaken))
                return;
            if (f.at.part >= f.endPart)
                break;
        }
        endTurn(k);
    });
    if (sourceFault.load()) {
        error = lm.error.empty() ? ShrankMessage(lm) : lm.error;
        if (lm.error.empty())
            lm.error = error;
        return false;
    }
    if (!targetError.empty()) {
        error = targetError;
        return false;
    }
    return true;
}

} // namespace tessily
