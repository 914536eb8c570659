// Keys of lines compared across lists: which keys of one list another list
// has too, and how many lines of a list share each key.
//
// Both work on the entries of duplicate removal (16 bytes a line), sorted
// by hash: only entries equal in both hashes are read, to confirm that
// their keys are the same, so two different keys are never taken for one.
#pragma once

#include "keyed/dupentry.h"
#include "keyed/sort.h"
#include "keys/listentry.h"
#include "keys/urlkey.h"
#include "linestore/linemap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessily {

// Sets bit i of `found` for every key of keys[0..n) (lines of `srcLm`,
// distinct keys sorted by hash) that a line of list[0..m) (lines of
// `listLm`, sorted by hash) has too. False on a read fault, the reason in
// `error`.
bool MarkShared(const TLineMapData& srcLm, const TDupEntry* keys, uint64_t n,
                const TLineMapData& listLm, const TDupEntry* list, uint64_t m,
                const TKeySpec& keySpec, unsigned threads, std::vector<uint64_t>& found,
                std::string& error);

// Sets `check` to 1, where it is 0, for every entry of a[0..n) (lines of
// `srcLm`, sorted by place, so that near lines are read together) whose
// host `wildcards` covers: the host, or a domain it lies in, named by a rule
// or wildcard (under the site key by its site). False on a read fault, the
// reason in `error`.
bool MarkCovered(const TLineMapData& srcLm, TDupEntry* a, uint64_t n, const TKeySpec& keySpec,
                 const TWildcardHosts& wildcards, unsigned threads, std::string& error);

// A row of a key count is the entry of the key's first line with the
// number of lines in place of its hashes.
inline uint64_t RowCount(const TDupEntry& e) {
    return uint64_t{e.hash} << 32 | e.check;
}
inline void SetRowCount(TDupEntry& e, uint64_t count) {
    e.hash = static_cast<uint32_t>(count >> 32);
    e.check = static_cast<uint32_t>(count);
}

// Turns the entries of `lm` in a[0..), sorted into `parts`, into one row
// per distinct key, packed at the front of `a`; returns how many. False on
// a read fault, the reason in `error`.
bool CountKeys(const TLineMapData& lm, const TKeySpec& keySpec, TDupEntry* a,
               const THashPartitions& parts, unsigned threads, uint64_t& rows, std::string& error);

// Puts rows[0..n) of `lm` in the order a count is written: the most lines
// first, keys of equal count in byte order of the key `shown` makes of the
// row's line (a prefix key, read in the mapping of an ANSI list); only the
// first `top` rows when `top` is not 0. False on a read fault.
bool OrderRows(const TLineMapData& lm, const TKeySpec& shown, TDupEntry* rows, uint64_t n,
               uint64_t top);
// The same for keys written out in `arena`: each row's place is the offset
// there of the key's length (8 bytes) followed by its bytes.
void OrderArenaRows(const std::string& arena, TDupEntry* rows, uint64_t n, uint64_t top);
// The key at `offset` of such an arena.
std::string_view ArenaKey(const std::string& arena, uint64_t offset);

// Packs the kept entries of every partition (TKept::count of them at its
// front) to the front of `a`, in hash order still; returns how many.
uint64_t PackKept(TDupEntry* a, const THashPartitions& parts, const std::vector<uint64_t>& count);

} // namespace tessily
