// The files the steps of a distributed run hand on to each other in its
// work folder, and how they are read.
//
// Binary files are in the byte order of the machines that write them: the
// machines of one run are taken to share it (a header says which, so that a
// mixed cluster fails instead of reading nonsense).
#pragma once

#include "keyed/dupentry.h"
#include "linestore/linemap.h"
#include "run/lineends.h"
#include "run/outputfile.h"
#include "spread/steps.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessily {

// work/map7.part3: the lines map 7 found of piece 3, as TLineRecord.
std::string MapPartPath(const std::string& work, uint32_t map, uint32_t piece);
// work/map7.meta: what map 7 read, written once its parts are in place.
std::string MapMetaPath(const std::string& work, uint32_t map);
// work/piece3: reduce 3's output; work/piece3.meta beside it.
std::string PiecePath(const std::string& work, uint32_t piece);
std::string PieceMetaPath(const std::string& work, uint32_t piece);
// work/piece3.removed: the lines reduce 3 did not keep, with their places
// (--removed, the text in the parts); work/piece3.kept: its kept entries
// in source order, for the finish's pass over the sources (--removed, the
// text in the sources, the target in hash order).
std::string PieceRemovedPath(const std::string& work, uint32_t piece);
std::string PieceKeptPath(const std::string& work, uint32_t piece);

// What a binary file of a run holds, at its start.
enum : uint32_t {
    kDistMapPart = 1,      // TLineRecord and text
    kDistHashOrder = 2,    // output lines
    kDistPlaced = 3,       // TPlacedLine and text
    kDistCountRows = 4,    // TCountRow and key
    kDistMapEntries = 5,   // TDupEntry, the line's text left in the sources
    kDistKeptEntries = 6,  // TDupEntry of the kept lines, in source order
    kDistRemovedLines = 7, // TPlacedLine and text of the lines not kept
    kDistHashEntries = 8,  // the kept lines in hash order, as entries: see THashTable
};

// A piece's kept lines in hash order where they are read in the sources:
// after the header, the number of partitions, then each partition's kept
// lines and their output bytes, then the kept entries of every partition
// one after another. The finish writes their lines from the sources, as
// one run writes its kept lines, instead of copying the text twice.
struct TPartitionRow {
    uint64_t lines;
    uint64_t bytes;
};
struct TDistHeader {
    char magic[8];
    uint32_t kind;
    uint32_t lf; // lines end in LF
    uint32_t map;
    uint32_t piece;
};
TDistHeader MakeDistHeader(uint32_t kind, bool lf, uint32_t map, uint32_t piece);

// A line a map found, followed by `bytes` of its text and line end.
struct TLineRecord {
    uint32_t hash;
    uint32_t check;
    uint64_t place; // where it stands in the sources: orders lines as they come
    uint64_t bytes;
};
// A kept line of a piece in source order, followed by its text.
struct TPlacedLine {
    uint64_t place;
    uint64_t bytes;
};
// A row of a key count, followed by the key shown.
struct TCountRow {
    uint64_t count;
    uint64_t bytes;
};

// A file of a run read front to back through a buffer.
class TRunFileReader {
public:
    // Opens `path` and checks its header: of `kind`, for `piece` (and
    // `map`, unless it is UINT32_MAX); `lf` gets its line ends.
    bool Open(const std::string& path, uint32_t kind, uint32_t map, uint32_t piece, bool& lf);
    // The next n bytes; false at the end of the file (`error` empty) or on
    // a fault or a file cut short (`error` set).
    bool Read(void* out, uint64_t n);
    uint64_t Size() const { return size_; }
    int fd() const { return fd_; }
    // The buffer's size, set before Open: smaller where many files are
    // read at once.
    void SetBuffer(size_t bytes) { bufferBytes_ = std::max<size_t>(bytes, 4096); }
    const std::string& error() const { return error_; }

    TRunFileReader() = default;
    ~TRunFileReader();
    TRunFileReader(const TRunFileReader&) = delete;
    TRunFileReader& operator=(const TRunFileReader&) = delete;

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    std::unique_ptr<char[]> buf_;
    size_t bufferBytes_ = size_t{1} << 20;
    size_t len_ = 0, at_ = 0;
    bool atEnd_ = false;
    std::string error_;
};

// The bytes of text after a record's head.
inline uint64_t TextBytes(const TPlacedLine& h) {
    return h.bytes;
}
inline uint64_t TextBytes(const TCountRow& h) {
    return h.bytes;
}
inline uint64_t TextBytes(const TDupEntry&) {
    return 0;
}

// A file of records read one at a time, for a merge.
template <class Head> struct TRecordCursor {
    TRunFileReader in;
    Head head{};
    std::string text;
    bool live = false;

    bool Next(std::string& error) {
        live = false;
        if (!in.Read(&head, sizeof head)) {
            error = in.error();
            return error.empty();
        }
        text.resize(TextBytes(head));
        if (!text.empty() && !in.Read(text.data(), text.size())) {
            error = in.error().empty() ? "a record is cut short" : in.error();
            return false;
        }
        live = true;
        return true;
    }
};

// A file of records and the piece its header names.
struct TRecordFile {
    std::string path;
    uint32_t piece;
};

// The records of `files`, each already in the order `before` gives, handed
// to `write` in that order, the first of the files' next records each time,
// until all are spent or `write` says stop. False with `error` on a fault.
// `memory`: what the files' buffers take together, at most 1 MiB each.
template <class Head, class Before, class Write>
bool MergeRecords(const std::vector<TRecordFile>& files, uint32_t kind, Before before, Write write,
                  std::string& error, uint64_t memory) {
    std::vector<std::unique_ptr<TRecordCursor<Head>>> cursors;
    const size_t buffer = static_cast<size_t>(
        std::min<uint64_t>(memory / std::max<size_t>(files.size(), 1), 1 << 20));
    for (const TRecordFile& f : files) {
        cursors.push_back(std::make_unique<TRecordCursor<Head>>());
        cursors.back()->in.SetBuffer(buffer);
        bool lf = false;
        if (!cursors.back()->in.Open(f.path, kind, UINT32_MAX, f.piece, lf)) {
            error = cursors.back()->in.error();
            return false;
        }
        if (!cursors.back()->Next(error))
            return false;
    }
    // A heap of the live cursors, the first record on top.
    std::vector<TRecordCursor<Head>*> heap;
    for (auto& c : cursors)
        if (c->live)
            heap.push_back(c.get());
    const auto after = [&](const TRecordCursor<Head>* x, const TRecordCursor<Head>* y) {
        return before(*y, *x);
    };
    std::make_heap(heap.begin(), heap.end(), after);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), after);
        TRecordCursor<Head>* c = heap.back();
        bool more = true;
        if (!write(*c, more))
            return false;
        if (!more)
            break;
        if (!c->Next(error))
            return false;
        if (c->live)
            std::push_heap(heap.begin(), heap.end(), after);
        else
            heap.pop_back();
    }
    return true;
}

// Lines in the order of the sources, and rows as one run orders them: the
// most lines first, keys of equal count in byte order.
inline bool PlacedBefore(const TRecordCursor<TPlacedLine>& x, const TRecordCursor<TPlacedLine>& y) {
    return x.head.place < y.head.place;
}
inline bool EntryBefore(const TRecordCursor<TDupEntry>& x, const TRecordCursor<TDupEntry>& y) {
    return x.head.pos < y.head.pos;
}
inline bool RowBefore(const TRecordCursor<TCountRow>& x, const TRecordCursor<TCountRow>& y) {
    if (x.head.count != y.head.count)
        return x.head.count > y.head.count;
    return x.text < y.text;
}

// A small text file of "name value..." lines: what a step tells the steps
// after it.
using TMeta = std::vector<std::vector<std::string>>;
bool WriteMeta(const std::string& path, const TMeta& meta, std::string& error);
bool ReadMeta(const std::string& path, TMeta& meta, std::string& error);
// The values of the first line named `name` (empty when there is none).
std::vector<std::string> MetaValues(const TMeta& meta, const std::string& name);
uint64_t MetaNumber(const TMeta& meta, const std::string& name);

// What a map found of the lines one run warns about, in its meta: each
// tally as "NAME COUNT FIRST", FIRST the number (from 1) of the first such
// line among the map's lines, and "srclines I N" for the N lines of
// source I among them, so that the finish can tell each first line by its
// source's own line number.
void AddWarningMeta(TMeta& meta, const char* name, uint64_t count, uint64_t first);
// The maps' metas, in map order, to the warnings one run gives of the
// same sources.
TLineWarnings WarningsOfMaps(const std::vector<TMeta>& maps,
                             const std::vector<std::string>& sources);
// The tallies a map records, by name.
constexpr const char* kWarnLoneCr = "lonecr";
constexpr const char* kWarnLfInLine = "lfinline";
constexpr const char* kWarnNotUtf8 = "notutf8";
constexpr const char* kWarnCrLfInLf = "crlfinlf";

// A source's stamp as the steps compare it: "index dev ino size mtime
// ctime".
std::string StampText(size_t index, const TFileStamp& stamp);

// Opens the sources as one run of the job does: one file, or several
// mapped side by side; only text read as its bytes (ANSI, or UTF-8 under
// --encoding=utf-8) is taken. The line ends are decided from each source's
// first MiB, the same in every step. `use`: a map reads its share alone
// (kStreamed), while the reduces and the finish of a run whose lines stay
// in the sources read them all over, and have them read in up front
// (kWhole), as one run does.
bool OpenDistSources(const TDistOptions& opts, TLineMapData& lm, TLineEnds& lineEnds,
                     std::string& error, TMapUse use = TMapUse::kStreamed);

// Whether the lines of a run whose lines end as `lf` says are read as
// UTF-8, as one run of the job reads them.
bool DistUtf8(const TDistOptions& opts, bool lf);

} // namespace tessily
