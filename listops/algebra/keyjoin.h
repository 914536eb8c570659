// Keys of lines compared across lists: which keys of one list another list
// has too.
//
// Both work on the entries of duplicate removal (16 bytes a line), sorted
// by hash: only entries equal in both hashes are read, to confirm that
// their keys are the same, so two different keys are never taken for one.
#pragma once

#include "keyed/countkeys.h"
#include "keyed/dupentry.h"
#include "keyed/rows.h"
#include "keyed/sort.h"
#include "keys/listentry.h"
#include "keys/urlkey.h"
#include "linestore/linemap.h"

#include <cstdint>
#include <functional>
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

} // namespace tessily
