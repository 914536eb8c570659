/*
 * Carries a keyed job from cleared results to its final phase, and gives the derived jobs shared
 * steps for opening sources, counting their lines and committing outputs. Execute calls the job's
 * own Run, which strings those steps together. A step that fails has already passed its message to
 * Fail when it returns false, so Run has only to return false in turn. The opens share
 * `lineEnds_`: each one adds what it finds there, a later OpenList starts from it, and Execute
 * moves the findings into the notes at the end.
 */
#include "keyed/job.h"

#include "keyed/plan.h"
#include "keyed/scan.h"
#include "linestore/sysio.h"
#include "linestore/textcodec.h"

#include <algorithm>
#include <new>

namespace tessily {

uint64_t CapOf(uint64_t memoryCap) {
    return memoryCap != 0 ? memoryCap : DefaultMemoryCap();
}

// Takes the cap already resolved by CapOf: a 0 here would give the smallest ranges, not the
// default's. Below 8 KiB the lower bound decides: a cap of 4096 gives 4096 / 32 = 128, raised to
// 256.
uint64_t RangeBytesOf(uint64_t cap) {
    return std::clamp<uint64_t>(cap / kCapPerRangeByte, kMinRangeBytes, kHashRangeBytes);
}

void TKeyedThread::SetStatus() {
    if (onstatus)
        onstatus(status);
}

void TKeyedThread::Report(int32_t code, bool newFigure) {
    // Reset before the phase is announced, so that `onstatus` never sees the new phase with the
    // old one's figure.
    if (newFigure)
        progress.Reset(); // each phase counts its own tasks
    status = code;
    Synchronize([this] { SetStatus(); });
}

// Every type but kEncUtf8 is worded as UTF-16, so this is to be called only for a source whose
// type is not kEncAnsi.
std::string TKeyedThread::NotAnsi(const std::string& path, int32_t type) const {
    return "Cannot read " + QuotedName(path) + ": it is " +
           (type == kEncUtf8 ? "UTF-8 text with a byte-order mark, which --encoding=utf-8 reads"
                             : "UTF-16 text, and only ANSI or UTF-8 lists are read here");
}

bool TKeyedThread::FilesApart(const TJobFiles& files) {
    const std::string clash = FileClash(files);
    if (clash.empty())
        return true;
    Fail(clash);
    return false;
}

bool TKeyedThread::OpenList(const std::string& path, TLineMapData& lm, TMapUse use,
                            bool readsMarks) {
    // The mapping is told how to read through these fields, so they are set before it.
    lm.lf = lineEnds_.Lf();
    lm.utf8 = Running().encoding == TTextEncoding::kUtf8;
    lm.readMarks = readsMarks;
    // False without an error text is no failure: the run goes on with `lm` as it was left.
    if (!MapLineFile(path, lm, use) && !lm.error.empty()) {
        Fail(lm.error);
        return false;
    }
    if (lm.lmaptype != kEncAnsi && !ReadsMarked()) {
        Fail(NotAnsi(path, lm.lmaptype));
        return false;
    }
    lineEnds_.Check(lm);
    if (NotesSources() && !NoteSource(Notes().warnings, lm)) {
        Fail(lm.error);
        return false;
    }
    return true;
}

bool TKeyedThread::OpenLists(const std::vector<std::string>& paths, TLineMapData& lm, TMapUse use,
                             bool readsMarks) {
    // A list with a mark is refused by its own name before any is mapped.
    for (const std::string& path : paths) {
        // ReadsMarked is not asked for several lists. A marked UTF-8 list gets past this loop only
        // with `readsMarks` or under kUtf8; under kAuto without `readsMarks` it is refused.
        const int32_t type = DetectEncoding(path);
        if (const std::string why = UnreadEncodingMessage(path, type); !why.empty()) {
            Fail(why);
            return false;
        }
        if (type != kEncAnsi && !readsMarks &&
            !(Running().encoding == TTextEncoding::kUtf8 && type == kEncUtf8)) {
            Fail(NotAnsi(path, type));
            return false;
        }
    }
    lm.utf8 = Running().encoding == TTextEncoding::kUtf8;
    lm.readMarks = readsMarks;
    if (!MapLineFiles(paths, lm, use) && !lm.error.empty()) {
        Fail(lm.error);
        return false;
    }
    for (size_t i = 0; i < lm.lists.size(); ++i) {
        // The lists are read in place, side by side, so each must be ANSI
        // (or UTF-8 as it stands) already.
        if (lm.lists[i].type != kEncAnsi) {
            Fail(NotAnsi(lm.lists[i].path, lm.lists[i].type));
            return false;
        }
        TListView list(lm, i);
        lineEnds_.Check(list.lm);
    }
    // One LF list makes them all LF lists, as in a merge.
    lineEnds_.Settle(lm);
    // A pass of its own, after Settle: a later LF list can still change how the earlier ones are
    // read.
    for (size_t i = 0; NotesSources() && i < lm.lists.size(); ++i) {
        TListView list(lm, i);
        if (!NoteSource(Notes().warnings, list.lm)) {
            Fail(list.lm.error);
            return false;
        }
    }
    return true;
}

bool TKeyedThread::OpenSourceLists(const std::vector<std::string>& paths, TLineMapData& lm,
                                   TMapUse use, bool readsMarks) {
    // No path at all goes to OpenList as an empty name, whose outcome is then that of any other
    // single source.
    return paths.size() < 2
               ? OpenList(paths.empty() ? std::string() : paths[0], lm, use, readsMarks)
               : OpenLists(paths, lm, use, readsMarks);
}

bool TKeyedThread::CountRanges(TLineMapData& lm, uint64_t rangeBytes,
                               std::vector<TScanRange>& ranges, uint64_t& lines) {
    TOddLineEnds odd;
    if (!CountLines(lm, Running().threads, rangeBytes, ranges, lines, &odd)) {
        Fail(lm.error);
        return false;
    }
    NoteOddLineEnds(lm, odd, Notes().warnings);
    return true;
}

bool TKeyedThread::CommitOutputs(const std::vector<const TLineMapData*>& read, TOutputFile& out,
                                 TOutputFile* removed, TOutputFile* aside) {
    // Lines of a source written to meanwhile may be of either version: the
    // output would match neither.
    std::string why;
    for (const TLineMapData* lm : read)
        if (!SourcesUnchanged(*lm, why)) {
            Fail(why);
            return false;
        }
    if (aside != nullptr && !aside->Commit()) {
        Fail(aside->error());
        return false;
    }
    // The dropped lines go in place first and the target, which is what
    // users rely on, last: a target that is new always has its dropped lines
    // beside it.
    if (removed == nullptr ? out.Commit() : CommitBoth(*removed, out))
        return true;
    // An error on `removed` means the pair failed at its first half. Without one, the removed
    // lines are already in place and the target failed, which the message has to say.
    if (removed != nullptr && !removed->error().empty())
        Fail(removed->error());
    else if (removed != nullptr)
        Fail(out.error() + ". The removed lines were written to " + QuotedName(removed->Target()) +
             ", but " + QuotedName(out.Target()) + " was left as it was");
    else
        Fail(out.error());
    return false;
}

void TKeyedThread::Execute() {
    ClearResults();
    // Findings of an earlier run would otherwise decide how this one reads its first list.
    lineEnds_ = TLineEnds{};
    lineEnds_.mode = Running().lineEnds;
    lineEnds_.encoding = Running().encoding;
    lineEnds_.probeUtf8 = true;
    bool ok = false;
    try {
        ok = Run();
    } catch (const std::bad_alloc&) {
        // Emptied ahead of the message, whose strings need memory themselves.
        entries_.clear();
        Fail(What() + " " + QuotedNames(Inputs()) + ": out of memory");
    }
    entries_.clear();
    TSourceNotes& notes = Notes();
    // The notes are filled in after a failure too; only the warning below is kept for a run that
    // succeeded.
    notes.summary.utf8Found = lineEnds_.Utf8Found();
    notes.lfOnly = std::move(lineEnds_.lfOnly);
    notes.lfFound = std::move(lineEnds_.lfFound);
    if (ok && !notes.warnings.Message().empty())
        Warn(notes.warnings.Message());
    // The last phase is reported before the completion flag is set, so whoever sees the flag finds
    // `status` final.
    Report(ok ? kKeyedDone : kKeyedFailed);
    SetTerminated();
}

} // namespace tessily
