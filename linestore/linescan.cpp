#include "linescan.h"

#include "busguard.h"

namespace tessily {

namespace {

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
        s->out[s->count++] =
            TLineSpan{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start), verbatim};
        return s->count < s->max;
    });
    if (s->count < s->max) {
        // The search reached the end: what follows the last CR is the last
        // line, unterminated.
        if (s->lines.HasTail(s->size))
            s->out[s->count++] =
                TLineSpan{static_cast<uint32_t>(s->lines.lineStart),
                          static_cast<uint32_t>(s->size - s->lines.lineStart), false};
        s->done = true;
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
               0};
}

size_t TLineScanner::Next(TLineSpan* out, size_t max) {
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
    return s_.count;
}

} // namespace tessily
