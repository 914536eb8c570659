// How many lines each key has: the entries of a pass, in buckets sorted by
// hash, turned into one row per distinct key (see keyed/rows.h), as the
// count job and a spread run's reduce both count them; and the keys the
// rows are shown with.
#pragma once

#include "keyed/dupentry.h"
#include "keyed/sort.h"
#include "keys/urlkey.h"
#include "linestore/linemap.h"
#include "run/progress.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessily {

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

// The key reading a row's key is shown by: the line as written for the line
// key (its normal form or its fragment aside), else the key itself.
TKeySpec ShownKeySpec(const TKeySpec& keySpec);

// The key each of rows[0..n) of `lm` is shown with, as one run shows it
// (the origin as first written, the host or the site as built, a line that
// is no URL as it stands), written into `arena` as ArenaKey reads it; each
// row's place becomes its key's offset there. The rows of a blank key are
// left out, their lines added to `blank`; `n` becomes the rows kept, at the
// front. `share`, when given, moves as the keys are built. False on a read
// fault.
bool BuildShownKeys(const TLineMapData& lm, const TKeySpec& keySpec, TDupEntry* rows, uint64_t& n,
                    std::string& arena, uint64_t& blank, TProgressShare* share = nullptr);

} // namespace tessily
