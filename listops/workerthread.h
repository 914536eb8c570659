// The base of the three workers: a thread object that is created not
// running, started explicitly, signals completion through a flag the window
// polls, can run a call on the main thread and wait for it, and joins its
// thread when destroyed.
//
// Calls queued with Synchronize run when the main thread calls
// CheckSynchronize (the window's and the command line's wait loops do).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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

protected:
    virtual void Execute() = 0;
    void SetTerminated() { terminated_.store(true, std::memory_order_release); }
    void Synchronize(const std::function<void()>& call);
    void Fail(const std::string& message);

private:
    void Run();

    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> failed_{false};
    mutable std::mutex failMutex_;
    std::string failMessage_;
};

// Runs every queued main-thread call; returns whether any ran. Must be
// called on the main thread.
bool CheckSynchronize();

// The thread that counts as the main thread: the one that first used this
// module, unless a program says otherwise before starting any worker.
void SetMainThread(std::thread::id id);
bool IsMainThread();

// A write to a file beyond RLIMIT_FSIZE should fail with EFBIG and be
// reported, not kill the process with SIGXFSZ.
void IgnoreFileSizeSignal();

} // namespace tessily
