#include "run/parallel.h"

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
} // namespace

TCountTasks::TCountTasks(TProgress* progress) : outer_(t_counted) {
    t_counted = progress;
}

TCountTasks::~TCountTasks() {
    t_counted = outer_;
}

void PlanTasks(uint64_t tasks) {
    if (t_counted != nullptr)
        t_counted->total.fetch_add(tasks, std::memory_order_relaxed);
}

TProgress* CountedTasks() {
    return t_counted;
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
    TProgress* const counted = t_counted; // the helpers count into the caller's
    auto body = [&](unsigned slot) {
        for (;;) {
            if (stop.load(std::memory_order_relaxed))
                return;
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= tasks)
                return;
            try {
                task(i, slot);
                if (counted != nullptr)
                    counted->done.fetch_add(1, std::memory_order_relaxed);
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
