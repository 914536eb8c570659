// How far a long job has got, for a progress display: written by the job's
// threads, read by any other thread while the job runs. Counted in whatever
// the job moves through: tasks of a phase, or bytes of its sources.
//
// A figure that a display shows must only move forward: a phase made of
// several steps (a count, then a pass; a pass, then partitions one after
// another) plans its whole size up front and gives each step a share of
// it (TProgressShare), instead of adding each step's tasks to the total
// as the step comes, which turns the figure back each time.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessily {

class TProgressShare;

struct TProgress {
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0}; // 0 while not known

    // The total goes to "not known" first, so that a reader never takes
    // the new count against the old total, or the old count against the new
    // one (see Snapshot).
    void Reset(uint64_t newTotal = 0) {
        total.store(0);
        done.store(0);
        total.store(newTotal);
    }
    // A count and a total that belong together; false while nothing is
    // known, or while a Reset is under way.
    bool Snapshot(uint64_t& d, uint64_t& t) const {
        t = total.load();
        d = done.load();
        return t != 0 && total.load() == t;
    }
    // 0 to 1, or -1 while nothing is known.
    double Fraction() const {
        uint64_t d = 0, t = 0;
        if (!Snapshot(d, t))
            return -1;
        return d >= t ? 1.0 : static_cast<double>(d) / static_cast<double>(t);
    }
    // 0 to 100, rounded down, or -1 while nothing is known.
    int Percent() const {
        const double f = Fraction();
        return f < 0 ? -1 : static_cast<int>(f * 100);
    }
    // Moves `done` up to `to`; never back.
    void Reach(uint64_t to) {
        uint64_t d = done.load(std::memory_order_relaxed);
        while (d < to && !done.compare_exchange_weak(d, to, std::memory_order_relaxed)) {
        }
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
    TProgressShare* outerShare_;
};

// The next `units` of the figure of the TCountTasks in force on this
// thread (nothing without one), from where the figure stands. The tasks
// planned while it lives share those units out: each finished task moves
// the figure on by its part, never beyond the share; tasks planned late
// hold the figure where it is until the share's tasks catch up with it,
// rather than turning it back. Its end brings the figure to the share's
// end, whatever ran.
class TProgressShare {
public:
    explicit TProgressShare(uint64_t units);
    ~TProgressShare();
    TProgressShare(const TProgressShare&) = delete;
    TProgressShare& operator=(const TProgressShare&) = delete;

    // `part` of `whole` of the share is done (a step that knows its place,
    // such as a byte offset, rather than counting tasks). Throws TCancelled
    // once the job has been asked to stop (run/cancel.h).
    void At(uint64_t part, uint64_t whole);

private:
    friend void PlanTasks(uint64_t);
    friend class TShareCounter;
    void TaskDone();

    TProgress* progress_;
    TProgressShare* outer_;
    uint64_t start_ = 0;
    uint64_t units_;
    std::atomic<uint64_t> planned_{0};
    std::atomic<uint64_t> finished_{0};
};

// The tasks this thread's phase is about to run, added to the total of
// the TCountTasks in force (nothing without one), or to the share in force.
// A phase that plans all of its tasks up front never has its share done go
// back.
void PlanTasks(uint64_t tasks);

// The counter ParallelFor calls on this thread count into, or null.
TProgress* CountedTasks();

// Counts one finished task where ParallelFor's caller counts them: the share
// in force on the caller's thread, or its counter. Taken on the caller's
// thread, used on any.
class TShareCounter {
public:
    TShareCounter();
    void TaskDone() const;

private:
    TProgress* counted_;
    TProgressShare* share_;
};

} // namespace tessily
