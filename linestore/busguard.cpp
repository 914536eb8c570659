#include "linestore/busguard.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <pthread.h>

namespace tessily {

namespace {

thread_local sigjmp_buf* t_jump = nullptr;

// ---- Registered mappings ------------------------------------------------------
//
// Fixed slots of atomics: the handler reads them while other threads may be
// adding or removing mappings. `begin` is 0 for a free slot and kClaimed
// while its owner fills in `end`.

constexpr int kMappings = 256;
constexpr uintptr_t kClaimed = 1;

struct MappingSlot {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
};

static_assert(std::atomic<uintptr_t>::is_always_lock_free);

MappingSlot g_mappings[kMappings];

bool InGuardedMapping(uintptr_t addr) {
    for (const MappingSlot& m : g_mappings) {
        uintptr_t b = m.begin.load(std::memory_order_acquire);
        if (b <= kClaimed || addr < b)
            continue;
        uintptr_t e = m.end.load(std::memory_order_acquire);
        if (addr < e && m.begin.load(std::memory_order_acquire) == b)
            return true;
    }
    return false;
}

// ---- The handler --------------------------------------------------------------

struct sigaction g_previous; // written once, before the guard is installed

void OnBus(int sig, siginfo_t* info, void* context) {
    // si_addr means something only for a fault the kernel raised (si_code
    // > 0), not for a SIGBUS sent by kill or raise.
    if (t_jump != nullptr && info != nullptr && info->si_code > 0 &&
        InGuardedMapping(reinterpret_cast<uintptr_t>(info->si_addr))) {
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
    // Not one of ours: whoever handled SIGBUS before the guard does so now.
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous.sa_handler == SIG_IGN && info != nullptr && info->si_code <= 0)
        return; // a sent signal, ignored as before
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(sig);
        return;
    }
    // The default action, also for an ignored fault: returning would only
    // run into the same fault again.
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
    return sigaction(SIGBUS, &sa, &g_previous) == 0;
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

void GuardMapping(const void* addr, size_t len) {
    const auto b = reinterpret_cast<uintptr_t>(addr);
    if (b <= kClaimed || len == 0)
        return;
    for (MappingSlot& m : g_mappings) {
        uintptr_t expected = 0;
        if (m.begin.compare_exchange_strong(expected, kClaimed)) {
            m.end.store(b + len, std::memory_order_release);
            m.begin.store(b, std::memory_order_release);
            return;
        }
    }
}

void UnguardMapping(const void* addr) {
    const auto b = reinterpret_cast<uintptr_t>(addr);
    if (b <= kClaimed)
        return;
    for (MappingSlot& m : g_mappings) {
        uintptr_t expected = b;
        if (m.begin.compare_exchange_strong(expected, kClaimed)) {
            m.end.store(0, std::memory_order_release);
            m.begin.store(0, std::memory_order_release);
            return;
        }
    }
}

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
