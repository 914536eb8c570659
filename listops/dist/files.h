// The files the steps of a distributed run hand on to each other in its
// work folder, and how they are read.
//
// Binary files are in the byte order of the machines that write them: the
// machines of one run are taken to share it (a header says which, so that a
// mixed cluster fails instead of reading nonsense).
#pragma once

#include "dist/steps.h"
#include "linestore/linemap.h"
#include "run/lineends.h"
#include "run/outputfile.h"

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

// What a binary file of a run holds, at its start.
enum : uint32_t {
    kDistMapPart = 1,     // TLineRecord and text
    kDistHashOrder = 2,   // output lines
    kDistPlaced = 3,      // TPlacedLine and text
    kDistCountRows = 4,   // TCountRow and key
    kDistMapEntries = 5,  // TDupEntry, the line's text left in the sources
    kDistKeptEntries = 6, // TDupEntry of the kept lines, in source order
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
    size_t len_ = 0, at_ = 0;
    bool atEnd_ = false;
    std::string error_;
};

// A small text file of "name value..." lines: what a step tells the steps
// after it.
using TMeta = std::vector<std::vector<std::string>>;
bool WriteMeta(const std::string& path, const TMeta& meta, std::string& error);
bool ReadMeta(const std::string& path, TMeta& meta, std::string& error);
// The values of the first line named `name` (empty when there is none).
std::vector<std::string> MetaValues(const TMeta& meta, const std::string& name);
uint64_t MetaNumber(const TMeta& meta, const std::string& name);

// A source's stamp as the steps compare it: "index dev ino size mtime
// ctime".
std::string StampText(size_t index, const TFileStamp& stamp);

// Opens the sources as one run of the job does: one file, or several
// mapped side by side; only text read as its bytes (ANSI, or UTF-8 under
// --encoding=utf-8) is taken. The line ends are decided from each source's
// first MiB, the same in every step.
bool OpenDistSources(const TDistOptions& opts, TLineMapData& lm, TLineEnds& lineEnds,
                     std::string& error);

// The key a step compares lines by, as one run of the job takes it.
TKeySpec DistKeySpec(const TDistOptions& opts);

// Whether the lines of a run whose lines end as `lf` says are read as
// UTF-8, as one run of the job reads them.
bool DistUtf8(const TDistOptions& opts, bool lf);

} // namespace tessily
