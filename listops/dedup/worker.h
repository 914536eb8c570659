// Duplicate removal: one line per distinct key, in ascending key-hash order
// or in the order of the source.
#pragma once

#include "dedup/partitions.h"
#include "dedup/status.h"
#include "keyed/dupentry.h"
#include "keyed/job.h"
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
// before Start; the run only reads it. The running options (key, threads,
// memory, line ends, encoding) are those of every keyed job.
struct TDedupOptions : TKeyedOptions {
    // The window's two keys: true takes `key`, false the domain (the line
    // up to the first "/" after "//") whatever `key` says.
    bool removeurls = true;
    std::string src;
    // Two or more lists instead of `src`, their duplicates removed as if
    // they had been merged in this order first, but without that copy.
    std::vector<std::string> lists;
    std::string dst;
    TTextPlace textPlace = TTextPlace::Auto;
    // The kept lines in the order of the source instead of hash order.
    bool keepOrder = false;
    // Where the dropped lines go, in source order (empty: nowhere); it is
    // replaced with the target, only when the whole run has succeeded.
    std::string removed;
    // A source with a byte-order mark (UTF-16, or UTF-8 unless the encoding is UTF-8) is
    // converted to ANSI as it is read, instead of refused as the window and
    // the command line refuse it.
    bool convertMarked = false;
};

// What a duplicate removal did; complete once the run is over.
struct TDedupResults : TSourceNotes {
    uint64_t linesRead = 0;    // once the run has succeeded
    uint64_t linesWritten = 0; // once the run has succeeded
};

// Created as TWorker<TRemDupThread> (see workerthread.h). Everything a run
// uses is in its own worker, so runs may go side by side in one process.
class TRemDupThread : public TKeyedThread {
public:
    TDedupOptions options;
    // Read once the run is over.
    const TDedupResults& Results() const { return results_; }

protected:
    bool Run() override;
    void ClearResults() override { results_ = TDedupResults{}; }
    TSourceNotes& Notes() override { return results_; }
    const TKeyedOptions& Running() const override { return options; }
    std::string What() const override { return "Cannot remove duplicates from"; }
    std::vector<std::string> Inputs() const override;
    std::string NotAnsi(const std::string& path, int32_t type) const override;
    bool ReadsMarked() const override { return options.convertMarked; }

private:
    struct TRunState;
    // The run's steps, in their order.
    bool OpenSources(TLineMapData& lm);
    bool OpenTargets(TLineMapData& lm, TOutputFile& out, TOutputFile& removedOut);
    bool CountAndPlan(TRunState& run);
    bool RemoveThroughPartitions(TRunState& run);
    bool RemoveInMemory(TRunState& run);

    TDedupResults results_;
};

} // namespace tessily
