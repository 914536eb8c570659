// Duplicate removal's lines in the order of the source: the kept ones (the
// first line of each key) and the dropped ones, each to a target of its own,
// written in one front-to-back pass over the source.
#pragma once

#include "keyed/dupentry.h"
#include "keyed/remove.h"
#include "keyed/scan.h"
#include "keyed/sort.h"
#include "linestore/linemap.h"
#include "run/outputfile.h"
#include "run/progress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessily {

// Which lines were kept, asked line after line in file order. Either the
// kept entries sorted by place (a run in memory: no memory beyond the
// entries), or one bit per line number (a run through temporary files,
// whose entries are gone by the time the source is read again).
class TKeptLines {
public:
    // Whichever way it was given: the kept entries sorted by place, or one
    // bit per line (null, and the other form set).
    const TDupEntry* Starts() const { return starts_; }
    uint64_t StartCount() const { return count_; }
    const std::vector<uint64_t>* Bits() const { return bits_; }

    void UseStarts(const TDupEntry* sorted, uint64_t n) {
        starts_ = sorted;
        count_ = n;
        bits_ = nullptr;
    }
    void UseBits(const std::vector<uint64_t>& bits) {
        bits_ = &bits;
        starts_ = nullptr;
    }

    // The next line of the file, starting at `start`, was kept.
    bool Next(uint64_t start) {
        if (bits_ != nullptr) {
            const uint64_t n = line_++;
            return ((*bits_)[n >> 6] >> (n & 63) & 1) != 0;
        }
        if (at_ < count_ && EntryStart(starts_[at_]) == start) {
            ++at_;
            return true;
        }
        return false;
    }

    // One bit per line, all clear.
    static void ClearBits(std::vector<uint64_t>& bits, uint64_t lines) {
        bits.assign((lines + 63) / 64, 0);
    }
    static void SetBit(std::vector<uint64_t>& bits, uint64_t line) {
        bits[line >> 6] |= uint64_t{1} << (line & 63);
    }

private:
    const TDupEntry* starts_ = nullptr;
    uint64_t count_ = 0;
    uint64_t at_ = 0;
    const std::vector<uint64_t>* bits_ = nullptr;
    uint64_t line_ = 0;
};

// Moves the kept entries of every partition to the front of `a`, sorted by
// their place in the file; returns how many.
uint64_t KeptInFileOrder(TDupEntry* a, const THashPartitions& parts, const TKept& kept,
                         unsigned threads);

// Reads `lm` from first line to last (several lists one after another, each
// from its own file) and writes each line as an output line to `keptOut`
// when `kept` says so, else to `removedOut`; either may be null (its lines
// are then passed over). Moves `progress` (may be null) on as the bytes
// are read. False on a fault, the reason (naming the source or the target)
// in `error`.
bool WriteInSourceOrder(TLineMapData& lm, TKeptLines& kept, TOutputFile* keptOut,
                        TOutputFile* removedOut, TProgressShare* progress, std::string& error);
// The same on every core, for lists whose lines are written as their bytes
// stand (ANSI lists; others go line after line as above): each piece of
// `ranges` (CountLines' ranges of `lm`) made on a core of its own, and
// written in its turn.
bool WriteInSourceOrder(TLineMapData& lm, const std::vector<TScanRange>& ranges, TKeptLines& kept,
                        TOutputFile* keptOut, TOutputFile* removedOut, TProgressShare* progress,
                        unsigned threads, std::string& error);

} // namespace tessily
