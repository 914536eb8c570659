// A request to stop a running job, and where the job looks at it.
//
// The flag belongs to the worker (TThread::Cancel sets it); while the
// worker's body runs, the flag is its thread's, and ParallelFor lends it to
// the threads it starts. The machinery every phase passes through looks at
// it, so that no phase needs a check of its own: ParallelFor before it hands
// out a task, a progress share as it moves on, the output writer before each
// write and before a target goes in place, the line copier before each block
// of lines. Whichever sees it first stops the run through the failure path
// the run already has (a thrown TCancelled, or a write that fails), which
// removes the temporary files and leaves every target as it was.
#pragma once

#include <atomic>
#include <stdexcept>

namespace tessily {

// The failure of a run that was asked to stop, as TThread::FailMessage has it.
inline constexpr char kCancelledMessage[] = "Cancelled";

class TCancelled : public std::runtime_error {
public:
    TCancelled() : std::runtime_error(kCancelledMessage) {}
};

// The stop request of the job this thread works for; null outside a job.
const std::atomic<bool>* CancelFlag();
// The job this thread works for has been asked to stop.
bool CancelRequested();
// Throws TCancelled once the job this thread works for has been asked to stop.
void ThrowIfCancelled();

// While one lives, `flag` is this thread's stop request (null: none).
class TCancelScope {
public:
    explicit TCancelScope(const std::atomic<bool>* flag);
    ~TCancelScope();
    TCancelScope(const TCancelScope&) = delete;
    TCancelScope& operator=(const TCancelScope&) = delete;

private:
    const std::atomic<bool>* outer_;
};

} // namespace tessily
