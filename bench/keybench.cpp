// What the URL-aware dedup keys cost.
//
//   tessily-keybench cost [--lines N] SRC
//       time to make each kind of key, per line, on one thread, over the
//       first N lines of SRC (default 2000000), beside the plain line
//   tessily-keybench dedup [--key KIND] [--normalize] [--ignore-fragment]
//                          [--threads N] SRC DST
//       a whole duplicate removal with that key, with the seconds of each
//       phase, so that a key's run can be set beside a plain one
//
// It links the core, unlike the other benchmark programs: it times the key
// code itself, which no outside program can reach.
#include "dedup/worker.h"
#include "keys/urlkey.h"
#include "run/workerthread.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

using namespace tessily;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr,
                 "tessily-keybench: %s\n"
                 "usage: tessily-keybench cost [--lines N] SRC\n"
                 "       tessily-keybench dedup [--key line|origin|host|site] [--normalize]\n"
                 "                              [--ignore-fragment] [--threads N] SRC DST\n",
                 why);
    std::exit(2);
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU time of this thread: the machine may be shared, and a key's cost is
// what it takes of one core.
double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<std::string> ReadLines(const std::string& path, size_t most) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Usage(("cannot open " + path).c_str());
    std::vector<std::string> lines;
    std::string line;
    while (lines.size() < most && std::getline(in, line, '\n')) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

int Cost(const std::string& src, size_t most) {
    const std::vector<std::string> lines = ReadLines(src, most);
    if (lines.empty())
        Usage("no lines to time");
    struct Row {
        const char* name;
        TKeySpec keySpec;
    } rows[] = {
        {"line", {}},
        {"domain (--domains)", {TKeyKind::kDomain}},
        {"origin", {TKeyKind::kOrigin}},
        {"line --ignore-fragment", {TKeyKind::kLine, false, true}},
        {"line --normalize", {TKeyKind::kLine, true, false}},
        {"host", {TKeyKind::kHost}},
        {"site", {TKeyKind::kSite}},
    };
    std::string buf;
    std::printf("%zu lines of %s, CPU time of one thread\n%-24s %10s %10s\n", lines.size(),
                src.c_str(), "key", "ns/line", "key bytes");
    for (const Row& r : rows) {
        // A first pass loads the suffix list and warms the caches.
        for (size_t i = 0; i < lines.size() && i < 1000; ++i)
            MakeKey(r.keySpec, lines[i], buf);
        uint64_t bytes = 0;
        const double start = ThreadSeconds();
        for (const std::string& l : lines)
            bytes += MakeKey(r.keySpec, l, buf).size();
        const double ns = (ThreadSeconds() - start) * 1e9 / static_cast<double>(lines.size());
        std::printf("%-24s %10.1f %10.1f\n", r.name, ns,
                    static_cast<double>(bytes) / static_cast<double>(lines.size()));
    }
    return 0;
}

int Dedup(const TKeySpec& keySpec, unsigned threads, const std::string& src,
          const std::string& dst) {
    TWorker<TRemDupThread> worker;
    worker.options.key = keySpec;
    worker.options.src = src;
    worker.options.dst = dst;
    worker.options.threads = threads;
    const auto start = Clock::now();
    auto last = start;
    int32_t phase = 0;
    worker.onstatus = [&](int32_t code) {
        const auto now = Clock::now();
        if (phase != 0)
            std::fprintf(stderr, "%-26s %7.2f s\n", StatusText(phase), Seconds(now - last));
        phase = code;
        last = now;
    };
    RunToEnd(worker);
    std::fprintf(stderr, "%-26s %7.2f s\n", "total", Seconds(Clock::now() - start));
    if (worker.Failed()) {
        std::fprintf(stderr, "tessily-keybench: %s\n", worker.FailMessage().c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        Usage("which job?");
    const std::string job = argv[1];
    TKeySpec keySpec;
    unsigned threads = 0;
    size_t most = 2000000;
    std::vector<std::string> paths;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Usage((a + " wants a value").c_str());
            return argv[++i];
        };
        if (a == "--key") {
            if (!KeyKindFromName(value(), keySpec.kind))
                Usage("--key wants line, origin, host or site");
        } else if (a == "--normalize") {
            keySpec.normalize = true;
        } else if (a == "--ignore-fragment") {
            keySpec.ignorefragment = true;
        } else if (a == "--threads") {
            threads = static_cast<unsigned>(std::strtoul(value().c_str(), nullptr, 10));
        } else if (a == "--lines") {
            most = std::strtoull(value().c_str(), nullptr, 10);
        } else if (a.rfind("--", 0) == 0) {
            Usage(("unknown option " + a).c_str());
        } else {
            paths.push_back(a);
        }
    }
    if (job == "cost" && paths.size() == 1)
        return Cost(paths[0], most);
    if (job == "dedup" && paths.size() == 2)
        return Dedup(keySpec, threads, paths[0], paths[1]);
    Usage("wrong job or number of files");
}
