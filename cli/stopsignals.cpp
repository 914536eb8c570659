#include "stopsignals.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace tessily::cli {

namespace {

// How long a step asked to stop may take to get there. Every phase sees the
// request within a write or a task, so only a call the system does not
// return from (a write to a full pipe, a hung network file system) takes
// longer; past this the signal ends the process as it would have without
// the request, which is well before any commit it had not begun.
constexpr auto kStopGrace = std::chrono::seconds(5);
// How often the watcher looks up from its wait for the step's end.
constexpr long kWatchNanoseconds = 100'000'000;

} // namespace

TStopOnSignals::TStopOnSignals() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the process was told to ignore (nohup) stays ignored.
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
            old.sa_handler == SIG_IGN)
            continue;
        sigaddset(&set_, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    // One that came before the step began stops it before anything else.
    const timespec now{0, 0};
    if (const int sig = ::sigtimedwait(&set_, nullptr, &now); sig > 0)
        Heed(sig);
    watcher_ = std::thread([this] { Watch(); });
}

TStopOnSignals::~TStopOnSignals() {
    done_.store(true);
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void TStopOnSignals::Heed(int sig) {
    if (signal_.load() != 0)
        return;
    since_ = std::chrono::steady_clock::now();
    signal_.store(sig);
    stop_.store(true);
}

void TStopOnSignals::Watch() {
    const timespec tick{0, kWatchNanoseconds};
    while (!done_.load()) {
        if (const int sig = ::sigtimedwait(&set_, nullptr, &tick); sig > 0)
            Heed(sig);
        if (signal_.load() != 0 && std::chrono::steady_clock::now() - since_ > kStopGrace)
            EndAsKilled();
    }
}

void TStopOnSignals::EndAsKilled() const {
    const int sig = signal_.load();
    // The handler the program set up (temporary names removed) runs on this
    // thread, the only one that lets the signal through.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    // A handler that returned: end as the signal's default would.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
}

} // namespace tessily::cli
