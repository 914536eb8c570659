#include "algebra/keyjoin.h"

#include "keyed/entrykey.h"
#include "keyed/remove.h"
#include "linestore/busguard.h"
#include "run/parallel.h"
#include "run/progress.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sys/stat.h>
#include <utility>

namespace tessily {

namespace {

struct Pair {
    const TDupEntry* a; // a line of `la`
    const TDupEntry* b; // a line of `lb`
};

// What the comparison in place found of a pair.
enum : uint8_t {
    kOtherKey = 0,
    kSameKey = 1,
    kKeyToBuild = 2, // the two keys are built to be compared
};

struct PairCompare {
    const TLineMapData* la;
    const TLineMapData* lb;
    TKeySpec keySpec;
    const Pair* pairs;
    size_t n;
    uint8_t* same;
};

// POD only: a SIGBUS jumps straight out of here. Keys are compared in the
// mappings where they lie in their lines (see PlainKeyOf); other keys are
// known the same where the whole lines are.
void ComparePairs(void* arg) {
    auto* c = static_cast<PairCompare*>(arg);
    const bool plainKeys = MayBePlain(c->keySpec);
    for (size_t i = 0; i < c->n; ++i) {
        if (i + kPrefetchAhead < c->n) {
            const Pair& next = c->pairs[i + kPrefetchAhead];
            PrefetchText(c->la->map + EntryStart(*next.a), EntryLengthField(*next.a));
            PrefetchText(c->lb->map + EntryStart(*next.b), EntryLengthField(*next.b));
        }
        KeySpan x{}, y{};
        if (plainKeys && PlainKeyOf(*c->la, c->keySpec, *c->pairs[i].a, x) &&
            PlainKeyOf(*c->lb, c->keySpec, *c->pairs[i].b, y)) {
            c->same[i] = x.length == y.length && std::memcmp(c->la->map + x.start,
                                                             c->lb->map + y.start, x.length) == 0
                             ? kSameKey
                             : kOtherKey;
            continue;
        }
        x = KeyOf(*c->la, TKeySpec{}, *c->pairs[i].a);
        y = KeyOf(*c->lb, TKeySpec{}, *c->pairs[i].b);
        c->same[i] = x.length == y.length &&
                             std::memcmp(c->la->map + x.start, c->lb->map + y.start, x.length) == 0
                         ? kSameKey
                         : kKeyToBuild;
    }
}

// Compares the keys of pairs of lines, perhaps of two lists; one per thread,
// so that keys built cost no allocation once its strings have grown.
class KeyMatch {
public:
    explicit KeyMatch(const TKeySpec& keySpec) : spec_(keySpec) {}

    // same[i]: the two lines of pairs[i] have one key. False on a read fault.
    bool Same(const TLineMapData& la, const TLineMapData& lb, const Pair* pairs, size_t n,
              uint8_t* same) {
        const bool ansi = la.lmaptype == kEncAnsi && lb.lmaptype == kEncAnsi;
        if (ansi) {
            // Keys are compared in place where they lie in the lines, and
            // only those that do not are built.
            PairCompare c{&la, &lb, spec_, pairs, n, same};
            if (!GuardedRun(&ComparePairs, &c))
                return false;
        } else {
            std::fill(same, same + n, kKeyToBuild);
        }
        for (size_t i = 0; i < n; ++i) {
            if (same[i] != kKeyToBuild)
                continue;
            if (!ReadKey(la, spec_, *pairs[i].a, x_) || !ReadKey(lb, spec_, *pairs[i].b, y_))
                return false;
            same[i] = x_ == y_ ? kSameKey : kOtherKey;
        }
        return true;
    }

    bool SameOne(const TLineMapData& la, const TDupEntry& a, const TLineMapData& lb,
                 const TDupEntry& b, bool& same) {
        const Pair p{&a, &b};
        uint8_t s = 0;
        if (!Same(la, lb, &p, 1, &s))
            return false;
        same = s != 0;
        return true;
    }

    bool Read(const TLineMapData& lm, const TDupEntry& e, std::string& key) {
        return ReadKey(lm, spec_, e, key);
    }

private:
    TKeySpec spec_;
    std::string x_, y_;
};

// The keys of a share of the source, joined with the list: candidates
// gathered first (equal in both hashes), then their lines read together.
class Joiner {
public:
    explicit Joiner(const TKeySpec& keySpec) : match_(keySpec) {}

    bool Run(const TLineMapData& srcLm, const TDupEntry* keys, uint64_t from, uint64_t to,
             const TLineMapData& listLm, const TDupEntry* list, uint64_t m,
             std::vector<uint64_t>& found) {
        pairs_.clear();
        at_.clear();
        uint64_t j = static_cast<uint64_t>(
            std::lower_bound(list, list + m, keys[from].hash,
                             [](const TDupEntry& e, uint32_t h) { return e.hash < h; }) -
            list);
        for (uint64_t i = from; i < to; ++i) {
            const uint32_t h = keys[i].hash;
            while (j < m && list[j].hash < h)
                ++j;
            for (uint64_t k = j; k < m && list[k].hash == h; ++k) {
                if (list[k].check == keys[i].check) {
                    pairs_.push_back(Pair{keys + i, list + k});
                    at_.push_back(i);
                    break;
                }
            }
        }
        same_.resize(pairs_.size());
        if (!match_.Same(srcLm, listLm, pairs_.data(), pairs_.size(), same_.data()))
            return false;
        for (size_t c = 0; c < pairs_.size(); ++c) {
            bool shared = same_[c] != 0;
            // Another key behind both hashes: seen on no real list, but
            // possible, so the rest of the list's lines of those hashes are
            // read too.
            for (const TDupEntry* e = pairs_[c].b + 1;
                 !shared && e < list + m && e->hash == pairs_[c].a->hash; ++e)
                if (e->check == pairs_[c].a->check &&
                    !match_.SameOne(srcLm, *pairs_[c].a, listLm, *e, shared))
                    return false;
            if (shared)
                found[at_[c] >> 6] |= uint64_t{1} << (at_[c] & 63);
        }
        return true;
    }

private:
    KeyMatch match_;
    std::vector<Pair> pairs_;
    std::vector<uint64_t> at_;
    std::vector<uint8_t> same_;
};

// A read fault of one of two lists: the one now shorter than its mapping.
std::string FaultOf(const TLineMapData& a, const TLineMapData& b) {
    if (!a.error.empty())
        return a.error;
    if (!b.error.empty())
        return b.error;
    struct stat st {};
    if (a.h >= 0 && ::fstat(a.h, &st) == 0 && static_cast<uint64_t>(st.st_size) < a.lmapsize)
        return ShrankMessage(a);
    return ShrankMessage(b);
}

} // namespace

bool MarkShared(const TLineMapData& srcLm, const TDupEntry* keys, uint64_t n,
                const TLineMapData& listLm, const TDupEntry* list, uint64_t m,
                const TKeySpec& keySpec, unsigned threads, std::vector<uint64_t>& found,
                std::string& error) {
    if (n == 0 || m == 0)
        return true;
    // Shares of whole words of `found`, so that no two threads write one.
    constexpr uint64_t kShare = 64 * 64;
    const size_t shares = static_cast<size_t>((n + kShare - 1) / kShare);
    threads = ThreadCount(threads);
    std::vector<Joiner> joiners(threads, Joiner(keySpec));
    std::atomic<bool> faulted{false};
    PlanTasks(shares);
    ParallelFor(shares, threads, [&](size_t s, unsigned slot) {
        if (faulted.load(std::memory_order_relaxed))
            return;
        const uint64_t from = s * kShare, to = std::min(n, from + kShare);
        if (!joiners[slot].Run(srcLm, keys, from, to, listLm, list, m, found))
            faulted.store(true);
    });
    if (faulted.load()) {
        error = FaultOf(srcLm, listLm);
        return false;
    }
    return true;
}

bool MarkCovered(const TLineMapData& srcLm, TDupEntry* a, uint64_t n, const TKeySpec& keySpec,
                 const TWildcardHosts& wildcards, unsigned threads, std::string& error) {
    if (n == 0 || wildcards.Empty())
        return true;
    constexpr uint64_t kPerTask = 1 << 14;
    const size_t tasks = static_cast<size_t>((n + kPerTask - 1) / kPerTask);
    threads = ThreadCount(threads);
    std::vector<TChunkKeys> readers(threads);
    // A host lies below a site exactly when its site lies at or below that
    // site: the host, which costs no look-up in the suffix list, will do.
    TKeySpec hostSpec = keySpec;
    hostSpec.kind = TKeyKind::kHost;
    std::atomic<bool> faulted{false};
    PlanTasks(tasks);
    ParallelFor(tasks, threads, [&](size_t t, unsigned slot) {
        const uint64_t from = t * kPerTask, to = std::min(n, from + kPerTask);
        // The entries still open, gathered a chunk at a time: lines near
        // each other, which are copied out of the mapping together.
        TDupEntry open[TChunkKeys::kMax];
        TDupEntry* at[TChunkKeys::kMax];
        size_t count = 0;
        auto check = [&] {
            if (count == 0 || faulted.load(std::memory_order_relaxed))
                return;
            if (!readers[slot].Read(srcLm, hostSpec, open, count)) {
                faulted.store(true);
                return;
            }
            for (size_t k = 0; k < count; ++k) {
                // A line that is no URL or host is keyed with a space first.
                const std::string_view key = readers[slot].Key(k);
                if (!key.empty() && key[0] != ' ' && wildcards.Covers(key))
                    at[k]->check = 1;
            }
            count = 0;
        };
        for (uint64_t i = from; i < to; ++i) {
            if (a[i].check != 0)
                continue;
            open[count] = a[i];
            at[count++] = a + i;
            if (count == TChunkKeys::kMax)
                check();
        }
        check();
    });
    if (faulted.load()) {
        error = srcLm.error.empty() ? ShrankMessage(srcLm) : srcLm.error;
        return false;
    }
    return true;
}

} // namespace tessily
