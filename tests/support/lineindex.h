// Random access by line number to a mapped list, for the tests and fuzzers
// that check the line rules line by line: one pass over the mapping builds
// an index of 8 bytes per line, and any line is then fetched by its number.
// The program itself reads lines in file order (TLineScanner) or by the
// places its entries keep (ReadSpan), and never needs such an index.
#pragma once

#include "linestore/growarray.h"
#include "linestore/linemap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessily::test {

// 8 bytes per line in files of any size: lines start in ascending order, so
// the high half of a start is kept once per 4 GiB (TLineIndex::wraps)
// rather than once per line. Read a start through LineStart.
struct TLineMap {
    uint32_t start;  // low 32 bits of the offset of the line's first byte
    uint32_t length; // bytes without the terminator; 0 for a negative length
};

constexpr uint32_t kGranularity = 65536; // views start at multiples of this
constexpr uint64_t kNoWindow = UINT64_MAX;

struct TLineIndex : TLineMapData {
    GrowArray<TLineMap> linemap;
    // wraps[k]: the first line that starts at or after (k + 1) * 4 GiB.
    std::vector<uint64_t> wraps;
    uint64_t lmaprows = 0;        // lines; 0 until a build has succeeded
    const char* view = nullptr;   // current reading view inside `map`
    uint64_t omappos = kNoWindow; // window the reading view starts at
};

// Opens and maps `path` (MapLineFile) and indexes its lines. False, with
// nothing left open, when it cannot be read, holds a line longer than
// kMaxLineLength, or is empty (with an empty `error`: that is no fault).
bool BuildLineMap(const std::string& path, TLineIndex& data);

// Closes the file and drops the index; `error` stays.
void FreeLineMap(TLineIndex& data);

// Offset of line `index` of the index in the file.
uint64_t LineStart(const TLineIndex& data, uint64_t index);

// The line's raw bytes (before decoding) into `out`; empty when out of
// range. Returns false (out empty) only when reading faulted; see `error`.
bool GetLineBytes(uint64_t index, TLineIndex& data, std::string& out);

// The text of line `index` without its terminator; empty when out of range.
std::u16string GetLine(uint64_t index, TLineIndex& data);

} // namespace tessily::test
