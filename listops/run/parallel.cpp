/*
 * Runs a phase's tasks on several threads and turns the finished ones into a progress figure. Two
 * thread-local pointers hold the counter and the share in force; TCountTasks and TProgressShare
 * set them and later put the former values back, so these objects must end in reverse order on the
 * thread that made them. ParallelFor counts only finished tasks, so PlanTasks has to be called
 * beforehand for the total.
 */
#include "run/parallel.h"

#include "run/cancel.h"
#include "run/progress.h"

#include <algorithm>
#include <atomic>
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
            // Looked at before an index is taken, so a stop request seen after the last task still
            // ends the call with TCancelled, unless a task's exception came first.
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
    std::vector<std::thread> helpers;
    // `threads` is at least 1 here, as neither `tasks` nor ThreadCount's result is 0, so the
    // subtraction cannot wrap.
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
    if (error)
        std::rethrow_exception(error);
}

} // namespace tessily
