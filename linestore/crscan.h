// Finding every CR of a mapped file fast. Lists of URLs have short lines,
// so a memchr call per line spends more on the call than on the search:
// here 64 bytes are compared at once and the CRs taken from a bit mask.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessily {

// Calls f(pos) for each 0x0D in base[from, end), in order, while f returns
// true. Returns where a later call should go on: one past the CR for which
// f returned false, or `end`.
template <class F> inline uint64_t ForEachCr(const char* base, uint64_t from, uint64_t end, F&& f) {
    uint64_t p = from;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8(0x0D);
    auto mask16 = [&](uint64_t at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
        return static_cast<uint64_t>(
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr))));
    };
    while (p + 64 <= end) {
        uint64_t mask =
            mask16(p) | mask16(p + 16) << 16 | mask16(p + 32) << 32 | mask16(p + 48) << 48;
        while (mask != 0) {
            uint64_t pos = p + static_cast<uint64_t>(__builtin_ctzll(mask));
            if (!f(pos))
                return pos + 1;
            mask &= mask - 1;
        }
        p += 64;
    }
#endif
    for (; p < end; ++p)
        if (base[p] == 0x0D && !f(p))
            return p + 1;
    return end;
}

} // namespace tessily
