#include "linestore/linemap.h"

#include "linestore/busguard.h"
#include "linestore/crscan.h"
#include "linestore/sysio.h"
#include "linestore/textcodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessily {

namespace {

void CloseAll(TLineMapData& d) {
    if (d.map != nullptr) {
        UnguardMapping(d.map);
        ::munmap(const_cast<char*>(d.map), d.mapsize);
    }
    if (d.h >= 0)
        Sys().close(d.h);
    for (const TListPart& l : d.lists)
        if (l.h >= 0)
            Sys().close(l.h);
    d.lists.clear();
    d.map = nullptr;
    d.mapsize = 0;
    d.h = -1;
}

// The file at `path` opened for reading, its size and stamp; -1 with
// `error` set when it cannot be read as a list.
int OpenRegular(const std::string& path, uint64_t& size, TFileStamp& stamp, std::string& error) {
    size = 0;
    // NONBLOCK so that a FIFO named as a source is refused below instead of
    // hanging the run until some writer appears.
    const int h = Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (h < 0) {
        error = SysError("Cannot open", path, errno);
        return -1;
    }
    struct stat st;
    if (::fstat(h, &st) != 0)
        error = SysError("Cannot read", path, errno);
    else if (S_ISDIR(st.st_mode))
        error = SysError("Cannot read", path, EISDIR);
    else if (!S_ISREG(st.st_mode))
        error = "Cannot read \"" + path + "\": not a regular file";
    if (!error.empty()) {
        Sys().close(h);
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    stamp = StampOf(st);
    return h;
}

// Whether the file open as `h`, named `path`, is as `was` recorded it.
bool Unchanged(int h, const std::string& path, const TFileStamp& was) {
    struct stat st;
    if (::fstat(h, &st) != 0)
        return false;
    const TFileStamp now = StampOf(st);
    if (now.size != was.size || now.mtimeSec != was.mtimeSec || now.mtimeNsec != was.mtimeNsec)
        return false;
    // Any write, and any setting of the times back, moves the change time;
    // so does removing a name of the file, which leaves its bytes alone.
    if ((now.ctimeSec != was.ctimeSec || now.ctimeNsec != was.ctimeNsec) && now.links >= was.links)
        return false;
    // Another file put in its place: the lines read are no longer what the
    // name holds. A name that is gone took nothing else's place.
    if (::stat(path.c_str(), &st) == 0)
        return static_cast<uint64_t>(st.st_dev) == was.dev &&
               static_cast<uint64_t>(st.st_ino) == was.ino;
    return errno == ENOENT;
}

// Every page is read at least once: populating the whole mapping up front
// costs far less than a fault per page later, as long as the files fit the
// memory comfortably. A larger one would only push its own first pages out
// again before they are read.
int PopulateFlag(uint64_t bytes) {
    static const uint64_t kPopulateUpTo = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                                          static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 2;
    return bytes <= kPopulateUpTo ? MAP_POPULATE : 0;
}

// The first bytes of a mapped list, for its byte-order mark; false when
// they are already gone.
bool ReadMark(const char* at, uint64_t size, bool utf8, int32_t& type, uint32_t& mark) {
    char head[3] = {0, 0, 0};
    const size_t headLen = size < 3 ? static_cast<size_t>(size) : 3;
    if (!GuardedCopy(head, at, headLen))
        return false;
    type = EncodingOfPrefix(std::string_view(head, headLen));
    mark = FirstLineOffset(type);
    // UTF-8 text is kept as it stands when UTF-8 is what the job reads.
    if (utf8 && type == kEncUtf8)
        type = kEncAnsi;
    return true;
}

} // namespace

TFileStamp StampOf(const struct stat& st) {
    TFileStamp s;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    s.mtimeSec = st.st_mtim.tv_sec;
    s.mtimeNsec = st.st_mtim.tv_nsec;
    s.ctimeSec = st.st_ctim.tv_sec;
    s.ctimeNsec = st.st_ctim.tv_nsec;
    s.links = static_cast<uint64_t>(st.st_nlink);
    return s;
}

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
    const ssize_t got = ReadFull(fd, buf, sizeof buf);
    Sys().close(fd);
    return EncodingOfPrefix(std::string_view(buf, got > 0 ? static_cast<size_t>(got) : 0));
}

namespace {

// A line map with nothing open, about to open `path`.
void StartOver(TLineMapData& d, const std::string& path) {
    FreeLineMap(d);
    d.lmapsize = 0;
    d.lmaptype = kEncAnsi;
    d.mark = 0;
    d.error.clear();
    d.path = path;
}

} // namespace

bool MapLineFile(const std::string& path, TLineMapData& d, TMapUse use) {
    StartOver(d, path);
    d.h = OpenRegular(path, d.lmapsize, d.stamp, d.error);
    if (d.h < 0 || d.lmapsize == 0) {
        // Nothing to map for an empty list, which is not a fault.
        CloseAll(d);
        return false;
    }
    d.mapsize = static_cast<size_t>(d.lmapsize);
    const int populate = use == TMapUse::kWhole ? PopulateFlag(d.lmapsize) : 0;
    void* m = Sys().mmap(nullptr, d.mapsize, PROT_READ, MAP_PRIVATE | populate, d.h, 0);
    if (m == MAP_FAILED) {
        d.error = SysError("Cannot map", path, errno);
        d.map = nullptr;
        CloseAll(d);
        return false;
    }
    d.map = static_cast<const char*>(m);
    GuardMapping(d.map, d.mapsize);

    if (!ReadMark(d.map, d.lmapsize, d.utf8, d.lmaptype, d.mark)) {
        d.error = ShrankMessage(path);
        CloseAll(d);
        return false;
    }
    return true;
}

bool MapLineFiles(const std::vector<std::string>& paths, TLineMapData& d, TMapUse use) {
    StartOver(d, paths.empty() ? std::string() : paths.front());
    // Lists start on 2 MiB boundaries: where the page cache holds a list in
    // 2 MiB pages, they are then mapped whole, as a single file's are, and
    // the random reads of duplicate removal miss the TLB far less.
    const uint64_t align =
        std::max<uint64_t>(static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)), uint64_t{2} << 20);
    uint64_t reserve = 0;
    for (const std::string& path : paths) {
        TListPart l;
        l.path = path;
        l.h = OpenRegular(path, l.size, l.stamp, d.error);
        if (l.h < 0) {
            CloseAll(d);
            return false;
        }
        l.offset = reserve;
        // At least one byte between lists: an empty line that a CR at a
        // list's very end leaves (a negative length) starts at that end, and
        // must not share its place with the next list's first line.
        if (l.size > 0)
            reserve += (l.size + 1 + align - 1) / align * align;
        d.lists.push_back(std::move(l));
    }
    if (reserve == 0) {
        CloseAll(d); // every list empty: no lines, and no fault
        return false;
    }
    // One reservation, then each file over its part of it: the space between
    // lists stays inaccessible, so a read that strays past a list's end
    // faults instead of reading another list's bytes.
    void* raw = ::mmap(nullptr, reserve + align, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) {
        d.error = SysError("Cannot map", d.path, errno);
        CloseAll(d);
        return false;
    }
    // The reservation is cut down to `reserve` bytes from an aligned start.
    const auto rawAt = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t base = (rawAt + align - 1) / align * align;
    if (base > rawAt)
        ::munmap(raw, base - rawAt);
    ::munmap(reinterpret_cast<void*>(base + reserve), align - (base - rawAt));
    d.map = reinterpret_cast<const char*>(base);
    d.mapsize = static_cast<size_t>(reserve);
    // A shrunk list faults anywhere in the reservation; which list it was is
    // found afterwards (ShrankMessage).
    GuardMapping(d.map, d.mapsize);
    uint64_t total = 0;
    for (const TListPart& l : d.lists)
        total += l.size;
    const int populate = use == TMapUse::kWhole ? PopulateFlag(total) : 0;
    for (TListPart& l : d.lists) {
        if (l.size == 0)
            continue;
        void* at = const_cast<char*>(d.map) + l.offset;
        if (Sys().mmap(at, static_cast<size_t>(l.size), PROT_READ,
                       MAP_PRIVATE | MAP_FIXED | populate, l.h, 0) == MAP_FAILED) {
            d.error = SysError("Cannot map", l.path, errno);
            CloseAll(d);
            return false;
        }
        if (!ReadMark(static_cast<const char*>(at), l.size, d.utf8, l.type, l.mark)) {
            d.error = ShrankMessage(l.path);
            CloseAll(d);
            return false;
        }
        d.lmapsize = l.offset + l.size;
    }
    d.lmaptype = d.lists.front().type;
    d.mark = d.lists.front().mark;
    return true;
}

size_t ListAt(const TLineMapData& d, uint64_t pos) {
    if (d.lists.empty())
        return 0;
    // The last list that starts at or before `pos`: an empty one takes no
    // room, so it starts where the next one does and comes before it.
    size_t lo = 0, hi = d.lists.size();
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (d.lists[mid].offset <= pos)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

TListView::TListView(const TLineMapData& all, size_t list) {
    const TListPart& l = all.lists[list];
    lm.map = l.size > 0 ? all.map + l.offset : nullptr;
    lm.lmapsize = l.size;
    lm.h = l.h;
    lm.stamp = l.stamp;
    lm.path = l.path;
    lm.lmaptype = l.type;
    lm.mark = l.mark;
    lm.utf8 = all.utf8;
    lm.mapsize = static_cast<size_t>(lm.lmapsize);
    lm.lf = all.lf;
    lm.lfAsked = all.lfAsked;
}

TListView::~TListView() {
    // The mapping and the descriptor belong to the joint line map.
    lm.map = nullptr;
    lm.h = -1;
}

uint32_t FirstLineOffset(int32_t type) {
    return type == kEncUtf16Le ? 2 : type == kEncUtf8 ? 3 : 0;
}

uint32_t FirstLineOffset(const TLineMapData& d) {
    return d.mark;
}

uint32_t TerminatorSkip(const TLineMapData& d) {
    return LineRule(d).skip;
}

TLineRule LineRule(const TLineMapData& d) {
    const bool utf16 = d.lmaptype == kEncUtf16Le;
    if (d.lf)
        return TLineRule{0x0A, utf16 ? 2u : 1u, utf16 ? 2u : 1u, utf16 ? 2u : 1u};
    return TLineRule{0x0D, utf16 ? 4u : 2u, 0, 1};
}

namespace {

struct LfProbe {
    const char* base;
    size_t size;
    bool utf16; // the text after a UTF-16 mark: code units, not bytes
    bool result;
};

// Only POD state: a SIGBUS while reading the mapping jumps straight out.
// LF ends that no CR comes before against CR LF pairs: the more common
// line end tells how the list ends its lines.
void ProbeLf(void* arg) {
    auto* p = static_cast<LfProbe*>(arg);
    uint64_t lone = 0, pairs = 0;
    if (p->utf16) {
        auto unit = [&](size_t i) {
            return static_cast<unsigned>(static_cast<unsigned char>(p->base[i])) |
                   static_cast<unsigned>(static_cast<unsigned char>(p->base[i + 1])) << 8;
        };
        unsigned before = 0;
        for (size_t i = 2; i + 1 < p->size; i += 2) {
            const unsigned u = unit(i);
            if (u == 0x0A)
                ++(before == 0x0D ? pairs : lone);
            before = u;
        }
    } else {
        uint64_t carry = 0;
        size_t i = 0;
        for (; i + 64 <= p->size; i += 64) {
            const uint64_t cr = ByteMask64(p->base + i, 0x0D);
            const uint64_t lf = ByteMask64(p->base + i, 0x0A);
            const uint64_t afterCr = cr << 1 | carry;
            carry = cr >> 63;
            lone += BitCount64(lf & ~afterCr);
            pairs += BitCount64(lf & afterCr);
        }
        for (; i < p->size; ++i)
            if (p->base[i] == 0x0A)
                ++(i > 0 && p->base[i - 1] == 0x0D ? pairs : lone);
    }
    p->result = lone > pairs;
}

} // namespace

// The start of a list tells: a whole pass to count every line end would
// cost as much as the job itself on a long list.
constexpr size_t kLfProbeBytes = 1 << 20;

bool LooksLikeLfList(const TLineMapData& d) {
    if (d.map == nullptr)
        return false;
    LfProbe p{d.map, static_cast<size_t>(std::min<uint64_t>(d.lmapsize, kLfProbeBytes)),
              d.lmaptype == kEncUtf16Le, false};
    return GuardedRun(&ProbeLf, &p) && p.result;
}

bool LooksLikeLfList(const std::string& path) {
    const int fd = Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0)
        return false;
    std::string head(kLfProbeBytes, '\0');
    const ssize_t got = ReadFull(fd, head.data(), head.size());
    Sys().close(fd);
    const size_t size = got > 0 ? static_cast<size_t>(got) : 0;
    LfProbe p{head.data(), size,
              EncodingOfPrefix(std::string_view(head.data(), size)) == kEncUtf16Le, false};
    ProbeLf(&p);
    return p.result;
}

namespace {

struct Utf8Pass {
    const char* base;
    uint64_t from, size;
    char term;
    uint64_t lines, first;
};

// Only POD state: a SIGBUS while reading the mapping jumps straight out.
void CheckUtf8(void* arg) {
    auto* p = static_cast<Utf8Pass*>(arg);
    uint64_t line = 1; // the number of the line at `counted`
    uint64_t counted = p->from;
    for (uint64_t at = p->from; at < p->size;) {
        const uint64_t bad =
            at + Utf8ValidPrefix(std::string_view(p->base + at, static_cast<size_t>(p->size - at)));
        if (bad >= p->size)
            return;
        line += static_cast<uint64_t>(std::count(p->base + counted, p->base + bad, p->term));
        if (p->lines++ == 0)
            p->first = line;
        // The rest of that line is not looked at: it is counted once.
        const void* end = std::memchr(p->base + bad, p->term, static_cast<size_t>(p->size - bad));
        if (end == nullptr)
            return;
        at = counted = static_cast<uint64_t>(static_cast<const char*>(end) - p->base) + 1;
        ++line;
    }
}

struct NulProbe {
    const char* base;
    size_t size;
    bool result;
};

void ProbeNul(void* arg) {
    auto* p = static_cast<NulProbe*>(arg);
    p->result = std::memchr(p->base, 0, p->size) != nullptr;
}

} // namespace

bool InvalidUtf8Lines(const TLineMapData& d, uint64_t& lines, uint64_t& first) {
    Utf8Pass p{d.map, FirstLineOffset(d), d.lmapsize, LineRule(d).term, 0, 0};
    const bool ok = d.map == nullptr || GuardedRun(&CheckUtf8, &p);
    lines = p.lines;
    first = p.first;
    return ok;
}

bool HoldsNul(const TLineMapData& d) {
    if (d.map == nullptr || d.lmaptype == kEncUtf16Le)
        return false;
    NulProbe p{d.map, static_cast<size_t>(std::min<uint64_t>(d.lmapsize, kLfProbeBytes)), false};
    return GuardedRun(&ProbeNul, &p) && p.result;
}

bool ReadSpan(TLineMapData& d, uint64_t start, uint64_t length, std::string& out) {
    out.clear();
    if (start > d.lmapsize || length > d.lmapsize - start || d.map == nullptr)
        return true; // the empty line of a negative length at the very end
    out.resize(static_cast<size_t>(length));
    if (!GuardedCopy(out.data(), d.map + start, length)) {
        out.clear();
        if (d.error.empty())
            d.error = ShrankMessage(d);
        return false;
    }
    return true;
}

std::string ShrankMessage(const std::string& path) {
    return "Cannot read \"" + path + "\": the file shrank while it was being read";
}

bool SourcesUnchanged(const TLineMapData& d, std::string& error) {
    auto changed = [&](const std::string& path) {
        error = "Cannot read \"" + path + "\": the source changed while it was being read";
        return false;
    };
    // A source shorter now than when it was read is said so, as a read of
    // its lost end would have said it.
    auto shrank = [&](int h, const std::string& path, uint64_t size) {
        struct stat st;
        if (::fstat(h, &st) != 0 || static_cast<uint64_t>(st.st_size) >= size)
            return false;
        error = ShrankMessage(path);
        return true;
    };
    if (d.lists.empty()) {
        if (d.h < 0 || Unchanged(d.h, d.path, d.stamp))
            return true;
        return shrank(d.h, d.path, d.stamp.size) ? false : changed(d.path);
    }
    for (const TListPart& l : d.lists)
        if (l.h >= 0 && !Unchanged(l.h, l.path, l.stamp))
            return shrank(l.h, l.path, l.stamp.size) ? false : changed(l.path);
    return true;
}

std::string ReadFaultMessage(const std::string& path, int err) {
    return err != 0 ? SysError("Cannot read", path, err) : ShrankMessage(path);
}

std::string ShrankMessage(const TLineMapData& d) {
    for (const TListPart& l : d.lists) {
        struct stat st;
        if (l.h >= 0 && ::fstat(l.h, &st) == 0 && static_cast<uint64_t>(st.st_size) < l.size)
            return ShrankMessage(l.path);
    }
    return ShrankMessage(d.path);
}

std::string LongLineMessage(const std::string& path, uint64_t lineNumber) {
    return "Cannot read \"" + path + "\": line " + std::to_string(lineNumber) +
           " is 4 GiB or longer, more than a line may hold";
}

std::string LongLineMessage(const TLineMapData& d, uint64_t pos, uint64_t lineNumber) {
    if (d.lists.empty())
        return LongLineMessage(d.path, lineNumber);
    const TListPart& l = d.lists[ListAt(d, pos)];
    return LongLineMessage(l.path, lineNumber - l.firstLine);
}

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

void TextToAnsi(const TLineMapData& d, std::string_view raw, std::string& out) {
    out.clear();
    if (d.lmaptype == kEncAnsi)
        out.assign(raw);
    else
        EncodeAnsiAppend(DecodeLine(d, raw), out);
}

void FreeLineMap(TLineMapData& d) {
    CloseAll(d);
}

} // namespace tessily
