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

// Lines of a task that stand out: how many, and the first (its index
// among the task's lines).
struct TaskTally {
    uint64_t lines = 0;
    uint64_t first = 0;
    void Add(uint64_t index) {
        if (lines++ == 0)
            first = index;
    }
};

// A line of a task not read: its index among the task's lines.
struct TaskSkip {
    uint64_t index;
    TListSkip why;
    uint64_t start, length;
};

// What one task of lines made, beside the entries packed at its front.
struct TaskOut {
    uint64_t kept = 0;
    std::vector<TDupEntry> more;
    TaskTally unread, options, localNames;
    std::vector<TaskSkip> skipped;
    std::vector<std::string> wildcards;
};

// Reads a task's lines; one per thread, so that its buffers are reused.
class EntryReader {
public:
    EntryReader(const TKeySpec& keySpec, bool keepSkipped)
        : keySpec_(keySpec), keepSkipped_(keepSkipped) {}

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
            TListSkip why = TListSkip::kNone;
            const TListLine kind = ReadListLine(keySpec_, line, spans_, why);
            if (kind == TListLine::kNothing)
                continue;
            if (kind == TListLine::kUnread || !MakeEntries(line, start, hosts)) {
                Skip(out, i + j, kind == TListLine::kUnread ? why : TListSkip::kNoHost, start,
                     line.size());
                continue;
            }
            if (why == TListSkip::kLocalName)
                out.localNames.Add(i + j);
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

    // The entries and wildcards of the spans of `line` into made_ and
    // wild_; false where a part makes no key. A name written with the DNS
    // root's dot ("ads.example.com.") stands for the host with it and
    // without it.
    bool MakeEntries(std::string_view line, uint64_t start, bool hosts) {
        made_.clear();
        wild_.clear();
        for (const TListSpan& s : spans_) {
            // A place holds a length up to kLongLine; past it the line is
            // read to its end, so only a part that ends there fits.
            if (s.length >= kLongLine && s.from + s.length != line.size())
                return false;
            const std::string_view part = line.substr(s.from, s.length);
            const std::string_view key = MakeKey(keySpec_, part, key_);
            if (hosts && (key.empty() || key[0] == ' '))
                return false;
            const bool rooted = hosts && key.size() > 1 && key.back() == '.';
            if (s.wildcard) {
                wild_.emplace_back(key);
                if (rooted)
                    wild_.emplace_back(key.substr(0, key.size() - 1));
                continue;
            }
            made_.push_back(TDupEntry{HashAnsiBytes(key.data(), key.size()),
                                      CheckHash(key.data(), key.size()),
                                      PackPos(start + s.from, s.length)});
            if (rooted && part.size() > 1 && part.back() == '.') {
                const std::string_view bare =
                    MakeKey(keySpec_, part.substr(0, part.size() - 1), key_);
                if (!bare.empty() && bare[0] != ' ')
                    made_.push_back(TDupEntry{HashAnsiBytes(bare.data(), bare.size()),
                                              CheckHash(bare.data(), bare.size()),
                                              PackPos(start + s.from, s.length - 1)});
            }
        }
        return true;
    }

    void Skip(TaskOut& out, uint64_t index, TListSkip why, uint64_t start, uint64_t length) {
        (why == TListSkip::kOptions     ? out.options
         : why == TListSkip::kLocalName ? out.localNames
                                        : out.unread)
            .Add(index);
        if (keepSkipped_)
            out.skipped.push_back(TaskSkip{index, why, start, length});
    }

    TKeySpec keySpec_;
    bool keepSkipped_;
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
    std::vector<EntryReader> readers(threads,
                                     EntryReader(KeySpecOf(lm, keySpec), notes.keepSkipped));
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
        const uint64_t first = firstLine + t * kPerTask + 1;
        notes.unread.Add(outs[t].unread.lines, first + outs[t].unread.first, lm.path);
        notes.options.Add(outs[t].options.lines, first + outs[t].options.first, lm.path);
        notes.localNames.Add(outs[t].localNames.lines, first + outs[t].localNames.first, lm.path);
        if (!outs[t].skipped.empty()) {
            if (notes.skippedLists.empty() || notes.skippedLists.back() != lm.path)
                notes.skippedLists.push_back(lm.path);
            const auto list = static_cast<uint32_t>(notes.skippedLists.size() - 1);
            for (const TaskSkip& k : outs[t].skipped)
                notes.skipped.push_back(
                    TSkippedLine{list, k.why, first + k.index, k.start, k.length});
        }
        for (std::string& h : outs[t].wildcards)
            notes.wildcards.Add(std::move(h));
    }
    kept = w;
    return true;
}

bool WriteSkippedLines(const TListNotes& notes, const std::vector<TLineMapData*>& lists,
                       const std::vector<std::string>& shownNames, TOutputFile& out,
                       std::string& error) {
    std::string text, line;
    size_t at = 0; // the list of the last line written
    for (const TSkippedLine& k : notes.skipped) {
        const std::string& path = notes.skippedLists[k.list];
        if (at >= lists.size() || lists[at]->path != path)
            for (at = 0; at < lists.size() && lists[at]->path != path; ++at) {
            }
        if (at == lists.size())
            continue; // no list of that name is read: nothing to quote
        if (!ReadSpan(*lists[at], k.start, k.length, text)) {
            error = lists[at]->error;
            return false;
        }
        line = at < shownNames.size() ? shownNames[at] : path;
        line += ':';
        line += std::to_string(k.line);
        line += ": ";
        line += ListSkipText(k.why);
        line += ": ";
        line += text;
        if (!out.WriteLine(line)) {
            error = out.error();
            return false;
        }
    }
    return true;
}

} // namespace tessily
