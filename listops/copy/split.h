// Split: a source cut into numbered part files of at most `lines` lines.
#pragma once

#include "copy/linecopy.h"
#include "run/workerthread.h"

#include <cstdint>
#include <string>

namespace tessily {

// base + "_split_" + number + extension; the extension is taken from the
// last path component only.
std::string SplitPartName(const std::string& src, uint64_t number);

// Created as TWorker<TSplitThread> (see workerthread.h).
class TSplitThread : public TThread {
public:
    std::string src;
    int32_t lines = 500000; // 1 or less: one line per part
    TLineEnds lineEnds;
    bool utf8 = false; // write UTF-8 rather than Windows-1252
    // Lines of the written parts whose characters became '?'; read once
    // the run is over.
    TLossyLines lossy;
    // Everything else worth a warning about the sources' lines.
    TLineWarnings warnings;
    bool utf8Sources = false; // the source, without a mark, is UTF-8
    // What the run left complete on disk: parts and their lines.
    uint32_t partsWritten = 0;
    uint64_t linesWritten = 0;

protected:
    void Execute() override;
};

} // namespace tessily
