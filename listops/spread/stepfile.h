// The files the steps of a spread run hand on to each other in its work
// folder, and how they are read.
//
// The work folder is storage that other machines write, so a step takes
// every file there as outside input. A file is its sections' bytes in
// blocks, then a directory of its sections and their blocks, then a trailer
// that names the run (its identity), the kind of file, the step that wrote
// it and the file's own length. The trailer, every section's entry, every
// section's list of blocks and every block carry a checksum (XXH3, from
// Debian's libxxhash), each seeded by the run's identity and the file's
// kind and step, so that a block or an entry taken from another file fails
// too. A reader checks what it reads before it uses a byte of it, and every
// index and length against what it points into; a file that is not a
// regular file of the work folder (a link, a FIFO, a folder) is refused
// before it is read. Every refusal is one line that names the file.
//
// Numbers are in the byte order of the machines that write them: the
// machines of one run are taken to share it (the trailer says which, so
// that a mixed cluster fails instead of reading nonsense).
#pragma once

#include "run/outputfile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessily {

// The run a file belongs to: a hash of the run's options as every step is
// given them alike (the job, the key and its options, what is kept, the
// line ends, the encoding, where the text is, the maps and pieces), and one
// of its sources as the maps found them (each one's size, inode and times).
struct TRunIdentity {
    uint64_t options = 0;
    uint64_t sources = 0;
    bool operator==(const TRunIdentity&) const = default;
};

enum class TStepKind : uint32_t {
    kMap = 1,   // a map's lines of every piece, and what it found of its share
    kPiece = 2, // a reduce's piece
    kPlace = 3, // what a place wrote where in the target
};

// The most bytes of one block: what a reader holds of a file at once.
constexpr uint64_t kMaxStepBlockBytes = uint64_t{16} << 20;
// The most sections a file may have (a map's: one a piece, and its facts).
constexpr uint64_t kMaxStepSections = (uint64_t{1} << 20) + 8;

// One block of a section: where its bytes lie in the file, how many, and
// their checksum.
struct TStepBlock {
    uint64_t offset;
    uint64_t bytes;
    uint64_t checksum;
};

// A file of a step written as its sections come: each section through a
// buffer of its own, which goes out as one block when it is full (sections
// may so be written side by side), or (Direct) through `out` itself. `out`
// is opened and committed by the caller; Finish writes the directory and
// the trailer.
class TStepFileWriter {
public:
    TStepFileWriter(TOutputFile& out, TStepKind kind, uint32_t index, const TRunIdentity& id,
                    size_t sections, size_t blockBytes);
    ~TStepFileWriter();
    TStepFileWriter(const TStepFileWriter&) = delete;
    TStepFileWriter& operator=(const TStepFileWriter&) = delete;

    // The blocks of one section: smaller for a section read here and there.
    void SetBlockBytes(size_t section, size_t bytes);
    bool Append(size_t section, const void* data, size_t n);
    // The section's last bytes, `tail`, in a block of their own after what
    // was appended before: a reader finds them without reading the rest.
    bool EndSection(size_t section, const void* tail, size_t n);
    // What is written to the output file itself from here to EndDirect is
    // section `section`, in blocks of its size.
    bool BeginDirect(size_t section);
    void EndDirect();
    // Bytes of a section so far.
    uint64_t Bytes(size_t section) const;
    // Everything still in the buffers, then the directory and the trailer.
    bool Finish();
    const std::string& error() const;

private:
    struct Section {
        std::vector<char> buf;
        size_t blockBytes = 0;
        uint64_t bytes = 0;
        std::vector<TStepBlock> blocks;
    };
    bool Flush(size_t section);
    void Take(const char* data, size_t n);
    void EndDirectBlock();

    TOutputFile& out_;
    TStepKind kind_;
    uint32_t index_;
    TRunIdentity id_;
    uint64_t seed_;
    size_t blockBytes_;
    std::vector<Section> sections_;
    uint64_t at_ = 0; // bytes the file holds so far
    long direct_ = -1;
    struct DirectState;
    std::unique_ptr<DirectState> directState_;
};

// A section whose blocks were checked: its length and its blocks in order,
// each with where it starts in the section.
struct TStepSection {
    size_t section = 0;
    uint64_t bytes = 0;
    std::vector<TStepBlock> blocks;
    std::vector<uint64_t> starts;
};

// A file of a step, checked as it is read.
class TStepFileReader {
public:
    TStepFileReader() = default;
    ~TStepFileReader();
    TStepFileReader(const TStepFileReader&) = delete;
    TStepFileReader& operator=(const TStepFileReader&) = delete;

    // Opens `path` as a file of `kind` written by step `index` of the run
    // `want`. Where want.sources is 0 the sources are taken as the file
    // tells them (Identity() then says which). False with error() naming
    // the file: missing, not a regular file, cut short or grown, damaged,
    // of another kind or step, or of a run of other options or sources.
    bool Open(const std::string& path, TStepKind kind, uint32_t index, const TRunIdentity& want);
    const TRunIdentity& Identity() const { return id_; }
    uint64_t Sections() const { return sections_; }
    // Section `s`, its entry and its list of blocks checked.
    bool Section(size_t s, TStepSection& out);
    // Bytes [offset, offset + n) of a section into `out`, each block they
    // lie in checked before any of its bytes is used.
    bool Read(const TStepSection& section, uint64_t offset, void* out, uint64_t n);
    // The whole of a small section (at most `most` bytes).
    bool ReadAll(size_t s, uint64_t most, std::string& out);
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    // Fails with `why` about this file, and returns false.
    bool Refuse(const std::string& why);

private:
    bool ReadBlock(const TStepSection& section, size_t b, char* to);

    std::string path_;
    int fd_ = -1;
    TStepKind kind_ = TStepKind::kMap;
    uint32_t index_ = 0;
    TRunIdentity id_;
    uint64_t seed_ = 0;
    uint64_t sections_ = 0, blocks_ = 0;
    uint64_t directory_ = 0; // where the directory starts: the end of the blocks
    std::string error_;
    // The last block read, kept for reads that follow it.
    std::unique_ptr<char[]> cache_;
    uint64_t cacheSize_ = 0;
    size_t cacheSection_ = SIZE_MAX, cacheBlock_ = SIZE_MAX;
};

// A section read front to back, a block at a time, the file opened only
// while a block is read: a step may so hold thousands of them at once
// within a few descriptors.
class TStepStream {
public:
    // Bytes [from, from + n) of section `section` of the file `path`.
    bool Open(const std::string& path, TStepKind kind, uint32_t index, const TRunIdentity& id,
              size_t section, uint64_t from, uint64_t n, std::string& error);
    // The next `n` bytes into `out`; false at the end (error empty) or on a
    // fault or a read past the end (error set).
    bool Read(void* out, uint64_t n, std::string& error);
    bool AtEnd() const { return left_ == 0; }
    // Bytes of the range not yet read.
    uint64_t Left() const { return left_; }

private:
    bool Fill(std::string& error);

    std::string path_;
    TStepKind kind_ = TStepKind::kMap;
    uint32_t index_ = 0;
    TRunIdentity id_;
    TStepSection section_;
    uint64_t next_ = 0; // where the next block is read from, in the section
    uint64_t left_ = 0; // bytes of the range not yet handed out
    std::string buf_;
    size_t at_ = 0;
};

} // namespace tessily
