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

// Set bits of x. Without the POPCNT instruction in the build, the compiler
// would call a library function for every 64 bytes scanned.
inline uint64_t BitCount64(uint64_t x) {
#if defined(__POPCNT__)
    return static_cast<uint64_t>(__builtin_popcountll(x));
#else
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (x * 0x0101010101010101ull) >> 56;
#endif
}

// Calls f(pos) for each `byte` in base[from, end), in order, while f
// returns true. Returns where a later call should go on: one past the byte
// for which f returned false, or `end`.
template <class F>
inline uint64_t ForEachByte(const char* base, uint64_t from, uint64_t end, char byte, F&& f) {
    uint64_t p = from;
    while (p + 64 <= end) {
        uint64_t mask = ByteMask64(base + p, byte);
        while (mask != 0) {
            uint64_t pos = p + static_cast<uint64_t>(__builtin_ctzll(mask));
            if (!f(pos))
                return pos + 1;
            mask &= mask - 1;
        }
        p += 64;
    }
    for (; p < end; ++p)
        if (base[p] == byte && !f(p))
            return p + 1;
    return end;
}

template <class F> inline uint64_t ForEachCr(const char* base, uint64_t from, uint64_t end, F&& f) {
    return ForEachByte(base, from, end, 0x0D, f);
}

// How a file's lines end.
struct TLineRule {
    char term = 0x0D;     // the byte that ends a line
    uint32_t skip = 2;    // bytes from it to the next line's start
    uint32_t crWidth = 0; // a CR of this many bytes just before it is dropped; 0: none
    // 2: only a whole UTF-16 code unit ends a line (the terminator byte at
    // an even place, a 0 byte after it), so that a character that merely
    // holds the byte (U+0D0A, U+0A0D) does not; 1: any byte does.
    uint32_t unit = 1;
};

// Calls f(pos) for each line end of `rule` in base[from, to), in order,
// while f returns true; returns where a later call goes on (as
// ForEachByte). A code unit's second byte is looked for before `to` only:
// ranges of a UTF-16 file are cut at even places.
template <class F>
inline uint64_t ForEachLineEnd(const char* base, uint64_t from, uint64_t to, const TLineRule& rule,
                               F&& f) {
    if (rule.unit == 1)
        return ForEachByte(base, from, to, rule.term, f);
    return ForEachByte(base, from, to, rule.term, [&](uint64_t pos) {
        if ((pos & 1) != 0 || pos + 1 >= to || base[pos + 1] != 0)
            return true;
        return f(pos);
    });
}

// The line rules, applied in one place for every reader of a file: the
// line index, merge and split, and the hashing of duplicate removal. A line
// starts `skip` bytes after the terminator before it (CR LF: 2 from the CR,
// 4 in UTF-16; LF lists: 1 from the LF, 2 in UTF-16), so a range of the
// file can be scanned on its own once the start of its first line is known.
struct TLineFinder {
    uint64_t lineStart; // where the next line starts
    TLineRule rule;

    // Calls f(start, end) for the line that each terminator in
    // base[from, end) ends, in order, while f returns true; returns where a
    // later call goes on. `end` is where the line's text stops (the
    // terminator, or the CR dropped before it); end < start for a
    // terminator inside the previous one's skip: a line of negative length,
    // which reads as empty.
    template <class F> uint64_t Next(const char* base, uint64_t from, uint64_t to, F&& f) {
        return ForEachLineEnd(base, from, to, rule, [&](uint64_t pos) {
            const uint64_t start = lineStart;
            lineStart = pos + rule.skip;
            return f(start, TextEnd(base, start, pos));
        });
    }

    // Where the text of a line from `start` ends, given its terminator.
    uint64_t TextEnd(const char* base, uint64_t start, uint64_t pos) const {
        const uint32_t w = rule.crWidth;
        if (w == 0 || pos < start + w || base[pos - w] != 0x0D || (w == 2 && base[pos - 1] != 0))
            return pos;
        return pos - w;
    }

    // Once every terminator is passed: whether an unterminated last line
    // remains before `size`; it starts at lineStart.
    bool HasTail(uint64_t size) const { return lineStart < size; }
};

} // namespace tessily
