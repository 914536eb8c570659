// List algebra on keys: the lines of a source whose key is in none of some
// lists, or in one of them at least (TSetOpThread), and how many lines each
// key has (TKeyCountThread).
//
// Both run on duplicate removal's entries and phases: the lines of every
// list hashed on all cores into 16-byte entries, the hash sort, the keys
// confirmed by reading only lines equal in both hashes. Lists whose entries
// would not fit the memory cap go through temporary partitions by the top
// bits of the hash, the same bits for the source and the lists, so that
// each partition of the source meets only the lists' lines of its hashes.
#pragma once

#include "keyed/dupentry.h"
#include "keyed/job.h"
#include "keyed/sort.h"
#include "keys/urlkey.h"
#include "linestore/growarray.h"
#include "run/lineends.h"
#include "run/linetally.h"
#include "run/workerthread.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessily {

// The phases the jobs report, in the order they come.
enum : int32_t {
    kAlgebraReading = 1,
    kAlgebraSorting = 2,
    kAlgebraComparing = 3,
    kAlgebraWriting = 4,
    kAlgebraDone = kKeyedDone,
    kAlgebraFailed = kKeyedFailed,
};

// "Reading lists...", ..., "Done", "Failed"; empty for other codes.
const char* AlgebraStatusText(int32_t status);

enum class TSetOp : uint8_t {
    kSubtract, // SRC's lines whose key is in no list
    kCommon,   // SRC's lines whose key is in some list
};

// What a list job is asked to do. Set as the worker's `options` before
// Start; the run only reads it. The running options (key, threads, memory,
// line ends, encoding) are those of every keyed job; the lists are read
// under the same rules as dedup's sources.
struct TAlgebraOptions : TKeyedOptions {
    // subtract and common (TSetOpThread)
    TSetOp op = TSetOp::kSubtract;
    std::string src;
    std::vector<std::string> lists;
    // Where the lines not written go (the repeats in `src` and the lines
    // taken away), in source order; empty: nowhere. Replaced with the
    // target, only when the whole run has succeeded.
    std::string removed;

    // count (TKeyCountThread)
    std::vector<std::string> sources;
    uint64_t top = 0; // the first `top` rows only; 0: all

    std::string dst; // "-": standard output
};

// What a list job did; complete once the run has succeeded.
struct TAlgebraResults : TSourceNotes {
    uint64_t linesRead = 0; // every list's
    uint64_t linesWritten = 0;
    uint64_t sourceLines = 0; // lines of `src` (subtract and common)
    uint64_t keysCounted = 0; // distinct keys (count)
};

// What every list job shares: its options and results. Everything a run
// uses is in its own worker, so runs may go side by side.
class TAlgebraThread : public TKeyedThread {
public:
    TAlgebraOptions options;
    // Read once the run is over.
    const TAlgebraResults& Results() const { return results_; }

protected:
    // Partitions go through the phases again; only a phase not yet reached
    // is reported, so the display moves forward.
    void ReportForward(int32_t code);
    void ClearResults() override { results_ = TAlgebraResults{}; }
    TSourceNotes& Notes() override { return results_; }
    const TKeyedOptions& Running() const override { return options; }

    TAlgebraResults results_;
};

// Created as TWorker<TSetOpThread>. Writes the lines of `options.src` whose
// key `options.op` keeps, in the order of `options.src`: each distinct line
// once (for the line key, the first line of each key). The lists are read
// as blocklists are written (keyed/listlines.h).
class TSetOpThread : public TAlgebraThread {
protected:
    std::string What() const override;
    std::vector<std::string> Inputs() const override;
    bool Run() override;

private:
    struct TRunState;
    // The run's steps, in their order.
    bool OpenInputs(TRunState& run);
    bool CountInputs(TRunState& run);
    bool KeepInMemory(TRunState& run);
    bool KeepThroughPartitions(TRunState& run);
    bool SourceKeys(TRunState& run, TDupEntry* a, const THashPartitions& parts, bool sortFirst,
                    uint64_t& keys);
    bool KeepByMembership(TRunState& run, TDupEntry* a, uint64_t keys,
                          const std::function<bool(size_t, uint64_t&)>& loadList, uint64_t& kept);
    bool KeepDistinctLines(TRunState& run, TDupEntry* a, uint64_t n, bool hashed, uint64_t& k);
    bool ReadWholeList(TRunState& run, size_t l, uint64_t& m);
    bool DistinctLinesThroughPartitions(TRunState& run);
    bool WriteKeptLines(TRunState& run);
};

// Created as TWorker<TKeyCountThread>. Writes "COUNT<TAB>KEY" for each key
// of the sources together, the most lines first, keys of equal count in
// byte order. The key shown is the first line of the key for the line key,
// the origin as first written, the host, or the registrable domain.
class TKeyCountThread : public TAlgebraThread {
protected:
    std::string What() const override;
    std::vector<std::string> Inputs() const override;
    bool Run() override;

private:
    struct TRunState;
    // The run's steps, in their order.
    bool OpenInputs(TRunState& run);
    bool TallyKeys(TRunState& run, bool& done);
    bool CountInMemory(TRunState& run);
    bool CountThroughPartitions(TRunState& run);
    bool CountPart(TRunState& run, const THashPartitions& parts, bool sortFirst, uint64_t& keys);
    bool WriteRows(TRunState& run);
};

} // namespace tessily
