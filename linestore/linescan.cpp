#include "linescan.h"

#include "busguard.h"
#include "crscan.h"

namespace tessily {

namespace {

// Only POD state: a SIGBUS while reading the mapping jumps straight out.
void ScanSome(void* arg) {
    auto* s = static_cast<TLineScanner::State*>(arg);
    s->from = ForEachCr(s->base, s->from, s->size, [s](uint64_t pos) {
        bool crlf =
            s->skip == 2 && pos >= s->lineStart && pos + 1 < s->size && s->base[pos + 1] == 0x0A;
        s->out[s->count++] = TLineSpan{static_cast<uint32_t>(s->lineStart),
                                       static_cast<uint32_t>(pos - s->lineStart), crlf};
        s->lineStart = pos + s->skip;
        return s->count < s->max;
    });
    if (s->count < s->max) {
        // The search reached the end: what follows the last CR is the last
        // line, unterminated.
        if (s->lineStart < s->size)
            s->out[s->count++] = TLineSpan{static_cast<uint32_t>(s->lineStart),
                                           static_cast<uint32_t>(s->size - s->lineStart), false};
        s->done = true;
    }
}

} // namespace

TLineScanner::TLineScanner(TLineMapData& data) : data_(data) {
    const uint32_t first = FirstLineOffset(data);
    s_ = State{data.map,
               data.lmapsize,
               first,
               first,
               TerminatorSkip(data),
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
