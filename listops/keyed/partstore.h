// Temporary partitions: the data of many partitions in one unnamed file,
// for the jobs that run under a memory cap.
#pragma once

#include "keyed/dupentry.h"
#include "linestore/sysio.h"
#include "run/outputfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessily {

// Data of many partitions in one temporary file: each partition's bytes go
// out through a buffer of its own, as chunks appended to the file, and are
// read back whole.
class TPartStore {
public:
    TPartStore(const std::string& dir, size_t parts, size_t chunkBytes)
        : dir_(dir), chunkBytes_(chunkBytes), buffers_(parts), chunks_(parts), bytes_(parts, 0) {}
    // Each partition's chunks go to a file of its own instead, sinks[p]
    // (opened and committed by the caller), to be handed on whole to another
    // process: such a store is written, never read back, and needs no Open.
    TPartStore(std::vector<TOutputFile*> sinks, size_t chunkBytes)
        : chunkBytes_(chunkBytes), buffers_(sinks.size()), chunks_(sinks.size()),
          bytes_(sinks.size(), 0), sinks_(std::move(sinks)) {}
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

    // Writes out what the buffers still hold, and gives their memory back;
    // appending may go on after it.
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
        const ssize_t r = PreadFull(fd_, out, n, static_cast<off_t>(offset));
        if (r < 0 || static_cast<size_t>(r) < n)
            return Fail("Cannot read a temporary file in", r < 0 ? errno : EIO);
        return true;
    }

    bool Flush(size_t p) {
        std::vector<char>& b = buffers_[p];
        if (b.empty())
            return true;
        if (!sinks_.empty()) {
            if (!sinks_[p]->WriteRaw(b.data(), b.size())) {
                if (error_.empty())
                    error_ = sinks_[p]->error();
                return false;
            }
            b.clear();
            return true;
        }
        if (!WriteFull(fd_, b.data(), b.size()))
            return Fail("Cannot write a temporary file in", errno);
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
    std::vector<TOutputFile*> sinks_;
    std::string error_;
};

// Sets the bit of every kept line of partition p. Its entries are read again
// in the order they were stored, which is file order, as are their line
// numbers in `lineStore`; the kept ones, sorted by place, are met in that
// order.
bool MarkKept(TPartStore& entryStore, TPartStore& lineStore, size_t p, const TDupEntry* kept,
              uint64_t keptCount, std::vector<uint64_t>& bits);

} // namespace tessily
