/*
 * Names the work files of a run split into maps, pieces and places, computes which share of the
 * input each takes, and carries what a map found to later steps as lines of text. FactsText and
 * ParseFacts are the two ends of one format, so a change to one needs the same change in the
 * other. ReadMapFacts opens a map's file and parses the facts from its last section;
 * WarningsOfMaps then adds up the facts of all maps, which it needs in map order. StampSources and
 * SourcesAsMapped build their stamps from the same stat fields, so a source that changed between
 * steps shows. The functions here share no state but what their arguments carry.
 */
#include "spread/runfiles.h"

#include "keyed/entrykey.h"
#include "keys/urlkey.h"
#include "linestore/busguard.h"
#include "linestore/sysio.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <sys/stat.h>
#include <xxhash.h>

namespace tessily {

namespace {

std::string Numbered(const std::string& work, const char* what, uint32_t n) {
    return work + "/" + what + std::to_string(n);
}

// Cuts at the last slash only: "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the
// result can always be handed to stat.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Words of a line of text, split at single spaces.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    // The bound is <=, not <, so an empty line still gives one empty word and a trailing space
    // gives an empty last word. ParseFacts relies on this when it looks at word 0 of a line
    // unchecked.
    for (size_t at = 0; at <= line.size();) {
        size_t sp = line.find(' ', at);
        if (sp == std::string_view::npos)
            sp = line.size();
        words.push_back(line.substr(at, sp - at));
        at = sp + 1;
    }
    return words;
}

// A decimal number that is the whole word.
template <class T> bool Number(std::string_view word, T& out) {
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
    // from_chars stops at the first character that is no digit, so "12x" parses as 12 with `end`
    // short of the word's end; comparing `end` refuses it. A value too large for T comes back in
    // `ec`.
    return ec == std::errc() && end == word.data() + word.size() && !word.empty();
}

// Carries the arguments of SumLineBytes and its result through the one void pointer that
// GuardedRun passes on.
struct LineBytes {
    const TLineMapData* lm;
    const TDupEntry* e;
    uint64_t n;
    uint64_t eol;
    uint64_t* each;
    uint64_t sum;
};

// POD only: a SIGBUS jumps straight out of here.
void SumLineBytes(void* arg) {
    auto* b = static_cast<LineBytes*>(arg);
    for (uint64_t i = 0; i < b->n; ++i) {
        const uint64_t k = EntryLength(*b->lm, b->e[i]) + b->eol;
        if (b->each != nullptr)
            b->each[i] = k;
        b->sum += k;
    }
}

} // namespace

bool EntryInMapping(const TLineMapData& lm, const TDupEntry& e) {
    const uint64_t start = EntryStart(e);
    // Tested before ListEnd is asked about `start`, so that it is never called with a place beyond
    // the mapping.
    if (start > lm.lmapsize)
        return false;
    const uint64_t end = ListEnd(lm, start);
    const uint64_t length = EntryLengthField(e);
    // `start <= end` comes first so that `end - start` cannot wrap, and the length is compared
    // with the room left instead of being added to `start`. With start 100 and end 150 a length of
    // 50 passes and 51 fails. A field of kLongLine holds no real length, so there only the start
    // is checked.
    return start <= end && (length == kLongLine || length <= end - start);
}

bool OutputBytes(const TLineMapData& lm, const TDupEntry* e, uint64_t n, uint64_t eol,
                 uint64_t* each, uint64_t& sum) {
    // Only a line too long for its entry's field is read.
    if (n == 1 && EntryLengthField(*e) != kLongLine) {
        // The length comes from the entry itself, so the mapping is not touched and no guard is
        // needed.
        const uint64_t k = EntryLengthField(*e) + eol;
        if (each != nullptr)
            *each = k;
        sum += k;
        return true;
    }
    LineBytes b{&lm, e, n, eol, each, 0};
    // The lines are summed into b.sum and added to the caller's `sum` only after success, so a
    // fault leaves `sum` as it was. `each` may by then be filled in part and must not be used.
    if (!GuardedRun(&SumLineBytes, &b))
        return false;
    sum += b.sum;
    return true;
}

std::string MapPath(const std::string& work, uint32_t map) {
    return Numbered(work, "map", map);
}
std::string PiecePath(const std::string& work, uint32_t piece) {
    return Numbered(work, "piece", piece);
}
std::string PlacePath(const std::string& work, uint32_t place) {
    return Numbered(work, "place", place);
}

std::string PlacedPath(const std::string& work, const std::string& target, bool removed,
                       const TRunIdentity& id, std::string& error) {
    struct stat w {
    }, t{};
    const std::string folder = FolderOf(target);
    // Both folders must exist already, since their device numbers decide where the file goes. An
    // empty path is the sign of failure.
    if (::stat(work.c_str(), &w) != 0) {
        error = SysError("Cannot read", work, errno);
        return {};
    }
    if (::stat(folder.c_str(), &t) != 0) {
        error = SysError("Cannot create", target, errno);
        return {};
    }
    // A rename moves a file within its file system only; a target that is
    // no regular file (the null device) is written to, not replaced, and
    // nothing is put beside it.
    struct stat there {};
    // A target that does not exist yet fails the second stat and so, on another file system, gets
    // the hidden name beside it.
    if (w.st_dev == t.st_dev || (::stat(target.c_str(), &there) == 0 && !S_ISREG(there.st_mode)))
        return work + (removed ? "/removed" : "/target");
    // Sixteen bytes fit exactly: five of ".tsy-", one letter, nine hex digits and the closing NUL.
    // The mask keeps 36 bits, which is nine hex digits, so a longer prefix or a wider mask needs a
    // larger buffer.
    char name[16];
    // The name is made from the run's identity alone, so each place of one run arrives at the same
    // file without being told its name.
    std::snprintf(name, sizeof name, ".tsy-%c%09llx", removed ? 'r' : 't',
                  static_cast<unsigned long long>((id.options ^ id.sources) & 0xfffffffffULL));
    return folder + "/" + name;
}

// Writes the options out as named numbers and hashes that text. Adding, renaming or reordering an
// entry changes the identity of every run, and an option left out here can differ between steps
// without the identity showing it.
uint64_t OptionsIdentity(const TSpreadOptions& o) {
    std::string text = "tessily spread 1";
    const auto add = [&](const char* name, uint64_t v) {
        text += ' ';
        text += name;
        text += '=';
        text += std::to_string(v);
    };
    add("job", static_cast<uint64_t>(o.job));
    add("key", static_cast<uint64_t>(o.key.kind));
    add("normalize", o.key.normalize);
    add("fragment", o.key.ignorefragment);
    add("keyutf8", o.key.utf8);
    add("keeporder", o.keepOrder);
    add("top", o.top);
    // Only whether removed lines are wanted counts, not the path they go to.
    add("removed", !o.removed.empty());
    add("lineends", static_cast<uint64_t>(o.lineEnds));
    add("encoding", static_cast<uint64_t>(o.encoding));
    add("textinparts", o.textInParts);
    add("maps", o.maps);
    add("pieces", o.pieces);
    return XXH3_64bits(text.data(), text.size());
}

// Hashes the stamps as raw memory, which works because TSourceStamp is six 8-byte fields with no
// padding; a smaller field could bring in padding bytes of no fixed value. The order of the
// sources counts too.
uint64_t SourcesHash(const std::vector<TSourceStamp>& stamps) {
    return XXH3_64bits_withSeed(stamps.data(), stamps.size() * sizeof(TSourceStamp),
                                stamps.size() + 1);
}

bool StampSources(const std::vector<std::string>& paths, std::vector<TSourceStamp>& stamps,
                  uint64_t& hash, std::string& error) {
    // On failure `stamps` holds the sources before the one that could not be seen, and `hash` is
    // left unset.
    stamps.clear();
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            error = SysError("Cannot read", path, errno);
            return false;
        }
        stamps.push_back(TSourceStamp{static_cast<uint64_t>(st.st_size),
                                      static_cast<uint64_t>(st.st_ino), st.st_mtim.tv_sec,
                                      st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec});
    }
    hash = SourcesHash(stamps);
    return true;
}

// Both ends come from the same formula, so one map's `to` is the next one's `from` and no byte is
// lost or taken twice. Size 10 over 3 maps gives [0, 3), [3, 6) and [6, 10).
void MapWindow(uint64_t size, uint32_t maps, uint32_t k, uint64_t& from, uint64_t& to) {
    const auto at = [&](uint64_t i) {
        // size * i can pass 64 bits for large inputs, so the product is made in 128 bits; the
        // quotient is at most `size` and fits again.
        return static_cast<uint64_t>(static_cast<unsigned __int128>(size) * i / maps);
    };
    from = at(k);
    to = at(uint64_t{k} + 1);
}

// Rounds up to the next power of two: 1 piece needs 0 bits, 5 need 3 and 8 need 3.
unsigned PieceBits(uint32_t pieces) {
    unsigned bits = 0;
    while ((uint32_t{1} << bits) < pieces)
        ++bits;
    return bits;
}

// Shares out whole maps as MapWindow does bytes: 5 maps over 2 places give [0, 2) and [2, 5). With
// more places than maps some ranges are empty: of 2 maps over 4 places, place 0 gets [0, 0) and
// place 1 gets [0, 1).
void MapsOfPlace(uint32_t maps, uint32_t pieces, uint32_t i, uint32_t& first, uint32_t& end) {
    first = static_cast<uint32_t>(uint64_t{maps} * i / pieces);
    end = static_cast<uint32_t>(uint64_t{maps} * (uint64_t{i} + 1) / pieces);
}

uint64_t RowLineBytes(uint64_t count, uint64_t keyBytes, uint64_t eolBytes) {
    char digits[24];
    // A uint64_t has at most 20 digits, so the buffer always suffices and `ec` needs no look.
    // Count 120 with a key of 5 bytes and a line end of 1 makes 3 + 1 + 5 + 1 = 10.
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, count);
    return static_cast<uint64_t>(end - digits) + 1 + keyBytes + eolBytes;
}

// ---- facts ----

std::string FactsText(const TMapFacts& f) {
    std::string text;
    const auto line = [&](const char* name, std::initializer_list<uint64_t> values) {
        text += name;
        for (uint64_t v : values)
            text += ' ' + std::to_string(v);
        text += '\n';
    };
    line("lines", {f.lines});
    line("lf", {f.lf ? 1u : 0u});
    // These lists vary in length, and an empty one still writes its name, since the parser expects
    // every line in its place.
    for (const auto& [name, list] : {std::pair{"lffound", &f.lfFound}, {"lfonly", &f.lfOnly}}) {
        text += name;
        for (uint32_t i : *list)
            text += ' ' + std::to_string(i);
        text += '\n';
    }
    // The number of stamps is not written down; the parser takes it from the caller's count of
    // sources.
    for (const TSourceStamp& s : f.stamps) {
        text += "stamp " + std::to_string(s.size) + ' ' + std::to_string(s.ino);
        for (int64_t v : {s.mtimeSec, s.mtimeNsec, s.ctimeSec, s.ctimeNsec})
            text += ' ' + std::to_string(v);
        text += '\n';
    }
    line("lonecr", {f.loneCr, f.firstLoneCr});
    line("lfinline", {f.lfInLine, f.firstLf});
    line("crlfinlf", {f.crLfInLf, f.firstCrLf});
    line("notutf8", {f.notUtf8, f.firstNotUtf8});
    text += "srclines";
    for (uint64_t n : f.sourceLines)
        text += ' ' + std::to_string(n);
    text += '\n';
    // Written apart from `line`, which takes unsigned values and would turn -1 into a huge number.
    text += "nul " + std::to_string(f.nul) + '\n';
    return text;
}

bool ParseFacts(const std::string& text, size_t sources, TMapFacts& f) {
    // Starts from empty facts, so nothing of an earlier use stays. After a false return `f` may be
    // filled in part.
    f = TMapFacts{};
    std::vector<std::vector<std::string_view>> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        // The last line must end in a newline too, so a text cut off in the middle of a line is
        // refused.
        if (nl == std::string::npos)
            return false;
        // The words are views into `text`, not copies, and hold only as long as it does.
        lines.push_back(Words(std::string_view(text).substr(at, nl - at)));
        at = nl + 1;
    }
    // Every line in its place, each number whole.
    size_t k = 0;
    // Hands out the next line if it has this name and number of values, else null. `k` moves on
    // only on a match; `any` lifts the check of the number, for lists whose length the caller
    // bounds itself.
    const auto next = [&](const char* name, size_t values, bool any = false) {
        if (k >= lines.size() || lines[k][0] != name || (!any && lines[k].size() != values + 1))
            return static_cast<std::vector<std::string_view>*>(nullptr);
        return &lines[k++];
    };
    const auto pair = [&](const char* name, uint64_t& a, uint64_t& b) {
        const auto* l = next(name, 2);
        return l != nullptr && Number((*l)[1], a) && Number((*l)[2], b);
    };
    uint64_t lf = 0;
    const auto* l = next("lines", 1);
    if (l == nullptr || !Number((*l)[1], f.lines) || (l = next("lf", 1)) == nullptr ||
        !Number((*l)[1], lf) || lf > 1)
        return false;
    f.lf = lf == 1;
    for (auto* list : {&f.lfFound, &f.lfOnly}) {
        l = next(list == &f.lfFound ? "lffound" : "lfonly", 0, true);
        // The name is one word, so a list may hold at most as many indexes as there are sources.
        if (l == nullptr || l->size() > sources + 1)
            return false;
        for (size_t i = 1; i < l->size(); ++i) {
            uint32_t v = 0;
            if (!Number((*l)[i], v) || v >= sources)
                return false;
            list->push_back(v);
        }
    }
    for (size_t s = 0; s < sources; ++s) {
        TSourceStamp st;
        l = next("stamp", 6);
        if (l == nullptr || !Number((*l)[1], st.size) || !Number((*l)[2], st.ino) ||
            !Number((*l)[3], st.mtimeSec) || !Number((*l)[4], st.mtimeNsec) ||
            !Number((*l)[5], st.ctimeSec) || !Number((*l)[6], st.ctimeNsec))
            return false;
        f.stamps.push_back(st);
    }
    if (!pair("lonecr", f.loneCr, f.firstLoneCr) || !pair("lfinline", f.lfInLine, f.firstLf) ||
        !pair("crlfinlf", f.crLfInLf, f.firstCrLf) || !pair("notutf8", f.notUtf8, f.firstNotUtf8))
        return false;
    l = next("srclines", sources);
    if (l == nullptr)
        return false;
    uint64_t all = 0;
    for (size_t i = 1; i < l->size(); ++i) {
        uint64_t n = 0;
        // `all` never exceeds f.lines, so the subtraction cannot wrap and the sum cannot overflow,
        // whatever numbers the text holds.
        if (!Number((*l)[i], n) || n > f.lines - all)
            return false;
        all += n;
        f.sourceLines.push_back(n);
    }
    l = next("nul", 1);
    // Also refuses lines left over after the last known one, and source counts that do not add up
    // to the map's lines.
    if (l == nullptr || !Number((*l)[1], f.nul) || f.nul < -1 ||
        f.nul >= static_cast<int64_t>(sources) || k != lines.size() || all != f.lines)
        return false;
    // A warning's first line lies among the map's lines, or is the line in
    // the making at the end of its share (an LF inside a line that a later
    // map ends).
    for (const auto& [count, first] : {std::pair{f.loneCr, f.firstLoneCr},
                                       {f.lfInLine, f.firstLf},
                                       {f.crLfInLf, f.firstCrLf},
                                       {f.notUtf8, f.firstNotUtf8}})
        if (count > f.lines + 1 || (count > 0 && (first == 0 || first > f.lines + 1)))
            return false;
    return true;
}

bool ReadMapFacts(const TSpreadOptions& opts, uint32_t k, const TRunIdentity& id, TMapFacts& facts,
                  uint64_t& sources, std::string& error, const char* step) {
    TStepFileReader in;
    std::string text;
    // Facts of a few lines a source: more than a few MiB is no map's.
    const uint64_t most = (uint64_t{1} << 20) + opts.sources.size() * 256;
    if (!in.Open(MapPath(opts.work, k), TStepKind::kMap, k, id)) {
        error = in.error();
        // A missing file is told from other failures only by the wording of the reader's message,
        // so this test depends on that text.
        if (error.find(": No such file or directory") != std::string::npos)
            error = std::string(step) + ": map " + std::to_string(k) + " has not finished (" +
                    error + ")";
        return false;
    }
    // The pieces take sections 0 to pieces - 1, so the facts are section `pieces`. The number of
    // sections is checked before that one is read.
    if (in.Sections() != uint64_t{opts.pieces} + 1 || !in.ReadAll(opts.pieces, most, text) ||
        !ParseFacts(text, opts.sources.size(), facts)) {
        // A failed read has already left its own message, which is kept; only facts that were read
        // but do not parse need one made here.
        if (in.error().empty())
            in.Refuse("it is damaged (its facts are no map's)");
        error = in.error();
        return false;
    }
    // Gives back the identity stored in the file, so a caller that passed 0 for the sources learns
    // it.
    sources = in.Identity().sources;
    return true;
}

bool SourcesAsMapped(const TSpreadOptions& opts, const std::vector<TSourceStamp>& mapped,
                     std::string& error) {
    for (size_t i = 0; i < opts.sources.size() && i < mapped.size(); ++i) {
        struct stat st {};
        if (::stat(opts.sources[i].c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            error = SysError("Cannot read", opts.sources[i], errno);
            return false;
        }
        const TSourceStamp now{static_cast<uint64_t>(st.st_size),
                               static_cast<uint64_t>(st.st_ino),
                               st.st_mtim.tv_sec,
                               st.st_mtim.tv_nsec,
                               st.st_ctim.tv_sec,
                               st.st_ctim.tv_nsec};
        // The change time is part of the stamp, so a source with the same content but new
        // permissions counts as changed too.
        if (!(now == mapped[i])) {
            error = "Cannot read " + QuotedName(opts.sources[i]) +
                    ": the source changed while it was being read";
            return false;
        }
    }
    return true;
}

TLineWarnings WarningsOfMaps(const std::vector<TMapFacts>& maps,
                             const std::vector<std::string>& sources) {
    // Lines of each source, and of every map before each, over all maps.
    std::vector<uint64_t> sourceLines(sources.size(), 0);
    // before[k] is the number of lines in maps 0 to k - 1, which turns a map's own line number
    // into one of the whole input.
    std::vector<uint64_t> before(maps.size() + 1, 0);
    for (size_t k = 0; k < maps.size(); ++k) {
        before[k + 1] = before[k] + maps[k].lines;
        for (size_t i = 0; i < sources.size() && i < maps[k].sourceLines.size(); ++i)
            sourceLines[i] += maps[k].sourceLines[i];
    }
    // A line of the whole input, from 1, as its source's own line number.
    auto place = [&](uint64_t number, std::string& path) {
        for (size_t i = 0; i < sources.size(); ++i) {
            if (number <= sourceLines[i]) {
                path = sources[i];
                return number;
            }
            number -= sourceLines[i];
        }
        path = sources.empty() ? std::string() : sources.back();
        return number;
    };
    TLineWarnings w;
    for (size_t k = 0; k < maps.size(); ++k) {
        const TMapFacts& f = maps[k];
        for (const auto& [count, first, tally] : {std::tuple{f.loneCr, f.firstLoneCr, &w.loneCr},
                                                  {f.lfInLine, f.firstLf, &w.lfInLine},
                                                  {f.notUtf8, f.firstNotUtf8, &w.notUtf8},
                                                  {f.crLfInLf, f.firstCrLf, &w.crLfInLf}}) {
            // Without such lines `first` means nothing and must not be placed.
            if (count == 0)
                continue;
            std::string path;
            const uint64_t at = place(before[k] + first, path);
            tally->Add(count, at, path);
        }
    }
    // Only map 0 looks for NUL bytes, so the others are not asked. The test against 0 comes before
    // the cast, which would make -1 a huge index.
    if (!maps.empty() && maps[0].nul >= 0 && static_cast<size_t>(maps[0].nul) < sources.size())
        w.nul = sources[static_cast<size_t>(maps[0].nul)];
    return w;
}

} // namespace tessily
