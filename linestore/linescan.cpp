#include "linescan.h"

#include "busguard.h"

#include <algorithm>

namespace tessily {

namespace {

// Hands out the line [start, end); false when it is too long.
bool AddSpan(TLineScanner::State* s, uint64_t start, uint64_t end, bool verbatim) {
    // A CR inside the previous skip gives a negative length: an empty line.
    const uint64_t length = end >= start ? end - start : 0;
    if (length > kMaxLineLength) {
        s->longLine = s->linesOut + s->count + 1;
        return false;
    }
    s->out[s->count++] = TLineSpan{start, static_cast<uint32_t>(length), verbatim};
    return true;
}

// Only POD state: a SIGBUS while reading the mapping jumps straight out.
void ScanSome(void* arg) {
    auto* s = static_cast<TLineScanner::State*>(arg);
    s->from = s->lines.Next(s->base, s->from, s->size, [s](uint64_t start, uint64_t end) {
        // One byte of UTF-16 is never a whole line end, so only the 8-bit
        // rules can hold output lines as they are.
        const TLineRule& rule = s->lines.rule;
        bool verbatim = false;
        if (rule.term == 0x0D && rule.skip == 2)
            verbatim = end >= start && end + 1 < s->size && s->base[end + 1] == 0x0A;
        else if (rule.term == 0x0A && rule.skip == 1)
            verbatim = end >= start && s->base[end] == 0x0A; // no CR was dropped
        return AddSpan(s, start, end, verbatim) && s->count < s->max;
    });
    if (s->longLine == 0 && s->count < s->max) {
        // The search reached the end: what follows the last CR is the last
        // line, unterminated.
        if (s->lines.HasTail(s->size))
            AddSpan(s, s->lines.lineStart, s->size, false);
        s->done = true;
    }
}

// Offsets are from `base`, a copy of the file's bytes.
struct TVerbatimScan {
    const char* base;
    bool lf;         // LF lists: a line ends at an LF with no CR before it
    uint64_t before; // where the search for CRs stands, at most `from`
    uint64_t from;
    uint64_t limit;
    uint64_t maxLines;
    uint64_t end;
    uint64_t lines;
};

// 64 bytes at a time. CR LF lists: the LFs that end a line are those right
// after a CR, and a CR followed by anything else ends the stretch before
// its line. LF lists: every LF ends a line, and one after a CR (which the
// output drops) ends the stretch before its line.
void ScanVerbatim(TVerbatimScan* v) {
    v->end = v->from;
    v->lines = 0;
    // A CR in the skip of the one before would give a line of its own.
    if (v->before < v->from && v->base[v->before] == 0x0D)
        return;
    uint64_t carry = 0; // the last chunk ended in CR
    for (uint64_t p = v->from; p + 64 <= v->limit; p += 64) {
        const uint64_t cr = ByteMask64(v->base + p, 0x0D);
        const uint64_t lf = ByteMask64(v->base + p, 0x0A);
        const uint64_t afterCr = cr << 1 | carry;
        carry = cr >> 63;
        uint64_t ends = v->lf ? lf & ~afterCr : afterCr & lf;
        const uint64_t bad = v->lf ? lf & afterCr : afterCr & ~lf;
        if (bad != 0)
            ends &= (bad & (~bad + 1)) - 1; // only the ends before the first bad CR
        const uint64_t room = v->maxLines - v->lines;
        const uint64_t count = BitCount64(ends);
        if (count > room) {
            uint64_t past = ends; // the ends beyond the room
            for (uint64_t k = room; k > 0; --k)
                past &= past - 1;
            ends &= ~past;
        }
        if (ends != 0) {
            v->lines += std::min(count, room);
            v->end = p + 64 - static_cast<uint64_t>(__builtin_clzll(ends));
        }
        if (bad != 0 || count >= room)
            return;
    }
}

} // namespace

TLineScanner::TLineScanner(TLineMapData& data) : data_(data) {
    const uint32_t first = FirstLineOffset(data);
    s_ = State{data.map,
               data.lmapsize,
               first,
               TLineFinder{first, LineRule(data)},
               data.map == nullptr || first >= data.lmapsize,
               nullptr,
               0,
               0,
               0,
               0};
}

uint64_t TLineScanner::NextVerbatimIn(const char* bytes, uint64_t size, uint64_t maxLines,
                                      uint64_t& start, uint64_t& end) {
    const uint64_t at = s_.lines.lineStart;
    const TLineRule& rule = s_.lines.rule;
    const bool crlf = rule.term == 0x0D && rule.skip == 2;
    const bool lf = rule.term == 0x0A && rule.skip == 1;
    // Only from a line start that no CR before it still reaches into.
    if (s_.done || maxLines == 0 || !(crlf || lf) || at < s_.from || at - s_.from > size)
        return 0;
    TVerbatimScan v{bytes, lf, 0, at - s_.from, size, maxLines, 0, 0};
    ScanVerbatim(&v);
    if (v.lines == 0)
        return 0;
    start = at;
    end = s_.from + v.end;
    s_.from = s_.lines.lineStart = end;
    s_.linesOut += v.lines;
    return v.lines;
}

size_t TLineScanner::Next(TLineSpan* out, size_t max) {
    if (s_.longLine != 0) {
        // The lines before it are handed out; the job stops here.
        s_.done = true;
        if (data_.error.empty())
            data_.error = LongLineMessage(data_.path, s_.longLine);
        s_.longLine = 0;
    }
    if (s_.done || max == 0)
        return 0;
    s_.out = out;
    s_.max = max;
    s_.count = 0;
    if (!GuardedRun(&ScanSome, &s_)) {
        s_.done = true;
        if (data_.error.empty())
            data_.error = ShrankMessage(data_.path);
        return 0;
    }
    s_.linesOut += s_.count;
    if (s_.count == 0 && s_.longLine != 0)
        return Next(out, max);
    return s_.count;
}

} // namespace tessily
