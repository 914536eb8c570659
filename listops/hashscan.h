// The first phase of duplicate removal: every line of the source found and
// its key hashed, on all cores.
//
// The line rules let ranges of the file be scanned on their own: a line
// starts a fixed skip after the CR before it, so once each range's CRs are
// counted, every range knows its first line's start and number, and the
// ranges are then hashed independently into their places.
#pragma once

#include "dupentry.h"
#include "growarray.h"
#include "linemap.h"
#include "urlkey.h"

namespace tessily {

// Ranges large enough that starting one costs nothing, small enough that
// the cores finish within a range of each other.
constexpr uint64_t kHashRangeBytes = 8 << 20;

// One entry per line of `lm` (opened with MapLineFile), in file order,
// from ranges of `rangeBytes`, hashed by the key `spec` makes of the line.
// False on a read fault, recorded in lm.error. Throws std::bad_alloc.
bool HashLines(TLineMapData& lm, const TKeySpec& spec, unsigned threads,
               GrowArray<TDupEntry>& entries, uint64_t rangeBytes = kHashRangeBytes);

} // namespace tessily
