// Duplicate removal in source order, and the dropped lines beside it: held
// against a plain reference (a set of the keys seen so far, in file order)
// in memory and through temporary partitions.
#include "dedup/worker.h"
#include "dedupmodes.h"
#include "keyed/sourceorder.h"
#include "linecases.h"
#include "linestore/textcodec.h"
#include "runworker.h"
#include "sysfaults.h"
#include "tempdir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

struct Outputs {
    std::string kept;
    std::string removed;
};

struct Settings {
    bool keepOrder = true;
    bool withRemoved = true;
    bool urls = true;
    TKeySpec key;
    unsigned threads = 2;
    bool lf = false;
};

Outputs RunDedup(const TempDir& dir, const std::string& src, const DedupMode& mode,
                 const Settings& r) {
    TWorker<TRemDupThread> w;
    Apply(mode, w);
    w.options.src = src;
    w.options.dst = dir / "kept";
    w.options.removed = r.withRemoved ? dir / "removed" : std::string();
    w.options.keepOrder = r.keepOrder;
    w.options.removeurls = r.urls;
    w.options.key = r.key;
    w.options.threads = r.threads;
    w.options.lineEnds = r.lf ? TLineEndMode::kLf : TLineEndMode::kCrLf;
    const WorkerResult res = RunWorker(w);
    EXPECT_FALSE(res.failed) << res.message;
    Outputs o{ReadFile(dir / "kept"), r.withRemoved ? ReadFile(dir / "removed") : ""};
    std::remove((dir / "kept").c_str());
    std::remove((dir / "removed").c_str());
    return o;
}

// The reference: each line in turn, kept when its key is new.
template <class KeyOf>
Outputs Reference(const std::vector<std::string>& lines, KeyOf keyOf, const std::string& eol) {
    Outputs o;
    std::set<std::string> seen;
    for (const std::string& l : lines)
        (seen.insert(keyOf(l)).second ? o.kept : o.removed) += l + eol;
    return o;
}

std::string WholeLine(const std::string& l) {
    return l;
}
std::string Origin(const std::string& l) {
    return l.substr(0, DomainLength(std::string_view(l)));
}

std::vector<std::string> RandomUrls(uint32_t seed, int count) {
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back("http://h" + std::to_string(rng() % 300) + ".example/p" +
                        std::to_string(rng() % 4000));
    return lines;
}

std::string Joined(const std::vector<std::string>& lines, const std::string& eol) {
    std::string s;
    for (const std::string& l : lines)
        s += l + eol;
    return s;
}

class SourceOrder : public ::testing::TestWithParam<DedupMode> {};

TEST_P(SourceOrder, FirstLineOfEachKeyInFileOrderAndTheRestRemoved) {
    TempDir dir;
    const auto lines = RandomUrls(11, 20000);
    WriteFile(dir / "s", Joined(lines, "\r\n"));
    for (bool urls : {true, false}) {
        SCOPED_TRACE(urls ? "urls" : "domains");
        const Outputs want =
            urls ? Reference(lines, WholeLine, "\r\n") : Reference(lines, Origin, "\r\n");
        ASSERT_FALSE(want.removed.empty());
        for (unsigned threads : {1u, 3u}) {
            Settings r;
            r.urls = urls;
            r.threads = threads;
            const Outputs got = RunDedup(dir, dir / "s", GetParam(), r);
            EXPECT_EQ(got.kept, want.kept) << threads << " threads";
            EXPECT_EQ(got.removed, want.removed) << threads << " threads";
        }
    }
}

// Without --keep-order the target is the hash-order output it always was;
// the dropped lines still come in source order.
TEST_P(SourceOrder, RemovedBesideHashOrderLeavesTheTargetAsBefore) {
    TempDir dir;
    const auto lines = RandomUrls(12, 5000);
    WriteFile(dir / "s", Joined(lines, "\r\n"));
    Settings plain;
    plain.keepOrder = false;
    plain.withRemoved = false;
    const std::string hashOrder = RunDedup(dir, dir / "s", kDedupModes[0], plain).kept;
    Settings r;
    r.keepOrder = false;
    const Outputs got = RunDedup(dir, dir / "s", GetParam(), r);
    EXPECT_EQ(got.kept, hashOrder);
    EXPECT_NE(got.kept, Reference(lines, WholeLine, "\r\n").kept);
    EXPECT_EQ(got.removed, Reference(lines, WholeLine, "\r\n").removed);
}

// URL keys: the lines kept are those of the hash-order run, each written at
// its first place in the file; everything else is removed, in file order.
TEST_P(SourceOrder, UrlKeysKeepTheSameLinesAsHashOrder) {
    TempDir dir;
    std::vector<std::string> lines;
    std::mt19937 rng(13);
    const char* const forms[] = {"http://", "https://", "HTTP://", "http://www."};
    for (int i = 0; i < 3000; ++i)
        lines.push_back(std::string(forms[rng() % 4]) + "s" + std::to_string(rng() % 50) +
                        ".example.co.uk/x" + std::to_string(rng() % 5));
    WriteFile(dir / "s", Joined(lines, "\r\n"));
    for (TKeyKind kind : {TKeyKind::kHost, TKeyKind::kSite}) {
        Settings plain;
        plain.keepOrder = false;
        plain.withRemoved = false;
        plain.key = {kind};
        const auto hashOrder = CrLfLines(RunDedup(dir, dir / "s", kDedupModes[0], plain).kept);
        std::multiset<std::string> pending(hashOrder.begin(), hashOrder.end());
        Outputs want;
        for (const std::string& l : lines) {
            auto at = pending.find(l);
            if (at != pending.end()) {
                pending.erase(at);
                want.kept += l + "\r\n";
            } else {
                want.removed += l + "\r\n";
            }
        }
        Settings r;
        r.key = {kind};
        const Outputs got = RunDedup(dir, dir / "s", GetParam(), r);
        EXPECT_EQ(got.kept, want.kept) << KeyKindName(kind);
        EXPECT_EQ(got.removed, want.removed) << KeyKindName(kind);
    }
}

// Lines that are not "text CR LF" in the file (an unterminated last line,
// a CR inside the line end before, LF lists) still come out as output
// lines, beside stretches that are copied whole.
TEST_P(SourceOrder, EveryLineRuleInSourceOrder) {
    TempDir dir;
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.name);
        WriteFile(dir / "s", c.bytes);
        std::vector<std::string> lines;
        for (const std::u16string& l : c.lines)
            lines.push_back(EncodeAnsi(l));
        Settings r;
        r.lf = c.lf;
        const std::string eol = c.lf ? "\n" : "\r\n";
        const Outputs want = Reference(lines, WholeLine, eol);
        const Outputs got = RunDedup(dir, dir / "s", GetParam(), r);
        EXPECT_EQ(got.kept, want.kept);
        EXPECT_EQ(got.removed, want.removed);
    }
}

// A list of every kind of line at once, each repeated: verbatim stretches
// broken by odd lines at many places.
TEST_P(SourceOrder, OddLinesAmongRepeatsOfAnLfList) {
    TempDir dir;
    std::mt19937 rng(14);
    const char* const pieces[] = {"a\n", "b\r\n", "a\r\n", "\n", "c\rd\n", "b\n", "\r\n"};
    std::string bytes;
    for (int i = 0; i < 4000; ++i)
        bytes += pieces[rng() % std::size(pieces)];
    bytes += "tail\r";
    WriteFile(dir / "s", bytes);
    // Under the LF rule: a line ends at LF, a CR right before it dropped.
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            if (!cur.empty() && cur.back() == '\r')
                cur.pop_back();
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += bytes[i];
        }
    }
    lines.push_back(cur);
    Settings r;
    r.lf = true;
    const Outputs want = Reference(lines, WholeLine, "\n");
    const Outputs got = RunDedup(dir, dir / "s", GetParam(), r);
    EXPECT_EQ(got.kept, want.kept);
    EXPECT_EQ(got.removed, want.removed);
}

// A source cut short while the pass in source order reads it fails the run
// with the source's name; neither output is put in place.
TEST_P(SourceOrder, SourceThatShrinksDuringThePassFailsTheRun) {
    TempDir dir;
    std::string big;
    for (int i = 0; i < 200000; ++i)
        big += "line" + std::to_string(i % 150000) + "\r\n";
    WriteFile(dir / "s", big);
    WriteFile(dir / "kept", "earlier");
    WriteFile(dir / "removed", "earlier");
    TWorker<TRemDupThread> w;
    Apply(GetParam(), w);
    w.options.src = dir / "s";
    w.options.dst = dir / "kept";
    w.options.removed = dir / "removed";
    w.options.keepOrder = true;
    ShrinkPath() = dir / "s";
    WorkerResult r;
    {
        ScopedSysOverride restore;
        ShrinkOnFirstOutput(Sys());
        r = RunWorker(w);
    }
    ShrinkPath().clear();
    EXPECT_TRUE(r.failed);
    EXPECT_NE(r.message.find(Quoted(dir / "s") + ": the file shrank"), std::string::npos)
        << r.message;
    EXPECT_EQ(ReadFile(dir / "kept"), "earlier");
    EXPECT_EQ(ReadFile(dir / "removed"), "earlier");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"kept", "removed", "s"}));
}

// A read that fails, of the source or of the temporary partitions, fails
// the run with the file it could not read and the reason; neither output is
// put in place.
TEST_P(SourceOrder, FailingReadFailsTheRunWithItsReason) {
    TempDir dir;
    std::string big;
    for (int i = 0; i < 200000; ++i)
        big += "line" + std::to_string(i % 150000) + "\r\n";
    WriteFile(dir / "s", big);
    WriteFile(dir / "kept", "earlier");
    WriteFile(dir / "removed", "earlier");
    ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0755), 0);
    TWorker<TRemDupThread> w;
    Apply(GetParam(), w);
    w.options.src = dir / "s";
    w.options.dst = dir / "kept";
    w.options.removed = dir / "removed";
    w.options.keepOrder = true;
    w.options.tempDir = dir / "tmp";
    WorkerResult r;
    {
        ScopedSysOverride restore;
        FailingReads(Sys());
        r = RunWorker(w);
    }
    // In memory the source is read by plain reads where the kernel cannot
    // copy; under a cap the partitions are read back first.
    const std::string named = GetParam().memoryCap == 0 ? dir / "s" : dir / "tmp";
    EXPECT_TRUE(r.failed);
    EXPECT_NE(r.message.find("\"" + named + "\": Input/output error"), std::string::npos)
        << r.message;
    EXPECT_EQ(ReadFile(dir / "kept"), "earlier");
    EXPECT_EQ(ReadFile(dir / "removed"), "earlier");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"kept", "removed", "s", "tmp"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
}

INSTANTIATE_TEST_SUITE_P(Paths, SourceOrder, ::testing::ValuesIn(kDedupModes),
                         [](const auto& info) { return std::string(info.param.name); });

// The dropped lines are written as the target is: a run that fails leaves
// neither, and an earlier file of either name as it was.
TEST(SourceOrderFailures, NeitherFileWhenEitherCannotBeWritten) {
    TempDir dir;
    WriteFile(dir / "s", "a\r\nb\r\na\r\n");
    struct Case {
        const char* what;
        std::string dst, removed;
        std::string untouched; // a file that must keep its bytes
    };
    const Case cases[] = {
        {"removed in a missing folder", dir / "kept", dir / "none/removed", dir / "kept"},
        {"target in a missing folder", dir / "none/kept", dir / "removed", dir / "removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(c.untouched, "earlier\r\n");
        TWorker<TRemDupThread> w;
        w.options.src = dir / "s";
        w.options.dst = c.dst;
        w.options.removed = c.removed;
        w.options.keepOrder = true;
        const WorkerResult res = RunWorker(w);
        EXPECT_TRUE(res.failed);
        EXPECT_NE(res.message.find("none"), std::string::npos) << res.message;
        EXPECT_EQ(ReadFile(c.untouched), "earlier\r\n");
    }
}

// The file whose rename fails, as the rename names it (in its folder).
std::string& RefusedRename() {
    static std::string path;
    return path;
}

int RenameRefused(int fromDir, const char* from, int toDir, const char* to) {
    if (RefusedRename() == to) {
        errno = EXDEV;
        return -1;
    }
    return ::renameat(fromDir, from, toDir, to);
}

// The dropped lines are put in place first and the target last. When the
// first cannot be, neither is; when the target cannot be, the message says
// that the dropped lines are new while the target is as it was.
TEST(SourceOrderFailures, RemovedLinesGoInPlaceFirstAndTheTargetLast) {
    const struct {
        const char* name;
        const char* refused;
        const char* kept; // each file afterwards
        const char* removed;
        const char* message;
    } cases[] = {
        {"removed_refused", "removed", "earlier\r\n", "earlier\r\n",
         "Cannot replace \"@removed\": Invalid cross-device link"},
        {"target_refused", "kept", "earlier\r\n", "a\r\n",
         "Cannot replace \"@kept\": Invalid cross-device link. The removed lines were written "
         "to \"@removed\", but \"@kept\" was left as it was"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "s", "a\r\nb\r\na\r\n");
        WriteFile(dir / "kept", "earlier\r\n");
        WriteFile(dir / "removed", "earlier\r\n");
        TWorker<TRemDupThread> w;
        w.options.src = dir / "s";
        w.options.dst = dir / "kept";
        w.options.removed = dir / "removed";
        RefusedRename() = c.refused;
        WorkerResult res;
        {
            ScopedSysOverride restore;
            Sys().renameat = &RenameRefused;
            res = RunWorker(w);
        }
        RefusedRename().clear();
        std::string want = c.message;
        for (size_t at; (at = want.find('@')) != std::string::npos;)
            want.replace(at, 1, dir.path() + "/");
        EXPECT_TRUE(res.failed);
        EXPECT_EQ(res.message, want);
        EXPECT_EQ(ReadFile(dir / "kept"), c.kept);
        EXPECT_EQ(ReadFile(dir / "removed"), c.removed);
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"kept", "removed", "s"}));
    }
}

} // namespace

// The kept entries of every partition, taken to the front in the order of
// their places: below 4 GiB the places' own bits order them, far past it
// places that share their top 32 bits must still come out in order.
TEST(KeptInFileOrder, PlacesInOrderBelowAndFarPastFourGiB) {
    for (const uint64_t span : {uint64_t{1} << 30, uint64_t{1} << 39}) {
        std::mt19937_64 rng(span);
        // Lines start in distinct places, some of them a few bytes apart.
        std::set<uint64_t> places;
        while (places.size() < 40000) {
            const uint64_t at = rng() % span;
            for (uint64_t k = 0, run = rng() % 4; k <= run; ++k)
                places.insert(at + 2 * k);
        }
        std::vector<uint64_t> starts(places.begin(), places.end());
        std::shuffle(starts.begin(), starts.end(), rng);
        THashPartitions parts;
        TKept kept;
        std::vector<TDupEntry> a;
        std::vector<uint64_t> want;
        while (a.size() < starts.size()) {
            parts.bounds.push_back(a.size());
            const uint64_t size = std::min<uint64_t>(1 + rng() % 5000, starts.size() - a.size());
            const uint64_t keep = rng() % (size + 1);
            for (uint64_t i = 0; i < size; ++i) {
                a.push_back(TDupEntry{static_cast<uint32_t>(rng()), 0,
                                      PackPos(starts[a.size()], rng() % 100)});
                if (i < keep)
                    want.push_back(a.back().pos);
            }
            kept.count.push_back(keep);
            kept.bytes.push_back(0);
        }
        parts.bounds.push_back(a.size());
        std::sort(want.begin(), want.end());
        for (unsigned threads : {1u, 3u}) {
            std::vector<TDupEntry> b = a;
            ASSERT_EQ(KeptInFileOrder(b.data(), parts, kept, threads), want.size());
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(b[i].pos, want[i]) << "span " << span << ", entry " << i;
        }
    }
}
