// The key of a source line, as duplicate removal compares it, read straight
// from the line's bytes.
//
// The key is what a TKeySpec makes of the line (urlkey.h). Keys compare as
// the hash sees them: after the round trip through the ANSI code page. For
// an ANSI source that is the bytes themselves; other sources are converted
// first.
#pragma once

#include "dupentry.h"
#include "linemap.h"
#include "urlkey.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessily {

// The same value as HashAnsi.
uint32_t HashAnsiBytes(const char* p, size_t n);
// HashAnsiBytes of `count` keys at once. The hash is a chain of multiplies,
// one per byte, each waiting for the last: four keys hashed side by side
// keep the multiplier busy while each chain waits.
void HashAnsiKeys(const char* const* keys, const size_t* lengths, size_t count, uint32_t* hashes);
// The second hash of TDupEntry::check: word at a time, independent of the
// first, with the length mixed in.
uint32_t CheckHash(const char* p, size_t n);

// Length of the line an entry stands for; finds the end of a long line.
// Reads the mapping: call it inside GuardedRun.
uint64_t EntryLength(const TLineMapData& lm, const TDupEntry& e);

// Reads the key of an entry's line into `out` in the form it is compared in
// (ANSI bytes); false on a read fault (recorded in lm.error by the caller).
// Safe outside GuardedRun: every read of the mapping is guarded. Throws
// std::bad_alloc.
bool ReadKey(const TLineMapData& lm, const TKeySpec& keySpec, const TDupEntry& e, std::string& out);

} // namespace tessily
