// Lists past 4 GiB: sparse files whose lines lie on both sides of the
// 4 GiB mark and across it, through every job, with the same results as
// the same lines in a small file; and the lines and files no job can hold.
//
// Holes read as zeros, so most of such a file is lines of zero bytes. They
// are made equal in length wherever they need not be otherwise, so that a
// duplicate removal keeps one of them and its output stays small.
#include "copy/merge.h"
#include "copy/split.h"
#include "dedup/worker.h"
#include "lineindex.h"
#include "linestore/linemap.h"
#include "runworker.h"
#include "tempdir.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

constexpr uint64_t k4G = uint64_t{1} << 32;
constexpr uint64_t kZeroLine = (1u << 20) - 2; // with CR LF: 1 MiB

// A line: its text, or that many zero bytes.
struct Line {
    std::string text;
    uint64_t zeros = 0;
    uint64_t size() const { return text.empty() ? zeros : text.size(); }
};

Line Text(std::string t) {
    return Line{std::move(t), 0};
}
Line Zeros(uint64_t n) {
    return Line{std::string(), n};
}

// Writes `lines` (CR LF after each but the last when `lastUnterminated`)
// into a sparse file: only the text and the terminators take disk space.
void WriteSparse(const std::string& path, const std::vector<Line>& lines, bool lastUnterminated) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    uint64_t pos = 0;
    auto put = [&](const std::string& bytes) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(pos)),
                  static_cast<ssize_t>(bytes.size()));
        pos += bytes.size();
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.empty())
            pos += lines[i].zeros;
        else
            put(lines[i].text);
        if (!lastUnterminated || i + 1 < lines.size())
            put("\r\n");
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(pos)), 0);
    ::close(fd);
}

// The lines of a list across the 4 GiB mark: URLs, some repeated (by URL
// and by domain) on the far side, among equal lines of zeros; a URL that
// starts before the mark and ends after it, and one that starts just after
// it, so that an offset cut to 32 bits would read the file's first bytes.
std::vector<Line> AcrossTheMark() {
    std::vector<Line> lines{Text("http://a.example/first"), Text("http://b.example/one"),
                            Text("http://a.example/first")};
    uint64_t pos = 0;
    for (const Line& l : lines)
        pos += l.size() + 2;
    while (pos + kZeroLine + 2 <= k4G - 4096) {
        lines.push_back(Zeros(kZeroLine));
        pos += kZeroLine + 2;
    }
    // Up to 60 bytes before the mark; this zero line is the only one of
    // its length.
    lines.push_back(Zeros(k4G - 60 - pos - 2));
    const std::string across = "http://c.example/" + std::string(80, 'x'); // ends past the mark
    const std::vector<Line> tail{Text("http://c.example/before"),
                                 Text(across),
                                 Text("http://d.example/after"),
                                 Text("http://b.example/one"),
                                 Text("http://a.example/second"),
                                 Zeros(kZeroLine),
                                 Zeros(kZeroLine),
                                 Text("http://e.example/last")};
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
}

// The same lines in a small file: every run of equal zero lines cut to two.
std::vector<Line> Shortened(const std::vector<Line>& lines) {
    std::vector<Line> out;
    for (const Line& l : lines) {
        const bool third = out.size() >= 2 && l.text.empty() && out.back().text.empty() &&
                           out[out.size() - 2].text.empty() && out.back().zeros == l.zeros &&
                           out[out.size() - 2].zeros == l.zeros;
        if (!third)
            out.push_back(l);
    }
    return out;
}

// Compares a file with the output lines `lines` (each with CR LF), reading
// it a block at a time.
::testing::AssertionResult HoldsLines(const std::string& path, const std::vector<Line>& lines) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return ::testing::AssertionFailure() << "cannot open " << path;
    std::vector<char> buf(8 << 20);
    size_t have = 0, at = 0;
    uint64_t offset = 0;
    bool eof = false;
    // The next n bytes of the file, in pieces of at most the buffer.
    auto next = [&](uint64_t n, auto&& check) {
        while (n > 0) {
            if (at == have && !eof) {
                ssize_t r = ::read(fd, buf.data(), buf.size());
                eof = r <= 0;
                have = r > 0 ? static_cast<size_t>(r) : 0;
                at = 0;
            }
            if (at == have)
                return false;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n, have - at));
            if (!check(buf.data() + at, take))
                return false;
            at += take;
            offset += take;
            n -= take;
        }
        return true;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        size_t done = 0;
        const bool ok = next(l.size(),
                             [&](const char* p, size_t n) {
                                 bool same =
                                     l.text.empty()
                                         ? std::all_of(p, p + n, [](char c) { return c == 0; })
                                         : std::memcmp(p, l.text.data() + done, n) == 0;
                                 done += n;
                                 return same;
                             }) &&
                        next(2, [&, k = size_t{0}](const char* p, size_t n) mutable {
                            for (size_t j = 0; j < n; ++j, ++k)
                                if (p[j] != "\r\n"[k])
                                    return false;
                            return true;
                        });
        if (!ok) {
            ::close(fd);
            return ::testing::AssertionFailure()
                   << path << ": line " << i + 1 << " differs, near offset " << offset;
        }
    }
    const bool more = next(1, [](const char*, size_t) { return true; });
    ::close(fd);
    if (more)
        return ::testing::AssertionFailure() << path << ": more bytes after the last line";
    return ::testing::AssertionSuccess();
}

class BigFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        lines_ = new std::vector<Line>(AcrossTheMark());
        WriteSparse(*dir_ / "big.txt", *lines_, true);
        WriteSparse(*dir_ / "small.txt", Shortened(*lines_), true);
    }
    static void TearDownTestSuite() {
        delete lines_;
        delete dir_;
    }
    static TempDir* dir_;
    static std::vector<Line>* lines_;
};

TempDir* BigFile::dir_ = nullptr;
std::vector<Line>* BigFile::lines_ = nullptr;

TEST_F(BigFile, IsPastTheMarkAndIndexedAsWritten) {
    struct stat st;
    ASSERT_EQ(::stat((*dir_ / "big.txt").c_str(), &st), 0);
    EXPECT_GT(static_cast<uint64_t>(st.st_size), k4G);
    TLineIndex d;
    ASSERT_TRUE(BuildLineMap(*dir_ / "big.txt", d)) << d.error;
    ASSERT_EQ(d.lmaprows, lines_->size());
    uint64_t pos = 0;
    std::string raw;
    for (uint64_t i = 0; i < d.lmaprows; ++i) {
        const Line& l = (*lines_)[i];
        ASSERT_EQ(LineStart(d, i), pos) << "line " << i;
        ASSERT_EQ(d.linemap[i].length, l.size()) << "line " << i;
        if (!l.text.empty()) {
            ASSERT_TRUE(GetLineBytes(i, d, raw));
            EXPECT_EQ(raw, l.text) << "line " << i;
        }
        pos += l.size() + 2;
    }
}

TEST_F(BigFile, DedupGivesTheBytesOfTheSameLinesInASmallFile) {
    for (bool urls : {true, false}) {
        SCOPED_TRACE(urls ? "urls" : "domains");
        std::string want;
        for (const char* src : {"small.txt", "big.txt"}) {
            TWorker<TRemDupThread> w;
            w.options.removeurls = urls;
            w.options.src = *dir_ / src;
            w.options.dst = *dir_ / "out.txt";
            WorkerResult r = RunWorker(w);
            ASSERT_FALSE(r.failed) << r.message;
            if (want.empty())
                want = ReadFile(*dir_ / "out.txt");
            else
                EXPECT_TRUE(ReadFile(*dir_ / "out.txt") == want) << "differs from the small file's";
        }
        // The URLs past the mark are there, and only once.
        const std::vector<std::string> got = CrLfLines(want);
        for (const char* url : {"http://c.example/before", "http://d.example/after",
                                "http://e.example/last", "http://b.example/one"})
            EXPECT_EQ(std::count(got.begin(), got.end(), url), 1) << url;
        EXPECT_EQ(std::count(got.begin(), got.end(), "http://a.example/second"), urls ? 1 : 0);
        ::unlink((*dir_ / "out.txt").c_str());
    }
}

TEST_F(BigFile, MergeWritesEveryLineInOrder) {
    TWorker<TMergeThread> w;
    w.options.sources = {*dir_ / "small.txt", *dir_ / "big.txt"};
    w.options.dst = *dir_ / "merged.txt";
    WorkerResult r = RunWorker(w);
    ASSERT_FALSE(r.failed) << r.message;
    std::vector<Line> want = Shortened(*lines_);
    want.insert(want.end(), lines_->begin(), lines_->end());
    EXPECT_TRUE(HoldsLines(*dir_ / "merged.txt", want));
    ::unlink((*dir_ / "merged.txt").c_str());
}

TEST_F(BigFile, SplitPutsEveryLineIntoItsPart) {
    // Three parts: the mark falls inside the second.
    const int32_t perPart = static_cast<int32_t>(lines_->size() / 3 + 1);
    TWorker<TSplitThread> w;
    w.options.src = *dir_ / "big.txt";
    w.options.lines = perPart;
    WorkerResult r = RunWorker(w);
    ASSERT_FALSE(r.failed) << r.message;
    for (size_t p = 0; p < 3; ++p) {
        const std::string part = *dir_ / ("big_split_" + std::to_string(p + 1) + ".txt");
        auto first = lines_->begin() + static_cast<std::ptrdiff_t>(p * perPart);
        auto last = lines_->begin() +
                    static_cast<std::ptrdiff_t>(std::min(lines_->size(), (p + 1) * perPart));
        EXPECT_TRUE(HoldsLines(part, std::vector<Line>(first, last)));
        ::unlink(part.c_str());
    }
    EXPECT_FALSE(Exists(*dir_ / "big_split_4.txt"));
}

// A line of 4 GiB or more would not fit the 32-bit length of an index
// entry: every job refuses it, naming the file and the line, and leaves
// the earlier target alone.
TEST(HugeLine, EveryJobRefusesALineOfFourGiBOrMore) {
    struct {
        const char* name;
        std::vector<Line> lines;
        bool lastUnterminated;
        uint64_t badLine; // 0: none, the file is read
    } files[] = {
        {"line_of_4_GiB_less_one", {Text("a"), Zeros(k4G - 1), Text("b")}, false, 0},
        {"line_of_4_GiB", {Text("a"), Zeros(k4G), Text("b")}, false, 2},
        {"last_line_unterminated_past_4_GiB", {Text("a"), Text("b"), Zeros(k4G + 3)}, true, 3},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const std::string src = dir / "list.txt";
        WriteSparse(src, f.lines, f.lastUnterminated);
        const std::string why =
            "\"" + src + "\": line " + std::to_string(f.badLine) + " is 4 GiB or longer";

        TLineIndex d;
        EXPECT_EQ(BuildLineMap(src, d), f.badLine == 0);
        if (f.badLine != 0) {
            EXPECT_NE(d.error.find(why), std::string::npos) << d.error;
            EXPECT_EQ(d.lmaprows, 0u);
            EXPECT_EQ(d.h, -1);
        } else {
            EXPECT_EQ(d.lmaprows, f.lines.size());
        }
        FreeLineMap(d);
        if (f.badLine == 0)
            continue; // reading it whole is what the other tests do

        WriteFile(dir / "dst.txt", "earlier");
        for (bool urls : {true, false}) {
            TWorker<TRemDupThread> w;
            w.options.removeurls = urls;
            w.options.src = src;
            w.options.dst = dir / "dst.txt";
            WorkerResult r = RunWorker(w);
            EXPECT_TRUE(r.failed);
            EXPECT_NE(r.message.find(why), std::string::npos) << r.message;
        }
        TWorker<TMergeThread> m;
        m.options.sources = {src};
        m.options.dst = dir / "dst.txt";
        WorkerResult r = RunWorker(m);
        EXPECT_TRUE(r.failed);
        EXPECT_NE(r.message.find(why), std::string::npos) << r.message;
        EXPECT_EQ(ReadFile(dir / "dst.txt"), "earlier");

        TWorker<TSplitThread> s;
        s.options.src = src;
        s.options.lines = 1;
        r = RunWorker(s);
        EXPECT_TRUE(r.failed);
        EXPECT_NE(r.message.find(why), std::string::npos) << r.message;
        // The lines before it went into parts of their own.
        EXPECT_EQ(dir.List().size(), 2 + f.badLine - 1);
    }
}

// Among several lists the line is named by its number in its own list,
// whatever lines the lists before it hold.
TEST(HugeLine, SeveralListsNameTheListAndItsOwnLineNumber) {
    TempDir dir;
    WriteFile(dir / "before.txt", "x\r\ny\r\nz");
    WriteSparse(dir / "huge.txt", {Text("a"), Zeros(k4G), Text("b")}, false);
    WriteFile(dir / "dst.txt", "earlier");
    TWorker<TRemDupThread> w;
    w.options.lists = {dir / "before.txt", dir / "huge.txt"};
    w.options.dst = dir / "dst.txt";
    WorkerResult r = RunWorker(w);
    EXPECT_TRUE(r.failed);
    EXPECT_NE(r.message.find(Quoted(dir / "huge.txt") + ": line 2 is 4 GiB or longer"),
              std::string::npos)
        << r.message;
    EXPECT_EQ(ReadFile(dir / "dst.txt"), "earlier");
}

// Entries hold a start of 40 bits: duplicate removal refuses a file of
// 1 TiB or more before it reads a byte, rather than mistake its lines.
TEST(HugeLine, DedupRefusesAFileOfOneTiBOrMore) {
    TempDir dir;
    const std::string src = dir / "list.txt";
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const bool made = ::ftruncate(fd, static_cast<off_t>((uint64_t{1} << 40) + 1)) == 0;
    ::close(fd);
    if (!made)
        GTEST_SKIP() << "the file system holds no file of 1 TiB";
    WriteFile(dir / "dst.txt", "earlier");
    TWorker<TRemDupThread> w;
    w.options.src = src;
    w.options.dst = dir / "dst.txt";
    WorkerResult r = RunWorker(w);
    EXPECT_TRUE(r.failed);
    EXPECT_NE(r.message.find("\"" + src + "\": files of 1 TiB or more"), std::string::npos)
        << r.message;
    EXPECT_EQ(ReadFile(dir / "dst.txt"), "earlier");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"dst.txt", "list.txt"}));
}

} // namespace
