#include "linescan.h"

#include "busguard.h"

namespace tessily {

namespace {

// Hands out the line [start, end); false when it is too long.
bool AddSpan(TLineScanner::State* s, uint64_t start, uint64_t end, bool crlf) {
    // A CR inside the previous skip gives a negative length: an empty line.
    const uint64_t length = end >= start ? end - start : 0;
    if (length > kMaxLineLength) {
        s->longLine = s->linesOut + s->count + 1;
        return false;
    }
    s->out[s->count++] = TLineSpan{start, static_cast<uint32_t>(length), crlf};
    return true;
}

// Only POD state: a SIGBUS while reading the mapping jumps straight out.
void ScanSome(void* arg) {
    auto* s = static_cast<TLineScanner::State*>(arg);
    s->from = s->lines.Next(s->base, s->from, s->size, [s](uint64_t start, uint64_t cr) {
        bool crlf =
            s->lines.skip == 2 && cr >= start && cr + 1 < s->size && s->base[cr + 1] == 0x0A;
        return AddSpan(s, start, cr, crlf) && s->count < s->max;
    });
    if (s->longLine == 0 && s->count < s->max) {
        // The search reached the end: what follows the last CR is the last
        // line, unterminated.
        if (s->lines.HasTail(s->size))
            AddSpan(s, s->lines.lineStart, s->size, false);
        s->done = true;
    }
}

} // namespace

TLineScanner::TLineScanner(TLineMapData& data) : data_(data) {
    const uint32_t first = FirstLineOffset(data);
    s_ = State{data.map,
               data.lmapsize,
               first,
               TLineFinder{first, TerminatorSkip(data)},
               data.map == nullptr || first >= data.lmapsize,
               nullptr,
               0,
               0,
               0,
               0};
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
