// Pieces of an output gathered on every core and written strictly in
// order, whichever core gathered each: piece k waits for its turn.
//
// With ParallelFor, which starts its tasks in ascending order, the turns
// cannot deadlock: when a core waits for piece k's turn, every piece before
// k has been taken by a core that is running it, and the lowest piece not
// yet written always belongs to a core that can go on. A core that cannot
// go on (no buffer, a fault) abandons the turns, which releases every
// waiter.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tessily {

class TTurns {
public:
    // Waits for piece k's turn; false when the turns were abandoned.
    bool Wait(size_t k) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return next_ == k || abandoned_; });
        return !abandoned_;
    }
    // The turn passes to the next piece.
    void Done() {
        {
            std::lock_guard lock(m_);
            ++next_;
        }
        cv_.notify_all();
    }
    void Abandon() {
        {
            std::lock_guard lock(m_);
            abandoned_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    size_t next_ = 0;
    bool abandoned_ = false;
};

} // namespace tessily
