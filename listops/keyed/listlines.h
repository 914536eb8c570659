// A list that a source is compared against, read into entries as people
// write blocklists (keys/listentry.h): blank lines and comments have none,
// and a line of several host names one entry a name. Each entry's place is
// the part of its line that stands for it, so its key is read again from
// the list as any line's is: the key the list's key makes of those bytes.
#pragma once

#include "keyed/dupentry.h"
#include "keys/listentry.h"
#include "keys/urlkey.h"
#include "linestore/linemap.h"
#include "run/linetally.h"

#include <cstdint>
#include <vector>

namespace tessily {

// What reading a list found beside its entries.
struct TListNotes {
    // Lines that are neither an entry nor a comment, by their line number
    // in the list (from 1).
    TLineTally unread;
    // The hosts of the rules and wildcards, under the host key (under the
    // site key a rule is an entry like any: its site holds every host below
    // it).
    TWildcardHosts wildcards;
};

// The key a list's lines are hashed by before they are read as entries:
// the list's own key for the line key, whose entries are whole lines; the
// whole line for the other keys, whose keys are made anew of each entry's
// part of its line.
TKeySpec ListScanKey(const TKeySpec& keySpec);

// Reads the lines e[0..n) of the list `lm` (read in place: ANSI, or UTF-8
// bytes as they stand), one entry a line in file order hashed by
// ListScanKey(keySpec), the first of them line `firstLine` (from 0), as the
// list's entries under `keySpec`: packed at the front of `e`, `kept` of
// them; entries beyond one a line are appended to `more`. Their order is
// not that of the file. False on a read fault, recorded in lm.error.
// Throws std::bad_alloc.
bool ReadListEntries(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads, TDupEntry* e,
                     uint64_t n, uint64_t firstLine, uint64_t& kept, std::vector<TDupEntry>& more,
                     TListNotes& notes);

} // namespace tessily
