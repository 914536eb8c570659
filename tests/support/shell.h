// What the tests read of programs they run through the shell, and of text
// they split into lines.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace tessily::test {

// The standard output of `command`, run by /bin/sh; empty when it cannot run.
inline std::string ShellOutput(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// The lines of `text`, each without its LF.
inline std::vector<std::string> LfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace tessily::test
