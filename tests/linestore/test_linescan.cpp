// Merge and split copy whole stretches of lines that are output lines
// already; the scanner judges them without an index. Each stretch must be
// exactly the index's next lines, each ending in the list's own line end.
#include "linecases.h"
#include "lineindex.h"
#include "linestore/linemap.h"
#include "linestore/linescan.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

// Stretches taken over the whole rest of the file, `maxLines` at most,
// between batches of single lines, checked against the index.
void ExpectStretchesAreLinesOfTheIndex(const std::string& path, const std::string& bytes, bool lf,
                                       uint64_t maxLines) {
    TLineIndex index;
    index.lf = lf;
    ASSERT_TRUE(BuildLineMap(path, index));
    TLineMapData m;
    m.lf = lf;
    ASSERT_TRUE(MapLineFile(path, m));
    TLineScanner scanner(m);
    uint64_t seen = 0;
    uint64_t stretches = 0;
    std::vector<TLineSpan> spans(3);
    for (;;) {
        uint64_t start = 0;
        uint64_t end = 0;
        const uint64_t at = scanner.Position();
        const uint64_t n =
            at < bytes.size()
                ? scanner.NextVerbatimIn(bytes.data() + at, bytes.size() - at, maxLines, start, end)
                : 0;
        stretches += n > 0;
        ASSERT_LE(n, maxLines);
        ASSERT_LE(seen + n, index.lmaprows);
        if (n > 0) {
            ASSERT_EQ(start, LineStart(index, seen)) << "stretch " << stretches;
        }
        for (uint64_t k = 0; k < n; ++k, ++seen) {
            const uint64_t lineEnd = LineStart(index, seen) + index.linemap[seen].length;
            const bool own = lf ? lineEnd < bytes.size() && bytes[lineEnd] == '\n' &&
                                      (lineEnd == 0 || bytes[lineEnd - 1] != '\r')
                                : lineEnd + 1 < bytes.size() && bytes[lineEnd] == '\r' &&
                                      bytes[lineEnd + 1] == '\n';
            ASSERT_TRUE(own) << "line " << seen + 1 << " of stretch " << stretches;
            if (k + 1 == n) {
                ASSERT_EQ(end, lineEnd + (lf ? 1 : 2)) << "end of stretch " << stretches;
            }
        }
        const size_t got = scanner.Next(spans.data(), spans.size());
        if (got == 0)
            break;
        for (size_t k = 0; k < got; ++k, ++seen) {
            ASSERT_LT(seen, index.lmaprows);
            ASSERT_EQ(spans[k].start, LineStart(index, seen)) << "line " << seen + 1;
        }
    }
    EXPECT_EQ(seen, index.lmaprows);
    EXPECT_GT(stretches, 0u);
}

} // namespace

// Stretches are judged 4 KiB at a time past their first 64 bytes: an odd
// line end at every offset around those groups, with a line end of the
// list's own kind or another kind last in the group before it.
TEST(VerbatimStretches, EndAtTheLastLineBeforeAnOddLineEndAroundEveryGroup) {
    TempDir dir;
    for (const OddLineEnd& odd : kOddLineEnds) {
        for (size_t step : kGroupSteps) {
            for (size_t at = step - 4; at <= step + 4; ++at) {
                const std::string bytes = LinesWithOddEndAt(odd, at);
                WriteFile(dir / "f.txt", bytes);
                for (uint64_t maxLines : {uint64_t{1} << 40, uint64_t{333}, uint64_t{1000}}) {
                    SCOPED_TRACE(::testing::PrintToString(std::string(odd.bytes)) + " at " +
                                 std::to_string(at) + (odd.lf ? ", LF list" : "") + ", " +
                                 std::to_string(maxLines) + " lines at most");
                    ExpectStretchesAreLinesOfTheIndex(dir / "f.txt", bytes, odd.lf, maxLines);
                }
            }
        }
    }
}
