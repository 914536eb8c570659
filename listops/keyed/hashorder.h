// The last phase of duplicate removal: the kept lines written in hash order.
//
// Writing the kept lines in hash order is a permutation of the source's
// text. The output is cut into batches of hash partitions, in size with
// the list; each core gathers a batch into a buffer of its own, reading the
// source front to back a region at a time, and the batches are written in
// order, one core writing while the other gathers the next.
#pragma once

#include "keyed/dupentry.h"
#include "keyed/remove.h"
#include "keyed/sort.h"
#include "linestore/linemap.h"
#include "run/outputfile.h"

#include <string>

namespace tessily {

// False on a fault; `error` then names the source or the target. With
// `handBack`, the entries (at `a`, on pages of their own) are of no further
// use once written: their memory is handed back to the system (madvise
// MADV_DONTNEED) as the output grows, where the output's page cache can
// take it.
bool WriteKept(TLineMapData& lm, TDupEntry* a, const THashPartitions& parts, const TKept& kept,
               unsigned threads, TOutputFile& out, std::string& error, bool handBack = false);

} // namespace tessily
