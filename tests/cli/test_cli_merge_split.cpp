// `tessily-cli merge` and `tessily-cli split` through the real binary.
#include "runcli.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <map>

using tessily::test::Child;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::WriteFile;

namespace {

using Files = std::map<std::string, std::string>;

// Name and content of every entry in the folder.
Files Snapshot(const TempDir& dir) {
    Files files;
    for (const auto& name : dir.List())
        files[name] = ReadFile(dir / name);
    return files;
}

TEST(CliMergeSplit, OutputsMessagesAndExitStatus) {
    const Files inputs{{"a", "1\r\n2\r\n"}, {"b", "3"}, {"s.txt", "x\r\ny\r\nz"}};
    const Files threeParts{
        {"s_split_1.txt", "x\r\n"}, {"s_split_2.txt", "y\r\n"}, {"s_split_3.txt", "z\r\n"}};
    struct {
        const char* name;
        std::vector<std::string> args; // "@name" stands for that file in the temp dir
        int status;
        const char* named; // file the message names, "" when none is expected
        const char* reason;
        Files added; // files the run leaves besides the inputs
    } cases[] = {
        {"merge", {"merge", "-o", "@t", "@a", "@b"}, 0, "", "", {{"t", "1\r\n2\r\n3\r\n"}}},
        {"merge_skips_a_missing_source",
         {"merge", "-o", "@t", "@a", "@gone", "@b"},
         1,
         "gone",
         "No such file or directory",
         {{"t", "1\r\n2\r\n3\r\n"}}},
        {"merge_target_folder_missing",
         {"merge", "-o", "@no/t", "@a"},
         1,
         "no/t",
         "No such file or directory",
         {}},
        {"merge_without_target", {"merge", "@a", "@b"}, 2, "", "needs -o", {}},
        {"split_by_two",
         {"split", "-l", "2", "@s.txt"},
         0,
         "",
         "",
         {{"s_split_1.txt", "x\r\ny\r\n"}, {"s_split_2.txt", "z\r\n"}}},
        {"split_default_lines",
         {"split", "@s.txt"},
         0,
         "",
         "",
         {{"s_split_1.txt", "x\r\ny\r\nz\r\n"}}},
        {"split_zero_lines", {"split", "-l", "0", "@s.txt"}, 0, "", "", threeParts},
        {"split_negative_lines", {"split", "-l", "-4", "@s.txt"}, 0, "", "", threeParts},
        {"split_lines_not_a_number",
         {"split", "-l", "abc", "@s.txt"},
         2,
         "",
         "invalid number of lines 'abc'",
         {}},
        {"split_missing_source", {"split", "@gone"}, 1, "gone", "No such file or directory", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [name, bytes] : inputs)
            WriteFile(dir / name, bytes);
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(a[0] == '@' ? dir / a.substr(1) : a);
        Child r = RunCli(args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
        } else if (c.status == 2) {
            EXPECT_EQ(r.err.rfind("tessily-cli: ", 0), 0u) << r.err;
        }
        std::string message = *c.named ? "\"" + dir / c.named + "\": " + c.reason : c.reason;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        Files want = inputs;
        want.insert(c.added.begin(), c.added.end());
        EXPECT_EQ(Snapshot(dir), want);
    }
}

} // namespace
