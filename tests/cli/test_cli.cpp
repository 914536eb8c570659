// The real tessily-cli binary run as a child process.
#include "cli.h"
#include "runcli.h"
#include "tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using tessily::test::Child;
using tessily::test::Exists;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::Untimed;
using tessily::test::WithPaths;
using tessily::test::WriteFile;

namespace {

// Runs one small list, x, y, x, under four option sets and compares the whole of standard error.
// Quiet wins over --progress when both are given, and standard output stays empty because the
// target is a file.
TEST(Cli, DedupSaysPhasesOnlyWhenAskedAndASummaryUnlessQuiet) {
    const std::string phases = "Reading source...\nSorting urls...\nRemoving duplicates...\n"
                               "Writing unique urls...\nDone\n";
    // T stands where Untimed leaves the run's duration, which differs from run to run. The counts
    // come from the list below: three lines, with the second x removed.
    const std::string summary = "tessily-cli: 3 lines read, 2 written, 1 removed in T\n";
    struct {
        std::vector<std::string> options;
        std::string err;
    } cases[] = {
        {{}, summary},
        {{"--progress"}, phases + summary},
        {{"-q"}, ""},
        {{"--quiet", "--progress"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        // A new folder for each case, so a d.txt left by the case before cannot satisfy the check.
        TempDir dir;
        WriteFile(dir / "s.txt", "x\r\ny\r\nx\r\n");
        std::vector<std::string> args{"dedup"};
        // The options go between the command word and the two operands.
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {dir / "s.txt", dir / "d.txt"});
        Child r = RunCli(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(ReadFile(dir / "d.txt"), "x\r\ny\r\n");
        EXPECT_EQ(Untimed(r.err), c.err);
    }
}

// The host number and path number come round together only after 63000 lines, the least common
// multiple of 700 and 9000. The 30000 lines are therefore distinct, nothing is removed, and the
// comparison rests on the order in which the threads' work is written.
TEST(Cli, DedupWritesTheSameBytesOnAnyNumberOfThreads) {
    TempDir dir;
    std::string src;
    for (int i = 0; i < 30000; ++i)
        src +=
            "http://h" + std::to_string(i % 700) + ".example/" + std::to_string(i % 9000) + "\r\n";
    WriteFile(dir / "s.txt", src);
    // The run without --threads sets the bytes the others are held to. It is asserted because the
    // loop has nothing to compare with if it fails.
    Child all = RunCli({"dedup", dir / "s.txt", dir / "all.txt"}, dir.path());
    ASSERT_EQ(all.status, 0) << all.err;
    for (const char* n : {"1", "2", "3"}) {
        Child c = RunCli({"dedup", "--threads", n, dir / "s.txt", dir / "d.txt"}, dir.path());
        // d.txt is written again on each turn, so this status check is what tells a failed run
        // from a file left by the turn before.
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(ReadFile(dir / "d.txt"), ReadFile(dir / "all.txt")) << n << " threads";
    }
}

// A cap of a few KiB sends the list through temporary partitions: the
// same bytes, and the temporary folder is left as it was.
TEST(Cli, DedupUnderAMemoryCapWritesTheSameBytes) {
    TempDir dir;
    std::string src;
    // Here the numbers do repeat: 500 divides 7000, so the line for i comes back at i + 7000. That
    // leaves 7000 distinct lines under the line key and 500 under --domains, so duplicates have to
    // be found across partitions.
    for (int i = 0; i < 30000; ++i)
        src +=
            "http://h" + std::to_string(i % 500) + ".example/" + std::to_string(i % 7000) + "\r\n";
    WriteFile(dir / "s.txt", src);
    // A folder of its own for the temporary files, apart from the source and targets, so that it
    // can be checked for emptiness after the run.
    ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0700), 0);
    for (bool domains : {false, true}) {
        SCOPED_TRACE(domains ? "domains" : "urls");
        std::vector<std::string> plain{"dedup", dir / "s.txt", dir / "all.txt"};
        std::vector<std::string> capped{"dedup",     "--memory",    "4K",         "--temp-dir",
                                        dir / "tmp", dir / "s.txt", dir / "d.txt"};
        // Position 1 is just after the command word. Both runs need the option, or they would be
        // compared under different keys.
        if (domains) {
            plain.insert(plain.begin() + 1, "--domains");
            capped.insert(capped.begin() + 1, "--domains");
        }
        Child all = RunCli(plain, dir.path());
        ASSERT_EQ(all.status, 0) << all.err;
        Child c = RunCli(capped, dir.path());
        EXPECT_EQ(c.status, 0) << c.err;
        // With the time masked, equal summaries mean that the capped run counted the same lines
        // read, written and removed.
        EXPECT_EQ(Untimed(c.err), Untimed(all.err));
        // A plain comparison inside EXPECT_TRUE keeps a failure from printing both files, which
        // run to thousands of lines.
        EXPECT_TRUE(ReadFile(dir / "d.txt") == ReadFile(dir / "all.txt"));
        EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
    }
}

// A size is decimal digits with at most one suffix letter, in powers of 1024. Zero is refused, as
// are signs, fractions and a second letter. 16777216T is 2^24 times 2^40, or 2^64, one more than a
// uint64_t holds, so the multiplication by the suffix must be checked as well as the digits.
TEST(Cli, ParseSizeTakesBinarySuffixes) {
    struct {
        const char* text;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {"512M", true, 512ull << 20},
        {"4G", true, 4ull << 30},
        {"4g", true, 4ull << 30},
        {"65536", true, 65536},
        {"1K", true, 1024},
        {"2T", true, 2ull << 40},
        {"0", false, 0},
        {"0M", false, 0},
        {"", false, 0},
        {"M", false, 0},
        {"12MB", false, 0},
        {"-5M", false, 0},
        {"1.5G", false, 0},
        {"99999999999999999999", false, 0},
        {"16777216T", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A mark that is no case's result: a refused text must leave the caller's variable
        // untouched, so 7 is expected back.
        uint64_t v = 7;
        EXPECT_EQ(tessily::cli::ParseSize(c.text, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.bytes : 7u);
    }
}

// Nothing is read and sorted for a target that cannot be written anyway.
TEST(Cli, DedupTargetThatCannotBeCreatedFailsBeforeTheSortStarts) {
    TempDir dir;
    WriteFile(dir / "s.txt", "x\r\ny\r\n");
    Child c = RunCli({"dedup", "--progress", dir / "s.txt", dir / "no/such/d.txt"}, dir.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(
        c.err.find("Cannot create \"" + dir / "no/such/d.txt" + "\": No such file or directory"),
        std::string::npos)
        << c.err;
    // The reading phase is announced before the target is found to be impossible, so its name does
    // appear. The missing name of the next phase shows that the run stopped before the sort.
    EXPECT_NE(c.err.find("Reading source..."), std::string::npos) << c.err;
    EXPECT_EQ(c.err.find("Sorting urls..."), std::string::npos) << c.err;
}

TEST(Cli, DedupDomains) {
    TempDir dir;
    WriteFile(dir / "s", "a://h/1\r\na://h/2\r\n");
    Child c = RunCli({"dedup", "--domains", dir / "s", dir / "d"}, dir.path());
    EXPECT_EQ(c.status, 0) << c.err;
    std::string got = ReadFile(dir / "d");
    EXPECT_TRUE(got == "a://h/1\r\n" || got == "a://h/2\r\n") << got;
}

// Every key through the binary: the first line of each key, in hash order.
TEST(Cli, DedupKeys) {
    TempDir dir;
    WriteFile(dir / "s.txt", "HTTP://Shop.Example.co.uk:80/a/./b#x\r\n"
                             "http://shop.example.co.uk/a/b\r\n"
                             "https://www.example.co.uk/c\r\n"
                             "http://shop.example.co.uk/a/b#y\r\n"
                             "not a url\r\n");
    const struct {
        std::vector<std::string> options;
        std::set<std::string> kept;
    } cases[] = {
        {{},
         {"HTTP://Shop.Example.co.uk:80/a/./b#x", "http://shop.example.co.uk/a/b",
          "https://www.example.co.uk/c", "http://shop.example.co.uk/a/b#y", "not a url"}},
        {{"--ignore-fragment"},
         {"HTTP://Shop.Example.co.uk:80/a/./b#x", "http://shop.example.co.uk/a/b",
          "https://www.example.co.uk/c", "not a url"}},
        {{"--normalize"},
         {"HTTP://Shop.Example.co.uk:80/a/./b#x", "http://shop.example.co.uk/a/b",
          "https://www.example.co.uk/c", "http://shop.example.co.uk/a/b#y", "not a url"}},
        {{"--normalize", "--ignore-fragment"},
         {"HTTP://Shop.Example.co.uk:80/a/./b#x", "https://www.example.co.uk/c", "not a url"}},
        // The origin as the web has it, the domain as written.
        {{"--key=origin"},
         {"HTTP://Shop.Example.co.uk:80/a/./b#x", "https://www.example.co.uk/c", "not a url"}},
        {{"--domains"},
         {"HTTP://Shop.Example.co.uk:80/a/./b#x", "http://shop.example.co.uk/a/b",
          "https://www.example.co.uk/c", "not a url"}},
        {{"--key", "host"},
         {"HTTP://Shop.Example.co.uk:80/a/./b#x", "https://www.example.co.uk/c", "not a url"}},
        {{"--key=site"}, {"HTTP://Shop.Example.co.uk:80/a/./b#x", "not a url"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        std::vector<std::string> args{"dedup", "-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {dir / "s.txt", dir / "d.txt"});
        Child r = RunCli(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = tessily::test::CrLfLines(ReadFile(dir / "d.txt"));
        // Compared as sets, because the output comes in hash order and the rows above list the
        // lines in source order.
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), c.kept);
        // A set would hide a line written twice; the count of lines does not.
        EXPECT_EQ(lines.size(), c.kept.size());
    }
}

TEST(Cli, ByteOrderMarkIsRefusedAndNothingWritten) {
    // The marks of UTF-8 (three bytes) and little-endian UTF-16 (two bytes). The length of the
    // mark picks the expected second message further down.
    for (std::string mark : {std::string("\xEF\xBB\xBF"), std::string("\xFF\xFE")}) {
        TempDir dir;
        WriteFile(dir / "s", mark + "a\r\n");
        Child c = RunCli({"dedup", dir / "s", dir / "d"}, dir.path());
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.err, "tessily-cli: Sorry, this version support only ansi text files!\n"
                         "tessily-cli: \"" +
                             dir / "s" +
                             (mark.size() == 3 ? "\" is UTF-8 text; --encoding=utf-8 reads it\n"
                                               : "\" is UTF-16 text, which dedup does not read\n"));
        // The refusal must come before the target is created, so that no empty file is left
        // behind.
        EXPECT_FALSE(Exists(dir / "d"));
    }
    // Under --encoding=utf-8 a UTF-8 list is read past its mark.
    TempDir dir;
    // After the mark come é, a, é in UTF-8. If the mark were taken as part of the first line, the
    // two é lines would differ and three lines would be written.
    WriteFile(dir / "s", "\xEF\xBB\xBF\xC3\xA9\r\na\r\n\xC3\xA9\r\n");
    Child c = RunCli({"dedup", "-q", "--encoding=utf-8", "--keep-order", dir / "s", dir / "d"},
                     dir.path());
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    // The mark is not carried into the target, and --keep-order makes the order that of the
    // source.
    EXPECT_EQ(ReadFile(dir / "d"), "\xC3\xA9\r\na\r\n");
}

TEST(Cli, FailedRunNamesFileAndReason) {
    TempDir dir;
    Child c = RunCli({"dedup", dir / "missing.txt", dir / "d"}, dir.path());
    EXPECT_EQ(c.status, 1);
    // Every line is this program's message: no bare phase name before it.
    EXPECT_EQ(c.err, "tessily-cli: Cannot open \"" + dir / "missing.txt" +
                         "\": No such file or directory\n");
    EXPECT_FALSE(Exists(dir / "d"));
}

TEST(Cli, UsageErrors) {
    TempDir dir;
    // Each row must be refused on its arguments alone. None of the named sources is created here,
    // and a dedup that got as far as opening one would end with status 1, as for a missing file,
    // not with 2.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"dedup", "only-one"},
        {"dedup", "a", "b", "c"},
        {"dedup", "--bogus", "a", "b"},
        {"merge", "a", "b"},
        {"merge", "-o"},
        {"merge", "-o", "t"},
        {"split"},
        {"split", "-l", "abc", "s"},
        {"split", "-l", "12x", "s"},
        {"split", "-l", "99999999999", "s"},
        {"split", "-l"},
        {"dedup", "", "d"},
        {"dedup", "--threads", "0", "a", "b"},
        {"dedup", "--threads", "two", "a", "b"},
        {"dedup", "a", "b", "--threads"},
        {"merge", "--threads", "2", "-o", "t", "a"},
        {"dedup", "--memory", "lots", "a", "b"},
        {"dedup", "--memory", "0", "a", "b"},
        {"dedup", "a", "b", "--memory"},
        {"dedup", "--temp-dir", "", "a", "b"},
        {"dedup", "a", "b", "--temp-dir"},
        {"split", "--memory", "4G", "s"},
        {"merge", "--temp-dir", "/tmp", "-o", "t", "a"},
        // A count of lines below 1 would write one file per line.
        {"split", "-l", "0", "s"},
        {"split", "-l", "-4", "s"},
        {"split", "--lines=0", "s"},
        {"split", "-l-1", "s"},
        {"split", "--lines", "s"},
        {"split", "--lines=", "s"},
        {"--version", "extra"},
        // Several lists go after -o; without it, two operands are all.
        {"dedup", "-o", "d"},
        {"dedup", "s1", "s2", "s3", "d"},
        {"dedup", "-o", "d", "s1", "", "s3"},
        {"dedup", "--domains=yes", "a", "b"},
        {"merge", "-o", "t", "-x", "a"},
        {"split", "-o", "t", "s"},
        {"dedup", "--key=domain", "a", "b"},
        {"dedup", "--key", "a", "b"},
        {"dedup", "--key=host", "--normalize", "a", "b"},
        {"dedup", "--domains", "--ignore-fragment", "a", "b"},
        {"merge", "--normalize", "-o", "t", "a"},
        {"dedup", "--removed", "d", "s", "d"},
        {"dedup", "--removed=-", "s", "-"},
        {"dedup", "--removed=", "a", "b"},
        {"dedup", "a", "b", "--removed"},
        {"merge", "--keep-order", "-o", "t", "a"},
        {"split", "--removed", "r", "s"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        Child c = RunCli(args, dir.path());
        EXPECT_EQ(c.status, 2);
        EXPECT_NE(c.err.find("tessily-cli: "), std::string::npos) << c.err;
    }
}

TEST(Cli, HelpAndVersion) {
    TempDir dir;
    // The first element spells out its type so that the type of the braced list can be deduced;
    // the bare braces after it could not supply one.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"dedup", "--help"}, {"split", "-h"}}) {
        Child h = RunCli(args, dir.path());
        EXPECT_EQ(h.status, 0);
        // Help asked for after a command is the same full text as plain --help, and it goes to
        // standard output because it was asked for.
        EXPECT_EQ(h.out, tessily::cli::UsageText());
        EXPECT_EQ(h.err, "");
    }
    Child h = RunCli({"--help"}, dir.path());
    EXPECT_NE(h.out.find("--memory=SIZE"), std::string::npos);
    // The text searched for spans a line break and the indent of the next line, so rewrapping this
    // option's help means changing this string too.
    EXPECT_NE(h.out.find("(default: a\n                      quarter of the physical memory)"),
              std::string::npos);
    EXPECT_NE(h.out.find("--temp-dir=DIR"), std::string::npos);
    Child v = RunCli({"--version"}, dir.path());
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("(Morvane Tessily) 1.0.0.0"), std::string::npos) << v.out;
}

// ParseLines judges only whether the text is a signed decimal that fits an int32_t. Zero and
// negative numbers pass here, and split refuses them later with a message of its own. The limits
// are tried from both sides: 2147483647 passes and 2147483648 does not, while -2147483648 is still
// in range.
TEST(Cli, ParseLinesAcceptsSignedDecimalOnly) {
    struct {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {{"500000", true, 500000},
                 {"+7", true, 7},
                 {"-3", true, -3},
                 {"0", true, 0},
                 {"", false, 0},
                 {"-", false, 0},
                 {"1e3", false, 0},
                 {" 5", false, 0},
                 {"2147483647", true, 2147483647},
                 {"2147483648", false, 0},
                 {"-2147483648", true, INT32_MIN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t v = 0;
        EXPECT_EQ(tessily::cli::ParseLines(c.text, v), c.ok);
        // For a refused text the value left in v is not pinned down, unlike in the ParseSize test.
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(Cli, LeadingDashPathsAfterDoubleDash) {
    TempDir dir;
    // The names must reach the program with their dash in front, so they are given relative to the
    // folder; a full path would begin with a slash and test nothing.
    WriteFile(dir / "-s", "b\r\na\r\nb\r\n");
    // The child inherits the folder to work in; the test program goes back
    // to where it was before the folder is removed.
    const std::string old = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    Child c = RunCli({"dedup", "--", "-s", "-d"}, dir.path());
    // The working directory belongs to the whole test process, so it is restored before the
    // child's result is looked at, and a failed check cannot leave it changed for later tests.
    ASSERT_EQ(::chdir(old.c_str()), 0);
    EXPECT_EQ(c.status, 0) << c.err;
    // The source has b first: without --keep-order the lines are not written in source order.
    EXPECT_EQ(ReadFile(dir / "-d"), "a\r\nb\r\n");
}

} // namespace

#include <pty.h>
#include <regex>
#include <sys/select.h>

namespace {

// Runs the binary with a terminal as its standard error (and output);
// returns all it showed there.
std::string RunOnTerminal(const std::vector<std::string>& args, int& status) {
    int master = -1;
    // The pointers lead into the strings of args, which outlive the call. The const_casts are
    // there because execv takes an array of char*, though it does not change the strings.
    std::vector<char*> argv{const_cast<char*>(TESSILY_CLI_PATH)};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // forkpty forks and makes a new terminal the child's standard input, output and error. The
    // parent reads from the master side what the child shows.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    // In the child. If execv returns it has failed, and _exit leaves with 127 without running the
    // exit handlers or flushing the buffers copied from the test program.
    if (pid == 0) {
        ::execv(TESSILY_CLI_PATH, argv.data());
        ::_exit(127);
    }
    std::string screen;
    char buf[256];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        // Once the child has gone, Linux reports an error (EIO) on the master side rather than an
        // end of file, so both 0 and a negative result end the loop.
        if (n <= 0)
            break;
        screen.append(buf, static_cast<size_t>(n));
    }
    // The child is waited for only after its output has been drained. In the other order a child
    // that filled the terminal's buffer would block on writing while the parent blocked on it.
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(master);
    // A child ended by a signal gives 128 plus the signal's number, as shells do: signal 9 gives
    // 137. It cannot be taken for a success.
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return screen;
}

// On a terminal the phases share one line, rewritten in place; the summary
// follows on a line of its own.
TEST(Cli, LiveProgressOnATerminal) {
    TempDir dir;
    WriteFile(dir / "s", "a\r\nb\r\na\r\n");
    int status = -1;
    std::string screen = RunOnTerminal({"dedup", dir / "s", dir / "d"}, status);
    EXPECT_EQ(status, 0);
    // CR goes back to the first column and ESC [ K clears to the end of the line, so each phase
    // replaces the text of the one before.
    EXPECT_NE(screen.find("\r\033[KSorting urls..."), std::string::npos) << screen;
    EXPECT_NE(screen.find("\r\033[KDone\r\ntessily-cli: 3 lines read, 2 written, 1 removed in "),
              std::string::npos)
        << screen;
    EXPECT_EQ(ReadFile(dir / "d"), "a\r\nb\r\n");

    // Merge and split show their progress too, and clear it before the
    // summary. (The terminal turns each LF into CR LF.)
    screen = RunOnTerminal({"merge", "-o", dir / "m", dir / "s", dir / "s"}, status);
    EXPECT_EQ(status, 0);
    // Undoes the terminal's CR LF so that the expected text can be written with LF. The lone CR in
    // front of each clearing sequence has no LF after it and stays.
    screen = std::regex_replace(screen, std::regex("\r\n"), "\n");
    // The three-line file is merged with itself, hence 2 sources and 6 lines. The last clearing
    // sequence wipes "Merging..." so that the summary takes its place.
    EXPECT_EQ(Untimed(screen),
              "\r\033[KMerging...\r\033[Ktessily-cli: 2 sources, 6 lines written in T\n")
        << screen;
    screen = RunOnTerminal({"split", "-q", dir / "s"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(screen, "") << "quiet shows no progress";
}

// Under a tiny memory cap a dedup goes through thousands of partitions:
// the percentages it shows never fall within reading, nor within the
// partitions' sorting, removing and writing, which show one figure.
TEST(Cli, ProgressUnderAMemoryCapNeverFalls) {
    TempDir dir;
    std::string list;
    // Lines enough for a run of a second or more on many cores, in which
    // the display is drawn several times (every 200 ms).
    for (int i = 0; i < 800000; ++i)
        list += "http://h" + std::to_string(i % 7000) + ".example/" + std::to_string(i) + "\r\n";
    WriteFile(dir / "s", list);
    int status = -1;
    const std::string screen =
        RunOnTerminal({"dedup", "--progress", "--memory=1K", dir / "s", dir / "d"}, status);
    ASSERT_EQ(status, 0) << screen;
    // Matches a drawing that begins with a phase name and shows a percentage. Group 1 is the
    // phase, group 2 the figure.
    const std::regex shown(
        R"(^(Reading source|Sorting urls|Removing duplicates|Writing unique urls)\.\.\. (\d+)%)");
    std::map<std::string, std::vector<int>> figures; // "Reading" and "Partitions"
    size_t from = 0;
    // Cuts the captured screen into drawings. Each starts after a clearing sequence of four bytes
    // (CR, ESC, [ and K), hence the steps of 4, and runs to the next sequence or to the end of the
    // screen.
    for (size_t at; (at = screen.find("\r\033[K", from)) != std::string::npos; from = at + 4) {
        const size_t end = screen.find("\r\033[K", at + 4);
        const std::string drawn =
            screen.substr(at + 4, end == std::string::npos ? end : end - at - 4);
        std::smatch m;
        // Drawings without a percentage are passed over. The three phases that work through the
        // partitions go under one name, so a fall from one phase to the next is caught too;
        // reading has a scale of its own and may end higher than the next phase begins.
        if (std::regex_search(drawn, m, shown))
            figures[m[1] == "Reading source" ? "Reading" : "Partitions"].push_back(std::stoi(m[2]));
    }
    size_t seen = 0;
    for (const auto& [figure, percents] : figures) {
        SCOPED_TRACE(figure);
        seen += percents.size();
        // Starts at 1 to compare each figure with the one before it. The same figure drawn twice
        // is allowed.
        for (size_t i = 1; i < percents.size(); ++i)
            EXPECT_LE(percents[i - 1], percents[i]) << screen;
    }
    // With no figures collected the loop above checks nothing, so the test would pass without
    // having seen any progress.
    EXPECT_GT(seen, 0u) << "no percentage shown in a run of seconds: " << screen;
    // The path of each line is its own number, so no two are alike and nothing is removed. The
    // output may be in another order but must have the same length.
    EXPECT_EQ(ReadFile(dir / "d").size(), list.size());
}

} // namespace

namespace {

// The long and short forms users type for split and sort: each row must
// write exactly what its plain form writes.
TEST(Cli, GnuOptionForms) {
    struct {
        std::vector<std::string> args; // "@name" stands for that file in the temp dir
        const char* output;
        const char* bytes;
    } cases[] = {
        {{"split", "--lines=2", "@s.txt"}, "s_split_1.txt", "c\r\na\r\n"},
        {{"split", "--lines", "2", "@s.txt"}, "s_split_1.txt", "c\r\na\r\n"},
        {{"split", "-l2", "@s.txt"}, "s_split_1.txt", "c\r\na\r\n"},
        {{"split", "@s.txt", "-l", "2"}, "s_split_1.txt", "c\r\na\r\n"},
        {{"split", "--lines=+1", "@s.txt"}, "s_split_3.txt", "c\r\n"},
        {{"merge", "--output=@t", "@s.txt", "@s.txt"}, "t", "c\r\na\r\nc\r\nc\r\na\r\nc\r\n"},
        {{"merge", "-o@t", "@s.txt"}, "t", "c\r\na\r\nc\r\n"},
        {{"merge", "@s.txt", "-o", "@t"}, "t", "c\r\na\r\nc\r\n"},
        {{"merge", "--outp=@t", "@s.txt"}, "t", "c\r\na\r\nc\r\n"},
        {{"dedup", "-o", "@t", "@s.txt"}, "t", "a\r\nc\r\n"},
        {{"dedup", "--output=@t", "--threads=1", "@s.txt"}, "t", "a\r\nc\r\n"},
        {{"dedup", "@s.txt", "@t", "--domains"}, "t", "a\r\nc\r\n"},
        {{"dedup", "-q", "@s.txt", "@t"}, "t", "a\r\nc\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        TempDir dir;
        // The three lines c, a, c give the expected bytes above: parts of two lines begin with c,
        // a; parts of one line put the last c in the third file; and dedup leaves a, c.
        WriteFile(dir / "s.txt", "c\r\na\r\nc\r\n");
        // The "@" names are replaced inside options as well, as in --output=@t and -o@t, so that
        // the attached forms get a real path.
        const std::vector<std::string> args = WithPaths(dir, c.args);
        Child r = RunCli(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(dir / c.output), c.bytes);
    }
}

// What a usage error says, on standard error alone, and the hint after it.
TEST(Cli, UsageErrorMessages) {
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"split", "-l", "0", "s"}, "the number of lines must be at least 1, not '0'"},
        {{"split", "--lines=-3", "s"}, "the number of lines must be at least 1, not '-3'"},
        {{"split", "-lx", "s"}, "invalid number of lines 'x'"},
        {{"split", "s", "-l"}, "option --lines (-l) needs a value (N)"},
        {{"merge", "a", "--output"}, "option --output (-o) needs a value (FILE)"},
        {{"dedup", "a", "b", "--threads"}, "option --threads needs a value (N)"},
        {{"--version", "now"}, "extra operand 'now' after --version"},
        {{"merge", "-o", "t", "--domains", "a"}, "unknown option '--domains' for merge"},
        {{"split", "-x", "s"}, "unknown option '-x' for split"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{}, "no command given"},
    };
    // One folder serves all the cases, since none of them may write anything; it is checked once
    // after the loop.
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Child r = RunCli(c.args, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Compared as a whole, so a second message or a missing hint fails the test.
        EXPECT_EQ(r.err, std::string("tessily-cli: ") + c.message +
                             "\nTry 'tessily-cli --help' for more information.\n");
    }
    EXPECT_TRUE(dir.List().empty());
}

} // namespace

#include "report.h"

namespace {

TEST(Cli, ProgressLineShowsShareDoneAndTimeLeftOnceItIsKnown) {
    using tessily::cli::ProgressText;
    using tessily::cli::Unit;
    // The time left is the time taken times what remains over what is done. 1 of 4 tasks in 6 s
    // gives 6 * 3 = 18 s; 2 of 100 in 30 s gives 30 * 49 = 1470 s, shown as about 25 min. No guess
    // is shown for 1 of 100 after 30 s, nor for a quarter done after 1 s or less.
    struct {
        Unit unit;
        uint64_t done, total;
        double seconds;
        const char* text;
    } cases[] = {
        {Unit::Tasks, 0, 0, 0, "Phase"},       // nothing known yet
        {Unit::Tasks, 1, 4, 0.5, "Phase 25%"}, // too early to guess
        {Unit::Tasks, 1, 4, 6, "Phase 25%, about 18 s left"},
        {Unit::Tasks, 1, 100, 30, "Phase 1%"}, // too little done to guess
        {Unit::Tasks, 2, 100, 30, "Phase 2%, about 25 min left"},
        {Unit::Tasks, 9, 8, 30, "Phase 100%"}, // never past the whole
        {Unit::Bytes, 512, 2048, 1, "Phase 512 B of 2.0 KiB (25%)"},
        {Unit::Bytes, 3 << 20, 12 << 20, 4, "Phase 3.0 MiB of 12.0 MiB (25%), about 12 s left"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ProgressText("Phase", c.unit, c.done, c.total, c.seconds), c.text);
    }
    // A phase that goes on with the figure of the one before takes its pace
    // from where the figure stood when it began.
    EXPECT_EQ(ProgressText("Phase", Unit::Tasks, 75, 100, 10, 0.5), "Phase 75%, about 10 s left");
    // The phase began at 59.5% and stands at 60%, so it has done only half a percent itself, too
    // little for a guess. In the line above it went from 50% to 75% in 10 s, and the last 25%
    // takes another 10 s.
    EXPECT_EQ(ProgressText("Phase", Unit::Tasks, 60, 100, 10, 0.595), "Phase 60%");
    // The precision falls as the time grows: two decimals for 0.424 s, one for 12.34 s, and
    // minutes with whole seconds for 245 s, which is 4 * 60 + 5. The seconds after minutes are
    // padded to two digits.
    EXPECT_EQ(tessily::cli::Duration(0.424), "0.42 s");
    EXPECT_EQ(tessily::cli::Duration(12.34), "12.3 s");
    EXPECT_EQ(tessily::cli::Duration(245), "4 min 05 s");
    EXPECT_EQ(tessily::cli::Count(1, "line"), "1 line");
    // Zero takes the plural.
    EXPECT_EQ(tessily::cli::Count(0, "part"), "0 parts");
}

} // namespace
