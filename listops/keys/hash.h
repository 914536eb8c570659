// The hash that orders a dedup's output, and the second one that tells
// keys apart for certain.
//
// The order hash is a multiplicative hash of the key's UTF-16 code units, so
// that a list's output order does not depend on its encoding; an ANSI key is
// hashed through the Windows-1252 table without being decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessily {

constexpr uint32_t kHashMultiplier = 0x811C9DC5u;
// The bits of the order hash; partitions take its top bits.
constexpr unsigned kHashBits = 32;

// Which of 2^bits buckets `hash` falls in: its `bits` bits right under bit
// `below`, the top ones for a whole list. Every split of the hash (a run's
// pieces, the partitions under a cap, the buckets) takes its bits so.
constexpr size_t BucketOf(uint32_t hash, unsigned bits, unsigned below = kHashBits) {
    return bits == 0 ? 0
                     : static_cast<size_t>((uint64_t{hash} >> (below - bits)) &
                                           ((uint64_t{1} << bits) - 1));
}

// h := h * kHashMultiplier (mod 2^32), then h ^= code unit; from 0.
uint32_t HashText(std::u16string_view text);
// The same hash of the Windows-1252 decoding of `ansi`, without decoding.
uint32_t HashAnsi(std::string_view ansi);
// The same value as HashAnsi.
uint32_t HashAnsiBytes(const char* p, size_t n);
// HashAnsiBytes of `count` keys at once. The hash is a chain of multiplies,
// one per byte, each waiting for the last: four keys hashed side by side
// keep the multiplier busy while each chain waits.
void HashAnsiKeys(const char* const* keys, const size_t* lengths, size_t count, uint32_t* hashes);
// The second hash of TDupEntry::check: word at a time, independent of the
// first, with the length mixed in.
uint32_t CheckHash(const char* p, size_t n);
// CheckHash of `count` keys at once, four side by side as HashAnsiKeys
// hashes them: each chain of multiplies waits on itself only.
void CheckHashKeys(const char* const* keys, const size_t* lengths, size_t count, uint32_t* checks);

} // namespace tessily
