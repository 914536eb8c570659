#include "workerthread.h"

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

std::atomic<std::thread::id>& MainId() {
    static std::atomic<std::thread::id> id{std::this_thread::get_id()};
    return id;
}

// Registers the loading thread as the main thread during static start-up.
const bool kMainIdSet = (MainId(), true);

} // namespace

void SetMainThread(std::thread::id id) {
    MainId().store(id);
}
bool IsMainThread() {
    return std::this_thread::get_id() == MainId().load();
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

TThread::~TThread() {
    WaitFor();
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

void TThread::Fail(const std::string& message) {
    failed_.store(true);
    std::lock_guard lock(failMutex_);
    if (!failMessage_.empty())
        failMessage_ += '\n';
    failMessage_ += message;
}

bool TThread::Failed() const {
    return failed_.load();
}

std::string TThread::FailMessage() const {
    std::lock_guard lock(failMutex_);
    return failMessage_;
}

} // namespace tessily
