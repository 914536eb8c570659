// Duplicate removal: one line per distinct key, in ascending key-hash order
// or in the order of the source.
#pragma once

#include "dupentry.h"
#include "extdedup.h"
#include "growarray.h"
#include "hashsort.h"
#include "linecopy.h"
#include "urlkey.h"
#include "workerthread.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessily {

// The plain (hash, line number) record; SortDups sorts it as it sorts the
// worker's TDupEntry.
struct TListDups {
    uint32_t hash;  // HashText of the line's key
    uint32_t index; // line number in the source
};

// Process-wide, used by the duplicate-removal worker alone (one runs at a
// time): one entry per source line during a run, empty between runs.
extern GrowArray<TDupEntry> duplist;

// h := h * 0x811C9DC5 (mod 2^32), then h ^= code unit; from 0.
uint32_t HashText(std::u16string_view text);
// The same hash of the Windows-1252 decoding of `ansi`, without decoding.
uint32_t HashAnsi(std::string_view ansi);

// Scheme and host: everything before the first "/" after the first "//",
// or before the first "/" when there is no "//"; the whole line when that
// "/" is missing.
std::u16string ExtractDomain(std::u16string_view line);
// Length of that key; identical on ANSI bytes since "/" is ASCII.
size_t DomainLength(std::u16string_view line);
size_t DomainLength(std::string_view line);

enum : int32_t {
    kStatusReading = 1,
    kStatusSorting = 2,
    kStatusRemoving = 3,
    kStatusWriting = 4,
    kStatusDone = 5,
    kStatusFailed = 6,
};

// "Reading source...", ..., "Done", "Failed"; empty for other codes.
const char* StatusText(int32_t status);

// $TMPDIR when it is set and not empty, else /tmp.
std::string DefaultTempDir();

// Created as TWorker<TRemDupThread> (see workerthread.h).
class TRemDupThread : public TThread {
public:
    // The window's two keys: true takes `key`, false the origin (scheme and
    // host) whatever `key` says.
    bool removeurls = true;
    TKeySpec key; // the whole line unless set
    std::string src;
    // Two or more lists instead of `src`, their duplicates removed as if
    // they had been merged in this order first, but without that copy.
    std::vector<std::string> lists;
    std::string dst;
    int32_t status = 0;
    unsigned threads = 0; // 0: every core
    // Bytes the entries and buffers of a run may take (0: DefaultMemoryCap);
    // past it the run goes through temporary files in `tempDir` (empty:
    // $TMPDIR, or /tmp).
    uint64_t memoryCap = 0;
    std::string tempDir;
    TTextPlace textPlace = TTextPlace::Auto;
    TLineEnds lineEnds;
    // The kept lines in the order of the source instead of hash order.
    bool keepOrder = false;
    // Where the dropped lines go, in source order (empty: nowhere); it is
    // replaced with the target, only when the whole run has succeeded.
    std::string removed;
    // What the run did, once it has completed.
    uint64_t linesRead = 0;
    uint64_t linesWritten = 0;

    // Runs on the main thread for each phase report (the window sets its
    // status label here, the command line prints the phase).
    std::function<void(int32_t)> onstatus;

protected:
    void Execute() override;

private:
    void Report(int32_t code);
    void SetStatus();
    bool Run();
    bool OpenSources(TLineMapData& lm);
};

} // namespace tessily
