// How far a long job has got, for a progress display: written by the job's
// threads, read by any other thread while the job runs. Counted in whatever
// the job moves through: tasks of a phase, or bytes of its sources.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessily {

struct TProgress {
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0}; // 0 while not known

    void Reset(uint64_t newTotal = 0) {
        done.store(0, std::memory_order_relaxed);
        total.store(newTotal, std::memory_order_relaxed);
    }
    // 0 to 1, or -1 while nothing is known.
    double Fraction() const {
        const uint64_t t = total.load(std::memory_order_relaxed);
        if (t == 0)
            return -1;
        const uint64_t d = done.load(std::memory_order_relaxed);
        return d >= t ? 1.0 : static_cast<double>(d) / static_cast<double>(t);
    }
};

// While one lives, the ParallelFor calls made on its thread count each
// finished task into `progress` (see PlanTasks for the total).
class TCountTasks {
public:
    explicit TCountTasks(TProgress* progress);
    ~TCountTasks();
    TCountTasks(const TCountTasks&) = delete;
    TCountTasks& operator=(const TCountTasks&) = delete;

private:
    TProgress* outer_;
};

// The tasks this thread's phase is about to run, added to the total of
// the TCountTasks in force (nothing without one). A phase plans all of its
// tasks up front, so its share done never goes back.
void PlanTasks(uint64_t tasks);

// The counter ParallelFor calls on this thread count into, or null.
TProgress* CountedTasks();

} // namespace tessily
