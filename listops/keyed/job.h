// The base of every job that keys lines (dedup, subtract, common, count):
// what each of them does the same way, so that a promise one keeps, every
// one keeps.
//
// - the running options, one value (TKeyedOptions), and the notes on the
//   sources that every job's results carry (TSourceNotes);
// - the files refused before anything is read (FileClash: a removed-lines
//   file that is an input or the target, a list that is the target);
// - opening sources: one list or several side by side, the encoding
//   refusal, the line ends, the warnings about their lines;
// - the memory cap and the ranges a pass is cut into;
// - the commit: every source checked unchanged first, then the removed
//   lines, then the target, signals held across the pair;
// - the Execute wrapper: out of memory said by the job's name and files,
//   warnings, the last phase, the completion flag.
#pragma once

#include "keyed/dupentry.h"
#include "keyed/scan.h"
#include "keys/urlkey.h"
#include "linestore/growarray.h"
#include "linestore/linemap.h"
#include "run/lineends.h"
#include "run/linetally.h"
#include "run/outputfile.h"
#include "run/samefile.h"
#include "run/summary.h"
#include "run/workerthread.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessily {

// The running options every keyed job takes, as one value.
struct TKeyedOptions {
    TKeySpec key;         // the whole line unless set
    unsigned threads = 0; // 0: every core
    // Bytes the entries and buffers of a run may take (0: DefaultMemoryCap);
    // past it the run goes through temporary files in `tempDir` (empty:
    // $TMPDIR, or /tmp).
    uint64_t memoryCap = 0;
    std::string tempDir;
    TLineEndMode lineEnds = TLineEndMode::kAuto;
    // What sources without a mark hold (kAuto: UTF-8 for LF lists). Lines
    // are written as their bytes stand either way; under kUtf8 a UTF-8
    // source with a mark is read past its mark (else one with a mark is
    // refused).
    TTextEncoding encoding = TTextEncoding::kAuto;
};

// What every keyed job tells of its sources once it is over.
struct TSourceNotes {
    // Sources with LF bytes and not one CR, each read as a single line
    // (TLineEndMode::kCrLf); sources that made the run read LF lists
    // (kAuto).
    std::vector<std::string> lfOnly, lfFound;
    // Warnings about the sources' lines.
    TLineWarnings warnings;
    // What the summary says beside the counts.
    TSummaryNotes summary;
};

// The phases every keyed job ends with; its own phases come before, from 1.
enum : int32_t {
    kKeyedDone = 5,
    kKeyedFailed = 6,
};

// The smallest range a pass is cut into: under a cap of a few KiB a range
// still holds a handful of lines, rather than one task per line.
constexpr uint64_t kMinRangeBytes = 256;
// A range's entries take up to 8 bytes per source byte (lines of nothing
// but CR LF), so ranges of a 32nd of the cap keep one range's entries within
// a quarter of it.
constexpr uint64_t kCapPerRangeByte = 32;

// The cap in force: `memoryCap`, or the default.
uint64_t CapOf(uint64_t memoryCap);
// The bytes of each range a pass over the sources is cut into under `cap`.
uint64_t RangeBytesOf(uint64_t cap);

class TKeyedThread : public TThread {
public:
    // The phase last reported.
    int32_t status = 0;
    // Runs on the main thread for each phase report (the window sets its
    // status label here, the command line prints the phase).
    std::function<void(int32_t)> onstatus;

protected:
    void Execute() override;

    // The job's run, its steps in their order; false once it has failed.
    virtual bool Run() = 0;
    // Before a run: the job's results as nothing done.
    virtual void ClearResults() = 0;
    // The notes inside the job's results.
    virtual TSourceNotes& Notes() = 0;
    // The job's running options.
    virtual const TKeyedOptions& Running() const = 0;
    // The job named for an out-of-memory failure, e.g. "Cannot count the
    // keys of", and the files it names there.
    virtual std::string What() const = 0;
    virtual std::vector<std::string> Inputs() const = 0;
    // A source with a byte-order mark the job cannot read: the refusal. The
    // default names the file and its encoding.
    virtual std::string NotAnsi(const std::string& path, int32_t type) const;
    // A single source with a byte-order mark is read through its
    // conversion instead of refused.
    virtual bool ReadsMarked() const { return false; }
    // Whether opening a source notes what can be told of it whole (NUL
    // bytes, lines that are not UTF-8): a step of a spread run reads a share
    // of its sources and tells of that share alone.
    virtual bool NotesSources() const { return true; }

    // `newFigure`: the phase counts from nothing; otherwise it goes on with
    // the figure of the phase before.
    void Report(int32_t code, bool newFigure = true);

    // Fails with the clash among `files`, if any; true when there is none.
    bool FilesApart(const TJobFiles& files);

    // Opens `path` as the jobs read it, in place: ANSI text, or UTF-8
    // bytes as they stand, past a mark where the user named UTF-8. Its line
    // ends are checked and its lines noted. `use`: how the list will be read
    // (see TMapUse). `readsMarks`: a file with a byte-order mark is read as
    // the mark says (a list compared against, a source counted), UTF-16
    // through a copy in UTF-8. False (failed) otherwise.
    bool OpenList(const std::string& path, TLineMapData& lm, TMapUse use = TMapUse::kWhole,
                  bool readsMarks = false);
    // `paths`, mapped side by side as one list, each checked as OpenList
    // checks one; one LF list makes them all LF lists.
    bool OpenLists(const std::vector<std::string>& paths, TLineMapData& lm,
                   TMapUse use = TMapUse::kWhole, bool readsMarks = false);
    // One source through OpenList, several side by side through OpenLists.
    bool OpenSourceLists(const std::vector<std::string>& paths, TLineMapData& lm,
                         TMapUse use = TMapUse::kWhole, bool readsMarks = false);
    // Counts the lines of `lm` into ranges of `rangeBytes`, noting lone CRs
    // and LFs inside lines.
    bool CountRanges(TLineMapData& lm, uint64_t rangeBytes, std::vector<TScanRange>& ranges,
                     uint64_t& lines);

    // Puts the outputs in place, once no source changed while it was read:
    // `removed` first (when it is open), the target last, signals held
    // across the pair. False (failed) otherwise, saying which of the two is
    // in place.
    // `aside` (a report beside them, when it is open) goes in place before
    // both.
    bool CommitOutputs(const std::vector<const TLineMapData*>& read, TOutputFile& out,
                       TOutputFile* removed, TOutputFile* aside = nullptr);

    TLineEnds lineEnds_;
    // One entry per source line while the run goes on; empty before and
    // after it.
    GrowArray<TDupEntry> entries_;

private:
    void SetStatus();
};

} // namespace tessily
