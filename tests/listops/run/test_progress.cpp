// What a worker publishes about how far it has got.
#include "copy/merge.h"
#include "copy/split.h"
#include "dedup/worker.h"
#include "run/parallel.h"
#include "run/progress.h"
#include "runworker.h"
#include "tempdir.h"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <vector>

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

// A share moves the figure forward by its part of the tasks planned inside
// it, or by a place it reports; tasks planned late, or a place reported
// twice, hold the figure rather than turn it back; its end is its end.
TEST(Progress, SharesOnlyMoveTheFigureForward) {
    TProgress p;
    TCountTasks counting(&p);
    PlanTasks(100);
    std::vector<uint64_t> seen;
    auto look = [&] { seen.push_back(p.done.load()); };
    {
        TProgressShare count(40);
        PlanTasks(4);
        ParallelFor(4, 2, [](size_t, unsigned) {});
        look();       // 40
        PlanTasks(4); // a second step nobody planned for
        ParallelFor(2, 1, [](size_t, unsigned) {});
        look(); // 6 of 8 tasks: still 40
        {
            TCountTasks uncounted(nullptr);
            ParallelFor(3, 1, [](size_t, unsigned) {});
        }
        look();
    }
    look(); // 40
    {
        TProgressShare write(60);
        write.At(1, 2);
        look(); // 70
        write.At(1, 4);
        look(); // 70
        {
            TProgressShare inner(10);
            PlanTasks(2);
            ParallelFor(1, 1, [](size_t, unsigned) {});
            look(); // 75
        }
        look(); // 80
        write.At(3, 4);
        look(); // 85
    }
    look(); // 100
    EXPECT_EQ(seen, (std::vector<uint64_t>{40, 40, 40, 40, 70, 70, 75, 80, 85, 100}));
    EXPECT_EQ(p.total.load(), 100u);
    EXPECT_EQ(p.Percent(), 100);
}

// A run under a memory cap (a pass into partitions, then every partition
// sorted, cleared and written, in source order too) shows a figure that
// never falls within its phase: reading is one figure, and the partitions'
// sorting, removing and writing one more. Seen as the window and the
// command line see it, from the main thread while the run goes on.
TEST(Progress, CappedDedupFiguresNeverFall) {
    TempDir dir;
    std::string list;
    for (int i = 0; i < 60000; ++i)
        list += "http://h" + std::to_string(i % 20000 % 3000) + ".example/" +
                std::to_string(i % 20000) + "\r\n";
    WriteFile(dir / "s", list);
    for (const bool inOrder : {false, true}) {
        SCOPED_TRACE(inOrder ? "kept in source order" : "hash order");
        TWorker<TRemDupThread> w;
        w.options.src = dir / "s";
        w.options.dst = dir / "d";
        w.options.threads = 2;
        w.options.memoryCap = 16 << 10;
        w.options.keepOrder = inOrder;
        // One figure per list of samples: a phase that goes on with the
        // figure before it adds to the same list.
        std::vector<std::vector<double>> figures;
        std::vector<int32_t> codes;
        w.onstatus = [&](int32_t code) {
            codes.push_back(code);
            if (code == kStatusReading || code == kStatusSorting)
                figures.emplace_back();
        };
        TRunPace pace;
        pace.step = std::chrono::milliseconds(0);
        pace.pump = [&] {
            const double f = w.progress.Fraction();
            // Unknown between a phase's start and its plan.
            if (!figures.empty() && f >= 0)
                figures.back().push_back(f);
        };
        RunToEnd(w, pace);
        ASSERT_FALSE(w.Failed()) << w.FailMessage();
        EXPECT_EQ(codes, (std::vector<int32_t>{kStatusReading, kStatusSorting, kStatusRemoving,
                                               kStatusWriting, kStatusDone}));
        ASSERT_EQ(figures.size(), 2u);
        size_t between = 0;
        for (const std::vector<double>& figure : figures) {
            for (size_t i = 1; i < figure.size(); ++i)
                ASSERT_LE(figure[i - 1], figure[i]) << "sample " << i << " of " << figure.size();
            for (double f : figure)
                between += f > 0 && f < 1;
        }
        EXPECT_GT(between, 0u) << "no sample caught the run midway";
        EXPECT_EQ(w.Results().linesRead, 60000u);
        EXPECT_EQ(w.Results().linesWritten, 20000u);
    }
}

} // namespace
