#include "dedup/worker.h"

#include "dedup/duptest.h"
#include "dedup/entrykey.h"
#include "dedup/gather.h"
#include "dedup/scan.h"
#include "dedup/sourceorder.h"
#include "linestore/linemap.h"
#include "linestore/textcodec.h"
#include "run/outputfile.h"
#include "run/parallel.h"
#include "run/samefile.h"

#include <algorithm>
#include <cstdlib>

namespace tessily {

void TRemDupThread::SetStatus() {
    if (onstatus)
        onstatus(status);
}

void TRemDupThread::Report(int32_t code, bool newFigure) {
    if (newFigure)
        progress.Reset(); // each phase counts its own tasks
    status = code;
    Synchronize([this] { SetStatus(); });
}

namespace {

// The removed lines must land in a file of their own: written over the
// target or a source, they would take the place of the lines kept or of the
// list itself. (The target may be a source: it is rewritten whole.)
std::string RemovedClash(const std::string& removed, const std::string& dst,
                         const std::vector<std::string>& sources) {
    const auto clash = [&](const char* what, const std::string& other) {
        return "Cannot write the removed lines to \"" + removed +
               "\": it is the same file as the " + what + " \"" + other + "\"";
    };
    if (removed.empty())
        return {};
    if (SameFile(removed, dst))
        return clash("target", dst);
    for (const std::string& source : sources)
        if (SameFile(removed, source))
            return clash("source", source);
    return {};
}

} // namespace

bool TRemDupThread::OpenSources(TLineMapData& lm) {
    if (options.lists.size() < 2) {
        if (!MapLineFile(options.lists.empty() ? options.src : options.lists[0], lm) &&
            !lm.error.empty()) {
            Fail(lm.error);
            return false;
        }
        lineEnds_.Check(lm);
        return true;
    }
    if (!MapLineFiles(options.lists, lm) && !lm.error.empty()) {
        Fail(lm.error);
        return false;
    }
    for (size_t i = 0; i < lm.lists.size(); ++i) {
        // Merging would bring every list to ANSI first; the lists are read
        // in place here, so they must be ANSI already.
        if (lm.lists[i].type != kEncAnsi) {
            Fail("Cannot remove duplicates from \"" + lm.lists[i].path +
                 "\" together with other lists: it is not ANSI text");
            return false;
        }
        TListView list(lm, i);
        lineEnds_.Check(list.lm);
    }
    // One LF list makes them all LF lists, as in a merge.
    lm.lf = lineEnds_.Lf();
    return true;
}

bool TRemDupThread::Run() {
    TCountTasks counting(&progress);
    Report(kStatusReading);
    TLineMapData lm;
    TOutputFile out;
    TOutputFile removedOut;
    if (const std::string clash =
            RemovedClash(options.removed, options.dst,
                         options.lists.empty() ? std::vector{options.src} : options.lists);
        !clash.empty()) {
        Fail(clash);
        return false;
    }
    if (!OpenSources(lm))
        return false;
    lineEnds_.Apply(lm, out);
    lineEnds_.Apply(lm, removedOut);
    // A target that cannot be created is said before the source is read.
    if (!out.Open(options.dst) || (!options.removed.empty() && !removedOut.Open(options.removed))) {
        Fail(out.error().empty() ? removedOut.error() : out.error());
        return false;
    }
    // Lines in source order come from one pass over the source once every
    // kept line is known.
    const bool inOrder = options.keepOrder || !options.removed.empty();
    TOutputFile* hashOrder = options.keepOrder ? nullptr : &out;
    const uint64_t cap = options.memoryCap != 0 ? options.memoryCap : DefaultMemoryCap();
    // Ranges small enough that the entries of one (8 bytes of entries per
    // source byte at worst: lines of nothing but CR LF) stay within a
    // quarter of the cap, where a pass goes by batches of whole ranges.
    const uint64_t rangeBytes = std::clamp<uint64_t>(cap / 32, 256, kHashRangeBytes);
    std::vector<TScanRange> ranges;
    uint64_t lines = 0;
    // Reading is a count of the lines, then a pass that makes their keys
    // (into partitions, under the cap): half the phase's figure each.
    PlanTasks(2 * lm.lmapsize);
    bool counted = false;
    {
        TProgressShare share(lm.lmapsize);
        counted = CountLines(lm, options.threads, rangeBytes, ranges, lines);
    }
    if (!counted) {
        Fail(lm.error);
        return false;
    }
    const TDedupPlan plan = PlanDedup(lines, lm.lmapsize, cap, options.textPlace, inOrder);
    const TKeySpec keySpec = options.removeurls ? options.key : TKeySpec{TKeyKind::kOrigin};
    std::string why;
    uint64_t written = 0;
    TKeptLines keptLines;
    std::vector<uint64_t> keptBits;
    if (plan.external) {
        // The partitions go through sorting, removing and writing one after
        // another: the three phases share one figure, begun with the first.
        auto phase = [&](int32_t code) {
            Report(code, code == kStatusSorting);
            if (code == kStatusSorting && inOrder)
                PlanTasks(lines);
        };
        if (!RemoveDuplicatesExternal(lm, keySpec, options.threads, ranges, plan,
                                      options.tempDir.empty() ? DefaultTempDir() : options.tempDir,
                                      entries_, hashOrder, inOrder ? &keptBits : nullptr, phase,
                                      written, why)) {
            Fail(why);
            return false;
        }
        entries_.clear();
        keptLines.UseBits(keptBits);
    } else {
        entries_.resize(lines);
        bool hashed = false;
        {
            TProgressShare share(lm.lmapsize);
            hashed = HashRanges(lm, keySpec, options.threads, ranges.data(), ranges.size(),
                                entries_.data());
        }
        if (!hashed) {
            Fail(lm.error);
            return false;
        }

        Report(kStatusSorting);
        const THashPartitions parts = SortByHash(entries_.data(), entries_.size(), options.threads);

        Report(kStatusRemoving);
        TKept kept;
        if (!RemoveDuplicates(lm, keySpec, entries_.data(), parts, options.threads, kept)) {
            Fail(lm.error);
            return false;
        }

        written = kept.Lines();
        Report(kStatusWriting);
        PlanTasks((hashOrder != nullptr ? lines : 0) + (inOrder ? lines : 0));
        bool wrote = true;
        if (hashOrder != nullptr) {
            TProgressShare share(lines);
            wrote = WriteKept(lm, entries_.data(), parts, kept, options.threads, *hashOrder, why,
                              !inOrder);
        }
        if (!wrote) {
            Fail(why);
            return false;
        }
        if (inOrder)
            keptLines.UseStarts(entries_.data(),
                                KeptInFileOrder(entries_.data(), parts, kept, options.threads));
    }
    if (inOrder) {
        TProgressShare share(lines);
        if (!WriteInSourceOrder(lm, keptLines, options.keepOrder ? &out : nullptr,
                                options.removed.empty() ? nullptr : &removedOut, &share, why)) {
            Fail(why);
            return false;
        }
    }
    // The dropped lines are written only beside the target: a target that
    // cannot be put in place takes them with it.
    if (!out.Commit() || (!options.removed.empty() && !removedOut.Commit())) {
        Fail(out.error().empty() ? removedOut.error() : out.error());
        return false;
    }
    results_.linesRead = lines;
    results_.linesWritten = written;
    FreeLineMap(lm);
    return true;
}

void TRemDupThread::Execute() {
    results_ = TDedupResults{};
    lineEnds_ = TLineEnds{};
    lineEnds_.mode = options.lineEnds;
    bool ok = false;
    try {
        ok = Run();
    } catch (const std::bad_alloc&) {
        entries_.clear();
        std::string names;
        for (const std::string& path :
             options.lists.empty() ? std::vector<std::string>{options.src} : options.lists)
            names += (names.empty() ? "\"" : ", \"") + path + "\"";
        Fail("Cannot remove duplicates from " + names + ": out of memory");
    }
    entries_.clear();
    results_.lfOnly = std::move(lineEnds_.lfOnly);
    results_.lfFound = std::move(lineEnds_.lfFound);
    Report(ok ? kStatusDone : kStatusFailed);
    SetTerminated();
}

} // namespace tessily
