#include "linestore/sysio.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tessily {

namespace {
int SysOpen(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
ssize_t SysCopy(int in, off_t* inOff, int out, off_t* outOff, size_t n, unsigned flags) {
    return ::copy_file_range(in, inOff, out, outOff, n, flags);
}
} // namespace

SysCalls& Sys() {
    static SysCalls calls{&SysOpen, &::write, &::close,  &::rename,
                          &::mmap,  &SysCopy, &::linkat, &::fchown};
    return calls;
}

std::string SysError(const std::string& what, const std::string& path, int err) {
    std::string msg = what + " \"" + path + "\"";
    if (err != 0) {
        msg += ": ";
        msg += std::strerror(err);
    }
    return msg;
}

} // namespace tessily
