#include "keyed/listlines.h"

#include "keyed/entrykey.h"
#include "keys/hash.h"
#include "run/parallel.h"
#include "run/progress.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace tessily {

namespace {

constexpr size_t kChunk = TChunkKeys::kMax;
constexpr uint64_t kPerTask = 1 << 14;

// What one task of lines made, beside the entries packed at its front.
struct TaskOut {
    uint64_t kept = 0;
    std::vector<TDupEntry> more;
    uint64_t unread = 0;
    uint64_t firstUnread = 0; // index among the task's lines
    std::vector<std::string> wildcards;
};

// Reads a task's lines; one per thread, so that its buffers are reused.
class EntryReader {
public:
    explicit EntryReader(const TKeySpec& keySpec) : keySpec_(keySpec) {}

    // e[0..n): the task's lines; its entries packed at the front. Every
    // line gives at most one entry there, so the packing never overtakes
    // the lines still to read.
    bool Run(const TLineMapData& lm, TDupEntry* e, uint64_t n, TaskOut& out) {
        uint64_t w = 0;
        for (uint64_t i = 0; i < n; i += kChunk) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(kChunk, n - i));
            if (!(keySpec_.kind == TKeyKind::kLine ? Lines(e, i, count, w)
                                                   : Parts(lm, e, i, count, w, out)))
                return false;
        }
        out.kept = w;
        return true;
    }

private:
    // The line key: every line as it was hashed but the empty ones, which
    // the lines that stand for nothing were taken for.
    bool Lines(TDupEntry* e, uint64_t i, size_t count, uint64_t& w) {
        for (size_t j = 0; j < count; ++j)
            if (EntryLengthField(e[i + j]) != 0)
                e[w++] = e[i + j];
        return true;
    }

    // The other keys: each part of a line that stands for an entry, keyed
    // anew; a line with a part that makes no key is unread as a whole.
    bool Parts(const TLineMapData& lm, TDupEntry* e, uint64_t i, size_t count, uint64_t& w,
               TaskOut& out) {
        if (!text_.Read(lm, TKeySpec{}, e + i, count))
            return false;
        const bool hosts = keySpec_.kind == TKeyKind::kHost || keySpec_.kind == TKeyKind::kSite;
        for (size_t j = 0; j < count; ++j) {
            const std::string_view line = text_.Key(j);
            const uint64_t start = EntryStart(e[i + j]);
            const TListLine kind = ReadListLine(keySpec_, line, spans_);
            if (kind == TListLine::kNothing)
                continue;
            bool read = kind == TListLine::kEntries;
            made_.clear();
            wild_.clear();
            for (const TListSpan& s : spans_) {
                // A place holds a length up to kLongLine; past it the line
                // is read to its end, so only a part that ends there fits.
                if (s.length >= kLongLine && s.from + s.length != line.size()) {
                    read = false;
                    break;
                }
                const std::string_view key = MakeKey(keySpec_, line.substr(s.from, s.length), key_);
                if (hosts && (key.empty() || key[0] == ' ')) {
                    read = false;
                    break;
                }
                if (s.wildcard)
                    wild_.emplace_back(key);
                else
                    made_.push_back(TDupEntry{HashAnsiBytes(key.data(), key.size()),
                                              CheckHash(key.data(), key.size()),
                                              PackPos(start + s.from, s.length)});
            }
            if (!read) {
                if (out.unread++ == 0)
                    out.firstUnread = i + j;
                continue;
            }
            for (size_t k = 0; k < made_.size(); ++k) {
                if (k == 0)
                    e[w++] = made_[0];
                else
                    out.more.push_back(made_[k]);
            }
            for (std::string& h : wild_)
                out.wildcards.push_back(std::move(h));
        }
        return true;
    }

    TKeySpec keySpec_;
    TChunkKeys text_;
    std::vector<TListSpan> spans_;
    std::vector<TDupEntry> made_;
    std::vector<std::string> wild_;
    std::string key_;
};

} // namespace

bool HashListRanges(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
                    const TScanRange* ranges, size_t count, TDupEntry* out) {
    if (keySpec.kind == TKeyKind::kLine)
        return HashRanges(lm, keySpec, threads, ranges, count, out, true);
    TKeySpec whole;
    return HashRanges(lm, whole, threads, ranges, count, out);
}

bool ReadListEntries(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads, TDupEntry* e,
                     uint64_t n, uint64_t firstLine, uint64_t& kept, std::vector<TDupEntry>& more,
                     TListNotes& notes) {
    const size_t tasks = static_cast<size_t>((n + kPerTask - 1) / kPerTask);
    std::vector<TaskOut> outs(tasks);
    threads = ThreadCount(threads);
    // The rules' hosts are read as the list's text is (UTF-8 or Windows-1252).
    std::vector<EntryReader> readers(threads, EntryReader(KeySpecOf(lm, keySpec)));
    std::atomic<bool> faulted{false};
    PlanTasks(tasks);
    ParallelFor(tasks, threads, [&](size_t t, unsigned slot) {
        if (faulted.load(std::memory_order_relaxed))
            return;
        const uint64_t from = t * kPerTask;
        if (!readers[slot].Run(lm, e + from, std::min(kPerTask, n - from), outs[t]))
            faulted.store(true);
    });
    if (faulted.load()) {
        if (lm.error.empty())
            lm.error = ShrankMessage(lm);
        return false;
    }
    // Each task's entries lie at the front of its lines, at or after the
    // place they move to.
    uint64_t w = 0;
    for (size_t t = 0; t < tasks; ++t) {
        const TDupEntry* from = e + t * kPerTask;
        if (from != e + w)
            std::copy(from, from + outs[t].kept, e + w);
        w += outs[t].kept;
        more.insert(more.end(), outs[t].more.begin(), outs[t].more.end());
        notes.unread.Add(outs[t].unread, firstLine + t * kPerTask + outs[t].firstUnread + 1,
                         lm.path);
        for (std::string& h : outs[t].wildcards)
            notes.wildcards.Add(std::move(h));
    }
    kept = w;
    return true;
}

} // namespace tessily
