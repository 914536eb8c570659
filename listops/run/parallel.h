// Work spread over the cores for the phases of a long job.
//
// Threads are started per call and joined before it returns: a job runs a
// handful of phases, so a thread start (tens of microseconds) is lost in the
// noise, and no pool outlives the job or owns state between phases. Tasks are
// handed out through one atomic counter, so a slow task (a large partition,
// a long line) never leaves the other cores waiting behind a fixed share.
#pragma once

#include <cstddef>
#include <functional>

namespace tessily {

// Threads a job uses: `requested` when it is above 0, else every core.
unsigned ThreadCount(unsigned requested);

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
