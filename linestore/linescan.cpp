#include "linestore/linescan.h"

#include "linestore/busguard.h"

#include <algorithm>
#include <cstring>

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

// By the line rules, the line [start, end) ends at the CR at `end`: a CR
// without LF after it swallows the first byte of the next line, and an LF
// inside the line is a line end only an LF list would see.
// `end` is the file's end for an unterminated last line.
void NoteOddEnds(TLineScanner::State* s, uint64_t start, uint64_t end) {
    const uint64_t number = s->linesOut + s->count + 1;
    const bool wide = s->lines.rule.skip == 4;
    const char* b = s->base;
    const bool lone =
        end + 1 < s->size &&
        (wide ? !(end + 3 < s->size && b[end + 1] == 0 && b[end + 2] == 0x0A && b[end + 3] == 0)
              : b[end + 1] != 0x0A);
    if (lone && s->loneCr++ == 0)
        s->firstLoneCr = number + 1;
    bool lf = false;
    if (end > start) {
        if (!wide) {
            lf = std::memchr(b + start, 0x0A, end - start) != nullptr;
        } else {
            for (uint64_t p = start; p + 1 < end && !lf; p += 2)
                lf = b[p] == 0x0A && b[p + 1] == 0;
        }
    }
    if (lf && s->lfLines++ == 0)
        s->firstLf = number;
}

// Only POD state: a SIGBUS while reading the mapping jumps straight out.
void ScanSome(void* arg) {
    auto* s = static_cast<TLineScanner::State*>(arg);
    s->from = s->lines.Next(s->base, s->from, s->size, [s](uint64_t start, uint64_t end) {
        // One byte of UTF-16 is never a whole line end, so only the 8-bit
        // rules can hold output lines as they are.
        const TLineRule& rule = s->lines.rule;
        if (rule.term == 0x0D && s->noteOddEnds)
            NoteOddEnds(s, start, end);
        // An LF list's line whose CR was dropped ends at that CR.
        if (rule.term == 0x0A && s->noteCrLf && end >= start && s->base[end] == 0x0D &&
            s->crLf++ == 0)
            s->firstCrLf = s->linesOut + s->count + 1;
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
        if (s->lines.HasTail(s->size)) {
            if (s->lines.rule.term == 0x0D && s->noteOddEnds)
                NoteOddEnds(s, s->lines.lineStart, s->size);
            AddSpan(s, s->lines.lineStart, s->size, false);
        }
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

// 64 bytes at a time from p, where `carry` says whether the byte before p
// is a CR. CR LF lists: the LFs that end a line are those right after a CR,
// and a CR followed by anything else, or an LF after anything but a CR,
// ends the stretch before its line. LF
// lists: every LF ends a line, and one after a CR (which the output drops)
// ends the stretch before its line. False once the stretch has ended.
bool ScanVerbatimChunks(TVerbatimScan* v, uint64_t p, uint64_t to, uint64_t carry) {
    for (; p + 64 <= to; p += 64) {
        const uint64_t cr = ByteMask64(v->base + p, 0x0D);
        const uint64_t lf = ByteMask64(v->base + p, 0x0A);
        const uint64_t afterCr = cr << 1 | carry;
        carry = cr >> 63;
        uint64_t ends = v->lf ? lf & ~afterCr : afterCr & lf;
        // CR LF lists: a CR without LF, or an LF without CR (an LF list's
        // line end inside a line), is for the exact scan to judge.
        const uint64_t bad = v->lf ? lf & afterCr : afterCr ^ lf;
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
            return false;
    }
    return true;
}

#if defined(__SSE2__)
// A group of bytes in which every line end is an ordinary one: how many
// lines end in it, or -1 when a CR there would end the stretch. Each byte
// is compared with the one before it, so no mask leaves the vector unit;
// that is several times faster than the masks of the exact scan, which is
// left for the group where the stretch ends.
constexpr uint64_t kGroup = 4096;
template <bool lfList> int64_t CountCleanGroup(const char* p) {
    const __m128i cr = _mm_set1_epi8(0x0D);
    const __m128i lf = _mm_set1_epi8(0x0A);
    __m128i bad = _mm_setzero_si128();
    __m128i counts = _mm_setzero_si128();
    __m128i total = _mm_setzero_si128();
    for (uint64_t i = 0; i < kGroup; i += 16) {
        const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i - 1));
        const __m128i isLf = _mm_cmpeq_epi8(at, lf);
        const __m128i afterCr = _mm_cmpeq_epi8(prev, cr);
        const __m128i ends =
            lfList ? _mm_andnot_si128(afterCr, isLf) : _mm_and_si128(afterCr, isLf);
        bad =
            _mm_or_si128(bad, lfList ? _mm_and_si128(afterCr, isLf) : _mm_xor_si128(isLf, afterCr));
        counts = _mm_sub_epi8(counts, ends); // -1 for each end
        if ((i / 16) % 128 == 127) {         // before a byte counter could pass 255
            total = _mm_add_epi64(total, _mm_sad_epu8(counts, _mm_setzero_si128()));
            counts = _mm_setzero_si128();
        }
    }
    if (_mm_movemask_epi8(bad) != 0)
        return -1;
    total = _mm_add_epi64(total, _mm_sad_epu8(counts, _mm_setzero_si128()));
    return _mm_cvtsi128_si64(total) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(total, total));
}
#endif

void ScanVerbatim(TVerbatimScan* v) {
    v->end = v->from;
    v->lines = 0;
    // A CR in the skip of the one before would give a line of its own.
    if (v->before < v->from && v->base[v->before] == 0x0D)
        return;
    // The first chunk goes through the exact scan, so every byte the groups
    // compare with the one before it has one inside the block.
    uint64_t p = v->from + 64;
    if (p > v->limit || !ScanVerbatimChunks(v, v->from, p, 0))
        return;
#if defined(__SSE2__)
    for (; p + kGroup <= v->limit; p += kGroup) {
        const int64_t count =
            v->lf ? CountCleanGroup<true>(v->base + p) : CountCleanGroup<false>(v->base + p);
        if (count < 0 || static_cast<uint64_t>(count) >= v->maxLines - v->lines)
            break;
        if (count == 0)
            continue;
        v->lines += static_cast<uint64_t>(count);
        // The last line end of the group, found from its end.
        uint64_t q = p + kGroup;
        while (v->base[q - 1] != 0x0A || (v->base[q - 2] == 0x0D) == v->lf)
            --q;
        v->end = q;
    }
#endif
    ScanVerbatimChunks(v, p, v->limit, v->base[p - 1] == 0x0D ? 1 : 0);
}

} // namespace

TLineScanner::TLineScanner(TLineMapData& data, bool noteOddEnds) : data_(data) {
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
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               noteOddEnds,
               noteOddEnds && !data.lfAsked};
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
