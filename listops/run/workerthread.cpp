#include "run/workerthread.h"

#include "run/cancel.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <new>
#include <system_error>

namespace tessily {

namespace {

struct SyncCall {
    const std::function<void()>* call;
    bool done = false;
};

struct SyncQueue {
    std::mutex mutex;
    std::condition_variable doneCv;
    std::deque<SyncCall*> pending;
};

SyncQueue& Queue() {
    static SyncQueue q;
    return q;
}

std::thread::id MainId() {
    static const std::thread::id id = std::this_thread::get_id();
    return id;
}

// Registers the loading thread as the main thread during static start-up.
const bool kMainIdSet = (MainId(), true);

} // namespace

bool IsMainThread() {
    return std::this_thread::get_id() == MainId();
}

void IgnoreFileSizeSignal() {
    std::signal(SIGXFSZ, SIG_IGN);
}

bool CheckSynchronize() {
    SyncQueue& q = Queue();
    bool any = false;
    for (;;) {
        SyncCall* c;
        {
            std::lock_guard lock(q.mutex);
            if (q.pending.empty())
                break;
            c = q.pending.front();
            q.pending.pop_front();
        }
        // The worker waits for this call, so exceptions must not escape to a
        // caller that knows nothing about it; a failed report is dropped.
        try {
            (*c->call)();
        } catch (...) {
        }
        {
            std::lock_guard lock(q.mutex);
            c->done = true;
        }
        q.doneCv.notify_all();
        any = true;
    }
    return any;
}

// TWorker has joined by now; this only keeps a std::thread from being
// destroyed joinable should that ever change.
TThread::~TThread() {
    if (thread_.joinable())
        thread_.join();
}

void RunToEnd(TThread& worker, const TRunPace& pace) {
    worker.Start();
    if (pace.firstWait.count() > 0)
        std::this_thread::sleep_for(pace.firstWait);
    // A worker that died without setting its flag ends the wait as well.
    while (!worker.Terminated() && !worker.Finished()) {
        if (pace.pump) {
            std::this_thread::sleep_for(pace.step);
            pace.pump();
            CheckSynchronize();
        } else if (!CheckSynchronize()) {
            std::this_thread::sleep_for(pace.step);
        }
    }
    worker.WaitFor();
}

void TThread::Start() {
    if (thread_.joinable() || finished_.load())
        return;
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::exception& e) {
        // No thread (out of memory or threads): the run ends as failed at
        // once instead of leaving its caller waiting for a flag.
        Fail(std::string("Cannot start the worker: ") + e.what());
        finished_.store(true, std::memory_order_release);
    }
}

void TThread::Run() {
    const TCancelScope cancelling(&cancel_);
    const auto from = std::chrono::steady_clock::now();
    try {
        try {
            Execute();
        } catch (const std::bad_alloc&) {
            failed_.store(true);
            Fail("Out of memory");
        } catch (const std::exception& e) {
            failed_.store(true);
            Fail(e.what());
        }
    } catch (...) {
        // Even the message could not be recorded; the flag still tells.
        failed_.store(true);
    }
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    finished_.store(true, std::memory_order_release);
}

void TThread::WaitFor() {
    if (!thread_.joinable())
        return;
    if (IsMainThread()) {
        while (!Finished()) {
            if (!CheckSynchronize())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    thread_.join();
}

void TThread::Synchronize(const std::function<void()>& call) {
    if (IsMainThread()) {
        call();
        return;
    }
    SyncQueue& q = Queue();
    SyncCall c{&call};
    std::unique_lock lock(q.mutex);
    q.pending.push_back(&c);
    q.doneCv.wait(lock, [&] { return c.done; });
}

namespace {
void AddLine(std::string& to, const std::string& line) {
    if (!to.empty())
        to += '\n';
    to += line;
}
} // namespace

void TThread::Fail(const std::string& message) {
    failed_.store(true);
    std::lock_guard lock(messageMutex_);
    AddLine(failMessage_, message);
}

void TThread::Warn(const std::string& message) {
    std::lock_guard lock(messageMutex_);
    AddLine(warnMessage_, message);
}

bool TThread::Failed() const {
    return failed_.load();
}

std::string TThread::FailMessage() const {
    std::lock_guard lock(messageMutex_);
    return failMessage_;
}

std::string TThread::WarnMessage() const {
    std::lock_guard lock(messageMutex_);
    return warnMessage_;
}

} // namespace tessily
