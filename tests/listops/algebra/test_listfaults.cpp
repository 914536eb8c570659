// System calls that fail under subtract, common and count, through the
// seam every job's file access goes through: a list that cannot be opened,
// reads that fail, a full disk, a rename refused, a source cut short while
// it is read. Each fails the run with the file and the reason, in memory and
// through temporary partitions; the earlier target and removed lines stay
// as they were and no temporary file is left, in the target's folder or the
// temporary one.
#include "algebra/worker.h"
#include "linestore/sysio.h"
#include "runworker.h"
#include "sysfaults.h"
#include "tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

enum class Job { kSubtract, kCommon, kCount };

struct ListJob {
    friend void PrintTo(const ListJob& j, std::ostream* os) { *os << j.name; }
    const char* name;
    Job job;
};

const ListJob kListJobs[] = {
    {"subtract", Job::kSubtract},
    {"common", Job::kCommon},
    {"count", Job::kCount},
};

// The files of a run, in its folder: the source "s", the list "l" (count's
// second source), the target "t", the removed lines "r" (subtract and
// common) and the temporary folder "tmp".
// kNone: the run does not meet the fault, and completes.
enum class File { kNone, kSource, kList, kTarget, kRemoved, kTemp };

const char* NameOf(File f) {
    switch (f) {
    case File::kSource:
        return "s";
    case File::kList:
        return "l";
    case File::kTarget:
        return "t";
    case File::kRemoved:
        return "r";
    case File::kTemp:
        return "tmp";
    case File::kNone:
        break;
    }
    return "";
}

struct Fault {
    friend void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }
    const char* name;
    void (*install)(SysCalls&);
    const char* reason;
    // The file the failure names, for subtract, common and count (in the
    // order of Job), each in memory and through partitions.
    File named[3][2];
};

void FailingOpenOfTheList(SysCalls& s) {
    s.open = &OpenUnlessUnreadable;
}

void RenameRefused(SysCalls& s) {
    s.renameat = &CrossDeviceRename;
}

using enum File;

const Fault kFaults[] = {
    {"list_cannot_be_opened",
     &FailingOpenOfTheList,
     "Permission denied",
     {{kList, kList}, {kList, kList}, {kList, kList}}},
    // In memory the kept lines are copied from the source, by plain reads
    // where the kernel cannot copy; through partitions, the partitions are
    // read back first. count writes the rows it builds, and in memory reads
    // its sources through their mapping alone.
    {"reads_fail",
     &FailingReads,
     "Input/output error",
     {{kSource, kTemp}, {kSource, kTemp}, {kNone, kTemp}}},
    // In memory the output whose buffer fills first meets the full disk:
    // the kept lines of a subtract, the lines taken away by a common (two
    // thirds of the source here).
    {"disk_full",
     &FullDisk,
     "No space left on device",
     {{kTarget, kTemp}, {kRemoved, kTemp}, {kTarget, kTemp}}},
    // The removed lines go in place first.
    {"rename_refused",
     &RenameRefused,
     "Invalid cross-device link",
     {{kRemoved, kRemoved}, {kRemoved, kRemoved}, {kTarget, kTarget}}},
    {"source_cut_short_by_the_first_output",
     &ShrinkOnFirstOutput,
     "the file shrank",
     {{kSource, kSource}, {kSource, kSource}, {kSource, kSource}}},
};

// More lines than an output buffer holds, a third of them repeats; the list
// holds every third key, so that each job keeps some lines and takes others
// away.
const std::string kSourceLines = [] {
    std::string s;
    for (int i = 0; i < 200000; ++i)
        s += "http://h" + std::to_string(i % 997) + ".example/" + std::to_string(i % 150000) +
             "\r\n";
    return s;
}();

const std::string kListLines = [] {
    std::string s;
    for (int i = 0; i < 150000; i += 3)
        s += "http://h" + std::to_string(i % 997) + ".example/" + std::to_string(i) + "\r\n";
    return s;
}();

using Row = std::tuple<ListJob, Fault, bool>; // the job, the fault, through partitions

class ListJobFault : public ::testing::TestWithParam<Row> {};

TEST_P(ListJobFault, FailsNamingTheFileAndLeavesEveryOutputAsItWas) {
    const auto& [job, fault, parted] = GetParam();
    TempDir dir;
    WriteFile(dir / "s", kSourceLines);
    WriteFile(dir / "l", kListLines);
    WriteFile(dir / "t", "earlier target\r\n");
    WriteFile(dir / "r", "earlier removed\r\n");
    ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0755), 0);
    const uint64_t cap = parted ? 1 << 20 : 0;
    TWorker<TSetOpThread> setOp;
    TWorker<TKeyCountThread> count;
    if (job.job == Job::kCount) {
        count.options.sources = {dir / "s", dir / "l"};
        count.options.dst = dir / "t";
        count.options.memoryCap = cap;
        count.options.tempDir = dir / "tmp";
    } else {
        setOp.options.op = job.job == Job::kSubtract ? TSetOp::kSubtract : TSetOp::kCommon;
        setOp.options.src = dir / "s";
        setOp.options.lists = {dir / "l"};
        setOp.options.dst = dir / "t";
        setOp.options.removed = dir / "r";
        setOp.options.memoryCap = cap;
        setOp.options.tempDir = dir / "tmp";
    }
    UnreadablePath() = dir / "l";
    ShrinkPath() = dir / "s";
    WorkerResult r;
    {
        ScopedSysOverride restore;
        fault.install(Sys());
        if (job.job == Job::kCount)
            r = RunWorker(count);
        else
            r = RunWorker(setOp);
    }
    UnreadablePath().clear();
    ShrinkPath().clear();
    const File named = fault.named[static_cast<int>(job.job)][parted ? 1 : 0];
    if (named == kNone) {
        // count writes no removed lines.
        EXPECT_FALSE(r.failed) << r.message;
        EXPECT_NE(ReadFile(dir / "t"), "earlier target\r\n");
    } else {
        EXPECT_TRUE(r.failed);
        EXPECT_NE(r.message.find(Quoted(dir / NameOf(named))), std::string::npos) << r.message;
        EXPECT_NE(r.message.find(fault.reason), std::string::npos) << r.message;
        EXPECT_EQ(ReadFile(dir / "t"), "earlier target\r\n");
    }
    EXPECT_EQ(ReadFile(dir / "r"), "earlier removed\r\n");
    EXPECT_TRUE(ReadFile(dir / "l") == kListLines);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"l", "r", "s", "t", "tmp"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

INSTANTIATE_TEST_SUITE_P(Seam, ListJobFault,
                         ::testing::Combine(::testing::ValuesIn(kListJobs),
                                            ::testing::ValuesIn(kFaults), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name +
                                    (std::get<2>(info.param) ? "_partitions" : "_in_memory");
                         });

} // namespace
