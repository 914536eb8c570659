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
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
        ::lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
        path_ = path = FdPath(STDIN_FILENO);
        return true;
    }
    const std::string dir = TempFolder();
    copy_ = Nameless(dir);
    if (copy_ < 0) {
        error = SysError("Cannot copy standard input to a temporary file in", dir, errno);
        return false;
    }
    constexpr size_t kChunk = 1 << 20;
    auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
    for (;;) {
        // What has come so far goes to the copy at once: a pipe's writer
        // may take its time with the rest.
        const ssize_t got = ReadSome(STDIN_FILENO, buf.get(), kChunk);
        if (got < 0) {
            error = std::string("Cannot read standard input: ") + std::strerror(errno);
            return false;
        }
        if (got == 0)
            break;
        if (!WriteFull(copy_, buf.get(), static_cast<size_t>(got))) {
            error = SysError("Cannot copy standard input to a temporary file in", dir, errno);
            return false;
        }
    }
    path_ = path = FdPath(copy_);
    return true;
}

std::string TStandardInput::Shown(const std::string& message) const {
    if (path_.empty())
        return message;
    std::string out = message;
    const std::string quoted = "\"" + path_ + "\"";
    for (size_t at; (at = out.find(quoted)) != std::string::npos;)
        out.replace(at, quoted.size(), "standard input");
    return out;
}

} // namespace tessily::cli
