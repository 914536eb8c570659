// Runs a worker to its end the way the window and the command line do: on
// its own thread, with the main thread polling the completion flag and
// running the worker's queued main-thread calls meanwhile.
#pragma once

#include "run/workerthread.h"

#include <string>

namespace tessily::test {

struct WorkerResult {
    bool failed = false;
    std::string message;
    std::string warning;
};

inline WorkerResult RunWorker(TThread& worker) {
    RunToEnd(worker);
    return {worker.Failed(), worker.FailMessage(), worker.WarnMessage()};
}

} // namespace tessily::test
