// What a worker publishes about how far it has got.
#include "copy/merge.h"
#include "copy/split.h"
#include "dedup/worker.h"
#include "run/parallel.h"
#include "run/progress.h"
#include "runworker.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <map>

using namespace tessily;
using namespace tessily::test;

namespace {

// Every task counts once, whichever thread ran it; a ParallelFor outside a
// TCountTasks, or after it is gone, counts nowhere.
TEST(Progress, ParallelTasksCountIntoTheCallersCounter) {
    TProgress p;
    ParallelFor(50, 4, [](size_t, unsigned) {});
    {
        TCountTasks counting(&p);
        PlanTasks(300);
        std::atomic<int> ran{0};
        ParallelFor(100, 4, [&](size_t, unsigned) { ++ran; });
        ParallelFor(200, 3, [&](size_t, unsigned) { ++ran; });
        EXPECT_EQ(ran.load(), 300);
        {
            TCountTasks uncounted(nullptr);
            ParallelFor(7, 2, [](size_t, unsigned) {});
        }
    }
    ParallelFor(9, 2, [](size_t, unsigned) {});
    EXPECT_EQ(p.done.load(), 300u);
    EXPECT_EQ(p.total.load(), 300u);
    EXPECT_DOUBLE_EQ(p.Fraction(), 1.0);
    p.Reset();
    EXPECT_EQ(p.Fraction(), -1);
}

// Merge and split count the source bytes they have read, up to the whole.
TEST(Progress, MergeAndSplitEndWithEveryByteOfTheirSourcesDone) {
    TempDir dir;
    WriteFile(dir / "a", "1\r\n2\r\n");
    WriteFile(dir / "b", "333\r\n4");
    TWorker<TMergeThread> merge;
    merge.options.sources = {dir / "a", dir / "b"};
    merge.options.dst = dir / "t";
    RunWorker(merge);
    EXPECT_EQ(merge.progress.total.load(), 12u);
    EXPECT_EQ(merge.progress.done.load(), 12u);
    EXPECT_EQ(merge.Results().sourcesMerged, 2u);
    EXPECT_EQ(merge.Results().linesWritten, 4u);

    TWorker<TSplitThread> split;
    split.options.src = dir / "b";
    split.options.lines = 1;
    RunWorker(split);
    EXPECT_EQ(split.progress.total.load(), 6u);
    EXPECT_EQ(split.progress.done.load(), 6u);
    EXPECT_EQ(split.Results().partsWritten, 2u);
    EXPECT_EQ(split.Results().linesWritten, 2u);
}

// Each phase of a duplicate removal starts at nothing done; the run counts
// what it read and wrote.
TEST(Progress, DedupPhasesCountTheirOwnTasks) {
    TempDir dir;
    std::string list;
    for (int i = 0; i < 200000; ++i)
        list += "http://h" + std::to_string(i % 5000) + ".example/" + std::to_string(i) + "\r\n";
    WriteFile(dir / "s", list);
    TWorker<TRemDupThread> w;
    w.options.src = dir / "s";
    w.options.dst = dir / "d";
    w.options.threads = 2;
    std::map<int32_t, std::pair<uint64_t, uint64_t>> atStart;
    w.onstatus = [&](int32_t code) {
        atStart[code] = {w.progress.done.load(), w.progress.total.load()};
    };
    WorkerResult r = RunWorker(w);
    ASSERT_FALSE(r.failed) << r.message;
    for (int32_t code : {kStatusReading, kStatusSorting, kStatusRemoving, kStatusWriting}) {
        SCOPED_TRACE(code);
        ASSERT_EQ(atStart.count(code), 1u);
        EXPECT_EQ(atStart[code].first, 0u);
    }
    EXPECT_EQ(w.Results().linesRead, 200000u);
    EXPECT_EQ(w.Results().linesWritten, 200000u);
}

} // namespace
