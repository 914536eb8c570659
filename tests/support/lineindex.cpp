#include "lineindex.h"

#include "linestore/busguard.h"
#include "linestore/crscan.h"

#include <algorithm>
#include <new>

namespace tessily::test {

namespace {

struct ScanState {
    const char* base;
    uint64_t size;
    uint64_t from;
    TLineFinder lines;
    GrowArray<TLineMap>* out;
    std::vector<uint64_t>* wraps;
    uint64_t longLine; // 1-based number of a line too long to index, or 0
};

// Appends the line [start, end); false when it is too long.
bool AddLine(ScanState* s, uint64_t start, uint64_t end) {
    // A CR inside the previous skip gives a negative length: an empty line.
    const uint64_t length = end >= start ? end - start : 0;
    if (length > kMaxLineLength) {
        s->longLine = s->out->size() + 1;
        return false;
    }
    while (start >> 32 > s->wraps->size())
        s->wraps->push_back(s->out->size());
    s->out->push_back(TLineMap{static_cast<uint32_t>(start), static_cast<uint32_t>(length)});
    return true;
}

// Only POD state lives here: a SIGBUS while scanning jumps straight out.
void ScanLines(void* arg) {
    auto* s = static_cast<ScanState*>(arg);
    s->lines.Next(s->base, s->from, s->size,
                  [s](uint64_t start, uint64_t cr) { return AddLine(s, start, cr); });
    if (s->longLine == 0 && s->lines.HasTail(s->size))
        AddLine(s, s->lines.lineStart, s->size);
}

} // namespace

void FreeLineMap(TLineIndex& d) {
    tessily::FreeLineMap(d);
    d.linemap.clear();
    d.wraps.clear();
    d.lmaprows = 0;
    d.view = nullptr;
    d.omappos = kNoWindow;
}

bool BuildLineMap(const std::string& path, TLineIndex& d) {
    FreeLineMap(d);
    if (!MapLineFile(path, d))
        return false;
    const uint32_t first = FirstLineOffset(d);
    ScanState s{d.map, d.lmapsize, first, TLineFinder{first, LineRule(d)}, &d.linemap, &d.wraps, 0};
    bool ok;
    try {
        ok = first >= d.lmapsize || GuardedRun(&ScanLines, &s);
    } catch (const std::bad_alloc&) {
        FreeLineMap(d);
        throw;
    }
    if (!ok || s.longLine != 0) {
        d.error = ok ? LongLineMessage(path, s.longLine) : ShrankMessage(path);
        FreeLineMap(d);
        return false;
    }
    d.lmaprows = d.linemap.size();
    return true;
}

uint64_t LineStart(const TLineIndex& d, uint64_t index) {
    const uint64_t high = static_cast<uint64_t>(
        std::upper_bound(d.wraps.begin(), d.wraps.end(), index) - d.wraps.begin());
    return high << 32 | d.linemap[index].start;
}

bool GetLineBytes(uint64_t index, TLineIndex& d, std::string& out) {
    out.clear();
    if (d.lmaprows == 0 || index > d.lmaprows - 1 || index >= d.linemap.size() || d.map == nullptr)
        return true;
    const uint64_t start = LineStart(d, index);
    const uint64_t length = d.linemap[index].length;
    // The whole file is mapped once, so a "view" is a window into that
    // mapping; it moves the way a two-window view would, and lines of any
    // length are read whole.
    const uint64_t w = start / kGranularity;
    if (w != d.omappos && start < d.lmapsize) {
        d.view = d.map + w * kGranularity;
        d.omappos = w;
    }
    return ReadSpan(d, start, length, out);
}

std::u16string GetLine(uint64_t index, TLineIndex& d) {
    std::string raw;
    GetLineBytes(index, d, raw);
    return DecodeLine(d, raw);
}

} // namespace tessily::test
