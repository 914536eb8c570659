// Duplicate removal over several lists at once: every way a run can go must
// write what the same run writes for one file holding the lists merged (by
// the merge job itself), kept and dropped lines alike.
#include "copy/merge.h"
#include "dedup/worker.h"
#include "dedupmodes.h"
#include "runworker.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

struct Settings {
    TKeySpec key;
    bool urls = true; // false: the window's domains key
    bool inOrder = false;
    unsigned threads = 1;
    bool lf = false;
    DedupMode mode = kDedupModes[0];
};

struct Outputs {
    std::string kept, removed;
    uint64_t read = 0, written = 0;
    bool operator==(const Outputs&) const = default;
};

void PrintTo(const Outputs& o, std::ostream* os) {
    *os << o.read << " read, " << o.written << " written, " << o.kept.size() << " + "
        << o.removed.size() << " bytes";
}

Outputs Dedup(const TempDir& dir, const std::vector<std::string>& sources, const Settings& r) {
    TWorker<TRemDupThread> w;
    Apply(r.mode, w);
    if (sources.size() == 1)
        w.options.src = sources[0];
    else
        w.options.lists = sources;
    w.options.dst = dir / "kept";
    if (r.inOrder) {
        w.options.keepOrder = true;
        w.options.removed = dir / "removed";
    }
    w.options.key = r.key;
    w.options.removeurls = r.urls;
    w.options.threads = r.threads;
    w.options.lineEnds = r.lf ? TLineEndMode::kLf : TLineEndMode::kCrLf;
    const WorkerResult res = RunWorker(w);
    EXPECT_FALSE(res.failed) << res.message;
    Outputs o{ReadFile(dir / "kept"), r.inOrder ? ReadFile(dir / "removed") : "",
              w.Results().linesRead, w.Results().linesWritten};
    ::unlink((dir / "kept").c_str());
    ::unlink((dir / "removed").c_str());
    return o;
}

std::string Merged(const TempDir& dir, const std::vector<std::string>& sources, bool lf) {
    TWorker<TMergeThread> w;
    w.options.sources = sources;
    w.options.dst = dir / "merged";
    w.options.lineEnds = lf ? TLineEndMode::kLf : TLineEndMode::kCrLf;
    const WorkerResult res = RunWorker(w);
    EXPECT_FALSE(res.failed) << res.message;
    return dir / "merged";
}

// The lists every table below runs over, with `eol` ending their lines:
// plenty of repeats within and across lists, and the edges where one list
// meets the next.
std::vector<std::string> WriteLists(const TempDir& dir, const std::string& eol,
                                    const std::string& longTail = "") {
    std::mt19937 rng(17);
    auto url = [&] {
        return "http://h" + std::to_string(rng() % 700) + ".example/p" +
               std::to_string(rng() % 6000);
    };
    // Enough lines that a cap of 64 KiB makes a handful of partitions.
    std::string first;
    for (int i = 0; i < 7000; ++i)
        first += url() + eol;
    first += "http://t.example/a";        // unterminated: must not run into the next lists
    std::string pages = "bc" + eol + eol; // an empty line, repeated at the end
    while (pages.size() < 8192 - 200)
        pages += url() + eol;
    // CR LF lists: a CR right at the end leaves an empty line of negative
    // length where the list ends, exactly where the next one would start
    // if lists were packed without a gap.
    const std::string end = eol == "\r\n" ? "x\r\r" : "x" + eol;
    pages += "http://pad.example/" + std::string(8192 - pages.size() - end.size() - 19, 'p') + end;
    std::string last = "http://t.example/ab" + eol + "bc" + eol + "http://t.example/a" + eol;
    for (int i = 0; i < 3000; ++i)
        last += url() + eol;
    last += longTail.empty() ? "http://T.example/last" : longTail;
    const std::vector<std::pair<const char*, std::string>> lists{
        {"first", first}, {"empty", ""}, {"one", "bc"}, {"pages", pages}, {"last", last}};
    std::vector<std::string> paths;
    for (const auto& [name, text] : lists) {
        WriteFile(dir / name, text);
        paths.push_back(dir / name);
    }
    return paths;
}

TEST(SeveralSources, EveryRunWritesWhatTheMergedListGives) {
    TempDir dir;
    for (bool lf : {false, true}) {
        const std::vector<std::string> lists = WriteLists(dir, lf ? "\n" : "\r\n");
        ASSERT_EQ(ReadFile(lists[3]).size(), 8192u);
        const std::string merged = Merged(dir, lists, lf);
        const struct {
            const char* name;
            TKeySpec key;
            bool urls;
        } keys[] = {
            {"line", {}, true},
            {"domains", {}, false},
            // Built keys are hashed from copies of many lines at once.
            {"host", {TKeyKind::kHost}, true},
        };
        for (const auto& k : keys)
            for (bool inOrder : {false, true}) {
                Settings r{k.key, k.urls, inOrder, 1, lf};
                const Outputs want = Dedup(dir, {merged}, r);
                ASSERT_GT(want.read, 10000u);
                ASSERT_LT(want.written, want.read);
                // Every way, on one core and on three (not every pairing:
                // the sanitizer builds take long enough over these).
                const std::pair<const DedupMode&, unsigned> runs[] = {{kDedupModes[0], 1},
                                                                      {kDedupModes[0], 3},
                                                                      {kDedupModes[1], 3},
                                                                      {kDedupModes[2], 1}};
                for (const auto& [mode, threads] : runs) {
                    SCOPED_TRACE(std::string(lf ? "lf " : "crlf ") + k.name +
                                 (inOrder ? " source order " : " hash order ") + mode.name + " " +
                                 std::to_string(threads));
                    r.mode = mode;
                    if (r.mode.memoryCap != 0)
                        r.mode.memoryCap = 64 << 10;
                    r.threads = threads;
                    EXPECT_EQ(Dedup(dir, lists, r), want);
                }
            }
    }
}

// A last line longer than an entry's length field is measured again from
// its start, up to the end of its own list and no further.
TEST(SeveralSources, VeryLongLastLineEndsWithItsList) {
    TempDir dir;
    std::string tail(17u << 20, 'q');
    tail[0] = 'h';
    const std::vector<std::string> lists = WriteLists(dir, "\r\n", tail);
    WriteFile(dir / "after", tail + "\r\nbc\r\n");
    const std::vector<std::string> sources{lists[3], lists[4], dir / "after"};
    const std::string merged = Merged(dir, sources, false);
    for (bool inOrder : {false, true}) {
        Settings r{{}, true, inOrder, 2};
        const Outputs want = Dedup(dir, {merged}, r);
        EXPECT_GT(want.kept.size(), tail.size());
        // Partitions that read the joint mapping measure lines as the run in
        // memory does; the copies in temporary files are measured apart.
        for (const DedupMode& mode : {kDedupModes[0], kDedupModes[2]}) {
            SCOPED_TRACE(std::string(mode.name) + (inOrder ? " source order" : " hash order"));
            r.mode = mode;
            if (r.mode.memoryCap != 0)
                r.mode.memoryCap = 64 << 10;
            EXPECT_EQ(Dedup(dir, sources, r), want);
        }
    }
}

// A list that cannot be read, or that is cut short while the run reads it,
// fails the run by its name, and no target is written.
TEST(SeveralSources, TheListAtFaultIsNamed) {
    TempDir dir;
    std::string list;
    for (int i = 0; i < 40000; ++i)
        list += "http://x.example/" + std::to_string(i % 25000) + "\r\n";
    WriteFile(dir / "a", list);
    WriteFile(dir / "b", list);
    WriteFile(dir / "c", list);
    WriteFile(dir / "marked", "\xEF\xBB\xBFhttp://x.example/1\r\n");
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
    const struct {
        const char* name;
        std::string second; // the list between "a" and "c"
        bool shrink;        // "b" is emptied once the entries are sorted
        DedupMode mode;
        bool inOrder;
        std::string message;
    } cases[] = {
        {"missing", dir / "nope", false, kDedupModes[0], false,
         "Cannot open \"" + dir / "nope" + "\": No such file or directory"},
        {"folder", dir / "folder", false, kDedupModes[0], false,
         "Cannot read \"" + dir / "folder" + "\": Is a directory"},
        {"not_ansi", dir / "marked", false, kDedupModes[0], false,
         "Sorry, this version support only ansi text files!\n" + Quoted(dir / "marked") +
             " is UTF-8 text; --encoding=utf-8 reads it"},
        {"shrinks_before_writing", dir / "b", true, kDedupModes[0], false,
         "Cannot read \"" + dir / "b" + "\": the file shrank"},
        {"shrinks_before_removing",
         dir / "b",
         true,
         {"partitions", 64 << 10, TTextPlace::Source},
         false,
         "Cannot read \"" + dir / "b" + "\": the file shrank"},
        {"shrinks_before_pass_in_order",
         dir / "b",
         true,
         {"partitions_with_text", 64 << 10, TTextPlace::Temp},
         true,
         "Cannot read \"" + dir / "b" + "\": the file shrank"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "b", list);
        TWorker<TRemDupThread> w;
        Apply(c.mode, w);
        w.options.lists = {dir / "a", c.second, dir / "c"};
        w.options.dst = dir / "kept";
        w.options.keepOrder = c.inOrder;
        if (c.shrink)
            w.onstatus = [&](int32_t phase) {
                if (phase == kStatusSorting) {
                    ASSERT_EQ(::truncate((dir / "b").c_str(), 0), 0);
                }
            };
        const WorkerResult r = RunWorker(w);
        EXPECT_TRUE(r.failed);
        EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
        EXPECT_FALSE(Exists(dir / "kept"));
    }
}

} // namespace
