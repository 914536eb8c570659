// A map: one line-aligned share of the sources into one file, a section a
// piece.
//
// The share is a window of the sources' places (the bytes of the sources
// one after another, as one run maps them), and its lines are those whose
// line end lies in the window: windows side by side share out exactly the
// lines one run reads, however the line rules place them. Every line's key
// is hashed on every core, a batch of whole ranges at a time in the order
// of the sources, and its entry (or its record, with its text and place)
// goes to the section of the piece its hash begins with, still in the
// order of the sources: the first line of a key in a piece is the first in
// the sources.
#include "spread/runfiles.h"
#include "spread/stepfile.h"
#include "spread/steps.h"

#include "keyed/dupentry.h"
#include "keyed/entrykey.h"
#include "keyed/plan.h"
#include "keyed/scan.h"
#include "keys/hash.h"
#include "linestore/busguard.h"
#include "linestore/growarray.h"
#include "linestore/linemap.h"
#include "linestore/textcodec.h"
#include "run/outputfile.h"

#include <algorithm>
#include <cstring>

namespace tessily {

namespace {

// Ranges of the window counted and hashed as tasks of their own.
constexpr uint64_t kMapRangeBytes = 4 << 20;
// Lines hashed and stored at a time: a batch's entries and records stay in
// a few dozen MiB, reused from one batch to the next, in cache as they are
// spread over the pieces.
constexpr uint64_t kMapBatchLines = 1 << 18;
// What a line takes while its batch is stored, its text aside: the entry,
// its copy in its piece's place, its length and its record's head.
constexpr uint64_t kBatchBytesPerLine = 2 * sizeof(TDupEntry) + 8 + sizeof(TLineRecord);

// A batch's lines as records (TLineRecord, text and line end), each in its
// piece's place.
struct RecordFill {
    const TLineMapData* lm;
    const TDupEntry* e;
    size_t n;
    uint64_t* lengths; // n of them, found first
    const uint32_t* piece;
    uint64_t* at; // where each piece's next record goes in `out`
    char* out;    // filled when not null
    const char* eol;
    size_t eolSize;
};

// POD only: a SIGBUS jumps straight out of here.
void FindLengths(void* arg) {
    auto* f = static_cast<RecordFill*>(arg);
    for (size_t i = 0; i < f->n; ++i)
        f->lengths[i] = EntryLength(*f->lm, f->e[i]);
}

// POD only: a SIGBUS jumps straight out of here.
void FillRecords(void* arg) {
    auto* f = static_cast<RecordFill*>(arg);
    for (size_t i = 0; i < f->n; ++i) {
        char* to = f->out + f->at[f->piece[i]];
        const TLineRecord r{f->e[i].hash, f->e[i].check, EntryStart(f->e[i]),
                            f->lengths[i] + f->eolSize};
        std::memcpy(to, &r, sizeof r);
        std::memcpy(to + sizeof r, f->lm->map + EntryStart(f->e[i]), f->lengths[i]);
        std::memcpy(to + sizeof r + f->lengths[i], f->eol, f->eolSize);
        f->at[f->piece[i]] += sizeof r + f->lengths[i] + f->eolSize;
    }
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

// Whether [from, to) of the mapping holds an LF, and where the first
// `term` byte of it is.
struct ByteProbe {
    const char* map;
    uint64_t from, to;
    char byte;
    uint64_t at; // `to` when there is none
};

// POD only: a SIGBUS jumps straight out of here.
void FindByte(void* arg) {
    auto* p = static_cast<ByteProbe*>(arg);
    const void* at =
        p->to > p->from ? std::memchr(p->map + p->from, p->byte, p->to - p->from) : nullptr;
    p->at = at == nullptr ? p->to : static_cast<uint64_t>(static_cast<const char*>(at) - p->map);
}

bool SameStamp(const TFileStamp& mapped, const TSourceStamp& now) {
    return mapped.size == now.size && mapped.ino == now.ino && mapped.mtimeSec == now.mtimeSec &&
           mapped.mtimeNsec == now.mtimeNsec;
}

// One map's work: its window counted, hashed a batch at a time and written
// piece by piece, then what it found.
class MapWork {
public:
    MapWork(const TSpreadOptions& opts, uint32_t index, TLineMapData& lm, std::string& error)
        : opts_(opts), index_(index), lm_(lm), error_(error), cap_(CapOf(opts.memoryCap)),
          bits_(PieceBits(opts.pieces)) {}

    TOutputFile out;

    bool Write(const TLineEnds& lineEnds, uint64_t& lines) {
        TRunIdentity id{OptionsIdentity(opts_), 0};
        std::vector<TSourceStamp> stamps;
        if (!StampSources(opts_.sources, stamps, id.sources, error_) || !AsMapped(stamps))
            return false;
        facts_.stamps = stamps;
        uint64_t from = 0, to = 0;
        MapWindow(lm_.lmapsize, opts_.maps, index_, from, to);
        std::vector<TScanRange> ranges;
        TOddLineEnds odd;
        if (!CountLinesIn(lm_, TScanWindow{from, to}, opts_.threads,
                          std::min(kMapRangeBytes, RangeBytesOf(cap_)), ranges, lines, &odd) ||
            !OnceOnly(TScanWindow{from, to}, ranges, odd)) {
            error_ = lm_.error;
            return false;
        }
        if (!out.Open(MapPath(opts_.work, index_))) {
            error_ = out.error();
            return false;
        }
        TStepFileWriter writer(out, TStepKind::kMap, index_, id, size_t{opts_.pieces} + 1,
                               ChunkBytesOf(cap_, opts_.pieces));
        pieceLines_.assign(opts_.pieces, 0);
        groups_.assign(size_t{opts_.pieces} * kGroups, 0);
        // A quarter of the cap for a batch, its text too.
        const uint64_t perLine =
            kBatchBytesPerLine +
            (opts_.textInParts ? (to - from) / std::max<uint64_t>(lines, 1) : 0);
        if (!StoreLines(ranges, std::min(kMapBatchLines, BatchLinesOf(cap_, perLine)), writer))
            return false;
        for (uint32_t p = 0; p < opts_.pieces; ++p) {
            TMapPieceTail tail{pieceLines_[p], lm_.lf ? 1u : 0u, {}};
            std::copy(groups_.begin() + p * kGroups, groups_.begin() + (p + 1) * kGroups,
                      tail.groups);
            if (!writer.EndSection(p, &tail, sizeof tail))
                return Failed(writer);
        }
        facts_.lines = lines;
        facts_.lf = lm_.lf;
        Facts(ranges, odd, lineEnds);
        const std::string text = FactsText(facts_);
        if (!writer.Append(opts_.pieces, text.data(), text.size()) || !writer.Finish())
            return Failed(writer);
        return true;
    }

private:
    bool Failed(const TStepFileWriter& writer) {
        error_ = writer.error();
        return false;
    }

    // The sources mapped are the ones their names hold now.
    bool AsMapped(const std::vector<TSourceStamp>& stamps) {
        for (size_t i = 0; i < stamps.size(); ++i) {
            const bool empty = lm_.lists.empty() ? lm_.map == nullptr : lm_.lists[i].size == 0;
            const TFileStamp& mapped = lm_.lists.empty() ? lm_.stamp : lm_.lists[i].stamp;
            if (!empty && !SameStamp(mapped, stamps[i])) {
                error_ = "Cannot read " + QuotedName(opts_.sources[i]) +
                         ": the source changed while it was being read";
                return false;
            }
        }
        return true;
    }

    // A line of the CR LF rules that holds LF bytes on both sides of the
    // window's start was counted by the map before too, as its last line
    // in the making: it is told once, there.
    bool OnceOnly(const TScanWindow& window, const std::vector<TScanRange>& ranges,
                  TOddLineEnds& odd) {
        if (odd.lfLines == 0 || ranges.empty() || ranges[0].lineStart >= window.from ||
            ranges[0].from != window.from)
            return true;
        ByteProbe before{lm_.map, ranges[0].lineStart, window.from, '\n', 0};
        // The rest of that line, up to its terminator (or its list's end).
        ByteProbe term{lm_.map, window.from, ranges[0].end, LineRule(lm_).term, 0};
        if (!GuardedRun(&FindByte, &before) || !GuardedRun(&FindByte, &term)) {
            lm_.error = ShrankMessage(lm_);
            return false;
        }
        if (before.at == before.to)
            return true;
        ByteProbe after{lm_.map, window.from, term.at, '\n', 0};
        if (!GuardedRun(&FindByte, &after)) {
            lm_.error = ShrankMessage(lm_);
            return false;
        }
        if (after.at != after.to && --odd.lfLines == 0)
            odd.firstLf = 0;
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
        if (check.bad > 0 && facts_.notUtf8 == 0)
            facts_.firstNotUtf8 = before + check.first + 1;
        facts_.notUtf8 += check.bad;
        return true;
    }

    // The window's lines a batch of whole ranges at a time, in the order of
    // the sources, each to the section of the piece of its hash's top bits.
    bool StoreLines(const std::vector<TScanRange>& ranges, uint64_t batchLines,
                    TStepFileWriter& writer) {
        const std::string_view eol = OutputLineEnd(lm_);
        uint64_t before = 0;
        const bool stored =
            ForEachRangeBatch(ranges, batchLines, [&](size_t k, size_t end, uint64_t n) {
                batch_.resize(n);
                if (!HashRanges(lm_, opts_.key, opts_.threads, ranges.data() + k, end - k,
                                batch_.data())) {
                    error_ = lm_.error;
                    return false;
                }
                if (!NoteNotUtf8(batch_.data(), n, before))
                    return false;
                before += n;
                // Each line's piece, and where each piece's lines go.
                piece_.resize(n);
                std::vector<uint64_t> count(opts_.pieces, 0);
                const unsigned under = kHashBits - bits_;
                for (uint64_t i = 0; i < n; ++i) {
                    const uint32_t p = static_cast<uint32_t>(BucketOf(batch_[i].hash, bits_));
                    piece_[i] = p;
                    ++count[p];
                    ++groups_[p * kGroups + BucketOf(batch_[i].hash, kGroupBits, under)];
                }
                for (uint32_t p = 0; p < opts_.pieces; ++p)
                    pieceLines_[p] += count[p];
                return opts_.textInParts ? StoreRecords(n, count, eol, writer)
                                         : StoreEntries(n, count, writer);
            });
        if (!stored && error_.empty())
            error_ = writer.error();
        return stored;
    }

    // The entries alone: their places are where the reduces read the
    // lines in the sources.
    bool StoreEntries(uint64_t n, const std::vector<uint64_t>& count, TStepFileWriter& writer) {
        if (opts_.pieces == 1) {
            if (!writer.Append(0, batch_.data(), n * sizeof(TDupEntry))) {
                error_ = writer.error();
                return false;
            }
            return true;
        }
        std::vector<uint64_t> at(opts_.pieces, 0);
        for (uint32_t p = 1; p < opts_.pieces; ++p)
            at[p] = at[p - 1] + count[p - 1];
        const std::vector<uint64_t> first = at;
        spread_.resize(n);
        for (uint64_t i = 0; i < n; ++i)
            spread_[at[piece_[i]]++] = batch_[i];
        for (uint32_t p = 0; p < opts_.pieces; ++p)
            if (count[p] > 0 &&
                !writer.Append(p, spread_.data() + first[p], count[p] * sizeof(TDupEntry))) {
                error_ = writer.error();
                return false;
            }
        return true;
    }

    // Each line as a record with its text and place.
    bool StoreRecords(uint64_t n, const std::vector<uint64_t>& count, std::string_view eol,
                      TStepFileWriter& writer) {
        lengths_.resize(n);
        std::vector<uint64_t> bytes(opts_.pieces, 0), at(opts_.pieces, 0);
        RecordFill fill{&lm_,      batch_.data(), n,          lengths_.data(), piece_.data(),
                        at.data(), nullptr,       eol.data(), eol.size()};
        if (!GuardedRun(&FindLengths, &fill)) {
            error_ = ShrankMessage(lm_);
            return false;
        }
        for (uint64_t i = 0; i < n; ++i)
            bytes[piece_[i]] += sizeof(TLineRecord) + lengths_[i] + eol.size();
        for (uint32_t p = 1; p < opts_.pieces; ++p)
            at[p] = at[p - 1] + bytes[p - 1];
        const std::vector<uint64_t> first = at;
        records_.resize(at.back() + bytes.back());
        fill.out = records_.data();
        if (!GuardedRun(&FillRecords, &fill)) {
            error_ = ShrankMessage(lm_);
            return false;
        }
        for (uint32_t p = 0; p < opts_.pieces; ++p)
            if (count[p] > 0 && !writer.Append(p, records_.data() + first[p], bytes[p])) {
                error_ = writer.error();
                return false;
            }
        return true;
    }

    // What one run warns of among this map's lines: odd line ends, lines
    // that are not UTF-8 (counted as they were stored), NUL bytes (map 0
    // tells of the sources' starts), and how many lines each source has
    // here; and how the sources' lines end.
    void Facts(const std::vector<TScanRange>& ranges, const TOddLineEnds& odd,
               const TLineEnds& lineEnds) {
        facts_.loneCr = odd.loneCr;
        facts_.firstLoneCr = odd.loneCr > 0 ? odd.firstLoneCr : 0;
        facts_.lfInLine = odd.lfLines;
        facts_.firstLf = odd.lfLines > 0 ? odd.firstLf : 0;
        facts_.crLfInLf = odd.crLf;
        facts_.firstCrLf = odd.crLf > 0 ? odd.firstCrLf : 0;
        const size_t sources = opts_.sources.size();
        facts_.sourceLines.assign(sources, 0);
        for (const TScanRange& r : ranges) {
            size_t i = 0;
            while (i + 1 < lm_.lists.size() && r.from >= lm_.lists[i + 1].offset)
                ++i;
            facts_.sourceLines[std::min(i, sources - 1)] += r.lines;
        }
        for (size_t i = 0; i < sources; ++i) {
            const auto named = [&](const std::vector<std::string>& paths) {
                return std::find(paths.begin(), paths.end(), opts_.sources[i]) != paths.end();
            };
            if (named(lineEnds.lfFound))
                facts_.lfFound.push_back(static_cast<uint32_t>(i));
            if (named(lineEnds.lfOnly))
                facts_.lfOnly.push_back(static_cast<uint32_t>(i));
        }
        if (index_ != 0 || lm_.map == nullptr)
            return;
        for (size_t i = 0; i < std::max<size_t>(1, lm_.lists.size()); ++i) {
            bool nul = false;
            if (lm_.lists.empty()) {
                nul = HoldsNul(lm_);
            } else if (lm_.lists[i].size > 0) {
                TListView list(lm_, i);
                nul = HoldsNul(list.lm);
            }
            if (nul) {
                facts_.nul = static_cast<int64_t>(i);
                break;
            }
        }
    }

    const TSpreadOptions& opts_;
    const uint32_t index_;
    TLineMapData& lm_;
    std::string& error_;
    const uint64_t cap_;
    const unsigned bits_;
    TMapFacts facts_;
    std::vector<uint64_t> pieceLines_;
    std::vector<uint64_t> groups_; // kGroups a piece
    GrowArray<TDupEntry> batch_, spread_;
    std::vector<uint32_t> piece_;
    std::vector<uint64_t> lengths_;
    std::vector<char> records_;
};

} // namespace

std::string TMapStep::What() const {
    return "Map " + std::to_string(index) + " cannot cut";
}

bool TMapStep::Run() {
    if (!OptionsTaken("map", options.maps, true, false))
        return false;
    TLineMapData lm;
    // A map reads its share alone, front to back.
    if (!OpenSourceLists(options.sources, lm, TMapUse::kStreamed))
        return false;
    std::string error;
    MapWork work(options, index, lm, error);
    uint64_t lines = 0;
    if (!work.Write(lineEnds_, lines)) {
        Fail(error);
        return false;
    }
    // Lines of a source written to meanwhile may be of either version.
    if (!CommitOutputs({&lm}, work.out, nullptr))
        return false;
    results_.linesRead = lines;
    return true;
}

} // namespace tessily
