// The real tessily-cli binary run as a child process.
#include "cli.h"
#include "runcli.h"
#include "tempdir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using tessily::test::Child;
using tessily::test::Exists;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::WriteFile;

namespace {

TEST(Cli, DedupPrintsPhasesAndWritesTarget) {
    TempDir dir;
    WriteFile(dir / "s.txt", "x\r\ny\r\nx\r\n");
    Child c = RunCli({"dedup", dir / "s.txt", dir / "d.txt"}, dir.path());
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(ReadFile(dir / "d.txt"), "x\r\ny\r\n");
    EXPECT_EQ(c.err, "Reading source...\nSorting urls...\nRemoving duplicates...\n"
                     "Writing unique urls...\nDone\n");
}

TEST(Cli, DedupWritesTheSameBytesOnAnyNumberOfThreads) {
    TempDir dir;
    std::string src;
    for (int i = 0; i < 30000; ++i)
        src +=
            "http://h" + std::to_string(i % 700) + ".example/" + std::to_string(i % 9000) + "\r\n";
    WriteFile(dir / "s.txt", src);
    Child all = RunCli({"dedup", dir / "s.txt", dir / "all.txt"}, dir.path());
    ASSERT_EQ(all.status, 0) << all.err;
    for (const char* n : {"1", "2", "3"}) {
        Child c = RunCli({"dedup", "--threads", n, dir / "s.txt", dir / "d.txt"}, dir.path());
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(ReadFile(dir / "d.txt"), ReadFile(dir / "all.txt")) << n << " threads";
    }
}

// A cap of a few KiB sends the list through temporary partitions: the
// same bytes, and the temporary folder is left as it was.
TEST(Cli, DedupUnderAMemoryCapWritesTheSameBytes) {
    TempDir dir;
    std::string src;
    for (int i = 0; i < 30000; ++i)
        src +=
            "http://h" + std::to_string(i % 500) + ".example/" + std::to_string(i % 7000) + "\r\n";
    WriteFile(dir / "s.txt", src);
    ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0700), 0);
    for (bool domains : {false, true}) {
        SCOPED_TRACE(domains ? "domains" : "urls");
        std::vector<std::string> plain{"dedup", dir / "s.txt", dir / "all.txt"};
        std::vector<std::string> capped{"dedup",     "--memory",    "4K",         "--temp-dir",
                                        dir / "tmp", dir / "s.txt", dir / "d.txt"};
        if (domains) {
            plain.insert(plain.begin() + 1, "--domains");
            capped.insert(capped.begin() + 1, "--domains");
        }
        Child all = RunCli(plain, dir.path());
        ASSERT_EQ(all.status, 0) << all.err;
        Child c = RunCli(capped, dir.path());
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(c.err, all.err);
        EXPECT_TRUE(ReadFile(dir / "d.txt") == ReadFile(dir / "all.txt"));
        EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
    }
}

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
        uint64_t v = 7;
        EXPECT_EQ(tessily::cli::ParseSize(c.text, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.bytes : 7u);
    }
}

// Nothing is read and sorted for a target that cannot be written anyway.
TEST(Cli, DedupTargetThatCannotBeCreatedFailsBeforeTheSortStarts) {
    TempDir dir;
    WriteFile(dir / "s.txt", "x\r\ny\r\n");
    Child c = RunCli({"dedup", dir / "s.txt", dir / "no/such/d.txt"}, dir.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(
        c.err.find("Cannot create \"" + dir / "no/such/d.txt" + "\": No such file or directory"),
        std::string::npos)
        << c.err;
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

TEST(Cli, ByteOrderMarkIsRefusedAndNothingWritten) {
    for (std::string mark : {std::string("\xEF\xBB\xBF"), std::string("\xFF\xFE")}) {
        TempDir dir;
        WriteFile(dir / "s", mark + "a\r\n");
        Child c = RunCli({"dedup", dir / "s", dir / "d"}, dir.path());
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.err, "Sorry, this version support only ansi text files!\n");
        EXPECT_FALSE(Exists(dir / "d"));
    }
}

TEST(Cli, FailedRunNamesFileAndReason) {
    TempDir dir;
    Child c = RunCli({"dedup", dir / "missing.txt", dir / "d"}, dir.path());
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("missing.txt"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("No such file or directory"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("Failed"), std::string::npos) << c.err;
    EXPECT_EQ(c.err.find("Done"), std::string::npos) << c.err;
    EXPECT_FALSE(Exists(dir / "d"));
}

TEST(Cli, UsageErrors) {
    TempDir dir;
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
    Child h = RunCli({"--help"}, dir.path());
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("tessily-cli dedup [--domains] SRC DST"), std::string::npos);
    EXPECT_NE(h.out.find("--memory SIZE"), std::string::npos);
    EXPECT_NE(h.out.find("quarter of the physical memory"), std::string::npos);
    EXPECT_NE(h.out.find("--temp-dir DIR"), std::string::npos);
    Child v = RunCli({"--version"}, dir.path());
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("(Morvane Tessily) 1.0.0.0"), std::string::npos) << v.out;
}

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
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(Cli, LeadingDashPathsAfterDoubleDash) {
    TempDir dir;
    WriteFile(dir / "-s", "b\r\na\r\nb\r\n");
    // The child inherits the folder to work in; the test program goes back
    // to where it was before the folder is removed.
    const std::string old = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    Child c = RunCli({"dedup", "--", "-s", "-d"}, dir.path());
    ASSERT_EQ(::chdir(old.c_str()), 0);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(ReadFile(dir / "-d"), "a\r\nb\r\n");
}

} // namespace

#include <pty.h>
#include <sys/select.h>

namespace {

// On a terminal the phases share one line, rewritten in place.
TEST(Cli, LiveProgressOnATerminal) {
    TempDir dir;
    WriteFile(dir / "s", "a\r\nb\r\na\r\n");
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string s = dir / "s", d = dir / "d";
        ::execl(TESSILY_CLI_PATH, TESSILY_CLI_PATH, "dedup", s.c_str(), d.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    std::string screen;
    char buf[256];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        screen.append(buf, static_cast<size_t>(n));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_NE(screen.find("\r\033[KSorting urls..."), std::string::npos) << screen;
    EXPECT_NE(screen.find("\r\033[KDone"), std::string::npos) << screen;
    EXPECT_EQ(ReadFile(dir / "d"), "a\r\nb\r\n");
}

} // namespace
