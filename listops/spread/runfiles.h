// What the files of a spread run hold, section by section, and their names
// in the work folder: the layouts the steps agree on (see steps.h for the
// steps, stepfile.h for how every file is checked).
#pragma once

#include "keyed/dupentry.h"
#include "linestore/linemap.h"
#include "run/linetally.h"
#include "spread/stepfile.h"
#include "spread/steps.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tessily {

// WORK/mapK, WORK/pieceR, WORK/placeI.
std::string MapPath(const std::string& work, uint32_t map);
std::string PiecePath(const std::string& work, uint32_t piece);
std::string PlacePath(const std::string& work, uint32_t place);
// The file every place writes its share of `target` into (the removed
// lines' with `removed`): WORK/target or WORK/removed where the work folder
// lies on the target's file system, else a hidden name of the run beside
// the target. Empty with `error` when the target's folder cannot be seen.
std::string PlacedPath(const std::string& work, const std::string& target, bool removed,
                       const TRunIdentity& id, std::string& error);

// The hash of what every step of a run is given alike.
uint64_t OptionsIdentity(const TSpreadOptions& opts);
// A source as the steps compare it: its size, inode and times (not its
// device, which a network file system numbers on each machine anew).
struct TSourceStamp {
    uint64_t size = 0, ino = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const TSourceStamp&) const = default;
};
// The sources' stamps as they are now, and their hash. False with `error`
// (naming the source) when one cannot be seen.
bool StampSources(const std::vector<std::string>& paths, std::vector<TSourceStamp>& stamps,
                  uint64_t& hash, std::string& error);
uint64_t SourcesHash(const std::vector<TSourceStamp>& stamps);

// The bytes of the sources map `k` of `maps` takes: [from, to) of their
// places, side by side as one run maps them.
void MapWindow(uint64_t size, uint32_t maps, uint32_t k, uint64_t& from, uint64_t& to);
// The bits of the hash a run of `pieces` pieces cuts it by.
unsigned PieceBits(uint32_t pieces);
// The maps whose shares place `i` writes where the target is in the order
// of the sources: [first, end).
void MapsOfPlace(uint32_t maps, uint32_t pieces, uint32_t i, uint32_t& first, uint32_t& end);

// Whether an entry points at a line that the mapping of `lm` holds: what an
// entry read from a file must before the engine reads its line.
bool EntryInMapping(const TLineMapData& lm, const TDupEntry& e);
// The output bytes of lines e[0..n) of `lm`, each with its line end of
// `eol` bytes: each into each[i] (unless null), and all of them added to
// `sum`. False on a read fault of the mapping.
bool OutputBytes(const TLineMapData& lm, const TDupEntry* e, uint64_t n, uint64_t eol,
                 uint64_t* each, uint64_t& sum);

// ---- a map's file: one section a piece, then its facts ----

// The hash bits under a piece's by which a map counts the piece's lines:
// the first cut of the piece into buckets, which its reduce then makes as
// it reads them (THashGroups), not in a pass of its own on one core.
constexpr unsigned kGroupBits = 2;
constexpr size_t kGroups = size_t{1} << kGroupBits;

// A piece's section: its entries (TDupEntry), or with the text in the
// parts its line records (TLineRecord, then the line's text and line end),
// in the order of the sources, then this tail, in a block of its own.
struct TMapPieceTail {
    uint64_t lines;
    uint64_t lf;              // the map read LF lists
    uint64_t groups[kGroups]; // its lines by the kGroupBits bits under the piece's
};
// A line the map found, followed by `bytes` of its text and line end.
struct TLineRecord {
    uint32_t hash;
    uint32_t check;
    uint64_t place; // where it stands in the sources: orders lines as they come
    uint64_t bytes;
};

// What a map found of its share, as the finish needs it.
struct TMapFacts {
    uint64_t lines = 0;
    bool lf = false;
    std::vector<uint32_t> lfFound, lfOnly; // sources, by index
    std::vector<TSourceStamp> stamps;
    // The lines one run warns about among the map's: how many, and the
    // number (from 1) of the first among the map's lines.
    uint64_t loneCr = 0, firstLoneCr = 0, lfInLine = 0, firstLf = 0;
    uint64_t crLfInLf = 0, firstCrLf = 0, notUtf8 = 0, firstNotUtf8 = 0;
    // Lines of each source among the map's.
    std::vector<uint64_t> sourceLines;
    // Map 0: the first source with NUL bytes near its start, or -1.
    int64_t nul = -1;
};
std::string FactsText(const TMapFacts& facts);
// False when the text is no map's facts.
bool ParseFacts(const std::string& text, size_t sources, TMapFacts& facts);
// The maps' facts, in map order, to the warnings one run gives of the same
// sources.
TLineWarnings WarningsOfMaps(const std::vector<TMapFacts>& maps,
                             const std::vector<std::string>& sources);

// Map k's file opened and its facts read, for a run whose options make
// `id.options` (and, unless 0, whose sources make `id.sources`). False with
// `error`: "map k has not finished" where its file is not there.
bool ReadMapFacts(const TSpreadOptions& opts, uint32_t k, const TRunIdentity& id, TMapFacts& facts,
                  uint64_t& sources, std::string& error, const char* step);
// The sources as they are now against the stamps the maps found: false
// with `error` naming the first that changed since. A source that is gone
// was still read whole.
bool SourcesAsMapped(const TSpreadOptions& opts, const std::vector<TSourceStamp>& mapped,
                     std::string& error);

// ---- a reduce's file ----

enum : size_t {
    kPieceSummary = 0, // TPieceSummary
    // What the target needs of the piece: its kept lines in hash order (the
    // output lines; or, where the text is in the sources, their entries),
    // or in the order of the sources map by map (TPlacedLine and text; or
    // entries), or the rows of a count (TRowHead and key).
    kPieceTarget = 1,
    // Where they are: a TBucketRow a bucket (entries in hash order), a
    // TMapRun a map (the order of the sources), a TRowIndex a row (count).
    kPieceTargetIndex = 2,
    // The removed lines: with the text in the parts their records, map by
    // map; with the text in the sources and the target in hash order, the
    // kept entries in the order of the sources.
    kPieceRemoved = 3,
    kPieceRemovedIndex = 4, // a TMapRun a map
    kPieceSections = 5,
};

struct TPieceSummary {
    uint64_t linesRead;
    uint64_t written;      // lines kept, or rows written
    uint64_t keys;         // count: distinct keys
    uint64_t rows;         // count: rows in the file
    uint64_t targetBytes;  // of the target, from this piece
    uint64_t removedBytes; // of the removed lines, from this piece
    uint64_t indexCount;   // records of the target's index
    uint64_t lf;
    uint64_t blank; // count: blank lines, counted under no key
};
// A bucket of kept entries in hash order: how many, and their output bytes.
struct TBucketRow {
    uint64_t lines;
    uint64_t bytes;
};
// A map's lines in the piece's section in the order of the sources: where
// they start there, how many, their output bytes, and the output bytes of
// the maps before it.
struct TMapRun {
    uint64_t offset;
    uint64_t count;
    uint64_t bytes;
    uint64_t before;
};
// A kept line in the order of the sources, followed by its text.
struct TPlacedLine {
    uint64_t place;
    uint64_t bytes;
};
// A row of a count, followed by the key shown.
struct TRowHead {
    uint64_t count;
    uint64_t bytes;
};
// Where a row lies in the target section, and the output bytes before it.
struct TRowIndex {
    uint64_t offset;
    uint64_t before;
};
// The bytes of a row's output line: "COUNT<TAB>KEY" and the line end.
uint64_t RowLineBytes(uint64_t count, uint64_t keyBytes, uint64_t eolBytes);

// ---- a place's file ----

struct TPlaceSummary {
    uint64_t targetOffset, targetBytes;
    uint64_t removedOffset, removedBytes;
    uint64_t rows; // count: rows written
};

// A whole small section of a fixed-size record.
template <class T> bool ReadRecord(TStepFileReader& in, size_t section, T& out) {
    std::string bytes;
    if (!in.ReadAll(section, sizeof(T), bytes))
        return false;
    if (bytes.size() != sizeof(T))
        return in.Refuse("it is damaged (a record has another size)");
    std::memcpy(&out, bytes.data(), sizeof(T));
    return true;
}

} // namespace tessily
