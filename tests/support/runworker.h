// Runs a worker to its end the way the window and the command line do: on
// its own thread, with the main thread polling the completion flag and
// running the worker's queued main-thread calls meanwhile.
#pragma once

#include "workerthread.h"

#include <chrono>
#include <string>
#include <thread>

namespace tessily::test {

struct WorkerResult {
    bool failed = false;
    std::string message;
};

inline WorkerResult RunWorker(TThread& worker) {
    worker.Start();
    while (!worker.Terminated() && !worker.Finished()) {
        if (!CheckSynchronize())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.WaitFor();
    return {worker.Failed(), worker.FailMessage()};
}

} // namespace tessily::test
