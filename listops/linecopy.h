// Copies a source's lines, in file order, into output files as output
// lines. Runs of lines that the source already holds in output form (an
// ANSI file's "text CR LF") are copied as one block, inside the kernel;
// every other line is converted one by one.
#pragma once

#include "linescan.h"
#include "outputfile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessily {

class TLineCopier {
public:
    // `src` must have been opened with MapLineFile.
    explicit TLineCopier(TLineMapData& src);

    // No line left to copy.
    bool AtEnd();
    // Copies up to `maxLines` further lines into `out`; false on a fault,
    // with the reason (naming the source or the target) in `error`.
    bool Copy(TOutputFile& out, uint64_t maxLines, std::string& error);

private:
    bool Fill();
    bool FlushRun(TOutputFile& out, std::string& error);
    bool Failed(TOutputFile& out, std::string& error);

    TLineMapData& src_;
    TLineScanner scanner_;
    std::vector<TLineSpan> spans_;
    size_t pos_ = 0;
    size_t count_ = 0;
    uint64_t runStart_ = 0;
    uint64_t runEnd_ = 0;
    std::string raw_;
    std::string line_;
};

} // namespace tessily
