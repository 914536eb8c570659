#include "linemap.h"

#include "busguard.h"
#include "crscan.h"
#include "sysio.h"
#include "textcodec.h"

#include <algorithm>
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
    std::vector<uint64_t>* wraps;
    uint64_t longLine; // 1-based number of a line too long to index, or 0
};

// Appends the line [start, end); false when it is too long.
bool AddLine(ScanState* s, uint64_t start, uint64_t end) {
    // A CR inside the previous skip gives a negative length: an empty line.
    const uint64_t length = end >= start ? end - start : 0;
    if (length > kMaxLineLength) {
        s->longLine = s->out->size() + 1;
        return false;
    }
    while (start >> 32 > s->wraps->size())
        s->wraps->push_back(s->out->size());
    s->out->push_back(TLineMap{static_cast<uint32_t>(start), static_cast<uint32_t>(length)});
    return true;
}

// Only POD state lives here: a SIGBUS while scanning jumps straight out.
void ScanLines(void* arg) {
    auto* s = static_cast<ScanState*>(arg);
    s->lines.Next(s->base, s->from, s->size,
                  [s](uint64_t start, uint64_t cr) { return AddLine(s, start, cr); });
    if (s->longLine == 0 && s->lines.HasTail(s->size))
        AddLine(s, s->lines.lineStart, s->size);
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
    d.omappos = kNoWindow;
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
    if (st.st_size == 0) {
        // Nothing to map; an empty list is not a fault.
        CloseAll(d);
        return false;
    }
    d.lmapsize = static_cast<uint64_t>(st.st_size);
    d.mapsize = static_cast<size_t>(st.st_size);
    // Every page is read at least once: populating the whole mapping up front
    // costs far less than a fault per page later, as long as the file fits
    // the memory comfortably. A larger one would only push its own first
    // pages out again before they are read.
    static const uint64_t kPopulateUpTo = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                          static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 2;
    const int populate = d.lmapsize <= kPopulateUpTo ? MAP_POPULATE : 0;
    void* m = Sys().mmap(nullptr, d.mapsize, PROT_READ, MAP_PRIVATE | populate, d.h, 0);
    if (m == MAP_FAILED) {
        d.error = SysError("Cannot map", path, errno);
        d.map = nullptr;
        CloseAll(d);
        return false;
    }
    d.map = static_cast<const char*>(m);
    GuardMapping(d.map, d.mapsize);

    char head[3] = {0, 0, 0};
    size_t headLen = d.lmapsize < 3 ? static_cast<size_t>(d.lmapsize) : 3;
    if (!GuardedCopy(head, d.map, headLen)) {
        d.error = ShrankMessage(path);
        CloseAll(d);
        return false;
    }
    d.lmaptype = EncodingOfPrefix(std::string_view(head, headLen));
    d.view = nullptr;
    d.omappos = kNoWindow;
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
    // The start of the list tells: a whole pass to prove that no CR follows
    // would cost as much as the job itself on a list of LF lines.
    constexpr size_t kProbeBytes = 1 << 20;
    LfProbe p{d.map, std::min(d.mapsize, kProbeBytes), false};
    return GuardedRun(&ProbeLf, &p) && p.result;
}

bool BuildLineMap(const std::string& path, TLineMapData& d) {
    if (!MapLineFile(path, d))
        return false;
    const uint32_t first = FirstLineOffset(d);
    ScanState s{d.map, d.lmapsize, first, TLineFinder{first, LineRule(d)}, &d.linemap, &d.wraps, 0};
    bool ok;
    try {
        ok = first >= d.lmapsize || GuardedRun(&ScanLines, &s);
    } catch (const std::bad_alloc&) {
        d.linemap.clear();
        d.wraps.clear();
        CloseAll(d);
        throw;
    }
    if (!ok || s.longLine != 0) {
        d.error = ok ? LongLineMessage(path, s.longLine) : ShrankMessage(path);
        d.linemap.clear();
        d.wraps.clear();
        CloseAll(d);
        return false;
    }
    d.lmaprows = d.linemap.size();
    return true;
}

uint64_t LineStart(const TLineMapData& d, uint64_t index) {
    const uint64_t high = static_cast<uint64_t>(
        std::upper_bound(d.wraps.begin(), d.wraps.end(), index) - d.wraps.begin());
    return high << 32 | d.linemap[index].start;
}

bool GetLineBytes(uint64_t index, TLineMapData& d, std::string& out) {
    out.clear();
    if (d.lmaprows == 0 || index > d.lmaprows - 1 || index >= d.linemap.size() || d.map == nullptr)
        return true;
    const uint64_t start = LineStart(d, index);
    const uint64_t length = d.linemap[index].length;
    // The whole file is mapped once, so a "view" is a window into that
    // mapping; it moves the way a two-window view would, and lines of any
    // length are read whole.
    const uint64_t w = start / d.granularity;
    if (w != d.omappos && start < d.lmapsize) {
        d.view = d.map + w * d.granularity;
        d.omappos = w;
    }
    return ReadSpan(d, start, length, out);
}

bool ReadSpan(TLineMapData& d, uint64_t start, uint64_t length, std::string& out) {
    out.clear();
    if (start > d.lmapsize || length > d.lmapsize - start || d.map == nullptr)
        return true; // the empty line of a negative length at the very end
    out.resize(static_cast<size_t>(length));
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

std::string LongLineMessage(const std::string& path, uint64_t lineNumber) {
    return "Cannot read \"" + path + "\": line " + std::to_string(lineNumber) +
           " is 4 GiB or longer, more than a line may hold";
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

std::u16string GetLine(uint64_t index, TLineMapData& d) {
    std::string raw;
    GetLineBytes(index, d, raw);
    return DecodeLine(d, raw);
}

void FreeLineMap(TLineMapData& d) {
    CloseAll(d);
    d.linemap.clear();
    d.wraps.clear();
}

} // namespace tessily
