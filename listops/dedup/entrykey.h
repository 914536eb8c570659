// The key of a source line, as duplicate removal compares it, read straight
// from the line's bytes.
//
// The key is what a TKeySpec makes of the line (urlkey.h). Keys compare as
// the hash sees them: after the round trip through the ANSI code page. For
// an ANSI source that is the bytes themselves; other sources are converted
// first.
#pragma once

#include "dedup/dupentry.h"
#include "keys/urlkey.h"
#include "linestore/linemap.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessily {

// Length of the line an entry stands for; finds the end of a long line.
// Reads the mapping: call it inside GuardedRun.
uint64_t EntryLength(const TLineMapData& lm, const TDupEntry& e);

// Reads the key of an entry's line into `out` in the form it is compared in
// (ANSI bytes); false on a read fault (recorded in lm.error by the caller).
// Safe outside GuardedRun: every read of the mapping is guarded. Throws
// std::bad_alloc.
bool ReadKey(const TLineMapData& lm, const TKeySpec& keySpec, const TDupEntry& e, std::string& out);

} // namespace tessily
