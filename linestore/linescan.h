// The lines of a mapped file in file order, found by the line rules (see
// linemap.h) without an index, for jobs that read every line once from
// first to last (merge, split): no 8 bytes per line, no second pass.
#pragma once

#include "linestore/crscan.h"
#include "linestore/linemap.h"

#include <cstddef>
#include <cstdint>

namespace tessily {

struct TLineSpan {
    uint64_t start;
    uint32_t length; // 0 for a negative length
    // The file holds this line followed by exactly the output line end
    // (CR LF, or LF for LF lists), so for an ANSI file the output line is
    // the file's own bytes.
    bool verbatim;
};

class TLineScanner {
public:
    // `data` must have been opened with MapLineFile. `noteOddEnds`: tally
    // the lines the line rules read oddly (see LoneCrLines), which costs a
    // second look at every byte of a line; a job that counted them already
    // goes without.
    explicit TLineScanner(TLineMapData& data, bool noteOddEnds = true);

    // Up to `max` next lines; 0 at the end, or after a read fault or a line
    // longer than kMaxLineLength, which is recorded in the line map's
    // `error`.
    size_t Next(TLineSpan* out, size_t max);

    // A line lies ahead for certain (false may still be followed by a line
    // that Next finds in the file's last few bytes).
    bool SureOfMore() const { return !s_.done && s_.lines.lineStart < s_.size; }

    // For an 8-bit file: the stretch [start, end) from the next line on, of
    // at most `maxLines` lines, in which every CR is followed by LF (LF
    // lists: no LF follows a CR), so that the file's bytes are already the
    // output's. Judged on a copy of the file's bytes from Position() on
    // (`size` of them, read by the caller: a copy in the cache is read
    // faster than the mapping, page by page). Moves past the stretch and
    // returns its lines; 0 when the next line does not qualify (the caller
    // takes it through Next) or lies beyond the copy. Stretches end on
    // 64-byte steps of the copy: the last few bytes of a file always go
    // through Next.
    uint64_t NextVerbatimIn(const char* bytes, uint64_t size, uint64_t maxLines, uint64_t& start,
                            uint64_t& end);
    // Where the next search goes on: every byte before it has been judged.
    uint64_t Position() const { return s_.from; }

    // Of the lines handed out by Next, by the line rules (CR LF): those
    // whose first byte a CR without LF before them swallowed, and those
    // holding an LF; each count with the 1-based number of its first line.
    // Stretches never hold either.
    uint64_t LoneCrLines() const { return s_.loneCr; }
    uint64_t FirstLoneCrLine() const { return s_.firstLoneCr; }
    uint64_t LfLines() const { return s_.lfLines; }
    uint64_t FirstLfLine() const { return s_.firstLf; }
    // Of those handed out by Next from an LF list that the sources told
    // (not `lfAsked`): the lines that end in CR LF, their CR dropped, and
    // the 1-based number of the first.
    uint64_t CrLfLines() const { return s_.crLf; }
    uint64_t FirstCrLfLine() const { return s_.firstCrLf; }

    struct State {
        const char* base;
        uint64_t size;
        uint64_t from; // where the search for the next CR goes on
        TLineFinder lines;
        bool done;
        TLineSpan* out;
        size_t max;
        size_t count;
        uint64_t linesOut; // lines handed out before this call
        uint64_t longLine; // 1-based number of a line too long, or 0
        uint64_t loneCr, firstLoneCr, lfLines, firstLf, crLf, firstCrLf;
        bool noteOddEnds;
        bool noteCrLf; // CR LF lines of an LF list the user did not name one
    };

private:
    TLineMapData& data_;
    State s_;
};

} // namespace tessily
