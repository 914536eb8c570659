// A map: one line-aligned share of the sources into one file per piece.
//
// The share is a window of the sources' places (the bytes of the sources
// one after another, as one run maps them), and its lines are those whose
// line end lies in the window: windows side by side share out exactly the
// lines one run reads, however the line rules place them. Every line goes
// to the piece its key's hash begins with, with its text and its place, in
// the order of the sources, as a run under a memory cap spreads its lines
// over temporary partitions.
#include "spread/files.h"
#include "spread/steps.h"

#include "keyed/dupentry.h"
#include "keyed/entrykey.h"
#include "keyed/job.h"
#include "keyed/partstore.h"
#include "keyed/scan.h"
#include "linestore/busguard.h"
#include "linestore/growarray.h"
#include "linestore/linemap.h"
#include "linestore/textcodec.h"
#include "run/outputfile.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tessily {

namespace {

// Ranges of the window counted and hashed as tasks of their own.
constexpr uint64_t kMapRangeBytes = 4 << 20;
// Lines hashed and stored at a time: their entries and records stay in a
// few dozen MiB.
constexpr uint64_t kMapBatchLines = 1 << 18;
// Each piece's buffer: writes of this size go to its file, or less under
// a small cap, but a few lines at least.
constexpr size_t kPieceChunkBytes = 1 << 20;
constexpr size_t kMinPieceChunkBytes = 256;
// The most pieces whose lines a map counts by quarter as well.
constexpr uint32_t kQuarteredPiecesUpTo = 64;
// What a line takes while its batch is stored, its text aside: the entry,
// its length and its record's head.
constexpr uint64_t kBatchBytesPerLine = sizeof(TDupEntry) + 8 + sizeof(TLineRecord);

// A batch's lines as records (TLineRecord and text), one after another.
struct RecordFill {
    const TLineMapData* lm;
    const TDupEntry* e;
    size_t n;
    uint64_t* lengths; // n of them, found first
    char* out;         // then filled, when not null
    const char* eol;
    size_t eolSize;
};

// POD only: a SIGBUS jumps straight out of here.
void FindLengths(void* arg) {
    auto* f = static_cast<RecordFill*>(arg);
    for (size_t i = 0; i < f->n; ++i)
        f->lengths[i] = EntryLength(*f->lm, f->e[i]);
}

// The lines of a batch that are not UTF-8, and the first of them.
struct Utf8Check {
    const TLineMapData* lm;
    const TDupEntry* e;
    size_t n;
    uint64_t bad = 0, first = 0; // first: from 0
};

// POD only: a SIGBUS jumps straight out of here.
void CheckUtf8(void* arg) {
    auto* c = static_cast<Utf8Check*>(arg);
    for (size_t i = 0; i < c->n; ++i) {
        const uint64_t length = EntryLength(*c->lm, c->e[i]);
        const std::string_view line(c->lm->map + EntryStart(c->e[i]), length);
        if (Utf8ValidPrefix(line) != length && c->bad++ == 0)
            c->first = i;
    }
}

// Whether [from, to) of the mapping holds an LF.
struct LfProbe {
    const char* map;
    uint64_t from, to;
    bool found;
};

// POD only: a SIGBUS jumps straight out of here.
void FindLf(void* arg) {
    auto* p = static_cast<LfProbe*>(arg);
    p->found = p->to > p->from && std::memchr(p->map + p->from, '\n', p->to - p->from) != nullptr;
}

void FillRecords(void* arg) {
    auto* f = static_cast<RecordFill*>(arg);
    char* to = f->out;
    for (size_t i = 0; i < f->n; ++i) {
        const TLineRecord r{f->e[i].hash, f->e[i].check, EntryStart(f->e[i]),
                            f->lengths[i] + f->eolSize};
        std::memcpy(to, &r, sizeof r);
        to += sizeof r;
        std::memcpy(to, f->lm->map + EntryStart(f->e[i]), f->lengths[i]);
        to += f->lengths[i];
        std::memcpy(to, f->eol, f->eolSize);
        to += f->eolSize;
    }
}

class MapRun {
public:
    MapRun(const TDistOptions& opts, uint32_t index, std::string& error)
        : opts_(opts), index_(index), error_(error), keySpec_(opts.key),
          cap_(CapOf(opts.memoryCap)) {}

    bool Run(TDistResults& results) {
        TLineEnds lineEnds;
        if (!OpenDistSources(opts_, lm_, lineEnds, error_))
            return false;
        // The window: this map's share of the places, cut by bytes.
        const auto at = [&](uint64_t k) {
            return static_cast<uint64_t>(static_cast<unsigned __int128>(lm_.lmapsize) * k /
                                         opts_.maps);
        };
        const TScanWindow window{at(index_), at(index_ + uint64_t{1})};
        std::vector<TScanRange> ranges;
        uint64_t lines = 0;
        TOddLineEnds odd;
        if (!CountLinesIn(lm_, window, opts_.threads, std::min(kMapRangeBytes, RangeBytesOf(cap_)),
                          ranges, lines, &odd) ||
            !OnceOnly(window, ranges, odd)) {
            error_ = lm_.error;
            return false;
        }
        if (!OpenParts() || !StoreLines(ranges))
            return false;
        // Lines of a source written to meanwhile may be of either version.
        if (lm_.map != nullptr && !SourcesUnchanged(lm_, error_))
            return false;
        for (auto& part : parts_)
            if (!part->Commit()) {
                error_ = part->error();
                return false;
            }
        results.linesRead = lines;
        results.lfFound = lineEnds.lfFound;
        results.lfOnly = lineEnds.lfOnly;
        TMeta meta = Meta(lines, lineEnds);
        if (!AddWarnings(meta, ranges, odd))
            return false;
        return WriteMeta(MapMetaPath(opts_.work, index_), meta, error_);
    }

private:
    // A line of the CR LF rules that holds LF bytes on both sides of the
    // window's start was counted by the map before too, as its last line
    // in the making: it is told once, there.
    bool OnceOnly(const TScanWindow& window, const std::vector<TScanRange>& ranges,
                  TOddLineEnds& odd) {
        if (odd.lfLines == 0 || ranges.empty() || ranges[0].lineStart >= window.from ||
            ranges[0].from != window.from)
            return true;
        const TLineRule rule = LineRule(lm_);
        LfProbe before{lm_.map, ranges[0].lineStart, window.from, false};
        if (!GuardedRun(&FindLf, &before)) {
            lm_.error = ShrankMessage(lm_);
            return false;
        }
        if (!before.found)
            return true;
        // The rest of that line, up to its terminator (or its list's end).
        struct TermProbe {
            const char* map;
            uint64_t from, to;
            char term;
            uint64_t at;
        } term{lm_.map, window.from, ranges[0].end, rule.term, ranges[0].end};
        if (!GuardedRun(
                [](void* arg) {
                    auto* t = static_cast<TermProbe*>(arg);
                    const void* p = std::memchr(t->map + t->from, t->term, t->to - t->from);
                    if (p != nullptr)
                        t->at = static_cast<uint64_t>(static_cast<const char*>(p) - t->map);
                },
                &term)) {
            lm_.error = ShrankMessage(lm_);
            return false;
        }
        LfProbe after{lm_.map, window.from, term.at, false};
        if (!GuardedRun(&FindLf, &after)) {
            lm_.error = ShrankMessage(lm_);
            return false;
        }
        if (after.found) {
            --odd.lfLines;
            if (odd.lfLines == 0)
                odd.firstLf = 0;
        }
        return true;
    }

    // What one run warns of among this map's lines: odd line ends, lines
    // that are not UTF-8 (counted as they were stored), NUL bytes (map 0
    // tells of the sources' starts), and how many lines each source has
    // here.
    bool AddWarnings(TMeta& meta, const std::vector<TScanRange>& ranges, const TOddLineEnds& odd) {
        AddWarningMeta(meta, kWarnLoneCr, odd.loneCr, odd.firstLoneCr);
        AddWarningMeta(meta, kWarnLfInLine, odd.lfLines, odd.firstLf);
        AddWarningMeta(meta, kWarnCrLfInLf, odd.crLf, odd.firstCrLf);
        AddWarningMeta(meta, kWarnNotUtf8, notUtf8_, firstNotUtf8_ + 1);
        std::vector<uint64_t> perSource(std::max<size_t>(1, lm_.lists.size()), 0);
        for (const TScanRange& r : ranges) {
            size_t i = 0;
            while (i + 1 < lm_.lists.size() && r.from >= lm_.lists[i + 1].offset)
                ++i;
            perSource[i] += r.lines;
        }
        for (size_t i = 0; i < perSource.size(); ++i)
            if (perSource[i] > 0)
                meta.push_back({"srclines", std::to_string(i), std::to_string(perSource[i])});
        if (index_ != 0 || lm_.map == nullptr)
            return true;
        for (size_t i = 0; i < std::max<size_t>(1, lm_.lists.size()); ++i) {
            bool nul = false;
            if (lm_.lists.empty()) {
                nul = HoldsNul(lm_);
            } else if (lm_.lists[i].size > 0) {
                TListView list(lm_, i);
                nul = HoldsNul(list.lm);
            }
            if (nul) {
                meta.push_back({"nul", std::to_string(i)});
                break;
            }
        }
        return true;
    }

    // The lines of a batch of n entries that are not UTF-8, where the
    // sources are read as UTF-8 (as the line map says, which is what one
    // run's check goes by); `before`: lines of the map before them.
    bool NoteNotUtf8(const TDupEntry* e, uint64_t n, uint64_t before) {
        if (!lm_.utf8 || lm_.lmaptype != kEncAnsi)
            return true;
        Utf8Check check{&lm_, e, n};
        if (!GuardedRun(&CheckUtf8, &check)) {
            error_ = ShrankMessage(lm_);
            return false;
        }
        if (check.bad > 0 && notUtf8_ == 0)
            firstNotUtf8_ = before + check.first;
        notUtf8_ += check.bad;
        return true;
    }

    bool OpenParts() {
        std::vector<TOutputFile*> sinks;
        const TDistHeader header =
            MakeDistHeader(opts_.textInParts ? kDistMapPart : kDistMapEntries, lm_.lf, index_, 0);
        for (uint32_t p = 0; p < opts_.pieces; ++p) {
            parts_.push_back(std::make_unique<TOutputFile>());
            TOutputFile& part = *parts_.back();
            TDistHeader h = header;
            h.piece = p;
            if (!part.Open(MapPartPath(opts_.work, index_, p)) ||
                !part.WriteRaw(reinterpret_cast<const char*>(&h), sizeof h)) {
                error_ = part.error();
                return false;
            }
            sinks.push_back(&part);
        }
        // A quarter of the cap for the pieces' buffers.
        const size_t chunk =
            std::clamp<uint64_t>(cap_ / 4 / opts_.pieces, kMinPieceChunkBytes, kPieceChunkBytes) /
            16 * 16;
        store_ = std::make_unique<TPartStore>(std::move(sinks), chunk);
        return true;
    }

    // The window's lines a batch of whole ranges at a time, in the order of
    // the sources, each to the piece of its hash's top bits.
    bool StoreLines(const std::vector<TScanRange>& ranges) {
        unsigned bits = 0;
        while ((uint32_t{1} << bits) < opts_.pieces)
            ++bits;
        pieceLines_.assign(opts_.pieces, 0);
        // Counted only where they are written.
        const bool quartered = !opts_.textInParts && opts_.pieces <= kQuarteredPiecesUpTo;
        pieceQuarters_.assign(quartered ? size_t{4} * opts_.pieces : 0, 0);
        const std::string_view eol = OutputLineEnd(lm_);
        GrowArray<TDupEntry> batch;
        std::vector<uint64_t> lengths;
        std::vector<char> records;
        // A quarter of the cap for the batch, the lines' text aside.
        const uint64_t batchLines =
            std::clamp<uint64_t>(cap_ / 4 / kBatchBytesPerLine, 1, kMapBatchLines);
        uint64_t before = 0;
        for (size_t k = 0; k < ranges.size();) {
            size_t end = k;
            uint64_t n = 0;
            while (end < ranges.size() && (end == k || n + ranges[end].lines <= batchLines))
                n += ranges[end++].lines;
            batch.resize(n);
            if (!HashRanges(lm_, keySpec_, opts_.threads, ranges.data() + k, end - k,
                            batch.data())) {
                error_ = lm_.error;
                return false;
            }
            k = end;
            if (!NoteNotUtf8(batch.data(), n, before))
                return false;
            before += n;
            if (!opts_.textInParts) {
                // The entry alone: its place is where the reduce reads the
                // line in the sources.
                for (uint64_t i = 0; i < n; ++i) {
                    const size_t p = bits == 0 ? 0 : batch[i].hash >> (32 - bits);
                    ++pieceLines_[p];
                    if (quartered)
                        ++pieceQuarters_[p * 4 + ((batch[i].hash >> (30 - bits)) & 3)];
                    if (!store_->Append(p, &batch[i], sizeof(TDupEntry))) {
                        error_ = store_->error();
                        return false;
                    }
                }
                continue;
            }
            lengths.resize(n);
            RecordFill fill{&lm_, batch.data(), n, lengths.data(), nullptr, eol.data(), eol.size()};
            if (!GuardedRun(&FindLengths, &fill)) {
                error_ = ShrankMessage(lm_);
                return false;
            }
            uint64_t bytes = 0;
            for (uint64_t len : lengths)
                bytes += sizeof(TLineRecord) + len + eol.size();
            records.resize(bytes);
            fill.out = records.data();
            if (!GuardedRun(&FillRecords, &fill)) {
                error_ = ShrankMessage(lm_);
                return false;
            }
            const char* r = records.data();
            for (uint64_t i = 0; i < n; ++i) {
                const size_t size = sizeof(TLineRecord) + lengths[i] + eol.size();
                const size_t p = bits == 0 ? 0 : batch[i].hash >> (32 - bits);
                ++pieceLines_[p];
                if (!store_->Append(p, r, size)) {
                    error_ = store_->error();
                    return false;
                }
                r += size;
            }
        }
        if (!store_->Finish()) {
            error_ = store_->error();
            return false;
        }
        return true;
    }

    // What the finish checks: the same sources, as they were, in every map,
    // and how their lines end.
    TMeta Meta(uint64_t lines, const TLineEnds& lineEnds) const {
        TMeta meta;
        meta.push_back({"lines", std::to_string(lines)});
        meta.push_back({"lf", lm_.lf ? "1" : "0"});
        // A reduce sees from these how large its piece is before it reads it.
        std::vector<std::string> pieceLines{"piecelines"};
        for (uint64_t n : pieceLines_)
            pieceLines.push_back(std::to_string(n));
        meta.push_back(std::move(pieceLines));
        if (!pieceQuarters_.empty()) {
            // And how many of them have each value of the two hash bits
            // under the piece's: the reduce reads each entry straight into
            // its quarter. Every reduce reads these lines of every map, so
            // they are kept to runs of few pieces.
            std::vector<std::string> quarters{"piecequarters"};
            for (uint64_t n : pieceQuarters_)
                quarters.push_back(std::to_string(n));
            meta.push_back(std::move(quarters));
        }
        auto indexes = [&](const char* name, const std::vector<std::string>& paths) {
            std::vector<std::string> line{name};
            for (size_t i = 0; i < opts_.sources.size(); ++i)
                if (std::find(paths.begin(), paths.end(), opts_.sources[i]) != paths.end())
                    line.push_back(std::to_string(i));
            return line;
        };
        meta.push_back(indexes("lffound", lineEnds.lfFound));
        meta.push_back(indexes("lfonly", lineEnds.lfOnly));
        if (lm_.lists.empty()) {
            if (lm_.map != nullptr)
                meta.push_back({"stamp", StampText(0, lm_.stamp)});
        } else {
            for (size_t i = 0; i < lm_.lists.size(); ++i)
                meta.push_back({"stamp", StampText(i, lm_.lists[i].stamp)});
        }
        return meta;
    }

    const TDistOptions& opts_;
    const uint32_t index_;
    std::string& error_;
    const TKeySpec keySpec_;
    const uint64_t cap_;
    TLineMapData lm_;
    uint64_t notUtf8_ = 0, firstNotUtf8_ = 0;
    std::vector<uint64_t> pieceLines_;
    std::vector<uint64_t> pieceQuarters_; // four a piece, where they are counted
    std::vector<std::unique_ptr<TOutputFile>> parts_;
    std::unique_ptr<TPartStore> store_;
};

} // namespace

bool DistMap(const TDistOptions& opts, uint32_t index, TDistResults& results, std::string& error) {
    if (std::string problem = DistOptionsProblem(opts); !problem.empty()) {
        error = problem;
        return false;
    }
    if (index >= opts.maps) {
        error = "map " + std::to_string(index) + " is not one of the run's " +
                std::to_string(opts.maps) + " maps";
        return false;
    }
    if (opts.sources.empty()) {
        error = "a map needs the sources of the run";
        return false;
    }
    MapRun run(opts, index, error);
    return run.Run(results);
}

} // namespace tessily
