// The lines of a mapped file in file order, found by the same rules as
// BuildLineMap but without an index, for jobs that read every line once
// from first to last (merge, split): no 8 bytes per line, no second pass.
#pragma once

#include "crscan.h"
#include "linemap.h"

#include <cstddef>
#include <cstdint>

namespace tessily {

struct TLineSpan {
    uint32_t start;
    uint32_t length; // wraps for a negative length, as in TLineMap
    // The file holds this line followed by exactly the output line end
    // (CR LF, or LF for LF lists), so for an ANSI file the output line is
    // the file's own bytes.
    bool verbatim;
};

class TLineScanner {
public:
    // `data` must have been opened with MapLineFile (or BuildLineMap).
    explicit TLineScanner(TLineMapData& data);

    // Up to `max` next lines; 0 at the end, or after a read fault, which
    // is recorded in the line map's `error`.
    size_t Next(TLineSpan* out, size_t max);

    struct State {
        const char* base;
        uint64_t size;
        uint64_t from; // where the search for the next CR goes on
        TLineFinder lines;
        bool done;
        TLineSpan* out;
        size_t max;
        size_t count;
    };

private:
    TLineMapData& data_;
    State s_;
};

} // namespace tessily
