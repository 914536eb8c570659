// The first phase of duplicate removal: every line of the source found and
// its key hashed, on all cores.
//
// The line rules let ranges of the file be scanned on their own: a line
// starts a fixed skip after the CR before it, so once each range's CRs are
// counted, every range knows its first line's start and number, and the
// ranges are then hashed independently into their places.
#pragma once

#include "keyed/dupentry.h"
#include "keyed/sort.h"
#include "keys/urlkey.h"
#include "linestore/growarray.h"
#include "linestore/linemap.h"
#include "run/linetally.h"

#include <vector>

namespace tessily {

// Ranges large enough that starting one costs nothing, small enough that
// the cores finish within a range of each other.
constexpr uint64_t kHashRangeBytes = 8 << 20;

// A range of the file and the lines whose terminator (or, in the last
// range of a list, whose end) lies in it.
struct TScanRange {
    uint64_t from, to;
    uint64_t lineStart; // where its first line starts (perhaps in an earlier range)
    uint64_t firstLine; // that line's number, from 0
    uint64_t lines;
    uint64_t end; // where its list ends (the file's end but for several lists)
};

// Lines the line rules read otherwise than an eye would: those whose first
// byte a CR without LF before them swallowed, and those holding an LF; and
// lines of an LF list that end in CR LF, their CR dropped. Each with the
// 1-based number (over all the lists) of the first.
struct TOddLineEnds {
    uint64_t loneCr = 0, firstLoneCr = 0;
    uint64_t lfLines = 0, firstLf = 0;
    uint64_t crLf = 0, firstCrLf = 0;
};

// Cuts the file of `lm` (opened with MapLineFile, or the lists of
// MapLineFiles, no range spanning two) into ranges of `rangeBytes` and
// counts their lines, on all cores. False on a read fault or a file too
// large for an entry, recorded in lm.error.
// `odd`, when given, gets the lines the line rules read oddly.
bool CountLines(TLineMapData& lm, unsigned threads, uint64_t rangeBytes,
                std::vector<TScanRange>& ranges, uint64_t& lines, TOddLineEnds* odd = nullptr);

// Places [from, to) of the mapping of `lm`.
struct TScanWindow {
    uint64_t from = 0;
    uint64_t to = UINT64_MAX;
};

// CountLines for the lines of one window of the mapping alone: those whose
// terminator lies in it, and the last line of a list whose end it holds.
// Windows side by side share out the lines of the whole exactly as one
// CountLines cuts them, so that processes may take a window each. Line
// numbers (and `odd`'s) count from the window's first line.
bool CountLinesIn(TLineMapData& lm, const TScanWindow& window, unsigned threads,
                  uint64_t rangeBytes, std::vector<TScanRange>& ranges, uint64_t& lines,
                  TOddLineEnds* odd = nullptr);

// The one loop of a pass made a batch at a time: `ranges` in file order, a
// batch of whole ranges of at most `batchLines` lines (one range at least)
// at a time, f(first, end, lines) for ranges[first, end) of `lines` lines.
// Stops at the first f that returns false, and returns false then.
template <class F>
bool ForEachRangeBatch(const std::vector<TScanRange>& ranges, uint64_t batchLines, F&& f) {
    for (size_t k = 0; k < ranges.size();) {
        size_t end = k;
        uint64_t n = 0;
        while (end < ranges.size() && (end == k || n + ranges[end].lines <= batchLines))
            n += ranges[end++].lines;
        if (!f(k, end, n))
            return false;
        k = end;
    }
    return true;
}

// The entries of the lines of `count` consecutive ranges into out[0...],
// which has room for them. False on a read fault or a line too long, in
// lm.error. `blankAsEmpty`: the lines that stand for nothing in a list
// compared against (blank, or a comment) are taken for empty lines, while
// their bytes are at hand.
bool HashRanges(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
                const TScanRange* ranges, size_t count, TDupEntry* out, bool blankAsEmpty = false);

// How many buckets (as bits of the hash) a pass over `lines` lines fills:
// each small enough to be sorted and finished within a core's cache, and
// enough of them for `threads` cores to share out.
unsigned BucketBits(uint64_t lines, unsigned threads);

// The engine's pass: every line of ranges[0..count) hashed by its key and
// its entry put straight into the bucket of its hash's top `bits` bits, on
// all cores, each core through a small buffer per bucket (a cache line or
// two) that it empties into the bucket's room a whole buffer at a time.
// Nothing moves the entries again: `buckets` says where each bucket's lie
// in `entries` (with some room to spare, see THashPartitions::ends), their
// order within a bucket not set. Where the hashes bunch up past the room
// a bucket was given, the pass is made again with each bucket's room as
// its count. False on a read fault or a line too long, in lm.error.
// `blankAsEmpty` as for HashRanges. Throws std::bad_alloc.
bool HashIntoBuckets(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
                     const TScanRange* ranges, size_t count, unsigned bits,
                     GrowArray<TDupEntry>& entries, THashPartitions& buckets,
                     bool blankAsEmpty = false);

// The hashes of the entries e[0..n) of `lm` made anew from their lines by
// the key `keySpec` makes of them, their places kept: a chunk of lines at a
// time, on all cores (lines near each other in the file are read
// together). False on a read fault, recorded in lm.error. Throws
// std::bad_alloc.
bool HashEntries(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads, TDupEntry* e,
                 uint64_t n);

// One entry per line of `lm` (opened with MapLineFile), in file order,
// from ranges of `rangeBytes`, hashed by the key `keySpec` makes of the line.
// False on a read fault, recorded in lm.error. Throws std::bad_alloc.
bool HashLines(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
               GrowArray<TDupEntry>& entries, uint64_t rangeBytes = kHashRangeBytes);

// Adds the lone CRs, LFs inside lines and CR LF ends of LF lists that
// CountLines found to `w`, each said by its list's own line number (the
// numbers of `odd` run over all the lists of `lm`).
void NoteOddLineEnds(const TLineMapData& lm, const TOddLineEnds& odd, TLineWarnings& w);

} // namespace tessily
