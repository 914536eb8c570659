// Every job reads lines by the same rules as the line index: the table of
// few-byte files run through merge, split, duplicate removal and the
// parallel scan, with exact bytes.
#include "copy/merge.h"
#include "copy/split.h"
#include "dedup/worker.h"
#include "dedupmodes.h"
#include "keyed/scan.h"
#include "keys/hash.h"
#include "linecases.h"
#include "lineindex.h"
#include "linestore/linemap.h"
#include "linestore/textcodec.h"
#include "runworker.h"
#include "tempdir.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

class LinesOfEveryJob : public ::testing::TestWithParam<LineCase> {};

// The bytes a job writes for these lines: ANSI text, CR LF after each (LF
// lists: UTF-8, LF after each).
std::string OutputOf(const std::vector<std::u16string>& lines, bool lf) {
    std::string out;
    for (const auto& l : lines)
        out += lf ? EncodeUtf8(l) + "\n" : EncodeAnsi(l) + "\r\n";
    return out;
}

// A merge of `src` with itself writes each of its lines twice over.
void ExpectMergeOfItselfWritesLinesTwice(const std::string& src, const std::string& dst,
                                         const std::vector<std::u16string>& lines,
                                         bool lf = false) {
    TWorker<TMergeThread> w;
    w.options.sources = {src, src};
    w.options.dst = dst;
    w.options.lineEnds = lf ? TLineEndMode::kLf : TLineEndMode::kCrLf;
    WorkerResult r = RunWorker(w);
    ASSERT_FALSE(r.failed) << r.message;
    EXPECT_EQ(ReadFile(dst), OutputOf(lines, lf) + OutputOf(lines, lf));
}

// A split of dir/f.txt puts `perPart` lines into each part, in order; the
// parts are removed once checked. Returns how many there were.
size_t ExpectSplitPartsHoldTheLines(TempDir& dir, int32_t perPart,
                                    const std::vector<std::u16string>& lines, bool lf = false) {
    TWorker<TSplitThread> w;
    w.options.src = dir / "f.txt";
    w.options.lines = perPart;
    w.options.lineEnds = lf ? TLineEndMode::kLf : TLineEndMode::kCrLf;
    WorkerResult r = RunWorker(w);
    EXPECT_FALSE(r.failed) << r.message;
    const size_t parts = (lines.size() + perPart - 1) / perPart;
    for (size_t p = 0; p < parts; ++p) {
        auto first = lines.begin() + static_cast<std::ptrdiff_t>(p * perPart);
        auto last =
            lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines.size(), (p + 1) * perPart));
        const std::string part = dir / ("f_split_" + std::to_string(p + 1) + ".txt");
        EXPECT_EQ(ReadFile(part), OutputOf(std::vector<std::u16string>(first, last), lf))
            << "part " << p + 1 << " of " << perPart << " lines";
    }
    EXPECT_EQ(dir.List().size(), parts + 1);
    for (size_t p = 0; p < parts; ++p)
        std::remove((dir / ("f_split_" + std::to_string(p + 1) + ".txt")).c_str());
    return parts;
}

// The lines of a job's output.
std::vector<std::string> LinesOf(const std::string& bytes, bool lf) {
    if (!lf)
        return CrLfLines(bytes);
    std::vector<std::string> lines;
    for (size_t p = 0, e; p < bytes.size(); p = e + 1) {
        e = bytes.find('\n', p);
        lines.push_back(bytes.substr(p, e - p));
    }
    return lines;
}

TEST_P(LinesOfEveryJob, MergeWritesTheLinesOfTheIndex) {
    const LineCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "f.txt", c.bytes);
    ExpectMergeOfItselfWritesLinesTwice(dir / "f.txt", dir / "out.txt", c.lines, c.lf);
}

TEST_P(LinesOfEveryJob, SplitPutsTheLinesOfTheIndexIntoParts) {
    const LineCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "f.txt", c.bytes);
    for (int32_t perPart : {1, 2}) {
        SCOPED_TRACE(perPart);
        ExpectSplitPartsHoldTheLines(dir, perPart, c.lines, c.lf);
    }
}

TEST_P(LinesOfEveryJob, DedupWritesEachDistinctLineOfTheIndexOnce) {
    const LineCase& c = GetParam();
    std::set<std::string> distinct;
    for (const auto& l : c.lines)
        distinct.insert(EncodeAnsi(l));
    for (unsigned threads : {1u, 2u})
        for (const DedupMode& mode : kDedupModes) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + mode.name);
            TempDir dir;
            WriteFile(dir / "f.txt", c.bytes);
            TWorker<TRemDupThread> w;
            Apply(mode, w);
            w.options.src = dir / "f.txt";
            w.options.dst = dir / "out.txt";
            w.options.threads = threads;
            w.options.lineEnds = c.lf ? TLineEndMode::kLf : TLineEndMode::kCrLf;
            WorkerResult r = RunWorker(w);
            ASSERT_FALSE(r.failed) << r.message;
            auto lines = LinesOf(ReadFile(dir / "out.txt"), c.lf);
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
    TLineIndex index;
    index.lf = c.lf;
    BuildLineMap(dir / "f.txt", index);
    for (uint64_t range = 1; range <= 9; ++range) {
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE("range " + std::to_string(range) + ", threads " + std::to_string(threads));
            TLineMapData lm;
            lm.lf = c.lf;
            MapLineFile(dir / "f.txt", lm);
            GrowArray<TDupEntry> entries;
            ASSERT_TRUE(HashLines(lm, TKeySpec{}, threads, entries, range)) << lm.error;
            ASSERT_EQ(entries.size(), index.lmaprows);
            for (uint64_t i = 0; i < index.lmaprows; ++i) {
                std::string raw;
                GetLineBytes(i, index, raw);
                EXPECT_EQ(EntryLengthField(entries[i]), raw.size()) << "line " << i;
                if (!raw.empty()) {
                    EXPECT_EQ(EntryStart(entries[i]), LineStart(index, i)) << "line " << i;
                }
                std::string key = EncodeAnsi(c.lines[i]);
                EXPECT_EQ(entries[i].hash, HashAnsi(key)) << "line " << i;
            }
        }
    }
}

// A file of ordinary "text CR LF" lines, `at` bytes long.
std::string CrLfLinesOfSize(size_t at) {
    size_t full = at / 6;
    size_t rest = at % 6;
    if (rest == 1) { // no line is 1 byte long with its CR LF
        --full;
        rest = 7;
    }
    std::string s;
    for (size_t i = 0; i < full; ++i)
        s += "abcd\r\n";
    if (rest >= 2)
        s += std::string(rest - 2, 'z') + "\r\n";
    return s;
}

// Merge and split copy stretches of "text CR LF" lines whole, judged 64
// bytes at a time: a line end of another kind at every offset around those
// steps, and every way a file can end, must still give the index's lines.
TEST(CopiedStretches, OddLineEndsAroundEveryStepGiveTheLinesOfTheIndex) {
    const char* const odd[] = {"\r", "\r\r\n", "\n", "\r\r", "q\r\nr\r"};
    const char* const endings[] = {"", "tail", "tail\r"};
    std::vector<size_t> offsets;
    for (size_t at = 60; at <= 68; ++at)
        offsets.push_back(at);
    for (size_t at = 124; at <= 132; ++at)
        offsets.push_back(at);
    TempDir dir;
    for (const char* o : odd) {
        for (size_t at : offsets) {
            for (const char* ending : endings) {
                std::string bytes = CrLfLinesOfSize(at) + o;
                for (int i = 0; i < 24; ++i)
                    bytes += "mnop" + std::to_string(i) + "\r\n";
                bytes += ending;
                SCOPED_TRACE(::testing::PrintToString(bytes));
                WriteFile(dir / "f.txt", bytes);
                TLineIndex index;
                ASSERT_TRUE(BuildLineMap(dir / "f.txt", index));
                std::vector<std::u16string> lines;
                for (uint32_t i = 0; i < index.lmaprows; ++i)
                    lines.push_back(GetLine(i, index));

                ExpectMergeOfItselfWritesLinesTwice(dir / "f.txt", dir / "merged.txt", lines);
                std::remove((dir / "merged.txt").c_str());
                for (int32_t perPart : {5, 11})
                    ExpectSplitPartsHoldTheLines(dir, perPart, lines);
            }
        }
    }
}

// Past the first 64 bytes, stretches are judged 4 KiB at a time, with the
// exact 64-byte steps kept for the group where a stretch ends: an odd line
// end at every offset around those groups, in CR LF and LF lists, and parts
// that end inside a group, must still give the index's lines.
TEST(CopiedStretches, OddLineEndsAroundEveryGroupGiveTheLinesOfTheIndex) {
    TempDir dir;
    for (const OddLineEnd& odd : kOddLineEnds) {
        for (size_t step : kGroupSteps) {
            for (size_t at = step - 3; at <= step + 3; ++at) {
                SCOPED_TRACE(::testing::PrintToString(std::string(odd.bytes)) + " at " +
                             std::to_string(at) + (odd.lf ? ", LF list" : ""));
                WriteFile(dir / "f.txt", LinesWithOddEndAt(odd, at));
                TLineIndex index;
                index.lf = odd.lf;
                ASSERT_TRUE(BuildLineMap(dir / "f.txt", index));
                std::vector<std::u16string> lines;
                for (uint32_t i = 0; i < index.lmaprows; ++i)
                    lines.push_back(GetLine(i, index));

                ExpectMergeOfItselfWritesLinesTwice(dir / "f.txt", dir / "merged.txt", lines,
                                                    odd.lf);
                std::remove((dir / "merged.txt").c_str());
                for (int32_t perPart : {700, 1013})
                    ExpectSplitPartsHoldTheLines(dir, perPart, lines, odd.lf);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LinesOfEveryJob, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
