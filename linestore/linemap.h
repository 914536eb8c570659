// Text files far larger than memory, mapped read-only: their encoding, their
// lines' bounds, and the reading of a line's bytes where an entry found it.
//
// The line rules (the file format users' lists already have):
//  - Only the byte 0x0D ends a line. The terminator is assumed to be CR LF
//    (CR 00 LF 00 in UTF-16), so the 2 (or 4) bytes from the 0x0D on are
//    skipped: after a lone CR the following byte is swallowed, and a file whose
//    lines end in LF alone is one line.
//  - Every byte offset is examined, odd ones of a UTF-16 file included.
//  - A CR that falls inside the skip of the previous one gives a line of
//    negative length, which reads as the empty string.
//  - A final terminator gives no empty last line; an unterminated last line
//    is a line. An empty file and a file holding only its byte-order mark
//    have no lines. The byte-order mark is never part of a line.
//
// LF lists (`lf` set before the file is opened): the byte 0x0A ends a
// line, the CR just before it (0D 00 in UTF-16) is dropped, and the next
// line starts after the LF. In UTF-16 only the code unit U+000A (0A 00 at
// an even place) ends a line, never a 0x0A byte inside another character.
// Every other rule stays.
//
// Files of any size are read; a single line of 4 GiB or more is refused
// (the index keeps 32 bits of length), never cut short.
//
// If the file shrinks while mapped (another process truncates it), reading
// the lost pages raises SIGBUS; that is caught, the read yields nothing and
// `error` records the fault, so a run can end as failed instead of dying.
#pragma once

#include "linestore/crscan.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace tessily {

enum : int32_t { kEncAnsi = 0, kEncUtf16Le = 1, kEncUtf8 = 4, kEncUtf32Le = 5 };

// What a source was when it was opened. A mapping is read page by page,
// long after the open: a file written meanwhile may give lines of both its
// versions, so a run trusts its output only while this still holds
// (SourcesUnchanged).
struct TFileStamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0;
    int64_t ctimeSec = 0, ctimeNsec = 0;
    uint64_t links = 0;
    // The lines are read from a copy taken at the open (a file whose size
    // says 0 but which reads text, a UTF-16 list read as UTF-8): nothing
    // written to the file afterwards can reach them.
    bool copy = false;
};

// The stamp of a file as stat(2) or fstat(2) found it.
TFileStamp StampOf(const struct stat& st);

// One of several lists mapped side by side (see MapLineFiles).
struct TListPart {
    std::string path;
    int h = -1;
    TFileStamp stamp;
    uint64_t offset = 0;     // where its first byte lies in the joint mapping
    uint64_t size = 0;       // its size when it was mapped
    int32_t type = kEncAnsi; // encoding code from its byte-order mark
    uint32_t mark = 0;       // bytes of its byte-order mark
    uint64_t firstLine = 0;  // number of its first line among all the lists' (CountLines)
    bool marked = false;     // its text is UTF-8 by its mark (TLineMapData::readMarks)
};

// The longest line any job reads; a longer one is refused.
constexpr uint64_t kMaxLineLength = 0xFFFFFFFFull;

struct TLineMapData {
    uint64_t lmapsize = 0;       // file size in bytes
    int32_t lmaptype = kEncAnsi; // encoding code from the byte-order mark
    int h = -1;                  // the open file, -1 when none
    TFileStamp stamp;            // of `h` when it was opened
    const char* map = nullptr;   // read-only mapping of the whole file
    // Why the last open failed or a read faulted; empty when all went well.
    // An open of an empty file fails with an empty error: it is not a fault.
    std::string error;
    size_t mapsize = 0;
    std::string path;
    // Lines end at LF: set by the caller, kept across opens.
    bool lf = false;
    // LF lists because the user said so, not because the sources looked it
    // (set and kept likewise): a CR LF line is then no stray one to warn of.
    bool lfAsked = false;
    // Sources are UTF-8 (set by the caller, kept across opens): a source
    // with a UTF-8 byte-order mark is read past its mark as bytes that
    // stand as they are (lmaptype kEncAnsi), as one without a mark is.
    bool utf8 = false;
    // Bytes of the byte-order mark, before the first line.
    uint32_t mark = 0;
    // Files with a byte-order mark are read as it says (set by the caller,
    // kept across opens): UTF-8 past its mark as bytes that stand as they
    // are, UTF-16 from a copy in UTF-8; either is then kEncAnsi, and its
    // text `marked` UTF-8.
    bool readMarks = false;
    bool marked = false;
    // Several lists in one mapping, in order; empty for a single file, which
    // `h`, `path` and `lmaptype` describe alone.
    std::vector<TListPart> lists;

    TLineMapData() = default;
    ~TLineMapData();
    TLineMapData(const TLineMapData&) = delete;
    TLineMapData& operator=(const TLineMapData&) = delete;
};

// How a mapped file will be read: all of it through the mapping, at once
// (its pages are mapped up front), or front to back, mostly with plain
// reads (pages are mapped as they are touched).
enum class TMapUse { kWhole, kStreamed };

// Opens, maps and probes the mark; the lines are then read through
// TLineScanner, or by the places a scan found (ReadSpan).
bool MapLineFile(const std::string& path, TLineMapData& data, TMapUse use = TMapUse::kWhole);
// Several files as one address space, each from a 2 MiB boundary after
// the one before, so that a place in the mapping names both a list and its bytes.
// No line runs from one list into the next: each list's last line ends at
// its own end. `map` and `lmapsize` span them all (the bytes between lists
// belong to none); `path`, `lmaptype` are the first list's. An error names
// the list concerned; all of them empty fails with an empty error, as an
// empty file does.
bool MapLineFiles(const std::vector<std::string>& paths, TLineMapData& data,
                  TMapUse use = TMapUse::kWhole);
// The list that holds the place `pos` (0 for a single file).
size_t ListAt(const TLineMapData& data, uint64_t pos);
// Where the list that holds `pos` ends: no line reaches past it.
inline uint64_t ListEnd(const TLineMapData& data, uint64_t pos) {
    if (data.lists.empty())
        return data.lmapsize;
    const TListPart& l = data.lists[ListAt(data, pos)];
    return l.offset + l.size;
}
// One list of several (`all.lists` not empty), as a line map of its own
// that owns nothing, for the jobs that read the lists one after another.
struct TListView {
    TLineMapData lm;
    TListView(const TLineMapData& all, size_t list);
    ~TListView();
    TListView(const TListView&) = delete;
    TListView& operator=(const TListView&) = delete;
};

uint32_t FirstLineOffset(const TLineMapData& data);
// Where the first line of a file of encoding `type` starts: past its mark.
uint32_t FirstLineOffset(int32_t type);
uint32_t TerminatorSkip(const TLineMapData& data);
// How lines end in this file, by its encoding and `lf`.
TLineRule LineRule(const TLineMapData& data);
// What ends every output line made from this file's lines: CR LF, or LF
// alone for LF lists.
inline std::string_view OutputLineEnd(const TLineMapData& data) {
    return data.lf ? std::string_view("\n", 1) : std::string_view("\r\n", 2);
}
// In the file's first MiB, LF line ends that no CR comes before outnumber
// CR LF pairs (in UTF-16, code units U+000A and U+000D U+000A): it is an
// LF list, which the line rules would read as few long lines. False after a
// read fault.
bool LooksLikeLfList(const TLineMapData& data);
// The same for a file not yet opened, read through plain reads; false when
// it cannot be read.
bool LooksLikeLfList(const std::string& path);

// An 8-bit file without a mark whose first MiB is well-formed UTF-8 that
// holds characters beyond ASCII: UTF-8 text, whatever its line ends. False
// after a read fault.
bool LooksLikeUtf8(const TLineMapData& data);

// Why a file of encoding `type` is read by no job, or empty: UTF-32, whose
// mark begins as UTF-16's does.
std::string UnreadEncodingMessage(const std::string& path, int32_t type);

// Lines of `data`'s text that are not well-formed UTF-8: how many, and the
// 1-based number of the first (0 when none). False on a read fault.
bool InvalidUtf8Lines(const TLineMapData& data, uint64_t& lines, uint64_t& first);

// The file's first MiB holds a NUL byte: it is likely no text list at all
// (UTF-16 files aside, whose characters hold NULs). False after a read fault.
bool HoldsNul(const TLineMapData& data);

// Copies `length` bytes from `start` of the mapped file; a span past the
// end reads as empty. False on a read fault.
bool ReadSpan(TLineMapData& data, uint64_t start, uint64_t length, std::string& out);
// A line's raw bytes decoded by the file's encoding.
std::u16string DecodeLine(const TLineMapData& data, std::string_view raw);
// A line's raw bytes as text in the ANSI code page, by the file's encoding.
void TextToAnsi(const TLineMapData& data, std::string_view raw, std::string& out);
std::string ShrankMessage(const std::string& path);
// Whether the source (each of the lists) is still the file it was when it
// was opened, as that file was: the same file under its name (unless the
// name is gone), of the same size, neither written nor changed since. To be
// asked once every line has been read, before any output is committed.
// False with `error` naming the first that changed.
bool SourcesUnchanged(const TLineMapData& data, std::string& error);
// A read of `path` that failed with `err`, or that found it ended early
// (err 0: it shrank).
std::string ReadFaultMessage(const std::string& path, int err);
// The same, naming the list that is now shorter than its mapping when there
// are several.
std::string ShrankMessage(const TLineMapData& data);
// The refusal of line `lineNumber` (1-based), longer than kMaxLineLength.
std::string LongLineMessage(const std::string& path, uint64_t lineNumber);
// The same for line `lineNumber` counted over all the lists, of which the
// one holding `pos` is named with the line's number in it.
std::string LongLineMessage(const TLineMapData& data, uint64_t pos, uint64_t lineNumber);

void FreeLineMap(TLineMapData& data);

// 0 ANSI, 1 UTF-16 LE, 4 UTF-8, 5 UTF-32 LE, from the first four bytes of
// the file.
int32_t DetectEncoding(const std::string& path);

// Encoding from the first bytes of a buffer (FF FE 00 00 is tested first,
// then FF FE).
int32_t EncodingOfPrefix(std::string_view first);

} // namespace tessily
