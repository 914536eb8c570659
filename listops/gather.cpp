#include "gather.h"

#include "busguard.h"
#include "linekeys.h"
#include "parallel.h"
#include "progress.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace tessily {

namespace {

constexpr uint64_t kRangeBytes = 4 << 20;
constexpr size_t kAhead = 16;

// A contiguous run of partitions whose output is one range.
struct Range {
    size_t firstPart, endPart;
};

// Where a range's gathering stands: it resumes after a full buffer.
struct Cursor {
    size_t part;
    uint64_t index;    // entry within the partition's kept ones
    uint64_t lineDone; // output bytes of that entry already gathered
    uint64_t lineLen;  // its text's length, once lineDone > 0
};

struct Fill {
    const char* map;
    const TLineMapData* lm;
    const TDupEntry* a;
    const uint64_t* bounds;
    const uint64_t* kept;
    size_t endPart;
    Cursor at;
    char* buf;
    size_t cap;
    size_t len;
};

// POD only: a SIGBUS jumps straight out of here. Fills the buffer from the
// cursor on, each line with CR LF, until the buffer or the range is full.
void FillBuffer(void* arg) {
    auto* f = static_cast<Fill*>(arg);
    char* buf = f->buf;
    size_t len = f->len;
    const std::string_view eol = OutputLineEnd(*f->lm);
    for (; f->at.part < f->endPart; ++f->at.part, f->at.index = 0) {
        const TDupEntry* e = f->a + f->bounds[f->at.part];
        const uint64_t n = f->kept[f->at.part];
        for (; f->at.index < n; ++f->at.index) {
            if (f->at.index + kAhead < n)
                __builtin_prefetch(f->map + EntryStart(e[f->at.index + kAhead]));
            const TDupEntry& x = e[f->at.index];
            const uint64_t start = EntryStart(x);
            if (f->at.lineDone == 0) {
                const uint64_t textLen = EntryLength(*f->lm, x);
                const uint64_t total = textLen + eol.size();
                if (total <= f->cap - len) {
                    // Most lines are followed by the line end in the source
                    // already.
                    const char* p = f->map + start;
                    if (start + total <= ListEnd(*f->lm, start) &&
                        std::memcmp(p + textLen, eol.data(), eol.size()) == 0) {
                        std::memcpy(buf + len, p, total);
                    } else {
                        std::memcpy(buf + len, p, textLen);
                        std::memcpy(buf + len + textLen, eol.data(), eol.size());
                    }
                    len += total;
                    continue;
                }
                f->at.lineLen = textLen;
            }
            // The line does not fit what is left: as much of it as fits,
            // and the rest after the buffer has gone out.
            const uint64_t textLen = f->at.lineLen;
            while (f->at.lineDone < textLen + eol.size()) {
                if (len == f->cap) {
                    f->len = len;
                    return;
                }
                const uint64_t off = f->at.lineDone;
                const char* from =
                    off < textLen ? f->map + start + off : eol.data() + (off - textLen);
                const uint64_t left = off < textLen ? textLen - off : textLen + eol.size() - off;
                const size_t take = static_cast<size_t>(std::min<uint64_t>(left, f->cap - len));
                std::memcpy(buf + len, from, take);
                len += take;
                f->at.lineDone += take;
            }
            f->at.lineDone = 0;
        }
    }
    f->len = len;
}

// Ranges written strictly in order, whichever core gathered them.
class Turns {
public:
    // Waits for range k's turn; false when the run was abandoned.
    bool Wait(size_t k) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return next_ == k || abandoned_; });
        return !abandoned_;
    }
    void Done() {
        {
            std::lock_guard lock(m_);
            ++next_;
        }
        cv_.notify_all();
    }
    void Abandon() {
        {
            std::lock_guard lock(m_);
            abandoned_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    size_t next_ = 0;
    bool abandoned_ = false;
};

bool WriteConverted(TLineMapData& lm, const TDupEntry* a, const THashPartitions& parts,
                    const TKept& kept, TOutputFile& out, std::string& error) {
    std::string raw, line;
    for (size_t p = 0; p < parts.count(); ++p) {
        const TDupEntry* e = a + parts.bounds[p];
        for (uint64_t i = 0; i < kept.count[p]; ++i) {
            uint64_t textLen = 0;
            struct Len {
                const TLineMapData* lm;
                const TDupEntry* e;
                uint64_t* out;
            } l{&lm, &e[i], &textLen};
            bool ok = GuardedRun(
                          [](void* arg) {
                              auto* x = static_cast<Len*>(arg);
                              *x->out = EntryLength(*x->lm, *x->e);
                          },
                          &l) &&
                      ReadSpan(lm, EntryStart(e[i]), textLen, raw);
            if (!ok) {
                error = lm.error.empty() ? ShrankMessage(lm) : lm.error;
                return false;
            }
            TextToAnsi(lm, raw, line);
            if (!out.WriteLine(line)) {
                error = out.error();
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool WriteKept(TLineMapData& lm, const TDupEntry* a, const THashPartitions& parts,
               const TKept& kept, unsigned threads, TOutputFile& out, std::string& error) {
    if (lm.lmaptype != kEncAnsi)
        return WriteConverted(lm, a, parts, kept, out, error);

    std::vector<Range> ranges;
    for (size_t p = 0; p < parts.count();) {
        size_t q = p;
        uint64_t bytes = 0;
        while (q < parts.count() && (q == p || bytes + kept.bytes[q] <= kRangeBytes))
            bytes += kept.bytes[q++];
        ranges.push_back(Range{p, q});
        p = q;
    }

    threads = ThreadCount(threads);
    PlanTasks(ranges.size());
    std::vector<std::vector<char>> buffers(threads);
    Turns turns;
    std::atomic<bool> sourceFault{false};
    std::mutex errorMutex;
    std::string targetError;
    ParallelFor(ranges.size(), threads, [&](size_t k, unsigned slot) {
        std::vector<char>& buf = buffers[slot];
        try {
            if (buf.empty())
                buf.resize(kRangeBytes);
        } catch (...) {
            // The ranges after this one would wait for its turn forever.
            turns.Abandon();
            throw;
        }
        Fill f{lm.map,
               &lm,
               a,
               parts.bounds.data(),
               kept.count.data(),
               ranges[k].endPart,
               Cursor{ranges[k].firstPart, 0, 0, 0},
               buf.data(),
               buf.size(),
               0};
        bool turnTaken = false;
        for (;;) {
            f.len = 0;
            if (!GuardedRun(&FillBuffer, &f)) {
                sourceFault.store(true);
                turns.Abandon();
                return;
            }
            // A range larger than the buffer (a line of many MiB) goes out
            // in several writes, all within its turn.
            if (!turnTaken && !turns.Wait(k))
                return;
            turnTaken = true;
            if (f.len > 0 && !out.WriteRaw(buf.data(), f.len)) {
                std::lock_guard lock(errorMutex);
                targetError = out.error();
                turns.Abandon();
                return;
            }
            if (f.at.part >= f.endPart)
                break;
        }
        turns.Done();
    });
    if (sourceFault.load()) {
        error = lm.error.empty() ? ShrankMessage(lm) : lm.error;
        if (lm.error.empty())
            lm.error = error;
        return false;
    }
    if (!targetError.empty()) {
        error = targetError;
        return false;
    }
    return true;
}

} // namespace tessily
