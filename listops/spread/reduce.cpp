// A reduce: the lines every map put in one piece, read back in the order of
// the maps (the order of the sources), and the engine's work on them as on
// a group of its buckets: cut into buckets by the hash bits under the
// piece's, each bucket sorted and cleared of duplicates (or counted by key)
// while it is in cache, on whichever core is free. A piece larger than the
// cap goes through temporary partitions first, as a run over its cap does.
#include "spread/runfiles.h"
#include "spread/stepfile.h"
#include "spread/steps.h"

#include "keyed/countkeys.h"
#include "keyed/dupentry.h"
#include "keyed/entrykey.h"
#include "keyed/hashorder.h"
#include "keyed/partstore.h"
#include "keyed/plan.h"
#include "keyed/remove.h"
#include "keyed/rows.h"
#include "keyed/scan.h"
#include "keyed/sort.h"
#include "keyed/sourceorder.h"
#include "keyed/tally.h"
#include "keys/hash.h"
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

// What a reduce reads from a map's file at a time where it does not read a
// section whole.
constexpr uint64_t kReadChunk = 1 << 20;
// Blocks of the sections the places read here and there: the rows of a
// count and the indexes of the maps' lines, searched by halves.
constexpr size_t kSearchedBlockBytes = 4 << 10;

// A buffer of a partition's text read as an ANSI list in memory by the
// engine's phases, its line records walked: it owns no mapping.
struct TextView {
    TLineMapData lm;
    TextView(bool lf, bool utf8, const std::string& path) {
        lm.lmaptype = kEncAnsi;
        lm.lf = lf;
        lm.utf8 = utf8;
        lm.path = path;
    }
    void Use(const char* text, uint64_t size) {
        lm.map = text;
        lm.lmapsize = size;
    }
    ~TextView() { lm.map = nullptr; }
    TextView(const TextView&) = delete;
    TextView& operator=(const TextView&) = delete;
};

// Source-order items of the piece, map by map: the runs of its maps in one
// section, and their index.
class MapRuns {
public:
    MapRuns(TStepFileWriter& writer, size_t section, size_t index, uint32_t maps)
        : writer_(writer), section_(section), index_(index), runs_(maps, TMapRun{0, 0, 0, 0}) {}

    // The next item, of map `m` (maps come in order), `bytes` of output.
    bool Add(uint32_t m, const void* data, size_t n, uint64_t bytes) {
        runs_[m].count += 1;
        runs_[m].bytes += bytes;
        return n == 0 || writer_.Append(section_, data, n);
    }
    // Output bytes alone, of an item kept nowhere here.
    void Count(uint32_t m, uint64_t bytes) { runs_[m].bytes += bytes; }
    // Each map's place in the section, from the sizes added up.
    void Close(uint64_t itemBytes) {
        uint64_t offset = 0, before = 0;
        for (TMapRun& r : runs_) {
            r.offset = offset;
            r.before = before;
            offset += itemBytes == 0 ? 0 : r.count * itemBytes;
            before += r.bytes;
        }
    }
    // With records of their own sizes the offsets are told as they come.
    void SetOffsets(const std::vector<uint64_t>& offsets) {
        uint64_t before = 0;
        for (size_t m = 0; m < runs_.size(); ++m) {
            runs_[m].offset = offsets[m];
            runs_[m].before = before;
            before += runs_[m].bytes;
        }
    }
    uint64_t Bytes() const {
        uint64_t n = 0;
        for (const TMapRun& r : runs_)
            n += r.bytes;
        return n;
    }
    bool Write() { return writer_.Append(index_, runs_.data(), runs_.size() * sizeof(TMapRun)); }

private:
    TStepFileWriter& writer_;
    size_t section_, index_;
    std::vector<TMapRun> runs_;
};

class ReduceWork {
public:
    ReduceWork(const TSpreadOptions& opts, uint32_t piece, TLineMapData& sources,
               std::string& error)
        : opts_(opts), piece_(piece), sources_(sources), error_(error), cap_(CapOf(opts.memoryCap)),
          bits_(PieceBits(opts.pieces)),
          removed_(opts.job == TSpreadJob::kDedup && !opts.removed.empty()),
          inOrder_(opts.job == TSpreadJob::kDedup && (opts.keepOrder || removed_)),
          view_(false, false, opts.work) {}

    TOutputFile out;

    bool Write(TSpreadResults& results) {
        id_.options = OptionsIdentity(opts_);
        if (!opts_.textInParts) {
            std::vector<TSourceStamp> stamps;
            if (!StampSources(opts_.sources, stamps, id_.sources, error_))
                return false;
        }
        if (!ReadTails())
            return false;
        if (!out.Open(PiecePath(opts_.work, piece_))) {
            error_ = out.error();
            return false;
        }
        TStepFileWriter writer(out, TStepKind::kPiece, piece_, id_, kPieceSections,
                               ChunkBytesOf(cap_, 4));
        writer_ = &writer;
        SetUpRuns();
        if (opts_.job == TSpreadJob::kCount) {
            writer.SetBlockBytes(kPieceTarget, kSearchedBlockBytes);
            writer.SetBlockBytes(kPieceTargetIndex, kSearchedBlockBytes);
        }
        writer.SetBlockBytes(kPieceRemovedIndex, kSearchedBlockBytes);
        if (inOrder_) {
            writer.SetBlockBytes(kPieceTargetIndex, kSearchedBlockBytes);
            // A place reads these a block at a time from every piece at
            // once: all of them within a quarter of the cap.
            writer.SetBlockBytes(kPieceTarget, ChunkBytesOf(cap_, opts_.pieces));
            writer.SetBlockBytes(kPieceRemoved, ChunkBytesOf(cap_, opts_.pieces));
        }
        // The piece's entries take half the cap at most, its text with
        // them where it came along.
        const uint64_t held = lines_ * sizeof(TDupEntry) + (opts_.textInParts ? textBytes_ : 0);
        const unsigned below = kHashBits - bits_;
        const TPartitionPlan plan = PlanPartitions(held, cap_, 1, std::min(kMaxPartBits, below), 0);
        if (!(plan.partBits == 0 ? InMemory() : ThroughPartitions(plan)) || !Close())
            return false;
        results.linesRead = lines_;
        results.linesWritten = summary_.written;
        results.keys = summary_.keys;
        return true;
    }

private:
    // Each map's tail of its section of this piece: how many lines it gave
    // the piece, and that every map read the same sources alike.
    bool ReadTails() {
        mapLines_.assign(opts_.maps, 0);
        mapGroups_.assign(size_t{opts_.maps} * kGroups, 0);
        for (uint32_t m = 0; m < opts_.maps; ++m) {
            TStepFileReader in;
            TStepSection section;
            if (!OpenMap(in, m, section))
                return false;
            TMapPieceTail tail{};
            if (section.bytes < sizeof tail ||
                !in.Read(section, section.bytes - sizeof tail, &tail, sizeof tail))
                return Refused(in, "it is damaged (a piece's section has no tail)");
            const uint64_t data = section.bytes - sizeof tail;
            const uint64_t least = opts_.textInParts ? sizeof(TLineRecord) + (tail.lf != 0 ? 1 : 2)
                                                     : sizeof(TDupEntry);
            uint64_t grouped = 0;
            for (uint64_t g : tail.groups)
                grouped += g <= tail.lines ? g : tail.lines + 1;
            if (tail.lf > 1 || (m > 0 && (tail.lf != 0) != lf_) || tail.lines > data / least ||
                grouped != tail.lines ||
                (!opts_.textInParts && data != tail.lines * sizeof(TDupEntry)))
                return Refused(in, "it does not hold the lines its map counted");
            lf_ = tail.lf != 0;
            mapLines_[m] = tail.lines;
            for (size_t g = 0; g < kGroups; ++g)
                mapGroups_[m * kGroups + g] = tail.groups[g];
            lines_ += tail.lines;
            textBytes_ += data;
        }
        eol_ = lf_ ? 1 : 2;
        sources_.lf = sources_.lf || lf_;
        view_.lm.lf = lf_;
        TLineEnds ends;
        ends.mode = lf_ ? TLineEndMode::kLf : TLineEndMode::kCrLf;
        ends.encoding = opts_.encoding;
        view_.lm.utf8 = ends.Utf8();
        summary_.lf = lf_;
        return true;
    }

    // Map m's file and its section of this piece; the first map tells the
    // sources every other must have read (with the text in the sources,
    // those this reduce reads).
    bool OpenMap(TStepFileReader& in, uint32_t m, TStepSection& section) {
        if (!in.Open(MapPath(opts_.work, m), TStepKind::kMap, m, id_) ||
            in.Sections() != uint64_t{opts_.pieces} + 1 || !in.Section(piece_, section)) {
            error_ = in.error().empty() ? "Cannot read " + QuotedName(MapPath(opts_.work, m)) +
                                              ": it is not the file of this step of the run"
                                        : in.error();
            if (in.error().find(": No such file") != std::string::npos)
                error_ = "Cannot reduce piece " + std::to_string(piece_) + ": map " +
                         std::to_string(m) + " has not finished (" + in.error() + ")";
            return false;
        }
        id_.sources = in.Identity().sources;
        return true;
    }

    bool Refused(TStepFileReader& in, const std::string& why) {
        in.Refuse(why);
        error_ = in.error();
        return false;
    }

    // The map of an item of the piece at source place `at`: maps come in
    // order, and every item of a map lies after those of the maps before.
    uint32_t MapOf(uint64_t at) const {
        const auto it = std::lower_bound(
            mapLast_.begin(), mapLast_.end(), at,
            [](const std::pair<uint64_t, uint32_t>& x, uint64_t v) { return x.first < v; });
        return it == mapLast_.end() ? opts_.maps - 1 : it->second;
    }

    // ---- reading the maps' sections ----

    // Map m's records (or entries) of this piece, read a chunk at a time:
    // each whole record handed to `take`, in order, each checked: in the
    // order of the sources, of this piece, within its section (and the
    // sources), and as many as the map counted.
    // `into`, when given, has room for the whole section, which is read
    // there in one go and walked in place.
    template <class Take> bool ReadMap(uint32_t m, Take&& take, char* into = nullptr) {
        TStepFileReader in;
        TStepSection section;
        if (!OpenMap(in, m, section))
            return false;
        const uint64_t end = section.bytes - sizeof(TMapPieceTail);
        uint64_t count = 0;
        std::vector<char> buf;
        const char* data = into;
        size_t size = 0, used = 0;
        uint64_t at = 0; // bytes of the section read into the buffer so far
        if (into != nullptr) {
            if (end > 0 && !in.Read(section, 0, into, end)) {
                error_ = in.error();
                return false;
            }
            size = static_cast<size_t>(end);
            at = end;
        }
        for (;;) {
            for (;;) {
                const size_t left = size - used;
                const char* item = data + used;
                uint64_t size = sizeof(TDupEntry), place = 0;
                if (opts_.textInParts) {
                    TLineRecord r;
                    if (left < sizeof r)
                        break;
                    std::memcpy(&r, item, sizeof r);
                    if (r.bytes < eol_ || r.bytes - eol_ > kMaxLineLength ||
                        r.bytes > end - (at - left) - sizeof r)
                        return Refused(in, "it is damaged (a line record runs past its section)");
                    size = sizeof r + r.bytes;
                    place = r.place;
                    if (left < size)
                        break;
                } else {
                    if (left < sizeof(TDupEntry))
                        break;
                    TDupEntry e;
                    std::memcpy(&e, item, sizeof e);
                    if (!EntryInMapping(sources_, e))
                        return Refused(in, "it is damaged (an entry points past the sources)");
                    place = EntryStart(e);
                    // The output bytes of every line of the map, of which
                    // those not kept are the removed lines'.
                    if (removed_ &&
                        !OutputBytes(sources_, &e, 1, eol_, nullptr, removedBytes_[m])) {
                        error_ = ShrankMessage(sources_);
                        return false;
                    }
                }
                uint32_t hash = 0;
                std::memcpy(&hash, item, sizeof hash);
                if ((seen_ && place <= last_) || BucketOf(hash, bits_) != piece_ ||
                    ++count > mapLines_[m])
                    return Refused(in, "it does not hold the lines its map counted");
                seen_ = true;
                last_ = place;
                if (!take(item, static_cast<size_t>(size)))
                    return false;
                used += static_cast<size_t>(size);
            }
            if (at == end)
                break;
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(used));
            used = 0;
            const uint64_t n = std::min(end - at, kReadChunk);
            const size_t had = buf.size();
            buf.resize(had + n);
            if (!in.Read(section, at, buf.data() + had, n)) {
                error_ = in.error();
                return false;
            }
            at += n;
            data = buf.data();
            size = buf.size();
        }
        if (used != size)
            return Refused(in, "it is damaged (a line record runs past its section)");
        if (count != mapLines_[m])
            return Refused(in, "it does not hold the lines its map counted");
        if (count > 0)
            mapLast_.emplace_back(last_, m);
        return true;
    }

    // The entries of text[from, to) of records, pointing at their texts.
    void WalkRecords(const char* text, uint64_t from, uint64_t to, TDupEntry* out, uint64_t& n) {
        for (uint64_t at = from; at < to;) {
            TLineRecord r;
            std::memcpy(&r, text + at, sizeof r);
            at += sizeof r;
            out[n++] = TDupEntry{r.hash, r.check, PackPos(at, r.bytes - eol_)};
            at += r.bytes;
        }
    }

    // ---- in memory ----

    bool InMemory() {
        entries_.resize(lines_);
        if (opts_.textInParts)
            text_.resize(textBytes_);
        // Each group of the piece (by the bits under the piece's) in its own
        // place, the maps' lines of it one after another: each entry goes
        // straight to its group's next place as it is read.
        std::vector<uint64_t> at(size_t{opts_.maps} * kGroups);
        uint64_t next = 0;
        for (size_t g = 0; g < kGroups; ++g) {
            for (uint32_t m = 0; m < opts_.maps; ++m) {
                at[m * kGroups + g] = next;
                next += mapGroups_[m * kGroups + g];
            }
            groups_.ends[g] = next;
        }
        groups_.bits = kGroupBits;
        const unsigned under = kHashBits - bits_;
        uint64_t textAt = 0;
        for (uint32_t m = 0; m < opts_.maps; ++m) {
            uint64_t* const to = at.data() + m * kGroups;
            const uint64_t* const end = mapGroups_.data() + m * kGroups;
            uint64_t seen[kGroups] = {};
            // An entry past its group's count is no line its map counted.
            const auto place = [&](const TDupEntry& e) {
                const size_t g = BucketOf(e.hash, kGroupBits, under);
                if (seen[g]++ == end[g])
                    return false;
                entries_[to[g]++] = e;
                return true;
            };
            bool counted = true;
            uint64_t bytes = 0;
            const auto take = [&](const char* item, size_t size) {
                if (opts_.textInParts) {
                    // The records are read in their place in the text; each
                    // entry points at its line there, and goes to its group.
                    TLineRecord r;
                    std::memcpy(&r, item, sizeof r);
                    const auto at = static_cast<uint64_t>(item - text_.data());
                    counted =
                        place(TDupEntry{r.hash, r.check, PackPos(at + sizeof r, r.bytes - eol_)});
                    bytes += size;
                } else {
                    TDupEntry e;
                    std::memcpy(&e, item, sizeof e);
                    counted = place(e);
                }
                return counted;
            };
            if (!ReadMap(m, take, opts_.textInParts ? text_.data() + textAt : nullptr)) {
                if (!counted)
                    error_ = "Cannot read " + QuotedName(MapPath(opts_.work, m)) +
                             ": it does not hold the lines its map counted";
                return false;
            }
            textAt += bytes;
        }
        view_.Use(text_.data(), textAt);
        return Unit(opts_.textInParts ? view_.lm : sources_, entries_.data(), lines_, 0, &groups_);
    }

    // ---- through partitions ----

    bool ThroughPartitions(const TPartitionPlan& plan) {
        const unsigned below = kHashBits - bits_;
        const size_t parts = size_t{1} << plan.partBits;
        const std::string dir = opts_.tempDir.empty() ? DefaultTempDir() : opts_.tempDir;
        TPartStore store(dir, parts, plan.chunkBytes);
        if (!store.Open()) {
            error_ = store.error();
            return false;
        }
        for (uint32_t m = 0; m < opts_.maps; ++m)
            if (!ReadMap(m, [&](const char* record, size_t size) {
                    uint32_t hash = 0;
                    std::memcpy(&hash, record, sizeof hash);
                    if (!store.Append(BucketOf(hash, plan.partBits, below), record, size)) {
                        error_ = store.error();
                        return false;
                    }
                    return true;
                }))
                return false;
        if (!store.Finish()) {
            error_ = store.error();
            return false;
        }
        // The source-order items of each partition go to scratch of their
        // own, merged into the piece's order at the end.
        std::unique_ptr<TPartStore> keptScratch, removedScratch;
        if (inOrder_) {
            keptScratch = std::make_unique<TPartStore>(dir, parts, plan.chunkBytes);
            removedScratch = std::make_unique<TPartStore>(dir, parts, plan.chunkBytes);
            if (!keptScratch->Open() || !removedScratch->Open()) {
                error_ =
                    keptScratch->error().empty() ? removedScratch->error() : keptScratch->error();
                return false;
            }
            keptScratch_ = keptScratch.get();
            removedScratch_ = removedScratch.get();
        }
        for (size_t p = 0; p < parts; ++p) {
            const uint64_t bytes = store.Bytes(p);
            uint64_t n = 0;
            if (opts_.textInParts) {
                text_.resize(bytes);
                if (!store.Read(p, text_.data())) {
                    error_ = store.error();
                    return false;
                }
                entries_.resize(bytes / (sizeof(TLineRecord) + eol_) + 1);
                WalkRecords(text_.data(), 0, bytes, entries_.data(), n);
                view_.Use(text_.data(), bytes);
            } else {
                n = bytes / sizeof(TDupEntry);
                entries_.resize(n);
                if (!store.Read(p, reinterpret_cast<char*>(entries_.data()))) {
                    error_ = store.error();
                    return false;
                }
            }
            part_ = p;
            if (!Unit(opts_.textInParts ? view_.lm : sources_, entries_.data(), n, plan.partBits))
                return false;
        }
        entries_.clear();
        text_.clear();
        return !inOrder_ || MergeScratch(parts);
    }

    // ---- the engine's work on a piece, or a partition of it ----

    // a[0..n), entries of `lm`, whose hashes agree in their top bits_ +
    // partBits bits.
    // `grouped`, when given, tells the groups the entries arrived in.
    bool Unit(TLineMapData& lm, TDupEntry* a, uint64_t n, unsigned partBits,
              const THashGroups* grouped = nullptr) {
        const unsigned below = kHashBits - bits_ - partBits;
        if (opts_.job == TSpreadJob::kCount)
            return CountUnit(lm, a, n, below, grouped);
        const THashPartitions buckets = Buckets(a, n, below, grouped);
        TKept kept;
        if (!SortAndRemoveDuplicates(lm, opts_.key, a, buckets, opts_.threads, kept)) {
            error_ = lm.error.empty() ? ShrankMessage(lm) : lm.error;
            return false;
        }
        summary_.written += kept.Lines();
        if (!opts_.keepOrder && !HashOrder(lm, a, buckets, kept))
            return false;
        return !inOrder_ || SourceOrder(lm, a, buckets, kept);
    }

    // The kept lines in hash order: their output lines, or where the text
    // is in the sources their entries, bucket by bucket.
    bool HashOrder(TLineMapData& lm, TDupEntry* a, const THashPartitions& buckets,
                   const TKept& kept) {
        if (opts_.textInParts) {
            if (!writer_->BeginDirect(kPieceTarget)) {
                error_ = writer_->error();
                return false;
            }
            if (!WriteKept(lm, a, buckets, kept, opts_.threads, out, error_))
                return false;
            writer_->EndDirect();
            for (uint64_t b : kept.bytes)
                summary_.targetBytes += b;
            return true;
        }
        for (size_t p = 0; p < buckets.count(); ++p) {
            const TBucketRow row{kept.count[p], kept.bytes[p]};
            if (!writer_->Append(kPieceTarget, a + buckets.Begin(p),
                                 kept.count[p] * sizeof(TDupEntry)) ||
                !writer_->Append(kPieceTargetIndex, &row, sizeof row)) {
                error_ = writer_->error();
                return false;
            }
            summary_.targetBytes += kept.bytes[p];
            ++summary_.indexCount;
        }
        return true;
    }

    // The kept lines (and those not kept) in the order of the sources.
    bool SourceOrder(TLineMapData& lm, TDupEntry* a, const THashPartitions& buckets,
                     const TKept& kept) {
        const uint64_t k = KeptInFileOrder(a, buckets, kept, opts_.threads);
        if (!opts_.textInParts) {
            lineBytes_.resize(k);
            uint64_t sum = 0;
            if (!OutputBytes(lm, a, k, eol_, lineBytes_.data(), sum)) {
                error_ = ShrankMessage(lm);
                return false;
            }
            for (uint64_t i = 0; i < k; ++i) {
                const uint32_t m = MapOf(EntryStart(a[i]));
                // The lines not kept are the rest of the map's.
                if (removed_)
                    removedBytes_[m] -= lineBytes_[i];
                if (!Take(true, m, &a[i], sizeof a[i], lineBytes_[i]))
                    return false;
            }
            return true;
        }
        // Records lie in the order of the sources, as do the kept entries
        // now: each record is met as kept or not, walking on.
        uint64_t next = 0;
        for (uint64_t at = 0; at < lm.lmapsize;) {
            TLineRecord r;
            std::memcpy(&r, lm.map + at, sizeof r);
            const uint64_t textAt = at + sizeof r, length = r.bytes - eol_;
            at = textAt + r.bytes;
            const bool isKept = next < k && EntryStart(a[next]) == textAt;
            next += isKept ? 1 : 0;
            if (isKept ? !opts_.keepOrder : !removed_)
                continue;
            record_.resize(sizeof(TPlacedLine) + length);
            const TPlacedLine placed{r.place, length};
            std::memcpy(record_.data(), &placed, sizeof placed);
            std::memcpy(record_.data() + sizeof placed, lm.map + textAt, length);
            if (!Take(isKept, MapOf(r.place), record_.data(), record_.size(), r.bytes))
                return false;
        }
        return true;
    }

    bool TakeKept(uint32_t m, const void* data, size_t n, uint64_t bytes) {
        return Take(true, m, data, n, bytes);
    }
    bool TakeRemoved(uint32_t m, const void* data, size_t n, uint64_t bytes) {
        return Take(false, m, data, n, bytes);
    }

    // A source-order item of map m: straight into its section where the
    // piece is one unit, else into the partition's scratch, with its map
    // and its bytes before it.
    bool Take(bool kept, uint32_t m, const void* data, size_t n, uint64_t bytes) {
        TPartStore* scratch = kept ? keptScratch_ : removedScratch_;
        if (scratch != nullptr) {
            const uint64_t head[3] = {m, n, bytes};
            if (!scratch->Append(part_, head, sizeof head) || !scratch->Append(part_, data, n)) {
                error_ = scratch->error();
                return false;
            }
            return true;
        }
        return Emit(kept, m, data, n, bytes);
    }

    // The runs source-order items go to. With the text in the sources they
    // are the kept entries alone: in the target's section for
    // --keep-order, else in the removed lines' (the places read there
    // which lines were kept), the removed lines' bytes counted by map
    // beside them. With the text in the parts, the kept lines' records
    // (--keep-order) and the removed lines', each in its own section.
    void SetUpRuns() {
        if (!inOrder_)
            return;
        const bool toTarget = opts_.keepOrder;
        if (!opts_.textInParts || toTarget)
            keptRuns_ = std::make_unique<MapRuns>(*writer_, toTarget ? kPieceTarget : kPieceRemoved,
                                                  toTarget ? kPieceTargetIndex : kPieceRemovedIndex,
                                                  opts_.maps);
        if (removed_ && (opts_.textInParts || toTarget))
            removedRuns_ =
                std::make_unique<MapRuns>(*writer_, kPieceRemoved, kPieceRemovedIndex, opts_.maps);
    }

    bool Emit(bool kept, uint32_t m, const void* data, size_t n, uint64_t bytes) {
        MapRuns* runs = kept ? keptRuns_.get() : removedRuns_.get();
        // Kept entries in the removed lines' section count no bytes: those
        // there are the removed lines'.
        const bool counted = opts_.textInParts || opts_.keepOrder;
        if (runs == nullptr || !runs->Add(m, data, n, counted ? bytes : 0)) {
            error_ = writer_->error();
            return false;
        }
        if (opts_.textInParts)
            (kept ? keptBytes_ : removedDataBytes_)[m] += n;
        return true;
    }

    // The partitions' source-order items, each partition's in order,
    // merged into the order of the sources.
    bool MergeScratch(size_t parts) {
        TPartStore* const scratches[2] = {keptScratch_, removedScratch_};
        keptScratch_ = removedScratch_ = nullptr;
        for (TPartStore* scratch : scratches) {
            const bool kept = scratch == scratches[0];
            // What the buffers hold is read back from the file.
            if (!scratch->Finish()) {
                error_ = scratch->error();
                return false;
            }
            struct Cursor {
                size_t p;
                uint64_t at, end;
                uint64_t head[3];
                std::string data;
                uint64_t key;
            };
            std::vector<Cursor> cursors;
            const auto next = [&](Cursor& c) {
                if (c.at == c.end)
                    return true;
                if (!scratch->ReadAt(c.p, c.at, reinterpret_cast<char*>(c.head), sizeof c.head))
                    return false;
                c.data.resize(c.head[1]);
                if (!scratch->ReadAt(c.p, c.at + sizeof c.head, c.data.data(), c.data.size()))
                    return false;
                c.at += sizeof c.head + c.head[1];
                uint64_t place = 0;
                std::memcpy(&place, c.data.data() + (opts_.textInParts ? 0 : 8), sizeof place);
                c.key = opts_.textInParts ? place : place >> kLengthBits;
                return true;
            };
            for (size_t p = 0; p < parts; ++p)
                if (scratch->Bytes(p) > 0) {
                    cursors.push_back(Cursor{p, 0, scratch->Bytes(p), {}, {}, 0});
                    if (!next(cursors.back())) {
                        error_ = scratch->error();
                        return false;
                    }
                }
            std::vector<Cursor*> heap;
            for (Cursor& c : cursors)
                heap.push_back(&c);
            const auto after = [](const Cursor* x, const Cursor* y) { return x->key > y->key; };
            std::make_heap(heap.begin(), heap.end(), after);
            while (!heap.empty()) {
                std::pop_heap(heap.begin(), heap.end(), after);
                Cursor& c = *heap.back();
                if (!Emit(kept, static_cast<uint32_t>(c.head[0]), c.data.data(), c.data.size(),
                          c.head[2]))
                    return false;
                const bool more = c.at < c.end;
                if (more && !next(c)) {
                    error_ = scratch->error();
                    return false;
                }
                if (more)
                    std::push_heap(heap.begin(), heap.end(), after);
                else
                    heap.pop_back();
            }
        }
        return true;
    }

    // ---- a count ----

    // The engine's buckets of a[0..n), whose hashes agree above `below`.
    THashPartitions Buckets(TDupEntry* a, uint64_t n, unsigned below,
                            const THashGroups* grouped) const {
        unsigned bits = std::min(BucketBits(n, opts_.threads), std::min(below, 12u));
        // The groups they arrived in are the first cut, where there is one.
        if (grouped != nullptr && bits < kGroupBits)
            grouped = nullptr;
        return PartitionByHash(a, n, bits, opts_.threads, below, grouped);
    }

    bool CountUnit(TLineMapData& lm, TDupEntry* a, uint64_t n, unsigned below,
                   const THashGroups* grouped) {
        uint64_t rows = 0;
        std::vector<TDupEntry> tallied;
        bool done = false;
        // Keys built from their lines are tallied in one pass, in the order
        // of the sources, where they are few.
        if (TallyWorthIt(lm, opts_.key)) {
            TKeyTally tally(opts_.key, opts_.threads, TallyBudget(cap_));
            if (!tally.Add(lm, a, n, error_))
                return false;
            if (!tally.Full()) {
                tallied = tally.TakeRows();
                std::copy(tallied.begin(), tallied.end(), a);
                rows = tallied.size();
                done = true;
            }
        }
        if (!done) {
            const THashPartitions buckets = Buckets(a, n, below, grouped);
            if (!CountKeys(lm, opts_.key, a, buckets, opts_.threads, rows, error_, true))
                return false;
        }
        // The keys as they are shown, written out: the text of a partition
        // is gone once the next one is read.
        if (!BuildShownKeys(lm, opts_.key, a, rows, arena_, summary_.blank)) {
            error_ = ShrankMessage(lm);
            return false;
        }
        const uint64_t had = rows_.size();
        rows_.resize(had + rows);
        std::copy(a, a + rows, rows_.data() + had);
        return true;
    }

    // The rows as one run orders them, the first `top` of them.
    bool WriteRows() {
        const uint64_t rows = rows_.size();
        OrderArenaRows(arena_, rows_.data(), rows, opts_.top, opts_.threads);
        const uint64_t n = opts_.top != 0 ? std::min(opts_.top, rows) : rows;
        uint64_t offset = 0, before = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const std::string_view key = ArenaKey(arena_, rows_[i].pos);
            const TRowHead head{RowCount(rows_[i]), key.size()};
            const TRowIndex index{offset, before};
            if (!writer_->Append(kPieceTarget, &head, sizeof head) ||
                !writer_->Append(kPieceTarget, key.data(), key.size()) ||
                !writer_->Append(kPieceTargetIndex, &index, sizeof index)) {
                error_ = writer_->error();
                return false;
            }
            offset += sizeof head + key.size();
            before += RowLineBytes(head.count, key.size(), eol_);
        }
        summary_.keys = rows;
        summary_.rows = n;
        summary_.written = n;
        summary_.targetBytes = before;
        summary_.indexCount = n;
        return true;
    }

    // The indexes, the summary, the directory.
    bool Close() {
        if (opts_.job == TSpreadJob::kCount && !WriteRows())
            return false;
        if (opts_.textInParts) {
            if (keptRuns_)
                keptRuns_->SetOffsets(Offsets(keptBytes_));
            if (removedRuns_)
                removedRuns_->SetOffsets(Offsets(removedDataBytes_));
        } else if (inOrder_) {
            MapRuns* removed = removedRuns_ ? removedRuns_.get() : keptRuns_.get();
            for (uint32_t m = 0; removed_ && m < opts_.maps; ++m)
                removed->Count(m, removedBytes_[m]);
            keptRuns_->Close(sizeof(TDupEntry));
            if (removedRuns_)
                removedRuns_->Close(0);
        }
        if (inOrder_) {
            if (opts_.keepOrder) {
                summary_.targetBytes = keptRuns_->Bytes();
                summary_.indexCount = opts_.maps;
            }
            if (removed_)
                summary_.removedBytes = removedRuns_ ? removedRuns_->Bytes() : keptRuns_->Bytes();
            if ((keptRuns_ && !keptRuns_->Write()) || (removedRuns_ && !removedRuns_->Write())) {
                error_ = writer_->error();
                return false;
            }
        }
        summary_.linesRead = lines_;
        if (!writer_->Append(kPieceSummary, &summary_, sizeof summary_) || !writer_->Finish()) {
            error_ = writer_->error();
            return false;
        }
        return true;
    }

    std::vector<uint64_t> Offsets(const std::vector<uint64_t>& bytes) const {
        std::vector<uint64_t> offsets(opts_.maps, 0);
        for (uint32_t m = 1; m < opts_.maps; ++m)
            offsets[m] = offsets[m - 1] + bytes[m - 1];
        return offsets;
    }

    const TSpreadOptions& opts_;
    const uint32_t piece_;
    TLineMapData& sources_;
    std::string& error_;
    const uint64_t cap_;
    const unsigned bits_;
    const bool removed_; // the lines not kept are kept aside too
    const bool inOrder_; // source-order items are written
    TRunIdentity id_;
    bool lf_ = false;
    uint64_t eol_ = 2;
    uint64_t lines_ = 0, textBytes_ = 0;
    std::vector<uint64_t> mapLines_;
    std::vector<uint64_t> mapGroups_; // kGroups a map
    THashGroups groups_;
    // The last source place of the items of each map that has any in this
    // piece, in map order; and the last one read.
    std::vector<std::pair<uint64_t, uint32_t>> mapLast_;
    uint64_t last_ = 0;
    bool seen_ = false;
    TextView view_;
    GrowArray<TDupEntry> entries_;
    GrowArray<char> text_;
    std::vector<uint64_t> lineBytes_;
    std::string record_;
    TStepFileWriter* writer_ = nullptr;
    TPieceSummary summary_{};
    std::unique_ptr<MapRuns> keptRuns_, removedRuns_;
    std::vector<uint64_t> keptBytes_ = std::vector<uint64_t>(opts_.maps, 0);
    std::vector<uint64_t> removedDataBytes_ = std::vector<uint64_t>(opts_.maps, 0);
    std::vector<uint64_t> removedBytes_ = std::vector<uint64_t>(opts_.maps, 0);
    TPartStore* keptScratch_ = nullptr;
    TPartStore* removedScratch_ = nullptr;
    size_t part_ = 0;
    // A count's rows, and their keys as shown.
    GrowArray<TDupEntry> rows_;
    std::string arena_;
};

} // namespace

std::string TReduceStep::What() const {
    return "Cannot reduce piece " + std::to_string(index) + " of";
}

bool TReduceStep::Run() {
    if (!OptionsTaken("piece", options.pieces, !options.textInParts, false))
        return false;
    TLineMapData lm;
    // The lines compared are read here and there in the sources, as one run
    // reads them: see SourcesUse.
    if (!options.textInParts && !OpenSourceLists(options.sources, lm, SourcesUse(options)))
        return false;
    std::string error;
    ReduceWork work(options, index, lm, error);
    if (!work.Write(results_)) {
        Fail(error);
        return false;
    }
    std::vector<const TLineMapData*> read;
    if (!options.textInParts)
        read.push_back(&lm);
    return CommitOutputs(read, work.out, nullptr);
}

} // namespace tessily
