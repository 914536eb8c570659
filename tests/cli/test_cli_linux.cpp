// Lists as Linux programs write them (UTF-8 without a mark, LF line ends)
// and the other kinds beside them, through every command of the real
// binary; and each warning about a source's lines, once.
#include "runcli.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using tessily::test::Child;
using tessily::test::Exists;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::WriteFile;

namespace {

// Three lines, the first repeated last, with a character outside ASCII.
std::string List(bool utf8, const std::string& eol) {
    const std::string e = utf8 ? "\xC3\xA9" : "\xE9"; // "é"
    return "http://a.example/" + e + eol + "http://b.example/" + eol + "http://a.example/" + e +
           eol;
}

// Every command keeps each line's bytes as they stand, in either encoding,
// and ends its lines as the source does; a Windows-1252 list read as UTF-8
// (an LF list is, unless --encoding says otherwise) is said to hold bytes
// that are not UTF-8, once.
TEST(CliLinuxLists, BothEncodingsAndBothLineEndsThroughEveryCommand) {
    for (bool utf8List : {false, true}) {
        for (const std::string eol : {"\r\n", "\n"}) {
            for (const std::string option : {"", "--encoding=utf-8", "--encoding=windows-1252"}) {
                SCOPED_TRACE(std::string(utf8List ? "utf-8" : "windows-1252") +
                             (eol == "\n" ? " lf " : " crlf ") + option);
                const bool readAsUtf8 =
                    option == "--encoding=utf-8" || (option.empty() && eol == "\n");
                TempDir dir;
                const std::string src = dir / "s.txt";
                WriteFile(src, List(utf8List, eol));
                const std::string all = List(utf8List, eol);
                const std::string first = all.substr(0, all.find(eol) + eol.size());
                const std::string kept = first + "http://b.example/" + eol;
                const std::string warning =
                    !utf8List && readAsUtf8
                        ? "tessily-cli: warning: Bytes that are not UTF-8 were written as they "
                          "are in 2 lines, the first of them line 1 of \"" +
                              src + "\"\n"
                        : "";
                const std::vector<std::string> enc =
                    option.empty() ? std::vector<std::string>{} : std::vector<std::string>{option};
                struct {
                    std::vector<std::string> args;
                    std::string output, bytes;
                } runs[] = {
                    {{"merge", "-q", "-o", dir / "m.txt", src}, dir / "m.txt", all},
                    {{"split", "-q", "-l", "1", src}, dir / "s_split_1.txt", first},
                    {{"dedup", "-q", "--keep-order", src, dir / "d.txt"}, dir / "d.txt", kept},
                };
                for (auto& run : runs) {
                    SCOPED_TRACE(run.args[0]);
                    run.args.insert(run.args.begin() + 2, enc.begin(), enc.end());
                    Child r = RunCli(run.args, dir.path());
                    EXPECT_EQ(r.status, 0) << r.err;
                    EXPECT_EQ(ReadFile(run.output), run.bytes);
                    EXPECT_EQ(r.err, warning);
                }
            }
        }
    }
}

// Each silent change the line rules and the codecs make is said once, as a
// warning naming how many lines and the first; the output stays as the
// rules make it and the run succeeds.
TEST(CliLinuxLists, EachWarningOnce) {
    const std::string utf16 = "\xFF\xFE";
    const struct {
        const char* name;
        std::string source;
        std::vector<std::string> args; // the source and target follow
        std::string output;
        std::string warning; // "@" stands for the source's path
    } cases[] = {
        {"lone_cr",
         "http://a/1\rhttp://b/2\r",
         {"merge", "-q", "-o"},
         "http://a/1\r\nttp://b/2\r\n",
         "A CR without an LF after it ended a line, and the byte after it went with it, in 1 "
         "line: line 2 of \"@\""},
        {"lone_cr_dedup",
         "x\ry\rz\r\n",
         {"dedup", "-q", "--keep-order"},
         "x\r\n\r\n",
         "A CR without an LF after it ended a line, and the byte after it went with it, in 2 "
         "lines, the first of them line 2 of \"@\""},
        // Most lines end in CR LF: the list keeps the line rules.
        {"lf_lines_among_crlf",
         "a\r\nb\r\nc\r\nd\ne\r\n",
         {"merge", "-q", "-o"},
         "a\r\nb\r\nc\r\nd\ne\r\n",
         "LF line ends among CR LF ones: LF bytes were read as part of a line in 1 line: line 4 "
         "of \"@\""},
        {"lf_lines_among_crlf_dedup",
         "a\r\nb\r\nc\r\nd\ne\r\nb\r\n",
         {"dedup", "-q", "--keep-order"},
         "a\r\nb\r\nc\r\nd\ne\r\n",
         "LF line ends among CR LF ones: LF bytes were read as part of a line in 1 line: line 4 "
         "of \"@\""},
        // Most lines end in LF: an LF list, its CR LF lines read right.
        {"crlf_lines_among_lf",
         "a\r\nb\r\nc\nd\ne\n",
         {"merge", "-q", "-o"},
         "a\nb\nc\nd\ne\n",
         "CR LF line ends among LF ones: the CR before the LF was dropped in 2 lines, the first of "
         "them line 1 of \"@\""},
        {"crlf_line_among_lf_dedup",
         "http://a/\nhttp://b/\r\nhttp://a/\n",
         {"dedup", "-q", "--keep-order"},
         "http://a/\nhttp://b/\n",
         "CR LF line ends among LF ones: the CR before the LF was dropped in 1 line: line 2 of "
         "\"@\""},
        {"utf16_odd_end",
         utf16 + std::string("a\0\r\0\n\0b", 7),
         {"merge", "-q", "-o"},
         "a\r\n\r\n",
         "\"@\" ends in an odd byte, half a UTF-16 character, which was read as an empty last "
         "line"},
        {"lone_surrogate_in_utf8",
         utf16 + std::string("a\0\x00\xD8\r\0\n\0", 8),
         {"merge", "-q", "--encoding=utf-8", "-o"},
         "a\xEF\xBF\xBD\r\n",
         "Lone UTF-16 surrogates were written as U+FFFD in 1 line: line 1 of \"@\""},
        {"nul_bytes",
         std::string("x\0y\r\n", 5),
         {"merge", "-q", "-o"},
         std::string("x\0y\r\n", 5),
         "\"@\" holds NUL bytes: it may be no text list at all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string src = dir / "s.txt";
        WriteFile(src, c.source);
        std::vector<std::string> args = c.args;
        const bool dedup = args[0] == "dedup";
        if (dedup)
            args.insert(args.end(), {src, dir / "t.txt"});
        else
            args.insert(args.end(), {dir / "t.txt", src});
        Child r = RunCli(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / "t.txt"), c.output);
        std::string warning = c.warning;
        warning.replace(warning.find('@'), 1, src);
        EXPECT_EQ(r.err, "tessily-cli: warning: " + warning + "\n");
    }
}

// A split into fewer parts than an earlier one names the parts left over.
TEST(CliLinuxLists, SplitNamesPartsOfAnEarlierSplit) {
    TempDir dir;
    WriteFile(dir / "l.txt", "1\n2\n3\n4\n5\n");
    ASSERT_EQ(RunCli({"split", "-q", "-l", "1", dir / "l.txt"}, dir.path()).status, 0);
    Child r = RunCli({"split", "-q", "-l", "2", dir / "l.txt"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "l_split_3.txt"), "5\n");
    EXPECT_EQ(r.err, "tessily-cli: warning: Parts of an earlier split remain after the last part: "
                     "\"" +
                         dir / "l_split_4.txt" + "\" to \"" + dir / "l_split_5.txt" + "\"\n");
    r = RunCli({"split", "-q", "-l", "2", dir / "l.txt"}, dir.path());
    EXPECT_NE(r.err.find("\"" + dir / "l_split_4.txt" + "\" to"), std::string::npos) << r.err;
}

// --removed naming a source is refused before anything is written, and the
// source is left as it was.
TEST(CliLinuxLists, RemovedLinesNeverReplaceASource) {
    TempDir dir;
    WriteFile(dir / "a.txt", "x\r\nx\r\n");
    WriteFile(dir / "b.txt", "y\r\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dedup", "--removed", dir / "a.txt", dir / "a.txt",
                                   dir / "t.txt"},
          {"dedup", "--removed", dir / "b.txt", "-o", dir / "t.txt", dir / "a.txt",
           dir / "b.txt"}}) {
        Child r = RunCli(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("it is the same file as the source"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(dir / "a.txt"), "x\r\nx\r\n");
        EXPECT_EQ(ReadFile(dir / "b.txt"), "y\r\n");
        EXPECT_FALSE(Exists(dir / "t.txt"));
    }
}

// Under the URL keys, spaces and tabs around a URL are no part of it; the
// line is written as it stands. International hosts are one host however
// they are written, in a UTF-8 list as in a Windows-1252 one.
TEST(CliLinuxLists, HostKeysTrimSpacesAndReadInternationalHosts) {
    TempDir dir;
    WriteFile(dir / "sp.txt", "  http://example.com/b \nhttp://example.com/a\n");
    Child r = RunCli({"dedup", "-q", "--key=host", "--keep-order", dir / "sp.txt", dir / "o.txt"},
                     dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "o.txt"), "  http://example.com/b \n");

    const std::string hosts8 = "http://b\xC3\xBC"
                               "cher.example/\nhttp://B\xC3\x9C"
                               "CHER.example/x\n"
                               "http://xn--bcher-kva.example/y\n";
    const std::string hosts1252 = "http://b\xFC"
                                  "cher.example/\r\nhttp://B\xDC"
                                  "CHER.example/x\r\n"
                                  "http://xn--bcher-kva.example/y\r\n";
    WriteFile(dir / "u8.txt", hosts8);
    WriteFile(dir / "w.txt", hosts1252);
    r = RunCli({"dedup", "-q", "--encoding=utf-8", "--key=host", "--keep-order", dir / "u8.txt",
                dir / "o8.txt"},
               dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "o8.txt"), "http://b\xC3\xBC"
                                        "cher.example/\n");
    r = RunCli({"dedup", "-q", "--key=site", "--keep-order", dir / "w.txt", dir / "ow.txt"},
               dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir / "ow.txt"), "http://b\xFC"
                                        "cher.example/\r\n");
}

} // namespace
