// subtract and common on the worker, in memory and through temporary
// partitions: under every key each distinct line whose key passes is
// written, a key passes common when some list has it, and the lists are
// read as blocklists are written.
#include "algebra/worker.h"
#include "runworker.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

// Lines 1 to 11.
const std::vector<std::string> kSource{
    "http://a.com/1",
    "http://a.com/2",
    "http://a.com/1",
    "http://x.b.com/",
    "http://b.com/",
    "http://badb.com/",
    "# note",
    "",
    "http://c.net/p",
    "http://A.com/3",
    "http://www.other.org/",
};
const std::string kList1 = "# blocklist\n\nhttp://a.com/1\n||b.com^\nnot a host at all\n";
const std::string kList2 = "0.0.0.0 c.net other.org # hosts\n";

std::string LinesOf(const std::vector<int>& numbers) {
    std::string text;
    for (int n : numbers)
        text += kSource[static_cast<size_t>(n - 1)] + "\n";
    return text;
}

TEST(SetOp, EachKeyKeepsEveryDistinctLineThatPassesInEveryMode) {
    struct Case {
        TKeyKind kind;
        TSetOp op;
        std::vector<int> kept, removed;
    };
    const TSetOp sub = TSetOp::kSubtract, common = TSetOp::kCommon;
    const std::vector<Case> cases{
        // The line key: the first line of each key, as before.
        {TKeyKind::kLine, sub, {2, 4, 5, 6, 7, 8, 9, 10, 11}, {1, 3}},
        {TKeyKind::kLine, common, {1}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        // The origin has its host in lower case: "http://A.com" is
        // "http://a.com".
        {TKeyKind::kOrigin, sub, {4, 5, 6, 7, 8, 9, 11}, {1, 2, 3, 10}},
        {TKeyKind::kOrigin, common, {1, 2, 10}, {3, 4, 5, 6, 7, 8, 9, 11}},
        // "||b.com^" covers x.b.com and not badb.com; other.org of the
        // hosts file is that host alone.
        {TKeyKind::kHost, sub, {6, 7, 8, 11}, {1, 2, 3, 4, 5, 9, 10}},
        {TKeyKind::kHost, common, {1, 2, 4, 5, 9, 10}, {3, 6, 7, 8, 11}},
        {TKeyKind::kSite, sub, {6, 7, 8}, {1, 2, 3, 4, 5, 9, 10, 11}},
        {TKeyKind::kSite, common, {1, 2, 4, 5, 9, 10, 11}, {3, 6, 7, 8}},
    };
    TempDir dir;
    std::string source;
    for (const std::string& l : kSource)
        source += l + "\n";
    WriteFile(dir / "src", source);
    WriteFile(dir / "l1", kList1);
    WriteFile(dir / "l2", kList2);
    // A cap of four entries puts the run through partitions.
    for (const uint64_t cap : {uint64_t{0}, uint64_t{64}})
        for (const unsigned threads : {1u, 2u})
            for (const Case& c : cases) {
                TWorker<TSetOpThread> w;
                w.options.op = c.op;
                w.options.key.kind = c.kind;
                w.options.src = dir / "src";
                w.options.lists = {dir / "l1", dir / "l2"};
                w.options.dst = dir / "out";
                w.options.removed = dir / "removed";
                w.options.memoryCap = cap;
                w.options.threads = threads;
                w.options.lineEnds = TLineEndMode::kLf;
                const WorkerResult r = RunWorker(w);
                const std::string what =
                    std::string(KeyKindName(c.kind)) + (c.op == sub ? " subtract" : " common") +
                    " cap " + std::to_string(cap) + " threads " + std::to_string(threads);
                ASSERT_FALSE(r.failed) << what << ": " << r.message;
                EXPECT_EQ(ReadFile(dir / "out"), LinesOf(c.kept)) << what;
                EXPECT_EQ(ReadFile(dir / "removed"), LinesOf(c.removed)) << what;
                EXPECT_EQ(w.Results().linesWritten, c.kept.size()) << what;
                // The line that is no host is said under the keys that read
                // hosts; the others compare it as it stands.
                const bool hosts = c.kind == TKeyKind::kHost || c.kind == TKeyKind::kSite;
                EXPECT_EQ(r.warning,
                          hosts ? "Text of a list that is no URL, host name or domain rule was "
                                  "ignored in 1 line: line 5 of \"" +
                                      (dir / "l1") + "\""
                                : "")
                    << what;
            }
}

} // namespace
