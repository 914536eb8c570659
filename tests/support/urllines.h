// URL lines with repeats, under keys of every kind: hosts in several
// cases, ports, fragments, bare host names, lines that are no URL.
#pragma once

#include <random>
#include <string>

namespace tessily::test {

inline std::string UrlLines(int n, unsigned seed, const std::string& eol) {
    std::mt19937 rng(seed);
    std::string s;
    for (int i = 0; i < n; ++i) {
        const unsigned host = rng() % 40;
        switch (rng() % 6) {
        case 0:
            s += "HTTP://Www.H" + std::to_string(host) + ".Example.co.uk:80/p" +
                 std::to_string(rng() % 50);
            break;
        case 1:
            s += "h" + std::to_string(host) + ".example.com/bare";
            break;
        case 2:
            s += "not a url " + std::to_string(rng() % 30);
            break;
        default:
            s += "https://h" + std::to_string(host) + ".example.com/a/../p" +
                 std::to_string(rng() % 80) + (rng() % 3 == 0 ? "#frag" : "");
        }
        s += eol;
    }
    return s;
}

} // namespace tessily::test
