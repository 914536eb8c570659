#include "busguard.h"

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <pthread.h>

namespace tessily {

namespace {

thread_local sigjmp_buf* t_jump = nullptr;

void OnBus(int sig, siginfo_t*, void*) {
    if (t_jump != nullptr) {
        // SA_NODEFER should leave the signal unblocked, but not every
        // runtime honours it (ThreadSanitizer's interposed handlers do not):
        // unblock by hand so that the next fault on this thread is caught
        // too. Saving the mask in sigsetjmp instead would cost a system
        // call on every guarded read.
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
        siglongjmp(*t_jump, 1);
    }
    // Not one of ours: die the way the process would have without us.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool InstallHandler() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = &OnBus;
    // NODEFER: the jump leaves the handler without returning, so the signal
    // must not stay blocked for the next fault on this thread.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGBUS, &sa, nullptr) == 0;
}

struct CopyArgs {
    void* dst;
    const void* src;
    size_t n;
};

void DoCopy(void* a) {
    auto* c = static_cast<CopyArgs*>(a);
    std::memcpy(c->dst, c->src, c->n);
}

} // namespace

bool GuardedRun(void (*fn)(void*), void* arg) {
    static const bool installed = InstallHandler();
    (void)installed;
    sigjmp_buf here;
    if (sigsetjmp(here, 0) != 0) {
        t_jump = nullptr;
        return false;
    }
    t_jump = &here;
    try {
        fn(arg);
    } catch (...) {
        t_jump = nullptr;
        throw;
    }
    t_jump = nullptr;
    return true;
}

bool GuardedCopy(void* dst, const void* src, size_t n) {
    if (n == 0)
        return true;
    CopyArgs a{dst, src, n};
    return GuardedRun(&DoCopy, &a);
}

} // namespace tessily
