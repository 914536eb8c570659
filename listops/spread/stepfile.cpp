/*
 * Writes a file as checksummed blocks followed by a directory and a trailer, and reads it back
 * from the end: trailer first, then a section's entry, its block list and the block bytes. The
 * writer learns its file position from a tap on the output file, so bytes it flushes and bytes
 * written straight to that file share one count. Both sides derive the same seeds from run, kind,
 * index and section, which ties a block to its place. On the reading side Open must succeed before
 * Section, and Section supplies the block list that Read works from. The stream keeps such a list
 * and reopens the file whenever it needs more bytes.
 */
#include "spread/stepfile.h"

#include "linestore/sysio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

namespace tessily {

namespace {

// "TSYSTEP" and the byte order: a file written on a machine of the other
// order reads as no file of a run at all.
constexpr char kMagic[8] = {
    'T', 'S', 'Y', 'S',
    'T', 'E', 'P', static_cast<char>(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 'l' : 'b')};
// Open accepts this exact value, so a change to the layout of Trailer, Entry or TStepBlock needs a
// new one.
constexpr uint32_t kVersion = 1;

struct Trailer {
    char magic[8];
    uint32_t version;
    uint32_t kind;
    uint64_t options;
    uint64_t sources;
    uint32_t index;
    uint32_t reserved;
    uint64_t sections;
    uint64_t blocks;
    uint64_t directory; // where the section entries start, after the blocks
    uint64_t length;    // the whole file's
    uint64_t checksum;  // of everything above
};
// Trailer, Entry and TStepBlock are hashed and written as raw memory. The asserted sizes equal the
// sums of their fields, so there is no padding whose bytes could differ between writer and reader.
static_assert(sizeof(Trailer) == 80);

// A section's entry in the directory: its blocks, in order, are
// blocks[first, first + count) of the block table.
struct Entry {
    uint64_t first;
    uint64_t count;
    uint64_t bytes;
    uint64_t blocksChecksum; // of its block records
    uint64_t checksum;       // of the four fields above
};
static_assert(sizeof(Entry) == 40);
static_assert(sizeof(TStepBlock) == 24);

// The order of the arguments matters: the two numbers are hashed as 16 consecutive bytes, so
// swapping them gives other input.
uint64_t Mix(uint64_t a, uint64_t b) {
    const uint64_t v[2] = {a, b};
    return XXH3_64bits(v, sizeof v);
}

// What every checksum of one file is seeded by.
uint64_t FileSeed(const TRunIdentity& id, TStepKind kind, uint32_t index) {
    // Kind fills the high 32 bits and index the low 32, so two different pairs cannot meet in one
    // number: kind 2 with index 5 gives 0x0000000200000005.
    return Mix(Mix(id.options, id.sources), uint64_t{static_cast<uint32_t>(kind)} << 32 | index);
}
// Takes the section's number into the seed, so a block moved to another section of the same file
// fails its check too.
uint64_t SectionSeed(uint64_t fileSeed, size_t section) {
    return Mix(fileSeed, section + 1);
}
// Takes no seed, unlike the other checksums: the reader can tell a damaged trailer before it
// compares the run, and so can name the right reason for a refusal.
uint64_t TrailerChecksum(const Trailer& t) {
    return XXH3_64bits(&t, offsetof(Trailer, checksum));
}
// Hashes the fields in front of `checksum`, so the result does not depend on what that field holds
// at the time.
uint64_t EntryChecksum(const Entry& e, uint64_t seed) {
    return XXH3_64bits_withSeed(&e, offsetof(Entry, checksum), seed);
}

} // namespace

// ---- writing -------------------------------------------------------------

struct TStepFileWriter::DirectState {
    XXH3_state_t* state = XXH3_createState();
    uint64_t blockStart = 0, blockBytes = 0;
    ~DirectState() { XXH3_freeState(state); }
};

TStepFileWriter::TStepFileWriter(TOutputFile& out, TStepKind kind, uint32_t index,
                                 const TRunIdentity& id, size_t sections, size_t blockBytes)
    : out_(out), kind_(kind), index_(index), id_(id), seed_(FileSeed(id, kind, index)),
      blockBytes_(std::clamp<size_t>(blockBytes, 64, kMaxStepBlockBytes)), sections_(sections),
      directState_(std::make_unique<DirectState>()) {
    // A starting size for the sections; SetBlockBytes may give one its own.
    for (Section& s : sections_)
        s.blockBytes = blockBytes_;
    // The tap holds `this`, so the writer must stay where it is while the tap is set, and the
    // destructor takes it off because `out` belongs to the caller and may live on.
    out_.SetTap([this](const char* data, size_t n) { Take(data, n); });
}

TStepFileWriter::~TStepFileWriter() {
    out_.SetTap({});
}

// Flushed blocks plus what is still buffered. Bytes of a direct block count once EndDirectBlock
// has closed it.
uint64_t TStepFileWriter::Bytes(size_t section) const {
    return sections_[section].bytes + sections_[section].buf.size();
}

// To be called before the section holds more than the new size in its buffer or open direct block:
// Append and Take subtract that fill from blockBytes, unsigned.
void TStepFileWriter::SetBlockBytes(size_t section, size_t bytes) {
    sections_[section].blockBytes = std::clamp<size_t>(bytes, 64, kMaxStepBlockBytes);
}

const std::string& TStepFileWriter::error() const {
    return out_.error();
}

bool TStepFileWriter::Append(size_t section, const void* data, size_t n) {
    Section& s = sections_[section];
    const char* from = static_cast<const char*>(data);
    while (n > 0) {
        // Fills the current block first. With blocks of 64 bytes, 50 buffered and 100 given, it
        // takes 14 and flushes, takes 64 and flushes, and leaves 22 in the buffer.
        const size_t take = std::min(n, s.blockBytes - s.buf.size());
        // A buffer grows with what it is given, up to a block: thousands of
        // sections of a few lines each take a few lines' room.
        if (s.buf.capacity() < s.buf.size() + take)
            s.buf.reserve(
                std::min(s.blockBytes, std::max(s.buf.capacity() * 2, s.buf.size() + take)));
        s.buf.insert(s.buf.end(), from, from + take);
        from += take;
        n -= take;
        if (s.buf.size() == s.blockBytes && !Flush(section))
            return false;
    }
    return true;
}

bool TStepFileWriter::EndSection(size_t section, const void* tail, size_t n) {
    // The first Flush makes the tail start a block. If the tail fills a block exactly, Append has
    // already flushed it and the last Flush finds nothing to do. A tail longer than a block goes
    // on into further blocks.
    return Flush(section) && Append(section, tail, n) && Flush(section);
}

bool TStepFileWriter::Flush(size_t section) {
    Section& s = sections_[section];
    if (s.buf.empty())
        return true;
    // The block is described before it is written, because the write moves at_ on through Take and
    // the offset must be where the block starts.
    const TStepBlock block{
        at_, s.buf.size(),
        XXH3_64bits_withSeed(s.buf.data(), s.buf.size(), SectionSeed(seed_, section))};
    if (!out_.WriteRaw(s.buf.data(), s.buf.size()))
        return false;
    // Recorded after the write succeeded, so a failed one leaves no block in the list. clear()
    // keeps the buffer's capacity for the next block.
    s.blocks.push_back(block);
    s.bytes += block.bytes;
    s.buf.clear();
    return true;
}

// Sees the bytes that go to the output file and is the one place where at_ moves. While a direct
// section is open it also cuts them into blocks; otherwise the loop is skipped and the last line
// counts them.
void TStepFileWriter::Take(const char* data, size_t n) {
    while (direct_ >= 0 && n > 0) {
        Section& s = sections_[static_cast<size_t>(direct_)];
        DirectState& d = *directState_;
        // The first byte of a new block: note its offset and restart the hash with the section's
        // seed. The streamed hash equals the one-shot hash Flush takes, so ReadBlock checks both
        // sorts of block alike.
        if (d.blockBytes == 0) {
            d.blockStart = at_;
            XXH3_64bits_reset_withSeed(d.state, SectionSeed(seed_, static_cast<size_t>(direct_)));
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, s.blockBytes - d.blockBytes));
        XXH3_64bits_update(d.state, data, take);
        d.blockBytes += take;
        at_ += take;
        data += take;
        n -= take;
        if (d.blockBytes == s.blockBytes)
            EndDirectBlock();
    }
    at_ += n;
}

// Called by Take for a full block and by EndDirect for the shorter rest. An empty block is not
// recorded, since the reader refuses blocks of 0 bytes.
void TStepFileWriter::EndDirectBlock() {
    DirectState& d = *directState_;
    if (d.blockBytes == 0)
        return;
    Section& s = sections_[static_cast<size_t>(direct_)];
    s.blocks.push_back(TStepBlock{d.blockStart, d.blockBytes, XXH3_64bits_digest(d.state)});
    s.bytes += d.blockBytes;
    d.blockBytes = 0;
}

bool TStepFileWriter::BeginDirect(size_t section) {
    // What the buffers hold goes first, so that the file's bytes from here
    // on are the section's alone.
    for (size_t s = 0; s < sections_.size(); ++s)
        if (!Flush(s))
            return false;
    // Set after the flushes, or Take would count the buffered bytes of other sections as this
    // one's. For the same reason no buffer may be flushed until EndDirect, and an earlier direct
    // section must be ended before this call.
    direct_ = static_cast<long>(section);
    directState_->blockBytes = 0;
    return true;
}

// Does nothing when no direct section is open, so Finish can call it without asking.
void TStepFileWriter::EndDirect() {
    if (direct_ < 0)
        return;
    EndDirectBlock();
    direct_ = -1;
}

bool TStepFileWriter::Finish() {
    // Before the flushes, so that the last direct block is closed and the buffered bytes and the
    // directory are not taken for part of that section.
    EndDirect();
    for (size_t s = 0; s < sections_.size(); ++s)
        if (!Flush(s))
            return false;
    // The directory: every section's entry, then the blocks of each section
    // one after another.
    std::vector<Entry> entries;
    std::vector<TStepBlock> blocks;
    for (size_t s = 0; s < sections_.size(); ++s) {
        const Section& sec = sections_[s];
        // `first` is the number of blocks gathered so far: sections of 2, 0 and 3 blocks get 0, 2
        // and 2. An empty section still has its entry, with a count of 0.
        Entry e{blocks.size(), sec.blocks.size(), sec.bytes,
                XXH3_64bits_withSeed(sec.blocks.data(), sec.blocks.size() * sizeof(TStepBlock),
                                     SectionSeed(seed_, s)),
                0};
        e.checksum = EntryChecksum(e, SectionSeed(seed_, s));
        entries.push_back(e);
        blocks.insert(blocks.end(), sec.blocks.begin(), sec.blocks.end());
        // Swapping with an empty vector gives the section's memory back as its records move to the
        // joint list. The writer's own lists are gone afterwards, so Finish must be the last call.
        std::vector<TStepBlock>().swap(sections_[s].blocks);
    }
    // Zeroed first, so that `reserved` goes into the checksum and the file with a fixed value.
    Trailer t{};
    std::memcpy(t.magic, kMagic, sizeof kMagic);
    t.version = kVersion;
    t.kind = static_cast<uint32_t>(kind_);
    t.options = id_.options;
    t.sources = id_.sources;
    t.index = index_;
    t.sections = entries.size();
    t.blocks = blocks.size();
    // at_ now stands just past the last block. Offset and length are worked out here because the
    // writes below move at_ further.
    t.directory = at_;
    t.length =
        at_ + entries.size() * sizeof(Entry) + blocks.size() * sizeof(TStepBlock) + sizeof(Trailer);
    t.checksum = TrailerChecksum(t);
    return out_.WriteRaw(reinterpret_cast<const char*>(entries.data()),
                         entries.size() * sizeof(Entry)) &&
           out_.WriteRaw(reinterpret_cast<const char*>(blocks.data()),
                         blocks.size() * sizeof(TStepBlock)) &&
           out_.WriteRaw(reinterpret_cast<const char*>(&t), sizeof t);
}

// ---- reading -------------------------------------------------------------

TStepFileReader::~TStepFileReader() {
    if (fd_ >= 0)
        Sys().close(fd_);
}

bool TStepFileReader::Refuse(const std::string& why) {
    error_ = "Cannot read " + QuotedName(path_) + ": " + why;
    return false;
}

bool TStepFileReader::Open(const std::string& path, TStepKind kind, uint32_t index,
                           const TRunIdentity& want) {
    // A reader can be opened again: the old descriptor is closed and the cached block forgotten,
    // as its numbers would mean other bytes in the new file. After a refusal the new descriptor
    // stays until the next Open or the destructor.
    if (fd_ >= 0)
        Sys().close(fd_);
    path_ = path;
    error_.clear();
    cacheSection_ = cacheBlock_ = SIZE_MAX;
    // Not through a link, and a FIFO put in a file's place answers at once
    // rather than holding the step until somebody writes to it.
    fd_ = Sys().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd_ < 0) {
        if (errno == ELOOP)
            return Refuse("it is a symbolic link, not a file the run wrote");
        error_ = SysError("Cannot read", path, errno);
        return false;
    }
    struct stat st {};
    // Asks about the open descriptor, not the path, so the type and size belong to the very file
    // that is read, even if the path is replaced meanwhile.
    if (::fstat(fd_, &st) != 0) {
        error_ = SysError("Cannot read", path, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode))
        return Refuse("it is not a regular file, not a file the run wrote");
    const auto size = static_cast<uint64_t>(st.st_size);
    Trailer t{};
    if (size < sizeof t)
        return Refuse("it is cut short");
    if (PreadFull(fd_, &t, sizeof t, static_cast<off_t>(size - sizeof t)) !=
        static_cast<ssize_t>(sizeof t)) {
        // A read that stops short need not set errno, so a 0 there is reported as EIO.
        error_ = SysError("Cannot read", path, errno == 0 ? EIO : errno);
        return false;
    }
    if (std::memcmp(t.magic, kMagic, sizeof kMagic) != 0 || t.version != kVersion) {
        // A file of a run cut short, or grown, ends in the middle of its
        // own bytes.
        return Refuse("it does not end as a file of the run does: it is cut short, or grown, or "
                      "another file");
    }
    // Comes before the fields below are used, so that a damaged number is reported as damage and
    // not as a wrong length or another run.
    if (TrailerChecksum(t) != t.checksum)
        return Refuse("it is damaged (its trailer does not match its checksum)");
    if (t.length != size)
        return Refuse(t.length > size ? "it is cut short" : "it has bytes past its end");
    if (t.kind != static_cast<uint32_t>(kind) || t.index != index)
        return Refuse("it is not the file of this step of the run");
    if (t.options != want.options)
        return Refuse("it belongs to a run of other options");
    if (want.sources != 0 && t.sources != want.sources)
        return Refuse("it belongs to a run of other sources, or of sources that changed since");
    // The directory lies between the blocks and the trailer, exactly.
    if (t.sections > kMaxStepSections || t.blocks > size / sizeof(TStepBlock) ||
        t.directory > size ||
        size - t.directory !=
            t.sections * sizeof(Entry) + t.blocks * sizeof(TStepBlock) + sizeof(Trailer))
        return Refuse("it is damaged (its directory does not fit it)");
    kind_ = kind;
    index_ = index;
    id_ = TRunIdentity{t.options, t.sources};
    // Seeded from the file's own identity, not from `want`, whose sources may be 0; the writer's
    // seeds hold the real number.
    seed_ = FileSeed(id_, kind, index);
    sections_ = t.sections;
    blocks_ = t.blocks;
    directory_ = t.directory;
    return true;
}

bool TStepFileReader::Section(size_t s, TStepSection& out) {
    out = TStepSection{};
    if (s >= sections_)
        return Refuse("it has no section " + std::to_string(s));
    Entry e{};
    if (PreadFull(fd_, &e, sizeof e, static_cast<off_t>(directory_ + s * sizeof(Entry))) !=
        static_cast<ssize_t>(sizeof e))
        return Refuse("it is cut short");
    const uint64_t seed = SectionSeed(seed_, s);
    if (EntryChecksum(e, seed) != e.checksum)
        return Refuse("it is damaged (a section's entry does not match its checksum)");
    // Written as a subtraction so that a huge `first` or `count` cannot wrap past the test. It
    // also bounds the resize below by the number of blocks in the file.
    if (e.first > blocks_ || e.count > blocks_ - e.first)
        return Refuse("it is damaged (a section names blocks it does not have)");
    out.section = s;
    out.blocks.resize(e.count);
    const uint64_t at = directory_ + sections_ * sizeof(Entry) + e.first * sizeof(TStepBlock);
    if (e.count > 0 &&
        PreadFull(fd_, out.blocks.data(), e.count * sizeof(TStepBlock), static_cast<off_t>(at)) !=
            static_cast<ssize_t>(e.count * sizeof(TStepBlock)))
        return Refuse("it is cut short");
    if (XXH3_64bits_withSeed(out.blocks.data(), e.count * sizeof(TStepBlock), seed) !=
        e.blocksChecksum)
        return Refuse("it is damaged (a section's blocks do not match their checksum)");
    uint64_t bytes = 0;
    out.starts.resize(e.count);
    for (size_t b = 0; b < e.count; ++b) {
        const TStepBlock& k = out.blocks[b];
        // Refusing empty blocks keeps `starts` strictly rising, which the binary search in Read
        // relies on. The size limit bounds the buffers, and a block must end at or before the
        // directory.
        if (k.bytes == 0 || k.bytes > kMaxStepBlockBytes || k.offset > directory_ ||
            k.bytes > directory_ - k.offset)
            return Refuse("it is damaged (a block lies outside its bytes)");
        // Running sums: blocks of 100 and 50 bytes start at 0 and 100 and make a section of 150.
        out.starts[b] = bytes;
        bytes += k.bytes;
    }
    if (bytes != e.bytes)
        return Refuse("it is damaged (a section's length is not its blocks')");
    out.bytes = bytes;
    return true;
}

// `to` must have room for the whole block, since the checksum covers all of it. The bytes land
// there before they are checked, so on false the caller must not use them.
bool TStepFileReader::ReadBlock(const TStepSection& section, size_t b, char* to) {
    const TStepBlock& k = section.blocks[b];
    const ssize_t r = PreadFull(fd_, to, k.bytes, static_cast<off_t>(k.offset));
    if (r < 0) {
        error_ = SysError("Cannot read", path_, errno);
        return false;
    }
    if (static_cast<uint64_t>(r) != k.bytes)
        return Refuse("it is cut short");
    if (XXH3_64bits_withSeed(to, k.bytes, SectionSeed(seed_, section.section)) != k.checksum)
        return Refuse("it is damaged (a block does not match its checksum)");
    return true;
}

bool TStepFileReader::Read(const TStepSection& section, uint64_t offset, void* out, uint64_t n) {
    if (offset > section.bytes || n > section.bytes - offset)
        return Refuse("it is damaged (a record points past its section)");
    char* to = static_cast<char*>(out);
    // The block `offset` lies in, then the ones after it.
    size_t b =
        static_cast<size_t>(std::upper_bound(section.starts.begin(), section.starts.end(), offset) -
                            section.starts.begin());
    // The search finds the first block that starts after `offset`, and --b steps back to the one
    // holding it: with starts 0 and 100, offset 120 gives block 1, 20 bytes in. For 0 bytes of an
    // empty section b wraps, but the loop body does not run.
    for (--b; n > 0; ++b) {
        const TStepBlock& k = section.blocks[b];
        const uint64_t in = offset - section.starts[b];
        const uint64_t take = std::min(n, k.bytes - in);
        if (in == 0 && take == k.bytes && !(cacheSection_ == section.section && cacheBlock_ == b)) {
            // A whole block goes straight to its place, checked there.
            if (!ReadBlock(section, b, to))
                return false;
        } else {
            // A part of a block still needs the whole block for its checksum, so it is read into
            // the cache, where small reads that follow find it. The key is the position in the
            // list passed in, so calls on one reader must use the same list for a section.
            if (cacheSection_ != section.section || cacheBlock_ != b) {
                if (cacheSize_ < k.bytes) {
                    cache_ = std::make_unique_for_overwrite<char[]>(k.bytes);
                    cacheSize_ = k.bytes;
                }
                // Forgotten before the read, because a failed one leaves the buffer half
                // overwritten and it must not pass for the old block.
                cacheSection_ = cacheBlock_ = SIZE_MAX;
                if (!ReadBlock(section, b, cache_.get()))
                    return false;
                cacheSection_ = section.section;
                cacheBlock_ = b;
            }
            std::memcpy(to, cache_.get() + in, take);
        }
        to += take;
        offset += take;
        n -= take;
    }
    return true;
}

bool TStepFileReader::ReadAll(size_t s, uint64_t most, std::string& out) {
    TStepSection section;
    if (!Section(s, section))
        return false;
    // Tested before the resize, so that the file's own numbers cannot ask for more memory than
    // `most`.
    if (section.bytes > most)
        return Refuse("it is damaged (a section is larger than it can be)");
    out.resize(section.bytes);
    return Read(section, 0, out.data(), section.bytes);
}

// ---- streams -------------------------------------------------------------

bool TStepStream::Open(const std::string& path, TStepKind kind, uint32_t index,
                       const TRunIdentity& id, size_t section, uint64_t from, uint64_t n,
                       std::string& error) {
    path_ = path;
    kind_ = kind;
    index_ = index;
    TStepFileReader in;
    if (!in.Open(path, kind, index, id) || !in.Section(section, section_)) {
        error = in.error();
        return false;
    }
    // Keeps the sources the file named, even if the caller passed 0, so that each reopening in
    // Fill refuses a file of other sources put in its place.
    id_ = in.Identity();
    if (from > section_.bytes || n > section_.bytes - from) {
        in.Refuse("it is damaged (a record points past its section)");
        error = in.error();
        return false;
    }
    // Only the blocks of the range are kept.
    size_t first = 0, end = section_.blocks.size();
    // Drops the blocks that end at or before `from`, then those that start at or after the end.
    // With three blocks of 100 bytes, from 120 and n 60, only the middle one stays.
    while (first < end && section_.starts[first] + section_.blocks[first].bytes <= from)
        ++first;
    while (end > first && section_.starts[end - 1] >= from + n)
        --end;
    // New vectors let the storage of the full lists go. `starts` still counts from the section's
    // start, and `bytes` stays the whole section's, so Read takes the shortened section with
    // unchanged offsets.
    section_.blocks = std::vector<TStepBlock>(section_.blocks.begin() + static_cast<long>(first),
                                              section_.blocks.begin() + static_cast<long>(end));
    section_.starts = std::vector<uint64_t>(section_.starts.begin() + static_cast<long>(first),
                                            section_.starts.begin() + static_cast<long>(end));
    next_ = from;
    left_ = n;
    buf_.clear();
    at_ = 0;
    return true;
}

bool TStepStream::Fill(std::string& error) {
    // The rest of the block the next byte lies in, at most what is left.
    const size_t b = static_cast<size_t>(
        std::upper_bound(section_.starts.begin(), section_.starts.end(), next_) -
        section_.starts.begin() - 1);
    const uint64_t end = section_.starts[b] + section_.blocks[b].bytes;
    // left_ also counts bytes buffered but not handed out, so these are subtracted. In a block
    // from 100 to 200 with next_ at 120, an empty buffer and 60 left, it reads min(80, 60) = 60.
    const uint64_t n = std::min(end - next_, left_ - (buf_.size() - at_));
    TStepFileReader in;
    buf_.erase(0, at_);
    at_ = 0;
    const size_t had = buf_.size();
    buf_.resize(had + n);
    // The reader is local, so its descriptor closes on return. Each refill therefore checks the
    // trailer again, and then the block.
    if (!in.Open(path_, kind_, index_, id_) || !in.Read(section_, next_, buf_.data() + had, n)) {
        error = in.error();
        return false;
    }
    next_ += n;
    return true;
}

bool TStepStream::Read(void* out, uint64_t n, std::string& error) {
    error.clear();
    // Tested first, so the end of the range gives false with an empty error, even for n = 0.
    // Callers tell the end from a fault by that.
    if (left_ == 0)
        return false;
    if (n > left_) {
        error = "Cannot read " + QuotedName(path_) + ": it ends in the middle of a record";
        return false;
    }
    char* to = static_cast<char*>(out);
    while (n > 0) {
        // Refills when the buffer is used up, so one record may run across several blocks. If a
        // later refill fails, `out` already holds the front of the record and left_ has gone down
        // by it.
        if (at_ == buf_.size() && !Fill(error))
            return false;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf_.size() - at_));
        std::memcpy(to, buf_.data() + at_, take);
        at_ += take;
        to += take;
        n -= take;
        left_ -= take;
    }
    return true;
}

} // namespace tessily
