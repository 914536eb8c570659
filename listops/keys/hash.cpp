/*
 * Computes two 32-bit hashes of a key, one key at a time or a batch at once. The order hash steps
 * by code unit and maps ANSI bytes through kAnsiToUnicode, while the check hash reads the raw
 * bytes eight at a time. Each batch function must give the values of its single-key one, so a
 * change to the order hash's step has to be made in every loop that spells it out; the check hash
 * shares its helpers instead. No state is kept between calls.
 */
#include "keys/hash.h"

#include "linestore/textcodec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tessily {

uint32_t HashText(std::u16string_view text) {
    uint32_t h = 0;
    for (char16_t c : text)
        h = (h * kHashMultiplier) ^ c;
    return h;
}

uint32_t HashAnsi(std::string_view ansi) {
    return HashAnsiBytes(ansi.data(), ansi.size());
}

uint32_t HashAnsiBytes(const char* p, size_t n) {
    uint32_t h = 0;
    // The cast matters where char is signed: a byte from 0x80 up would index before the table.
    for (size_t i = 0; i < n; ++i)
        h = (h * kHashMultiplier) ^ kAnsiToUnicode[static_cast<unsigned char>(p[i])];
    return h;
}

void HashAnsiKeys(const char* const* keys, const size_t* lengths, size_t count, uint32_t* hashes) {
    constexpr size_t kLanes = 4;
    const char16_t* t = kAnsiToUnicode;
    struct Lane {
        const unsigned char* p;
        size_t left;
        uint32_t h;
        // Lanes finish out of order, so each remembers which slot of `hashes` is its own.
        size_t id;
    } lane[kLanes];
    size_t next = 0;
    auto load = [&](Lane& l) {
        l = Lane{reinterpret_cast<const unsigned char*>(keys[next]), lengths[next], 0, next};
        ++next;
    };
    if (count >= kLanes) {
        for (auto& l : lane)
            load(l);
        for (;;) {
            // Running to the shortest lane spares the inner loop a bounds test per key. With 3, 5,
            // 5 and 9 bytes left, m is 3 and one lane ends. An empty key makes m 0, and its hash
            // stays 0.
            size_t m = lane[0].left;
            for (size_t k = 1; k < kLanes; ++k)
                m = std::min(m, lane[k].left);
            const unsigned char *p0 = lane[0].p, *p1 = lane[1].p, *p2 = lane[2].p, *p3 = lane[3].p;
            uint32_t h0 = lane[0].h, h1 = lane[1].h, h2 = lane[2].h, h3 = lane[3].h;
            for (size_t i = 0; i < m; ++i) {
                h0 = (h0 * kHashMultiplier) ^ t[p0[i]];
                h1 = (h1 * kHashMultiplier) ^ t[p1[i]];
                h2 = (h2 * kHashMultiplier) ^ t[p2[i]];
                h3 = (h3 * kHashMultiplier) ^ t[p3[i]];
            }
            lane[0].h = h0, lane[1].h = h1, lane[2].h = h2, lane[3].h = h3;
            bool refilled = true;
            for (auto& l : lane) {
                l.p += m;
                l.left -= m;
                if (l.left == 0) {
                    hashes[l.id] = l.h;
                    if (next == count) {
                        refilled = false;
                        l.left = SIZE_MAX; // finished: not a lane any more
                    } else {
                        load(l);
                    }
                }
            }
            // A finished lane has no bytes left to read, so the four cannot go on together.
            if (!refilled)
                break;
        }
        // The lanes still running go on one by one.
        for (auto& l : lane)
            if (l.left != SIZE_MAX)
                hashes[l.id] = [&] {
                    uint32_t h = l.h;
                    for (size_t i = 0; i < l.left; ++i)
                        h = (h * kHashMultiplier) ^ t[l.p[i]];
                    return h;
                }();
    }
    for (; next < count; ++next)
        hashes[next] = HashAnsiBytes(keys[next], lengths[next]);
}

namespace {

constexpr uint64_t kCheckMultiplier = 0xC4CEB9FE1A85EC53ull;

// The tail is padded with zeros, so "a" and "a" plus a zero byte give the same tail word; the
// length in the start value tells them apart.
inline uint64_t CheckStart(size_t n) {
    return 0x9E3779B97F4A7C15ull ^ (n * 0xFF51AFD7ED558CCDull);
}

inline uint64_t CheckStep(uint64_t h, const char* p) {
    uint64_t w;
    // The key may lie at any alignment, hence a copy rather than a cast.
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kCheckMultiplier;
    // A multiply carries only upwards; the shift brings high bits back down.
    return h ^ (h >> 29);
}

// The words left after the whole ones, and the end.
inline uint32_t CheckEnd(uint64_t h, const char* p, size_t i, size_t n) {
    for (; i + 8 <= n; i += 8)
        h = CheckStep(h, p + i);
    // The last bytes, byte k at bits 8k, in three loads at most.
    const char* q = p + i;
    // From 0 to 7. With 7, four bytes go to bit 0, two to bit 32 and one to bit 48.
    const size_t left = n - i;
    uint64_t tail = 0;
    size_t at = 0;
    if ((left & 4) != 0) {
        uint32_t x;
        std::memcpy(&x, q, 4);
        tail = x;
        at = 4;
    }
    if ((left & 2) != 0) {
        uint16_t x;
        std::memcpy(&x, q + at, 2);
        tail |= uint64_t{x} << (8 * at);
        at += 2;
    }
    if ((left & 1) != 0)
        tail |= uint64_t{static_cast<unsigned char>(q[at])} << (8 * at);
    h = (h ^ tail) * kCheckMultiplier;
    h ^= h >> 32;
    return static_cast<uint32_t>(h);
}

} // namespace

uint32_t CheckHash(const char* p, size_t n) {
    return CheckEnd(CheckStart(n), p, 0, n);
}

void CheckHashKeys(const char* const* keys, const size_t* lengths, size_t count, uint32_t* checks) {
    size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const char *p0 = keys[k], *p1 = keys[k + 1], *p2 = keys[k + 2], *p3 = keys[k + 3];
        const size_t n0 = lengths[k], n1 = lengths[k + 1], n2 = lengths[k + 2], n3 = lengths[k + 3];
        uint64_t h0 = CheckStart(n0), h1 = CheckStart(n1), h2 = CheckStart(n2), h3 = CheckStart(n3);
        // The words all four keys have, side by side; the rest one by one.
        const size_t whole = std::min(std::min(n0, n1), std::min(n2, n3)) / 8 * 8;
        // Lengths 20, 9, 17 and 30 make `whole` 8: one step each here, then CheckEnd resumes at
        // byte 8.
        for (size_t i = 0; i < whole; i += 8) {
            h0 = CheckStep(h0, p0 + i);
            h1 = CheckStep(h1, p1 + i);
            h2 = CheckStep(h2, p2 + i);
            h3 = CheckStep(h3, p3 + i);
        }
        checks[k] = CheckEnd(h0, p0, whole, n0);
        checks[k + 1] = CheckEnd(h1, p1, whole, n1);
        checks[k + 2] = CheckEnd(h2, p2, whole, n2);
        checks[k + 3] = CheckEnd(h3, p3, whole, n3);
    }
    for (; k < count; ++k)
        checks[k] = CheckHash(keys[k], lengths[k]);
}

} // namespace tessily
