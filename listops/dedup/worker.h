// Duplicate removal: one line per distinct key, in ascending key-hash order
// or in the order of the source.
#pragma once

#include "dedup/dupentry.h"
#include "dedup/partitions.h"
#include "dedup/sort.h"
#include "dedup/status.h"
#include "keys/urlkey.h"
#include "linestore/growarray.h"
#include "run/lineends.h"
#include "run/workerthread.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tessily {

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
    // `newFigure`: the phase counts from nothing; otherwise it goes on with
    // the figure of the phase before.
    void Report(int32_t code, bool newFigure = true);
    void SetStatus();
    bool Run();
    bool OpenSources(TLineMapData& lm);

    // One entry per source line while the run goes on; empty before and
    // after it.
    GrowArray<TDupEntry> entries_;
};

} // namespace tessily
