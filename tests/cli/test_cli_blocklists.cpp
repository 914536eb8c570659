// Blocklists as people write them, through the binary: the first lines of a
// hosts file, adblock rules with options, dnsmasq lines, IPv6 entries and
// names with the DNS root's dot; what is skipped is said, and listed with
// --skipped. Beside them the other ways lists are kept: a UTF-8 list with
// CR LF line ends, lists with a byte-order mark, files whose size says 0,
// blank lines in a count, and the options and operands a user may get
// wrong.
#include "runcli.h"
#include "shell.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using tessily::test::Child;
using tessily::test::Exists;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::WithPaths;
using tessily::test::WriteFile;

namespace {

// The program's messages put paths between double quotes, so the tests look for them in this form.
// The file of skipped lines writes a path bare instead, followed by the line's number.
std::string Quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// Every line gets its end, the last one too, so the result compares with a whole file as the
// program writes it. An empty string in the vector becomes a blank line, and an empty vector gives
// an empty text.
std::string Lines(const std::vector<std::string>& lines, const char* eol = "\n") {
    std::string text;
    for (const std::string& l : lines)
        text += l + eol;
    return text;
}

// The first lines of a hosts file as blocklists ship them, then entries.
const std::vector<std::string> kHostsFile{
    "# Title: a merged hosts file",
    "#",
    "# This hosts file is a merged collection of hosts from several sources.",
    "# ===============================================================",
    "",
    "127.0.0.1 localhost",
    "127.0.0.1 localhost.localdomain",
    "127.0.0.1 local",
    "255.255.255.255 broadcasthost",
    "::1 localhost",
    "::1 ip6-localhost",
    "::1 ip6-loopback",
    "fe80::1%lo0 localhost",
    "ff00::0 ip6-localnet",
    "ff00::0 ip6-mcastprefix",
    "ff02::1 ip6-allnodes",
    "ff02::2 ip6-allrouters",
    "ff02::3 ip6-allhosts",
    "0.0.0.0 0.0.0.0",
    "",
    "# Custom host records are listed here.",
    "",
    "0.0.0.0 ck.cookies.example",
    "0.0.0.0 eu1.tap.example # analytics",
    "127.0.0.1 localhost ads.mixed.example",
};

// Names such as localhost or local stand in the list beside real entries, yet addresses on them
// have to survive the subtraction. The source therefore mixes five URLs that must stay, four of
// them on such names, with three that the last lines of the hosts file block.
TEST(CliBlocklists, AHostsFileBlocksItsEntriesAndNotTheMachinesOwnNames) {
    TempDir dir;
    WriteFile(dir / "hosts", Lines(kHostsFile));
    WriteFile(dir / "src", Lines({"https://localhost:8080/app", "http://local/",
                                  "http://broadcasthost/", "http://ip6-localhost/x",
                                  "https://ck.cookies.example/c", "https://eu1.tap.example/t",
                                  "https://ads.mixed.example/", "https://ok.example/"}));
    // Both keys must give the same result. The second pass runs with the first one's target still
    // in place, so it also writes over an existing file. The loop variable is a std::string
    // because "--key=" + key would not compile with two plain literals.
    for (const std::string key : {"host", "site"}) {
        const Child c = RunCli(
            WithPaths(dir, {"subtract", "--key=" + key, "@src", "@out", "@hosts"}), dir.path());
        ASSERT_EQ(c.status, 0) << c.err;
        // ads.mixed.example is missing here although its line also names localhost: only the
        // machine's own name is dropped from a mixed line, and the rest of it still blocks. The
        // kept lines stay in source order.
        EXPECT_EQ(ReadFile(dir / "out"),
                  Lines({"https://localhost:8080/app", "http://local/", "http://broadcasthost/",
                         "http://ip6-localhost/x", "https://ok.example/"}))
            << key;
        // Counted in the summary, not warned of: 14 lines of the header and
        // the mixed line.
        EXPECT_NE(c.err.find("; the machine's own names in a hosts file (localhost and the like) "
                             "skipped in 15 lines"),
                  std::string::npos)
            << c.err;
        // A hosts file with the usual header is ordinary input, so the skipped names may appear in
        // the summary but no warning may come of them.
        EXPECT_EQ(c.err.find("warning"), std::string::npos) << c.err;
    }
}

// Adblock rules with options, dnsmasq lines, IPv6 entries and names with the
// root's dot, each line against the hosts it names.
const std::vector<std::string> kRules{
    "[Adblock Plus 2.0]",
    "! Title: a filter list",
    "||ads.example.com^",
    "||tracker.example.net^$third-party",
    "||big.example^$important,domain=~example.org",
    "||noscript.example^$~script",
    "||noanchor.example",
    "||pipe.example^|",
    "caret.example^",
    "||cdn.example.org^$script,third-party",
    "||pop.example.io^$popup",
    "||x.example^$removeparam=utm_source",
    "||doc.example^$~document",
    "@@||good.example.com^",
    "##.ad",
    "example.com##.banner",
    "||ads.example.com/banner/*",
    "/ads[0-9]+\\./",
    "address=/dnsads.example/0.0.0.0",
    "address=/one.example/two.example/::",
    "server=/local.example/",
    "local=/lan.example/",
    "server=/fwd.example/1.1.1.1",
    "2001:db8::1",
    "[2001:db8::2]",
    "ADS.DOT.EXAMPLE.",
    "*.tracker.dot.",
    "||x.dot.^",
};

TEST(CliBlocklists, RulesAreReadAsTheirAuthorsMeantOrSkippedAndSaid) {
    TempDir dir;
    // The CR must not become part of a rule. Left on, it would stand after the ^ or the last
    // option of a line and spoil the match.
    WriteFile(dir / "rules", Lines(kRules, "\r\n"));
    const std::vector<std::string> blocked{"https://ads.example.com/a",
                                           "https://sub.ads.example.com/b",
                                           "https://tracker.example.net/t",
                                           "https://big.example/",
                                           "https://noscript.example/",
                                           "https://www.noanchor.example/",
                                           "https://pipe.example/",
                                           "https://caret.example/",
                                           "https://dnsads.example/",
                                           "https://a.one.example/",
                                           "https://two.example/",
                                           "https://x.local.example/",
                                           "https://lan.example/",
                                           "http://[2001:db8::1]/v6",
                                           "http://[2001:db8::2]:8080/",
                                           "https://ads.dot.example/",
                                           "https://ads.dot.example./",
                                           "https://a.tracker.dot/",
                                           "https://x.dot/",
                                           "https://x.dot./"};
    // Most of these are named by a rule that is skipped, so they show that skipping does not block
    // by accident. notads.example.com is named by none: it ends in the letters of ads.example.com,
    // but a match has to begin at a label, after a dot.
    const std::vector<std::string> kept{"https://cdn.example.org/lib.js",
                                        "https://pop.example.io/",
                                        "https://x.example/?utm_source=a",
                                        "https://doc.example/",
                                        "https://good.example.com/",
                                        "https://example.com/",
                                        "https://fwd.example/",
                                        "https://notads.example.com/"};
    // The blocked addresses come first and the kept ones after them, so the target must equal the
    // kept list exactly, order included.
    std::vector<std::string> src = blocked;
    src.insert(src.end(), kept.begin(), kept.end());
    WriteFile(dir / "src", Lines(src, "\r\n"));
    const Child c = RunCli(
        WithPaths(dir, {"subtract", "--key=host", "--skipped=@skipped", "@src", "@out", "@rules"}),
        dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    // The target has the CR LF ends of its source; with LF sources elsewhere in these tests it has
    // LF.
    EXPECT_EQ(ReadFile(dir / "out"), Lines(kept, "\r\n"));
    const std::string rules = dir / "rules";
    EXPECT_EQ(ReadFile(dir / "skipped"),
              Lines({rules + ":10: a rule whose options keep it from blocking the host's pages: "
                             "||cdn.example.org^$script,third-party",
                     rules + ":11: a rule whose options keep it from blocking the host's pages: "
                             "||pop.example.io^$popup",
                     rules + ":12: a rule whose options keep it from blocking the host's pages: "
                             "||x.example^$removeparam=utm_source",
                     rules + ":13: a rule whose options keep it from blocking the host's pages: "
                             "||doc.example^$~document",
                     rules + ":14: an exception rule, which lets addresses through rather than "
                             "block them: @@||good.example.com^",
                     rules + ":15: a cosmetic rule, which hides parts of pages and blocks no "
                             "host: ##.ad",
                     rules + ":16: a cosmetic rule, which hides parts of pages and blocks no "
                             "host: example.com##.banner",
                     rules + ":17: a rule on some addresses of a host, not on the whole host: "
                             "||ads.example.com/banner/*",
                     rules + ":18: a rule of a regular expression, which names no host: "
                             "/ads[0-9]+\\./",
                     rules + ":23: a dnsmasq line that sends the host to a server rather than "
                             "block it: server=/fwd.example/1.1.1.1"},
                    "\r\n"));
    // The ten skipped lines are split between two warnings. This one counts six: 14 to 18 and 23.
    EXPECT_NE(c.err.find("warning: Text of a list that is no URL, host name or domain rule was "
                         "ignored in 6 lines, the first of them line 14 of " +
                         Quoted(rules)),
              std::string::npos)
        << c.err;
    EXPECT_NE(c.err.find("warning: Rules of a list whose options keep them from blocking the "
                         "host's pages ($popup, $removeparam=..., $script) were skipped in 4 "
                         "lines, the first of them line 10 of " +
                         Quoted(rules)),
              std::string::npos)
        << c.err;
    EXPECT_NE(c.err.find("warning: Every line of a list that was skipped is in " +
                         Quoted(dir / "skipped") + ", with its reason"),
              std::string::npos)
        << c.err;

    // Without the option the warning points to it; nothing is written but
    // the target.
    const Child w =
        RunCli(WithPaths(dir, {"subtract", "--key=host", "@src", "@out2", "@rules"}), dir.path());
    // A second target name keeps this run apart from the first, so out2 can only come from the run
    // without --skipped. Leaving the option out changes what is said, not what is blocked.
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(ReadFile(dir / "out2"), Lines(kept, "\r\n"));
    EXPECT_NE(w.err.find("warning: --skipped=FILE lists every line of the lists that was skipped"),
              std::string::npos)
        << w.err;
}

// The skipped lines' file is written as the target is: never over an input
// or the target, and not at all when the run fails.
TEST(CliBlocklists, TheSkippedLinesFileIsAFileOfItsOwn) {
    TempDir dir;
    // The first rule is one that gets skipped, so the run does have a line to write to the skipped
    // file.
    WriteFile(dir / "rules", "##.ad\n||a.example^\n");
    WriteFile(dir / "src", "https://a.example/\nhttps://b.example/\n");
    for (const std::string other : {"@rules", "@src"}) {
        const Child c = RunCli(WithPaths(dir, {"subtract", "--key=host", "--skipped=" + other,
                                               "@src", "@out", "@rules"}),
                               dir.path());
        // Naming an input is found to be an error of the run, status 1, and the target must not be
        // left behind either.
        EXPECT_EQ(c.status, 1) << other;
        EXPECT_NE(c.err.find("Cannot write the lines skipped to"), std::string::npos) << c.err;
        EXPECT_FALSE(Exists(dir / "out"));
    }
    const Child same = RunCli(
        WithPaths(dir, {"subtract", "--skipped=@out", "@src", "@out", "@rules"}), dir.path());
    // The clash with the target shows in the arguments alone, so it counts as wrong usage, status
    // 2, like the cases in the test of options and operands.
    EXPECT_EQ(same.status, 2);
    EXPECT_NE(same.err.find("--skipped needs a file other than the target"), std::string::npos);
    const Child missing = RunCli(WithPaths(dir, {"subtract", "--key=host", "--skipped=@sk", "@src",
                                                 "@out", "@rules", "@missing"}),
                                 dir.path());
    // The good list comes before the missing one and has a skipped line, yet neither the target
    // nor the skipped file may exist once the run has failed.
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(Exists(dir / "sk"));
    EXPECT_FALSE(Exists(dir / "out"));
}

// A UTF-8 list whose lines end in CR LF is keyed as UTF-8 and said so; its
// bytes are written as they stand.
TEST(CliBlocklists, AUtf8ListWithCrLfLineEndsIsKeyedAsUtf8) {
    TempDir dir;
    // The literals are cut after \xBC and \x9C because a hex escape takes in every hex digit that
    // follows, and the c of "cher" is one. The two names differ only in the case of the u with its
    // dots, C3 BC against C3 9C, and must give one key.
    const std::string list = "https://b\xC3\xBC"
                             "cher.example/a\r\n"
                             "https://B\xC3\x9C"
                             "CHER.example/b\r\n"
                             "https://plain.example/\r\n";
    WriteFile(dir / "list", list);
    const Child c = RunCli(WithPaths(dir, {"count", "--key=host", "@list"}), dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    // Both spellings fall under one lower-case key in the ASCII form of the name, and the larger
    // count comes first.
    EXPECT_EQ(c.out, "2\txn--bcher-kva.example\r\n1\tplain.example\r\n");
    EXPECT_NE(c.err.find("; keyed as UTF-8 (" + Quoted(dir / "list") + " holds UTF-8 text)"),
              std::string::npos)
        << c.err;
    const Child d = RunCli(WithPaths(dir, {"dedup", "--key=host", "@list", "@out"}), dir.path());
    ASSERT_EQ(d.status, 0) << d.err;
    const std::string out = ReadFile(dir / "out");
    // Without --keep-order the order of the target is left open here, so both are accepted. What
    // is fixed is that the first line of a key stays: /a is kept and /b goes, with its UTF-8 bytes
    // unchanged.
    EXPECT_TRUE(out == "https://b\xC3\xBC"
                       "cher.example/a\r\nhttps://plain.example/\r\n" ||
                out == "https://plain.example/\r\nhttps://b\xC3\xBC"
                       "cher.example/a\r\n")
        << out;
    // A Windows-1252 list stays one, and the option still decides.
    WriteFile(dir / "ansi", "https://b\xFC"
                            "cher.example/\r\n");
    const Child a = RunCli(WithPaths(dir, {"count", "--key=host", "@ansi"}), dir.path());
    EXPECT_EQ(a.out, "1\txn--bcher-kva.example\r\n");
    EXPECT_EQ(a.err.find("keyed as UTF-8"), std::string::npos) << a.err;
    // Told to read Windows-1252, the program takes C3 BC as two characters, so the name gets
    // another ASCII form than the one above.
    const Child o = RunCli(
        WithPaths(dir, {"count", "--key=host", "--encoding=windows-1252", "@list"}), dir.path());
    EXPECT_EQ(o.out.find("xn--bcher-kva.example"), std::string::npos) << o.out;
}

// Gives little-endian UTF-16 with its mark, FF FE. Putting a zero byte after each character is
// right for ASCII only. The result holds zero bytes, so it has to be passed on as a std::string
// and not as a C string.
std::string Utf16(const std::string& ascii) {
    std::string text("\xFF\xFE", 2);
    for (const char c : ascii) {
        text += c;
        text += '\0';
    }
    return text;
}

// A blocklist saved with a byte-order mark is read as the mark says, as a
// LIST and as a source of count; dedup keeps its refusal.
TEST(CliBlocklists, AMarkedBlocklistIsReadAsItsMarkSays) {
    TempDir dir;
    WriteFile(dir / "src", "https://ads.example.com/x\r\nhttps://ok.example/\r\n");
    // The rule stands on the very first line, right after the mark. Were the mark taken for text,
    // it would stick to the rule and nothing would be blocked.
    WriteFile(dir / "utf8", "\xEF\xBB\xBF||ads.example.com^\r\n");
    WriteFile(dir / "utf16", Utf16("0.0.0.0 ads.example.com\r\n"));
    WriteFile(dir / "urls8", "\xEF\xBB\xBFhttps://ADS.example.com/y\r\n");
    WriteFile(dir / "urls16", Utf16("https://ads.EXAMPLE.com/z\r\n"));
    for (const std::string list : {"@utf8", "@utf16"}) {
        const Child c =
            RunCli(WithPaths(dir, {"subtract", "--key=host", "@src", "@out", list}), dir.path());
        ASSERT_EQ(c.status, 0) << list << ": " << c.err;
        EXPECT_EQ(ReadFile(dir / "out"), "https://ok.example/\r\n") << list;
    }
    // Each marked source is counted alone and together with an unmarked one, since one run may mix
    // encodings. Alone, ads.example.com has 1 line; with src it has 2, and ok.example comes in
    // with 1. The capitals in the URLs must not make a second key.
    for (const std::string source : {"@urls8", "@urls16"})
        for (const bool alone : {true, false}) {
            std::vector<std::string> args{"count", "--key=host", source};
            if (!alone)
                args.push_back("@src");
            const Child n = RunCli(WithPaths(dir, args), dir.path());
            ASSERT_EQ(n.status, 0) << source << ": " << n.err;
            EXPECT_EQ(n.out,
                      alone ? "1\tads.example.com\r\n" : "2\tads.example.com\r\n1\tok.example\r\n")
                << source;
        }
    // The same file that serves as a list above is refused as the source of dedup. The message is
    // compared letter for letter, and no target may be left.
    const Child d = RunCli(WithPaths(dir, {"dedup", "@utf8", "@out2"}), dir.path());
    EXPECT_EQ(d.status, 1);
    EXPECT_NE(d.err.find("Sorry, this version support only ansi text files!"), std::string::npos)
        << d.err;
    EXPECT_FALSE(Exists(dir / "out2"));
}

// UTF-32 with its mark is named, and refused by every job.
TEST(CliBlocklists, Utf32IsNamedAndRefusedByEveryJob) {
    TempDir dir;
    // The length is given because the mark itself ends in two zero bytes, at which a plain C
    // string would stop.
    std::string utf32("\xFF\xFE\0\0", 4);
    for (const char c : std::string("https://a.example/\r\n")) {
        utf32 += c;
        // Three zero bytes after each ASCII character make the four bytes of little-endian UTF-32.
        utf32.append(3, '\0');
    }
    WriteFile(dir / "wide", utf32);
    WriteFile(dir / "src", "https://a.example/\r\n");
    // The wide file stands as the only source, as a later source after a good one, and as a LIST,
    // so that each way of reading a file has to notice it.
    const std::vector<std::vector<std::string>> runs{{"dedup", "@wide", "@out"},
                                                     {"merge", "-o", "@out", "@wide"},
                                                     {"split", "@wide"},
                                                     {"subtract", "@src", "@out", "@wide"},
                                                     {"common", "@wide", "@out", "@src"},
                                                     {"count", "-o", "@out", "@wide"},
                                                     {"count", "-o", "@out", "@src", "@wide"},
                                                     {"dedup", "-o", "@out", "@src", "@wide"}};
    for (const auto& args : runs) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Child c = RunCli(WithPaths(dir, args), dir.path());
        EXPECT_EQ(c.status, 1);
        EXPECT_NE(c.err.find(Quoted(dir / "wide") + ": it is UTF-32 text"), std::string::npos)
            << c.err;
        // The UTF-32 mark FF FE 00 00 begins with the UTF-16 one, FF FE. A check for the shorter
        // mark made first would name the wrong encoding.
        EXPECT_EQ(c.err.find("UTF-16 text"), std::string::npos) << c.err;
        EXPECT_FALSE(Exists(dir / "out"));
        // split is given no target; its parts would appear beside the source under this name.
        EXPECT_FALSE(Exists(dir / "wide_split_1"));
    }
}

// A file whose size says 0 but which reads text is read, as a source and
// as a LIST.
TEST(CliBlocklists, AFileWhoseSizeSaysZeroIsReadByReading) {
    // On Linux, files under /proc report a size of 0 and make their text when read. "self" is the
    // process that opens the file, here the program under test and not the test itself.
    TempDir dir;
    const Child d = RunCli({"dedup", "--keep-order", "/proc/self/status", dir / "out"}, dir.path());
    ASSERT_EQ(d.status, 0) << d.err;
    // The line break before Pid matters: PPid and TracerPid end in the same letters and would
    // match without it.
    EXPECT_NE(ReadFile(dir / "out").find("\nPid:\t"), std::string::npos);
    // As a list: the lines of the program's own status, which its name and
    // state are among.
    WriteFile(dir / "src", "Name:\ttessily-cli\nnot in it\n");
    const Child s =
        RunCli({"common", "--lf", dir / "src", dir / "common", "/proc/self/status"}, dir.path());
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(ReadFile(dir / "common"), "Name:\ttessily-cli\n");
}

// The null device exists already and is no regular file, so a target of this kind must not be
// turned down for either reason. It is tried as an operand, after -o, and as the file of
// --removed.
TEST(CliBlocklists, TheNullDeviceIsATargetAsStandardOutputIs) {
    TempDir dir;
    WriteFile(dir / "src", "http://a/\nhttp://a/\n");
    // The first entry is spelled out as a vector because the type of the braced list is deduced
    // from it; the bare braces after it then take that type.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dedup", "@src", "/dev/null"},
          {"dedup", "-o", "/dev/null", "@src"},
          {"count", "-o", "/dev/null", "@src"},
          {"subtract", "--removed=/dev/null", "@src", "@out", "@src"},
          {"merge", "-o", "/dev/null", "@src"}}) {
        const Child c = RunCli(WithPaths(dir, args), dir.path());
        EXPECT_EQ(c.status, 0) << testing::PrintToString(args) << c.err;
    }
}

// Blank lines are no key; no key is shown twice, whatever its lines.
TEST(CliBlocklists, CountWritesEachKeyOnceAndNoBlankKey) {
    TempDir dir;
    // Four lines are blank: the empty one, the one of spaces, the one with a tab, and the last,
    // which Lines also gives an end. The other four are two pairs that differ in having a scheme
    // or not.
    WriteFile(dir / "src", Lines({"https://ibm.com)", "ibm.com)", "", "  ", "\t",
                                  "https://a.example/x", "a.example", ""}));
    // With site and host the scheme and path fall away, so each pair becomes one key with 2 lines.
    // With origin the scheme stays and with line the whole text does, so all four are apart with 1
    // each. Equal counts are put in order of the key.
    struct Case {
        std::string key;
        std::string out;
    } cases[] = {
        {"site", "2\ta.example\n2\tibm.com)\n"},
        {"host", "2\ta.example\n2\tibm.com)\n"},
        {"origin", "1\ta.example\n1\thttps://a.example\n1\thttps://ibm.com)\n1\tibm.com)\n"},
        {"line", "1\ta.example\n1\thttps://a.example/x\n1\thttps://ibm.com)\n1\tibm.com)\n"},
    };
    for (const Case& k : cases) {
        const Child c = RunCli(WithPaths(dir, {"count", "--key=" + k.key, "@src"}), dir.path());
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(c.out, k.out) << k.key;
        // The number of blank lines does not depend on the key.
        EXPECT_NE(c.err.find("; 4 blank lines not counted"), std::string::npos) << c.err;
    }
    const Child top =
        RunCli(WithPaths(dir, {"count", "--key=site", "--top=1", "@src"}), dir.path());
    // Both keys have 2 lines, so --top=1 has to cut a tie, and the order of the keys decides:
    // a.example comes before ibm.com).
    EXPECT_EQ(top.out, "2\ta.example\n");
}

// Every case must end with status 2, before any target is written. The first two give the same
// options in both orders, since the message names them in the order they were typed; the third
// repeats one option with another value.
TEST(CliBlocklists, OptionsAndOperandsThatGoAmissAreSaidAsTheyAre) {
    TempDir dir;
    WriteFile(dir / "src", "http://a/\n");
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"dedup", "--key=site", "--domains", "@src", "@out"},
         "--key=site and --domains exclude each other"},
        {{"dedup", "--domains", "--key=site", "@src", "@out"},
         "--domains and --key=site exclude each other"},
        {{"count", "--key=host", "--key=site", "@src"},
         "--key=host and --key=site exclude each other"},
        {{"dedup", "@src", ""}, "the name of the target file is empty"},
        {{"dedup", "-o", "", "@src"}, "the name of the target file is empty"},
        {{"subtract", "@src", "", "@src"}, "the name of the target file is empty"},
        {{"dedup", "@src", "@b", "@c"},
         "dedup takes one source and one target, or -o TARGET SRC... for several sources"},
    };
    for (const auto& k : cases) {
        const Child c = RunCli(WithPaths(dir, k.args), dir.path());
        EXPECT_EQ(c.status, 2) << k.says;
        EXPECT_NE(c.err.find(k.says), std::string::npos) << c.err;
        // No case here uses --removed, so a message that speaks of it would tell users about an
        // option they never gave.
        EXPECT_EQ(c.err.find("--removed"), std::string::npos) << c.err;
        EXPECT_FALSE(Exists(dir / "out"));
    }
}

TEST(CliBlocklists, TheHelpFitsEightyColumnsAndSaysWhatCountShows) {
    TempDir dir;
    const Child h = RunCli({"--help"}, dir.path());
    ASSERT_EQ(h.status, 0);
    size_t from = 0, wide = 0;
    // nl - from is the length of a line without its end, so 80 passes and 81 fails. Setting from
    // to nl + 1 moves on to the next line.
    for (size_t nl; (nl = h.out.find('\n', from)) != std::string::npos; from = nl + 1)
        if (nl - from > 80) {
            // ADD_FAILURE does not end the test, so one run lists every line that is too long.
            ++wide;
            ADD_FAILURE() << h.out.substr(from, nl - from);
        }
    EXPECT_EQ(wide, 0u);
    // Keys are not shown as they were written: in the tests above ADS.example.com is counted as
    // ads.example.com. The help must not promise otherwise.
    EXPECT_EQ(h.out.find("as first written"), std::string::npos);
    EXPECT_NE(h.out.find("--skipped=FILE"), std::string::npos);
}

} // namespace
