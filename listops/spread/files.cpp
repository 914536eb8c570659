/*
 * Names, writes and reads back the files that the steps of a run leave in its work folder, and
 * opens the sources those steps read. Binary files begin with a header from MakeDistHeader, which
 * TRunFileReader::Open checks before the caller reads records. Small facts travel as text instead:
 * WriteMeta stores lines of words, ReadMeta splits them again, and MetaValues finds a line by its
 * first word. WarningsOfMaps uses such lines to turn what each map noted about its own lines into
 * places in the sources.
 */
#include "spread/files.h"

#include "linestore/sysio.h"
#include "run/lineends.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessily {

namespace {

// "TSYDIST" and the byte order: a file written on a machine of the other
// order reads as no file of a run at all.
constexpr char kMagic[8] = {
    'T', 'S', 'Y', 'D',
    'I', 'S', 'T', static_cast<char>(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 'l' : 'b')};

std::string Numbered(const std::string& work, const char* what, uint32_t n) {
    return work + "/" + what + std::to_string(n);
}

} // namespace

// Work folder "w", map 2 and piece 5 give "w/map2.part5".
std::string MapPartPath(const std::string& work, uint32_t map, uint32_t piece) {
    return Numbered(work, "map", map) + ".part" + std::to_string(piece);
}
std::string MapMetaPath(const std::string& work, uint32_t map) {
    return Numbered(work, "map", map) + ".meta";
}
std::string PiecePath(const std::string& work, uint32_t piece) {
    return Numbered(work, "piece", piece);
}
std::string PieceMetaPath(const std::string& work, uint32_t piece) {
    return PiecePath(work, piece) + ".meta";
}

std::string PieceRemovedPath(const std::string& work, uint32_t piece) {
    return PiecePath(work, piece) + ".removed";
}
std::string PieceKeptPath(const std::string& work, uint32_t piece) {
    return PiecePath(work, piece) + ".kept";
}

TDistHeader MakeDistHeader(uint32_t kind, bool lf, uint32_t map, uint32_t piece) {
    TDistHeader h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.kind = kind;
    h.lf = lf ? 1 : 0;
    h.map = map;
    h.piece = piece;
    return h;
}

// Open leaves the descriptor in fd_ even when it refuses the file, so it is closed here in that
// case too. A reader serves one file, as Open does not reset the buffer positions.
TRunFileReader::~TRunFileReader() {
    if (fd_ >= 0)
        Sys().close(fd_);
}

// Passing UINT32_MAX as `map` accepts a file of any map; kind and piece must match in every case.
// `lf` is set only on success.
bool TRunFileReader::Open(const std::string& path, uint32_t kind, uint32_t map, uint32_t piece,
                          bool& lf) {
    path_ = path;
    fd_ = Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        error_ = SysError("Cannot read", path, errno);
        return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    buf_ = std::make_unique_for_overwrite<char[]>(bufferBytes_);
    TDistHeader h{};
    // The header is taken through Read itself, so the caller's next Read starts right behind it.
    if (!Read(&h, sizeof h) || std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.kind != kind ||
        h.piece != piece || (map != UINT32_MAX && h.map != map)) {
        // A file cut inside its header but after the magic keeps Read's message about a record cut
        // short. An empty file, for which Read leaves no message, gets this one.
        if (error_.empty() || std::memcmp(h.magic, kMagic, sizeof kMagic) != 0)
            error_ = "Cannot read \"" + path + "\": it is no file of this step of the run";
        return false;
    }
    lf = h.lf != 0;
    return true;
}

// Returns true once all n bytes are delivered. False with no error set means the file ended
// cleanly between records; false with an error means a failed read or a record cut short. Callers
// need that difference to tell the end of the data from a fault.
bool TRunFileReader::Read(void* out, uint64_t n) {
    char* to = static_cast<char*>(out);
    bool any = false;
    while (n > 0) {
        if (at_ == len_) {
            if (atEnd_)
                break;
            // This is reached only with the buffer used up, so order is kept. With a buffer of 100
            // bytes, 30 of them unread, a read of 250 copies those 30 first and then reads 220
            // straight into place.
            if (n >= bufferBytes_) {
                // A large read goes straight to its place, not through the
                // buffer: a reduce reads hundreds of MiB of entries so.
                const ssize_t r = ReadFull(fd_, to, static_cast<size_t>(n));
                if (r < 0) {
                    error_ = SysError("Cannot read", path_, errno);
                    return false;
                }
                const auto got = static_cast<uint64_t>(r);
                any = any || got > 0;
                to += got;
                n -= got;
                // Fewer bytes than asked for means the end of the file; the next pass then leaves
                // the loop at the atEnd_ test.
                if (n > 0)
                    atEnd_ = true;
                continue;
            }
            const ssize_t r = ReadFull(fd_, buf_.get(), bufferBytes_);
            if (r < 0) {
                error_ = SysError("Cannot read", path_, errno);
                return false;
            }
            len_ = static_cast<size_t>(r);
            at_ = 0;
            // A buffer that was not filled holds the last bytes, so no further read is tried once
            // they are used.
            atEnd_ = len_ < bufferBytes_;
            if (len_ == 0)
                break;
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, len_ - at_));
        std::memcpy(to, buf_.get() + at_, take);
        to += take;
        at_ += take;
        n -= take;
        any = true;
    }
    // Without `any`, reaching the end before the first byte would look like a damaged file, though
    // it is how a run of records normally ends.
    if (n > 0 && any)
        error_ = "Cannot read \"" + path_ + "\": it ends in the middle of a record";
    return n == 0;
}

// Words are joined by single spaces, so no word may hold a space or a line feed: ReadMeta would
// split it there.
bool WriteMeta(const std::string& path, const TMeta& meta, std::string& error) {
    TOutputFile out;
    // The line end is fixed because ReadMeta splits at the line feed alone; a CR before it would
    // stay in the line's last word.
    out.SetLineEnd("\n");
    if (!out.Open(path)) {
        error = out.error();
        return false;
    }
    for (const std::vector<std::string>& line : meta) {
        std::string text;
        for (const std::string& word : line)
            text += (text.empty() ? "" : " ") + word;
        if (!out.WriteLine(text)) {
            error = out.error();
            return false;
        }
    }
    if (!out.Commit()) {
        error = out.error();
        return false;
    }
    return true;
}

// Whatever `meta` held is gone even when the read fails. "nul 0\nsrclines 0 7\n" gives the two
// lines {"nul", "0"} and {"srclines", "0", "7"}.
bool ReadMeta(const std::string& path, TMeta& meta, std::string& error) {
    meta.clear();
    const int fd = Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        error = SysError("Cannot read", path, errno);
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t r;
    while ((r = ReadFull(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(r));
    // Saved before the close, which may change errno.
    const int err = errno;
    Sys().close(fd);
    if (r < 0) {
        error = SysError("Cannot read", path, err);
        return false;
    }
    size_t from = 0;
    while (from < text.size()) {
        // A last line without a line feed still counts as a line.
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos)
            nl = text.size();
        std::vector<std::string> words;
        for (size_t at = from; at < nl;) {
            // The search runs over the whole text, so a space found beyond this line's end belongs
            // to a later line and the word stops at `nl`.
            size_t sp = text.find(' ', at);
            if (sp == std::string::npos || sp > nl)
                sp = nl;
            words.push_back(text.substr(at, sp - at));
            at = sp + 1;
        }
        if (!words.empty())
            meta.push_back(std::move(words));
        from = nl + 1;
    }
    return true;
}

// The first line of that name wins, and its name is left out of the result. A missing line and a
// line without values both give an empty list.
std::vector<std::string> MetaValues(const TMeta& meta, const std::string& name) {
    for (const std::vector<std::string>& line : meta)
        if (!line.empty() && line[0] == name)
            return std::vector<std::string>(line.begin() + 1, line.end());
    return {};
}

// A missing line reads as 0, the same as a stored 0.
uint64_t MetaNumber(const TMeta& meta, const std::string& name) {
    const std::vector<std::string> v = MetaValues(meta, name);
    return v.empty() ? 0 : std::strtoull(v[0].c_str(), nullptr, 10);
}

std::string StampText(size_t index, const TFileStamp& s) {
    std::string line = std::to_string(index);
    for (uint64_t v : {s.dev, s.ino, s.size}) {
        line += ' ';
        line += std::to_string(v);
    }
    // The times have a signed loop of their own, so one before 1970 keeps its minus sign.
    for (int64_t v : {s.mtimeSec, s.mtimeNsec, s.ctimeSec, s.ctimeNsec}) {
        line += ' ';
        line += std::to_string(v);
    }
    return line;
}

// A count of zero writes no line, which WarningsOfMaps takes as nothing to report. `first` is a
// line number within the map, from 1.
void AddWarningMeta(TMeta& meta, const char* name, uint64_t count, uint64_t first) {
    if (count > 0)
        meta.push_back({name, std::to_string(count), std::to_string(first)});
}

TLineWarnings WarningsOfMaps(const std::vector<TMeta>& maps,
                             const std::vector<std::string>& sources) {
    // Lines of each source, and of every map before each, over all maps.
    std::vector<uint64_t> sourceLines(sources.size(), 0);
    // before[k] is the number of lines in maps 0 to k-1; the extra element takes the total.
    std::vector<uint64_t> before(maps.size() + 1, 0);
    for (size_t k = 0; k < maps.size(); ++k) {
        before[k + 1] = before[k];
        for (const std::vector<std::string>& line : maps[k])
            if (line.size() == 3 && line[0] == "srclines") {
                const size_t i = std::strtoull(line[1].c_str(), nullptr, 10);
                const uint64_t n = std::strtoull(line[2].c_str(), nullptr, 10);
                if (i < sources.size())
                    sourceLines[i] += n;
                before[k + 1] += n;
            }
    }
    // A line of the whole input, from 1, as its source's own line number.
    auto place = [&](uint64_t number, std::string& path) {
        // Each source passed takes its lines off the number. A source without lines is passed
        // over, as numbers start at 1.
        for (size_t i = 0; i < sources.size(); ++i) {
            if (number <= sourceLines[i]) {
                path = sources[i];
                return number;
            }
            number -= sourceLines[i];
        }
        // A number beyond all counted lines is put down to the last source.
        path = sources.empty() ? std::string() : sources.back();
        return number;
    };
    TLineWarnings w;
    const std::pair<const char*, TLineTally*> tallies[] = {{kWarnLoneCr, &w.loneCr},
                                                           {kWarnLfInLine, &w.lfInLine},
                                                           {kWarnNotUtf8, &w.notUtf8},
                                                           {kWarnCrLfInLf, &w.crLfInLf}};
    for (size_t k = 0; k < maps.size(); ++k)
        for (const auto& [name, tally] : tallies) {
            const std::vector<std::string> v = MetaValues(maps[k], name);
            // Expects the count and first line that AddWarningMeta writes; a map without the
            // warning yields no values.
            if (v.size() != 2)
                continue;
            std::string path;
            const uint64_t at = place(before[k] + std::strtoull(v[1].c_str(), nullptr, 10), path);
            tally->Add(std::strtoull(v[0].c_str(), nullptr, 10), at, path);
        }
    // Only the first map's "nul" line is looked at; its value is an index into `sources`.
    if (!maps.empty())
        if (const std::vector<std::string> v = MetaValues(maps[0], "nul"); !v.empty()) {
            const size_t i = std::strtoull(v[0].c_str(), nullptr, 10);
            if (i < sources.size())
                w.nul = sources[i];
        }
    return w;
}

// Asks TLineEnds with the line end already decided, so the answer follows its rule and not the
// encoding option alone.
bool DistUtf8(const TDistOptions& opts, bool lf) {
    TLineEnds ends;
    ends.mode = lf ? TLineEndMode::kLf : TLineEndMode::kCrLf;
    ends.encoding = opts.encoding;
    return ends.Utf8();
}

bool OpenDistSources(const TDistOptions& opts, TLineMapData& lm, TLineEnds& lineEnds,
                     std::string& error, TMapUse use) {
    lm.utf8 = opts.encoding == TTextEncoding::kUtf8;
    lineEnds.mode = opts.lineEnds;
    lineEnds.encoding = opts.encoding;
    const bool one = opts.sources.size() == 1;
    const bool opened =
        one ? MapLineFile(opts.sources[0], lm, use) : MapLineFiles(opts.sources, lm, use);
    // A false return without an error text is no failure here, and the checks below go on.
    if (!opened && !lm.error.empty()) {
        error = lm.error;
        return false;
    }
    auto refuse = [&](const std::string& path, int32_t type) {
        error = "Cannot read \"" + path + "\": it is " +
                (type == kEncUtf8 ? "UTF-8 text with a byte-order mark, which --encoding=utf-8 "
                                    "reads"
                                  : "UTF-16 text, and only ANSI or UTF-8 lists are read here");
        return false;
    };
    // With no map there is no type to judge, so the refusal is skipped but the line ends are still
    // checked.
    if (one) {
        if (lm.map != nullptr && lm.lmaptype != kEncAnsi)
            return refuse(lm.path, lm.lmaptype);
        lineEnds.Check(lm);
        return true;
    }
    // Every list's type is tested before any line ends are checked; empty lists are exempt.
    for (size_t i = 0; i < lm.lists.size(); ++i)
        if (lm.lists[i].size > 0 && lm.lists[i].type != kEncAnsi)
            return refuse(lm.lists[i].path, lm.lists[i].type);
    for (size_t i = 0; i < lm.lists.size(); ++i) {
        TListView list(lm, i);
        lineEnds.Check(list.lm);
    }
    // Settle comes after the loop, once each list has been checked.
    lineEnds.Settle(lm);
    return true;
}

std::string DistOptionsProblem(const TDistOptions& opts) {
    if (opts.work.empty())
        return "the steps of a run need its work folder";
    if (opts.maps < 1 || opts.maps > kMaxDistMaps)
        return "a run has 1 to " + std::to_string(kMaxDistMaps) + " maps, not " +
               std::to_string(opts.maps);
    // A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8. Zero
    // would pass that test, so the range is tested first.
    if (opts.pieces < 1 || opts.pieces > kMaxDistPieces || (opts.pieces & (opts.pieces - 1)) != 0)
        return "a run has a power of two pieces, 1 to " + std::to_string(kMaxDistPieces) +
               ", not " + std::to_string(opts.pieces);
    return {};
}

} // namespace tessily
