// Duplicate removal and key counts spread over many processes, perhaps on
// many machines, as steps that a scheduler runs as tasks: N maps, each over
// one line-aligned share of the sources, R reduces, each over one range of
// the key hash, and a finish that joins the reduces' pieces into the
// target. Every step reads and writes files in a work folder that all of
// them see, writes each of its files under a temporary name and renames it
// into place, and may be run again (after a crash, on another machine) to
// the same effect. The target is the same bytes as one run of the job with
// the same options would write.
#pragma once

#include "keys/urlkey.h"
#include "run/lineends.h"
#include "run/linetally.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessily {

enum class TDistJob : uint8_t { kDedup, kCount };

// The most pieces a run is cut into: the partitions of a run under a
// memory cap go no further either.
constexpr uint32_t kMaxDistPieces = 4096;
constexpr uint32_t kMaxDistMaps = 1 << 20;

// What every step of one run is given alike.
struct TDistOptions {
    TDistJob job = TDistJob::kDedup;
    std::string work; // the run's folder, seen by every step
    uint32_t maps = 1;
    uint32_t pieces = 1; // a power of two
    TKeySpec key;
    bool keepOrder = false; // dedup: the kept lines in the order of the sources
    uint64_t top = 0;       // count: the first rows only; 0: all
    TLineEndMode lineEnds = TLineEndMode::kAuto;
    TTextEncoding encoding = TTextEncoding::kAuto;
    // Where the reduces read the lines' text: copied into the maps' parts,
    // so that every step reads only its own share of the sources, or (false)
    // from the sources themselves, which the reduces and the finish then
    // read too: less to write and read where they are all on one machine,
    // or on storage that is fast at reading here and there.
    bool textInParts = true;
    unsigned threads = 0; // 0: every core
    // Bytes a step's entries and buffers may take (0: the default cap of
    // one run); a reduce whose piece is larger goes through sub-pieces in
    // `tempDir` (empty: $TMPDIR, or /tmp).
    uint64_t memoryCap = 0;
    std::string tempDir;
    std::vector<std::string> sources; // map and finish; reduce without textInParts
    std::string dst;                  // finish
    // dedup: where the lines not kept go, in the order of the sources
    // (empty: nowhere). The reduces keep them aside for the finish, which
    // puts the file in place just before the target.
    std::string removed;
};

// What a step found; the finish's tells of the whole run.
struct TDistResults {
    uint64_t linesRead = 0;
    uint64_t linesWritten = 0; // lines kept, or rows written
    uint64_t keys = 0;         // count: distinct keys
    // Sources that made the run read LF lists (kAuto), and sources with LF
    // bytes and not one CR read as one line each (kCrLf).
    std::vector<std::string> lfFound, lfOnly;
    // The finish: what one run would warn of, the maps' counts added up.
    TLineWarnings warnings;
};

// Map `index` of opts.maps: the lines of its share of the sources, with
// their key's hashes and their place in the sources, into one file per
// piece. False with `error` on a failure.
bool DistMap(const TDistOptions& opts, uint32_t index, TDistResults& results, std::string& error);

// Reduce `piece`: the lines that every map put in that piece, cleared of
// duplicates (or counted by key), into the piece's file.
bool DistReduce(const TDistOptions& opts, uint32_t piece, TDistResults& results,
                std::string& error);

// The pieces joined into opts.dst, committed as any target is, once every
// map found the sources as they still are.
bool DistFinish(const TDistOptions& opts, TDistResults& results, std::string& error);

// The options the steps cannot take, or empty.
std::string DistOptionsProblem(const TDistOptions& opts);

} // namespace tessily
