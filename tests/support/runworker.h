// Runs a worker to its end the way the window and the command line do: on
// its own thread, with the main thread polling the completion flag and
// running the worker's queued main-thread calls meanwhile.
#pragma once

#include "run/workerthread.h"

#include <string>
#include <vector>

namespace tessily::test {

struct WorkerResult {
    bool failed = false;
    std::string message;
    std::string warning;
};

inline WorkerResult ResultOf(const TThread& worker) {
    return {worker.Failed(), worker.FailMessage(), worker.WarnMessage()};
}

inline WorkerResult RunWorker(TThread& worker) {
    RunToEnd(worker);
    return ResultOf(worker);
}

// Several workers at once, as a library user may run them: all started,
// then each waited for on the main thread, which runs the queued calls of
// every one of them meanwhile.
inline std::vector<WorkerResult> RunSideBySide(const std::vector<TThread*>& workers) {
    for (TThread* w : workers)
        w->Start();
    std::vector<WorkerResult> results;
    for (TThread* w : workers) {
        w->WaitFor();
        results.push_back(ResultOf(*w));
    }
    return results;
}

} // namespace tessily::test
