// A count of keys taken in file order, for lists with few keys that are
// built from their lines (hosts, sites): each key met is kept once, with
// its bytes, in a table, and every later line of it is confirmed against
// those bytes while the key is at hand. Counting by sorting the entries
// instead builds every key a second time to confirm it.
//
// When the keys would take more than the budget the tally stops, and the
// count is taken the other way.
#pragma once

#include "keyed/dupentry.h"
#include "keys/urlkey.h"
#include "linestore/linemap.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessily {

// The bytes the tables of a tally may take: a quarter of the cap, and at
// most enough for a few million keys, so that a list of more keys gives up
// early and is counted in hash order instead.
constexpr uint64_t kMaxTallyBytes = 256 << 20;
uint64_t TallyBudget(uint64_t cap);

// Whether the keys of `lm` are worth a tally: only keys that are built from
// their lines (hosts, sites, origins not written plainly), which counting in
// hash order would build once to hash and again to compare. Keys that lie in
// their lines as they are compared (the line, most origins of an ANSI list)
// are counted by the engine, which hashes and compares them in place.
bool TallyWorthIt(const TLineMapData& lm, const TKeySpec& keySpec);

class TKeyTally {
public:
    // `budget`: the bytes all the tables may take together.
    TKeyTally(const TKeySpec& keySpec, unsigned threads, uint64_t budget);
    ~TKeyTally();
    TKeyTally(const TKeyTally&) = delete;
    TKeyTally& operator=(const TKeyTally&) = delete;

    // Counts the lines of e[0..n), entries of `lm` hashed by the key, in
    // file order and after every line added before; each thread takes the
    // keys of a share of the hash. Any list and key. False on a read fault,
    // the reason in `error`. Once Full(), adds nothing more.
    bool Add(const TLineMapData& lm, const TDupEntry* e, uint64_t n, std::string& error);

    // The keys outgrew the budget: the count is incomplete.
    bool Full() const;
    // One row per key (the entry of its first line, with the number of its
    // lines in place of its hashes; see RowCount), in no set order. The
    // tables are merged into one on the way: call it once, at the end.
    std::vector<TDupEntry> TakeRows();

private:
    class Table;
    TKeySpec keySpec_;
    unsigned threads_;
    uint64_t budget_;
    std::vector<std::unique_ptr<Table>> tables_;
};

} // namespace tessily
