// tessily-peakmem: runs a command and reports its wall time and its peak
// memory: peak resident set (VmHWM, kept by the kernel) and peak anonymous
// resident memory (RssAnon, sampled). Anonymous memory is the figure that
// matters for the list tools: a source they map is file-backed page cache,
// counted in the resident set but given back by the kernel at will.
//
// Only the process started is watched (all its threads, and whatever it
// execs into), not processes it forks.
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: tessily-peakmem [options] -- COMMAND [ARG...]\n"
    "Runs COMMAND and reports wall time, peak resident and peak anonymous memory.\n"
    "  -i FILE         standard input from FILE\n"
    "  -o FILE         standard output to FILE (created or truncated)\n"
    "  -e FILE         standard error to FILE, each line prefixed with the seconds\n"
    "                  since the start (for timing a program's phase messages)\n"
    "  -r FILE         write the report to FILE as key=value lines (default: one\n"
    "                  line on standard error)\n"
    "  -p MS           sampling interval in milliseconds (default 5)\n"
    "Exit status: the command's, 128+N if it died of signal N, 127 if it could not\n"
    "be started, 2 on a usage error.\n";

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The value in kB of a "Key:   123 kB" line of /proc/PID/status, or -1.
long long Field(const char* text, const char* key) {
    const char* p = std::strstr(text, key);
    if (p == nullptr)
        return -1;
    p += std::strlen(key);
    while (*p == ' ' || *p == '\t')
        ++p;
    return std::strtoll(p, nullptr, 10);
}

struct Peaks {
    long long hwm = 0;
    long long rss = 0;
    long long anon = 0;
    long samples = 0;
};

void Sample(int statusFd, Peaks& pk) {
    if (statusFd < 0)
        return;
    char buf[8192];
    ssize_t n = ::pread(statusFd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return;
    buf[n] = 0;
    // A process that has exited keeps its status file but no memory lines.
    long long hwm = Field(buf, "VmHWM:");
    long long rss = Field(buf, "VmRSS:");
    long long anon = Field(buf, "RssAnon:");
    if (rss < 0)
        return;
    ++pk.samples;
    if (hwm > pk.hwm)
        pk.hwm = hwm;
    if (rss > pk.rss)
        pk.rss = rss;
    if (anon > pk.anon)
        pk.anon = anon;
}

// Copies what the child wrote to its standard error, a time before each line.
class Stamper {
public:
    Stamper(int in, FILE* out, double start) : in_(in), out_(out), start_(start) {}
    int fd() const { return in_; }
    // False once the pipe is closed.
    bool Pump() {
        char buf[4096];
        ssize_t n = ::read(in_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        if (n <= 0) {
            if (!pending_.empty())
                Emit();
            ::close(in_);
            in_ = -1;
            return false;
        }
        double t = Now() - start_;
        for (ssize_t i = 0; i < n; ++i) {
            if (pending_.empty())
                stamp_ = t;
            // A terminal-style status line rewritten with CR counts as a line too.
            if (buf[i] == '\n' || buf[i] == '\r') {
                if (!pending_.empty())
                    Emit();
                continue;
            }
            pending_ += buf[i];
        }
        std::fflush(out_);
        return true;
    }

private:
    void Emit() {
        std::fprintf(out_, "%10.3f %s\n", stamp_, pending_.c_str());
        pending_.clear();
    }
    int in_;
    FILE* out_;
    double start_;
    double stamp_ = 0;
    std::string pending_;
};

int OpenOrDie(const char* path, int flags) {
    int fd = ::open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::fprintf(stderr, "tessily-peakmem: cannot open \"%s\": %s\n", path,
                     std::strerror(errno));
        std::exit(127);
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    const char* inPath = nullptr;
    const char* outPath = nullptr;
    const char* errPath = nullptr;
    const char* reportPath = nullptr;
    long intervalMs = 5;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc || (a != "-i" && a != "-o" && a != "-e" && a != "-r" && a != "-p")) {
            std::fprintf(stderr, "tessily-peakmem: bad option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
        const char* v = argv[++i];
        if (a == "-i")
            inPath = v;
        else if (a == "-o")
            outPath = v;
        else if (a == "-e")
            errPath = v;
        else if (a == "-r")
            reportPath = v;
        else {
            char* end = nullptr;
            intervalMs = std::strtol(v, &end, 10);
            if (end == v || *end != 0 || intervalMs < 1 || intervalMs > 10000) {
                std::fprintf(stderr, "tessily-peakmem: bad interval '%s'\n", v);
                return 2;
            }
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "tessily-peakmem: no command given\n%s", kUsage);
        return 2;
    }
    char** cmd = argv + i;

    int inFd = inPath ? OpenOrDie(inPath, O_RDONLY) : -1;
    int outFd = outPath ? OpenOrDie(outPath, O_WRONLY | O_CREAT | O_TRUNC) : -1;
    FILE* stampOut = nullptr;
    int errPipe[2] = {-1, -1};
    if (errPath) {
        stampOut = std::fopen(errPath, "we");
        if (stampOut == nullptr || ::pipe2(errPipe, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "tessily-peakmem: cannot open \"%s\": %s\n", errPath,
                         std::strerror(errno));
            return 127;
        }
    }
    // A launch failure in the child is sent back through this pipe.
    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        std::perror("tessily-peakmem: pipe");
        return 127;
    }

    // Ctrl-C reaches the child through the terminal; this process waits for
    // it to end so the report is still written.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);

    const double start = Now();
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("tessily-peakmem: fork");
        return 127;
    }
    if (pid == 0) {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGQUIT, SIG_DFL);
        if (inFd >= 0)
            ::dup2(inFd, STDIN_FILENO);
        if (outFd >= 0)
            ::dup2(outFd, STDOUT_FILENO);
        if (errPipe[1] >= 0)
            ::dup2(errPipe[1], STDERR_FILENO);
        ::execvp(cmd[0], cmd);
        int err = errno;
        ssize_t ignored = ::write(execPipe[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    ::close(execPipe[1]);
    if (inFd >= 0)
        ::close(inFd);
    if (outFd >= 0)
        ::close(outFd);
    if (errPipe[1] >= 0)
        ::close(errPipe[1]);

    int statusFd =
        ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    // A pidfd wakes the wait the moment the child ends, so the wall time is
    // not rounded up to the sampling interval. Older kernels: plain sleeps.
    int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    Stamper stamper(errPipe[0], stampOut, start);
    bool pumping = errPipe[0] >= 0;

    Peaks pk;
    int wstatus = 0;
    rusage ru{};
    double end = 0;
    for (;;) {
        Sample(statusFd, pk);
        pid_t w = ::wait4(pid, &wstatus, WNOHANG, &ru);
        if (w == pid) {
            end = Now();
            break;
        }
        if (w < 0 && errno != EINTR) {
            std::perror("tessily-peakmem: wait");
            return 127;
        }
        pollfd fds[2];
        nfds_t nfds = 0;
        if (pidFd >= 0)
            fds[nfds++] = pollfd{pidFd, POLLIN, 0};
        if (pumping)
            fds[nfds++] = pollfd{stamper.fd(), POLLIN, 0};
        if (nfds == 0) {
            timespec ts{0, intervalMs * 1000000L};
            nanosleep(&ts, nullptr);
            continue;
        }
        int r = ::poll(fds, nfds, static_cast<int>(intervalMs));
        if (r > 0 && pumping && (fds[nfds - 1].revents & (POLLIN | POLLHUP)))
            pumping = stamper.Pump();
    }
    while (pumping)
        pumping = stamper.Pump();
    if (stampOut)
        std::fclose(stampOut);

    int launchErr = 0;
    bool launchFailed = ::read(execPipe[0], &launchErr, sizeof launchErr) == sizeof launchErr;
    if (launchFailed) {
        std::fprintf(stderr, "tessily-peakmem: cannot run \"%s\": %s\n", cmd[0],
                     std::strerror(launchErr));
        return 127;
    }

    int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    const double wall = end - start;
    const double user = static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec * 1e-6;
    const double sys = static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec * 1e-6;
    // ru_maxrss is the kernel's own peak too; it covers a final rise that
    // fell between the last two samples.
    long long hwm = pk.hwm > ru.ru_maxrss ? pk.hwm : ru.ru_maxrss;
    if (reportPath) {
        FILE* f = std::fopen(reportPath, "we");
        if (f == nullptr) {
            std::fprintf(stderr, "tessily-peakmem: cannot create \"%s\": %s\n", reportPath,
                         std::strerror(errno));
            return 127;
        }
        std::fprintf(f,
                     "wall_s=%.3f\nuser_s=%.3f\nsys_s=%.3f\nexit=%d\nhwm_kb=%lld\n"
                     "rss_max_kb=%lld\nanon_max_kb=%lld\nsamples=%ld\n",
                     wall, user, sys, code, hwm, pk.rss, pk.anon, pk.samples);
        std::fclose(f);
    } else {
        std::fprintf(stderr,
                     "tessily-peakmem: wall %.3f s, user %.3f s, sys %.3f s, exit %d, "
                     "peak RSS %lld kB, peak anon %lld kB (%ld samples)\n",
                     wall, user, sys, code, hwm, pk.anon, pk.samples);
    }
    return code;
}
