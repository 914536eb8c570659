#include "dedup/partitions.h"

#include "dedup/duptest.h"
#include "dedup/entrykey.h"
#include "dedup/gather.h"
#include "dedup/sort.h"
#include "dedup/sourceorder.h"
#include "dedup/status.h"
#include "keys/hash.h"
#include "linestore/sysio.h"
#include "run/progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace tessily {

namespace {

// Data of many partitions in one temporary file: each partition's bytes go
// out through a buffer of its own, as chunks appended to the file, and are
// read back whole.
class TPartStore {
public:
    TPartStore(const std::string& dir, size_t parts, size_t chunkBytes)
        : dir_(dir), chunkBytes_(chunkBytes), buffers_(parts), chunks_(parts), bytes_(parts, 0) {}
    ~TPartStore() {
        if (fd_ >= 0)
            Sys().close(fd_);
    }
    TPartStore(const TPartStore&) = delete;
    TPartStore& operator=(const TPartStore&) = delete;

    bool Open() {
        fd_ = OpenScratchFile(dir_);
        if (fd_ < 0)
            return Fail("Cannot create a temporary file in", errno);
        return true;
    }

    bool Append(size_t p, const void* data, size_t n) {
        std::vector<char>& b = buffers_[p];
        const char* from = static_cast<const char*>(data);
        while (n > 0) {
            if (b.capacity() < chunkBytes_)
                b.reserve(chunkBytes_);
            const size_t take = std::min(n, chunkBytes_ - b.size());
            b.insert(b.end(), from, from + take);
            from += take;
            n -= take;
            bytes_[p] += take;
            if (b.size() == chunkBytes_ && !Flush(p))
                return false;
        }
        return true;
    }

    // Writes out what the buffers still hold, and gives their memory back.
    bool Finish() {
        for (size_t p = 0; p < buffers_.size(); ++p) {
            if (!Flush(p))
                return false;
            std::vector<char>().swap(buffers_[p]);
        }
        return true;
    }

    uint64_t Bytes(size_t p) const { return bytes_[p]; }

    // Bytes [offset, offset + n) of partition p into out.
    bool ReadAt(size_t p, uint64_t offset, char* out, size_t n) {
        for (const Chunk& c : chunks_[p]) {
            if (n == 0)
                break;
            if (offset >= c.bytes) {
                offset -= c.bytes;
                continue;
            }
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n, c.bytes - offset));
            if (!ReadFully(c.offset + offset, out, take))
                return false;
            out += take;
            n -= take;
            offset = 0;
        }
        return true;
    }

    // Partition p's bytes into out[0, Bytes(p)).
    bool Read(size_t p, char* out) { return ReadAt(p, 0, out, static_cast<size_t>(bytes_[p])); }

    const std::string& error() const { return error_; }

private:
    struct Chunk {
        uint64_t offset;
        size_t bytes;
    };

    bool ReadFully(uint64_t offset, char* out, size_t n) {
        size_t done = 0;
        while (done < n) {
            ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return Fail("Cannot read a temporary file in", r < 0 ? errno : EIO);
            done += static_cast<size_t>(r);
        }
        return true;
    }

    bool Flush(size_t p) {
        std::vector<char>& b = buffers_[p];
        if (b.empty())
            return true;
        size_t done = 0;
        while (done < b.size()) {
            ssize_t w = Sys().write(fd_, b.data() + done, b.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return Fail("Cannot write a temporary file in", w < 0 ? errno : ENOSPC);
            done += static_cast<size_t>(w);
        }
        // Consecutive chunks of one partition read as one.
        std::vector<Chunk>& c = chunks_[p];
        if (!c.empty() && c.back().offset + c.back().bytes == end_)
            c.back().bytes += b.size();
        else
            c.push_back(Chunk{end_, b.size()});
        end_ += b.size();
        b.clear();
        return true;
    }

    bool Fail(const char* what, int err) {
        if (error_.empty())
            error_ = SysError(what, dir_, err);
        return false;
    }

    std::string dir_;
    size_t chunkBytes_;
    int fd_ = -1;
    uint64_t end_ = 0;
    std::vector<std::vector<char>> buffers_;
    std::vector<std::vector<Chunk>> chunks_;
    std::vector<uint64_t> bytes_;
    std::string error_;
};

// A partition's copy of its lines, read as an ANSI list in memory by the
// in-memory phases; it owns no mapping.
struct TextView {
    TLineMapData lm;
    TextView(const TLineMapData& source, const char* text, uint64_t size) {
        lm.map = text;
        lm.lmapsize = size;
        lm.lmaptype = kEncAnsi;
        lm.lf = source.lf;
        lm.path = source.path;
    }
    ~TextView() { lm.map = nullptr; }
    TextView(const TextView&) = delete;
    TextView& operator=(const TextView&) = delete;
};

// Sets the bit of every kept line of partition p. Its entries are read again
// in the order they were stored, which is file order, as are their line
// numbers; the kept ones, sorted by place, are met in that order.
// The part of `units` that `part` of `whole` is.
uint64_t UnitsOf(uint64_t units, uint64_t part, uint64_t whole) {
    return whole == 0
               ? units
               : static_cast<uint64_t>(static_cast<double>(units) * static_cast<double>(part) /
                                       static_cast<double>(whole));
}

// Entries stored between two moves of the figure.
constexpr uint64_t kStoredPerStep = 4096;

bool MarkKept(TPartStore& entryStore, TPartStore& lineStore, size_t p, const TDupEntry* kept,
              uint64_t keptCount, std::vector<uint64_t>& bits) {
    constexpr uint64_t kBatch = 65536;
    std::vector<TDupEntry> stored;
    std::vector<uint64_t> lineNumbers;
    const uint64_t n = entryStore.Bytes(p) / sizeof(TDupEntry);
    uint64_t next = 0;
    for (uint64_t at = 0; at < n && next < keptCount; at += kBatch) {
        const uint64_t take = std::min(kBatch, n - at);
        stored.resize(take);
        lineNumbers.resize(take);
        if (!entryStore.ReadAt(p, at * sizeof(TDupEntry), reinterpret_cast<char*>(stored.data()),
                               take * sizeof(TDupEntry)) ||
            !lineStore.ReadAt(p, at * sizeof(uint64_t), reinterpret_cast<char*>(lineNumbers.data()),
                              take * sizeof(uint64_t)))
            return false;
        for (uint64_t i = 0; i < take && next < keptCount; ++i)
            if (stored[i].pos == kept[next].pos) {
                TKeptLines::SetBit(bits, lineNumbers[i]);
                ++next;
            }
    }
    return true;
}

} // namespace

bool RemoveDuplicatesExternal(TLineMapData& lm, const TKeySpec& keySpec, unsigned threads,
                              const std::vector<TScanRange>& ranges, const TDedupPlan& plan,
                              const std::string& tempDir, GrowArray<TDupEntry>& entries,
                              TOutputFile* out, std::vector<uint64_t>* keptBits,
                              const std::function<void(int32_t)>& phase, uint64_t& written,
                              std::string& error) {
    const size_t parts = size_t{1} << plan.partBits;
    const unsigned shift = 32 - plan.partBits;
    TPartStore entryStore(tempDir, parts, plan.chunkBytes);
    TPartStore textStore(tempDir, parts, plan.chunkBytes);
    TPartStore lineStore(tempDir, parts, plan.chunkBytes);
    auto storeFailed = [&] {
        for (const TPartStore* s : {&entryStore, &textStore, &lineStore})
            if (!s->error().empty()) {
                error = s->error();
                break;
            }
        return false;
    };
    if (!entryStore.Open() || (plan.textInTemp && !textStore.Open()) ||
        (keptBits != nullptr && !lineStore.Open()))
        return storeFailed();
    uint64_t lineNumber = 0;
    uint64_t lines = 0;
    for (const TScanRange& r : ranges)
        lines += r.lines;

    // The pass: batches of whole ranges, in file order, so that every
    // partition holds its lines in the order of the source. It is the share
    // of the figure the caller gave it; each batch takes the part its lines
    // are of it, half for their keys and half for storing them.
    {
        TProgressShare pass(lm.lmapsize);
        std::string line;
        for (size_t k = 0; k < ranges.size();) {
            size_t end = k;
            uint64_t n = 0;
            while (end < ranges.size() && (end == k || n + ranges[end].lines <= plan.batchLines))
                n += ranges[end++].lines;
            entries.resize(n);
            pass.At(lineNumber, lines);
            const uint64_t batchUnits = UnitsOf(lm.lmapsize, lineNumber + n, lines) -
                                        UnitsOf(lm.lmapsize, lineNumber, lines);
            bool hashed = false;
            {
                TProgressShare keys(batchUnits / 2);
                hashed =
                    HashRanges(lm, keySpec, threads, ranges.data() + k, end - k, entries.data());
            }
            if (!hashed) {
                error = lm.error;
                return false;
            }
            TProgressShare stored(batchUnits - batchUnits / 2);
            for (uint64_t i = 0; i < n; ++i) {
                if (i % kStoredPerStep == 0)
                    stored.At(i, n);
                TDupEntry e = entries[i];
                const size_t p = e.hash >> shift;
                if (plan.textInTemp) {
                    // The line as it is written out; its entry then points into
                    // the partition's copy.
                    if (!ReadKey(lm, TKeySpec{}, e, line)) {
                        error = lm.error.empty() ? ShrankMessage(lm) : lm.error;
                        return false;
                    }
                    e.pos = PackPos(textStore.Bytes(p), line.size());
                    line += OutputLineEnd(lm);
                    if (!textStore.Append(p, line.data(), line.size()))
                        return storeFailed();
                }
                if (!entryStore.Append(p, &e, sizeof e))
                    return storeFailed();
                if (keptBits != nullptr && !lineStore.Append(p, &lineNumber, sizeof lineNumber))
                    return storeFailed();
                ++lineNumber;
            }
            k = end;
        }
    }
    if (!entryStore.Finish() || (plan.textInTemp && !textStore.Finish()) ||
        (keptBits != nullptr && !lineStore.Finish()))
        return storeFailed();
    if (keptBits != nullptr)
        TKeptLines::ClearBits(*keptBits, lineNumber);

    // The partitions in hash order, each through the in-memory phases. They
    // make one figure, planned here up front: each partition's sorting,
    // removing and writing a share the size of its lines.
    GrowArray<char> text;
    int32_t next = kStatusSorting;
    auto reached = [&](int32_t code) {
        if (next == code) {
            phase(code);
            ++next;
        }
    };
    reached(kStatusSorting);
    PlanTasks(3 * lineNumber);
    for (size_t p = 0; p < parts; ++p) {
        const uint64_t n = entryStore.Bytes(p) / sizeof(TDupEntry);
        if (n == 0)
            continue;
        TProgressShare partition(3 * n);
        entries.resize(n);
        if (!entryStore.Read(p, reinterpret_cast<char*>(entries.data())))
            return storeFailed();
        text.resize(plan.textInTemp ? textStore.Bytes(p) : 0);
        if (plan.textInTemp && !textStore.Read(p, text.data()))
            return storeFailed();
        TextView view(lm, text.data(), text.size());
        TLineMapData& from = plan.textInTemp ? view.lm : lm;

        THashPartitions sorted;
        {
            TProgressShare sorting(n);
            sorted = SortByHash(entries.data(), n, threads, shift);
        }
        reached(kStatusRemoving);
        TKept kept;
        bool removed = false;
        {
            TProgressShare removing(n);
            removed = RemoveDuplicates(from, keySpec, entries.data(), sorted, threads, kept);
        }
        if (!removed) {
            error = from.error.empty() ? ShrankMessage(lm) : from.error;
            return false;
        }
        reached(kStatusWriting);
        TProgressShare writing(n);
        written += kept.Lines();
        if (out != nullptr && !WriteKept(from, entries.data(), sorted, kept, threads, *out, error))
            return false;
        if (keptBits != nullptr) {
            const uint64_t k = KeptInFileOrder(entries.data(), sorted, kept, threads);
            if (!MarkKept(entryStore, lineStore, p, entries.data(), k, *keptBits))
                return storeFailed();
        }
    }
    reached(kStatusRemoving);
    reached(kStatusWriting);
    return true;
}

} // namespace tessily
