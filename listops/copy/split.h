// Split: a source cut into numbered part files of at most `lines` lines.
#pragma once

#include "copy/linecopy.h"
#include "run/lineends.h"
#include "run/workerthread.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessily {

// base + "_split_" + number + extension; the extension is taken from the
// last path component only.
std::string SplitPartName(const std::string& src, uint64_t number);

// What a split is asked to do. Set as the worker's `options` before Start;
// the run only reads it.
struct TSplitOptions {
    std::string src;
    int32_t lines = 500000; // 1 or less: one line per part
    // As the sources look (LF lists where one looks like an LF list), or as
    // chosen.
    TLineEndMode lineEnds = TLineEndMode::kAuto;
    bool utf8 = false; // write UTF-8 rather than Windows-1252
};

// What a split left complete on disk; complete once the run is over.
struct TSplitResults {
    uint32_t partsWritten = 0;
    uint64_t linesWritten = 0;
    // Lines of the written parts whose characters became '?'.
    TLossyLines lossy;
    // kCrLf: sources with LF bytes and not one CR, each read as a single line.
    std::vector<std::string> lfOnly;
    // kAuto: the sources that looked like LF lists, so that the job read
    // them (and all its sources) as LF lists.
    std::vector<std::string> lfFound;
};

// Created as TWorker<TSplitThread> (see workerthread.h). Everything a run
// uses is in its own worker, so runs may go side by side in one process.
class TSplitThread : public TThread {
public:
    TSplitOptions options;
    // Read once the run is over.
    const TSplitResults& Results() const { return results_; }

protected:
    void Execute() override;

private:
    TSplitResults results_;
};

} // namespace tessily
