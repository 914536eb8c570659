// The real tessily-cli binary run as a child process, its standard output
// and error caught in files. Only for test programs that define
// TESSILY_CLI_PATH.
#pragma once

#include "tempdir.h"

#include <csignal>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tessily::test {

struct Child {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// What a child gets on standard input, and the environment it runs in.
struct Input {
    enum Kind { None, Pipe, File } kind = None;
    std::string bytes;
    std::string tmpdir;   // TMPDIR for the child; empty: as the tests have it
    std::string cwd = {}; // the child's working folder; empty: the test's own
};

// `dir` holds the two capture files (and a file given as input) while the
// child runs; they are gone again when this returns.
inline Child RunCli(const std::vector<std::string>& args, const std::string& dir,
                    const Input& in = {}) {
    Child c;
    std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr", inPath = dir + "/.stdin";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipeFds[2] = {-1, -1};
    if (in.kind == Input::File) {
        WriteFile(inPath, in.bytes);
        posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
    } else if (in.kind == Input::Pipe && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&fa, pipeFds[0], 0);
    }
    if (!in.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa, in.cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(TESSILY_CLI_PATH)};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e)
        if (in.tmpdir.empty() || std::string(*e).rfind("TMPDIR=", 0) != 0)
            envStore.push_back(*e);
    if (!in.tmpdir.empty())
        envStore.push_back("TMPDIR=" + in.tmpdir);
    std::vector<char*> env;
    for (auto& e : envStore)
        env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, TESSILY_CLI_PATH, &fa, nullptr, argv.data(), env.data()) == 0) {
        if (pipeFds[1] >= 0) {
            ::close(pipeFds[0]);
            pipeFds[0] = -1;
            // A child that stops reading early must not take the test with
            // it; set only after the spawn, since an ignored signal stays
            // ignored across exec.
            struct sigaction ignore = {}, old = {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGPIPE, &ignore, &old);
            for (size_t done = 0; done < in.bytes.size();) {
                ssize_t w = ::write(pipeFds[1], in.bytes.data() + done, in.bytes.size() - done);
                if (w <= 0)
                    break;
                done += static_cast<size_t>(w);
            }
            ::close(pipeFds[1]);
            pipeFds[1] = -1;
            ::sigaction(SIGPIPE, &old, nullptr);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    for (int fd : pipeFds)
        if (fd >= 0)
            ::close(fd);
    posix_spawn_file_actions_destroy(&fa);
    ::unlink(inPath.c_str());
    c.out = ReadFile(outPath);
    c.err = ReadFile(errPath);
    ::unlink(outPath.c_str());
    ::unlink(errPath.c_str());
    return c;
}

// `args` with "@name" standing for the file `name` in `dir`, at the start of
// an argument or after its "=" ("--output=@t").
inline std::vector<std::string> WithPaths(const TempDir& dir,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const auto& a : args) {
        const size_t at = a.find('@');
        out.push_back(at == std::string::npos ? a : a.substr(0, at) + dir / a.substr(at + 1));
    }
    return out;
}

// `err` with the time of each summary line ("in 0.42 s") replaced by "T",
// so what a run says can be compared whole.
inline std::string Untimed(const std::string& err) {
    static const std::regex time(" in ([0-9]+\\.[0-9]+ s|[0-9]+ min [0-9]{2} s)\n");
    return std::regex_replace(err, time, " in T\n");
}

} // namespace tessily::test
