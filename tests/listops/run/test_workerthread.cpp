#include "run/workerthread.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using namespace tessily;

namespace {

class Probe : public TThread {
public:
    enum class Mode { Normal, Throws, NoFlag } mode = Mode::Normal;
    std::vector<bool> ranOnMain;
    std::thread::id bodyThread;

protected:
    void Execute() override {
        bodyThread = std::this_thread::get_id();
        for (int i = 0; i < 3; ++i)
            Synchronize([this] { ranOnMain.push_back(IsMainThread()); });
        if (mode == Mode::Throws)
            throw std::runtime_error("broken on purpose");
        if (mode == Mode::NoFlag)
            return;
        Warn("a note for the user");
        SetTerminated();
    }
};

// A worker class exists only inside the TWorker that joins its thread.
static_assert(std::is_abstract_v<Probe>);
static_assert(!std::is_abstract_v<TWorker<Probe>>);

TEST(WorkerThread, CreatedNotRunningThenRunToEndWithCallsOnTheMainThread) {
    TWorker<Probe> p;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(p.Finished());
    EXPECT_TRUE(p.ranOnMain.empty());

    int pumped = 0;
    std::vector<bool> pumpOnMain;
    TRunPace pace;
    pace.pump = [&] {
        ++pumped;
        pumpOnMain.push_back(IsMainThread());
    };
    RunToEnd(p, pace);

    EXPECT_TRUE(p.Terminated());
    EXPECT_TRUE(p.Finished());
    EXPECT_EQ(p.ranOnMain, (std::vector<bool>{true, true, true}));
    EXPECT_NE(p.bodyThread, std::this_thread::get_id());
    EXPECT_FALSE(p.Failed());
    EXPECT_EQ(p.WarnMessage(), "a note for the user");
    // The worker waited in Synchronize until the loop looked, so it looked.
    EXPECT_GE(pumped, 1);
    EXPECT_EQ(pumpOnMain, std::vector<bool>(pumpOnMain.size(), true));
}

TEST(WorkerThread, EndsWithoutFlagOrWithExceptionAndTheWaitStillEnds) {
    struct {
        Probe::Mode mode;
        bool failed;
    } cases[] = {{Probe::Mode::Throws, true}, {Probe::Mode::NoFlag, false}};
    for (const auto& c : cases) {
        TWorker<Probe> p;
        p.mode = c.mode;
        RunToEnd(p);
        EXPECT_TRUE(p.Finished());
        EXPECT_FALSE(p.Terminated());
        EXPECT_EQ(p.Failed(), c.failed);
        EXPECT_EQ(p.FailMessage(), c.failed ? "broken on purpose" : "");
        EXPECT_EQ(p.WarnMessage(), "");
    }
}

// Records, when it is destroyed, whether the worker's body had returned.
struct Witness {
    const std::atomic<bool>* bodyDone;
    bool* doneWhenDestroyed;
    ~Witness() { *doneWhenDestroyed = bodyDone->load(); }
};

// Fields, and no destructor of its own. Its body is still running when its
// owner destroys it, and uses its fields after that.
class Busy : public TThread {
public:
    Busy(std::atomic<bool>& bodyDone, bool& doneWhenDestroyed, int& callsRun)
        : witness{&bodyDone, &doneWhenDestroyed}, callsRun_(callsRun), bodyDone_(bodyDone) {}

    std::vector<std::string> lines;
    std::string last;
    Witness witness;

protected:
    void Execute() override {
        // Only a main thread that waits for this worker runs the call: here
        // that is the destructor, which is therefore under way when the
        // body carries on.
        Synchronize([this] { ++callsRun_; });
        for (int i = 0; i < 1000; ++i)
            lines.push_back("line " + std::to_string(i));
        last = lines.back();
        bodyDone_.store(true);
        SetTerminated();
    }

private:
    int& callsRun_;
    std::atomic<bool>& bodyDone_;
};

TEST(WorkerThread, DestroyedWhileRunningJoinsBeforeItsFieldsGo) {
    std::atomic<bool> bodyDone{false};
    bool doneWhenDestroyed = false;
    int callsRun = 0;
    std::unique_ptr<Busy> worker = NewWorker<Busy>(bodyDone, doneWhenDestroyed, callsRun);
    worker->Start();
    // Nobody pumps: the destructor runs the queued call while it joins.
    worker.reset();
    EXPECT_EQ(callsRun, 1);
    EXPECT_TRUE(bodyDone.load());
    EXPECT_TRUE(doneWhenDestroyed);
}

// Sleeps as long as it is told, then ends.
class Sleeper : public TThread {
public:
    std::chrono::milliseconds nap{0};

protected:
    void Execute() override {
        std::this_thread::sleep_for(nap);
        SetTerminated();
    }
};

TEST(WorkerThread, SecondsAreTheRunsOwnTimeNotTheTimeBeforeItsCallerLooked) {
    TWorker<Sleeper> p;
    EXPECT_EQ(p.Seconds(), 0);
    p.nap = std::chrono::milliseconds(30);
    p.Start();
    while (!p.Finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The caller looks much later than the run ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    p.WaitFor();
    EXPECT_GE(p.Seconds(), 0.03);
    EXPECT_LT(p.Seconds(), 0.6);
}

TEST(WorkerThread, NeverStartedDestroysCleanly) {
    auto p = NewWorker<Probe>();
    EXPECT_FALSE(p->Terminated());
    EXPECT_FALSE(p->Finished());
}

} // namespace
