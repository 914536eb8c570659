// What duplicate removal keeps of each source line while it works: 16 bytes,
// and nothing else per line. The line's text stays in the mapped source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessily {

struct TDupEntry {
    // HashText of the key: the order lines are written in.
    uint32_t hash;
    // A second, independent hash of the key and its length. Two entries of
    // equal `hash` but different `check` have different keys for certain, so
    // only entries equal in both are read to confirm a duplicate.
    uint32_t check;
    // start << kLengthBits | length of the line's bytes (without the
    // terminator); kLongLine when the length does not fit, and the line's
    // end is then found again from its start. A line of negative length
    // (a CR inside the previous terminator) is stored as empty.
    uint64_t pos;
};

constexpr unsigned kLengthBits = 24;
constexpr uint64_t kLongLine = (uint64_t{1} << kLengthBits) - 1;
// Offsets of up to 2^40 bytes fit beside the length.
constexpr uint64_t kMaxEntryStart = (uint64_t{1} << (64 - kLengthBits)) - 1;

inline uint64_t EntryStart(const TDupEntry& e) {
    return e.pos >> kLengthBits;
}
inline uint64_t EntryLengthField(const TDupEntry& e) {
    return e.pos & kLongLine;
}
// How many entries ahead of the one being read its text is asked for (a
// software prefetch): far enough for a random read of the mapping, which
// costs well over a hundred nanoseconds past the caches, to have landed.
constexpr size_t kPrefetchAhead = 16;

// A line's text asked for ahead of reading it (a software prefetch): its
// first bytes and its last, as a line of a few dozen bytes mostly spans two
// cache lines.
inline void PrefetchText(const char* text, uint64_t length) {
    __builtin_prefetch(text);
    __builtin_prefetch(text + length);
}

inline uint64_t PackPos(uint64_t start, uint64_t length) {
    return start << kLengthBits | (length < kLongLine ? length : kLongLine);
}

} // namespace tessily
