// Split: a source cut into numbered part files of at most `lines` lines.
#pragma once

#include "copy/linecopy.h"
#include "run/workerthread.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessily {

// Lines per part when none is given: the window's field starts with it and
// the command line's --lines defaults to it.
constexpr int32_t kDefaultSplitLines = 500000;

// base + "_split_" + number + extension; the extension is taken from the
// last path component only.
std::string SplitPartName(const std::string& src, uint64_t number);

// What a split is asked to do. Set as the worker's `options` before Start;
// the run only reads it.
struct TSplitOptions {
    std::string src;
    int32_t lines = kDefaultSplitLines; // 1 or less: one line per part
    TLineEndMode lineEnds = TLineEndMode::kAuto;
    // What sources without a byte-order mark hold and what is written
    // (kAuto: UTF-8 for LF lists); a UTF-8 source's bytes are kept when
    // the output is UTF-8 too.
    TTextEncoding encoding = TTextEncoding::kAuto;
    bool utf8 = false; // write UTF-8 even where the sources are Windows-1252
};

// What a split left complete on disk; complete once the run is over.
struct TSplitResults {
    uint32_t partsWritten = 0;
    uint64_t linesWritten = 0;
    // Lines of the written parts whose characters became '?'.
    TLossyLines lossy;
    // Sources with LF bytes and not one CR, each read as a single line
    // (TLineEndMode::kCrLf); sources that made the run read LF lists
    // (kAuto).
    std::vector<std::string> lfOnly, lfFound;
    // Everything else worth a warning about the source's lines.
    TLineWarnings warnings;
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
