// A target file that appears whole or not at all.
//
// Lines go to a temporary file in the target's folder; Commit renames it
// over the target once everything is written and synced. Until then any
// earlier target stays as it was, and a target that is one of the sources
// being read is still intact. Abort (and the destructor) removes the
// temporary file.
//
// A target that is a symbolic link keeps the link: the file it points to is
// replaced. An existing target keeps its permission bits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessily {

class TOutputFile {
public:
    TOutputFile() = default;
    ~TOutputFile();
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    bool Open(const std::string& target);
    // Appends `ansi` and CR LF: the output line format shared by every job.
    bool WriteLine(std::string_view ansi);
    // Appends bytes [offset, offset + n) of the file open as `source`,
    // which are output lines already, copied inside the kernel where the
    // file system can. A source that ends early (it shrank) fails the file
    // and sets SourceFault() rather than blaming the target.
    bool CopyFrom(int source, uint64_t offset, uint64_t n);
    bool SourceFault() const { return sourceFault_; }
    // Appends bytes that are output lines already, from a buffer of the
    // caller's (after whatever WriteLine has buffered).
    bool WriteRaw(const char* data, size_t n);
    bool Commit();
    void Abort();

    bool IsOpen() const { return fd_ >= 0; }
    // "Cannot write \"target\": reason", naming the target, not the
    // temporary file.
    const std::string& error() const { return error_; }
    const std::string& target() const { return target_; }

private:
    bool Flush();
    bool WriteAll(const char* data, size_t n);
    bool Failure(const char* what, int err);

    std::string target_;   // as the caller named it
    std::string resolved_; // what the rename replaces (link resolved)
    std::string temp_;
    std::string error_;
    std::unique_ptr<char[]> buf_; // kBufferSize bytes, allocated on Open
    size_t len_ = 0;
    int fd_ = -1;
    bool sourceFault_ = false;
    bool noCopy_ = false; // the kernel cannot copy between these files
};

} // namespace tessily
