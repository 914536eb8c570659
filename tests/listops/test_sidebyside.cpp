// Jobs in one process at the same time: each works from its own options and
// publishes its own results, so neither sees the other's lists, targets,
// entries or phases.
#include "copy/merge.h"
#include "dedup/status.h"
#include "dedup/worker.h"
#include "runworker.h"
#include "tempdir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <latch>
#include <random>
#include <set>

using namespace tessily;
using namespace tessily::test;

namespace {

// A worker that starts its run only once every worker sharing `together`
// has started: all of them are inside their runs at once.
template <class W> class Together : public W {
public:
    explicit Together(std::latch& together) : together_(together) {}

protected:
    void Execute() override {
        together_.arrive_and_wait();
        W::Execute();
    }

private:
    std::latch& together_;
};

// Lines of `hosts` hosts and `paths` paths each, many of them repeated.
std::vector<std::string> UrlLines(const std::string& host, unsigned hosts, unsigned paths,
                                  size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i)
        lines.push_back("http://" + host + std::to_string(rng() % hosts) + ".example/p" +
                        std::to_string(rng() % paths));
    return lines;
}

std::string CrLfText(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines)
        text += l + "\r\n";
    return text;
}

// The first line of each origin, in source order.
std::vector<std::string> FirstOfEachOrigin(const std::vector<std::string>& lines) {
    std::set<std::string> seen;
    std::vector<std::string> kept;
    for (const std::string& l : lines)
        if (seen.insert(l.substr(0, l.find('/', 7))).second)
            kept.push_back(l);
    return kept;
}

// The jobs of one round, each writing into targets named with `round`.
struct Jobs {
    Jobs(const TempDir& dir, const std::string& round, std::latch* together) {
        byUrl = Make<TRemDupThread>(together);
        byUrl->options.src = dir / "a.txt";
        byUrl->options.dst = dir / (round + "-a-kept.txt");
        byUrl->options.threads = 2;
        byOrigin = Make<TRemDupThread>(together);
        byOrigin->options.src = dir / "b.txt";
        byOrigin->options.dst = dir / (round + "-b-kept.txt");
        byOrigin->options.removed = dir / (round + "-b-removed.txt");
        byOrigin->options.removeurls = false;
        byOrigin->options.keepOrder = true;
        // Through temporary partitions, the other way from `byUrl`.
        byOrigin->options.memoryCap = 256;
        byOrigin->options.textPlace = TTextPlace::Temp;
        byOrigin->options.tempDir = dir.path();
        byUrl->onstatus = [this](int32_t code) { byUrlPhases.push_back(code); };
        byOrigin->onstatus = [this](int32_t code) { byOriginPhases.push_back(code); };

        ansi = Make<TMergeThread>(together);
        ansi->options.sources = {dir / "a.txt", dir / "accent.txt"};
        ansi->options.dst = dir / (round + "-ansi.txt");
        utf8 = Make<TMergeThread>(together);
        utf8->options.sources = {dir / "accent.txt", dir / "b.txt", dir / "accent.txt"};
        utf8->options.dst = dir / (round + "-utf8.txt");
        utf8->options.utf8 = true;
    }

    template <class W> static std::unique_ptr<W> Make(std::latch* together) {
        if (together == nullptr)
            return NewWorker<W>();
        return NewWorker<Together<W>>(*together);
    }

    std::vector<TThread*> All() { return {byUrl.get(), byOrigin.get(), ansi.get(), utf8.get()}; }

    // Before the workers, which report into them until they are joined.
    std::vector<int32_t> byUrlPhases, byOriginPhases;
    std::unique_ptr<TRemDupThread> byUrl, byOrigin;
    std::unique_ptr<TMergeThread> ansi, utf8;
};

TEST(SideBySide, TwoDedupsAndTwoMergesAtOnceEachWriteTheirOwnOutput) {
    TempDir dir;
    const std::vector<std::string> a = UrlLines("a", 40, 60, 4000, 1);
    const std::vector<std::string> b = UrlLines("b", 300, 5, 3000, 2);
    WriteFile(dir / "a.txt", CrLfText(a));
    WriteFile(dir / "b.txt", CrLfText(b));
    WriteFile(dir / "accent.txt", "caf\xE9\r\n");

    // Each job alone first, one after the other.
    Jobs alone(dir, "alone", nullptr);
    for (TThread* w : alone.All()) {
        const WorkerResult r = RunWorker(*w);
        ASSERT_FALSE(r.failed) << r.message;
    }
    // What each wrote alone is right.
    const std::set<std::string> distinctA(a.begin(), a.end());
    std::vector<std::string> keptA = CrLfLines(ReadFile(dir / "alone-a-kept.txt"));
    std::sort(keptA.begin(), keptA.end());
    EXPECT_EQ(keptA, std::vector<std::string>(distinctA.begin(), distinctA.end()));
    const std::vector<std::string> keptB = FirstOfEachOrigin(b);
    EXPECT_EQ(ReadFile(dir / "alone-b-kept.txt"), CrLfText(keptB));
    EXPECT_EQ(CrLfLines(ReadFile(dir / "alone-b-removed.txt")).size(), b.size() - keptB.size());
    EXPECT_EQ(ReadFile(dir / "alone-ansi.txt"), CrLfText(a) + "caf\xE9\r\n");
    EXPECT_EQ(ReadFile(dir / "alone-utf8.txt"),
              "caf\xC3\xA9\r\n" + CrLfText(b) + "caf\xC3\xA9\r\n");

    // Then all four at once: the same bytes, counts and phases as alone.
    std::latch together(4);
    Jobs at(dir, "together", &together);
    const std::vector<WorkerResult> results = RunSideBySide(at.All());
    for (const WorkerResult& r : results)
        EXPECT_FALSE(r.failed) << r.message;
    for (const char* name : {"a-kept", "b-kept", "b-removed", "ansi", "utf8"})
        EXPECT_EQ(ReadFile(dir / ("together-" + std::string(name) + ".txt")),
                  ReadFile(dir / ("alone-" + std::string(name) + ".txt")))
            << name;

    EXPECT_EQ(at.byUrl->Results().linesRead, a.size());
    EXPECT_EQ(at.byUrl->Results().linesWritten, distinctA.size());
    EXPECT_EQ(at.byOrigin->Results().linesRead, b.size());
    EXPECT_EQ(at.byOrigin->Results().linesWritten, keptB.size());
    EXPECT_EQ(at.ansi->Results().sourcesMerged, 2u);
    EXPECT_EQ(at.ansi->Results().linesWritten, a.size() + 1);
    EXPECT_EQ(at.utf8->Results().sourcesMerged, 3u);
    EXPECT_EQ(at.utf8->Results().linesWritten, b.size() + 2);

    EXPECT_EQ(at.byUrlPhases, alone.byUrlPhases);
    EXPECT_EQ(at.byOriginPhases, alone.byOriginPhases);
    ASSERT_FALSE(at.byUrlPhases.empty());
    EXPECT_EQ(at.byUrlPhases.back(), kStatusDone);
    ASSERT_FALSE(at.byOriginPhases.empty());
    EXPECT_EQ(at.byOriginPhases.back(), kStatusDone);
}

} // namespace
