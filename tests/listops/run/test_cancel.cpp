// A job asked to stop: whatever phase it is in, it ends as failed and
// cancelled, its targets as they were and no temporary file left; asked too
// late, after its targets are in place, it ends as it would have.
#include "algebra/worker.h"
#include "copy/merge.h"
#include "copy/split.h"
#include "dedup/worker.h"
#include "run/cancel.h"
#include "run/outputfile.h"
#include "run/parallel.h"
#include "tempdir.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tessily;
using tessily::test::ReadFile;
using tessily::test::TempDir;
using tessily::test::WriteFile;

namespace {

const std::string kOldTarget = "old target\r\n";
const std::string kOldRemoved = "old removed\r\n";

// Some thousands of lines, each URL several times over, so that every phase
// has tasks to hand out.
std::string Source() {
    std::string text;
    for (int i = 0; i < 6000; ++i)
        text +=
            "http://h" + std::to_string(i % 97) + ".example/p" + std::to_string(i % 1500) + "\r\n";
    return text;
}

// A job as the front ends run it: its worker, made for the files of `dir`,
// and the hook its phase reports go through (none for the copying jobs).
struct Job {
    const char* name;
    std::function<std::unique_ptr<TThread>(const TempDir&)> make;
    std::function<void(TThread&, std::function<void(int32_t)>)> onPhase;
};

template <class W> W& As(TThread& t) {
    return static_cast<W&>(t);
}

void DedupPhases(TThread& t, std::function<void(int32_t)> f) {
    As<TRemDupThread>(t).onstatus = std::move(f);
}

void AlgebraPhases(TThread& t, std::function<void(int32_t)> f) {
    As<TAlgebraThread>(t).onstatus = std::move(f);
}

std::unique_ptr<TThread> Dedup(const TempDir& dir, bool keepOrder, uint64_t memoryCap) {
    auto w = NewWorker<TRemDupThread>();
    w->options.src = dir / "s.txt";
    w->options.dst = dir / "d.txt";
    w->options.keepOrder = keepOrder;
    if (keepOrder)
        w->options.removed = dir / "r.txt";
    w->options.memoryCap = memoryCap;
    w->options.tempDir = dir / "tmp";
    w->options.threads = 2;
    return w;
}

std::unique_ptr<TThread> SetOp(const TempDir& dir) {
    auto w = NewWorker<TSetOpThread>();
    w->options.op = TSetOp::kSubtract;
    w->options.src = dir / "s.txt";
    w->options.lists = {dir / "l.txt"};
    w->options.dst = dir / "d.txt";
    w->options.removed = dir / "r.txt";
    w->options.tempDir = dir / "tmp";
    w->options.threads = 2;
    return w;
}

std::unique_ptr<TThread> Count(const TempDir& dir) {
    auto w = NewWorker<TKeyCountThread>();
    w->options.key.kind = TKeyKind::kHost;
    w->options.sources = {dir / "s.txt", dir / "l.txt"};
    w->options.dst = dir / "d.txt";
    w->options.tempDir = dir / "tmp";
    w->options.threads = 2;
    return w;
}

const std::vector<Job>& Jobs() {
    static const std::vector<Job> jobs = {
        {"dedup in memory", [](const TempDir& d) { return Dedup(d, false, 0); }, DedupPhases},
        {"dedup in source order with the removed lines",
         [](const TempDir& d) { return Dedup(d, true, 0); }, DedupPhases},
        {"dedup through temporary partitions",
         [](const TempDir& d) { return Dedup(d, false, 16 << 10); }, DedupPhases},
        {"dedup in source order through temporary partitions",
         [](const TempDir& d) { return Dedup(d, true, 16 << 10); }, DedupPhases},
        {"subtract", SetOp, AlgebraPhases},
        {"count by host", Count, AlgebraPhases},
        {"merge",
         [](const TempDir& d) -> std::unique_ptr<TThread> {
             auto w = NewWorker<TMergeThread>();
             w->options.sources = {d / "s.txt", d / "l.txt"};
             w->options.dst = d / "d.txt";
             return w;
         },
         nullptr},
        {"split",
         [](const TempDir& d) -> std::unique_ptr<TThread> {
             auto w = NewWorker<TSplitThread>();
             w->options.src = d / "s.txt";
             w->options.lines = 1000;
             return w;
         },
         nullptr},
    };
    return jobs;
}

struct Folder {
    TempDir dir;
    std::vector<std::string> before;
    Folder() {
        WriteFile(dir / "s.txt", Source());
        WriteFile(dir / "l.txt", "http://h3.example/p3\r\nhttp://h5.example/p5\r\n");
        WriteFile(dir / "d.txt", kOldTarget);
        WriteFile(dir / "r.txt", kOldRemoved);
        ::mkdir((dir / "tmp").c_str(), 0700);
        before = dir.List();
    }
    // Nothing written, nothing left behind.
    void ExpectUntouched() const {
        EXPECT_EQ(dir.List(), before);
        EXPECT_EQ(TempDir::ListOf(dir / "tmp"), std::vector<std::string>{});
        EXPECT_EQ(ReadFile(dir / "d.txt"), kOldTarget);
        EXPECT_EQ(ReadFile(dir / "r.txt"), kOldRemoved);
    }
};

// The phases a job reports when it runs to its end.
std::vector<int32_t> PhasesOf(const Job& job) {
    Folder f;
    std::unique_ptr<TThread> w = job.make(f.dir);
    std::vector<int32_t> seen;
    job.onPhase(*w, [&](int32_t code) { seen.push_back(code); });
    RunToEnd(*w);
    EXPECT_FALSE(w->Failed()) << w->FailMessage();
    return seen;
}

// The first line says it; merge and split add what they did not write.
void ExpectCancelled(const TThread& w) {
    EXPECT_TRUE(w.Failed());
    EXPECT_TRUE(w.Cancelled());
    const std::string message = w.FailMessage();
    EXPECT_EQ(message.substr(0, message.find('\n')), kCancelledMessage) << message;
}

} // namespace

// Asked while a phase begins: the phase's own machinery sees it.
TEST(Cancel, InEveryPhaseTheRunFailsAndLeavesTheTargetsAsTheyWere) {
    for (const Job& job : Jobs()) {
        if (!job.onPhase)
            continue;
        const std::vector<int32_t> phases = PhasesOf(job);
        ASSERT_GE(phases.size(), 3u) << job.name;
        // The last phase is the end ("Done"), after the targets went in place.
        for (size_t i = 0; i + 1 < phases.size(); ++i) {
            SCOPED_TRACE(std::string(job.name) + ", phase " + std::to_string(phases[i]));
            Folder f;
            std::unique_ptr<TThread> w = job.make(f.dir);
            TThread* raw = w.get();
            int32_t at = phases[i];
            bool asked = false;
            job.onPhase(*w, [&](int32_t code) {
                if (code == at && !asked) {
                    asked = true;
                    raw->Cancel();
                }
            });
            RunToEnd(*w);
            EXPECT_TRUE(asked);
            ExpectCancelled(*w);
            f.ExpectUntouched();
        }
    }
}

// Merge and split have no phases: a stop asked before they start is seen
// by the line copier before the first block.
TEST(Cancel, AskedBeforeTheStartEveryJobFailsWithNothingWritten) {
    for (const Job& job : Jobs()) {
        SCOPED_TRACE(job.name);
        Folder f;
        std::unique_ptr<TThread> w = job.make(f.dir);
        w->Cancel();
        RunToEnd(*w);
        ExpectCancelled(*w);
        f.ExpectUntouched();
    }
}

TEST(Cancel, AskedOnceTheTargetIsInPlaceTheRunSucceeds) {
    for (const Job& job : Jobs()) {
        if (!job.onPhase)
            continue;
        SCOPED_TRACE(job.name);
        Folder f;
        std::unique_ptr<TThread> w = job.make(f.dir);
        TThread* raw = w.get();
        std::vector<int32_t> seen;
        job.onPhase(*w, [&](int32_t code) { seen.push_back(code); });
        RunToEnd(*w);
        Folder again;
        std::unique_ptr<TThread> late = job.make(again.dir);
        raw = late.get();
        const int32_t done = seen.back();
        job.onPhase(*late, [&](int32_t code) {
            if (code == done)
                raw->Cancel();
        });
        RunToEnd(*late);
        EXPECT_FALSE(late->Failed()) << late->FailMessage();
        EXPECT_FALSE(late->Cancelled());
        EXPECT_EQ(ReadFile(again.dir / "d.txt"), ReadFile(f.dir / "d.txt"));
        EXPECT_NE(ReadFile(again.dir / "d.txt"), kOldTarget);
    }
}

TEST(Cancel, ParallelForStartsNoTaskAfterTheRequestAndThrows) {
    std::atomic<bool> flag{false};
    const TCancelScope scope(&flag);
    std::atomic<int> ran{0};
    std::atomic<int> otherFlag{0};
    EXPECT_THROW(ParallelFor(1000, 4,
                             [&](size_t i, unsigned) {
                                 if (CancelFlag() != &flag)
                                     otherFlag.fetch_add(1);
                                 if (i == 10)
                                     flag.store(true);
                                 ran.fetch_add(1);
                             }),
                 TCancelled);
    // The tasks already running finish; none starts after the request.
    EXPECT_LT(ran.load(), 20);
    EXPECT_GE(ran.load(), 11);
    // Every thread of the loop shares the caller's request.
    EXPECT_EQ(otherFlag.load(), 0);
    flag.store(false);
    ran.store(0);
    ParallelFor(100, 4, [&](size_t, unsigned) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 100);
}

TEST(Cancel, TheOutputWriterStopsAndKeepsTheOldTarget) {
    TempDir dir;
    WriteFile(dir / "t.txt", kOldTarget);
    std::atomic<bool> flag{false};
    const TCancelScope scope(&flag);
    TOutputFile out;
    ASSERT_TRUE(out.Open(dir / "t.txt"));
    ASSERT_TRUE(out.WriteLine("new"));
    flag.store(true);
    EXPECT_FALSE(out.Commit());
    EXPECT_EQ(out.error(), kCancelledMessage);
    EXPECT_EQ(ReadFile(dir / "t.txt"), kOldTarget);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"t.txt"});
}

TEST(Cancel, NoFlagOutsideAJob) {
    EXPECT_EQ(CancelFlag(), nullptr);
    EXPECT_FALSE(CancelRequested());
    EXPECT_NO_THROW(ThrowIfCancelled());
}
