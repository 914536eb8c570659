#include "keyed/sourceorder.h"

#include "linestore/busguard.h"
#include "linestore/linescan.h"
#include "run/parallel.h"

#include <algorithm>
#include <bit>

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

} // namespace tessily
