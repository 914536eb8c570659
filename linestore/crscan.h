// Finding every line of a mapped file fast, by the line rules of linemap.h.
// Lists of URLs have short lines, so a memchr call per line spends more on
// the call than on the search: here 64 bytes are compared at once and the
// CRs taken from a bit mask.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessily {

// Bit i set where p[i] == byte, for the 64 bytes from p.
inline uint64_t ByteMask64(const char* p, char byte) {
#if defined(__SSE2__)
    const __m128i b = _mm_set1_epi8(byte);
    auto mask16 = [&](int at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        return static_cast<uint64_t>(
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, b))));
    };
    return mask16(0) | mask16(16) << 16 | mask16(32) << 32 | mask16(48) << 48;
#else
    uint64_t m = 0;
    for (int i = 0; i < 64; ++i)
        m |= static_cast<uint64_t>(p[i] == byte) << i;
    return m;
#endif
}

// Calls f(pos) for each 0x0D in base[from, end), in order, while f returns
// true. Returns where a later call should go on: one past the CR for which
// f returned false, or `end`.
template <class F> inline uint64_t ForEachCr(const char* base, uint64_t from, uint64_t end, F&& f) {
    uint64_t p = from;
    while (p + 64 <= end) {
        uint64_t mask = ByteMask64(base + p, 0x0D);
        while (mask != 0) {
            uint64_t pos = p + static_cast<uint64_t>(__builtin_ctzll(mask));
            if (!f(pos))
                return pos + 1;
            mask &= mask - 1;
        }
        p += 64;
    }
    for (; p < end; ++p)
        if (base[p] == 0x0D && !f(p))
            return p + 1;
    return end;
}

// The line rules, applied in one place for every reader of a file: the
// line index, merge and split, and the hashing of duplicate removal. A line
// starts `skip` bytes after the CR before it (2 for CR LF, 4 in UTF-16), so
// a range of the file can be scanned on its own once the start of its first
// line is known.
struct TLineFinder {
    uint64_t lineStart; // where the next line starts
    uint32_t skip;

    // Calls f(start, cr) for the line that each CR in base[from, end) ends,
    // in order, while f returns true; returns where a later call goes on.
    // cr < start for a CR inside the previous terminator: a line of
    // negative length, which reads as empty.
    template <class F> uint64_t Next(const char* base, uint64_t from, uint64_t end, F&& f) {
        return ForEachCr(base, from, end, [&](uint64_t cr) {
            const uint64_t start = lineStart;
            lineStart = cr + skip;
            return f(start, cr);
        });
    }

    // Once every CR is passed: whether an unterminated last line remains
    // before `size`; it starts at lineStart.
    bool HasTail(uint64_t size) const { return lineStart < size; }
};

} // namespace tessily
