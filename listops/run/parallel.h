// Work spread over the cores for the phases of a long job.
//
// A job keeps its threads for as long as it runs (TThreadPool, which every
// worker thread holds): a job's phases make many calls, some of them short
// (a round of a sort), and starting a dozen threads per call costs half a
// millisecond. No pool outlives its job, so nothing a thread keeps for
// itself (a buffer grown for a long line) outlives it either; a call made
// where no pool is in force starts its threads and joins them before it
// returns. Tasks are handed out through one atomic counter, so a slow task
// (a large partition, a long line) never leaves the other cores waiting
// behind a fixed share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tessily {

// Threads a job uses: `requested` when it is above 0, else every core.
unsigned ThreadCount(unsigned requested);

// Threads kept for the ParallelFor calls made on the thread that holds the
// pool, started as the calls first ask for them and joined when the pool
// ends. Calls made on the pool's own threads start threads of their own.
class TThreadPool {
public:
    TThreadPool();
    ~TThreadPool();
    TThreadPool(const TThreadPool&) = delete;
    TThreadPool& operator=(const TThreadPool&) = delete;

    // Runs body(slot) for slot 1..helpers on the pool's threads (fewer
    // where no more can be started) and body(0) on the caller's, and
    // returns once every one has returned. body must not throw.
    void Run(unsigned helpers, const std::function<void(unsigned)>& body);
    // A Run is under way (a task of it calls ParallelFor again).
    bool Busy() const { return busy_; }

private:
    // A pool thread's loop; `seen` is the last call it has taken part in.
    void Serve(uint64_t seen);

    struct State;
    State* state_;
    TThreadPool* outer_;
    bool busy_ = false; // touched by the pool's own thread alone
};

// Runs task(i, slot) for every i in [0, tasks) on up to `threads` threads
// (0: every core; the caller's thread is one of them); `slot` in [0, threads) tells which
// thread runs it, for per-thread scratch. Tasks start in ascending order.
// When threads cannot be started the caller runs every task itself. The
// first exception a task throws is rethrown here once all have stopped;
// tasks not yet started are then skipped. A stop request of the caller's job
// (run/cancel.h) is seen before each task, and the tasks' threads share it:
// no further task starts, and TCancelled is thrown here once the running
// ones are over.
void ParallelFor(size_t tasks, unsigned threads, const std::function<void(size_t, unsigned)>& task);

} // namespace tessily
