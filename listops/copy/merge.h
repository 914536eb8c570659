// Merge: the sources of `mergelist`, in list order, into one target.
#pragma once

#include "copy/linecopy.h"
#include "run/workerthread.h"

#include <string>
#include <vector>

namespace tessily {

// Paths of the next merge's sources, filled by whoever starts the merge and
// only read by the worker while it runs.
extern std::vector<std::string> mergelist;

// Created as TWorker<TMergeThread> (see workerthread.h).
class TMergeThread : public TThread {
public:
    std::string dst;
    TLineEnds lineEnds;
    bool utf8 = false; // write UTF-8 rather than Windows-1252
    // Lines of the written target whose characters became '?'; read once
    // the run is over.
    TLossyLines lossy;
    // Everything else worth a warning about the sources' lines.
    TLineWarnings warnings;
    bool utf8Sources = false; // sources without a mark are UTF-8
    // What the run wrote: sources merged and their lines.
    size_t sourcesMerged = 0;
    uint64_t linesWritten = 0;

protected:
    void Execute() override;
};

} // namespace tessily
