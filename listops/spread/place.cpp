// A place: its share of the target written where it goes, in one file that
// every place of the run writes side by side, once the pieces' sizes are
// known; the pieces are read once and every byte of the target is written
// once, by the place whose share it is.
//
// In hash order place I writes piece I after the bytes of the pieces
// before it. In the order of the sources it writes the lines of the maps
// of its group (see MapsOfPlace), from every piece: with the text in the
// parts their records merged by place; with the text in the sources one
// pass over each map's share of the sources, as one run writes its kept
// lines. A count's rows are cut between rows of the piece with the most
// (every piece is a fair sample of the keys, by their hash): place I
// writes the rows that lie between its two of them, merged from every
// piece.
#include "spread/runfiles.h"
#include "spread/stepfile.h"
#include "spread/steps.h"

#include "keyed/dupentry.h"
#include "keyed/entrykey.h"
#include "keyed/hashorder.h"
#include "keyed/job.h"
#include "keyed/remove.h"
#include "keyed/scan.h"
#include "keyed/sort.h"
#include "keyed/sourceorder.h"
#include "linestore/busguard.h"
#include "linestore/growarray.h"
#include "linestore/linemap.h"
#include "run/outputfile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tessily {

namespace {

constexpr uint64_t kCopyChunk = 1 << 20;
// More bytes than any file a place writes into may hold.
constexpr uint64_t kMostBytes = uint64_t{1} << 62;

// A record of a piece's section in the order it comes: a line with its
// place, or a row.
struct Cursor {
    TStepStream in;
    uint64_t head[2] = {0, 0};
    std::string text;
    bool live = false;

    // `path`: the piece's, for a message.
    bool Next(std::string& error, const std::string& path) {
        live = false;
        if (in.AtEnd())
            return true;
        if (!in.Read(head, sizeof head, error))
            return false;
        if (head[1] > in.Left() || head[1] > kMaxLineLength) {
            error = "Cannot read " + QuotedName(path) + ": it ends in the middle of a record";
            return false;
        }
        text.resize(head[1]);
        if (!text.empty() && !in.Read(text.data(), text.size(), error))
            return false;
        live = true;
        return true;
    }
};

class PlaceWork {
public:
    PlaceWork(const TSpreadOptions& opts, uint32_t index, TLineMapData& lm, std::string& error)
        : opts_(opts), index_(index), lm_(lm), error_(error), cap_(CapOf(opts.memoryCap)),
          removed_(opts.job == TSpreadJob::kDedup && !opts.removed.empty()) {}

    TOutputFile target, removed, record;

    // The run as its maps found it, and the pieces' summaries.
    bool Prepare(std::string& why) {
        id_.options = OptionsIdentity(opts_);
        TMapFacts facts;
        if (!ReadMapFacts(opts_, 0, id_, facts, id_.sources, why, "Cannot place") ||
            !SourcesAsMapped(opts_, facts.stamps, why))
            return false;
        summaries_.resize(opts_.pieces);
        for (uint32_t r = 0; r < opts_.pieces; ++r) {
            TStepFileReader in;
            if (!OpenPiece(in, r) || !ReadRecord(in, kPieceSummary, summaries_[r])) {
                why = in.error();
                if (why.find(": No such file or directory") != std::string::npos)
                    why = "Cannot place piece " + std::to_string(index_) + ": reduce " +
                          std::to_string(r) + " has not finished (" + in.error() + ")";
                return false;
            }
            if (summaries_[r].lf != summaries_[0].lf)
                return Damaged(in, why, "its lines end otherwise than the other pieces'");
            // No target of a run is near 2^62 bytes: sizes that would add up
            // past what a file holds are no piece's.
            if (summaries_[r].targetBytes > kMostBytes || summaries_[r].removedBytes > kMostBytes)
                return Damaged(in, why, "it does not hold the lines its summary counts");
            total_ += summaries_[r].targetBytes;
            removedTotal_ += summaries_[r].removedBytes;
        }
        eol_ = summaries_[0].lf != 0 ? 1 : 2;
        return true;
    }

    bool Write(TPlaceSummary& placed) {
        if (opts_.job == TSpreadJob::kCount)
            return PlaceRows(placed);
        if (!opts_.keepOrder && !PlaceHashOrder(placed))
            return false;
        if ((opts_.keepOrder || removed_) && !PlaceSourceOrder(placed))
            return false;
        return true;
    }

    // The file of the target every place writes, from `offset` on.
    bool OpenTarget(uint64_t offset, uint64_t size) {
        return OpenPlaced(target, opts_.dst, false, offset, size);
    }
    bool OpenRemoved(uint64_t offset) {
        return OpenPlaced(removed, opts_.removed, true, offset, removedTotal_);
    }

    const TRunIdentity& Identity() const { return id_; }

private:
    bool OpenPlaced(TOutputFile& out, const std::string& name, bool isRemoved, uint64_t offset,
                    uint64_t size) {
        std::string why;
        const std::string path = name == "-" ? opts_.work + (isRemoved ? "/removed" : "/target")
                                             : PlacedPath(opts_.work, name, isRemoved, id_, why);
        if (path.empty() || !out.OpenAt(path, offset, size, name)) {
            error_ = why.empty() ? out.error() : why;
            return false;
        }
        out.SetLineEnd(eol_ == 1 ? "\n" : "\r\n");
        return true;
    }

    bool OpenPiece(TStepFileReader& in, uint32_t r) {
        if (!in.Open(PiecePath(opts_.work, r), TStepKind::kPiece, r, id_))
            return false;
        if (in.Sections() != kPieceSections)
            return in.Refuse("it is not the file of this step of the run");
        return true;
    }

    bool Damaged(TStepFileReader& in, std::string& why, const std::string& what) {
        in.Refuse(what);
        why = in.error();
        return false;
    }
    bool Damaged(TStepFileReader& in, const std::string& what) { return Damaged(in, error_, what); }

    // What was written must be what the pieces said it would be.
    bool WroteAsPlanned(uint64_t wrote, uint64_t want) {
        if (wrote == want)
            return true;
        error_ = "Cannot place piece " + std::to_string(index_) + " of " + QuotedName(opts_.work) +
                 ": its pieces do not hold the lines their indexes count";
        return false;
    }

    // ---- hash order ----

    bool PlaceHashOrder(TPlaceSummary& placed) {
        uint64_t offset = 0;
        for (uint32_t r = 0; r < index_; ++r)
            offset += summaries_[r].targetBytes;
        placed.targetOffset = offset;
        placed.targetBytes = summaries_[index_].targetBytes;
        if (!OpenTarget(offset, total_))
            return false;
        TStepFileReader in;
        TStepSection section;
        if (!OpenPiece(in, index_) || !in.Section(kPieceTarget, section)) {
            error_ = in.error();
            return false;
        }
        const TPieceSummary& s = summaries_[index_];
        if (opts_.textInParts) {
            if (section.bytes != s.targetBytes)
                return Damaged(in, "it does not hold the lines its summary counts");
            std::vector<char> buf;
            for (uint64_t at = 0; at < section.bytes;) {
                const uint64_t n = std::min(section.bytes - at, kCopyChunk);
                buf.resize(n);
                if (!in.Read(section, at, buf.data(), n)) {
                    error_ = in.error();
                    return false;
                }
                if (!target.WriteRaw(buf.data(), n)) {
                    error_ = target.error();
                    return false;
                }
                at += n;
            }
            return true;
        }
        return WriteFromEntries(in, section, s);
    }

    // The kept lines of the piece in hash order, their text read in the
    // sources as one run writes its kept lines: a batch of buckets at a
    // time, within a quarter of the cap.
    bool WriteFromEntries(TStepFileReader& in, const TStepSection& section,
                          const TPieceSummary& s) {
        TStepSection index;
        if (!in.Section(kPieceTargetIndex, index))
            return Damaged(in, "it has no index of its buckets");
        if (index.bytes != s.indexCount * sizeof(TBucketRow) ||
            section.bytes != s.written * sizeof(TDupEntry))
            return Damaged(in, "it does not hold the lines its summary counts");
        std::vector<TBucketRow> rows(s.indexCount);
        if (!rows.empty() && !in.Read(index, 0, rows.data(), index.bytes)) {
            error_ = in.error();
            return false;
        }
        uint64_t lines = 0, bytes = 0;
        for (const TBucketRow& r : rows) {
            lines += r.lines;
            bytes += r.bytes;
            if (lines > s.written || bytes > s.targetBytes)
                return Damaged(in, "it does not hold the lines its summary counts");
        }
        if (lines != s.written || bytes != s.targetBytes)
            return Damaged(in, "it does not hold the lines its summary counts");
        const uint64_t budget = std::max<uint64_t>(cap_ / 4 / sizeof(TDupEntry), 1);
        GrowArray<TDupEntry> entries;
        uint64_t at = 0;
        for (size_t p = 0; p < rows.size();) {
            THashPartitions parts;
            TKept kept;
            parts.bounds.push_back(0);
            while (p < rows.size() &&
                   (kept.count.empty() || parts.bounds.back() + rows[p].lines <= budget)) {
                parts.bounds.push_back(parts.bounds.back() + rows[p].lines);
                kept.count.push_back(rows[p].lines);
                kept.bytes.push_back(rows[p].bytes);
                ++p;
            }
            entries.resize(parts.bounds.back());
            if (!entries.empty() &&
                !in.Read(section, at, entries.data(), entries.size() * sizeof(TDupEntry))) {
                error_ = in.error();
                return false;
            }
            at += entries.size() * sizeof(TDupEntry);
            // Every entry a line of the sources, every bucket of the bytes
            // it says: the write's buffers are cut by them.
            for (size_t b = 0; b < parts.count(); ++b) {
                for (uint64_t i = parts.Begin(b); i < parts.End(b); ++i)
                    if (!EntryInMapping(lm_, entries[i]))
                        return Damaged(in, "it is damaged (an entry points past the sources)");
                uint64_t sum = 0;
                if (!OutputBytes(lm_, entries.data() + parts.Begin(b), parts.Size(b), eol_, nullptr,
                                 sum)) {
                    error_ = ShrankMessage(lm_);
                    return false;
                }
                if (sum != kept.bytes[b])
                    return Damaged(in, "it does not hold the lines its summary counts");
            }
            // The entries go back to the system as their lines go out.
            if (!WriteKept(lm_, entries.data(), parts, kept, opts_.threads, target, error_, true))
                return false;
        }
        return true;
    }

    // ---- the order of the sources ----

    // A piece's runs of maps [first, end) in the section `data` (items of
    // `itemBytes` each, 0: of their own sizes) with their index `index`,
    // each run with where it ends; and the output bytes of the maps before
    // `first` (`totalBytes`: those of every map).
    struct PieceRuns {
        std::vector<TMapRun> runs;
        std::vector<uint64_t> ends;
    };
    bool ReadRuns(uint32_t r, size_t dataSection, size_t indexSection, uint32_t first, uint32_t end,
                  uint64_t itemBytes, uint64_t totalBytes, PieceRuns& out, uint64_t& before) {
        TStepFileReader in;
        TStepSection data, index;
        if (!OpenPiece(in, r) || !in.Section(dataSection, data) ||
            !in.Section(indexSection, index)) {
            error_ = in.error();
            return false;
        }
        if (index.bytes != uint64_t{opts_.maps} * sizeof(TMapRun))
            return Damaged(in, "it does not hold an index of every map's lines");
        // The run after the group's last tells where that one ends.
        const uint32_t last = std::min(end + 1, opts_.maps);
        std::vector<TMapRun> runs(last - first);
        if (!runs.empty() && !in.Read(index, uint64_t{first} * sizeof(TMapRun), runs.data(),
                                      runs.size() * sizeof(TMapRun))) {
            error_ = in.error();
            return false;
        }
        out.runs.clear();
        out.ends.clear();
        for (size_t k = 0; k < end - first; ++k) {
            const TMapRun& run = runs[k];
            const bool lastMap = first + k + 1 == opts_.maps;
            const uint64_t nextOffset = lastMap ? data.bytes : runs[k + 1].offset;
            const uint64_t nextBefore = lastMap ? totalBytes : runs[k + 1].before;
            if (run.offset > nextOffset || nextOffset > data.bytes || run.before > nextBefore ||
                nextBefore > totalBytes || nextBefore - run.before != run.bytes ||
                (itemBytes != 0 && nextOffset - run.offset != run.count * itemBytes))
                return Damaged(in, "it does not hold the lines its index counts");
            out.runs.push_back(run);
            out.ends.push_back(nextOffset);
        }
        before = first < opts_.maps ? runs.front().before : totalBytes;
        if (before > totalBytes)
            return Damaged(in, "it does not hold the lines its index counts");
        return true;
    }

    bool PlaceSourceOrder(TPlaceSummary& placed) {
        uint32_t first = 0, end = 0;
        MapsOfPlace(opts_.maps, opts_.pieces, index_, first, end);
        // Where the kept lines' runs are, and the removed lines'.
        const bool sources = !opts_.textInParts;
        const size_t keptData = opts_.keepOrder ? kPieceTarget : kPieceRemoved;
        const size_t keptIndex = opts_.keepOrder ? kPieceTargetIndex : kPieceRemovedIndex;
        std::vector<PieceRuns> kept(opts_.pieces), dropped(opts_.pieces);
        uint64_t keptBefore = 0, removedBefore = 0;
        for (uint32_t r = 0; r < opts_.pieces; ++r) {
            uint64_t before = 0;
            if (opts_.keepOrder || sources) {
                const uint64_t bytes =
                    opts_.keepOrder ? summaries_[r].targetBytes : summaries_[r].removedBytes;
                if (!ReadRuns(r, keptData, keptIndex, first, end, sources ? sizeof(TDupEntry) : 0,
                              bytes, kept[r], before))
                    return false;
                (opts_.keepOrder ? keptBefore : removedBefore) += before;
            }
            if (removed_ && (opts_.keepOrder || !sources)) {
                if (!ReadRuns(r, kPieceRemoved, kPieceRemovedIndex, first, end, 0,
                              summaries_[r].removedBytes, dropped[r], before))
                    return false;
                removedBefore += before;
            }
        }
        if (opts_.keepOrder) {
            placed.targetOffset = keptBefore;
            if (!OpenTarget(keptBefore, total_))
                return false;
        }
        if (removed_ && !OpenRemoved(removedBefore))
            return false;
        placed.removedOffset = removedBefore;
        const uint64_t keptStart = target.Written(), removedStart = removed.Written();
        uint64_t keptWant = 0, removedWant = 0;
        for (uint32_t m = first; m < end; ++m) {
            for (uint32_t r = 0; r < opts_.pieces; ++r) {
                if (opts_.keepOrder)
                    keptWant += kept[r].runs[m - first].bytes;
                if (removed_)
                    removedWant +=
                        (opts_.keepOrder || !sources ? dropped[r] : kept[r]).runs[m - first].bytes;
            }
            if (!(sources ? WriteMapFromSources(m, first, kept, keptData)
                          : WriteMapFromRecords(m, first, kept, dropped)))
                return false;
        }
        if (opts_.keepOrder) {
            placed.targetBytes = target.Written() - keptStart;
            if (!WroteAsPlanned(placed.targetBytes, keptWant))
                return false;
        }
        if (removed_) {
            placed.removedBytes = removed.Written() - removedStart;
            if (!WroteAsPlanned(placed.removedBytes, removedWant))
                return false;
        }
        return true;
    }

    // Map m's share of the sources read front to back, its lines written
    // to the target where a piece kept them and to the removed lines where
    // none did: a batch of its ranges at a time, the kept entries of those
    // lines read from every piece's run (each in the order of the sources)
    // as the batch comes, so that what is held stays within a quarter of
    // the cap however large the share.
    bool WriteMapFromSources(uint32_t m, uint32_t first, const std::vector<PieceRuns>& kept,
                             size_t keptData) {
        struct Run {
            TStepStream in;
            TDupEntry next{};
            bool live = false;
            uint64_t last = 0;
        };
        std::vector<Run> runs(opts_.pieces);
        const auto advance = [&](uint32_t r) {
            Run& run = runs[r];
            run.live = false;
            if (run.in.AtEnd())
                return true;
            if (!run.in.Read(&run.next, sizeof run.next, error_))
                return false;
            // Every entry a line of the sources, in their order.
            if (!EntryInMapping(lm_, run.next) ||
                (run.last != 0 && EntryStart(run.next) < run.last)) {
                error_ = "Cannot read " + QuotedName(PiecePath(opts_.work, r)) +
                         ": it is damaged (its lines are not in the order of the sources)";
                return false;
            }
            run.last = EntryStart(run.next) + 1;
            run.live = true;
            return true;
        };
        for (uint32_t r = 0; r < opts_.pieces; ++r) {
            const TMapRun& run = kept[r].runs[m - first];
            if (!runs[r].in.Open(PiecePath(opts_.work, r), TStepKind::kPiece, r, id_, keptData,
                                 run.offset, run.count * sizeof(TDupEntry), error_) ||
                !advance(r))
                return false;
        }
        uint64_t from = 0, to = 0;
        MapWindow(lm_.lmapsize, opts_.maps, m, from, to);
        std::vector<TScanRange> ranges;
        uint64_t lines = 0;
        if (!CountLinesIn(lm_, TScanWindow{from, to}, opts_.threads, RangeBytesOf(cap_), ranges,
                          lines)) {
            error_ = lm_.error;
            return false;
        }
        GrowArray<TDupEntry> starts;
        // No line of a batch kept is still a list of kept lines, not bits.
        static const TDupEntry kNone{};
        const uint64_t budget = std::max<uint64_t>(cap_ / 4 / sizeof(TDupEntry), 1);
        const bool wrote = ForEachRangeBatch(ranges, budget, [&](size_t k, size_t end, uint64_t n) {
            // The batch's lines start before the next batch's first line.
            const uint64_t until = end < ranges.size() ? ranges[end].lineStart : UINT64_MAX;
            starts.resize(n);
            uint64_t taken = 0;
            // The earliest next entry of all the pieces' each time: a merge.
            const auto after = [&](uint32_t x, uint32_t y) {
                return runs[x].next.pos > runs[y].next.pos;
            };
            std::vector<uint32_t> heap;
            for (uint32_t r = 0; r < opts_.pieces; ++r)
                if (runs[r].live && EntryStart(runs[r].next) < until)
                    heap.push_back(r);
            std::make_heap(heap.begin(), heap.end(), after);
            while (!heap.empty()) {
                std::pop_heap(heap.begin(), heap.end(), after);
                const uint32_t r = heap.back();
                if (taken == n) {
                    error_ = "Cannot read " + QuotedName(PiecePath(opts_.work, r)) +
                             ": it keeps lines its map's share does not have";
                    return false;
                }
                starts[taken++] = runs[r].next;
                if (!advance(r))
                    return false;
                if (runs[r].live && EntryStart(runs[r].next) < until)
                    std::push_heap(heap.begin(), heap.end(), after);
                else
                    heap.pop_back();
            }
            TKeptLines keptLines;
            keptLines.UseStarts(taken == 0 ? &kNone : starts.data(), taken);
            const std::vector<TScanRange> batch(ranges.begin() + static_cast<long>(k),
                                                ranges.begin() + static_cast<long>(end));
            return WriteInSourceOrder(lm_, batch, keptLines, opts_.keepOrder ? &target : nullptr,
                                      removed_ ? &removed : nullptr, nullptr, opts_.threads,
                                      error_);
        });
        if (!wrote)
            return false;
        // Every kept entry of the share was met on the pass.
        for (uint32_t r = 0; r < opts_.pieces; ++r)
            if (runs[r].live) {
                error_ = "Cannot read " + QuotedName(PiecePath(opts_.work, r)) +
                         ": it keeps lines its map's share does not have";
                return false;
            }
        return true;
    }

    // Map m's lines merged by place from every piece's records.
    bool WriteMapFromRecords(uint32_t m, uint32_t first, const std::vector<PieceRuns>& kept,
                             const std::vector<PieceRuns>& dropped) {
        for (const bool isKept : {true, false}) {
            if (isKept ? !opts_.keepOrder : !removed_)
                continue;
            TOutputFile& out = isKept ? target : removed;
            const std::vector<PieceRuns>& runs = isKept ? kept : dropped;
            const size_t section = isKept ? kPieceTarget : kPieceRemoved;
            std::vector<Cursor> cursors(opts_.pieces);
            std::vector<Cursor*> heap;
            for (uint32_t r = 0; r < opts_.pieces; ++r) {
                const uint64_t from = runs[r].runs[m - first].offset;
                const uint64_t to = runs[r].ends[m - first];
                if (!cursors[r].in.Open(PiecePath(opts_.work, r), TStepKind::kPiece, r, id_,
                                        section, from, to - from, error_) ||
                    !cursors[r].Next(error_, PiecePath(opts_.work, r)))
                    return false;
                if (cursors[r].live)
                    heap.push_back(&cursors[r]);
            }
            const auto after = [](const Cursor* x, const Cursor* y) {
                return x->head[0] > y->head[0];
            };
            std::make_heap(heap.begin(), heap.end(), after);
            while (!heap.empty()) {
                std::pop_heap(heap.begin(), heap.end(), after);
                Cursor& c = *heap.back();
                if (!out.WriteLine(c.text)) {
                    error_ = out.error();
                    return false;
                }
                if (!c.Next(error_,
                            PiecePath(opts_.work, static_cast<uint32_t>(&c - cursors.data()))))
                    return false;
                if (c.live)
                    std::push_heap(heap.begin(), heap.end(), after);
                else
                    heap.pop_back();
            }
        }
        return true;
    }

    // ---- a count ----

    // A row of a piece, read at its index.
    struct Row {
        uint64_t count = 0;
        std::string key;
    };
    // x before y in the order of a count: the most lines first, keys of
    // equal count in byte order.
    static bool Before(const Row& x, const Row& y) {
        return x.count != y.count ? x.count > y.count : x.key < y.key;
    }

    // Piece r's rows, read here and there.
    struct Rows {
        TStepFileReader in;
        TStepSection data, index;
        uint64_t n = 0;
        uint64_t bytes = 0; // of the target, from this piece
    };
    bool OpenRows(uint32_t r, Rows& rows) {
        if (!OpenPiece(rows.in, r) || !rows.in.Section(kPieceTarget, rows.data) ||
            !rows.in.Section(kPieceTargetIndex, rows.index)) {
            error_ = rows.in.error();
            return false;
        }
        rows.n = summaries_[r].rows;
        rows.bytes = summaries_[r].targetBytes;
        if (rows.index.bytes != rows.n * sizeof(TRowIndex))
            return Damaged(rows.in, "it does not hold the rows its summary counts");
        return true;
    }
    bool IndexAt(Rows& rows, uint64_t i, TRowIndex& at) {
        if (i == rows.n) {
            at = TRowIndex{rows.data.bytes, rows.bytes};
            return true;
        }
        if (!rows.in.Read(rows.index, i * sizeof(TRowIndex), &at, sizeof at)) {
            error_ = rows.in.error();
            return false;
        }
        return true;
    }
    bool RowAt(Rows& rows, uint64_t i, Row& row) {
        TRowIndex at{};
        TRowHead head{};
        if (!IndexAt(rows, i, at) || !rows.in.Read(rows.data, at.offset, &head, sizeof head)) {
            error_ = rows.in.error();
            return false;
        }
        if (head.bytes > rows.data.bytes)
            return Damaged(rows.in, "it does not hold the rows its summary counts");
        row.count = head.count;
        row.key.resize(head.bytes);
        if (!rows.in.Read(rows.data, at.offset + sizeof head, row.key.data(), head.bytes)) {
            error_ = rows.in.error();
            return false;
        }
        return true;
    }
    // The first row of `rows` that does not come before `split` (n: none).
    bool LowerBound(Rows& rows, const Row* split, uint64_t& at) {
        uint64_t lo = 0, hi = rows.n;
        if (split == nullptr) {
            at = rows.n;
            return true;
        }
        Row row;
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (!RowAt(rows, mid, row))
                return false;
            if (Before(row, *split))
                lo = mid + 1;
            else
                hi = mid;
        }
        at = lo;
        return true;
    }

    bool PlaceRows(TPlaceSummary& placed) {
        // The piece with the most rows cuts them: its rows at I/R and
        // (I+1)/R of its own; the first place starts before every row and
        // the last ends after every one.
        uint32_t sample = 0;
        for (uint32_t r = 1; r < opts_.pieces; ++r)
            if (summaries_[r].rows > summaries_[sample].rows)
                sample = r;
        Row splits[2];
        bool bounded[2] = {false, false};
        {
            Rows rows;
            if (!OpenRows(sample, rows))
                return false;
            for (int k = 0; k < 2; ++k) {
                const uint64_t j = uint64_t{index_} + static_cast<uint64_t>(k);
                const uint64_t rank = rows.n * j / opts_.pieces;
                bounded[k] = j > 0 && j < opts_.pieces && rank < rows.n;
                if (bounded[k] && !RowAt(rows, rank, splits[k]))
                    return false;
            }
        }
        // Each piece's rows between the two, and where they start.
        std::vector<uint64_t> from(opts_.pieces), to(opts_.pieces);
        std::vector<uint64_t> fromOffset(opts_.pieces), toOffset(opts_.pieces);
        uint64_t offset = 0, rank = 0;
        for (uint32_t r = 0; r < opts_.pieces; ++r) {
            Rows rows;
            if (!OpenRows(r, rows))
                return false;
            // Before every row for the first place; past every one where
            // the piece cutting them has too few.
            from[r] = index_ == 0 ? 0 : rows.n;
            if (bounded[0] && !LowerBound(rows, &splits[0], from[r]))
                return false;
            to[r] = rows.n;
            if (bounded[1] && !LowerBound(rows, &splits[1], to[r]))
                return false;
            to[r] = std::max(to[r], from[r]);
            TRowIndex a{}, b{};
            if (!IndexAt(rows, from[r], a) || !IndexAt(rows, to[r], b))
                return false;
            if (a.offset > rows.data.bytes || b.offset > rows.data.bytes || b.offset < a.offset)
                return Damaged(rows.in, "it does not hold the rows its summary counts");
            fromOffset[r] = a.offset;
            toOffset[r] = b.offset;
            offset += a.before;
            rank += from[r];
        }
        placed.targetOffset = offset;
        const bool all = opts_.top == 0;
        if (!OpenTarget(offset, all ? total_ : UINT64_MAX))
            return false;
        std::vector<Cursor> cursors(opts_.pieces);
        std::vector<Cursor*> heap;
        for (uint32_t r = 0; r < opts_.pieces; ++r) {
            if (!cursors[r].in.Open(PiecePath(opts_.work, r), TStepKind::kPiece, r, id_,
                                    kPieceTarget, fromOffset[r], toOffset[r] - fromOffset[r],
                                    error_) ||
                !cursors[r].Next(error_, PiecePath(opts_.work, r)))
                return false;
            if (cursors[r].live)
                heap.push_back(&cursors[r]);
        }
        const auto after = [](const Cursor* x, const Cursor* y) {
            return x->head[0] != y->head[0] ? x->head[0] < y->head[0] : x->text > y->text;
        };
        std::make_heap(heap.begin(), heap.end(), after);
        std::string line;
        while (!heap.empty() && (all || rank < opts_.top)) {
            std::pop_heap(heap.begin(), heap.end(), after);
            Cursor& c = *heap.back();
            line = std::to_string(c.head[0]);
            line += '\t';
            line += c.text;
            if (!target.WriteLine(line)) {
                error_ = target.error();
                return false;
            }
            ++rank;
            ++placed.rows;
            if (!c.Next(error_, PiecePath(opts_.work, static_cast<uint32_t>(&c - cursors.data()))))
                return false;
            if (c.live)
                std::push_heap(heap.begin(), heap.end(), after);
            else
                heap.pop_back();
        }
        placed.targetBytes = target.Written();
        return true;
    }

    const TSpreadOptions& opts_;
    const uint32_t index_;
    TLineMapData& lm_;
    std::string& error_;
    const uint64_t cap_;
    const bool removed_;
    TRunIdentity id_;
    uint64_t eol_ = 2;
    std::vector<TPieceSummary> summaries_;
    uint64_t total_ = 0, removedTotal_ = 0;
};

} // namespace

std::string TPlaceStep::What() const {
    return "Cannot place piece " + std::to_string(index) + " of";
}

bool TPlaceStep::Run() {
    if (!OptionsTaken("place", options.pieces, true, true) || !TargetsApart())
        return false;
    std::string error;
    TLineMapData lm;
    PlaceWork work(options, index, lm, error);
    std::string why;
    if (!work.Prepare(why)) {
        Fail(why);
        return false;
    }
    // The lines of the target are read in the sources where the pieces
    // hold their entries alone: all over them in hash order, front to back
    // in the order of the sources (see SourcesUse).
    const bool readsSources = !options.textInParts && options.job == TSpreadJob::kDedup;
    if (readsSources &&
        !OpenSourceLists(options.sources, lm,
                         options.keepOrder ? TMapUse::kStreamed : SourcesUse(options)))
        return false;
    TPlaceSummary placed{};
    if (!work.Write(placed) || !work.target.Commit() ||
        (!options.removed.empty() && options.job == TSpreadJob::kDedup && !work.removed.Commit())) {
        Fail(error.empty()
                 ? (work.target.error().empty() ? work.removed.error() : work.target.error())
                 : error);
        return false;
    }
    // What it wrote where, for the finish.
    if (!work.record.Open(PlacePath(options.work, index))) {
        Fail(work.record.error());
        return false;
    }
    TStepFileWriter writer(work.record, TStepKind::kPlace, index, work.Identity(), 1, 4096);
    if (!writer.Append(0, &placed, sizeof placed) || !writer.Finish()) {
        Fail(writer.error());
        return false;
    }
    std::vector<const TLineMapData*> read;
    if (readsSources)
        read.push_back(&lm);
    if (!CommitOutputs(read, work.record, nullptr))
        return false;
    results_.linesWritten = placed.rows;
    return true;
}

} // namespace tessily
