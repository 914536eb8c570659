#include "dedup/worker.h"

#include "keyed/entrykey.h"
#include "keyed/hashorder.h"
#include "keyed/remove.h"
#include "keyed/scan.h"
#include "keyed/sourceorder.h"
#include "linestore/linemap.h"
#include "linestore/sysio.h"
#include "linestore/textcodec.h"
#include "run/outputfile.h"
#include "run/parallel.h"
#include "run/samefile.h"

#include <algorithm>
#include <cstdlib>

namespace tessily {

std::vector<std::string> TRemDupThread::Inputs() const {
    return options.lists.empty() ? std::vector<std::string>{options.src} : options.lists;
}

std::string TRemDupThread::NotAnsi(const std::string& path, int32_t type) const {
    // The refusal of the window's own words, and which list it was and how
    // a UTF-8 one is read.
    return "Sorry, this version support only ansi text files!\n" + QuotedName(path) + " is " +
           (type == kEncUtf8 ? "UTF-8 text; --encoding=utf-8 reads it"
                             : "UTF-16 text, which dedup does not read");
}

bool TRemDupThread::OpenSources(TLineMapData& lm) {
    return OpenSourceLists(Inputs(), lm);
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
    const uint64_t cap = CapOf(options.memoryCap);
    // Reading is a count of the lines, then a pass that makes their keys
    // (into partitions, under the cap): half the phase's figure each.
    PlanTasks(2 * lm.lmapsize);
    bool counted = false;
    {
        TProgressShare share(lm.lmapsize);
        // A pass under the cap goes by batches of whole ranges.
        counted = CountRanges(lm, RangeBytesOf(cap), run.ranges, run.lines);
    }
    if (!counted)
        return false;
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
    THashPartitions parts;
    bool hashed = false;
    {
        TProgressShare share(lm.lmapsize);
        hashed =
            HashIntoBuckets(lm, run.keySpec, options.threads, run.ranges.data(), run.ranges.size(),
                            BucketBits(run.lines, options.threads), entries_, parts);
    }
    if (!hashed) {
        Fail(lm.error);
        return false;
    }

    // Each bucket is sorted and cleared of duplicates in one go, while it
    // is in cache: removing begins as soon as the first bucket is sorted,
    // and counts the buckets anew from there.
    Report(kStatusSorting);
    TKept kept;
    if (!SortAndRemoveDuplicates(lm, run.keySpec, entries_.data(), parts, options.threads, kept,
                                 [this, &parts] {
                                     Report(kStatusRemoving);
                                     progress.Reset(parts.count());
                                 })) {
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
    TJobFiles files;
    files.sources = Inputs();
    files.dst = options.dst;
    files.removed = options.removed;
    if (!FilesApart(files) || !OpenSources(lm) || !OpenTargets(lm, out, removedOut))
        return false;
    run.inOrder = options.keepOrder || !options.removed.empty();
    run.hashOrder = options.keepOrder ? nullptr : &out;
    run.keySpec = options.removeurls ? options.key : TKeySpec{TKeyKind::kDomain};
    if (!CountAndPlan(run))
        return false;
    if (!(run.plan.external ? RemoveThroughPartitions(run) : RemoveInMemory(run)))
        return false;
    if (run.inOrder) {
        std::string why;
        TProgressShare share(run.lines);
        if (!WriteInSourceOrder(lm, run.ranges, run.keptLines, options.keepOrder ? &out : nullptr,
                                options.removed.empty() ? nullptr : &removedOut, &share,
                                options.threads, why)) {
            Fail(why);
            return false;
        }
    }
    if (!CommitOutputs({&lm}, out, options.removed.empty() ? nullptr : &removedOut))
        return false;
    results_.linesRead = run.lines;
    results_.linesWritten = run.written;
    FreeLineMap(lm);
    return true;
}

} // namespace tessily
