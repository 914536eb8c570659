// dedup --keep-order and --removed through the binary: exact bytes on small
// lists, and generated lists held against awk.
#include "runcli.h"
#include "tempdir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

using tessily::test::Child;
using tessily::test::Exists;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::Untimed;
using tessily::test::WithPaths;
using tessily::test::WriteFile;

namespace {

// Each case gets a fresh folder: src is stored as s, and the run sends the kept lines to d and the
// removed ones to r. Both files are compared byte for byte, so order and line endings count as
// well as content.
TEST(CliOrder, KeptAndRemovedLinesExactly) {
    const struct {
        const char* what;
        std::string src;
        std::vector<std::string> args; // "@name" is a file in the test's folder
        std::string kept, removed;
    } cases[] = {
        {"first of each line, in order",
         "b\r\na\r\nb\r\nc\r\na\r\n",
         {"--keep-order", "--removed", "@r", "@s", "@d"},
         "b\r\na\r\nc\r\n",
         "b\r\na\r\n"},
        {"first URL of each domain",
         "http://x/1\r\nhttp://y/1\r\nhttp://x/2\r\nhttp://x/1\r\n",
         {"--keep-order", "--domains", "--removed=@r", "-o", "@d", "@s"},
         "http://x/1\r\nhttp://y/1\r\n",
         "http://x/2\r\nhttp://x/1\r\n"},
        {"an LF list, its last line unterminated",
         "z\na\r\nz\na",
         {"--lf", "--keep-order", "--removed", "@r", "@s", "@d"},
         "z\na\n",
         "z\na\n"},
        {"nothing removed",
         "a\r\nb\r\n",
         {"--keep-order", "--removed", "@r", "@s", "@d"},
         "a\r\nb\r\n",
         ""},
        {"removed beside hash order",
         "q\r\nq\r\nq\r\n",
         {"--removed", "@r", "@s", "@d"},
         "q\r\n",
         "q\r\nq\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "s", c.src);
        std::vector<std::string> args{"dedup", "-q"};
        for (const std::string& a : WithPaths(dir, c.args))
            args.push_back(a);
        Child r = RunCli(args, dir.path());
        // Stops here on failure, since the files read below may then not exist.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(dir / "d"), c.kept);
        EXPECT_EQ(ReadFile(dir / "r"), c.removed);
    }
}

// awk '!seen[$0]++' is the reference for the kept lines, its negation for
// the removed ones, on LF lists of many repeats.
TEST(CliOrder, SameAsAwkOnGeneratedLists) {
    TempDir dir;
    // A fixed seed gives the same list on each run of a build, so a mismatch can be reproduced.
    std::mt19937 rng(21);
    std::string src;
    for (int i = 0; i < 50000; ++i)
        src += "http://h" + std::to_string(rng() % 500) + ".example/" +
               std::to_string(rng() % 20000) + "\n";
    WriteFile(dir / "s", src);
    // The quotes keep the folder one shell word even with spaces in it; a single quote in the path
    // would break the command.
    const std::string q = "'" + dir.path() + "'";
    ASSERT_EQ(std::system(("awk '!seen[$0]++' " + q + "/s > " + q + "/want_kept && " +
                           "awk 'seen[$0]++' " + q + "/s > " + q + "/want_removed")
                              .c_str()),
              0);
    // The list takes at least 20 bytes a line, so 1,000,000 or more in all: far below the first
    // limit and well above the second. The output has to be the same under both.
    for (const char* memory : {"1G", "64K"}) {
        SCOPED_TRACE(memory);
        Child r = RunCli({"dedup", "--lf", "--keep-order", "--memory", memory, "--removed",
                          dir / "r", dir / "s", dir / "d"},
                         dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "d"), ReadFile(dir / "want_kept"));
        EXPECT_EQ(ReadFile(dir / "r"), ReadFile(dir / "want_removed"));
    }
}

// Without -q a successful run reports on standard error. Of x, y, x, x the first two are written
// and the later two removed, so written and removed add up to the lines read. T stands where the
// running time, which varies, would be.
TEST(CliOrder, SummaryCountsTheRemovedLines) {
    TempDir dir;
    WriteFile(dir / "s", "x\r\ny\r\nx\r\nx\r\n");
    Child r =
        RunCli({"dedup", "--keep-order", "--removed", dir / "r", dir / "s", dir / "d"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Untimed(r.err), "tessily-cli: 4 lines read, 2 written, 2 removed in T\n");
}

// "-" works as the target operand and as the value of --removed; the other output still goes to
// its file, and neither stream mixes into the other.
TEST(CliOrder, StandardOutputForEither) {
    TempDir dir;
    WriteFile(dir / "s", "b\r\na\r\nb\r\n");
    Child kept =
        RunCli({"dedup", "-q", "--keep-order", "--removed", dir / "r", dir / "s", "-"}, dir.path());
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(kept.out, "b\r\na\r\n");
    EXPECT_EQ(ReadFile(dir / "r"), "b\r\n");
    Child removed =
        RunCli({"dedup", "-q", "--keep-order", "--removed=-", dir / "s", dir / "d"}, dir.path());
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "b\r\n");
    EXPECT_EQ(ReadFile(dir / "d"), "b\r\na\r\n");
}

// The file of removed lines is written as atomically as the target: when
// either cannot be written, neither is, and earlier ones stay as they were.
TEST(CliOrder, RemovedFileThatCannotBeWrittenFailsTheRun) {
    TempDir dir;
    WriteFile(dir / "s", "a\r\na\r\n");
    WriteFile(dir / "d", "earlier\r\n");
    // The folder none does not exist, so r cannot be created there, while the source and the
    // target are both usable.
    Child r = RunCli({"dedup", "--keep-order", "--removed", dir / "none/r", dir / "s", dir / "d"},
                     dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tessily-cli: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir / "none/r"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir / "d"), "earlier\r\n");
    // The missing folder must not be created to make room for the file.
    EXPECT_FALSE(Exists(dir / "none"));
}

} // namespace
