/*
 * Follows a TThread through its life: idle after construction, running Execute on its own thread
 * after Start, joined by WaitFor. Probe's body sends calls to the main thread with Synchronize,
 * and Pump runs them there through CheckSynchronize until the worker ends. The tests tell apart
 * three outcomes: the terminated flag set, a plain return without it, and an exception.
 */
#include "workerthread.h"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace tessily;

namespace {

class Probe : public TThread {
public:
    enum class Mode { Normal, Throws, NoFlag } mode = Mode::Normal;
    std::vector<bool> ranOnMain;
    std::thread::id bodyThread;
    // Joins here, while Probe's members still exist; in the base destructor the running body would
    // use members already destroyed.
    ~Probe() override { WaitFor(); }

protected:
    void Execute() override {
        bodyThread = std::this_thread::get_id();
        for (int i = 0; i < 3; ++i)
            Synchronize([this] { ranOnMain.push_back(IsMainThread()); });
        if (mode == Mode::Throws)
            throw std::runtime_error("broken on purpose");
        if (mode == Mode::Normal)
            SetTerminated();
    }
};

void Pump(TThread& t) {
    // Both conditions are needed: a body that throws or returns without SetTerminated only ever
    // becomes finished.
    while (!t.Terminated() && !t.Finished()) {
        CheckSynchronize();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(WorkerThread, CreatedNotRunningThenSynchronousCallsOnMainThread) {
    Probe p;
    // Gives a thread wrongly started by the constructor time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(p.Finished());
    EXPECT_TRUE(p.ranOnMain.empty());
    p.Start();
    Pump(p);
    p.WaitFor();
    EXPECT_TRUE(p.Terminated());
    EXPECT_EQ(p.ranOnMain, (std::vector<bool>{true, true, true}));
    EXPECT_NE(p.bodyThread, std::this_thread::get_id());
    EXPECT_FALSE(p.Failed());
}

TEST(WorkerThread, EndsWithoutFlagOrWithExceptionAndTheWaitStillEnds) {
    struct {
        Probe::Mode mode;
        bool failed;
    } cases[] = {{Probe::Mode::Throws, true}, {Probe::Mode::NoFlag, false}};
    for (const auto& c : cases) {
        Probe p;
        p.mode = c.mode;
        p.Start();
        Pump(p);
        p.WaitFor();
        EXPECT_TRUE(p.Finished());
        EXPECT_FALSE(p.Terminated());
        EXPECT_EQ(p.Failed(), c.failed);
        if (c.failed) {
            EXPECT_EQ(p.FailMessage(), "broken on purpose");
        }
    }
}

TEST(WorkerThread, DestructionWhileAWorkerWaitsForTheMainThreadDoesNotDeadlock) {
    // Nobody pumps: the destructor must run the queued calls while joining.
    auto p = std::make_unique<Probe>();
    p->Start();
    // May come before the worker has queued its first call, so the join must also serve calls that
    // arrive while it waits. A deadlock would show as a hang.
    p.reset();
    SUCCEED();
}

// The WaitFor in Probe's destructor must return at once when there is no thread to join.
TEST(WorkerThread, NeverStartedDestroysCleanly) {
    Probe p;
    EXPECT_FALSE(p.Terminated());
}

} // namespace
