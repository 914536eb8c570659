#include "keyed/sourceorder.h"

#include "linestore/busguard.h"
#include "linestore/linescan.h"
#include "run/parallel.h"
#include "run/turns.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>

namespace tessily {

namespace {

bool ByPlace(const TDupEntry& x, const TDupEntry& y) {
    return x.pos < y.pos;
}

// Lines bound for one target. Runs of lines that the source already holds
// in output form are taken as they stand: a long run is copied inside the
// kernel, short ones (a run ends at every line that goes elsewhere) are
// gathered from the mapping into a buffer, as are converted lines, so that
// the target sees few large writes.
class TSink {
public:
    TSink(TLineMapData& lm, TOutputFile* out) : lm_(lm), out_(out) {}

    bool Take(const TLineSpan& s, bool verbatim, std::string& error) {
        if (out_ == nullptr)
            return true;
        if (verbatim) {
            const uint64_t end = s.start + s.length + OutputLineEnd(lm_).size();
            if (runEnd_ != runStart_ && runEnd_ == s.start && end - runStart_ <= kMaxRun) {
                runEnd_ = end;
                return true;
            }
            if (!EndRun(error))
                return false;
            runStart_ = s.start;
            runEnd_ = end;
            return true;
        }
        if (!EndRun(error))
            return false;
        if (!ReadSpan(lm_, s.start, s.length, raw_))
            return Failed(error);
        TextToAnsi(lm_, raw_, line_);
        buf_ += line_;
        buf_ += OutputLineEnd(lm_);
        return buf_.size() < kBuffer || Drain(error);
    }

    // Everything taken so far handed to the target.
    bool Flush(std::string& error) { return out_ == nullptr || (EndRun(error) && Drain(error)); }

private:
    static constexpr uint64_t kMaxRun = 16 << 20;
    static constexpr uint64_t kCopyInKernel = 256 << 10;
    static constexpr size_t kBuffer = 1 << 20;

    bool EndRun(std::string& error) {
        const uint64_t n = runEnd_ - runStart_;
        if (n == 0)
            return true;
        const uint64_t from = runStart_;
        runStart_ = runEnd_ = 0;
        if (n >= kCopyInKernel)
            return Drain(error) && (out_->CopyFrom(lm_.h, from, n) || Failed(error));
        const size_t had = buf_.size();
        buf_.resize(had + n);
        if (!GuardedCopy(buf_.data() + had, lm_.map + from, n)) {
            if (lm_.error.empty())
                lm_.error = ShrankMessage(lm_.path);
            error = lm_.error;
            return false;
        }
        return buf_.size() < kBuffer || Drain(error);
    }

    bool Drain(std::string& error) {
        const bool ok = buf_.empty() || out_->WriteRaw(buf_.data(), buf_.size());
        buf_.clear();
        return ok || Failed(error);
    }

    // A fault in the source names the source; anything else, the target.
    bool Failed(std::string& error) {
        if (out_->SourceFault() && lm_.error.empty())
            lm_.error = ReadFaultMessage(lm_.path, out_->SourceError());
        error = lm_.error.empty() ? out_->error() : lm_.error;
        return false;
    }

    TLineMapData& lm_;
    TOutputFile* out_;
    uint64_t runStart_ = 0;
    uint64_t runEnd_ = 0;
    std::string raw_, line_, buf_;
};

} // namespace

uint64_t KeptInFileOrder(TDupEntry* a, const THashPartitions& parts, const TKept& kept,
                         unsigned threads) {
    // Packing forward never overtakes: each partition's kept entries are at
    // or after the place they move to.
    uint64_t n = 0;
    for (size_t p = 0; p < parts.count(); ++p) {
        const TDupEntry* from = a + parts.Begin(p);
        if (from != a + n)
            std::copy(from, from + kept.count[p], a + n);
        n += kept.count[p];
    }
    // The hashes have served their turn: each becomes the top 32 bits of its
    // entry's place, and the hash sort, partitioned over every core and in
    // place, puts the places in order. Only past 4 GiB do some places share
    // those bits; their short runs are put in order after.
    uint64_t last = 0;
    for (uint64_t i = 0; i < n; ++i)
        last = std::max(last, EntryStart(a[i]));
    const unsigned width = static_cast<unsigned>(std::bit_width(last));
    const unsigned shift = width > 32 ? width - 32 : 0;
    for (uint64_t i = 0; i < n; ++i)
        a[i].hash = static_cast<uint32_t>(EntryStart(a[i]) >> shift);
    const THashPartitions sorted = SortByHash(a, n, threads);
    if (shift > 0) {
        ParallelFor(sorted.count(), ThreadCount(threads), [&](size_t p, unsigned) {
            TDupEntry* run = a + sorted.Begin(p);
            TDupEntry* const end = a + sorted.End(p);
            while (run != end) {
                TDupEntry* next = run + 1;
                while (next != end && next->hash == run->hash)
                    ++next;
                if (next - run > 1)
                    std::sort(run, next, ByPlace);
                run = next;
            }
        });
    }
    return n;
}

namespace {

// One list's lines; `base` is where the list lies among the places the
// entries were made with.
bool WriteListInSourceOrder(TLineMapData& lm, uint64_t base, uint64_t whole, TKeptLines& kept,
                            TOutputFile* keptOut, TOutputFile* removedOut, TProgressShare* progress,
                            std::string& error) {
    // Where a line's text is the source's bytes followed by the output line
    // end, the line is those bytes.
    const bool ansi = lm.lmaptype == kEncAnsi;
    TSink keep(lm, keptOut), drop(lm, removedOut);
    // The lines the line rules read oddly were tallied when they were
    // counted.
    TLineScanner scanner(lm, false);
    std::vector<TLineSpan> spans(8192);
    for (;;) {
        const size_t count = scanner.Next(spans.data(), spans.size());
        if (count == 0)
            break;
        if (progress != nullptr)
            progress->At(base + spans[0].start, whole);
        for (size_t i = 0; i < count; ++i) {
            const TLineSpan& s = spans[i];
            // A line of negative length is hashed as an empty line at its
            // start, where the file has no more bytes.
            const bool isKept = kept.Next(base + std::min(s.start, lm.lmapsize));
            if (!(isKept ? keep : drop).Take(s, ansi && s.verbatim, error))
                return false;
        }
    }
    if (!lm.error.empty()) {
        error = lm.error;
        return false;
    }
    return keep.Flush(error) && drop.Flush(error);
}

} // namespace

bool WriteInSourceOrder(TLineMapData& lm, TKeptLines& kept, TOutputFile* keptOut,
                        TOutputFile* removedOut, TProgressShare* progress, std::string& error) {
    if (lm.lists.empty()) {
        if (!WriteListInSourceOrder(lm, 0, lm.lmapsize, kept, keptOut, removedOut, progress, error))
            return false;
    } else {
        // The lists one after another, each from its own file.
        for (size_t i = 0; i < lm.lists.size(); ++i) {
            TListView list(lm, i);
            if (!WriteListInSourceOrder(list.lm, lm.lists[i].offset, lm.lmapsize, kept, keptOut,
                                        removedOut, progress, error)) {
                if (lm.error.empty())
                    lm.error = list.lm.error;
                return false;
            }
        }
    }
    if (progress != nullptr)
        progress->At(lm.lmapsize, lm.lmapsize);
    return true;
}

namespace {

// Bytes of the source in a piece of the pass on every core: a core's
// buffers for a piece stay within a few MiB.
constexpr uint64_t kPieceBytes = 1 << 20;
// Lines found in the mapping at a time, under the SIGBUS guard.
constexpr size_t kPieceLines = 4096;
// Runs of lines that the source holds as they are written out, this long
// or longer, are copied inside the kernel.
constexpr uint64_t kCopyRunInKernel = 256 << 10;

// A piece of the source: the lines whose terminator lies in [from, to), and
// the list's last line where `to` is the list's end.
struct Piece {
    uint64_t from, to;
    uint64_t rangeFrom, rangeLineStart; // of the scan range it lies in
    uint64_t end;                       // of its list
    uint64_t firstLine;                 // its first line's number (kept bits only)
};

// The lines of a piece found a batch at a time, each as TLineSpan (its
// place in the mapping, and whether the output line end follows it there).
struct PieceWalk {
    const char* base;
    TLineRule rule;
    std::string_view eol;
    uint64_t end, to;
    TLineFinder lines;
    uint64_t at;
    bool endsDone, tailDone;
    TLineSpan spans[kPieceLines];
    size_t n;
};

void TakeSpan(PieceWalk* w, uint64_t start, uint64_t textEnd) {
    TLineSpan& s = w->spans[w->n++];
    if (textEnd < start) {
        // A line of negative length is an empty line at its start, where
        // the list has no more bytes.
        s = TLineSpan{std::min(start, w->end), 0, false};
        return;
    }
    s.start = start;
    s.length = static_cast<uint32_t>(textEnd - start);
    s.verbatim = textEnd + w->eol.size() <= w->end &&
                 std::memcmp(w->base + textEnd, w->eol.data(), w->eol.size()) == 0;
}

// POD only: a SIGBUS jumps straight out of here.
void WalkPiece(void* arg) {
    auto* w = static_cast<PieceWalk*>(arg);
    w->n = 0;
    if (!w->endsDone) {
        w->at = w->lines.Next(w->base, w->at, w->to, [w](uint64_t start, uint64_t textEnd) {
            TakeSpan(w, start, textEnd);
            return w->n < kPieceLines;
        });
        if (w->n == kPieceLines)
            return;
        w->endsDone = true;
    }
    if (!w->tailDone) {
        w->tailDone = true;
        if (w->to == w->end && w->lines.HasTail(w->end)) {
            TakeSpan(w, w->lines.lineStart, w->end);
            w->lines.lineStart = w->end;
        }
    }
}

// Where a piece's first line starts: after the last terminator before it
// in its scan range, or where the range's first line does.
struct FirstLine {
    const char* base;
    char term;
    uint32_t skip;
    uint64_t rangeFrom, from, rangeLineStart;
    uint64_t lineStart;
};

// POD only: a SIGBUS jumps straight out of here.
void FindFirstLine(void* arg) {
    auto* f = static_cast<FirstLine*>(arg);
    const void* at = f->from > f->rangeFrom
                         ? ::memrchr(f->base + f->rangeFrom, f->term, f->from - f->rangeFrom)
                         : nullptr;
    f->lineStart = at == nullptr
                       ? f->rangeLineStart
                       : static_cast<uint64_t>(static_cast<const char*>(at) - f->base) + f->skip;
}

struct TermCount {
    const char* base;
    TLineRule rule;
    uint64_t from, to;
    uint64_t count;
};

// POD only: a SIGBUS jumps straight out of here.
void CountTerms(void* arg) {
    auto* c = static_cast<TermCount*>(arg);
    c->count = 0;
    ForEachLineEnd(c->base, c->from, c->to, c->rule, [c](uint64_t) {
        ++c->count;
        return true;
    });
}

// One target's share of a piece: bytes gathered in a buffer, and runs of
// the source's own bytes long enough to be copied inside the kernel, in
// their order.
class PieceOut {
public:
    void Clear() {
        buf_.clear();
        segments_.clear();
        runStart_ = runEnd_ = 0;
    }

    // A line the source holds as it is written out: [start, end).
    bool TakeRun(const TLineMapData& lm, uint64_t start, uint64_t end) {
        if (runEnd_ != runStart_ && runEnd_ == start) {
            runEnd_ = end;
            return true;
        }
        if (!EndRun(lm))
            return false;
        runStart_ = start;
        runEnd_ = end;
        return true;
    }

    // A line whose text [start, start + length) is followed by another
    // line end than the output's.
    bool TakeLine(const TLineMapData& lm, uint64_t start, uint64_t length, std::string_view eol) {
        return EndRun(lm) && Copy(lm, start, length) && (buf_.append(eol), true);
    }

    bool EndRun(const TLineMapData& lm) {
        const uint64_t n = runEnd_ - runStart_;
        if (n == 0)
            return true;
        const uint64_t from = runStart_;
        runStart_ = runEnd_ = 0;
        if (n < kCopyRunInKernel)
            return Copy(lm, from, n);
        segments_.push_back(Segment{buf_.size(), from, n});
        return true;
    }

    // The bytes it holds for its target.
    uint64_t Bytes() const {
        uint64_t n = buf_.size();
        for (const Segment& s : segments_)
            n += s.n;
        return n;
    }

    // Writes what the piece holds for this target, in order. The kernel's
    // copies read each list from its own file.
    bool WriteTo(const TLineMapData& lm, TOutputFile& out) const {
        uint64_t done = 0;
        for (const Segment& s : segments_) {
            if (s.inBuffer > done && !out.WriteRaw(buf_.data() + done, s.inBuffer - done))
                return false;
            done = s.inBuffer;
            const TListPart* list = lm.lists.empty() ? nullptr : &lm.lists[ListAt(lm, s.from)];
            const int fd = list == nullptr ? lm.h : list->h;
            const uint64_t at = list == nullptr ? s.from : s.from - list->offset;
            if (!out.CopyFrom(fd, at, s.n))
                return false;
        }
        return buf_.size() <= done || out.WriteRaw(buf_.data() + done, buf_.size() - done);
    }

private:
    // Bytes of the buffer before it, then bytes of the source.
    struct Segment {
        uint64_t inBuffer;
        uint64_t from, n;
    };

    bool Copy(const TLineMapData& lm, uint64_t from, uint64_t n) {
        const size_t had = buf_.size();
        buf_.resize(had + n);
        return GuardedCopy(buf_.data() + had, lm.map + from, n);
    }

    std::string buf_;
    std::vector<Segment> segments_;
    uint64_t runStart_ = 0, runEnd_ = 0;
};

} // namespace

bool WriteInSourceOrder(TLineMapData& lm, const std::vector<TScanRange>& ranges, TKeptLines& kept,
                        TOutputFile* keptOut, TOutputFile* removedOut, TProgressShare* progress,
                        unsigned threads, std::string& error) {
    bool ansi = lm.lmaptype == kEncAnsi;
    for (const TListPart& l : lm.lists)
        ansi = ansi && l.type == kEncAnsi;
    if (!ansi || lm.map == nullptr)
        return WriteInSourceOrder(lm, kept, keptOut, removedOut, progress, error);
    threads = ThreadCount(threads);
    const TLineRule rule = LineRule(lm);
    const std::string_view eol = OutputLineEnd(lm);
    std::vector<Piece> pieces;
    for (const TScanRange& r : ranges)
        for (uint64_t at = r.from; at < r.to; at += kPieceBytes)
            pieces.push_back(
                Piece{at, std::min(r.to, at + kPieceBytes), r.from, r.lineStart, r.end, 0});
    // With kept bits, each piece's first line number: its range's, and the
    // terminators before it there.
    const std::vector<uint64_t>* bits = kept.Bits();
    std::atomic<bool> sourceFault{false};
    if (bits != nullptr) {
        std::vector<uint64_t> terms(pieces.size(), 0);
        ParallelFor(pieces.size(), threads, [&](size_t k, unsigned) {
            TermCount c{lm.map, rule, pieces[k].from, pieces[k].to, 0};
            if (!GuardedRun(&CountTerms, &c))
                sourceFault.store(true);
            terms[k] = c.count;
        });
        if (sourceFault.load()) {
            error = lm.error = ShrankMessage(lm);
            return false;
        }
        size_t k = 0;
        for (const TScanRange& r : ranges) {
            uint64_t line = r.firstLine;
            for (; k < pieces.size() && pieces[k].rangeFrom == r.from; ++k) {
                pieces[k].firstLine = line;
                line += terms[k];
            }
        }
    }
    struct Slot {
        std::unique_ptr<PieceWalk> walk = std::make_unique<PieceWalk>();
        PieceOut keep, drop;
    };
    std::vector<Slot> slots(threads);
    TTurns turns;
    std::atomic<bool> keptFault{false}, removedFault{false};
    const TDupEntry* starts = kept.Starts();
    const uint64_t startCount = kept.StartCount();
    ParallelFor(pieces.size(), threads, [&](size_t k, unsigned slotIndex) {
        Slot& slot = slots[slotIndex];
        const Piece& p = pieces[k];
        slot.keep.Clear();
        slot.drop.Clear();
        FirstLine first{lm.map, rule.term, rule.skip, p.rangeFrom, p.from, p.rangeLineStart, 0};
        PieceWalk& w = *slot.walk;
        w.base = lm.map;
        w.rule = rule;
        w.eol = eol;
        w.end = p.end;
        w.to = p.to;
        w.at = p.from;
        w.endsDone = w.tailDone = false;
        bool read = GuardedRun(&FindFirstLine, &first);
        w.lines = TLineFinder{first.lineStart, rule};
        uint64_t next = 0, line = p.firstLine;
        if (starts != nullptr)
            next =
                static_cast<uint64_t>(std::lower_bound(starts, starts + startCount, first.lineStart,
                                                       [](const TDupEntry& e, uint64_t at) {
                                                           return EntryStart(e) < at;
                                                       }) -
                                      starts);
        while (read && !(w.endsDone && w.tailDone)) {
            if (!GuardedRun(&WalkPiece, &w)) {
                read = false;
                break;
            }
            for (size_t i = 0; i < w.n && read; ++i) {
                const TLineSpan& s = w.spans[i];
                bool isKept = false;
                if (starts != nullptr) {
                    isKept = next < startCount && EntryStart(starts[next]) == s.start;
                    next += isKept ? 1 : 0;
                } else {
                    isKept = ((*bits)[line >> 6] >> (line & 63) & 1) != 0;
                    ++line;
                }
                PieceOut& to = isKept ? slot.keep : slot.drop;
                if ((isKept ? keptOut : removedOut) == nullptr)
                    continue;
                read = s.verbatim ? to.TakeRun(lm, s.start, s.start + s.length + eol.size())
                                  : to.TakeLine(lm, s.start, s.length, eol);
            }
        }
        read = read && slot.keep.EndRun(lm) && slot.drop.EndRun(lm);
        if (!read) {
            sourceFault.store(true);
            turns.Abandon();
            return;
        }
        if (!turns.Wait(k))
            return;
        // The larger share goes first, as the target whose buffer fills
        // first would.
        const bool keptFirst = slot.keep.Bytes() >= slot.drop.Bytes();
        for (const bool kept : {keptFirst, !keptFirst}) {
            TOutputFile* out = kept ? keptOut : removedOut;
            if (out != nullptr && !(kept ? slot.keep : slot.drop).WriteTo(lm, *out)) {
                (kept ? keptFault : removedFault).store(true);
                turns.Abandon();
                return;
            }
        }
        if (progress != nullptr)
            progress->At(p.to, lm.lmapsize);
        turns.Done();
    });
    auto outFailed = [&](TOutputFile& out) {
        if (out.SourceFault() && lm.error.empty())
            lm.error = ReadFaultMessage(lm.path, out.SourceError());
        error = lm.error.empty() ? out.error() : lm.error;
        return false;
    };
    if (sourceFault.load()) {
        if (lm.error.empty())
            lm.error = ShrankMessage(lm);
        error = lm.error;
        return false;
    }
    if (keptFault.load())
        return outFailed(*keptOut);
    if (removedFault.load())
        return outFailed(*removedOut);
    if (progress != nullptr)
        progress->At(lm.lmapsize, lm.lmapsize);
    return true;
}

} // namespace tessily
