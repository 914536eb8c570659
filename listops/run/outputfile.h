// A target file that appears whole or not at all.
//
// Lines go to an unnamed file in the target's folder (O_TMPFILE); Commit
// links it under a short hidden name and renames that over the target. On a
// file system without unnamed files a short hidden temporary file takes its
// place. Until the rename any earlier target stays as it was, and a target
// that is one of the sources being read is still intact. Abort (and the
// destructor) removes whatever was written.
//
// What is promised: the end of the program, however it comes (a failure, a
// crash, SIGKILL, or SIGINT, SIGTERM and SIGHUP once
// RemoveTemporariesOnSignal is installed), never leaves a partial target
// and no temporary file, short of SIGKILL on a file system without unnamed
// files, or a SIGKILL in the microseconds between the link and the rename
// of the commit, which leaves the whole new file under its short hidden
// name (no signal can be held off across two system calls). Nothing is
// synced to disk, so a power loss or a crash of the operating system may
// still leave a target empty or partial.
//
// The target "-" is standard output, written as the lines come: it cannot
// be replaced whole, so a failed run may leave part of its output there.
//
// A replaced target is a new file: a target that is a symbolic link keeps
// the link and the file it points to is replaced; an existing target's
// permission bits, owner and group are carried over (owner and group only
// as far as the system lets this process set them), while hard links to the
// old file keep the old content.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tessily {

class TOutputFile {
public:
    TOutputFile() = default;
    ~TOutputFile();
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    bool Open(const std::string& target);
    // Writes into `path` from byte `offset` on, in place: a file that
    // several processes write side by side, each its own range. It is made
    // when it is not there yet (never emptied), and made `size` bytes long
    // unless that is UINT64_MAX; it must be a regular file. Commit closes
    // it, Abort leaves it; messages name `shown`.
    bool OpenAt(const std::string& path, uint64_t offset, uint64_t size, const std::string& shown);
    // Takes `placed`, a whole file that other processes wrote in the
    // target's folder or another of its file system, as the file Commit
    // renames over `target`: an existing target's permission bits and owner
    // are carried over as Open carries them. Nothing more may be written to
    // it; Abort removes it.
    bool Adopt(const std::string& target, const std::string& placed);
    // Bytes written since the file was opened, whichever way.
    uint64_t Written() const { return written_ + len_; }
    // Sees every byte on its way to the file, in order (a checksum of what
    // is written, say); bytes copied from another file then pass through
    // this process instead of inside the kernel.
    void SetTap(std::function<void(const char*, size_t)> tap) { tap_ = std::move(tap); }
    // Appends `ansi` and the line end: the output line format shared by
    // every job.
    bool WriteLine(std::string_view ansi);
    // CR LF unless set otherwise (LF for LF lists); kept across opens.
    void SetLineEnd(std::string_view eol) { eol_ = eol; }
    std::string_view LineEnd() const { return eol_; }
    // Appends bytes [offset, offset + n) of the file open as `source`,
    // which are output lines already, copied inside the kernel where the
    // file system can. A source that ends early (it shrank) or cannot be
    // read fails the file and sets SourceFault() rather than blaming the
    // target; SourceError() is then the read's errno, or 0 when it ended.
    bool CopyFrom(int source, uint64_t offset, uint64_t n);
    bool SourceFault() const { return sourceFault_; }
    int SourceError() const { return sourceError_; }
    // Appends bytes that are output lines already, from a buffer of the
    // caller's (after whatever WriteLine has buffered).
    bool WriteRaw(const char* data, size_t n);
    // The same through the buffer, so that short pieces cost no system call
    // of their own; a piece of half the buffer or more goes out directly.
    bool Append(const char* data, size_t n);
    // Fails as cancelled, the target left as it was, when the job has been
    // asked to stop; so does every write (run/cancel.h).
    bool Commit();
    void Abort();

    // "Cannot write \"target\": reason", naming the target, not the
    // temporary file.
    const std::string& error() const { return error_; }
    // The target as the caller named it.
    const std::string& Target() const { return target_; }

private:
    friend bool CommitBoth(TOutputFile& first, TOutputFile& last);

    bool CommitNow();
    // Abort, and what the next file starts from.
    void Reset(const std::string& target);
    // Resolves the target's links and opens its folder: `st` and `exists`
    // tell of a file already there, which must be a regular one.
    bool OpenTargetFolder(struct stat& st, bool& exists);
    // An earlier target's owner and permission bits, on the new file.
    bool CarryOver(const struct stat& st);
    // Fails the file, with kCancelledMessage, once the job has been asked
    // to stop; false while it has not.
    bool StopIfCancelled();
    bool OpenNamed();
    // The folder of the temporary name: the target's, or an adopted file's.
    int TempDirFd() const { return adoptDirFd_ >= 0 ? adoptDirFd_ : dirFd_; }
    bool OpenStandardOutput();
    bool OpenDevice();
    // Writes go straight to `fd` (standard output, a device): nothing to
    // put in place at the end.
    bool OpenStream(int fd);
    // Links the unnamed file held by `file` under a short name and renames
    // that over `name` in the target's folder, as one step.
    bool LinkUnnamedOver(int file, const std::string& name);
    bool Flush();
    bool WriteAll(const char* data, size_t n);
    bool Failure(const char* what, int err);

    std::string target_;   // as the caller named it
    std::string resolved_; // what the rename replaces (link resolved)
    std::string dir_;      // resolved_'s folder
    std::string error_;
    std::unique_ptr<char[]> buf_; // kBufferSize bytes, allocated on Open
    size_t len_ = 0;
    int fd_ = -1;
    int dirFd_ = -1;      // dir_, for removing a temporary name from a handler
    int adoptDirFd_ = -1; // the folder of an adopted file, when not dir_
    int slot_ = -1;       // registration of tempName_ while it exists
    char tempName_[16] = {};
    bool sourceFault_ = false;
    int sourceError_ = 0;
    bool noCopy_ = false;    // the kernel cannot copy between these files
    bool stream_ = false;    // standard output or the null device: no temporary, no rename
    bool replacing_ = false; // a file of the target's name was there at Open
    bool placed_ = false;    // OpenAt: written in place from `pos_` on
    bool adopted_ = false;   // Adopt: written elsewhere, renamed here
    uint64_t pos_ = 0;
    uint64_t written_ = 0;
    std::function<void(const char*, size_t)> tap_;
    std::string_view eol_ = "\r\n";
};

// Commits `first`, then `last`: two files that belong together, the one
// that matters most last. SIGINT, SIGTERM and SIGHUP are held off until
// both are done (with RemoveTemporariesOnSignal installed), so that no such
// signal parts them. False when either fails, with error() on that one:
// when it is `last`, `first` is already in place.
bool CommitBoth(TOutputFile& first, TOutputFile& last);

// $TMPDIR when it is set and not empty, else /tmp.
std::string DefaultTempDir();

// A scratch file for reading and writing in `dir` that has no name, so
// that it goes away when it is closed or the process ends, however that
// comes (on a file system without unnamed files, a name that is removed at
// once, and on SIGINT, SIGTERM or SIGHUP if that comes first). -1 with
// errno on failure.
int OpenScratchFile(const std::string& dir);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary names of targets
// being written before the process ends the way it would have without the
// handler (killed by that signal). A signal that is ignored or already has a
// handler is left alone. Call once, early in main.
void RemoveTemporariesOnSignal();

} // namespace tessily
