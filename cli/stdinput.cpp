#include "stdinput.h"

#include "linestore/sysio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tessily::cli {

namespace {

std::string FdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

std::string TempFolder() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != 0 ? dir : "/tmp";
}

// A file without a name in `dir`: O_TMPFILE where the file system has it,
// else a named one removed at once (it lives on through the descriptor).
int Nameless(const std::string& dir) {
    int fd = Sys().open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    std::string name = dir + "/.tsy-stdin-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        ::unlink(name.c_str());
    return fd;
}

} // namespace

bool TStandardInput::IsStream(const std::string& name) {
    // A device is left to the line map to refuse: /dev/zero would fill the
    // temporary folder.
    struct stat st;
    return name == "-" ||
           (::stat(name.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
}

TStandardInput::~TStandardInput() {
    if (copy_ >= 0)
        ::close(copy_);
}

bool TStandardInput::Open(std::string& path, std::string& error) {
    if (!path_.empty()) {
        path = path_;
        return true;
    }
    struct stat st;
    if (name_ == "-" && ::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
        ::lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
        path_ = path = FdPath(STDIN_FILENO);
        return true;
    }
    int in = STDIN_FILENO;
    if (name_ != "-") {
        in = Sys().open(name_.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (in < 0) {
            error = SysError("Cannot open", name_, errno);
            return false;
        }
    }
    const bool copied = CopyFrom(in, error);
    if (in != STDIN_FILENO)
        Sys().close(in);
    if (copied)
        path = path_;
    return copied;
}

bool TStandardInput::CopyFrom(int in, std::string& error) {
    const std::string what = name_ == "-" ? std::string("standard input") : QuotedName(name_);
    const std::string dir = TempFolder();
    copy_ = Nameless(dir);
    if (copy_ < 0) {
        error = SysError("Cannot copy " + what + " to a temporary file in", dir, errno);
        return false;
    }
    constexpr size_t kChunk = 1 << 20;
    auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
    for (;;) {
        // What has come so far goes to the copy at once: a pipe's writer
        // may take its time with the rest.
        const ssize_t got = ReadSome(in, buf.get(), kChunk);
        if (got < 0) {
            error = "Cannot read " + what + ": " + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        if (!WriteFull(copy_, buf.get(), static_cast<size_t>(got))) {
            error = SysError("Cannot copy " + what + " to a temporary file in", dir, errno);
            return false;
        }
    }
    path_ = FdPath(copy_);
    return true;
}

std::string TStandardInput::Shown(const std::string& message) const {
    if (path_.empty())
        return message;
    std::string out = message;
    const std::string quoted = QuotedName(path_);
    const std::string name = name_ == "-" ? std::string("standard input") : QuotedName(name_);
    for (size_t at = 0; (at = out.find(quoted, at)) != std::string::npos; at += name.size())
        out.replace(at, quoted.size(), name);
    return out;
}

} // namespace tessily::cli
