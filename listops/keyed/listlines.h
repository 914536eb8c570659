// A list that a source is compared against, read into entries as people
// write blocklists (keys/listentry.h): blank lines and comments have none,
// and a line of several host names one entry a name. Each entry's place is
// the part of its line that stands for it, so its key is read again from
// the list as any line's is: the key the list's key makes of those bytes.
#pragma once

#include "keyed/dupentry.h"
#include "keyed/scan.h"
#include "keys/listentry.h"
#include "keys/urlkey.h"
#include "linestore/linemap.h"
#include "run/linetally.h"
#include "run/outputfile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessily {

// A line of a list that was not read, and why.
struct TSkippedLine {
    uint32_t list = 0; // which of TListNotes::skippedLists
    TListSkip why = TListSkip::kNoHost;
    uint64_t line = 0;   // its number in the list, from 1
    uint64_t start = 0;  // its place in the list's mapping
    uint64_t length = 0; // its bytes
};

// What reading a list found beside its entries.
struct TListNotes {
    // Lines that are neither an entry nor a comment, by their line number
    // in the list (from 1); of them, the rules whose options keep them from
    // blocking the host's pages apart.
    TLineTally unread;
    TLineTally options;
    // Lines of a hosts file that name the machine itself, wholly or beside
    // names that were read.
    TLineTally localNames;
    // Set by the caller: every line not read (unread, options, or nothing
    // but local names) is kept in `skipped`, in the order of the lists and
    // their lines, the lists named in `skippedLists`.
    bool keepSkipped = false;
    std::vector<std::string> skippedLists;
    std::vector<TSkippedLine> skipped;
    // The keys of the rules and wildcards (hosts, or sites under the site
    // key), which stand for every key below them too: they are no entries.
    // A site holds the hosts below it already, but for a public suffix
    // (`*.blogspot.com`), each of whose subdomains is a site of its own.
    TWildcardHosts wildcards;
};

// The first step of reading a list: the lines of `count` consecutive ranges
// of `lm` into out[0...], one entry a line. Under the line key they are
// hashed by it, and a line that stands for nothing is taken for an empty
// line while its bytes are at hand; under the other keys, whose keys are
// made anew of each entry's part of its line, by the whole line. False on
// a read fault or a line too long, in lm.error.
bool HashListRanges(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
                    const TScanRange* ranges, size_t count, TDupEntry* out);

// Reads the lines e[0..n) of the list `lm` (read in place: ANSI, or UTF-8
// bytes as they stand), as HashListRanges made them, the first of them line
// `firstLine` (from 0), as the list's entries under `keySpec`: packed at
// the front of `e`, `kept` of them; entries beyond one a line are appended
// to `more`. Their order is not that of the file. False on a read fault,
// recorded in lm.error. Throws std::bad_alloc.
bool ReadListEntries(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads, TDupEntry* e,
                     uint64_t n, uint64_t firstLine, uint64_t& kept, std::vector<TDupEntry>& more,
                     TListNotes& notes);

// Writes every line of `notes.skipped` to `out` as "LIST:LINE: REASON:
// TEXT", its text read from the list of that name among `lists`, which is
// named there as `shownNames` has it (the same order as `lists`; empty: by
// its path). False on a read or write fault, with `error`.
bool WriteSkippedLines(const TListNotes& notes, const std::vector<TLineMapData*>& lists,
                       const std::vector<std::string>& shownNames, TOutputFile& out,
                       std::string& error);

} // namespace tessily
