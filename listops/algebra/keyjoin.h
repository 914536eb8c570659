// Keys of lines compared across lists: which keys of one list another list
// has too, and how many lines of a list share each key.
//
// Both work on the entries of duplicate removal (16 bytes a line), sorted
// by hash: only entries equal in both hashes are read, to confirm that
// their keys are the same, so two different keys are never taken for one.
#pragma once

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

// Turns the entries of `lm` in a[0..), sorted into `parts` (or, with
// `sortFirst`, buckets of a pass each sorted on its way; see FinishBuckets
// for `begun`), into one row per distinct key, packed at the front of `a`;
// returns how many. False on a read fault, the reason in `error`.
bool CountKeys(const TLineMapData& lm, const TKeySpec& keySpec, TDupEntry* a,
               const THashPartitions& parts, unsigned threads, uint64_t& rows, std::string& error,
               bool sortFirst = false, const std::function<void()>& begun = {});

// Packs the kept entries of every partition (TKept::count of them at its
// front) to the front of `a`, in hash order still; returns how many.
uint64_t PackKept(TDupEntry* a, const THashPartitions& parts, const std::vector<uint64_t>& count);

} // namespace tessily
