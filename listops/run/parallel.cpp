#include "run/parallel.h"

#include "run/cancel.h"
#include "run/progress.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tessily {

namespace {
thread_local TProgress* t_counted = nullptr;
thread_local TProgressShare* t_share = nullptr;
} // namespace

TCountTasks::TCountTasks(TProgress* progress) : outer_(t_counted), outerShare_(t_share) {
    t_counted = progress;
    // An outer share belongs to the outer counter; left in force, it would take the tasks meant
    // for `progress`.
    t_share = nullptr;
}

TCountTasks::~TCountTasks() {
    t_counted = outer_;
    t_share = outerShare_;
}

TProgressShare::TProgressShare(uint64_t units)
    : progress_(t_counted), outer_(t_share), units_(units) {
    if (progress_ != nullptr)
        start_ = progress_->done.load(std::memory_order_relaxed);
    t_share = this;
}

TProgressShare::~TProgressShare() {
    t_share = outer_;
    if (progress_ != nullptr)
        progress_->Reach(start_ + units_);
}

void TProgressShare::At(uint64_t part, uint64_t whole) {
    // A step that knows its place is one that goes on for long by itself.
    ThrowIfCancelled();
    // `whole` is 0 when tasks finish that nobody planned; the figure then waits for the share's
    // end.
    if (progress_ == nullptr || whole == 0)
        return;
    part = std::min(part, whole);
    // In floating point: units and parts may both be byte counts.
    const double share =
        static_cast<double>(units_) * static_cast<double>(part) / static_cast<double>(whole);
    // With 1000 units from 500, part 2 of 4 reaches 1000. If 4 more tasks are then planned, the
    // third gives 3 of 8, or 875, and Reach leaves the figure at 1000.
    progress_->Reach(start_ + std::min(units_, static_cast<uint64_t>(share)));
}

void TProgressShare::TaskDone() {
    const uint64_t finished = finished_.fetch_add(1, std::memory_order_relaxed) + 1;
    At(finished, planned_.load(std::memory_order_relaxed));
}

void PlanTasks(uint64_t tasks) {
    if (t_share != nullptr)
        t_share->planned_.fetch_add(tasks, std::memory_order_relaxed);
    else if (t_counted != nullptr)
        t_counted->total.fetch_add(tasks, std::memory_order_relaxed);
}

TProgress* CountedTasks() {
    return t_counted;
}

// A helper thread starts with both thread-local pointers null, so the caller's are copied here;
// what they point to has to outlive the tasks.
TShareCounter::TShareCounter() : counted_(t_counted), share_(t_share) {}

void TShareCounter::TaskDone() const {
    if (share_ != nullptr)
        share_->TaskDone();
    else if (counted_ != nullptr)
        counted_->done.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The pool in force on this thread, and whether this is a pool's thread.
thread_local TThreadPool* t_pool = nullptr;
thread_local bool t_inPool = false;

} // namespace

struct TThreadPool::State {
    std::mutex m;
    std::condition_variable work, idle;
    std::vector<std::thread> threads;
    const std::function<void(unsigned)>* body = nullptr;
    uint64_t generation = 0;
    unsigned wanted = 0;  // helpers the current call asked for and got
    unsigned taken = 0;   // slots handed out
    unsigned running = 0; // helpers of the current call not yet back
    bool stop = false;
};

TThreadPool::TThreadPool() : state_(new State), outer_(t_pool) {
    t_pool = this;
}

TThreadPool::~TThreadPool() {
    t_pool = outer_;
    {
        std::lock_guard lock(state_->m);
        state_->stop = true;
    }
    state_->work.notify_all();
    for (std::thread& t : state_->threads)
        t.join();
    delete state_;
}

void TThreadPool::Serve(uint64_t seen) {
    t_inPool = true;
    State& s = *state_;
    std::unique_lock lock(s.m);
    for (;;) {
        s.work.wait(lock, [&] { return s.stop || s.generation != seen; });
        if (s.stop)
            return;
        seen = s.generation;
        if (s.taken >= s.wanted)
            continue;
        const unsigned slot = ++s.taken;
        const std::function<void(unsigned)>& body = *s.body;
        lock.unlock();
        body(slot);
        lock.lock();
        if (--s.running == 0)
            s.idle.notify_all();
    }
}

void TThreadPool::Run(unsigned helpers, const std::function<void(unsigned)>& body) {
    State& s = *state_;
    {
        std::lock_guard lock(s.m);
        while (s.threads.size() < helpers) {
            try {
                // Started before the call's generation is set: it takes part.
                s.threads.emplace_back([this, seen = s.generation] { Serve(seen); });
            } catch (const std::system_error&) {
                break; // fewer threads than asked (address space, thread limit)
            }
        }
        s.body = &body;
        s.wanted = std::min<unsigned>(helpers, static_cast<unsigned>(s.threads.size()));
        s.taken = 0;
        s.running = s.wanted;
        ++s.generation;
    }
    s.work.notify_all();
    busy_ = true;
    body(0);
    busy_ = false;
    std::unique_lock lock(s.m);
    s.idle.wait(lock, [&] { return s.running == 0; });
    s.body = nullptr;
}

unsigned ThreadCount(unsigned requested) {
    if (requested > 0)
        return requested;
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

void ParallelFor(size_t tasks, unsigned threads,
                 const std::function<void(size_t, unsigned)>& task) {
    if (tasks == 0)
        return;
    threads = static_cast<unsigned>(std::min<size_t>(ThreadCount(threads), tasks));
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr error;
    std::mutex errorMutex;
    const TShareCounter counted;                          // the helpers count into the caller's
    const std::atomic<bool>* const cancel = CancelFlag(); // and stop with it
    auto body = [&](unsigned slot) {
        const TCancelScope cancelling(cancel);
        for (;;) {
            if (stop.load(std::memory_order_relaxed))
                return;
            if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
                std::lock_guard lock(errorMutex);
                if (!error)
                    error = std::make_exception_ptr(TCancelled());
                stop.store(true, std::memory_order_relaxed);
                return;
            }
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= tasks)
                return;
            try {
                task(i, slot);
                counted.TaskDone();
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error)
                    error = std::current_exception();
                stop.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };
    if (t_pool != nullptr && !t_inPool && !t_pool->Busy() && threads > 1) {
        t_pool->Run(threads - 1, body);
    } else {
        std::vector<std::thread> helpers;
        helpers.reserve(threads - 1);
        for (unsigned slot = 1; slot < threads; ++slot) {
            try {
                helpers.emplace_back(body, slot);
            } catch (const std::system_error&) {
                break; // fewer threads than asked (address space, thread limit)
            }
        }
        body(0);
        for (auto& t : helpers)
            t.join();
    }
    if (error)
        std::rethrow_exception(error);
}

} // namespace tessily
