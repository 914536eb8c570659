// Duplicate removal: one line per distinct key, in ascending key-hash order
// or in the order of the source.
#pragma once

#include "dedup/partitions.h"
#include "dedup/status.h"
#include "keyed/dupentry.h"
#include "keyed/scan.h"
#include "keyed/sort.h"
#include "keys/urlkey.h"
#include "linestore/growarray.h"
#include "run/lineends.h"
#include "run/linetally.h"
#include "run/workerthread.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessily {

// What a duplicate removal is asked to do. Set as the worker's `options`
// before Start; the run only reads it.
struct TDedupOptions {
    // The window's two keys: true takes `key`, false the domain (the line
    // up to the first "/" after "//") whatever `key` says.
    bool removeurls = true;
    TKeySpec key; // the whole line unless set
    std::string src;
    // Two or more lists instead of `src`, their duplicates removed as if
    // they had been merged in this order first, but without that copy.
    std::vector<std::string> lists;
    std::string dst;
    unsigned threads = 0; // 0: every core
    // Bytes the entries and buffers of a run may take (0: DefaultMemoryCap);
    // past it the run goes through temporary files in `tempDir` (empty:
    // $TMPDIR, or /tmp).
    uint64_t memoryCap = 0;
    std::string tempDir;
    TTextPlace textPlace = TTextPlace::Auto;
    TLineEndMode lineEnds = TLineEndMode::kAuto;
    // What sources without a mark hold (kAuto: UTF-8 for LF lists). Lines
    // are written as their bytes stand either way; under kUtf8 a UTF-8
    // source with a mark is read past its mark (else one with a mark is
    // refused).
    TTextEncoding encoding = TTextEncoding::kAuto;
    // The kept lines in the order of the source instead of hash order.
    bool keepOrder = false;
    // Where the dropped lines go, in source order (empty: nowhere); it is
    // replaced with the target, only when the whole run has succeeded.
    std::string removed;
};

// What a duplicate removal did; complete once the run is over.
struct TDedupResults {
    uint64_t linesRead = 0;    // once the run has succeeded
    uint64_t linesWritten = 0; // once the run has succeeded
    // Sources with LF bytes and not one CR, each read as a single line
    // (TLineEndMode::kCrLf); sources that made the run read LF lists
    // (kAuto).
    std::vector<std::string> lfOnly, lfFound;
    // Warnings about the sources' lines.
    TLineWarnings warnings;
};

// Created as TWorker<TRemDupThread> (see workerthread.h). Everything a run
// uses is in its own worker, so runs may go side by side in one process.
class TRemDupThread : public TThread {
public:
    TDedupOptions options;
    // Read once the run is over.
    const TDedupResults& Results() const { return results_; }

    // The phase last reported.
    int32_t status = 0;
    // Runs on the main thread for each phase report (the window sets its
    // status label here, the command line prints the phase).
    std::function<void(int32_t)> onstatus;

protected:
    void Execute() override;

private:
    // `newFigure`: the phase counts from nothing; otherwise it goes on with
    // the figure of the phase before.
    void Report(int32_t code, bool newFigure = true);
    void SetStatus();
    struct TRunState;
    // The run's steps, in their order.
    bool Run();
    bool OpenSources(TLineMapData& lm);
    bool OpenTargets(TLineMapData& lm, TOutputFile& out, TOutputFile& removedOut);
    bool CountAndPlan(TRunState& run);
    bool RemoveThroughPartitions(TRunState& run);
    bool RemoveInMemory(TRunState& run);

    // One entry per source line while the run goes on; empty before and
    // after it.
    GrowArray<TDupEntry> entries_;
    TLineEnds lineEnds_;
    TDedupResults results_;
};

} // namespace tessily
