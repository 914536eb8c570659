/*
 * Recovers the key of a source line from its duplicate-removal entry and hashes key bytes. Reading
 * goes in stages: the line's range is found under a guard, its bytes are copied out under a second
 * guard, and only then, on private memory, are they converted and cut down to the key. The hash
 * functions hold no state, and the batch version gives the same values as the single one.
 */
#include "linekeys.h"

#include "busguard.h"
#include "crscan.h"
#include "remdup.h"
#include "textcodec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tessily {

// The hash starts at 0, so an empty key hashes to 0. Each step multiplies modulo 2^32 and then
// xors in the table's value for the byte: if the table gives 0x41 and 0x42 for two bytes, h goes
// from 0x41 to 0xC8440F47.
uint32_t HashAnsiBytes(const char* p, size_t n) {
    uint32_t h = 0;
    for (size_t i = 0; i < n; ++i)
        h = (h * 0x811C9DC5u) ^ kAnsiToUnicode[static_cast<unsigned char>(p[i])];
    return h;
}

void HashAnsiKeys(const char* const* keys, const size_t* lengths, size_t count, uint32_t* hashes) {
    constexpr size_t kLanes = 4;
    const char16_t* t = kAnsiToUnicode;
    struct Lane {
        const unsigned char* p;
        size_t left;
        uint32_t h;
        size_t id;
    } lane[kLanes];
    size_t next = 0;
    // The lane remembers the key's index in `id`, because keys finish out of order and each hash
    // must land in its own slot.
    auto load = [&](Lane& l) {
        l = Lane{reinterpret_cast<const unsigned char*>(keys[next]), lengths[next], 0, next};
        ++next;
    };
    if (count >= kLanes) {
        for (auto& l : lane)
            load(l);
        for (;;) {
            // All four lanes advance by the shortest remainder, so the inner loop needs no end
            // checks. With 5, 9, 3 and 7 bytes left, m is 3 and the third lane is refilled. An
            // empty key makes m 0, and that round merely stores its hash.
            size_t m = lane[0].left;
            for (size_t k = 1; k < kLanes; ++k)
                m = std::min(m, lane[k].left);
            const unsigned char *p0 = lane[0].p, *p1 = lane[1].p, *p2 = lane[2].p, *p3 = lane[3].p;
            uint32_t h0 = lane[0].h, h1 = lane[1].h, h2 = lane[2].h, h3 = lane[3].h;
            for (size_t i = 0; i < m; ++i) {
                h0 = (h0 * 0x811C9DC5u) ^ t[p0[i]];
                h1 = (h1 * 0x811C9DC5u) ^ t[p1[i]];
                h2 = (h2 * 0x811C9DC5u) ^ t[p2[i]];
                h3 = (h3 * 0x811C9DC5u) ^ t[p3[i]];
            }
            lane[0].h = h0, lane[1].h = h1, lane[2].h = h2, lane[3].h = h3;
            bool refilled = true;
            for (auto& l : lane) {
                l.p += m;
                l.left -= m;
                if (l.left == 0) {
                    hashes[l.id] = l.h;
                    // With no key left to load, the four-lane loop must stop after this round:
                    // SIZE_MAX is a marker, not a length to read.
                    if (next == count) {
                        refilled = false;
                        l.left = SIZE_MAX; // finished: not a lane any more
                    } else {
                        load(l);
                    }
                }
            }
            if (!refilled)
                break;
        }
        // The lanes still running go on one by one.
        for (auto& l : lane)
            if (l.left != SIZE_MAX)
                hashes[l.id] = [&] {
                    uint32_t h = l.h;
                    for (size_t i = 0; i < l.left; ++i)
                        h = (h * 0x811C9DC5u) ^ t[l.p[i]];
                    return h;
                }();
    }
    for (; next < count; ++next)
        hashes[next] = HashAnsiBytes(keys[next], lengths[next]);
}

// The length goes into the seed because the tail is padded with zero bits: "a" and "a" followed by
// a zero byte give the same tail and differ only there.
uint32_t CheckHash(const char* p, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xFF51AFD7ED558CCDull);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        // memcpy because a key may start at any address, where a direct 64-bit load could be
        // misaligned.
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 29;
    }
    // Gathers the 0 to 7 bytes left over, the first in the lowest bits. For 11 bytes, one word is
    // taken above and three bytes fill the low 24 bits here.
    uint64_t tail = 0;
    for (size_t k = 0; i + k < n; ++k)
        tail |= static_cast<uint64_t>(static_cast<unsigned char>(p[i + k])) << (8 * k);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    // Folds the upper half into the lower, which is all that is returned.
    h ^= h >> 32;
    return static_cast<uint32_t>(h);
}

uint64_t EntryLength(const TLineMapData& lm, const TDupEntry& e) {
    uint64_t len = EntryLengthField(e);
    if (len != kLongLine)
        return len;
    const uint64_t start = EntryStart(e);
    const TLineFinder lines{start, LineRule(lm)};
    // Only up to the end of the line's own list: the next list's bytes are
    // never part of it.
    const uint64_t listEnd = ListEnd(lm, start);
    uint64_t end = listEnd;
    // Returning false stops the search at the first terminator; if there is none, the line runs to
    // the end of its list.
    ForEachByte(lm.map, start, listEnd, lines.rule.term, [&](uint64_t pos) {
        end = lines.TextEnd(lm.map, start, pos);
        return false;
    });
    return end - start;
}

namespace {

struct KeyRead {
    const TLineMapData* lm;
    const TDupEntry* e;
    TKeySpec keySpec;
    uint64_t start;
    uint64_t length;
};

// POD only: a SIGBUS jumps straight out of here.
void FindLine(void* arg) {
    auto* k = static_cast<KeyRead*>(arg);
    k->start = EntryStart(*k->e);
    k->length = EntryLength(*k->lm, *k->e);
    if (k->lm->lmaptype == kEncAnsi && KeyIsPrefix(k->keySpec))
        k->length = KeyPrefixLength(k->keySpec, std::string_view(k->lm->map + k->start, k->length));
}

} // namespace

bool ReadKey(const TLineMapData& lm, const TKeySpec& keySpec, const TDupEntry& e,
             std::string& out) {
    out.clear();
    KeyRead k{&lm, &e, keySpec, 0, 0};
    // Nothing in FindLine allocates, so the jump out on a fault leaks nothing. `out` is sized
    // afterwards, outside the guard, since that can throw.
    if (!GuardedRun(&FindLine, &k))
        return false;
    out.resize(k.length);
    if (!GuardedCopy(out.data(), lm.map + k.start, k.length)) {
        out.clear();
        return false;
    }
    if (lm.lmaptype == kEncAnsi && KeyIsPrefix(keySpec))
        return true;
    // The line as read is the input of the key; both strings are kept per
    // thread so that a key costs no allocation once they have grown.
    thread_local std::string raw, line;
    // Trades buffers instead of copying. `out` now holds leftovers of an earlier call and is not
    // the key until set below.
    raw.swap(out);
    const std::string* text = &raw;
    if (lm.lmaptype != kEncAnsi) {
        TextToAnsi(lm, raw, line);
        text = &line;
    }
    if (KeyIsPrefix(keySpec)) {
        out.assign(*text, 0, KeyPrefixLength(keySpec, *text));
        return true;
    }
    const std::string_view key = MakeKey(keySpec, *text, out);
    // MakeKey may return a view of the text instead of building the key in `out`; only then is a
    // copy needed.
    if (key.data() != out.data())
        out.assign(key);
    return true;
}

} // namespace tessily
