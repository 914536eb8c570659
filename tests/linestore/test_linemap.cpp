#include "linemap.h"
#include "tempdir.h"
#include "textcodec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tessily;
using tessily::test::TempDir;
using tessily::test::WriteFile;

namespace {

struct LineCase {
    const char* name;
    std::string bytes;
    int32_t encoding;
    std::vector<std::u16string> lines;
};

std::string B(std::initializer_list<int> v) {
    std::string s;
    for (int b : v)
        s.push_back(static_cast<char>(b));
    return s;
}

std::vector<std::u16string> ReadAll(TLineMapData& d) {
    std::vector<std::u16string> out;
    for (uint32_t i = 0; i < d.lmaprows; ++i)
        out.push_back(GetLine(i, d));
    return out;
}

const LineCase kCases[] = {
    {"crlf_two", B({0x61, 0x0D, 0x0A, 0x62, 0x0D, 0x0A}), 0, {u"a", u"b"}},
    {"last_unterminated", B({0x61, 0x0D, 0x0A, 0x62}), 0, {u"a", u"b"}},
    {"one_terminated", B({0x61, 0x0D, 0x0A}), 0, {u"a"}},
    {"lf_only_is_one_line", B({0x61, 0x0A, 0x62, 0x0A}), 0, {u"a\nb\n"}},
    {"cr_cr_lf_negative", B({0x61, 0x0D, 0x0D, 0x0A, 0x62}), 0, {u"a", u"", u"b"}},
    {"lone_cr_swallows", B({0x61, 0x0D, 0x62, 0x0D, 0x0A}), 0, {u"a", u""}},
    {"utf8_mark_only", B({0xEF, 0xBB, 0xBF}), 4, {}},
    {"utf8_two", B({0xEF, 0xBB, 0xBF, 0x61, 0x0D, 0x0A, 0x62}), 4, {u"a", u"b"}},
    {"utf8_decoded", B({0xEF, 0xBB, 0xBF, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}), 4, {u"\u00E9\u20AC"}},
    {"utf8_ill_formed", B({0xEF, 0xBB, 0xBF, 0x61, 0xE2, 0x82, 0x62}), 4, {u"a\uFFFDb"}},
    {"utf16_two", B({0xFF, 0xFE, 0x61, 0x00, 0x0D, 0x00, 0x0A, 0x00, 0x62, 0x00}), 1, {u"a", u"b"}},
    {"utf16_mark_only", B({0xFF, 0xFE}), 1, {}},
    // The 0x0D high byte of U+0D61 ends a line at an odd offset: the 1-byte
    // line before it holds no whole code unit, and the skip eats into "b".
    {"utf16_odd_offset_cr", B({0xFF, 0xFE, 0x61, 0x0D, 0x62, 0x00, 0x63, 0x00}), 1, {u"", u""}},
    {"utf16_odd_offset_cr_later",
     B({0xFF, 0xFE, 0x61, 0x00, 0x61, 0x0D, 0x62, 0x00, 0x63, 0x00, 0x64, 0x00}),
     1,
     {u"a", u"\u6400"}},
    {"utf16_cr_in_skip", B({0xFF, 0xFE, 0x61, 0x00, 0x0D, 0x00, 0x0D, 0x00, 0x0A, 0x00, 0x62, 0x00}),
     1, {u"a", u"", u"b"}},
    {"ansi_high_bytes", B({0x80, 0x81, 0xE9, 0x0D, 0x0A}), 0, {u"\u20AC\u0081\u00E9"}},
    {"only_crlf", B({0x0D, 0x0A}), 0, {u""}},
    {"ff_alone_is_ansi", B({0xFF, 0x61}), 0, {u"\u00FFa"}},
    {"utf8_partial_mark_is_ansi", B({0xEF, 0xBB, 0x61}), 0, {u"\u00EF\u00BBa"}},
    {"empty", "", 0, {}},
};

class LineRules : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineRules, SplitAtCrAndDecodedByTheirMark) {
    const LineCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "f.txt", c.bytes);
    TLineMapData d;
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

INSTANTIATE_TEST_SUITE_P(Table, LineRules, ::testing::ValuesIn(kCases),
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
    TLineMapData d;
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
    TLineMapData d;
    EXPECT_FALSE(BuildLineMap(dir / "e.txt", d));
    EXPECT_TRUE(d.error.empty());
    EXPECT_EQ(d.lmaprows, 0u);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(LineMap, DirectoryAndFifoAreRefused) {
    TempDir dir;
    TLineMapData d;
    EXPECT_FALSE(BuildLineMap(dir.path(), d));
    EXPECT_NE(d.error.find("Is a directory"), std::string::npos) << d.error;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(BuildLineMap(dir / "fifo", d)); // must not block
    EXPECT_NE(d.error.find("not a regular file"), std::string::npos) << d.error;
}

TEST(LineMap, FilesOfFourGiBOrMoreAreRefused) {
    TempDir dir;
    // Sparse: takes no disk space.
    for (off_t size : {off_t(0x100000000LL), off_t(0x100000000LL + 5)}) {
        int fd = ::open((dir / "huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        TLineMapData d;
        EXPECT_FALSE(BuildLineMap(dir / "huge", d));
        EXPECT_EQ(d.lmaprows, 0u);
        EXPECT_EQ(d.h, -1);
        EXPECT_NE(d.error.find("4 GiB"), std::string::npos) << d.error;
    }
}

TEST(LineMap, RecordIsReusable) {
    TempDir dir;
    WriteFile(dir / "a.txt", "1\r\n2\r\n");
    WriteFile(dir / "b.txt", "\xEF\xBB\xBFx");
    TLineMapData d;
    ASSERT_TRUE(BuildLineMap(dir / "a.txt", d));
    EXPECT_EQ(ReadAll(d), (std::vector<std::u16string>{u"1", u"2"}));
    FreeLineMap(d);
    ASSERT_TRUE(BuildLineMap(dir / "b.txt", d));
    EXPECT_EQ(d.lmaptype, 4);
    EXPECT_EQ(ReadAll(d), (std::vector<std::u16string>{u"x"}));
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
    TLineMapData d;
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
        EXPECT_EQ(d.omappos, d.linemap[i].start / 65536);
    }
}

TEST(DetectEncoding, ByFirstBytes) {
    TempDir dir;
    struct {
        std::string bytes;
        int32_t code;
    } cases[] = {{"\xFF\xFE", 1},         {"\xEF\xBB", 0}, {"\xEF\xBB\xBF", 4}, {"\xEF\xBB\xBFhello", 4},
                 {"\xFF\xFE\xBF", 1},     {"", 0},         {"abc", 0},          {"\xFE\xFF", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        WriteFile(dir / "f", c.bytes);
        EXPECT_EQ(DetectEncoding(dir / "f"), c.code);
    }
    EXPECT_EQ(DetectEncoding(dir / "missing"), 0);
}

} // namespace
