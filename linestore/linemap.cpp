#include "linemap.h"

#include "busguard.h"
#include "crscan.h"
#include "sysio.h"
#include "textcodec.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessily {

namespace {

struct ScanState {
    const char* base;
    uint64_t size;
    uint64_t from;
    TLineFinder lines;
    TMyLineMap* out;
};

// Only POD state lives here: a SIGBUS while scanning jumps straight out.
void ScanLines(void* arg) {
    auto* s = static_cast<ScanState*>(arg);
    s->lines.Next(s->base, s->from, s->size, [s](uint64_t start, uint64_t end) {
        // A terminator inside the previous skip: the length wraps, and a wrapped
        // length marks the line as negative (read as empty).
        s->out->push_back(
            TLineMap{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)});
        return true;
    });
}

bool IsNegative(const TLineMap& e, uint32_t size) {
    return static_cast<uint64_t>(e.start) + e.length > size;
}

void CloseAll(TLineMapData& d) {
    if (d.map != nullptr) {
        UnguardMapping(d.map);
        ::munmap(const_cast<char*>(d.map), d.mapsize);
    }
    if (d.h >= 0)
        Sys().close(d.h);
    d.map = nullptr;
    d.view = nullptr;
    d.mapsize = 0;
    d.h = -1;
    d.omappos = 0xFFFFFFFF;
}

} // namespace

TLineMapData::~TLineMapData() {
    FreeLineMap(*this);
}

int32_t EncodingOfPrefix(std::string_view first) {
    auto at = [&](size_t i) {
        return i < first.size() ? static_cast<unsigned char>(first[i]) : -1;
    };
    if (at(0) == 0xFF && at(1) == 0xFE)
        return kEncUtf16Le;
    if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF)
        return kEncUtf8;
    return kEncAnsi;
}

int32_t DetectEncoding(const std::string& path) {
    int fd = Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0)
        return kEncAnsi;
    char buf[3];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t r = ::read(fd, buf + got, sizeof buf - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    Sys().close(fd);
    return EncodingOfPrefix(std::string_view(buf, got));
}

bool MapLineFile(const std::string& path, TLineMapData& d) {
    FreeLineMap(d);
    d.granularity = kGranularity;
    d.lmaprows = 0;
    d.lmapsize = 0;
    d.lmaptype = kEncAnsi;
    d.error.clear();
    d.path = path;

    // NONBLOCK so that a FIFO named as a source is refused below instead of
    // hanging the run until some writer appears.
    d.h = Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (d.h < 0) {
        d.error = SysError("Cannot open", path, errno);
        d.h = -1;
        return false;
    }
    struct stat st;
    if (::fstat(d.h, &st) != 0) {
        d.error = SysError("Cannot read", path, errno);
        CloseAll(d);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        d.error = SysError("Cannot read", path, EISDIR);
        CloseAll(d);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        d.error = "Cannot read \"" + path + "\": not a regular file";
        CloseAll(d);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull) {
        d.error = "Cannot read \"" + path + "\": files of 4 GiB or more are not supported";
        CloseAll(d);
        return false;
    }
    if (st.st_size == 0) {
        // Nothing to map; an empty list is not a fault.
        CloseAll(d);
        return false;
    }
    d.lmapsize = static_cast<uint32_t>(st.st_size);
    d.mapsize = static_cast<size_t>(st.st_size);
    // Every page is read at least once: populating the whole mapping up front
    // costs far less than a fault per page later.
    void* m = Sys().mmap(nullptr, d.mapsize, PROT_READ, MAP_PRIVATE | MAP_POPULATE, d.h, 0);
    if (m == MAP_FAILED) {
        d.error = SysError("Cannot map", path, errno);
        d.map = nullptr;
        CloseAll(d);
        return false;
    }
    d.map = static_cast<const char*>(m);
    GuardMapping(d.map, d.mapsize);

    char head[3] = {0, 0, 0};
    size_t headLen = d.lmapsize < 3 ? d.lmapsize : 3;
    if (!GuardedCopy(head, d.map, headLen)) {
        d.error = ShrankMessage(path);
        CloseAll(d);
        return false;
    }
    d.lmaptype = EncodingOfPrefix(std::string_view(head, headLen));
    d.view = nullptr;
    d.omappos = 0xFFFFFFFF;
    return true;
}

uint32_t FirstLineOffset(const TLineMapData& d) {
    return d.lmaptype == kEncUtf16Le ? 2 : d.lmaptype == kEncUtf8 ? 3 : 0;
}

uint32_t TerminatorSkip(const TLineMapData& d) {
    return LineRule(d).skip;
}

TLineRule LineRule(const TLineMapData& d) {
    const bool utf16 = d.lmaptype == kEncUtf16Le;
    if (d.lf)
        return TLineRule{0x0A, utf16 ? 2u : 1u, utf16 ? 2u : 1u};
    return TLineRule{0x0D, utf16 ? 4u : 2u, 0};
}

namespace {

struct LfProbe {
    const char* base;
    size_t size;
    bool result;
};

// Only POD state: a SIGBUS while reading the mapping jumps straight out.
void ProbeLf(void* arg) {
    auto* p = static_cast<LfProbe*>(arg);
    p->result = std::memchr(p->base, '\r', p->size) == nullptr &&
                std::memchr(p->base, '\n', p->size) != nullptr;
}

} // namespace

bool LfWithoutCr(const TLineMapData& d) {
    if (d.map == nullptr)
        return false;
    LfProbe p{d.map, d.mapsize, false};
    return GuardedRun(&ProbeLf, &p) && p.result;
}

bool BuildLineMap(const std::string& path, TLineMapData& d) {
    if (!MapLineFile(path, d))
        return false;
    const uint32_t first = FirstLineOffset(d);
    ScanState s{d.map, d.lmapsize, first, TLineFinder{first, LineRule(d)}, &d.linemap};
    bool ok;
    try {
        ok = first >= d.lmapsize || GuardedRun(&ScanLines, &s);
    } catch (const std::bad_alloc&) {
        d.linemap.clear();
        CloseAll(d);
        throw;
    }
    if (!ok) {
        d.error = ShrankMessage(path);
        d.linemap.clear();
        CloseAll(d);
        return false;
    }
    if (first < d.lmapsize && s.lines.HasTail(d.lmapsize))
        d.linemap.push_back(TLineMap{static_cast<uint32_t>(s.lines.lineStart),
                                     static_cast<uint32_t>(d.lmapsize - s.lines.lineStart)});
    d.lmaprows = static_cast<uint32_t>(d.linemap.size());
    return true;
}

bool GetLineBytes(uint32_t index, TLineMapData& d, std::string& out) {
    out.clear();
    if (d.lmaprows == 0 || index > d.lmaprows - 1 || index >= d.linemap.size() || d.map == nullptr)
        return true;
    const TLineMap e = d.linemap[index];
    if (IsNegative(e, d.lmapsize))
        return true;
    // The whole file is mapped once, so a "view" is a window into that
    // mapping; it moves the way a two-window view would, and lines of any
    // length are read whole.
    uint32_t w = e.start / d.granularity;
    if (w != d.omappos) {
        d.view = d.map + static_cast<size_t>(w) * d.granularity;
        d.omappos = w;
    }
    return ReadSpan(d, e.start, e.length, out);
}

bool ReadSpan(TLineMapData& d, uint32_t start, uint32_t length, std::string& out) {
    out.clear();
    if (static_cast<uint64_t>(start) + length > d.lmapsize || d.map == nullptr)
        return true; // a negative length: the empty line
    out.resize(length);
    if (!GuardedCopy(out.data(), d.map + start, length)) {
        out.clear();
        if (d.error.empty())
            d.error = ShrankMessage(d.path);
        return false;
    }
    return true;
}

std::string ShrankMessage(const std::string& path) {
    return "Cannot read \"" + path + "\": the file shrank while it was being read";
}

namespace {

std::u16string DecodeLine(const TLineMapData& d, std::string_view raw) {
    switch (d.lmaptype) {
    case kEncUtf16Le:
        return DecodeUtf16Le(raw);
    case kEncUtf8:
        return DecodeUtf8(raw);
    default:
        return DecodeAnsi(raw);
    }
}

} // namespace

void TextToAnsi(const TLineMapData& d, std::string_view raw, std::string& out) {
    out.clear();
    if (d.lmaptype == kEncAnsi)
        out.assign(raw);
    else
        EncodeAnsiAppend(DecodeLine(d, raw), out);
}

std::u16string GetLine(uint32_t index, TLineMapData& d) {
    std::string raw;
    GetLineBytes(index, d, raw);
    return DecodeLine(d, raw);
}

void FreeLineMap(TLineMapData& d) {
    CloseAll(d);
    d.linemap.clear();
}

} // namespace tessily
