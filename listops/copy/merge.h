// Merge: several sources, in list order, into one target.
#pragma once

#include "copy/linecopy.h"
#include "run/lineends.h"
#include "run/workerthread.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessily {

// What a merge is asked to do. Set as the worker's `options` before Start;
// the run only reads it.
struct TMergeOptions {
    std::vector<std::string> sources; // merged in this order
    std::string dst;
    // As the sources look (LF lists where one looks like an LF list), or as
    // chosen.
    TLineEndMode lineEnds = TLineEndMode::kAuto;
    bool utf8 = false; // write UTF-8 rather than Windows-1252
};

// What a merge did; complete once the run is over.
struct TMergeResults {
    // Sources merged and their lines.
    size_t sourcesMerged = 0;
    uint64_t linesWritten = 0;
    // Lines of the written target whose characters became '?'.
    TLossyLines lossy;
    // kCrLf: sources with LF bytes and not one CR, each read as a single line.
    std::vector<std::string> lfOnly;
    // kAuto: the sources that looked like LF lists, so that the job read
    // them (and all its sources) as LF lists.
    std::vector<std::string> lfFound;
};

// Created as TWorker<TMergeThread> (see workerthread.h). Everything a run
// uses is in its own worker, so runs may go side by side in one process.
class TMergeThread : public TThread {
public:
    TMergeOptions options;
    // Read once the run is over.
    const TMergeResults& Results() const { return results_; }

protected:
    void Execute() override;

private:
    TMergeResults results_;
};

} // namespace tessily
