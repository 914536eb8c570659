// Every job reads lines by the same rules as the line index: the table of
// few-byte files run through merge, split, duplicate removal and the
// parallel scan, with exact bytes.
#include "hashscan.h"
#include "linecases.h"
#include "linemap.h"
#include "merge.h"
#include "remdup.h"
#include "runworker.h"
#include "split.h"
#include "tempdir.h"
#include "textcodec.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

class LinesOfEveryJob : public ::testing::TestWithParam<LineCase> {};

// The bytes a job writes for these lines: ANSI text, CR LF after each.
std::string OutputOf(const std::vector<std::u16string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += EncodeAnsi(l) + "\r\n";
    return out;
}

TEST_P(LinesOfEveryJob, MergeWritesTheLinesOfTheIndex) {
    const LineCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "f.txt", c.bytes);
    mergelist = {dir / "f.txt", dir / "f.txt"};
    TWorker<TMergeThread> w;
    w.dst = dir / "out.txt";
    WorkerResult r = RunWorker(w);
    mergelist.clear();
    ASSERT_FALSE(r.failed) << r.message;
    EXPECT_EQ(ReadFile(dir / "out.txt"), OutputOf(c.lines) + OutputOf(c.lines));
}

TEST_P(LinesOfEveryJob, SplitPutsTheLinesOfTheIndexIntoParts) {
    const LineCase& c = GetParam();
    for (int32_t perPart : {1, 2}) {
        SCOPED_TRACE(perPart);
        TempDir dir;
        WriteFile(dir / "f.txt", c.bytes);
        TWorker<TSplitThread> w;
        w.src = dir / "f.txt";
        w.lines = perPart;
        WorkerResult r = RunWorker(w);
        ASSERT_FALSE(r.failed) << r.message;
        size_t parts = (c.lines.size() + perPart - 1) / perPart;
        EXPECT_EQ(dir.List().size(), parts + 1);
        for (size_t p = 0; p < parts; ++p) {
            auto first = c.lines.begin() + static_cast<std::ptrdiff_t>(p * perPart);
            auto last = c.lines.begin() +
                        static_cast<std::ptrdiff_t>(std::min(c.lines.size(), (p + 1) * perPart));
            EXPECT_EQ(ReadFile(dir / ("f_split_" + std::to_string(p + 1) + ".txt")),
                      OutputOf(std::vector<std::u16string>(first, last)));
        }
    }
}

TEST_P(LinesOfEveryJob, DedupWritesEachDistinctLineOfTheIndexOnce) {
    const LineCase& c = GetParam();
    std::set<std::string> distinct;
    for (const auto& l : c.lines)
        distinct.insert(EncodeAnsi(l));
    for (unsigned threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        WriteFile(dir / "f.txt", c.bytes);
        TWorker<TRemDupThread> w;
        w.src = dir / "f.txt";
        w.dst = dir / "out.txt";
        w.threads = threads;
        WorkerResult r = RunWorker(w);
        ASSERT_FALSE(r.failed) << r.message;
        auto lines = CrLfLines(ReadFile(dir / "out.txt"));
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), distinct);
        EXPECT_EQ(lines.size(), distinct.size());
    }
}

// The parallel scan cuts the file into ranges anywhere, a CR LF or a
// byte-order mark included; every cut must give the index's lines.
TEST_P(LinesOfEveryJob, ParallelScanFindsTheLinesOfTheIndexWhereverRangesEnd) {
    const LineCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "f.txt", c.bytes);
    TLineMapData index;
    BuildLineMap(dir / "f.txt", index);
    for (uint64_t range = 1; range <= 9; ++range) {
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE("range " + std::to_string(range) + ", threads " + std::to_string(threads));
            TLineMapData lm;
            MapLineFile(dir / "f.txt", lm);
            GrowArray<TDupEntry> entries;
            ASSERT_TRUE(HashLines(lm, TKeySpec{}, threads, entries, range)) << lm.error;
            ASSERT_EQ(entries.size(), index.lmaprows);
            for (uint32_t i = 0; i < index.lmaprows; ++i) {
                std::string raw;
                GetLineBytes(i, index, raw);
                EXPECT_EQ(EntryLengthField(entries[i]), raw.size()) << "line " << i;
                if (!raw.empty()) {
                    EXPECT_EQ(EntryStart(entries[i]), index.linemap[i].start) << "line " << i;
                }
                std::string key = EncodeAnsi(c.lines[i]);
                EXPECT_EQ(entries[i].hash, HashAnsi(key)) << "line " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LinesOfEveryJob, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
