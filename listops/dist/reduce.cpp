// A reduce: the lines every map put in one piece, read back in the order of
// the maps, which is the order of the sources, and taken through the phases
// one run takes a hash range through: sorted by hash, cleared of
// duplicates (or counted by key), written.
#include "dist/files.h"
#include "dist/steps.h"

#include "algebra/keyjoin.h"
#include "dedup/gather.h"
#include "keyed/dupentry.h"
#include "keyed/duptest.h"
#include "keyed/entrykey.h"
#include "keyed/sort.h"
#include "keyed/sourceorder.h"
#include "linestore/growarray.h"
#include "linestore/linemap.h"
#include "run/outputfile.h"

#include <cstring>
#include <string>
#include <vector>

namespace tessily {

namespace {

// A piece's lines, as an ANSI list in memory that the phases read as they
// read a mapped source; it owns no mapping. Their text lies in the order
// of the sources, so a line's place in it orders lines as their places in
// the sources do: the first line of a key is the first here too.
struct PieceText {
    TLineMapData lm;
    PieceText(const char* text, uint64_t size, bool lf, const std::string& name) {
        lm.map = text;
        lm.lmapsize = size;
        lm.lmaptype = kEncAnsi;
        lm.lf = lf;
        lm.path = name;
    }
    ~PieceText() { lm.map = nullptr; }
    PieceText(const PieceText&) = delete;
    PieceText& operator=(const PieceText&) = delete;
};

class ReduceRun {
public:
    ReduceRun(const TDistOptions& opts, uint32_t piece, std::string& error)
        : opts_(opts), piece_(piece), error_(error), keySpec_(DistKeySpec(opts)) {}

    bool Run(TDistResults& results) {
        if (!ReadMaps())
            return false;
        PieceText view(text_.data(), text_.size(), lf_, PiecePath(opts_.work, piece_));
        unsigned bits = 0;
        while ((uint32_t{1} << bits) < opts_.pieces)
            ++bits;
        // Every hash here begins with the piece's bits.
        const THashPartitions sorted =
            SortByHash(entries_.data(), entries_.size(), opts_.threads, 32 - bits);
        TOutputFile out;
        out.SetLineEnd(OutputLineEnd(view.lm));
        if (!out.Open(PiecePath(opts_.work, piece_))) {
            error_ = out.error();
            return false;
        }
        TMeta meta;
        const bool done = opts_.job == TDistJob::kCount ? Count(view.lm, sorted, out, meta)
                                                        : Dedup(view.lm, sorted, out, meta);
        if (!done)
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
    // Every map's part of this piece, map after map.
    bool ReadMaps() {
        for (uint32_t m = 0; m < opts_.maps; ++m) {
            TRunFileReader in;
            bool lf = false;
            if (!in.Open(MapPartPath(opts_.work, m, piece_), kDistMapPart, m, piece_, lf)) {
                error_ = in.error();
                return false;
            }
            if (m > 0 && lf != lf_) {
                error_ = "The maps of the run read the sources with different line ends";
                return false;
            }
            lf_ = lf;
            const size_t eolSize = lf ? 1 : 2;
            text_.Reserve(text_.size() + in.Size());
            TLineRecord r{};
            while (in.Read(&r, sizeof r)) {
                const uint64_t at = text_.size();
                if (r.bytes < eolSize) {
                    error_ = "Cannot read \"" + MapPartPath(opts_.work, m, piece_) +
                             "\": a line record is damaged";
                    return false;
                }
                text_.resize(at + r.bytes);
                if (!in.Read(text_.data() + at, r.bytes)) {
                    if (in.error().empty())
                        error_ = "Cannot read \"" + MapPartPath(opts_.work, m, piece_) +
                                 "\": it ends in the middle of a record";
                    else
                        error_ = in.error();
                    return false;
                }
                entries_.push_back(TDupEntry{r.hash, r.check, PackPos(at, r.bytes - eolSize)});
                if (opts_.keepOrder) {
                    places_.push_back(r.place);
                    starts_.push_back(at);
                }
            }
            if (!in.error().empty()) {
                error_ = in.error();
                return false;
            }
        }
        return true;
    }

    bool Dedup(TLineMapData& lm, const THashPartitions& sorted, TOutputFile& out, TMeta& meta) {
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
        const TDistHeader h = MakeDistHeader(kDistPlaced, lf_, 0, piece_);
        if (!buffer.Add(&h, sizeof h))
            return false;
        const size_t eolSize = OutputLineEnd(lm).size();
        uint64_t record = 0;
        for (uint64_t i = 0; i < k; ++i) {
            const uint64_t start = EntryStart(entries_[i]);
            // Records lie in text order: the kept ones are met walking on.
            while (starts_[record] != start)
                ++record;
            const uint64_t next = record + 1 < starts_.size() ? starts_[record + 1] : text_.size();
            const uint64_t length = next - start - eolSize;
            const TPlacedLine line{places_[record], length};
            if (!buffer.Add(&line, sizeof line) || !buffer.Add(text_.data() + start, length))
                return false;
        }
        return buffer.Flush();
    }

    bool Count(TLineMapData& lm, const THashPartitions& sorted, TOutputFile& out, TMeta& meta) {
        uint64_t rows = 0;
        if (!CountKeys(lm, keySpec_, entries_.data(), sorted, opts_.threads, rows, error_))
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
    GrowArray<TDupEntry> entries_;
    // For a piece in source order: each line's place, and where its text
    // starts here.
    GrowArray<uint64_t> places_;
    GrowArray<uint64_t> starts_;
    GrowArray<char> text_;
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
