// The real tessily-cli binary run as a child process, its standard output
// and error caught in files. Only for test programs that define
// TESSILY_CLI_PATH.
#pragma once

#include "tempdir.h"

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

// `dir` holds the two capture files while the child runs; they are gone
// again when this returns.
inline Child RunCli(const std::vector<std::string>& args, const std::string& dir) {
    Child c;
    std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(TESSILY_CLI_PATH)};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, TESSILY_CLI_PATH, &fa, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    c.out = ReadFile(outPath);
    c.err = ReadFile(errPath);
    ::unlink(outPath.c_str());
    ::unlink(errPath.c_str());
    return c;
}

// `err` with the time of each summary line ("in 0.42 s") replaced by "T",
// so what a run says can be compared whole.
inline std::string Untimed(const std::string& err) {
    static const std::regex time(" in ([0-9]+\\.[0-9]+ s|[0-9]+ min [0-9]{2} s)\n");
    return std::regex_replace(err, time, " in T\n");
}

} // namespace tessily::test
