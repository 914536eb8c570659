// Duplicate removal and key counts spread over many processes, perhaps on
// many machines: the steps a scheduler runs as tasks, each a keyed job of
// its own over files in a work folder that all of them see. The target is
// the same bytes as one run of the job with the same options writes.
//
// The steps, in the order a run takes them (each phase may start once the
// one before is over; the steps of one phase run side by side):
//
//   map --index=K       (K < maps)    SRC...     -> WORK/mapK
//   reduce --index=R    (R < pieces)  [SRC...]   -> WORK/pieceR
//   place --index=I     (I < pieces)  -o DST SRC... -> bytes of the target in
//                                                   place, and WORK/placeI
//   finish              -o DST SRC...            -> DST (and --removed)
//
// every one of them given the same --job, --work, --maps, --pieces and job
// options (key, --keep-order, --top, --removed, line ends, encoding,
// --text), and each its own --threads, --memory and --temp-dir.
//
// - A map reads the K-th of `maps` equal shares of the sources' bytes (the
//   lines whose line end lies in it, as one run cuts them), hashes each
//   line's key and writes its entry (with --text=parts, its text and place
//   too) to the section of its piece, by the top bits of the hash: the
//   engine's pass into buckets, the buckets written to one file. It tells
//   in the same file what it found: its lines, their line ends, the lines
//   one run warns about, each source's stamp.
// - A reduce takes its piece's section from every map, in map order (the
//   order of the sources), and does the engine's work on that bucket group:
//   sorted by hash, bucket by bucket, and cleared of duplicates or counted
//   by key. A piece that would pass --memory is cut by the next bits of the
//   hash into temporary partitions, in an unnamed file in --temp-dir, as a
//   run over its cap is. It writes what the target needs of the piece: its
//   kept lines in hash order (their text, or their entries where the text
//   stays in the sources), or in the order of the sources, map by map, or
//   the rows of its keys, with their sizes, so that the places can tell
//   where everything goes before they read it.
// - A place writes its share of the target in place, from the pieces, into
//   one file that every place writes: WORK/target (WORK/removed for the
//   removed lines), or, where the work folder is on another file system
//   than the target, a hidden name of the run beside the target. The first
//   place makes the file, each sizes it, and each writes its own range:
//   in hash order place I writes piece I after the pieces before it; in
//   the order of the sources it writes the lines of the I-th group of maps'
//   shares, from every piece; for a count, the rows between two of piece
//   0's, from every piece. Then it tells what it wrote where in WORK/placeI.
// - The finish checks that every map, reduce and place has run for this
//   run, that the sources are as the maps found them, that the places'
//   ranges make up the whole target, and renames the placed files over the
//   removed-lines file and the target, as one run commits them. It reads
//   no line and writes no byte of the target: no step writes the whole
//   target alone, and every byte is read and written once.
//
// Every file is written under a temporary name and renamed into place, so
// a step run again (after a crash, on another machine) writes the same
// bytes. Every file a step reads is checked before it is used (see
// stepfile.h): a file that disagrees, is cut short, is not a regular file,
// or belongs to a run of other options fails the step with one line naming
// the file.
#pragma once

#include "keyed/job.h"
#include "run/lineends.h"
#include "run/linetally.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessily {

enum class TSpreadJob : uint8_t { kDedup, kCount };

// The most pieces a run is cut into: the partitions of a run under a
// memory cap go no further either. And the most maps.
constexpr uint32_t kMaxSpreadPieces = 4096;
constexpr uint32_t kMaxSpreadMaps = 1 << 20;

// What every step of one run is given alike, besides the running options
// every keyed job takes (threads, memory, the temporary folder, line ends,
// encoding, key), which each step may be given its own of.
struct TSpreadOptions : TKeyedOptions {
    TSpreadJob job = TSpreadJob::kDedup;
    std::string work; // the run's folder, seen by every step
    uint32_t maps = 1;
    uint32_t pieces = 1;    // a power of two
    bool keepOrder = false; // dedup: the kept lines in the order of the sources
    uint64_t top = 0;       // count: the first rows only; 0: all
    // Where the reduces read the lines' text: copied into the maps' files,
    // so that every step reads only its own share of the sources, or
    // (false) from the sources themselves, which the reduces and the places
    // then read too: less to write and read where they are all on one
    // machine, or on storage that is fast at reading here and there.
    bool textInParts = true;
    std::vector<std::string> sources; // map, place and finish; reduce without textInParts
    std::string dst;                  // place and finish
    // dedup: where the lines not kept go, in the order of the sources
    // (empty: nowhere), put in place just before the target.
    std::string removed;
};

// The options the steps cannot take, or empty.
std::string SpreadOptionsProblem(const TSpreadOptions& opts);

// How a reduce or a place maps the sources it reads here and there: every
// page up front where it runs on several cores (one of few steps on its
// machine, whose threads would otherwise fault the pages in against each
// other), or page by page as they are touched where it runs on one (one of
// many side by side, which would each map every page of the same file at
// once, at more cost than all their other work).
TMapUse SourcesUse(const TSpreadOptions& opts);

// What a step did; the finish's tells of the whole run as one run would.
struct TSpreadResults : TSourceNotes {
    uint64_t linesRead = 0;
    uint64_t linesWritten = 0; // lines kept, or rows written
    uint64_t keys = 0;         // count: distinct keys
};

// What every step shares: its options, the sources it reads, its results.
// Created as TWorker<TMapStep> and so on (see workerthread.h), `options`
// and `index` set before Start.
class TSpreadStep : public TKeyedThread {
public:
    TSpreadOptions options;
    uint32_t index = 0; // which map, piece or place
    const TSpreadResults& Results() const { return results_; }

protected:
    void ClearResults() override { results_ = TSpreadResults{}; }
    TSourceNotes& Notes() override { return results_; }
    const TKeyedOptions& Running() const override { return options; }
    std::vector<std::string> Inputs() const override;
    // A step tells of its own share of the sources, in its files; the
    // finish tells the run's.
    bool NotesSources() const override { return false; }
    // Fails on options the steps cannot take, on an index past the run's
    // `of` (`unit`: "map", "piece" or "place"; null for the finish), and
    // where the sources or the target the step needs are not given.
    bool OptionsTaken(const char* unit, uint32_t of, bool needsSources, bool needsTarget);
    // Fails where the removed lines would land on a source or the target,
    // before anything is read, as one run refuses it.
    bool TargetsApart();

    TSpreadResults results_;
};

class TMapStep : public TSpreadStep {
protected:
    std::string What() const override;
    std::vector<std::string> Inputs() const override { return options.sources; }
    bool Run() override;
};

class TReduceStep : public TSpreadStep {
protected:
    std::string What() const override;
    bool Run() override;
};

class TPlaceStep : public TSpreadStep {
protected:
    std::string What() const override;
    bool Run() override;
};

class TFinishStep : public TSpreadStep {
protected:
    std::string What() const override;
    bool Run() override;
};

} // namespace tessily
