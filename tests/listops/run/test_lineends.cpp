// Line ends chosen by the sources: a list whose first MiB holds LF bytes and
// no CR is read as an LF list by every job unless the line rules are asked
// for, and the job says which sources told.
#include "copy/merge.h"
#include "copy/split.h"
#include "dedup/worker.h"
#include "dedupmodes.h"
#include "runworker.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

struct EndsCase {
    const char* name;
    std::vector<std::string> sources; // bytes of each source, merged in order
    TLineEndMode mode;
    std::string merged;          // the merge's output
    std::string kept;            // dedup --keep-order of the same sources
    std::vector<size_t> lfFound; // which sources the job took for LF lists
    std::vector<size_t> lfOnly;  // which ones the line rules read as one line
};

void PrintTo(const EndsCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string kBigCrLf = [] {
    // A CR LF head of more than a MiB, then lines in LF alone.
    std::string s;
    while (s.size() <= (1u << 20))
        s += "http://head.example/\r\n";
    return s;
}();

const EndsCase kEndsCases[] = {
    {"lf_list", {"a\nb\na\n"}, TLineEndMode::kAuto, "a\nb\na\n", "a\nb\n", {0}, {}},
    {"lf_list_without_last_end", {"a\nb"}, TLineEndMode::kAuto, "a\nb\n", "a\nb\n", {0}, {}},
    {"crlf_list",
     {"a\r\nb\r\na\r\n"},
     TLineEndMode::kAuto,
     "a\r\nb\r\na\r\n",
     "a\r\nb\r\n",
     {},
     {}},
    {"lf_list_under_crlf", {"a\nb\n"}, TLineEndMode::kCrLf, "a\nb\n\r\n", "a\nb\n\r\n", {}, {0}},
    {"lf_list_under_lf", {"a\nb\n"}, TLineEndMode::kLf, "a\nb\n", "a\nb\n", {}, {}},
    {"crlf_and_lf_lists",
     {"a\r\nb\r\n", "c\nb\n"},
     TLineEndMode::kAuto,
     "a\nb\nc\nb\n",
     "a\nb\nc\n",
     {1},
     {}},
    {"cr_in_the_first_mib",
     {kBigCrLf + "x\ny\n"},
     TLineEndMode::kAuto,
     kBigCrLf + "x\ny\n\r\n",
     "http://head.example/\r\nx\ny\n\r\n",
     {},
     {}},
    {"utf16_lf_list",
     {std::string("\xFF\xFE"
                  "a\0\n\0b\0\n\0",
                  10)},
     TLineEndMode::kAuto,
     "a\nb\n",
     "",
     {0},
     {}},
};

class LineEndsOfEveryJob : public ::testing::TestWithParam<EndsCase> {
protected:
    std::vector<std::string> Write(const TempDir& dir) const {
        std::vector<std::string> paths;
        for (size_t i = 0; i < GetParam().sources.size(); ++i) {
            paths.push_back(dir / ("s" + std::to_string(i) + ".txt"));
            WriteFile(paths.back(), GetParam().sources[i]);
        }
        return paths;
    }
    static std::vector<std::string> Named(const std::vector<std::string>& paths,
                                          const std::vector<size_t>& which) {
        std::vector<std::string> names;
        for (size_t i : which)
            names.push_back(paths[i]);
        return names;
    }
};

TEST_P(LineEndsOfEveryJob, MergeReadsAndEndsLinesAsTheSourcesLook) {
    const EndsCase& c = GetParam();
    TempDir dir;
    const std::vector<std::string> paths = Write(dir);
    TWorker<TMergeThread> w;
    w.options.sources = paths;
    w.options.dst = dir / "merged.txt";
    w.options.lineEnds = c.mode;
    const WorkerResult r = RunWorker(w);
    ASSERT_FALSE(r.failed) << r.message;
    EXPECT_EQ(ReadFile(dir / "merged.txt"), c.merged);
    EXPECT_EQ(w.Results().lfFound, Named(paths, c.lfFound));
    EXPECT_EQ(w.Results().lfOnly, Named(paths, c.lfOnly));
}

TEST_P(LineEndsOfEveryJob, SplitOfEachSourceEndsLinesAsItLooks) {
    const EndsCase& c = GetParam();
    if (c.sources.size() != 1)
        GTEST_SKIP() << "split takes one source";
    TempDir dir;
    const std::vector<std::string> paths = Write(dir);
    TWorker<TSplitThread> w;
    w.options.src = paths[0];
    w.options.lineEnds = c.mode;
    const WorkerResult r = RunWorker(w);
    ASSERT_FALSE(r.failed) << r.message;
    EXPECT_EQ(ReadFile(dir / "s0_split_1.txt"), c.merged);
    EXPECT_EQ(w.Results().lfFound, Named(paths, c.lfFound));
    EXPECT_EQ(w.Results().lfOnly, Named(paths, c.lfOnly));
}

TEST_P(LineEndsOfEveryJob, DedupReadsAndEndsLinesAsTheSourcesLookInEveryMode) {
    const EndsCase& c = GetParam();
    if (c.kept.empty())
        GTEST_SKIP() << "duplicate removal reads ANSI lists only";
    TempDir dir;
    const std::vector<std::string> paths = Write(dir);
    for (const DedupMode& m : kDedupModes) {
        SCOPED_TRACE(m.name);
        TWorker<TRemDupThread> w;
        Apply(m, w);
        w.options.src = paths[0];
        if (paths.size() > 1)
            w.options.lists = paths;
        w.options.dst = dir / "kept.txt";
        w.options.keepOrder = true;
        w.options.lineEnds = c.mode;
        const WorkerResult r = RunWorker(w);
        ASSERT_FALSE(r.failed) << r.message;
        EXPECT_EQ(ReadFile(dir / "kept.txt"), c.kept);
        EXPECT_EQ(w.Results().lfFound, Named(paths, c.lfFound));
        EXPECT_EQ(w.Results().lfOnly, Named(paths, c.lfOnly));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LineEndsOfEveryJob, ::testing::ValuesIn(kEndsCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
