#include "sysio.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tessily {

namespace {
int SysOpen(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
} // namespace

SysCalls& Sys() {
    static SysCalls calls{&SysOpen, &::write, &::close, &::rename, &::mmap, &::linkat, &::fchown};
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
