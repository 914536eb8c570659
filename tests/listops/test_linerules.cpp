// Every job reads lines by the same rules as the line index: the table of
// few-byte files run through merge, split, duplicate removal, subtract,
// common, count and the parallel scan, with exact bytes.
#include "algebra/worker.h"
#include "copy/merge.h"
#include "copy/split.h"
#include "dedup/worker.h"
#include "dedupmodes.h"
#include "keyed/scan.h"
#include "keys/hash.h"
#include "keys/listentry.h"
#include "linecases.h"
#include "lineindex.h"
#include "linestore/linemap.h"
#include "linestore/textcodec.h"
#include "runworker.h"
#include "tempdir.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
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

// The lines the line index finds in `path`; false when it cannot be read.
bool LinesOfTheIndex(const std::string& path, bool lf, std::vector<std::u16string>& lines) {
    TLineIndex index;
    index.lf = lf;
    if (!BuildLineMap(path, index))
        return false;
    lines.clear();
    for (uint32_t i = 0; i < index.lmaprows; ++i)
        lines.push_back(GetLine(i, index));
    return true;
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

// The jobs on keys read ANSI lists (the line rules' bytes) only: a list with
// a byte-order mark is refused by its name, and nothing is written.
bool RefusedForItsMark(const LineCase& c, const std::string& path, const WorkerResult& r,
                       const TempDir& dir) {
    if (c.encoding == kEncAnsi)
        return false;
    EXPECT_TRUE(r.failed);
    EXPECT_NE(r.message.find(Quoted(path)), std::string::npos) << r.message;
    EXPECT_FALSE(Exists(dir / "out.txt"));
    return true;
}

// Each distinct line of the index once, where it first stands, and the
// lines after the first of each, in their order.
// `inList`: whether a line found in the list counts there (a list's blank
// lines and comments stand for nothing).
std::pair<std::string, std::string> FirstOfEachLine(const LineCase& c, bool inList = false) {
    std::set<std::string> seen;
    std::string kept, repeats;
    const char* eol = c.lf ? "\n" : "\r\n";
    for (const auto& l : c.lines) {
        const std::string line = EncodeAnsi(l);
        const bool first = seen.insert(line).second;
        (first && !(inList && ListLineIsBlankOrComment(line)) ? kept : repeats) += line + eol;
    }
    return {kept, repeats};
}

// Caps for the jobs on keys: none, and one under the entries of two lines,
// so that even these few-line lists go through temporary partitions.
struct KeyedCap {
    const char* name;
    uint64_t memoryCap;
};
const KeyedCap kKeyedCaps[] = {{"in_memory", 0}, {"partitions", 16}};

// The running options of a job on keys, for the lines of `c`.
void SetRunning(TKeyedOptions& o, const LineCase& c, unsigned threads, const KeyedCap& mode) {
    o.threads = threads;
    o.memoryCap = mode.memoryCap;
    o.lineEnds = c.lf ? TLineEndMode::kLf : TLineEndMode::kCrLf;
}

// Subtracting an empty list takes nothing away, and a list has every line
// of itself in common: either keeps the first of each distinct line of the
// index in source order, the repeats going to the removed lines.
TEST_P(LinesOfEveryJob, SubtractAndCommonKeepEachDistinctLineOfTheIndexInSourceOrder) {
    const LineCase& c = GetParam();
    for (const TSetOp op : {TSetOp::kSubtract, TSetOp::kCommon})
        for (unsigned threads : {1u, 2u})
            for (const KeyedCap& mode : kKeyedCaps) {
                SCOPED_TRACE(std::string(op == TSetOp::kSubtract ? "subtract" : "common") + ", " +
                             std::to_string(threads) + " threads, " + mode.name);
                TempDir dir;
                WriteFile(dir / "f.txt", c.bytes);
                WriteFile(dir / "empty.txt", "");
                TWorker<TSetOpThread> w;
                w.options.op = op;
                w.options.src = dir / "f.txt";
                w.options.lists = {op == TSetOp::kSubtract ? dir / "empty.txt" : dir / "f.txt"};
                w.options.dst = dir / "out.txt";
                w.options.removed = dir / "removed.txt";
                SetRunning(w.options, c, threads, mode);
                const WorkerResult r = RunWorker(w);
                if (RefusedForItsMark(c, dir / "f.txt", r, dir))
                    continue;
                ASSERT_FALSE(r.failed) << r.message;
                // Common with itself: a line is in the list unless the list
                // takes it for a blank line or a comment.
                const auto [kept, repeats] = FirstOfEachLine(c, op == TSetOp::kCommon);
                EXPECT_EQ(ReadFile(dir / "out.txt"), kept);
                EXPECT_EQ(ReadFile(dir / "removed.txt"), repeats);
                EXPECT_EQ(w.Results().sourceLines, c.lines.size());
            }
}

// The lines count reads of a case: the index's, and for a source with a
// byte-order mark the lines of its text as the mark says (UTF-16 read
// through its UTF-8 text), their bytes as they stand.
std::vector<std::string> CountedLines(const LineCase& c) {
    std::vector<std::string> lines;
    if (c.encoding == kEncAnsi) {
        for (const auto& l : c.lines)
            lines.push_back(EncodeAnsi(l));
        return lines;
    }
    TempDir dir;
    WriteFile(dir / "f.txt", c.bytes);
    TLineIndex index;
    index.lf = c.lf;
    index.readMarks = true;
    if (BuildLineMap(dir / "f.txt", index)) {
        std::string line;
        for (uint64_t i = 0; i < index.lmaprows; ++i) {
            EXPECT_TRUE(GetLineBytes(i, index, line));
            lines.push_back(line);
        }
    }
    FreeLineMap(index);
    return lines;
}

// With the line key each distinct line of the index is a key of its own,
// counted as often as it stands: COUNT<TAB>LINE, the most frequent first,
// lines of equal count in byte order. Blank lines are no key: they are
// counted apart.
TEST_P(LinesOfEveryJob, CountWithTheLineKeyCountsEachDistinctLineOfTheIndex) {
    const LineCase& c = GetParam();
    std::map<std::string, uint64_t> counts;
    uint64_t blank = 0;
    for (const std::string& l : CountedLines(c)) {
        if (l.find_first_not_of(" \t") == std::string::npos)
            ++blank;
        else
            ++counts[l];
    }
    std::vector<std::pair<uint64_t, std::string>> rows;
    for (const auto& [line, n] : counts)
        rows.push_back({n, line});
    std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    std::string want;
    for (const auto& [n, line] : rows)
        want += std::to_string(n) + "\t" + line + (c.lf ? "\n" : "\r\n");
    for (unsigned threads : {1u, 2u})
        for (const KeyedCap& mode : kKeyedCaps) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + mode.name);
            TempDir dir;
            WriteFile(dir / "f.txt", c.bytes);
            TWorker<TKeyCountThread> w;
            w.options.sources = {dir / "f.txt"};
            w.options.dst = dir / "out.txt";
            SetRunning(w.options, c, threads, mode);
            const WorkerResult r = RunWorker(w);
            ASSERT_FALSE(r.failed) << r.message;
            EXPECT_EQ(ReadFile(dir / "out.txt"), want);
            EXPECT_EQ(w.Results().keysCounted, counts.size());
            EXPECT_EQ(w.Results().summary.blankLines, blank);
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
                std::vector<std::u16string> lines;
                ASSERT_TRUE(LinesOfTheIndex(dir / "f.txt", odd.lf, lines));

                ExpectMergeOfItselfWritesLinesTwice(dir / "f.txt", dir / "merged.txt", lines,
                                                    odd.lf);
                std::remove((dir / "merged.txt").c_str());
                for (int32_t perPart : {700, 1013})
                    ExpectSplitPartsHoldTheLines(dir, perPart, lines, odd.lf);
            }
        }
    }
}

// Stretches are read in blocks of 1 MiB, and one that starts in a block
// read already is judged there; after an odd line only a few lines go
// through the exact scan before stretches are looked for again, more when
// odd lines come close together. Odd line ends every few lines, every few
// dozen and every thousand or so, through lists of several blocks, in CR LF
// and LF lists, and parts that end anywhere among them, must still give the
// index's lines.
TEST(CopiedStretches, OddLinesCloseTogetherAndFarApartAcrossBlocksGiveTheLinesOfTheIndex) {
    TempDir dir;
    for (const OddLineEnd& odd : kOddLineEnds) {
        for (size_t every : {3, 61, 997}) {
            SCOPED_TRACE(::testing::PrintToString(std::string(odd.bytes)) + " every " +
                         std::to_string(every) + " lines" + (odd.lf ? ", LF list" : ""));
            const std::string eol = odd.lf ? "\n" : "\r\n";
            std::string bytes;
            for (size_t i = 0; bytes.size() < (5u << 19); ++i) {
                bytes +=
                    "http://h" + std::to_string(i % 977) + ".example/" + std::to_string(i) + eol;
                if (i % every == every - 1)
                    bytes += odd.bytes;
            }
            WriteFile(dir / "f.txt", bytes);
            std::vector<std::u16string> lines;
            ASSERT_TRUE(LinesOfTheIndex(dir / "f.txt", odd.lf, lines));

            ExpectMergeOfItselfWritesLinesTwice(dir / "f.txt", dir / "merged.txt", lines, odd.lf);
            std::remove((dir / "merged.txt").c_str());
            ExpectSplitPartsHoldTheLines(dir, 7919, lines, odd.lf);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LinesOfEveryJob, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
