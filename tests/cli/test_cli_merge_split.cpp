// `tessily-cli merge` and `tessily-cli split` through the real binary.
#include "runcli.h"
#include "tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sys/stat.h>

using tessily::test::Child;
using tessily::test::Quoted;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::Untimed;
using tessily::test::WithPaths;
using tessily::test::WriteFile;

namespace {

using Files = std::map<std::string, std::string>;

// Name and content of every entry in the folder.
Files Snapshot(const TempDir& dir) {
    Files files;
    for (const auto& name : dir.List())
        files[name] = std::filesystem::is_directory(dir / name) ? "<folder>" : ReadFile(dir / name);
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
        Files added;                  // files the run leaves besides the inputs
        const char* written = "";     // what a failed run says it left, "@name" for that path
        const char* folder = nullptr; // a folder made in the way before the run
    } cases[] = {
        {"merge", {"merge", "-o", "@t", "@a", "@b"}, 0, "", "", {{"t", "1\r\n2\r\n3\r\n"}}},
        {"merge_skips_a_missing_source",
         {"merge", "-o", "@t", "@a", "@gone", "@b"},
         1,
         "gone",
         "No such file or directory",
         {{"t", "1\r\n2\r\n3\r\n"}},
         "\"@t\" was written with 2 of 3 sources"},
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
        {"split_one_line_per_part", {"split", "-l", "1", "@s.txt"}, 0, "", "", threeParts},
        {"split_zero_lines",
         {"split", "-l", "0", "@s.txt"},
         2,
         "",
         "the number of lines must be at least 1",
         {}},
        {"split_negative_lines",
         {"split", "-l", "-4", "@s.txt"},
         2,
         "",
         "the number of lines must be at least 1",
         {}},
        {"split_lines_not_a_number",
         {"split", "-l", "abc", "@s.txt"},
         2,
         "",
         "invalid number of lines 'abc'",
         {}},
        {"split_missing_source",
         {"split", "@gone"},
         1,
         "gone",
         "No such file or directory",
         {},
         "No part was written"},
        {"split_stops_at_the_second_part",
         {"split", "-l", "1", "@s.txt"},
         1,
         "s_split_2.txt",
         "Is a directory",
         {{"s_split_1.txt", "x\r\n"}, {"s_split_2.txt", "<folder>"}},
         "Part 1 of \"@s.txt\" was written",
         "s_split_2.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [name, bytes] : inputs)
            WriteFile(dir / name, bytes);
        if (c.folder)
            ::mkdir((dir / c.folder).c_str(), 0755);
        const std::vector<std::string> args = WithPaths(dir, c.args);
        Child r = RunCli(args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.status == 0) {
            // The summary alone.
            EXPECT_TRUE(
                std::regex_match(Untimed(r.err), std::regex("tessily-cli: [^\n]* written in T\n")))
                << r.err;
        } else if (c.status == 2) {
            EXPECT_EQ(r.err.rfind("tessily-cli: ", 0), 0u) << r.err;
        }
        std::string message = *c.named ? Quoted(dir / c.named) + ": " + c.reason : c.reason;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        std::string written = c.written;
        if (size_t at = written.find('@'); at != std::string::npos) {
            const size_t end = written.find('"', at);
            written.replace(at, end - at, dir / written.substr(at + 1, end - at - 1));
        }
        EXPECT_NE(r.err.find(written), std::string::npos) << r.err;
        Files want = inputs;
        want.insert(c.added.begin(), c.added.end());
        EXPECT_EQ(Snapshot(dir), want);
    }
}

TEST(CliMergeSplit, CharactersLostOnTheWayToWindows1252AreAWarning) {
    const std::string utf8Mark = "\xEF\xBB\xBF";
    // "http://例え.jp/" and a line Windows-1252 holds.
    const std::string japanese = utf8Mark + "ok\r\nhttp://\xE4\xBE\x8B\xE3\x81\x88.jp/\r\n";
    struct {
        const char* name;
        std::vector<std::string> args; // "@name" stands for that file in the temp dir
        const char* output;            // the file written
        std::string bytes;
        const char* warning; // "" when none; "@name" stands for that path
        const char* summary;
    } cases[] = {
        {"merge",
         {"merge", "-o", "@t", "@plain", "@jp", "@jp"},
         "t",
         "a?\r\nok\r\nhttp://??.jp/\r\nok\r\nhttp://??.jp/\r\n",
         "tessily-cli: warning: Characters that Windows-1252 cannot hold were written as \"?\" "
         "in 2 lines, the first of them line 2 of \"@jp\"\n",
         "3 sources, 5 lines written"},
        {"split",
         {"split", "-l", "1", "@jp"},
         "jp_split_2",
         "http://??.jp/\r\n",
         "tessily-cli: warning: Characters that Windows-1252 cannot hold were written as \"?\" "
         "in 1 line: line 2 of \"@jp\"\n",
         "2 parts, 2 lines written"},
        {"merge_without_loss",
         {"merge", "-o", "@t", "@plain", "@e"},
         "t",
         "a?\r\n\xE9\r\n",
         "",
         "2 sources, 2 lines written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "plain", "a?");
        WriteFile(dir / "jp", japanese);
        WriteFile(dir / "e", utf8Mark + "\xC3\xA9");
        const std::vector<std::string> args = WithPaths(dir, c.args);
        Child r = RunCli(args, dir.path());
        // The run did what it should.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        std::string warning = c.warning;
        if (size_t at = warning.find("@jp"); at != std::string::npos)
            warning.replace(at, 3, dir / "jp");
        EXPECT_EQ(Untimed(r.err), warning + "tessily-cli: " + c.summary + " in T\n");
        EXPECT_EQ(ReadFile(dir / c.output), c.bytes);
    }
}

} // namespace

namespace {

// LF lists through every command: with --lf each LF ends a line and every
// output line ends in LF; a source whose lines mostly end in LF is read so
// without the option (its CR LF lines read right, and said), and --crlf
// keeps the line rules for it (one line), with a word.
TEST(CliMergeSplit, LfListsWithAndWithoutTheOption) {
    const std::string lfList = "b\na\r\nb\n";
    struct {
        const char* name;
        std::vector<std::string> args; // "@name" stands for that file in the temp dir
        const char* output;
        std::string bytes;
        bool warned;               // the warning naming --crlf, for @lfonly
        const char* lfInLine = ""; // the warning of LF bytes inside lines, for the source
        int lfLines = 0;
        // The warning of CR LF lines read as LF ones: where, "@name" for a file.
        std::string crLf = "";
    } cases[] = {
        // With --lf a CR LF line is no surprise.
        {"dedup_lf", {"dedup", "-q", "--lf", "@lf", "@t"}, "t", "a\nb\n", false},
        {"merge_lf",
         {"merge", "-q", "--lf", "-o", "@t", "@lf", "@crlf"},
         "t",
         "b\na\nb\nx\ny\n",
         false},
        {"split_lf", {"split", "-q", "--lf", "-l", "2", "@lf"}, "lf_split_2", "b\n", false},
        {"dedup_with_a_cr",
         {"dedup", "-q", "@lf", "@t"},
         "t",
         "a\nb\n",
         false,
         "",
         0,
         "in 1 line: line 2 of \"@lf\""},
        {"dedup_lf_only", {"dedup", "-q", "@lfonly", "@t"}, "t", "c\nd\n", false},
        {"merge_lf_only",
         {"merge", "-q", "-o", "@t", "@crlf", "@lfonly"},
         "t",
         "x\ny\nc\nd\n",
         false,
         "",
         0,
         "in 2 lines, the first of them line 1 of \"@crlf\""},
        {"split_lf_only", {"split", "-q", "@lfonly"}, "lfonly_split_1", "c\nd\n", false},
        {"dedup_crlf",
         {"dedup", "-q", "--crlf", "@lfonly", "@t"},
         "t",
         "c\nd\n\r\n",
         true,
         "lfonly",
         1},
        {"merge_crlf",
         {"merge", "-q", "--crlf", "-o", "@t", "@crlf", "@lfonly"},
         "t",
         "x\r\ny\r\nc\nd\n\r\n",
         true,
         "lfonly",
         1},
        {"split_crlf",
         {"split", "-q", "--crlf", "@lfonly"},
         "lfonly_split_1",
         "c\nd\n\r\n",
         true,
         "lfonly",
         1},
        // A list named twice is read twice, and told of once.
        {"merge_crlf_twice",
         {"merge", "-q", "--crlf", "-o", "@t", "@lfonly", "@lfonly"},
         "t",
         "c\nd\n\r\nc\nd\n\r\n",
         true,
         "lfonly",
         2},
        {"common_crlf_with_itself",
         {"common", "-q", "--crlf", "@lfonly", "@t", "@lfonly"},
         "t",
         "c\nd\n\r\n",
         true,
         "lfonly",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "lf", lfList);
        WriteFile(dir / "lfonly", "c\nd\n");
        WriteFile(dir / "crlf", "x\r\ny\r\n");
        const std::vector<std::string> args = WithPaths(dir, c.args);
        Child r = RunCli(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / c.output), c.bytes);
        // A list read by the line rules whose lines hold LF bytes is said too.
        const std::string lfInLine =
            c.lfLines == 0 ? ""
            : c.lfLines == 1
                ? "tessily-cli: warning: LF line ends among CR LF ones: LF bytes were read as part "
                  "of a line in 1 line: line 1 of \"" +
                      dir / c.lfInLine + "\"\n"
                : "tessily-cli: warning: LF line ends among CR LF ones: LF bytes were read as part "
                  "of a line in 2 lines, the first of them line 1 of \"" +
                      dir / c.lfInLine + "\"\n";
        std::string crLf = c.crLf;
        if (!crLf.empty()) {
            const size_t at = crLf.find('@'), end = crLf.find('"', at);
            crLf = "tessily-cli: warning: CR LF line ends among LF ones: the CR before the LF was "
                   "dropped " +
                   crLf.substr(0, at) + dir / crLf.substr(at + 1, end - at - 1) + crLf.substr(end) +
                   "\n";
        }
        EXPECT_EQ(r.err, lfInLine + crLf +
                             (c.warned ? "tessily-cli: warning: \"" + dir / "lfonly" +
                                             "\" is an LF list, whose LF line ends --crlf read "
                                             "as parts of lines; without --crlf it is read as a "
                                             "list\n"
                                       : ""));
    }
}

// Without -q the summary says which sources made the run read LF lists;
// --lf and --crlf together are a usage error.
TEST(CliMergeSplit, SummaryNamesTheSourcesReadAsLfLists) {
    TempDir dir;
    WriteFile(dir / "lfonly", "c\nd\nc\n");
    Child r = RunCli({"dedup", dir / "lfonly", dir / "t"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("3 lines read, 2 written, 1 removed in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; read as LF lists, as with --lf (\"" + dir / "lfonly" +
                         "\" has LF line ends)\n"),
              std::string::npos)
        << r.err;
    Child both = RunCli({"merge", "--lf", "--crlf", "-o", "t", "lfonly"}, dir.path());
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--lf and --crlf exclude each other"), std::string::npos) << both.err;
}

} // namespace

namespace {

// --encoding utf-8 keeps every character of UTF-8 and UTF-16 lists, and
// reads a list without a mark as UTF-8, without a byte-order mark out.
TEST(CliMergeSplit, Utf8OutputKeepsEveryCharacter) {
    const std::string utf8Mark = "\xEF\xBB\xBF";
    // "http://例え.jp/" in UTF-8 and in UTF-16 LE, and "é€" in Windows-1252.
    const std::string jp8 = utf8Mark + "http://\xE4\xBE\x8B\xE3\x81\x88.jp/\r\nok";
    const std::string jp16 = std::string("\xFF\xFE"
                                         "h\0t\0t\0p\0:\0/\0/\0\x8B\x4F\x48\x30\r\0\n\0x\0",
                                         26);
    const std::string utf8Lines = "http://\xE4\xBE\x8B\xE3\x81\x88.jp/\r\nok\r\n";
    struct {
        const char* name;
        std::vector<std::string> args;
        const char* output;
        std::string bytes;
    } cases[] = {
        {"merge",
         {"merge", "-q", "--encoding=utf-8", "-o", "@t", "@jp8", "@jp16", "@plain"},
         "t",
         utf8Lines + "http://\xE4\xBE\x8B\xE3\x81\x88\r\nx\r\n\xC3\xA9\xE2\x82\xAC\r\n"},
        {"merge_lf",
         {"merge", "-q", "--encoding", "UTF-8", "--lf", "-o", "@t", "@jp8"},
         "t",
         "http://\xE4\xBE\x8B\xE3\x81\x88.jp/\nok\n"},
        {"split",
         {"split", "-q", "--encoding=utf8", "-l", "1", "@jp16"},
         "jp16_split_1",
         "http://\xE4\xBE\x8B\xE3\x81\x88\r\n"},
        {"default_stays_windows_1252",
         {"merge", "-q", "--encoding=windows-1252", "-o", "@t", "@ansi"},
         "t",
         "\xE9\x80\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "jp8", jp8);
        WriteFile(dir / "jp16", jp16);
        WriteFile(dir / "ansi", "\xE9\x80");
        WriteFile(dir / "plain", "\xC3\xA9\xE2\x82\xAC"); // UTF-8 "é€" without a mark
        Child r = RunCli(WithPaths(dir, c.args), dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, ""); // nothing lost, nothing to warn about
        EXPECT_EQ(ReadFile(dir / c.output), c.bytes);
    }
    TempDir dir;
    for (std::vector<std::string> args :
         {std::vector<std::string>{"merge", "--encoding=latin9", "-o", "t", "a"},
          {"dedup", "--encoding=latin9", "a", "b"}}) {
        Child r = RunCli(args, dir.path());
        EXPECT_EQ(r.status, 2);
    }
}

} // namespace
