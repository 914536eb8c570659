// dedup -o DST with several lists through the binary: the same bytes, the
// same summary, as merge followed by dedup of the merged file.
#include "runcli.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>

using tessily::test::Child;
using tessily::test::Exists;
using tessily::test::Input;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::Untimed;
using tessily::test::WithPaths;
using tessily::test::WriteFile;

namespace {

// Lists that share many lines, one of them ending without a line end.
std::vector<std::string> WriteLists(const TempDir& dir) {
    // The fixed seed gives the same lists on each run of one build, so a failing comparison can be
    // repeated.
    std::mt19937 rng(9);
    auto lines = [&](int n) {
        std::string s;
        // The 8000 lines made by the two calls draw on 300 hosts, so with a host key at least 7700
        // of them repeat an earlier one. The mixed case and the "#f" endings give --normalize and
        // --ignore-fragment something to act on.
        for (int i = 0; i < n; ++i)
            s += "HTTP://h" + std::to_string(rng() % 300) + ".Example/p" +
                 std::to_string(rng() % 2500) + (rng() % 4 == 0 ? "#f\r\n" : "\r\n");
        return s;
    };
    WriteFile(dir / "a", lines(5000) + "http://t.example/a");
    WriteFile(dir / "empty", "");
    WriteFile(dir / "one", "bc");
    WriteFile(dir / "b", "http://t.example/abc\r\n" + lines(3000) + "http://t.example/a\r\n");
    // The tests pick lists by position: 0 is "a", 2 is "one" and 3 is "b".
    return {dir / "a", dir / "empty", dir / "one", dir / "b"};
}

struct Result {
    int status;
    // The bytes are read as soon as the run ends, so a later run may reuse the file names.
    // `removed` stays empty when the options did not ask for that file.
    std::string kept, removed, err;
};

// dedup with `options` ("REMOVED" stands for --removed=FILE) of `sources`
// into files named after `name`.
Result Dedup(const TempDir& dir, const std::vector<std::string>& options,
             const std::vector<std::string>& sources, const std::string& name,
             const Input& in = {}) {
    std::vector<std::string> args{"dedup"};
    bool removed = false;
    for (const std::string& o : options) {
        removed = removed || o == "REMOVED";
        // "/" binds tighter than "+": for the name "got" this is the path of "got" in the folder
        // with "_removed" added to it.
        args.push_back(o == "REMOVED" ? "--removed=" + dir / name + "_removed" : o);
    }
    args.push_back("-o");
    args.push_back(dir / name);
    args.insert(args.end(), sources.begin(), sources.end());
    const Child c = RunCli(WithPaths(dir, args), dir.path(), in);
    return {c.status, ReadFile(dir / name), removed ? ReadFile(dir / name + "_removed") : "",
            Untimed(c.err)};
}

std::string Merge(const TempDir& dir, const std::vector<std::string>& options,
                  const std::vector<std::string>& sources) {
    std::vector<std::string> args{"merge", "-q", "-o", dir / "merged"};
    // Of the options only --lf is passed on to the merge; the others are left to the dedup that
    // follows.
    for (const std::string& o : options)
        if (o == "--lf")
            args.push_back(o);
    args.insert(args.end(), sources.begin(), sources.end());
    const Child c = RunCli(args, dir.path());
    // An ASSERT cannot be used here, since it returns without a value and this function returns
    // the path.
    EXPECT_EQ(c.status, 0) << c.err;
    return dir / "merged";
}

TEST(CliSeveral, SameAsMergeThenDedup) {
    TempDir dir;
    const std::vector<std::string> lists = WriteLists(dir);
    // The last two option sets name this folder, so it has to exist before the loop.
    ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0700), 0);
    const std::vector<std::vector<std::string>> optionSets = {
        {},
        {"--keep-order", "REMOVED"},
        {"--domains", "REMOVED"},
        {"--key=host", "--keep-order"},
        {"--normalize", "--ignore-fragment", "REMOVED"},
        {"--lf", "--keep-order", "REMOVED"},
        // Through temporary files, on one core and on three.
        {"--memory=64K", "--temp-dir=@tmp", "--threads=1", "REMOVED"},
        {"--memory=64K", "--temp-dir=@tmp", "--threads=3", "--keep-order", "REMOVED"},
    };
    for (const auto& options : optionSets) {
        SCOPED_TRACE(testing::PrintToString(options));
        const Result want = Dedup(dir, options, {Merge(dir, options, lists)}, "want");
        ASSERT_EQ(want.status, 0) << want.err;
        const Result got = Dedup(dir, options, lists, "got");
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.kept, want.kept);
        EXPECT_EQ(got.removed, want.removed);
        // The summary counts every line of every list once.
        EXPECT_EQ(got.err, want.err);
        // Two runs that both printed nothing would pass the comparison above; this makes sure that
        // there is a summary.
        EXPECT_NE(got.err.find(" lines read, "), std::string::npos) << got.err;
    }
    // Checked after both the single-list and the several-list runs, so neither may leave a
    // temporary file.
    EXPECT_TRUE(tessily::test::TempDir::ListOf(dir / "tmp").empty());
}

TEST(CliSeveral, StandardInputIsOneOfTheLists) {
    TempDir dir;
    const std::vector<std::string> lists = WriteLists(dir);
    // List "a" has no line end at its end, so the piped input stops in the middle of a line and
    // "one" follows it directly.
    const std::string piped = ReadFile(lists[0]);
    WriteFile(dir / "piped", piped);
    const std::vector<std::string> options{"--keep-order", "REMOVED"};
    const Result want =
        Dedup(dir, options, {Merge(dir, {}, {lists[3], dir / "piped", lists[2]})}, "want");
    const Result got =
        Dedup(dir, options, {lists[3], "-", lists[2]}, "got", Input{Input::Pipe, piped, ""});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.kept, want.kept);
    EXPECT_EQ(got.removed, want.removed);
    EXPECT_EQ(got.err, want.err); // one summary, of all the lines
}

// The target may be one of its own lists: it is replaced only once the run
// is done with every list.
TEST(CliSeveral, TargetThatIsOneOfItsLists) {
    TempDir dir;
    const std::vector<std::string> lists = WriteLists(dir);
    // This has to run first: the next run writes its target over "b", which the merge still needs
    // to read.
    const Result want = Dedup(dir, {"-q"}, {Merge(dir, {}, {lists[3], lists[0]})}, "want");
    // The name "b" makes the target the same file as lists[3], the first source.
    const Result got = Dedup(dir, {"-q"}, {lists[3], lists[0]}, "b");
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.kept, want.kept);
    EXPECT_EQ(ReadFile(lists[3]), want.kept);
}

TEST(CliSeveral, FailuresNameTheListAndWriteNoTarget) {
    TempDir dir;
    WriteFile(dir / "a", "x\r\ny\r\n");
    WriteFile(dir / "utf8", "\xEF\xBB\xBFx\r\n");
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
    const std::string refusal = "tessily-cli: Sorry, this version support only ansi text files!";
    const std::string utf8Named =
        "tessily-cli: \"" + dir / "utf8" + "\" is UTF-8 text; --encoding=utf-8 reads it\n";
    const struct {
        const char* name;
        std::vector<std::string> sources;
        std::string err; // all of standard error
        Input in = {};
    } cases[] = {
        {"missing",
         {"@a", "@nope", "@a"},
         "tessily-cli: Cannot open \"" + dir / "nope" + "\": No such file or directory\n"},
        {"folder",
         {"@a", "@folder"},
         "tessily-cli: Cannot read \"" + dir / "folder" + "\": Is a directory\n"},
        {"not_ansi", {"@a", "@utf8"}, refusal + "\n" + utf8Named},
        {"not_ansi_alone", {"@utf8"}, refusal + "\n" + utf8Named},
        {"standard_input_not_ansi",
         {"@a", "-"},
         refusal + "\ntessily-cli: standard input is UTF-8 text; --encoding=utf-8 reads it\n",
         Input{Input::Pipe, "\xEF\xBB\xBFx\r\n", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each row, so that a target damaged by one case cannot affect the next.
        WriteFile(dir / "d", "earlier\r\n");
        std::vector<std::string> args{"dedup", "-q", "-o", "@d"};
        args.insert(args.end(), c.sources.begin(), c.sources.end());
        const Child r = RunCli(WithPaths(dir, args), dir.path(), c.in);
        EXPECT_EQ(r.status, 1);
        // The whole text is compared, so an additional message fails the case too.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(ReadFile(dir / "d"), "earlier\r\n");
        // The rows share one folder, and a temporary file left by a row would show up here as an
        // extra name.
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"a", "d", "folder", "utf8"}));
    }
}

} // namespace
