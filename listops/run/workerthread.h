// The base of every worker: a thread object that is created not
// running, started explicitly, signals completion through a flag the window
// polls, can run a call on the main thread and wait for it, and joins its
// thread before any part of the worker goes.
//
// A worker class derives from TThread and supplies Execute; it is created
// as a TWorker of itself (TWorker<TMergeThread>, or NewWorker<...>()). The
// TWorker is the outermost object, so its destructor joins the thread while
// every field of every class in between is still there: no worker class
// needs a destructor of its own for that. A worker class cannot be created
// any other way (it stays abstract), so the join cannot be forgotten.
//
// Calls queued with Synchronize run when the main thread calls
// CheckSynchronize (RunToEnd does).
//
// Cancel asks a running worker to stop: the shared machinery of its phases
// sees the request (see run/cancel.h) and the run ends as failed, with
// Cancelled() telling why, its targets as they were.
#pragma once

#include "run/progress.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tessily {

class TThread {
public:
    TThread() = default;
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Start();

    // The completion flag: set by the worker as its last step.
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
    // The thread body has returned, whether or not it set the flag (an
    // exception escaping Execute ends the thread without it).
    bool Finished() const { return finished_.load(std::memory_order_acquire); }

    // Waits for the thread's end, running queued main-thread calls meanwhile
    // when called on the main thread, so a worker blocked in Synchronize
    // cannot deadlock its own destruction.
    void WaitFor();

    // What went wrong, one line per fault; empty after a clean run. Read it
    // once the thread has finished.
    bool Failed() const;
    std::string FailMessage() const;

    // Asks the run to stop; from any thread, at any time, any number of
    // times. A run that has already put its targets in place ends as it
    // would have.
    void Cancel() { cancel_.store(true, std::memory_order_relaxed); }
    bool CancelAsked() const { return cancel_.load(std::memory_order_relaxed); }
    // The run was asked to stop and stopped without its result: it failed,
    // and FailMessage says "Cancelled".
    bool Cancelled() const { return Failed() && CancelAsked(); }

    // What the user should know about a run that did its job all the same
    // (characters that became "?"); empty when there is nothing to say.
    std::string WarnMessage() const;

    // How long the run took on its own thread, from the start of Execute to
    // its end, in seconds: the job's time, whatever kept its caller from
    // looking at it meanwhile. Read it once the thread has finished.
    double Seconds() const { return seconds_; }

    // How far the run has got (the phase's tasks, or the bytes of the
    // sources), for whoever shows it; read from any thread.
    TProgress progress;

protected:
    virtual void Execute() = 0;
    void SetTerminated() { terminated_.store(true, std::memory_order_release); }
    void Synchronize(const std::function<void()>& call);
    void Fail(const std::string& message);
    void Warn(const std::string& message);

private:
    template <class W> friend class TWorker;
    // Only TWorker implements this, which keeps every worker class abstract
    // until it is wrapped in the TWorker that joins its thread.
    virtual void OwnedByTWorker() = 0;

    void Run();

    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> cancel_{false};
    // Written before `finished_`, read after it.
    double seconds_ = 0;
    mutable std::mutex messageMutex_;
    std::string failMessage_;
    std::string warnMessage_;
};

// A worker of class W as it is created and destroyed: the thread is joined
// in this, the outermost destructor, before W's fields (and those of any
// class between W and TThread) are destroyed.
template <class W> class TWorker final : public W {
public:
    template <class... Args> explicit TWorker(Args&&... args) : W(std::forward<Args>(args)...) {}
    ~TWorker() override { this->WaitFor(); }

private:
    void OwnedByTWorker() final {}
};

template <class W, class... Args> std::unique_ptr<W> NewWorker(Args&&... args) {
    return std::make_unique<TWorker<W>>(std::forward<Args>(args)...);
}

// Runs every queued main-thread call; returns whether any ran. Must be
// called on the main thread.
bool CheckSynchronize();

// How RunToEnd waits on the main thread.
struct TRunPace {
    // Before the first look at the worker: most runs on small lists are
    // over by then, and the window is spared a first repaint.
    std::chrono::milliseconds firstWait{0};
    // Between two looks.
    std::chrono::milliseconds step{2};
    // Further main-thread work at each look (the window processes its
    // events here, so it stays painted and refuses to close).
    std::function<void()> pump;
};

// Starts the worker and waits, on the main thread, until it has set its
// completion flag or its thread has ended, running its main-thread calls
// meanwhile; then joins it, so its failure record is complete.
void RunToEnd(TThread& worker, const TRunPace& pace = {});

// The thread that first used this module (the program's main thread).
bool IsMainThread();

// A write to a file beyond RLIMIT_FSIZE should fail with EFBIG and be
// reported, not kill the process with SIGXFSZ.
void IgnoreFileSizeSignal();

} // namespace tessily
