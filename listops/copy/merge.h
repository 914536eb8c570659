// Merge: several sources, in list order, into one target.
#pragma once

#include "copy/linecopy.h"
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
    TLineEndMode lineEnds = TLineEndMode::kAuto;
    // What sources without a byte-order mark hold and what is written
    // (kAuto: UTF-8 for LF lists); a UTF-8 source's bytes are kept when
    // the output is UTF-8 too.
    TTextEncoding encoding = TTextEncoding::kAuto;
    bool utf8 = false; // write UTF-8 even where the sources are Windows-1252
};

// What a merge did; complete once the run is over.
struct TMergeResults {
    // Sources merged and their lines.
    size_t sourcesMerged = 0;
    uint64_t linesWritten = 0;
    // Lines of the written target whose characters became '?'.
    TLossyLines lossy;
    // Sources with LF bytes and not one CR, each read as a single line
    // (TLineEndMode::kCrLf); sources that made the run read LF lists
    // (kAuto).
    std::vector<std::string> lfOnly, lfFound;
    // Everything else worth a warning about the sources' lines.
    TLineWarnings warnings;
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
