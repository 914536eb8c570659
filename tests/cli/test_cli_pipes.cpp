// Standard input as a source and standard output as a target.
#include "runcli.h"
#include "tempdir.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using tessily::test::Child;
using tessily::test::Input;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::Untimed;
using tessily::test::WithPaths;
using tessily::test::WriteFile;

namespace {

TEST(CliPipes, DashReadsStandardInputAndWritesStandardOutput) {
    const std::string list = "b\r\na\r\nb\r\n";
    struct {
        const char* name;
        std::vector<std::string> args; // "@name" stands for that file in the temp dir
        std::string out;               // on standard output
        const char* file;              // a file written besides, or null
        std::string fileBytes;
    } cases[] = {
        {"dedup_to_stdout", {"dedup", "-q", "-", "-"}, "a\r\nb\r\n", nullptr, ""},
        {"dedup_o_stdout", {"dedup", "-q", "-o", "-", "-"}, "a\r\nb\r\n", nullptr, ""},
        {"dedup_file_to_stdout", {"dedup", "-q", "@f", "-"}, "y\r\n", nullptr, ""},
        {"dedup_stdin_to_file", {"dedup", "-q", "-", "@t"}, "", "t", "a\r\nb\r\n"},
        // Named twice, read once: both places get all of it.
        {"merge_stdin_twice",
         {"merge", "-q", "-o", "-", "@f", "-", "@f", "-"},
         "y\r\n" + list + "y\r\n" + list,
         nullptr,
         ""},
        {"merge_to_file", {"merge", "-q", "--output=@t", "-"}, "", "t", list},
    };
    for (Input::Kind kind : {Input::Pipe, Input::File}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (kind == Input::Pipe ? " pipe" : " file"));
            TempDir dir;
            ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0700), 0);
            WriteFile(dir / "f", "y\r\n");
            const std::vector<std::string> args = WithPaths(dir, c.args);
            Child r = RunCli(args, dir.path(), Input{kind, list, dir / "tmp"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, c.out);
            if (c.file != nullptr) {
                EXPECT_EQ(ReadFile(dir / c.file), c.fileBytes);
            }
            // The copy of the input leaves no file behind.
            EXPECT_TRUE(tessily::test::TempDir::ListOf(dir / "tmp").empty());
        }
    }
}

TEST(CliPipes, MessagesNameStandardInputAndOutput) {
    const std::string utf8 = "\xEF\xBB\xBF"
                             "ok\r\nhttp://\xE4\xBE\x8B.jp/\r\n";
    TempDir dir;
    Child r = RunCli({"merge", "-q", "-o", "-", "-"}, dir.path(), Input{Input::Pipe, utf8, ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\r\nhttp://?.jp/\r\n");
    EXPECT_EQ(r.err, "tessily-cli: warning: Characters that Windows-1252 cannot hold were "
                     "written as \"?\" in 1 line: line 2 of standard input\n");

    r = RunCli({"dedup", dir / "gone", "-"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "tessily-cli: Cannot open \"" + dir / "gone" + "\": No such file or directory\n");

    r = RunCli({"dedup", "-", "-"}, dir.path(), Input{Input::Pipe, utf8, ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tessily-cli: Sorry, this version support only ansi text files!\n"
                     "tessily-cli: standard input is UTF-8 text; --encoding=utf-8 reads it\n");

    r = RunCli({"dedup", "-", dir / "t"}, dir.path(),
               Input{Input::Pipe, "a\r\n", dir / "no/such/folder"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tessily-cli: Cannot copy standard input to a temporary file in \"" +
                         dir / "no/such/folder" + "\": No such file or directory\n");

    r = RunCli({"split", "-"}, dir.path(), Input{Input::Pipe, "a\r\n", ""});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("tessily-cli: split names its parts after its source", 0), 0u) << r.err;
    EXPECT_EQ(dir.List(), std::vector<std::string>{});
}

// The copy of standard input has no name at any time, so even SIGKILL
// while it is being made leaves nothing in the temporary folder.
TEST(CliPipes, CopyOfStandardInputLeavesNothingWhenKilled) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0700), 0);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    const std::string tmp = "TMPDIR=" + dir / "tmp";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        ::putenv(const_cast<char*>(tmp.c_str()));
        ::execl(TESSILY_CLI_PATH, TESSILY_CLI_PATH, "dedup", "-q", "-", "/dev/null",
                (char*)nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ::close(in[0]);
    const std::string chunk(1 << 16, 'x');
    ASSERT_EQ(::write(in[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    // Until the copy holds what was sent: the child's file in tmp/.
    bool copying = false;
    for (int i = 0; i < 500 && !copying; ++i) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        if (DIR* d = ::opendir(fds.c_str())) {
            while (dirent* e = ::readdir(d)) {
                char where[4096];
                ssize_t n = ::readlinkat(::dirfd(d), e->d_name, where, sizeof where - 1);
                struct stat st;
                if (n > 0 && std::string(where, n).rfind(dir / "tmp/", 0) == 0 &&
                    ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 &&
                    st.st_size >= static_cast<off_t>(chunk.size()))
                    copying = true;
            }
            ::closedir(d);
        }
        if (!copying)
            ::usleep(10000);
    }
    EXPECT_TRUE(copying) << "no copy of standard input under way";
    EXPECT_TRUE(TempDir::ListOf(dir / "tmp").empty());
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(in[1]);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_TRUE(TempDir::ListOf(dir / "tmp").empty());
}

// A FIFO, or /dev/fd/N as a shell's <(command) hands it over, is read as
// standard input is; /dev/stdout as a target is standard output; subtract
// and common take -o as dedup and count do.
TEST(CliPipes, FifosAndDescriptorsAreReadAsStandardInputIs) {
    const std::string src = "http://a/\nhttp://b/\nhttp://a/\nhttp://c/\n";
    const std::string list = "http://b/\n";
    struct {
        const char* name;
        std::vector<std::string> args; // "@fifo" a FIFO fed `src`, "@fd" a pipe fed `list`
        std::string out;
        const char* file; // a file written, or null
        std::string fileBytes;
    } cases[] = {
        {"subtract_fifo_o_file",
         {"subtract", "-q", "-o", "@t", "@fifo", "@l"},
         "",
         "t",
         "http://a/\nhttp://c/\n"},
        {"subtract_list_from_descriptor",
         {"subtract", "-q", "@s", "@t", "@fd"},
         "",
         "t",
         "http://a/\nhttp://c/\n"},
        {"common_o_stdout_named",
         {"common", "-q", "-o", "/dev/stdout", "@s", "@fd"},
         "http://b/\n",
         nullptr,
         ""},
        {"count_fifo",
         {"count", "-q", "@fifo"},
         "2\thttp://a/\n1\thttp://b/\n1\thttp://c/\n",
         nullptr,
         ""},
        {"dedup_fifo_to_stdout_named",
         {"dedup", "-q", "--keep-order", "@fifo", "/dev/stdout"},
         "http://a/\nhttp://b/\nhttp://c/\n",
         nullptr,
         ""},
        {"merge_descriptor", {"merge", "-q", "-o", "-", "@fd", "@fd"}, list + list, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "s", src);
        WriteFile(dir / "l", list);
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        // The pipe's read end is inherited by the child under its number.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_EQ(::write(fds[1], list.data(), list.size()), static_cast<ssize_t>(list.size()));
        ::close(fds[1]);
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a == "@fifo" ? dir / "fifo"
                           : a == "@fd" ? "/dev/fd/" + std::to_string(fds[0])
                                        : a);
        std::thread feeder([&] {
            // Blocks until the child opens the FIFO; a case without it is
            // let go by opening the reading end here.
            std::ofstream(dir / "fifo") << src;
        });
        Child r = RunCli(WithPaths(dir, args), dir.path(), Input{Input::None, "", dir.path()});
        if (std::find(c.args.begin(), c.args.end(), "@fifo") == c.args.end())
            std::ifstream(dir / "fifo").get();
        feeder.join();
        ::close(fds[0]);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
        if (c.file != nullptr) {
            EXPECT_EQ(ReadFile(dir / c.file), c.fileBytes);
        }
        // The copies leave nothing behind.
        std::vector<std::string> files{"fifo", "l", "s"};
        if (c.file != nullptr)
            files.push_back(c.file);
        EXPECT_EQ(TempDir::ListOf(dir.path()), files);
    }
}

} // namespace
