#include "linecases.h"
#include "lineindex.h"
#include "linestore/linemap.h"
#include "linestore/textcodec.h"
#include "tempdir.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tessily;
using tessily::test::B;
using tessily::test::kLineCases;
using tessily::test::LineCase;
using tessily::test::TempDir;
using tessily::test::TLineIndex;
using tessily::test::WriteFile;

namespace {

std::vector<std::u16string> ReadAll(TLineIndex& d) {
    std::vector<std::u16string> out;
    for (uint32_t i = 0; i < d.lmaprows; ++i)
        out.push_back(GetLine(i, d));
    return out;
}

class LineRules : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRules, SplitAtCrAndDecodedByTheirMark) {
    const LineCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "f.txt", c.bytes);
    TLineIndex d;
    d.lf = c.lf;
    bool ok = BuildLineMap(dir / "f.txt", d);
    EXPECT_EQ(ok, !c.bytes.empty());
    EXPECT_TRUE(d.error.empty()) << d.error;
    EXPECT_EQ(d.lmaptype, c.bytes.empty() ? 0 : c.encoding);
    EXPECT_EQ(d.lmaprows, c.lines.size());
    EXPECT_EQ(ReadAll(d), c.lines);
    // One past the end reads as empty.
    EXPECT_EQ(GetLine(d.lmaprows, d), u"");
    // Any order gives the same lines as ascending order.
    for (uint32_t i = d.lmaprows; i-- > 0;)
        EXPECT_EQ(GetLine(i, d), c.lines[i]);
    FreeLineMap(d);
    EXPECT_EQ(d.h, -1);
    EXPECT_EQ(d.map, nullptr);
    EXPECT_EQ(d.linemap.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, LineRules, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

int OpenDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            ++n;
    return n;
}

TEST(LineMap, MissingFileFailsWithReasonAndNoHandle) {
    TempDir dir;
    int before = OpenDescriptors();
    TLineIndex d;
    EXPECT_FALSE(BuildLineMap(dir / "nope.txt", d));
    EXPECT_EQ(d.lmaprows, 0u);
    EXPECT_EQ(d.h, -1);
    EXPECT_NE(d.error.find("nope.txt"), std::string::npos);
    EXPECT_NE(d.error.find("No such file"), std::string::npos) << d.error;
    EXPECT_EQ(GetLine(0, d), u"");
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(LineMap, EmptyFileHasNoLinesButIsNoFault) {
    TempDir dir;
    WriteFile(dir / "e.txt", "");
    int before = OpenDescriptors();
    TLineIndex d;
    EXPECT_FALSE(BuildLineMap(dir / "e.txt", d));
    EXPECT_TRUE(d.error.empty());
    EXPECT_EQ(d.lmaprows, 0u);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(LineMap, DirectoryAndFifoAreRefused) {
    TempDir dir;
    TLineIndex d;
    EXPECT_FALSE(BuildLineMap(dir.path(), d));
    EXPECT_NE(d.error.find("Is a directory"), std::string::npos) << d.error;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(BuildLineMap(dir / "fifo", d)); // must not block
    EXPECT_NE(d.error.find("not a regular file"), std::string::npos) << d.error;
}

TEST(LineMap, RecordIsReusable) {
    TempDir dir;
    WriteFile(dir / "a.txt", "1\r\n2\r\n");
    WriteFile(dir / "b.txt", "\xEF\xBB\xBFx");
    TLineIndex d;
    ASSERT_TRUE(BuildLineMap(dir / "a.txt", d));
    EXPECT_EQ(ReadAll(d), (std::vector<std::u16string>{u"1", u"2"}));
    FreeLineMap(d);
    ASSERT_TRUE(BuildLineMap(dir / "b.txt", d));
    EXPECT_EQ(d.lmaptype, 4);
    EXPECT_EQ(ReadAll(d), (std::vector<std::u16string>{u"x"}));
}

// Resident bytes of the mapping that starts at `at`, from /proc/self/smaps;
// -1 when it is not there.
long long MappedResident(const void* at) {
    std::ifstream smaps("/proc/self/smaps");
    char head[32];
    std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(at));
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        if (line.rfind(head, 0) == 0)
            inside = true;
        else if (inside && line.rfind("Rss:", 0) == 0)
            return std::stoll(line.substr(4)) * 1024;
    }
    return -1;
}

// A list read front to back (merge, split) is mapped without its pages:
// mapping a list of gigabytes page by page up front cost a good part of a
// merge. A list read all through the mapping (dedup) has them at once.
TEST(LineMap, PagesOfAStreamedListAreMappedOnlyAsTheyAreRead) {
    TempDir dir;
    const std::string line(1021, 'x');
    std::string bytes;
    while (bytes.size() < (16u << 20))
        bytes += line + "\r\n";
    WriteFile(dir / "a.txt", bytes);
    const long long size = static_cast<long long>(bytes.size());
    {
        TLineMapData d;
        ASSERT_TRUE(MapLineFile(dir / "a.txt", d, TMapUse::kWhole));
        EXPECT_GE(MappedResident(d.map), size * 9 / 10);
    }
    TLineMapData d;
    ASSERT_TRUE(MapLineFile(dir / "a.txt", d, TMapUse::kStreamed));
    const long long before = MappedResident(d.map);
    ASSERT_GE(before, 0);
    EXPECT_LT(before, size / 2);
    // And it still reads like any mapping.
    EXPECT_EQ(std::string(d.map + size - 1023, 1023), line + "\r\n");
}

// Lines straddling every window edge, and lines longer than two windows,
// come back whole whatever the order of reading.
TEST(LineMap, WindowBoundariesAndLongLines) {
    TempDir dir;
    std::mt19937 rng(7);
    std::vector<std::string> lines;
    std::string bytes;
    // Lengths chosen so that terminators land on, just before and just after
    // multiples of 65536, plus a 200 KiB line spanning four windows.
    for (size_t len : {65534u, 0u, 1u, 65533u, 65535u, 65536u, 3u, 200000u, 10u, 131071u}) {
        std::string l;
        for (size_t i = 0; i < len; ++i)
            l.push_back(static_cast<char>('a' + rng() % 26));
        lines.push_back(l);
        bytes += l + "\r\n";
    }
    bytes += "tail";
    lines.push_back("tail");
    WriteFile(dir / "big.txt", bytes);
    TLineIndex d;
    ASSERT_TRUE(BuildLineMap(dir / "big.txt", d));
    ASSERT_EQ(d.lmaprows, lines.size());
    std::vector<uint32_t> order(lines.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t i : order) {
        std::string raw;
        ASSERT_TRUE(GetLineBytes(i, d, raw));
        EXPECT_EQ(raw, lines[i]) << "line " << i;
        EXPECT_EQ(d.omappos, LineStart(d, i) / 65536);
    }
}

// A list is an LF list where more of the line ends in its first MiB are LF
// alone than CR LF; the probe of an open list and of a path agree.
TEST(LineMap, LfListsAreTheOnesMostOfWhoseLinesEndInLf) {
    const std::string bigCrLfHead = [] {
        std::string s;
        while (s.size() <= (1u << 20))
            s += "http://head.example/\r\n";
        return s;
    }();
    const struct {
        const char* name;
        std::string bytes;
        bool lf;
    } cases[] = {
        {"lf_only", "a\nb\n", true},
        {"crlf_only", "a\r\nb\r\n", false},
        {"a_stray_crlf_line", "a\nb\r\nc\n", true},
        {"a_stray_lf_line", "a\r\nb\nc\r\n", false},
        {"as_many_of_each", "a\nb\r\n", false},
        {"lone_crs", "a\rb\rc\n", true},
        {"no_line_end", "abc", false},
        {"lf_past_the_first_mib", bigCrLfHead + "x\ny\nz\n", false},
        {"utf16_lf", B({0xFF, 0xFE, 0x61, 0x00, 0x0A, 0x00, 0x62, 0x00, 0x0A, 0x00}), true},
        {"utf16_crlf", B({0xFF, 0xFE, 0x61, 0x00, 0x0D, 0x00, 0x0A, 0x00}), false},
        // U+0D0A and U+0A0D hold the bytes, not the line ends.
        {"utf16_crlf_bytes_inside_characters",
         B({0xFF, 0xFE, 0x0D, 0x0A, 0x0A, 0x0D, 0x0D, 0x0A, 0x0A, 0x00}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "f", c.bytes);
        TLineMapData lm;
        ASSERT_TRUE(MapLineFile(dir / "f", lm)) << lm.error;
        EXPECT_EQ(LooksLikeLfList(lm), c.lf);
        EXPECT_EQ(LooksLikeLfList(dir / "f"), c.lf);
    }
    EXPECT_FALSE(LooksLikeLfList(std::string("/nonexistent/list")));
}

TEST(DetectEncoding, ByFirstBytes) {
    TempDir dir;
    struct {
        std::string bytes;
        int32_t code;
    } cases[] = {
        {"\xFF\xFE", 1},     {"\xEF\xBB", 0}, {"\xEF\xBB\xBF", 4}, {"\xEF\xBB\xBFhello", 4},
        {"\xFF\xFE\xBF", 1}, {"", 0},         {"abc", 0},          {"\xFE\xFF", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        WriteFile(dir / "f", c.bytes);
        EXPECT_EQ(DetectEncoding(dir / "f"), c.code);
    }
    EXPECT_EQ(DetectEncoding(dir / "missing"), 0);
}

} // namespace
