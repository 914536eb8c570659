// SIGINT, SIGTERM and SIGHUP taken as a request to stop rather than as the
// end of the process, for the step that puts a run's target in place: it
// then either stops while the old target is still there, or has put the new
// one in place and ends as a success. Its exit tells which: killed by the
// signal, or 0. The commit is one moment, and whoever sent the signal learns
// on which side of it the step was.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace tessily::cli {

class TStopOnSignals {
public:
    // Blocks the signals in this thread, and so in every thread it starts,
    // and waits for them on a thread of its own.
    TStopOnSignals();
    // Lets the signals through again (one that came meanwhile was taken).
    ~TStopOnSignals();
    TStopOnSignals(const TStopOnSignals&) = delete;
    TStopOnSignals& operator=(const TStopOnSignals&) = delete;

    // The stop request to run the step under (run/cancel.h).
    const std::atomic<bool>* Flag() const { return &stop_; }
    // The first signal that came; 0 while none has.
    int Signal() const { return signal_.load(); }
    // Ends the process as that signal ends it by default, once the step has
    // stopped and cleaned up after itself.
    [[noreturn]] void EndAsKilled() const;

private:
    // The first signal is the request; the others change nothing.
    void Heed(int sig);
    void Watch();

    sigset_t set_;
    sigset_t old_;
    std::atomic<bool> stop_{false};
    std::atomic<int> signal_{0};
    std::atomic<bool> done_{false};
    // When the request came: set before signal_, read by the watcher alone.
    std::chrono::steady_clock::time_point since_;
    std::thread watcher_;
};

} // namespace tessily::cli
