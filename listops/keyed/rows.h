// The rows of a key count and the order they are written in: the most lines
// first, keys of equal count in byte order of the key shown.
//
// A row is the entry of the key's first line with the number of its lines
// in place of its hashes. Ordering millions of rows by comparing their keys
// reads two keys at random places for every comparison; here the rows of
// each count are ordered by seven bytes at a time of their keys, read once
// per row and round into the place of the count, as integers, on every core;
// only rows whose keys agree so far are read again, further on.
#pragma once

#include "keyed/dupentry.h"
#include "keys/urlkey.h"
#include "linestore/linemap.h"
#include "run/outputfile.h"
#include "run/progress.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessily {

inline uint64_t RowCount(const TDupEntry& e) {
    return uint64_t{e.hash} << 32 | e.check;
}
inline void SetRowCount(TDupEntry& e, uint64_t count) {
    e.hash = static_cast<uint32_t>(count >> 32);
    e.check = static_cast<uint32_t>(count);
}

// Puts rows[0..n) of `lm` in the order a count is written: the most lines
// first, keys of equal count in byte order of the key `shown` makes of the
// row's line (a prefix key, read in the mapping of an ANSI list); only the
// first `top` rows are put in order when `top` is not 0 (the rest follow
// in no set order). On every core; `share`, when given, moves as the rows
// find their places. False on a read fault.
bool OrderRows(const TLineMapData& lm, const TKeySpec& shown, TDupEntry* rows, uint64_t n,
               uint64_t top, unsigned threads, TProgressShare* share = nullptr);
// The same for keys written out in `arena`: each row's place is the offset
// there of the key's length (8 bytes) followed by its bytes.
void OrderArenaRows(const std::string& arena, TDupEntry* rows, uint64_t n, uint64_t top,
                    unsigned threads, TProgressShare* share = nullptr);
// The key at `offset` of such an arena.
std::string_view ArenaKey(const std::string& arena, uint64_t offset);

// Appends the key a row is written with to `text`; false on a read fault.
using TRowKey = std::function<bool(const TDupEntry& row, std::string& text)>;

// Writes "COUNT<TAB>KEY" and the line end for each of rows[0..n), in their
// order, to `out`: the lines of a batch of rows made on every core, then
// written in turn. `share`, when given, moves as they go. False on a fault:
// `error` then names the source (`sourceError`, a read fault) or the target.
bool WriteRowLines(const TDupEntry* rows, uint64_t n, unsigned threads, const TRowKey& keyOf,
                   TOutputFile& out, TProgressShare* share, const std::string& sourceError,
                   std::string& error);
// The same for keys that lie in the mapping of `lm` as they are shown (a
// prefix key of an ANSI list), copied from there straight into the lines.
bool WriteMappedRowLines(const TDupEntry* rows, uint64_t n, unsigned threads,
                         const TLineMapData& lm, const TKeySpec& shown, TOutputFile& out,
                         TProgressShare* share, std::string& error);

} // namespace tessily
