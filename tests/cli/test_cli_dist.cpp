// The steps of a spread run (map, reduce, place, finish) through the binary:
// the target is the bytes of one run with the same options, however many
// maps and pieces the run is cut into, and each step leaves nothing but its
// own files behind.
#include "runcli.h"
#include "tempdir.h"
#include "urllines.h"

#include "keys/hash.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <unordered_map>

using tessily::test::Child;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::UrlLines;
using tessily::test::WriteFile;

namespace {

// Two different URLs of one 32-bit hash.
std::pair<std::string, std::string> CollidingUrls() {
    std::unordered_map<uint32_t, std::string> seen;
    for (int i = 0; i < 2000000; ++i) {
        std::string url = "http://h" + std::to_string(i) + ".example/";
        auto [it, fresh] = seen.emplace(tessily::HashAnsi(url), url);
        if (!fresh)
            return {it->second, url};
    }
    return {};
}

struct Fixture {
    const char* name;
    std::vector<std::string> files; // names in the test's folder
};

// Lists whose lines the line rules read in every way there is.
std::vector<Fixture> WriteFixtures(const TempDir& dir) {
    const auto [a, b] = CollidingUrls();
    EXPECT_FALSE(a.empty()) << "no colliding pair found";
    std::string crlf = UrlLines(1500, 1, "\r\n");
    // Two keys behind one hash, each twice; a CR without LF, which takes
    // the byte after it along; an LF inside a line; empty lines; a CR at
    // the very end of a line list; a long line.
    crlf += a + "\r\n" + b + "\r\n" + b + "\r\n" + a + "\r\n";
    crlf += "http://lone.example/\rXhttp://after.example/\r\n";
    crlf += "http://lf.example/a\nb\r\n\r\n\r\n";
    crlf += "https://long.example/" + std::string(70000, 'x') + "\r\n";
    crlf += UrlLines(800, 2, "\r\n") + "http://last.example/unterminated";
    WriteFile(dir / "crlf", crlf);
    WriteFile(dir / "lf", UrlLines(2000, 3, "\n") + a + "\r\n" + b + "\n" + "tail\r");
    WriteFile(dir / "small", UrlLines(300, 4, "\r\n"));
    WriteFile(dir / "empty", "");
    WriteFile(dir / "one", "x");
    WriteFile(dir / "bom", "\xEF\xBB\xBF" + UrlLines(200, 5, "\n"));
    return {
        {"crlf", {"crlf"}},
        {"lf", {"lf"}},
        {"several", {"small", "empty", "crlf", "one", "small"}},
    };
}

struct Outcome {
    int status = -1;
    std::string out, summary, err;
};

// The last line of `err`, without its line end or its time.
std::string LastLine(std::string err) {
    static const std::regex time(" in [0-9]+\\.[0-9]+ s");
    err = std::regex_replace(err, time, " in T");
    if (!err.empty() && err.back() == '\n')
        err.pop_back();
    const size_t from = err.rfind('\n');
    return from == std::string::npos ? err : err.substr(from + 1);
}

// One run of `job` over `sources` into `dst`.
Outcome Single(const TempDir& dir, const std::string& job, const std::vector<std::string>& options,
               const std::vector<std::string>& sources, const std::string& dst) {
    std::vector<std::string> args{job};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", dst});
    args.insert(args.end(), sources.begin(), sources.end());
    const Child c = RunCli(args, dir.path());
    return {c.status, ReadFile(dst), LastLine(c.err), c.err};
}

// Where the reduces read the lines' text.
enum class Text { kParts, kSources };

// The same as N maps, R reduces, R places and a finish, the steps each run
// as its own process, in `work`.
Outcome Spread(const TempDir& dir, const std::string& job, const std::vector<std::string>& options,
               const std::vector<std::string>& sources, const std::string& dst,
               const std::string& work, unsigned maps, unsigned pieces, Text text = Text::kParts) {
    std::vector<std::string> run{"--job=" + job, "--work=" + work, "--maps=" + std::to_string(maps),
                                 "--pieces=" + std::to_string(pieces)};
    run.insert(run.end(), options.begin(), options.end());
    if (text == Text::kSources)
        run.push_back("--text=sources");
    auto step = [&](const std::string& name, int index, bool withSources) {
        std::vector<std::string> args{name};
        args.insert(args.end(), run.begin(), run.end());
        if (index >= 0)
            args.push_back("--index=" + std::to_string(index));
        if (name == "finish" || name == "place")
            args.insert(args.end(), {"-o", dst});
        if (withSources)
            args.insert(args.end(), sources.begin(), sources.end());
        return RunCli(args, dir.path());
    };
    for (unsigned k = 0; k < maps; ++k)
        if (const Child c = step("map", static_cast<int>(k), true); c.status != 0)
            return {c.status, "", "", c.err};
    for (unsigned r = 0; r < pieces; ++r)
        if (const Child c = step("reduce", static_cast<int>(r), text == Text::kSources);
            c.status != 0)
            return {c.status, "", "", c.err};
    for (unsigned r = 0; r < pieces; ++r)
        if (const Child c = step("place", static_cast<int>(r), true); c.status != 0)
            return {c.status, "", "", c.err};
    const Child c = step("finish", -1, true);
    return {c.status, ReadFile(dst), LastLine(c.err), c.err};
}

// What a run of `maps` and `pieces` leaves in its work folder: each step's
// file, under its own name, and nothing else (a file a map, whatever the
// pieces); `placed`: the places have run, and the finish not yet (it takes
// what they wrote, and their files go with it).
std::vector<std::string> StepFiles(unsigned maps, unsigned pieces, bool placed = false) {
    std::vector<std::string> names;
    for (unsigned k = 0; k < maps; ++k)
        names.push_back("map" + std::to_string(k));
    for (unsigned r = 0; r < pieces; ++r) {
        names.push_back("piece" + std::to_string(r));
        if (placed)
            names.push_back("place" + std::to_string(r));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The whole of `err` with its times left out.
std::string Said(const std::string& err) {
    static const std::regex time(" in [0-9]+\\.[0-9]+ s");
    return std::regex_replace(err, time, " in T");
}

// `options` with "@R" standing for `removed` and "@T" for `temp`.
std::vector<std::string> Filled(std::vector<std::string> options, const std::string& removed,
                                const std::string& temp) {
    for (std::string& o : options) {
        for (const auto& [mark, with] : {std::pair{std::string("@R"), removed}, {"@T", temp}})
            if (const size_t at = o.find(mark); at != std::string::npos)
                o.replace(at, mark.size(), with);
    }
    return options;
}

// One fixture a test, so that each stays short under the sanitizers.
class CliDistFixture : public testing::TestWithParam<const char*> {};

TEST_P(CliDistFixture, StepsWriteTheBytesOfOneRun) {
    TempDir dir;
    const std::vector<Fixture> fixtures = WriteFixtures(dir);
    const auto f = std::find_if(fixtures.begin(), fixtures.end(),
                                [](const Fixture& x) { return GetParam() == std::string(x.name); });
    ASSERT_NE(f, fixtures.end());
    const struct {
        const char* job;
        std::vector<std::string> options;
    } jobs[] = {
        {"dedup", {}},
        {"dedup", {"--keep-order"}},
        {"dedup", {"--key=host"}},
        {"dedup", {"--domains", "--keep-order"}},
        {"dedup", {"--normalize", "--ignore-fragment"}},
        {"dedup", {"--crlf", "--threads=1"}},
        {"dedup", {"--lf", "--keep-order"}},
        {"count", {}},
        {"count", {"--key=site"}},
        {"count", {"--key=origin", "--top=3"}},
        {"count", {"--normalize", "--lf"}},
    };
    const struct {
        unsigned maps, pieces;
        Text text;
    } shapes[] = {{1, 1, Text::kParts}, {5, 4, Text::kParts}, {4, 2, Text::kSources}};
    int run = 0;
    std::vector<std::string> sources;
    for (const std::string& name : f->files)
        sources.push_back(dir / name);
    for (const auto& j : jobs) {
        const Outcome want = Single(dir, j.job, j.options, sources, dir / "want");
        ASSERT_EQ(want.status, 0) << want.err;
        for (const auto& [maps, pieces, text] : shapes) {
            SCOPED_TRACE(std::string(j.job) + " " + testing::PrintToString(j.options) + " maps " +
                         std::to_string(maps) + " pieces " + std::to_string(pieces) +
                         (text == Text::kSources ? " text in sources" : ""));
            const std::string work = dir / ("work" + std::to_string(run++));
            ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
            const Outcome got =
                Spread(dir, j.job, j.options, sources, dir / "got", work, maps, pieces, text);
            ASSERT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.out, want.out);
            // The same lines read and written, and line ends named.
            EXPECT_EQ(got.summary, want.summary);
            EXPECT_EQ(TempDir::ListOf(work), StepFiles(maps, pieces));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CliDistFixture, testing::Values("crlf", "lf", "several"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

std::vector<std::string> Step(const std::string& name, const TempDir& dir,
                              std::vector<std::string> more) {
    std::vector<std::string> args{name, "--job=dedup", "--work=" + dir / "work", "--maps=2",
                                  "--pieces=2"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The removed lines, a memory cap that each step must keep under (the
// reduces going through sub-pieces in the temporary folder) and the folder
// itself: the target and the removed lines are the bytes one run writes,
// its warnings and summary what one run says, and the steps leave nothing
// in the temporary folder.
TEST(CliDist, RemovedLinesAndMemoryCap) {
    TempDir dir;
    WriteFixtures(dir);
    const std::string temp = dir / "temp";
    ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
    const struct {
        const char* job;
        std::vector<std::string> options;
    } jobs[] = {
        {"dedup", {"--removed=@R"}},
        {"dedup", {"--removed=@R", "--keep-order"}},
        {"dedup", {"--removed=@R", "--key=host", "--memory=16K", "--temp-dir=@T"}},
        {"dedup", {"--removed=@R", "--keep-order", "--memory=16K", "--temp-dir=@T", "--lf"}},
        {"dedup", {"--keep-order", "--normalize", "--memory=16K", "--temp-dir=@T"}},
        {"dedup", {"--memory=16K", "--temp-dir=@T"}},
        {"count", {"--memory=16K", "--temp-dir=@T"}},
        {"count", {"--key=site", "--top=4", "--memory=16K", "--temp-dir=@T"}},
    };
    const struct {
        unsigned maps, pieces;
        Text text;
    } shapes[] = {{3, 2, Text::kParts}, {2, 4, Text::kSources}};
    const std::vector<std::string> sources{dir / "crlf", dir / "small", dir / "lf"};
    int run = 0;
    for (const auto& j : jobs) {
        const Outcome want =
            Single(dir, j.job, Filled(j.options, dir / "want.rm", temp), sources, dir / "want");
        ASSERT_EQ(want.status, 0) << want.err;
        const bool removed = j.options[0] == "--removed=@R";
        for (const auto& [maps, pieces, text] : shapes) {
            SCOPED_TRACE(std::string(j.job) + " " + testing::PrintToString(j.options) + " maps " +
                         std::to_string(maps) + " pieces " + std::to_string(pieces) +
                         (text == Text::kSources ? " text in sources" : ""));
            const std::string work = dir / ("work" + std::to_string(run++));
            ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
            const Outcome got = Spread(dir, j.job, Filled(j.options, dir / "got.rm", temp), sources,
                                       dir / "got", work, maps, pieces, text);
            ASSERT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.out, want.out);
            if (removed) {
                EXPECT_EQ(ReadFile(dir / "got.rm"), ReadFile(dir / "want.rm"));
            }
            EXPECT_EQ(Said(got.err), Said(want.err));
            // Each step's own file: what the places need of the lines not
            // kept is in the pieces'.
            EXPECT_EQ(TempDir::ListOf(work), StepFiles(maps, pieces));
            EXPECT_EQ(TempDir::ListOf(temp), std::vector<std::string>{});
        }
    }
}

// What one run warns of about its sources' lines (CRs without LF, LF bytes
// inside CR LF lines, lines that are not UTF-8, NUL bytes, LF lists read
// as one line), the finish says once, with one run's counts and first
// lines, however small the maps' shares.
TEST(CliDist, FinishWarnsAsOneRunDoes) {
    TempDir dir;
    std::string odd = UrlLines(300, 7, "\r\n");
    odd += "http://lone.example/\rXhttp://after.example/\r\n";
    odd += "http://lf.example/a\nb\nc\nd\r\n" + UrlLines(50, 8, "\r\n");
    odd += "http://lf2.example/\n\n\nx\r\nq\rZ\r\n";
    // LF bytes all along one line, so that a cut between two maps falls
    // between two of them.
    std::string manyLf = "http://many-lf.example/";
    for (int i = 0; i < 2000; ++i)
        manyLf += "x\n";
    odd += manyLf + "\r\n" + UrlLines(40, 11, "\r\n");
    WriteFile(dir / "odd", odd);
    WriteFile(dir / "bytes",
              "http://a.example/\n\xff\xfe\n" + UrlLines(40, 9, "\n") + "http://b.example/\xc3\n");
    WriteFile(dir / "nul", std::string("x\0y\n", 4) + UrlLines(30, 10, "\n"));
    // An LF list with a few CR LF lines among its lines.
    WriteFile(dir / "lfcr", UrlLines(60, 12, "\n") + "http://crlf.example/\r\n" +
                                UrlLines(60, 13, "\n") + "http://crlf2.example/\r\n" +
                                UrlLines(20, 14, "\n"));
    // One list alone, whose shares of the maps are cut within that list,
    // and several side by side.
    const std::vector<std::vector<std::string>> sourceSets{
        {dir / "odd"},
        {dir / "odd", dir / "bytes", dir / "nul", dir / "odd"},
        {dir / "lfcr"},
        {dir / "bytes", dir / "lfcr"}};
    const struct {
        const char* job;
        std::vector<std::string> options;
    } jobs[] = {
        {"dedup", {}},
        {"dedup", {"--crlf"}},
        {"dedup", {"--crlf", "--encoding=utf-8", "--keep-order"}},
        {"dedup", {"--encoding=utf-8", "--removed=@R"}},
        {"count", {"--crlf", "--encoding=utf-8"}},
    };
    int run = 0;
    for (const auto& j : jobs)
        for (const auto& sources : sourceSets) {
            const Outcome want =
                Single(dir, j.job, Filled(j.options, dir / "want.rm", ""), sources, dir / "want");
            ASSERT_EQ(want.status, 0) << want.err;
            ASSERT_NE(want.err.find("warning: "), std::string::npos) << want.err;
            for (const unsigned maps : {1u, 4u, 45u}) {
                SCOPED_TRACE(std::string(j.job) + " " + testing::PrintToString(j.options) +
                             " maps " + std::to_string(maps) + " sources " +
                             std::to_string(sources.size()));
                const std::string work = dir / ("work" + std::to_string(run++));
                ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
                const Outcome got = Spread(dir, j.job, Filled(j.options, dir / "got.rm", ""),
                                           sources, dir / "got", work, maps, 2);
                ASSERT_EQ(got.status, 0) << got.err;
                EXPECT_EQ(got.out, want.out);
                EXPECT_EQ(Said(got.err), Said(want.err));
            }
        }
}

// A step that fails, or a finish that cannot write, leaves the target and
// the removed-lines file as they were.
TEST(CliDist, FailingStepsLeaveTargetAndRemovedLines) {
    TempDir dir;
    WriteFixtures(dir);
    ASSERT_EQ(::mkdir((dir / "work").c_str(), 0700), 0);
    WriteFile(dir / "d", "earlier\r\n");
    WriteFile(dir / "r", "removed earlier\r\n");
    const std::string src = dir / "crlf";
    const std::string removed = "--removed=" + dir / "r";
    for (const char* map : {"--index=0", "--index=1"})
        ASSERT_EQ(RunCli(Step("map", dir, {map, removed, src}), dir.path()).status, 0);
    // A piece over the cap needs the temporary folder.
    Child c = RunCli(Step("reduce", dir,
                          {"--index=0", removed, "--memory=16K", "--temp-dir=" + dir / "missing"}),
                     dir.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "tessily-cli: Cannot create a temporary file in \"" + dir / "missing" +
                         "\": No such file or directory\n");
    c = RunCli(Step("finish", dir, {removed, "-o", dir / "d", src}), dir.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("reduce 0 has not finished"), std::string::npos) << c.err;
    for (const char* piece : {"--index=0", "--index=1"})
        ASSERT_EQ(RunCli(Step("reduce", dir, {piece, removed}), dir.path()).status, 0);
    const struct {
        std::string removed;
        std::string err;
    } finishes[] = {
        {src, "tessily-cli: Cannot write the removed lines to \"" + src +
                  "\": it is the same file as the source \"" + src + "\"\n"},
        {dir / "missing/r",
         "tessily-cli: Cannot create \"" + dir / "missing/r" + "\": No such file or directory\n"},
    };
    for (const auto& f : finishes) {
        c = RunCli(Step("finish", dir, {"--removed=" + f.removed, "-o", dir / "d", src}),
                   dir.path());
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.err, f.err);
    }
    EXPECT_EQ(ReadFile(dir / "d"), "earlier\r\n");
    EXPECT_EQ(ReadFile(dir / "r"), "removed earlier\r\n");
    EXPECT_EQ(TempDir::ListOf(dir / "work"), StepFiles(2, 2));
    // The pieces not placed yet: the finish says so, and changes nothing.
    c = RunCli(Step("finish", dir, {removed, "-o", dir / "d", src}), dir.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "tessily-cli: Cannot finish the run: piece 0 has not been placed "
                     "(tessily-cli place --index=0 has not run)\n");
    EXPECT_EQ(ReadFile(dir / "d"), "earlier\r\n");
    // The same finish with a file of its own writes both, once every piece
    // is placed.
    for (const char* piece : {"--index=0", "--index=1"})
        ASSERT_EQ(
            RunCli(Step("place", dir, {piece, removed, "-o", dir / "d", src}), dir.path()).status,
            0);
    c = RunCli(Step("finish", dir, {removed, "-o", dir / "d", src}), dir.path());
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(ReadFile(dir / "r"), "removed earlier\r\n");
}

// A cut between two maps may fall anywhere in a line or its line end: maps
// of a few bytes each still share the lines out as one run reads them.
TEST(CliDist, MapsOfAFewBytesEach) {
    TempDir dir;
    WriteFixtures(dir);
    const std::vector<std::string> sources{dir / "empty", dir / "one", dir / "bom", dir / "one"};
    for (const auto& options : std::vector<std::vector<std::string>>{
             {"--encoding=utf-8"}, {"--encoding=utf-8", "--keep-order"}}) {
        SCOPED_TRACE(testing::PrintToString(options));
        const Outcome want = Single(dir, "dedup", options, sources, dir / "want");
        ASSERT_EQ(want.status, 0) << want.err;
        const std::string work = dir / (options.size() == 1 ? "w1" : "w2");
        ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
        const Outcome got = Spread(dir, "dedup", options, sources, dir / "got", work, 60, 8,
                                   options.size() == 1 ? Text::kParts : Text::kSources);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.summary, want.summary);
    }
}

// Runs of many pieces write the same bytes, each map into one file however
// many pieces it feeds.
TEST(CliDist, RunsOfManyPiecesWriteTheSameBytesWithAFileAMap) {
    TempDir dir;
    WriteFixtures(dir);
    const std::vector<std::string> sources{dir / "crlf", dir / "lf"};
    const Outcome want = Single(dir, "dedup", {}, sources, dir / "want");
    ASSERT_EQ(want.status, 0) << want.err;
    for (const unsigned pieces : {64u, 128u}) {
        SCOPED_TRACE(pieces);
        const std::string work = dir / ("w" + std::to_string(pieces));
        ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
        const Outcome got =
            Spread(dir, "dedup", {}, sources, dir / "got", work, 2, pieces, Text::kSources);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.summary, want.summary);
        EXPECT_EQ(TempDir::ListOf(work), StepFiles(2, pieces));
    }
}

// A step run again, as a scheduler does after losing its worker, writes the
// same files; the finish then writes the same target.
TEST(CliDist, StepsRunAgainGiveTheSameTarget) {
    TempDir dir;
    WriteFixtures(dir);
    ASSERT_EQ(::mkdir((dir / "work").c_str(), 0700), 0);
    const std::vector<std::string> sources{dir / "crlf", dir / "small"};
    const Outcome first =
        Spread(dir, "dedup", {"--keep-order"}, sources, dir / "first", dir / "work", 3, 2);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string part = ReadFile(dir / "work/map1");
    const Outcome again =
        Spread(dir, "dedup", {"--keep-order"}, sources, dir / "again", dir / "work", 3, 2);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(ReadFile(dir / "work/map1"), part);
    EXPECT_EQ(TempDir::ListOf(dir / "work"), StepFiles(3, 2));
}

// A place run again once the run is finished writes into a file of its own:
// a finish then finds the other places' word gone with the target they
// wrote, and takes that file for no target.
TEST(CliDist, APlaceRunAgainAfterTheFinishIsNoTarget) {
    TempDir dir;
    WriteFixtures(dir);
    ASSERT_EQ(::mkdir((dir / "work").c_str(), 0700), 0);
    const std::vector<std::string> sources{dir / "crlf", dir / "small"};
    const Outcome first = Spread(dir, "dedup", {}, sources, dir / "t", dir / "work", 2, 2);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string src0 = sources[0], src1 = sources[1];
    Child c = RunCli(Step("place", dir, {"--index=0", "-o", dir / "t", src0, src1}), dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    c = RunCli(Step("finish", dir, {"-o", dir / "t", src0, src1}), dir.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "tessily-cli: Cannot finish the run: piece 1 has not been placed "
                     "(tessily-cli place --index=1 has not run)\n");
    EXPECT_EQ(ReadFile(dir / "t"), first.out);
}

// A finish that cannot be done leaves the target as it was.
TEST(CliDist, FinishRefusesAnUnfinishedOrChangedRun) {
    TempDir dir;
    WriteFixtures(dir);
    ASSERT_EQ(::mkdir((dir / "work").c_str(), 0700), 0);
    WriteFile(dir / "d", "earlier\r\n");
    const std::string src = dir / "small";
    ASSERT_EQ(RunCli(Step("map", dir, {"--index=0", src}), dir.path()).status, 0);
    // Map 1 has not run.
    Child c = RunCli(Step("finish", dir, {"-o", dir / "d", src}), dir.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("map 1 has not finished"), std::string::npos) << c.err;
    ASSERT_EQ(RunCli(Step("map", dir, {"--index=1", src}), dir.path()).status, 0);
    // Reduce 0 has not run.
    c = RunCli(Step("finish", dir, {"-o", dir / "d", src}), dir.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("reduce 0 has not finished"), std::string::npos) << c.err;
    for (const char* piece : {"--index=0", "--index=1"})
        ASSERT_EQ(RunCli(Step("reduce", dir, {piece}), dir.path()).status, 0);
    // The source changed since the maps read it.
    WriteFile(src, ReadFile(src) + "http://new.example/\r\n");
    c = RunCli(Step("finish", dir, {"-o", dir / "d", src}), dir.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "tessily-cli: Cannot read \"" + src +
                         "\": the source changed while it was being read\n");
    EXPECT_EQ(ReadFile(dir / "d"), "earlier\r\n");
    // A map that fails leaves no file of its own.
    WriteFile(dir / "utf16", std::string("\xFF\xFEh\0t\0\r\0\n\0", 10));
    c = RunCli(Step("map", dir, {"--index=0", "-q", dir / "utf16"}), dir.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("\"" + dir / "utf16" + "\": it is UTF-16 text"), std::string::npos)
        << c.err;
    EXPECT_EQ(TempDir::ListOf(dir / "work"), StepFiles(2, 2));
}

// A map's file that does not hold what its map wrote (an entry moved to
// another bucket, an entry lost) fails the reduce, naming the file, and
// leaves no piece behind.
TEST(CliDist, ReduceRefusesAMapFileThatDisagreesWithItsMap) {
    TempDir dir;
    WriteFixtures(dir);
    const std::string src = dir / "small";
    const std::string part = dir / "work/map1";
    const struct {
        const char* name;
        std::function<std::string(std::string)> damage;
        const char* said;
    } cases[] = {
        {"an entry in another bucket",
         [](std::string p) {
             // The second entry's hash: its top bit below the piece's
             // flipped.
             return p.size() < 40
                        ? p
                        : p.substr(0, 27) + static_cast<char>(p[27] ^ 0x20) + p.substr(28);
         },
         "it is damaged (a block does not match its checksum)"},
        {"an entry lost", [](std::string p) { return p.substr(0, p.size() - 16); },
         "it does not end as a file of the run does: it is cut short, or grown, or another "
         "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "work");
        ASSERT_EQ(::mkdir((dir / "work").c_str(), 0700), 0);
        for (const char* map : {"--index=0", "--index=1"})
            ASSERT_EQ(RunCli(Step("map", dir, {map, "--text=sources", src}), dir.path()).status, 0);
        WriteFile(part, c.damage(ReadFile(part)));
        const Child r =
            RunCli(Step("reduce", dir, {"--index=0", "--text=sources", src}), dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tessily-cli: Cannot read \"" + part + "\": " + c.said + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "work/piece0"));
    }
}

TEST(CliDist, UsageErrors) {
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::string err; // its first line
    } cases[] = {
        {{"map", "--job=dedup", "--work=w", "--maps=2", "--pieces=3", "--index=0", "s"},
         "option --pieces needs a power of two from 1 to 4096, not '3'"},
        {{"map", "--job=dedup", "--work=w", "--maps=2", "--pieces=2", "s"}, "map needs --index"},
        {{"map", "--job=dedup", "--work=w", "--maps=2", "--pieces=2", "--index=2", "s"},
         "--index=2 is past the run's 2 maps"},
        {{"reduce", "--job=dedup", "--work=w", "--maps=2", "--pieces=2", "--index=0", "s"},
         "reduce reads the run's work folder only, not 's' (unless --text=sources)"},
        {{"map", "--job=merge", "--work=w", "--maps=2", "--pieces=2", "--index=0", "s"},
         "unknown job 'merge' (dedup or count)"},
        {{"map", "--job=count", "--work=w", "--maps=1", "--pieces=1", "--index=0", "--keep-order",
          "s"},
         "--keep-order goes with the dedup job only"},
        {{"finish", "--job=dedup", "--work=w", "--maps=1", "--pieces=1", "s"},
         "finish needs -o TARGET"},
        {{"map", "--job=dedup", "--work=w", "--maps=1", "--pieces=1", "--index=0", "-"},
         "map reads its sources by name on any machine, so it cannot read standard input"},
        {{"map", "--job=dedup", "--maps=1", "--pieces=1", "--index=0", "s"},
         "map needs --job, --work, --maps and --pieces"},
        {{"reduce", "--job=count", "--work=w", "--maps=1", "--pieces=1", "--index=0",
          "--removed=r"},
         "--removed goes with the dedup job only"},
        {{"finish", "--job=dedup", "--work=w", "--maps=1", "--pieces=1", "--removed=d", "-o", "d",
          "s"},
         "--removed needs a file other than the target"},
        {{"map", "--job=dedup", "--work=w", "--maps=1", "--pieces=1", "--index=0", "--memory=0",
          "s"},
         "option --memory needs a size such as 512M or 4G, not '0'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Child r = RunCli(c.args, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "tessily-cli: " + c.err);
    }
}

} // namespace
