// A reduce: the lines every map put in one piece, read back in the order of
// the maps, which is the order of the sources, and taken through the phases
// one run takes a hash range through: sorted by hash, cleared of
// duplicates (or counted by key), written.
#include "spread/files.h"
#include "spread/steps.h"

#include "algebra/keyjoin.h"
#include "keyed/dupentry.h"
#include "keyed/entrykey.h"
#include "keyed/hashorder.h"
#include "keyed/job.h"
#include "keyed/partstore.h"
#include "keyed/remove.h"
#include "keyed/sort.h"
#include "keyed/sourceorder.h"
#include "keyed/tally.h"
#include "linestore/busguard.h"
#include "linestore/growarray.h"
#include "linestore/linemap.h"
#include "run/outputfile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

namespace tessily {

namespace {

// The most a tally's tables take before a piece is counted in hash order
// instead: a few million keys.
constexpr uint64_t kTallyBytes = 256 << 20;
// The most sub-pieces a piece larger than the cap is cut into, and the
// buffer of each while it is cut.
constexpr uint32_t kMaxSubPieces = 4096;
constexpr size_t kMinSubChunkBytes = 256;
constexpr size_t kMaxSubChunkBytes = 1 << 20;

unsigned BitsOf(uint64_t n) {
    unsigned bits = 0;
    while ((uint64_t{1} << bits) < n)
        ++bits;
    return bits;
}

// A folder of its own in the temporary folder, removed with everything in
// it however the reduce ends.
class TScratchFolder {
public:
    bool Make(const std::string& parent, std::string& error) {
        std::string name = parent + "/tessily-reduce-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) {
            error = SysError("Cannot create a temporary folder in", parent, errno);
            return false;
        }
        path_ = name;
        return true;
    }
    const std::string& path() const { return path_; }
    ~TScratchFolder() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }

private:
    std::string path_;
};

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
    // `whole`: the piece is taken as it is, without a look at its size (a
    // sub-piece of a piece larger than the cap).
    ReduceRun(const TDistOptions& opts, uint32_t piece, std::string& error, bool whole = false)
        : opts_(opts), piece_(piece), error_(error), keySpec_(opts.key), whole_(whole),
          removed_(opts.job == TDistJob::kDedup && !opts.removed.empty()),
          placed_(opts.textInParts && (opts.keepOrder || removed_)) {}

    bool Run(TDistResults& results) {
        uint64_t lines = 0;
        if (!whole_) {
            if (!PieceLines(lines))
                return false;
            const uint32_t subs = SubPieces(lines);
            if (subs > 1)
                return RunInSubPieces(subs, lines, results);
        }
        if (!(opts_.textInParts ? ReadMaps() : ReadEntries()))
            return false;
        TOutputFile out, side;
        out.SetLineEnd(OutputLineEnd(lm_));
        if (!out.Open(PiecePath(opts_.work, piece_)) ||
            (!SidePath(opts_.work, piece_).empty() && !side.Open(SidePath(opts_.work, piece_)))) {
            error_ = out.error().empty() ? side.error() : out.error();
            return false;
        }
        TMeta meta;
        const bool done =
            opts_.job == TDistJob::kCount ? Count(lm_, out, meta) : Dedup(lm_, out, side, meta);
        if (!done)
            return false;
        // Lines of a source written to meanwhile may be of either version.
        if (!opts_.textInParts && lm_.map != nullptr && !SourcesUnchanged(lm_, error_))
            return false;
        if (!Commit(out, side))
            return false;
        results.linesRead = entries_.size();
        results.linesWritten = MetaNumber(meta, "written");
        results.keys = MetaNumber(meta, "keys");
        return WriteMeta(PieceMetaPath(opts_.work, piece_), meta, error_);
    }

private:
    // The file a piece's lines not kept need beside it: their text with
    // their places, or (the text in the sources, the target in hash order)
    // the kept entries in source order, for the finish's pass over the
    // sources. Empty when there is none.
    std::string SidePath(const std::string& work, uint32_t piece) const {
        if (!removed_)
            return {};
        if (opts_.textInParts)
            return PieceRemovedPath(work, piece);
        return opts_.keepOrder ? std::string() : PieceKeptPath(work, piece);
    }

    // The side file first: the piece's own file and its meta say the
    // reduce is done.
    bool Commit(TOutputFile& out, TOutputFile& side) {
        if ((!SidePath(opts_.work, piece_).empty() && !side.Commit()) || !out.Commit()) {
            error_ = side.error().empty() ? out.error() : side.error();
            return false;
        }
        return true;
    }

    // The lines of this piece, as the maps counted them.
    bool PieceLines(uint64_t& lines) {
        for (uint32_t m = 0; m < opts_.maps; ++m) {
            TMeta meta;
            if (!ReadMeta(MapMetaPath(opts_.work, m), meta, error_)) {
                error_ = "Cannot reduce piece " + std::to_string(piece_) + ": map " +
                         std::to_string(m) + " has not finished (" + error_ + ")";
                return false;
            }
            const std::vector<std::string> v = MetaValues(meta, "piecelines");
            if (v.size() != opts_.pieces) {
                error_ = "Cannot reduce piece " + std::to_string(piece_) + ": map " +
                         std::to_string(m) + " was cut into other pieces than " +
                         std::to_string(opts_.pieces);
                return false;
            }
            lines += std::strtoull(v[piece_].c_str(), nullptr, 10);
            const std::vector<std::string> q = MetaValues(meta, "piecequarters");
            if (q.size() == size_t{4} * opts_.pieces)
                for (size_t k = 0; k < 4; ++k)
                    quarters_.push_back(std::strtoull(q[piece_ * 4 + k].c_str(), nullptr, 10));
        }
        // Only where every map told them.
        if (quarters_.size() != size_t{4} * opts_.maps)
            quarters_.clear();
        return true;
    }

    // How many sub-pieces keep a piece of `lines` lines within the cap:
    // half of it for the entries (and places), the rest for the phases.
    uint32_t SubPieces(uint64_t lines) const {
        const uint64_t perLine = sizeof(TDupEntry) + (placed_ ? 2 * sizeof(uint64_t) : 0);
        const uint64_t half = std::max<uint64_t>(CapOf(opts_.memoryCap) / 2, 1);
        uint64_t subs = 1;
        const unsigned most = std::min<unsigned>(BitsOf(kMaxSubPieces), 24 - BitsOf(opts_.pieces));
        while (subs < (uint64_t{1} << most) && lines * perLine / subs > half)
            subs *= 2;
        return static_cast<uint32_t>(subs);
    }

    // A piece larger than the cap: cut by the next bits of the hash into
    // sub-pieces in a folder of its own, each the piece of a run cut
    // `subs` times finer; each sub-piece reduced alone, and their files
    // joined into the piece's, in hash order or merged.
    bool RunInSubPieces(uint32_t subs, uint64_t lines, TDistResults& results) {
        TScratchFolder scratch;
        if (!scratch.Make(opts_.tempDir.empty() ? DefaultTempDir() : opts_.tempDir, error_))
            return false;
        TDistOptions finer = opts_;
        finer.work = scratch.path();
        finer.pieces = opts_.pieces * subs;
        const uint32_t first = piece_ * subs;
        for (uint32_t m = 0; m < opts_.maps; ++m)
            if (!CutMapPart(m, subs, finer))
                return false;
        TMeta meta;
        uint64_t written = 0, keys = 0;
        for (uint32_t s = 0; s < subs; ++s) {
            TDistResults sub;
            ReduceRun run(finer, first + s, error_, true);
            if (!run.Run(sub))
                return false;
            written += sub.linesWritten;
            keys += sub.keys;
            // What the sub-piece read is no longer needed; whatever is left
            // goes with the folder.
            std::error_code ignored;
            for (uint32_t m = 0; m < opts_.maps; ++m)
                std::filesystem::remove(MapPartPath(finer.work, m, first + s), ignored);
        }
        if (!JoinSubPieces(finer, first, subs, written))
            return false;
        meta.push_back({"written", std::to_string(written)});
        if (opts_.job == TDistJob::kCount)
            meta.push_back({"keys", std::to_string(keys)});
        results.linesRead = lines;
        results.linesWritten = written;
        results.keys = keys;
        return WriteMeta(PieceMetaPath(opts_.work, piece_), meta, error_);
    }

    // Map m's part of this piece into `finer`'s parts of its sub-pieces,
    // record by record in the order they stand.
    bool CutMapPart(uint32_t m, uint32_t subs, const TDistOptions& finer) {
        TRunFileReader in;
        bool lf = false;
        const uint32_t kind = opts_.textInParts ? kDistMapPart : kDistMapEntries;
        if (!in.Open(MapPartPath(opts_.work, m, piece_), kind, m, piece_, lf)) {
            error_ = in.error();
            return false;
        }
        const unsigned shift = 32 - BitsOf(finer.pieces);
        const uint32_t first = piece_ * subs;
        std::vector<std::unique_ptr<TOutputFile>> files;
        std::vector<TOutputFile*> sinks;
        for (uint32_t s = 0; s < subs; ++s) {
            files.push_back(std::make_unique<TOutputFile>());
            const TDistHeader h = MakeDistHeader(kind, lf, m, first + s);
            if (!files.back()->Open(MapPartPath(finer.work, m, first + s)) ||
                !files.back()->WriteRaw(reinterpret_cast<const char*>(&h), sizeof h)) {
                error_ = files.back()->error();
                return false;
            }
            sinks.push_back(files.back().get());
        }
        // A quarter of the cap for the sub-pieces' buffers.
        const size_t chunk = std::clamp<uint64_t>(CapOf(opts_.memoryCap) / 4 / subs,
                                                  kMinSubChunkBytes, kMaxSubChunkBytes) /
                             16 * 16;
        TPartStore store(std::move(sinks), chunk);
        std::string text;
        for (;;) {
            uint32_t hash = 0;
            bool more = false;
            if (opts_.textInParts) {
                TLineRecord r;
                more = in.Read(&r, sizeof r);
                if (more) {
                    text.resize(r.bytes);
                    if (!in.Read(text.data(), r.bytes))
                        break;
                    hash = r.hash;
                    const size_t s = (hash >> shift) & (subs - 1);
                    if (!store.Append(s, &r, sizeof r) ||
                        !store.Append(s, text.data(), text.size())) {
                        error_ = store.error();
                        return false;
                    }
                }
            } else {
                TDupEntry e;
                more = in.Read(&e, sizeof e);
                if (more && !store.Append((e.hash >> shift) & (subs - 1), &e, sizeof e)) {
                    error_ = store.error();
                    return false;
                }
            }
            if (!more)
                break;
        }
        if (!in.error().empty()) {
            error_ = in.error();
            return false;
        }
        if (!store.Finish()) {
            error_ = store.error();
            return false;
        }
        for (auto& f : files)
            if (!f->Commit()) {
                error_ = f->error();
                return false;
            }
        return true;
    }

    // The sub-pieces' files, `first` on, into this piece's: one after
    // another where they are in hash order, else merged by place (or, for
    // rows, by count), under this piece's header.
    bool JoinSubPieces(const TDistOptions& finer, uint32_t first, uint32_t subs,
                       uint64_t& written) {
        bool lf = false;
        {
            TRunFileReader probe;
            // The sub-pieces' line ends, told by the first of them.
            const uint32_t kind = opts_.job == TDistJob::kCount            ? kDistCountRows
                                  : !opts_.keepOrder && !opts_.textInParts ? kDistHashEntries
                                  : !opts_.keepOrder                       ? kDistHashOrder
                                  : opts_.textInParts                      ? kDistPlaced
                                                                           : kDistKeptEntries;
            if (!probe.Open(PiecePath(finer.work, first), kind, UINT32_MAX, first, lf)) {
                error_ = probe.error();
                return false;
            }
        }
        const auto files = [&](std::string (*path)(const std::string&, uint32_t)) {
            std::vector<TRecordFile> v;
            for (uint32_t s = 0; s < subs; ++s)
                v.push_back({path(finer.work, first + s), first + s});
            return v;
        };
        TOutputFile out, side;
        if (!out.Open(PiecePath(opts_.work, piece_)) ||
            (!SidePath(opts_.work, piece_).empty() && !side.Open(SidePath(opts_.work, piece_)))) {
            error_ = out.error().empty() ? side.error() : out.error();
            return false;
        }
        bool joined = false;
        if (opts_.job == TDistJob::kCount) {
            written = 0;
            joined = Join(out, kDistCountRows, lf, [&] {
                return MergeRecords<TCountRow>(
                    files(&PiecePath), kDistCountRows, &RowBefore,
                    [&](const TRecordCursor<TCountRow>& c, bool& more) {
                        ++written;
                        more = opts_.top == 0 || written < opts_.top;
                        return Put(out, c.head, c.text);
                    },
                    error_, CapOf(opts_.memoryCap) / 4);
            });
        } else if (!opts_.keepOrder && !opts_.textInParts) {
            joined = Join(out, kDistHashEntries, lf,
                          [&] { return JoinHashEntries(out, files(&PiecePath)); });
        } else if (!opts_.keepOrder) {
            joined = Join(out, kDistHashOrder, lf, [&] {
                for (uint32_t s = 0; s < subs; ++s) {
                    TRunFileReader in;
                    bool sublf = false;
                    const std::string path = PiecePath(finer.work, first + s);
                    if (!in.Open(path, kDistHashOrder, UINT32_MAX, first + s, sublf)) {
                        error_ = in.error();
                        return false;
                    }
                    if (!out.CopyFrom(in.fd(), sizeof(TDistHeader),
                                      in.Size() - sizeof(TDistHeader))) {
                        error_ = out.SourceFault() ? ReadFaultMessage(path, out.SourceError())
                                                   : out.error();
                        return false;
                    }
                }
                return true;
            });
        } else {
            joined = JoinByPlace(out, opts_.textInParts ? kDistPlaced : kDistKeptEntries, lf,
                                 files(&PiecePath));
        }
        if (!joined)
            return false;
        if (!SidePath(opts_.work, piece_).empty()) {
            const bool removedLines = opts_.textInParts;
            if (!JoinByPlace(side, removedLines ? kDistRemovedLines : kDistKeptEntries, lf,
                             files(removedLines ? &PieceRemovedPath : &PieceKeptPath)))
                return false;
        }
        return Commit(out, side);
    }

    // The sub-pieces' partition tables one after another, then their
    // entries: one table of the piece's partitions in hash order.
    bool JoinHashEntries(TOutputFile& out, const std::vector<TRecordFile>& subs) {
        std::vector<std::unique_ptr<TRunFileReader>> in;
        std::vector<uint64_t> partitions;
        uint64_t total = 0;
        for (const TRecordFile& f : subs) {
            in.push_back(std::make_unique<TRunFileReader>());
            // Only the partitions' count is read through it.
            in.back()->SetBuffer(0);
            bool lf = false;
            uint64_t n = 0;
            if (!in.back()->Open(f.path, kDistHashEntries, UINT32_MAX, f.piece, lf) ||
                !in.back()->Read(&n, sizeof n)) {
                error_ = in.back()->error().empty()
                             ? "Cannot read \"" + f.path + "\": it is cut short"
                             : in.back()->error();
                return false;
            }
            partitions.push_back(n);
            total += n;
        }
        if (!Put(out, total, std::string()))
            return false;
        const uint64_t tableStart = sizeof(TDistHeader) + sizeof(uint64_t);
        for (size_t k = 0; k < subs.size(); ++k)
            if (!out.CopyFrom(in[k]->fd(), tableStart, partitions[k] * sizeof(TPartitionRow))) {
                error_ = out.SourceFault() ? ReadFaultMessage(subs[k].path, out.SourceError())
                                           : out.error();
                return false;
            }
        for (size_t k = 0; k < subs.size(); ++k) {
            const uint64_t from = tableStart + partitions[k] * sizeof(TPartitionRow);
            if (in[k]->Size() < from || !out.CopyFrom(in[k]->fd(), from, in[k]->Size() - from)) {
                error_ = out.SourceFault() || in[k]->Size() < from
                             ? ReadFaultMessage(subs[k].path, out.SourceError())
                             : out.error();
                return false;
            }
        }
        return true;
    }

    // `body` under this piece's header of `kind`.
    template <class Body> bool Join(TOutputFile& out, uint32_t kind, bool lf, Body body) {
        const TDistHeader h = MakeDistHeader(kind, lf, 0, piece_);
        if (!out.WriteRaw(reinterpret_cast<const char*>(&h), sizeof h)) {
            error_ = out.error();
            return false;
        }
        return body();
    }

    bool JoinByPlace(TOutputFile& out, uint32_t kind, bool lf, const std::vector<TRecordFile>& in) {
        return Join(out, kind, lf, [&] {
            if (kind == kDistKeptEntries)
                return MergeRecords<TDupEntry>(
                    in, kind, &EntryBefore,
                    [&](const TRecordCursor<TDupEntry>& c, bool&) {
                        return Put(out, c.head, std::string());
                    },
                    error_, CapOf(opts_.memoryCap) / 4);
            return MergeRecords<TPlacedLine>(
                in, kind, &PlacedBefore,
                [&](const TRecordCursor<TPlacedLine>& c, bool&) {
                    return Put(out, c.head, c.text);
                },
                error_, CapOf(opts_.memoryCap) / 4);
        });
    }

    template <class Head> bool Put(TOutputFile& out, const Head& head, const std::string& text) {
        if (!out.WriteRaw(reinterpret_cast<const char*>(&head), sizeof head) ||
            (!text.empty() && !out.WriteRaw(text.data(), text.size()))) {
            error_ = out.error();
            return false;
        }
        return true;
    }

    // The entries every map put in this piece, map after map: their places
    // are where their lines stand in the sources, opened as the maps opened
    // them.
    bool ReadEntries() {
        TLineEnds lineEnds;
        if (!OpenDistSources(opts_, lm_, lineEnds, error_, TMapUse::kWhole))
            return false;
        lf_ = lm_.lf;
        // The parts' sizes are added up before any is read, so that the
        // entries take one mapping of their whole size: growing it would move
        // it, and a move splits the huge pages the sort's random moves rely on.
        const auto open = [&](uint32_t m, TRunFileReader& in, uint64_t& bytes) {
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
            bytes = in.Size() - sizeof(TDistHeader);
            if (bytes % sizeof(TDupEntry) != 0) {
                error_ = "Cannot read \"" + path + "\": it ends in the middle of a record";
                return false;
            }
            return true;
        };
        uint64_t total = 0;
        for (uint32_t m = 0; m < opts_.maps; ++m) {
            TRunFileReader in;
            uint64_t bytes = 0;
            if (!open(m, in, bytes))
                return false;
            if (!quarters_.empty() &&
                bytes / sizeof(TDupEntry) != std::accumulate(quarters_.begin() + 4 * m,
                                                             quarters_.begin() + 4 * m + 4,
                                                             uint64_t{0}))
                return NotAsCounted(m);
            total += bytes / sizeof(TDupEntry);
        }
        entries_.Reserve(total);
        // A dedup's entries go straight to their quarter of the piece (map
        // after map within it), so that the sort has no first pass to make
        // over them all on one core. A count's tally takes them in the order
        // of the sources.
        std::vector<uint64_t> at;
        if (opts_.job == TDistJob::kDedup && !quarters_.empty()) {
            at.resize(quarters_.size());
            uint64_t next = 0;
            for (size_t q = 0; q < 4; ++q) {
                for (uint32_t m = 0; m < opts_.maps; ++m) {
                    at[size_t{4} * m + q] = next;
                    next += quarters_[size_t{4} * m + q];
                }
                grouped_.ends[q] = next;
            }
            grouped_.bits = 2;
            entries_.resize(total);
        }
        for (uint32_t m = 0; m < opts_.maps; ++m) {
            TRunFileReader in;
            uint64_t bytes = 0;
            if (!open(m, in, bytes))
                return false;
            if (!at.empty()) {
                if (!ReadIntoQuarters(in, m, bytes / sizeof(TDupEntry), at.data() + size_t{4} * m))
                    return false;
                continue;
            }
            const uint64_t n = entries_.size();
            entries_.resize(n + bytes / sizeof(TDupEntry));
            if (bytes > 0 && !in.Read(entries_.data() + n, bytes))
                return CutShort(in, m);
        }
        return true;
    }

    bool CutShort(const TRunFileReader& in, uint32_t m) {
        error_ = in.error().empty()
                     ? "Cannot read \"" + MapPartPath(opts_.work, m, piece_) + "\": it is cut short"
                     : in.error();
        return false;
    }

    bool NotAsCounted(uint32_t m) {
        error_ = "Cannot read \"" + MapPartPath(opts_.work, m, piece_) +
                 "\": it does not hold the lines its map counted";
        return false;
    }

    // Map m's `n` entries (as many as it counted), each to the next place of
    // its quarter (`at`, four of them, moved on) until the map's count of
    // that quarter is reached.
    bool ReadIntoQuarters(TRunFileReader& in, uint32_t m, uint64_t n, uint64_t* at) {
        const unsigned shift = 30 - BitsOf(opts_.pieces);
        uint64_t end[4];
        for (size_t q = 0; q < 4; ++q)
            end[q] = at[q] + quarters_[size_t{4} * m + q];
        constexpr uint64_t kChunk = 1 << 16;
        std::vector<TDupEntry> chunk(static_cast<size_t>(std::min(n, kChunk)));
        TDupEntry* a = entries_.data();
        for (uint64_t done = 0; done < n;) {
            const uint64_t k = std::min(n - done, kChunk);
            if (!in.Read(chunk.data(), k * sizeof(TDupEntry)))
                return CutShort(in, m);
            for (uint64_t i = 0; i < k; ++i) {
                const unsigned q = (chunk[i].hash >> shift) & 3;
                if (at[q] == end[q])
                    return NotAsCounted(m);
                a[at[q]++] = chunk[i];
            }
            done += k;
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
        if (placed_) {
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
                          placed_ ? places_.data() + n : nullptr,
                          placed_ ? starts_.data() + n : nullptr,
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
        if (placed_) {
            places_.resize(n);
            starts_.resize(n);
        }
        return true;
    }

    // The piece's entries in hash order. Every hash here begins with the
    // piece's bits.
    THashPartitions Sorted() {
        return SortByHash(entries_.data(), entries_.size(), opts_.threads,
                          32 - BitsOf(opts_.pieces), grouped_.bits != 0 ? &grouped_ : nullptr);
    }

    bool Dedup(TLineMapData& lm, TOutputFile& out, TOutputFile& side, TMeta& meta) {
        const THashPartitions sorted = Sorted();
        TKept kept;
        if (!RemoveDuplicates(lm, keySpec_, entries_.data(), sorted, opts_.threads, kept)) {
            error_ = lm.error;
            return false;
        }
        meta.push_back({"written", std::to_string(kept.Lines())});
        if (!opts_.keepOrder && !opts_.textInParts) {
            // The kept entries alone: the finish writes their lines.
            Buffered buffer(out, error_);
            const TDistHeader h = MakeDistHeader(kDistHashEntries, lf_, 0, piece_);
            const uint64_t partitions = sorted.count();
            if (!buffer.Add(&h, sizeof h) || !buffer.Add(&partitions, sizeof partitions))
                return false;
            for (size_t p = 0; p < partitions; ++p) {
                const TPartitionRow row{kept.count[p], kept.bytes[p]};
                if (!buffer.Add(&row, sizeof row))
                    return false;
            }
            for (size_t p = 0; p < partitions; ++p)
                if (!buffer.Add(entries_.data() + sorted.Begin(p),
                                kept.count[p] * sizeof(TDupEntry)))
                    return false;
            if (!buffer.Flush())
                return false;
            if (!removed_)
                return true;
        } else if (!opts_.keepOrder) {
            const TDistHeader h = MakeDistHeader(kDistHashOrder, lf_, 0, piece_);
            if (!out.WriteRaw(reinterpret_cast<const char*>(&h), sizeof h)) {
                error_ = out.error();
                return false;
            }
            if (!WriteKept(lm, entries_.data(), sorted, kept, opts_.threads, out, error_))
                return false;
            if (!removed_)
                return true;
        }
        // In the order of the sources, each with its place, for the finish
        // to merge the pieces by.
        const uint64_t k = KeptInFileOrder(entries_.data(), sorted, kept, opts_.threads);
        if (!opts_.textInParts) {
            // The kept entries alone: the finish reads the sources once more,
            // front to back, as one run does, and writes the lines not kept
            // on that pass too.
            Buffered buffer(opts_.keepOrder ? out : side, error_);
            const TDistHeader h = MakeDistHeader(kDistKeptEntries, lf_, 0, piece_);
            return buffer.Add(&h, sizeof h) && buffer.Add(entries_.data(), k * sizeof(TDupEntry)) &&
                   buffer.Flush();
        }
        Buffered keptLines(out, error_), removedLines(side, error_);
        const TDistHeader keptHead = MakeDistHeader(kDistPlaced, lf_, 0, piece_);
        const TDistHeader removedHead = MakeDistHeader(kDistRemovedLines, lf_, 0, piece_);
        if ((opts_.keepOrder && !keptLines.Add(&keptHead, sizeof keptHead)) ||
            (removed_ && !removedLines.Add(&removedHead, sizeof removedHead)))
            return false;
        // Records lie in the order of the mapping, as do the kept entries
        // now: each record is met as kept or not, walking on.
        const uint64_t eolSize = OutputLineEnd(lm).size();
        std::string text;
        uint64_t next = 0;
        for (uint64_t record = 0; record < starts_.size(); ++record) {
            const bool isKept = next < k && EntryStart(entries_[next]) == starts_[record];
            if (isKept ? !opts_.keepOrder : !removed_) {
                next += isKept ? 1 : 0;
                continue;
            }
            TDupEntry line = isKept ? entries_[next++] : TDupEntry{};
            if (!isKept) {
                TLineRecord r;
                if (!GuardedCopy(&r, lm.map + starts_[record] - sizeof r, sizeof r)) {
                    error_ = ShrankMessage(lm);
                    return false;
                }
                line.pos = PackPos(starts_[record], r.bytes - eolSize);
            }
            if (!ReadKey(lm, TKeySpec{}, line, text)) {
                error_ = ShrankMessage(lm);
                return false;
            }
            const TPlacedLine placed{places_[record], text.size()};
            Buffered& to = isKept ? keptLines : removedLines;
            if (!to.Add(&placed, sizeof placed) || !to.Add(text.data(), text.size()))
                return false;
        }
        return (!opts_.keepOrder || keptLines.Flush()) && (!removed_ || removedLines.Flush());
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
        OrderArenaRows(arena, entries_.data(), rows, opts_.top, opts_.threads);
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
    const bool whole_;
    const bool removed_; // the lines not kept are kept aside too
    const bool placed_;  // each line's place and record are at hand
    bool lf_ = false;
    TLineMapData lm_; // the parts of the piece, side by side
    GrowArray<TDupEntry> entries_;
    // Each map's count of its entries in each quarter of the piece (by the
    // two hash bits under the piece's), four a map, where the maps told;
    // and the quarters' ends once the entries were read into them.
    std::vector<uint64_t> quarters_;
    THashGroups grouped_;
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
