#include "dedup/partitions.h"

#include "dedup/status.h"
#include "keyed/entrykey.h"
#include "keyed/hashorder.h"
#include "keyed/partstore.h"
#include "keyed/remove.h"
#include "keyed/sort.h"
#include "keyed/sourceorder.h"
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
        // The copies are the source's bytes, or its text in Windows-1252.
        lm.utf8 = source.utf8 && source.lmaptype == kEncAnsi;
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

// One external run: the source spread over temporary partitions by hash,
// then each partition cleared of duplicates in memory, in hash order.
class TPartitionedRun {
public:
    TPartitionedRun(const TExternalDedup& run, std::string& error)
        : run_(run), lm_(run.lm), plan_(run.plan), error_(error),
          parts_(size_t{1} << plan_.partBits), shift_(kHashBits - plan_.partBits),
          entryStore_(run.tempDir, parts_, plan_.chunkBytes),
          textStore_(run.tempDir, parts_, plan_.chunkBytes),
          lineStore_(run.tempDir, parts_, plan_.chunkBytes) {}

    bool OpenStores() {
        if (!entryStore_.Open() || (plan_.textInTemp && !textStore_.Open()) ||
            (run_.keptBits != nullptr && !lineStore_.Open()))
            return StoreFailed();
        return true;
    }

    // The pass: batches of whole ranges, in file order, so that every
    // partition holds its lines in the order of the source. It moves the
    // figure in force on by the source's size; each batch takes the part
    // its lines are of it, half for their keys and half for storing them.
    bool SpreadIntoPartitions() {
        const std::vector<TScanRange>& ranges = run_.ranges;
        GrowArray<TDupEntry>& entries = run_.entries;
        uint64_t lines = 0;
        for (const TScanRange& r : ranges)
            lines += r.lines;
        {
            TProgressShare pass(lm_.lmapsize);
            const bool passed =
                ForEachRangeBatch(ranges, plan_.batchLines, [&](size_t k, size_t end, uint64_t n) {
                    entries.resize(n);
                    const uint64_t batchUnits = UnitsOf(lm_.lmapsize, lineNumber_ + n, lines) -
                                                UnitsOf(lm_.lmapsize, lineNumber_, lines);
                    bool hashed = false;
                    {
                        TProgressShare keys(batchUnits / 2);
                        hashed = HashRanges(lm_, run_.keySpec, run_.threads, ranges.data() + k,
                                            end - k, entries.data());
                    }
                    if (!hashed) {
                        error_ = lm_.error;
                        return false;
                    }
                    TProgressShare stored(batchUnits - batchUnits / 2);
                    for (uint64_t i = 0; i < n; ++i) {
                        if (i % kStoredPerStep == 0)
                            stored.At(i, n);
                        if (!StoreLine(entries[i]))
                            return false;
                    }
                    return true;
                });
            if (!passed)
                return false;
        }
        if (!entryStore_.Finish() || (plan_.textInTemp && !textStore_.Finish()) ||
            (run_.keptBits != nullptr && !lineStore_.Finish()))
            return StoreFailed();
        if (run_.keptBits != nullptr)
            TKeptLines::ClearBits(*run_.keptBits, lineNumber_);
        return true;
    }

    // The partitions in hash order, each through the in-memory phases. They
    // make one figure, planned here up front: each partition's sorting,
    // removing and writing a share the size of its lines.
    bool RemoveInHashOrder(uint64_t& written) {
        int32_t next = kStatusSorting;
        auto reached = [&](int32_t code) {
            if (next == code) {
                run_.phase(code);
                ++next;
            }
        };
        reached(kStatusSorting);
        PlanTasks(3 * lineNumber_);
        for (size_t p = 0; p < parts_; ++p)
            if (!RemoveInPartition(p, reached, written))
                return false;
        reached(kStatusRemoving);
        reached(kStatusWriting);
        return true;
    }

private:
    // One line's entry (and its text, and its line number, where they are
    // kept) appended to the partition of its hash.
    bool StoreLine(TDupEntry e) {
        const size_t p = BucketOf(e.hash, plan_.partBits);
        if (plan_.textInTemp) {
            // The line as it is written out; its entry then points into
            // the partition's copy.
            if (!ReadKey(lm_, TKeySpec{}, e, line_)) {
                error_ = lm_.error.empty() ? ShrankMessage(lm_) : lm_.error;
                return false;
            }
            e.pos = PackPos(textStore_.Bytes(p), line_.size());
            line_ += OutputLineEnd(lm_);
            if (!textStore_.Append(p, line_.data(), line_.size()))
                return StoreFailed();
        }
        if (!entryStore_.Append(p, &e, sizeof e))
            return StoreFailed();
        if (run_.keptBits != nullptr && !lineStore_.Append(p, &lineNumber_, sizeof lineNumber_))
            return StoreFailed();
        ++lineNumber_;
        return true;
    }

    // Partition p read back, sorted, cleared of duplicates, its kept lines
    // written and marked.
    template <class Reached> bool RemoveInPartition(size_t p, Reached& reached, uint64_t& written) {
        GrowArray<TDupEntry>& entries = run_.entries;
        const uint64_t n = entryStore_.Bytes(p) / sizeof(TDupEntry);
        if (n == 0)
            return true;
        TProgressShare partition(3 * n);
        entries.resize(n);
        if (!entryStore_.Read(p, reinterpret_cast<char*>(entries.data())))
            return StoreFailed();
        text_.resize(plan_.textInTemp ? textStore_.Bytes(p) : 0);
        if (plan_.textInTemp && !textStore_.Read(p, text_.data()))
            return StoreFailed();
        TextView view(lm_, text_.data(), text_.size());
        TLineMapData& from = plan_.textInTemp ? view.lm : lm_;

        // The partition is cut into buckets by the next bits of the hash,
        // and each bucket sorted and cleared of duplicates in one go while it
        // is in cache, as a run in memory does.
        THashPartitions sorted;
        TKept kept;
        bool removed = false;
        {
            TProgressShare sorting(2 * n);
            sorted = PartitionByHash(entries.data(), n, std::min(PartitionBits(n), shift_),
                                     run_.threads, shift_);
            removed =
                SortAndRemoveDuplicates(from, run_.keySpec, entries.data(), sorted, run_.threads,
                                        kept, [&] { reached(kStatusRemoving); });
        }
        if (!removed) {
            error_ = from.error.empty() ? ShrankMessage(lm_) : from.error;
            return false;
        }
        reached(kStatusWriting);
        TProgressShare writing(n);
        written += kept.Lines();
        if (run_.out != nullptr &&
            !WriteKept(from, entries.data(), sorted, kept, run_.threads, *run_.out, error_))
            return false;
        if (run_.keptBits != nullptr) {
            const uint64_t k = KeptInFileOrder(entries.data(), sorted, kept, run_.threads);
            if (!MarkKept(entryStore_, lineStore_, p, entries.data(), k, *run_.keptBits))
                return StoreFailed();
        }
        return true;
    }

    // The first store's fault becomes the run's.
    bool StoreFailed() {
        for (const TPartStore* s : {&entryStore_, &textStore_, &lineStore_})
            if (!s->error().empty()) {
                error_ = s->error();
                break;
            }
        return false;
    }

    const TExternalDedup& run_;
    TLineMapData& lm_;
    const TDedupPlan& plan_;
    std::string& error_;
    const size_t parts_;
    const unsigned shift_;
    TPartStore entryStore_;
    TPartStore textStore_;
    TPartStore lineStore_;
    uint64_t lineNumber_ = 0;
    std::string line_;     // a line on its way into the text store
    GrowArray<char> text_; // a partition's text, read back
};

} // namespace

bool RemoveDuplicatesExternal(const TExternalDedup& run, uint64_t& written, std::string& error) {
    TPartitionedRun external(run, error);
    return external.OpenStores() && external.SpreadIntoPartitions() &&
           external.RemoveInHashOrder(written);
}

} // namespace tessily
