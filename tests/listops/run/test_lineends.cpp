// Line ends chosen by the sources: a list whose first MiB ends more lines in
// LF alone than in CR LF is read as an LF list by every job unless the line
// rules are asked for, and the job says which sources told.
#include "algebra/worker.h"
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
    std::string subtracted;      // subtract of the first source by the others (or nothing)
    std::string counted;         // count of all of them, with the line key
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

// The head's lines, counted.
const std::string kHeadCount =
    std::to_string(kBigCrLf.size() / std::string("http://head.example/\r\n").size());

const EndsCase kEndsCases[] = {
    {"lf_list",
     {"a\nb\na\n"},
     TLineEndMode::kAuto,
     "a\nb\na\n",
     "a\nb\n",
     "a\nb\n",
     "2\ta\n1\tb\n",
     {0},
     {}},
    {"lf_list_without_last_end",
     {"a\nb"},
     TLineEndMode::kAuto,
     "a\nb\n",
     "a\nb\n",
     "a\nb\n",
     "1\ta\n1\tb\n",
     {0},
     {}},
    {"crlf_list",
     {"a\r\nb\r\na\r\n"},
     TLineEndMode::kAuto,
     "a\r\nb\r\na\r\n",
     "a\r\nb\r\n",
     "a\r\nb\r\n",
     "2\ta\r\n1\tb\r\n",
     {},
     {}},
    {"lf_list_under_crlf",
     {"a\nb\n"},
     TLineEndMode::kCrLf,
     "a\nb\n\r\n",
     "a\nb\n\r\n",
     "a\nb\n\r\n",
     "1\ta\nb\n\r\n",
     {},
     {0}},
    {"lf_list_under_lf",
     {"a\nb\n"},
     TLineEndMode::kLf,
     "a\nb\n",
     "a\nb\n",
     "a\nb\n",
     "1\ta\n1\tb\n",
     {},
     {}},
    {"crlf_and_lf_lists",
     {"a\r\nb\r\n", "c\nb\n"},
     TLineEndMode::kAuto,
     "a\nb\nc\nb\n",
     "a\nb\nc\n",
     "a\n",
     "2\tb\n1\ta\n1\tc\n",
     {1},
     {}},
    {"cr_in_the_first_mib",
     {kBigCrLf + "x\ny\n"},
     TLineEndMode::kAuto,
     kBigCrLf + "x\ny\n\r\n",
     "http://head.example/\r\nx\ny\n\r\n",
     "http://head.example/\r\nx\ny\n\r\n",
     kHeadCount + "\thttp://head.example/\r\n1\tx\ny\n\r\n",
     {},
     {}},
    {"utf16_lf_list",
     {std::string("\xFF\xFE"
                  "a\0\n\0b\0\n\0",
                  10)},
     TLineEndMode::kAuto,
     "a\nb\n",
     "",
     "",
     "",
     {0},
     {}},
    // The line ends most lines have tell, a stray one does not.
    {"lf_list_with_a_crlf_line",
     {"http://a/\nhttp://b/\r\nhttp://a/\n"},
     TLineEndMode::kAuto,
     "http://a/\nhttp://b/\nhttp://a/\n",
     "http://a/\nhttp://b/\n",
     "http://a/\nhttp://b/\n",
     "2\thttp://a/\n1\thttp://b/\n",
     {0},
     {}},
    {"crlf_list_with_an_lf_line",
     {"a\r\nb\nc\r\na\r\n"},
     TLineEndMode::kAuto,
     "a\r\nb\nc\r\na\r\n",
     "a\r\nb\nc\r\n",
     "a\r\nb\nc\r\n",
     "2\ta\r\n1\tb\nc\r\n",
     {},
     {}},
    {"as_many_lf_as_crlf_keeps_the_line_rules",
     {"a\nb\r\n"},
     TLineEndMode::kAuto,
     "a\nb\r\n",
     "a\nb\r\n",
     "a\nb\r\n",
     "1\ta\nb\r\n",
     {},
     {}},
    {"lf_list_under_crlf_with_a_crlf_line",
     {"a\nb\r\nc\n"},
     TLineEndMode::kCrLf,
     "a\nb\r\nc\n\r\n",
     "a\nb\r\nc\n\r\n",
     "a\nb\r\nc\n\r\n",
     "1\ta\nb\r\n1\tc\n\r\n",
     {},
     {0}},
    {"utf16_lf_list_with_crlf_inside_characters",
     {std::string("\xFF\xFE"
                  "a\0\x0D\x0A\n\0b\0\n\0",
                  12)},
     TLineEndMode::kAuto,
     "a\xE0\xA8\x8D\nb\n",
     "",
     "",
     "",
     {0},
     {}},
};

class LineEndsOfEveryJob : public ::testing::TestWithParam<EndsCase> {
protected:
    std::vector<std::string> Write(const TempDir& dir) const {
        std::vector<std::string> paths;
        for (size_t i = 0; i < GetParam().sources.size(); ++i) {
            // Appended rather than "s" + ..., which GCC 12 takes for an
            // overlapping copy (-Wrestrict).
            std::string name = "s";
            paths.push_back(dir / name.append(std::to_string(i)).append(".txt"));
            WriteFile(paths.back(), GetParam().sources[i]);
        }
        return paths;
    }
    // Runs `w`: it must write `want` to `out` and tell which sources looked
    // like LF lists, or were read as one line, as the row says.
    template <class Worker>
    static void ExpectRun(Worker& w, const std::vector<std::string>& paths, const std::string& out,
                          const std::string& want) {
        const WorkerResult r = RunWorker(w);
        ASSERT_FALSE(r.failed) << r.message;
        EXPECT_EQ(ReadFile(out), want);
        EXPECT_EQ(w.Results().lfFound, Named(paths, GetParam().lfFound));
        EXPECT_EQ(w.Results().lfOnly, Named(paths, GetParam().lfOnly));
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
    ExpectRun(w, paths, dir / "merged.txt", c.merged);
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
    ExpectRun(w, paths, dir / "s0_split_1.txt", c.merged);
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
        ExpectRun(w, paths, dir / "kept.txt", c.kept);
    }
}

// The memory caps of the jobs on keys: none, and the partitions' cap (the
// text place is dedup's alone).
const uint64_t kKeyedCaps[] = {0, kPartitionCap};

// subtract, common and count read their lists side by side as dedup reads
// its sources: one LF list among them makes them all LF lists.
TEST_P(LineEndsOfEveryJob, SubtractReadsAndEndsLinesAsTheListsLookInEveryMode) {
    const EndsCase& c = GetParam();
    if (c.kept.empty())
        GTEST_SKIP() << "the jobs on keys read ANSI lists only";
    TempDir dir;
    const std::vector<std::string> paths = Write(dir);
    WriteFile(dir / "none.txt", "");
    for (const uint64_t cap : kKeyedCaps) {
        SCOPED_TRACE(cap == 0 ? "in memory" : "partitions");
        TWorker<TSetOpThread> w;
        w.options.src = paths[0];
        w.options.lists.assign(paths.begin() + 1, paths.end());
        if (w.options.lists.empty())
            w.options.lists = {dir / "none.txt"};
        w.options.dst = dir / "kept.txt";
        w.options.memoryCap = cap;
        w.options.lineEnds = c.mode;
        ExpectRun(w, paths, dir / "kept.txt", c.subtracted);
    }
}

// A list in common with itself keeps what dedup --keep-order keeps.
TEST_P(LineEndsOfEveryJob, CommonOfTheFirstListWithItselfKeepsWhatDedupKeeps) {
    const EndsCase& c = GetParam();
    if (c.kept.empty() || c.sources.size() != 1)
        GTEST_SKIP() << "one ANSI list";
    TempDir dir;
    const std::vector<std::string> paths = Write(dir);
    TWorker<TSetOpThread> w;
    w.options.op = TSetOp::kCommon;
    w.options.src = paths[0];
    w.options.lists = {paths[0]};
    w.options.dst = dir / "kept.txt";
    w.options.lineEnds = c.mode;
    ExpectRun(w, paths, dir / "kept.txt", c.kept);
}

TEST_P(LineEndsOfEveryJob, CountReadsAndEndsRowsAsTheSourcesLookInEveryMode) {
    const EndsCase& c = GetParam();
    if (c.kept.empty())
        GTEST_SKIP() << "the jobs on keys read ANSI lists only";
    TempDir dir;
    const std::vector<std::string> paths = Write(dir);
    for (const uint64_t cap : kKeyedCaps) {
        SCOPED_TRACE(cap == 0 ? "in memory" : "partitions");
        TWorker<TKeyCountThread> w;
        w.options.sources = paths;
        w.options.dst = dir / "counted.txt";
        w.options.memoryCap = cap;
        w.options.lineEnds = c.mode;
        ExpectRun(w, paths, dir / "counted.txt", c.counted);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LineEndsOfEveryJob, ::testing::ValuesIn(kEndsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// CR LF lines of a list read as an LF list because it looks like one are read
// right and said, by number and first line, in every job; a list the user
// named an LF list is not warned of.
TEST(LineEnds, CrLfLinesOfAnLfListAreSaidByEveryJob) {
    const std::string list = "a\nb\r\nc\nd\r\ne\n";
    for (TLineEndMode mode : {TLineEndMode::kAuto, TLineEndMode::kLf}) {
        SCOPED_TRACE(mode == TLineEndMode::kAuto ? "auto" : "lf");
        TempDir dir;
        WriteFile(dir / "s.txt", list);
        const uint64_t said = mode == TLineEndMode::kAuto ? 2 : 0;
        auto check = [&](const TLineWarnings& w) {
            EXPECT_EQ(w.crLfInLf.lines, said);
            if (said != 0) {
                EXPECT_EQ(w.crLfInLf.firstLine, 2u);
                EXPECT_EQ(w.crLfInLf.firstSource, dir / "s.txt");
            }
        };
        TWorker<TMergeThread> merge;
        merge.options.sources = {dir / "s.txt"};
        merge.options.dst = dir / "m.txt";
        merge.options.lineEnds = mode;
        ASSERT_FALSE(RunWorker(merge).failed);
        EXPECT_EQ(ReadFile(dir / "m.txt"), "a\nb\nc\nd\ne\n");
        check(merge.Results().warnings);
        TWorker<TSplitThread> split;
        split.options.src = dir / "s.txt";
        split.options.lineEnds = mode;
        ASSERT_FALSE(RunWorker(split).failed);
        check(split.Results().warnings);
        for (const DedupMode& m : kDedupModes) {
            SCOPED_TRACE(m.name);
            TWorker<TRemDupThread> dedup;
            Apply(m, dedup);
            dedup.options.src = dir / "s.txt";
            dedup.options.dst = dir / "d.txt";
            dedup.options.keepOrder = true;
            dedup.options.lineEnds = mode;
            ASSERT_FALSE(RunWorker(dedup).failed);
            EXPECT_EQ(ReadFile(dir / "d.txt"), "a\nb\nc\nd\ne\n");
            check(dedup.Results().warnings);
        }
    }
}

} // namespace

namespace {

// An LF list is keyed as UTF-8 (a line that is not UTF-8 as Windows-1252,
// and said), a CR LF list as Windows-1252, unless the encoding is named:
// what a job does by default is what the window does.
TEST(LineEnds, AnLfListIsKeyedAsUtf8AndACrLfListAsWindows1252) {
    const struct {
        const char* name;
        std::string list;
        TTextEncoding encoding;
        std::string kept;     // dedup --key host, in source order
        uint64_t notUtf8 = 0; // lines said not to be UTF-8
    } cases[] = {
        {"lf_utf8",
         "http://b\xC3\xBC"
         "cher.example/a\nhttps://xn--bcher-kva.example/b\n",
         TTextEncoding::kAuto,
         "http://b\xC3\xBC"
         "cher.example/a\n"},
        {"lf_line_not_utf8",
         "http://b\xFC"
         "cher.example/a\nhttp://b\xC3\xBC"
         "cher.example/b\n",
         TTextEncoding::kAuto,
         "http://b\xFC"
         "cher.example/a\n",
         1},
        {"lf_read_as_windows_1252",
         "http://b\xC3\xBC"
         "cher.example/a\nhttps://xn--bcher-kva.example/b\n",
         TTextEncoding::kWindows1252,
         "http://b\xC3\xBC"
         "cher.example/a\nhttps://xn--bcher-kva.example/b\n"},
        {"crlf_windows_1252",
         "http://b\xFC"
         "cher.example/a\r\nhttps://xn--bcher-kva.example/b\r\n",
         TTextEncoding::kAuto,
         "http://b\xFC"
         "cher.example/a\r\n"},
        {"crlf_read_as_utf8",
         "http://b\xC3\xBC"
         "cher.example/a\r\nhttps://xn--bcher-kva.example/b\r\n",
         TTextEncoding::kUtf8,
         "http://b\xC3\xBC"
         "cher.example/a\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const DedupMode& m : kDedupModes) {
            SCOPED_TRACE(m.name);
            TempDir dir;
            WriteFile(dir / "s.txt", c.list);
            TWorker<TRemDupThread> w;
            Apply(m, w);
            w.options.src = dir / "s.txt";
            w.options.dst = dir / "d.txt";
            w.options.keepOrder = true;
            w.options.key.kind = TKeyKind::kHost;
            w.options.encoding = c.encoding;
            const WorkerResult r = RunWorker(w);
            ASSERT_FALSE(r.failed) << r.message;
            EXPECT_EQ(ReadFile(dir / "d.txt"), c.kept);
            EXPECT_EQ(w.Results().warnings.notUtf8.lines, c.notUtf8);
        }
    }
}

} // namespace
