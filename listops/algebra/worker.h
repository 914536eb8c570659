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

#include "dedup/dupentry.h"
#include "keys/urlkey.h"
#include "linestore/growarray.h"
#include "run/lineends.h"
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

// What every list job shares: its key, its cores and its memory.
class TAlgebraThread : public TThread {
public:
    TKeySpec key;         // the whole line unless set
    unsigned threads = 0; // 0: every core
    // Bytes the entries and buffers may take (0: DefaultMemoryCap); past
    // it the run goes through temporary files in `tempDir` (empty: $TMPDIR,
    // or /tmp).
    uint64_t memoryCap = 0;
    std::string tempDir;
    TLineEnds lineEnds;
    int32_t status = 0;
    uint64_t linesRead = 0; // every list's, once the run has completed
    uint64_t linesWritten = 0;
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

private:
    void SetStatus();
};

enum class TSetOp : uint8_t {
    kSubtract, // SRC's lines whose key is in no list
    kCommon,   // SRC's lines whose key is in every list
};

// Created as TWorker<TSetOpThread>. Writes the first line of each key of
// `src` that `op` keeps, in the order of `src`.
class TSetOpThread : public TAlgebraThread {
public:
    TSetOp op = TSetOp::kSubtract;
    std::string src;
    std::vector<std::string> lists;
    std::string dst;
    // Where the lines not written go (the repeats of a key in `src` and the
    // keys taken away), in source order; empty: nowhere. Replaced with the
    // target, only when the whole run has succeeded.
    std::string removed;
    uint64_t sourceLines = 0; // lines of `src`, once the run has completed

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
public:
    std::vector<std::string> sources;
    std::string dst;          // "-": standard output
    uint64_t top = 0;         // the first `top` rows only; 0: all
    uint64_t keysCounted = 0; // distinct keys, once the run has completed

protected:
    std::string What() const override;
    std::vector<std::string> Sources() const override;
    bool Run() override;
};

} // namespace tessily
