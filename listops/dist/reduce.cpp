// A reduce: the lines every map put in one piece, read back in the order of
// the maps, which is the order of the sources, and taken through the phases
// one run takes a hash range through: sorted by hash, cleared of
// duplicates (or counted by key), written.
#include "dist/files.h"
#include "dist/steps.h"

#include "algebra/keyjoin.h"
#include "algebra/keytally.h"
#include "dedup/write.h"
#include "keyed/dupentry.h"
#include "keyed/entrykey.h"
#include "keyed/remove.h"
#include "keyed/sort.h"
#include "keyed/sourceorder.h"
#include "linestore/busguard.h"
#include "linestore/growarray.h"
#include "linestore/linemap.h"
#include "run/outputfile.h"

#include <cstring>
#include <string>
#include <vector>

namespace tessily {

namespace {

// The most a tally's tables take before a piece is counted in hash order
// instead: a few million keys.
constexpr uint64_t kTallyBytes = 256 << 20;

// Each map's part of a piece, walked record by record: the entry of every
// line, pointing at its text where the part lies mapped, and (for a piece
// in source order) its place in the sources.
struct PartWalk {
    const char* map;
    uint64_t from, to; // the part's records
    uint64_t eolSize;
    TDupEntry* entries; // room for every record there can be
    uint64_t* places;   // null, or as many
    uint64_t* starts;
    uint64_t n;   // out: records
    bool damaged; // out: a record runs past the part's end
};

// POD only: a SIGBUS jumps straight out of here.
void WalkPart(void* arg) {
    auto* w = static_cast<PartWalk*>(arg);
    uint64_t n = 0;
    for (uint64_t at = w->from; at < w->to;) {
        TLineRecord r;
        if (w->to - at < sizeof r) {
            w->damaged = true;
            break;
        }
        std::memcpy(&r, w->map + at, sizeof r);
        at += sizeof r;
        if (r.bytes < w->eolSize || r.bytes > w->to - at) {
            w->damaged = true;
            break;
        }
        w->entries[n] = TDupEntry{r.hash, r.check, PackPos(at, r.bytes - w->eolSize)};
        if (w->places != nullptr) {
            w->places[n] = r.place;
            w->starts[n] = at;
        }
        ++n;
        at += r.bytes;
    }
    w->n = n;
}

class ReduceRun {
public:
    ReduceRun(const TDistOptions& opts, uint32_t piece, std::string& error)
        : opts_(opts), piece_(piece), error_(error), keySpec_(DistKeySpec(opts)) {}

    bool Run(TDistResults& results) {
        if (!(opts_.textInParts ? ReadMaps() : ReadEntries()))
            return false;
        TOutputFile out;
        out.SetLineEnd(OutputLineEnd(lm_));
        if (!out.Open(PiecePath(opts_.work, piece_))) {
            error_ = out.error();
            return false;
        }
        TMeta meta;
        const bool done =
            opts_.job == TDistJob::kCount ? Count(lm_, out, meta) : Dedup(lm_, out, meta);
        if (!done)
            return false;
        // Lines of a source written to meanwhile may be of either version.
        if (!opts_.textInParts && lm_.map != nullptr && !SourcesUnchanged(lm_, error_))
            return false;
        if (!out.Commit()) {
            error_ = out.error();
            return false;
        }
        results.linesRead = entries_.size();
        results.linesWritten = MetaNumber(meta, "written");
        results.keys = MetaNumber(meta, "keys");
        return WriteMeta(PieceMetaPath(opts_.work, piece_), meta, error_);
    }

private:
    // The entries every map put in this piece, map after map: their places
    // are where their lines stand in the sources, opened as the maps opened
    // them.
    bool ReadEntries() {
        TLineEnds lineEnds;
        if (!OpenDistSources(opts_, lm_, lineEnds, error_))
            return false;
        lf_ = lm_.lf;
        for (uint32_t m = 0; m < opts_.maps; ++m) {
            TRunFileReader in;
            bool lf = false;
            const std::string path = MapPartPath(opts_.work, m, piece_);
            if (!in.Open(path, kDistMapEntries, m, piece_, lf)) {
                error_ = in.error();
                return false;
            }
            if (lf != lf_) {
                error_ = "The maps of the run read the sources with other line ends than \"" +
                         path + "\" says";
                return false;
            }
            const uint64_t bytes = in.Size() - sizeof(TDistHeader);
            if (bytes % sizeof(TDupEntry) != 0) {
                error_ = "Cannot read \"" + path + "\": it ends in the middle of a record";
                return false;
            }
            const uint64_t n = entries_.size();
            entries_.resize(n + bytes / sizeof(TDupEntry));
            if (bytes > 0 && !in.Read(entries_.data() + n, bytes)) {
                error_ = in.error().empty() ? "Cannot read \"" + path + "\": it is cut short"
                                            : in.error();
                return false;
            }
        }
        return true;
    }

    // Every map's part of this piece, mapped side by side in the order of
    // the maps, which is the order of the sources: a line's place in the
    // mapping orders lines as their places in the sources do, so the first
    // line of a key is the first here too. The phases read the parts as
    // they read a list: each line's text is followed by its line end.
    bool ReadMaps() {
        std::vector<std::string> paths;
        for (uint32_t m = 0; m < opts_.maps; ++m)
            paths.push_back(MapPartPath(opts_.work, m, piece_));
        if (!MapLineFiles(paths, lm_)) {
            error_ =
                lm_.error.empty() ? "Cannot read \"" + paths[0] + "\": it is empty" : lm_.error;
            return false;
        }
        uint64_t most = 0;
        for (const TListPart& part : lm_.lists)
            most += part.size / (sizeof(TLineRecord) + 1);
        entries_.Reserve(most);
        if (opts_.keepOrder) {
            places_.Reserve(most);
            starts_.Reserve(most);
        }
        uint64_t n = 0;
        for (uint32_t m = 0; m < opts_.maps; ++m) {
            const TListPart& part = lm_.lists[m];
            TDistHeader h{};
            const TDistHeader want = MakeDistHeader(kDistMapPart, false, m, piece_);
            if (part.size < sizeof h || !GuardedCopy(&h, lm_.map + part.offset, sizeof h) ||
                std::memcmp(h.magic, want.magic, sizeof h.magic) != 0 || h.kind != want.kind ||
                h.map != m || h.piece != piece_) {
                error_ = "Cannot read \"" + paths[m] + "\": it is no part of piece " +
                         std::to_string(piece_) + " of this run";
                return false;
            }
            if (m > 0 && (h.lf != 0) != lf_) {
                error_ = "The maps of the run read the sources with different line ends";
                return false;
            }
            lf_ = h.lf != 0;
            lm_.lf = lf_;
            lm_.utf8 = DistUtf8(opts_, lf_);
            PartWalk walk{lm_.map,
                          part.offset + sizeof h,
                          part.offset + part.size,
                          OutputLineEnd(lm_).size(),
                          entries_.data() + n,
                          opts_.keepOrder ? places_.data() + n : nullptr,
                          opts_.keepOrder ? starts_.data() + n : nullptr,
                          0,
                          false};
            if (!GuardedRun(&WalkPart, &walk)) {
                error_ = ShrankMessage(lm_);
                return false;
            }
            if (walk.damaged) {
                error_ = "Cannot read \"" + paths[m] + "\": a line record is damaged";
                return false;
            }
            n += walk.n;
        }
        entries_.resize(n);
        if (opts_.keepOrder) {
            places_.resize(n);
            starts_.resize(n);
        }
        return true;
    }

    // The piece's entries in hash order. Every hash here begins with the
    // piece's bits.
    THashPartitions Sorted() {
        unsigned bits = 0;
        while ((uint32_t{1} << bits) < opts_.pieces)
            ++bits;
        return SortByHash(entries_.data(), entries_.size(), opts_.threads, 32 - bits);
    }

    bool Dedup(TLineMapData& lm, TOutputFile& out, TMeta& meta) {
        const THashPartitions sorted = Sorted();
        TKept kept;
        if (!RemoveDuplicates(lm, keySpec_, entries_.data(), sorted, opts_.threads, kept)) {
            error_ = lm.error;
            return false;
        }
        meta.push_back({"written", std::to_string(kept.Lines())});
        if (!opts_.keepOrder) {
            const TDistHeader h = MakeDistHeader(kDistHashOrder, lf_, 0, piece_);
            if (!out.WriteRaw(reinterpret_cast<const char*>(&h), sizeof h)) {
                error_ = out.error();
                return false;
            }
            return WriteKept(lm, entries_.data(), sorted, kept, opts_.threads, out, error_);
        }
        // In the order of the sources, each with its place, for the finish
        // to merge the pieces by.
        const uint64_t k = KeptInFileOrder(entries_.data(), sorted, kept, opts_.threads);
        Buffered buffer(out, error_);
        if (!opts_.textInParts) {
            // The kept entries alone: the finish reads the sources once more,
            // front to back, as one run does.
            const TDistHeader h = MakeDistHeader(kDistKeptEntries, lf_, 0, piece_);
            return buffer.Add(&h, sizeof h) && buffer.Add(entries_.data(), k * sizeof(TDupEntry)) &&
                   buffer.Flush();
        }
        const TDistHeader h = MakeDistHeader(kDistPlaced, lf_, 0, piece_);
        if (!buffer.Add(&h, sizeof h))
            return false;
        uint64_t record = 0;
        std::string text;
        for (uint64_t i = 0; i < k; ++i) {
            const uint64_t start = EntryStart(entries_[i]);
            // Records lie in the order of the mapping: the kept ones are met
            // walking on.
            while (starts_[record] != start)
                ++record;
            if (!ReadKey(lm, TKeySpec{}, entries_[i], text)) {
                error_ = ShrankMessage(lm);
                return false;
            }
            const TPlacedLine line{places_[record], text.size()};
            if (!buffer.Add(&line, sizeof line) || !buffer.Add(text.data(), text.size()))
                return false;
        }
        return buffer.Flush();
    }

    // One row per key of the piece, packed at the front of entries_: where
    // keys are few (origins, hosts, sites) tallied in one pass in the order
    // of the sources, as one run counts them, else counted in hash order.
    bool CountRows(TLineMapData& lm, uint64_t& rows) {
        if (keySpec_.kind != TKeyKind::kLine) {
            TKeyTally tally(keySpec_, opts_.threads, kTallyBytes);
            if (!tally.Add(lm, entries_.data(), entries_.size(), error_))
                return false;
            if (!tally.Full()) {
                const std::vector<TDupEntry> tallied = tally.TakeRows();
                std::copy(tallied.begin(), tallied.end(), entries_.data());
                rows = tallied.size();
                return true;
            }
        }
        return CountKeys(lm, keySpec_, entries_.data(), Sorted(), opts_.threads, rows, error_);
    }

    bool Count(TLineMapData& lm, TOutputFile& out, TMeta& meta) {
        uint64_t rows = 0;
        if (!CountRows(lm, rows))
            return false;
        // The key shown, as one run shows it: the first line of the key for
        // the line key, the origin as first written, the host or the site
        // as built (a line that is no URL as it stands).
        const bool made = keySpec_.kind == TKeyKind::kHost || keySpec_.kind == TKeyKind::kSite;
        const TKeySpec shown = keySpec_.kind == TKeyKind::kLine ? TKeySpec{} : keySpec_;
        std::string arena, key;
        for (uint64_t i = 0; i < rows; ++i) {
            if (!ReadKey(lm, shown, entries_[i], key)) {
                error_ = ShrankMessage(lm);
                return false;
            }
            const std::string_view text =
                made && !key.empty() && key[0] == ' ' ? std::string_view(key).substr(1) : key;
            const uint64_t length = text.size();
            entries_[i].pos = arena.size();
            arena.append(reinterpret_cast<const char*>(&length), sizeof length);
            arena.append(text);
        }
        OrderArenaRows(arena, entries_.data(), rows, opts_.top);
        const uint64_t n = opts_.top != 0 ? std::min(opts_.top, rows) : rows;
        Buffered buffer(out, error_);
        const TDistHeader h = MakeDistHeader(kDistCountRows, lf_, 0, piece_);
        if (!buffer.Add(&h, sizeof h))
            return false;
        for (uint64_t i = 0; i < n; ++i) {
            const std::string_view text = ArenaKey(arena, entries_[i].pos);
            const TCountRow row{RowCount(entries_[i]), text.size()};
            if (!buffer.Add(&row, sizeof row) || !buffer.Add(text.data(), text.size()))
                return false;
        }
        meta.push_back({"written", std::to_string(n)});
        meta.push_back({"keys", std::to_string(rows)});
        return buffer.Flush();
    }

    // Records written through a buffer of their own: TOutputFile takes
    // whole blocks.
    class Buffered {
    public:
        Buffered(TOutputFile& out, std::string& error) : out_(out), error_(error) {}
        bool Add(const void* data, size_t n) {
            if (buf_.size() + n > kBlock && !Flush())
                return false;
            if (n > kBlock)
                return Write(static_cast<const char*>(data), n);
            buf_.append(static_cast<const char*>(data), n);
            return true;
        }
        bool Flush() {
            const bool ok = buf_.empty() || Write(buf_.data(), buf_.size());
            buf_.clear();
            return ok;
        }

    private:
        static constexpr size_t kBlock = 1 << 20;
        bool Write(const char* data, size_t n) {
            if (!out_.WriteRaw(data, n)) {
                error_ = out_.error();
                return false;
            }
            return true;
        }
        TOutputFile& out_;
        std::string& error_;
        std::string buf_;
    };

    const TDistOptions& opts_;
    const uint32_t piece_;
    std::string& error_;
    const TKeySpec keySpec_;
    bool lf_ = false;
    TLineMapData lm_; // the parts of the piece, side by side
    GrowArray<TDupEntry> entries_;
    // For a piece in source order: each line's place, and where its text
    // starts here.
    GrowArray<uint64_t> places_;
    GrowArray<uint64_t> starts_;
};

} // namespace

bool DistReduce(const TDistOptions& opts, uint32_t piece, TDistResults& results,
                std::string& error) {
    if (std::string problem = DistOptionsProblem(opts); !problem.empty()) {
        error = problem;
        return false;
    }
    if (piece >= opts.pieces) {
        error = "piece " + std::to_string(piece) + " is not one of the run's " +
                std::to_string(opts.pieces) + " pieces";
        return false;
    }
    ReduceRun run(opts, piece, error);
    return run.Run(results);
}

} // namespace tessily
