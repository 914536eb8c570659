#include "dedup/worker.h"

#include "dedup/gather.h"
#include "keyed/duptest.h"
#include "keyed/entrykey.h"
#include "keyed/scan.h"
#include "keyed/sourceorder.h"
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

// A range's entries take up to 8 bytes per source byte (lines of nothing
// but CR LF), so ranges of a 32nd of the cap keep one range's entries within
// a quarter of it.
constexpr uint64_t kCapPerRangeByte = 32;
// The smallest range: under a cap of a few KiB a range still holds a
// handful of lines, rather than one task per line.
constexpr uint64_t kMinRangeBytes = 256;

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
        if (!NoteSource(results_.warnings, lm)) {
            Fail(lm.error);
            return false;
        }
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
    lineEnds_.Settle(lm);
    for (size_t i = 0; i < lm.lists.size(); ++i) {
        TListView list(lm, i);
        if (!NoteSource(results_.warnings, list.lm)) {
            Fail(list.lm.error);
            return false;
        }
    }
    return true;
}

// One run's source, how it goes, and what the removal found.
struct TRemDupThread::TRunState {
    TLineMapData lm;
    // Lines in source order come from one pass over the source once every
    // kept line is known.
    bool inOrder = false;
    TOutputFile* hashOrder = nullptr; // where kept lines go in hash order
    TKeySpec keySpec;
    std::vector<TScanRange> ranges;
    uint64_t lines = 0;
    TDedupPlan plan;
    uint64_t written = 0;
    TKeptLines keptLines;
    std::vector<uint64_t> keptBits;
};

bool TRemDupThread::OpenTargets(TLineMapData& lm, TOutputFile& out, TOutputFile& removedOut) {
    // The sources, now open, have told how lines end.
    lineEnds_.Apply(lm, out);
    lineEnds_.Apply(lm, removedOut);
    // A target that cannot be created is said before the source is read.
    if (!out.Open(options.dst) || (!options.removed.empty() && !removedOut.Open(options.removed))) {
        Fail(out.error().empty() ? removedOut.error() : out.error());
        return false;
    }
    return true;
}

bool TRemDupThread::CountAndPlan(TRunState& run) {
    TLineMapData& lm = run.lm;
    const uint64_t cap = options.memoryCap != 0 ? options.memoryCap : DefaultMemoryCap();
    // A pass under the cap goes by batches of whole ranges.
    const uint64_t rangeBytes =
        std::clamp<uint64_t>(cap / kCapPerRangeByte, kMinRangeBytes, kHashRangeBytes);
    TOddLineEnds odd;
    // Reading is a count of the lines, then a pass that makes their keys
    // (into partitions, under the cap): half the phase's figure each.
    PlanTasks(2 * lm.lmapsize);
    bool counted = false;
    {
        TProgressShare share(lm.lmapsize);
        counted = CountLines(lm, options.threads, rangeBytes, run.ranges, run.lines, &odd);
    }
    if (!counted) {
        Fail(lm.error);
        return false;
    }
    NoteOddLineEnds(lm, odd, results_.warnings);
    run.plan = PlanDedup(run.lines, lm.lmapsize, cap, options.textPlace, run.inOrder);
    return true;
}

bool TRemDupThread::RemoveThroughPartitions(TRunState& run) {
    std::string why;
    const TExternalDedup external{
        .lm = run.lm,
        .keySpec = run.keySpec,
        .threads = options.threads,
        .ranges = run.ranges,
        .plan = run.plan,
        .tempDir = options.tempDir.empty() ? DefaultTempDir() : options.tempDir,
        .entries = entries_,
        .out = run.hashOrder,
        .keptBits = run.inOrder ? &run.keptBits : nullptr,
        // The partitions go through sorting, removing and writing one after
        // another: the three phases share one figure, begun with the first.
        .phase =
            [this, &run](int32_t code) {
                Report(code, code == kStatusSorting);
                if (code == kStatusSorting && run.inOrder)
                    PlanTasks(run.lines);
            },
    };
    if (!RemoveDuplicatesExternal(external, run.written, why)) {
        Fail(why);
        return false;
    }
    entries_.clear();
    run.keptLines.UseBits(run.keptBits);
    return true;
}

bool TRemDupThread::RemoveInMemory(TRunState& run) {
    TLineMapData& lm = run.lm;
    entries_.resize(run.lines);
    bool hashed = false;
    {
        TProgressShare share(lm.lmapsize);
        hashed = HashRanges(lm, run.keySpec, options.threads, run.ranges.data(), run.ranges.size(),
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
    if (!RemoveDuplicates(lm, run.keySpec, entries_.data(), parts, options.threads, kept)) {
        Fail(lm.error);
        return false;
    }

    run.written = kept.Lines();
    Report(kStatusWriting);
    std::string why;
    PlanTasks((run.hashOrder != nullptr ? run.lines : 0) + (run.inOrder ? run.lines : 0));
    bool wrote = true;
    if (run.hashOrder != nullptr) {
        TProgressShare share(run.lines);
        wrote = WriteKept(lm, entries_.data(), parts, kept, options.threads, *run.hashOrder, why,
                          !run.inOrder);
    }
    if (!wrote) {
        Fail(why);
        return false;
    }
    if (run.inOrder)
        run.keptLines.UseStarts(entries_.data(),
                                KeptInFileOrder(entries_.data(), parts, kept, options.threads));
    return true;
}

bool TRemDupThread::Run() {
    TCountTasks counting(&progress);
    Report(kStatusReading);
    TRunState run;
    TLineMapData& lm = run.lm;
    TOutputFile out;
    TOutputFile removedOut;
    lm.utf8 = options.encoding == TTextEncoding::kUtf8;
    if (const std::string clash =
            RemovedClash(options.removed, options.dst,
                         options.lists.empty() ? std::vector{options.src} : options.lists);
        !clash.empty()) {
        Fail(clash);
        return false;
    }
    if (!OpenSources(lm) || !OpenTargets(lm, out, removedOut))
        return false;
    run.inOrder = options.keepOrder || !options.removed.empty();
    run.hashOrder = options.keepOrder ? nullptr : &out;
    run.keySpec = options.removeurls ? options.key : TKeySpec{TKeyKind::kDomain};
    if (!CountAndPlan(run))
        return false;
    if (!(run.plan.external ? RemoveThroughPartitions(run) : RemoveInMemory(run)))
        return false;
    std::string why;
    if (run.inOrder) {
        TProgressShare share(run.lines);
        if (!WriteInSourceOrder(lm, run.keptLines, options.keepOrder ? &out : nullptr,
                                options.removed.empty() ? nullptr : &removedOut, &share, why)) {
            Fail(why);
            return false;
        }
    }
    // Lines of a source written to meanwhile may be of either version.
    if (!SourcesUnchanged(lm, why)) {
        Fail(why);
        return false;
    }
    // The dropped lines go in place first and the target, which is what
    // users rely on, last: a target that is new always has its dropped lines
    // beside it.
    if (options.removed.empty() ? !out.Commit() : !CommitBoth(removedOut, out)) {
        if (!removedOut.error().empty())
            Fail(removedOut.error());
        else if (!options.removed.empty())
            Fail(out.error() + ". The removed lines were written to \"" + options.removed +
                 "\", but \"" + options.dst + "\" was left as it was");
        else
            Fail(out.error());
        return false;
    }
    results_.linesRead = run.lines;
    results_.linesWritten = run.written;
    if (!results_.warnings.Message().empty())
        Warn(results_.warnings.Message());
    FreeLineMap(lm);
    return true;
}

void TRemDupThread::Execute() {
    results_ = TDedupResults{};
    lineEnds_ = TLineEnds{};
    lineEnds_.mode = options.lineEnds;
    lineEnds_.encoding = options.encoding;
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
