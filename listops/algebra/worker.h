// List algebra on keys: the lines of a source whose key is in none of some
// lists, or in every one of them (TSetOpThread), and how many lines each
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
    kAlgebraDone = 5,
    kAlgebraFailed = 6,
};

// "Reading lists...", ..., "Done", "Failed"; empty for other codes.
const char* AlgebraStatusText(int32_t status);

enum class TSetOp : uint8_t {
    kSubtract, // SRC's lines whose key is in no list
    kCommon,   // SRC's lines whose key is in every list
};

// What a list job is asked to do. Set as the worker's `options` before
// Start; the run only reads it.
struct TAlgebraOptions {
    TKeySpec key;         // the whole line unless set
    unsigned threads = 0; // 0: every core
    // Bytes the entries and buffers may take (0: DefaultMemoryCap); past
    // it the run goes through temporary files in `tempDir` (empty: $TMPDIR,
    // or /tmp).
    uint64_t memoryCap = 0;
    std::string tempDir;
    TLineEndMode lineEnds = TLineEndMode::kAuto;
    // What lists without a mark hold (kAuto: UTF-8 for LF lists). Lines are
    // written as their bytes stand; lists read as UTF-8 may have a UTF-8
    // mark, read past (else a list with a mark is refused), as dedup does.
    TTextEncoding encoding = TTextEncoding::kAuto;

    // subtract and common (TSetOpThread)
    TSetOp op = TSetOp::kSubtract;
    std::string src;
    std::vector<std::string> lists;
    // Where the lines not written go (the repeats of a key in `src` and the
    // keys taken away), in source order; empty: nowhere. Replaced with the
    // target, only when the whole run has succeeded.
    std::string removed;

    // count (TKeyCountThread)
    std::vector<std::string> sources;
    uint64_t top = 0; // the first `top` rows only; 0: all

    std::string dst; // "-": standard output
};

// What a list job did; complete once the run has succeeded.
struct TAlgebraResults {
    uint64_t linesRead = 0; // every list's
    uint64_t linesWritten = 0;
    uint64_t sourceLines = 0; // lines of `src` (subtract and common)
    uint64_t keysCounted = 0; // distinct keys (count)
    // Sources with LF bytes and not one CR, each read as a single line
    // (TLineEndMode::kCrLf); sources that made the run read LF lists
    // (kAuto).
    std::vector<std::string> lfOnly, lfFound;
    // Warnings about the lists' lines.
    TLineWarnings warnings;
};

// What every list job shares: its options, results and entries. Everything
// a run uses is in its own worker, so runs may go side by side.
class TAlgebraThread : public TThread {
public:
    TAlgebraOptions options;
    // Read once the run is over.
    const TAlgebraResults& Results() const { return results_; }

    // The phase last reported.
    int32_t status = 0;
    // Runs on the main thread for each phase report.
    std::function<void(int32_t)> onstatus;

protected:
    void Report(int32_t code);
    // The job named for an out-of-memory failure, e.g. "Cannot count the keys of".
    virtual std::string What() const = 0;
    virtual std::vector<std::string> Sources() const = 0;
    virtual bool Run() = 0;
    void Execute() final;

    GrowArray<TDupEntry> entries_;
    GrowArray<TDupEntry> listEntries_;
    TLineEnds lineEnds_;
    TAlgebraResults results_;

private:
    void SetStatus();
};

// Created as TWorker<TSetOpThread>. Writes the first line of each key of
// `options.src` that `options.op` keeps, in the order of `options.src`.
class TSetOpThread : public TAlgebraThread {
protected:
    std::string What() const override;
    std::vector<std::string> Sources() const override;
    bool Run() override;
};

// Created as TWorker<TKeyCountThread>. Writes "COUNT<TAB>KEY" for each key
// of the sources together, the most lines first, keys of equal count in
// byte order. The key shown is the first line of the key for the line key,
// the origin as first written, the host, or the registrable domain.
class TKeyCountThread : public TAlgebraThread {
protected:
    std::string What() const override;
    std::vector<std::string> Sources() const override;
    bool Run() override;
};

} // namespace tessily
