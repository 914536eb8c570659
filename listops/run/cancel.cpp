/*
 * Holds one stop flag pointer per thread, set and put back by TCancelScope and read by the checks.
 */
#include "run/cancel.h"

namespace tessily {

namespace {
thread_local const std::atomic<bool>* t_cancel = nullptr;
} // namespace

const std::atomic<bool>* CancelFlag() {
    return t_cancel;
}

bool CancelRequested() {
    return t_cancel != nullptr && t_cancel->load(std::memory_order_relaxed);
}

void ThrowIfCancelled() {
    if (CancelRequested())
        throw TCancelled();
}

// Keeping the previous flag lets scopes nest, the innermost one counting.
TCancelScope::TCancelScope(const std::atomic<bool>* flag) : outer_(t_cancel) {
    t_cancel = flag;
}

TCancelScope::~TCancelScope() {
    t_cancel = outer_;
}

} // namespace tessily
