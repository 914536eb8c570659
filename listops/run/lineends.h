// How a job's output lines end, chosen once for all of its sources.
#pragma once

#include "linestore/linemap.h"
#include "run/outputfile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tessily {

// What the sources without a byte-order mark hold, and what a job that
// converts text writes.
enum class TTextEncoding : uint8_t {
    // UTF-8 for a job that reads LF lists (the lists Linux programs write
    // are UTF-8), Windows-1252 for one that keeps the line rules.
    kAuto,
    kWindows1252,
    kUtf8,
};

// How a job reads its sources' lines.
enum class TLineEndMode {
    // A job with a source that looks like an LF list (LF line ends that no
    // CR comes before outnumber CR LF pairs in its first MiB) reads every
    // source as an LF list and ends its output lines in LF, a CR LF line
    // among them read right and said in a warning; any other job keeps the
    // line rules. Lists written on Linux are LF lists, and the line rules
    // would read each as one line.
    kAuto,
    kCrLf, // the line rules, whatever the sources look like
    kLf,   // LF lists, whatever the sources look like
};

// How a job's lines end: as its user chose, or as its sources look, and
// which sources told.
struct TLineEnds {
    TLineEndMode mode = TLineEndMode::kAuto;       // set before the run
    TTextEncoding encoding = TTextEncoding::kAuto; // likewise
    // kAuto: the sources that looked like LF lists, so that the job read
    // them (and all its sources) as LF lists.
    std::vector<std::string> lfFound;
    // kCrLf: sources that look like LF lists, read by the line rules all
    // the same (their LF line ends as parts of lines).
    std::vector<std::string> lfOnly;
    // Set before the run by the jobs that key lines: a source of CR LF
    // lines without a mark whose start is UTF-8 beyond ASCII is keyed as
    // UTF-8 under kAuto (its bytes are written as they stand either way),
    // and named here.
    bool probeUtf8 = false;
    std::vector<std::string> utf8Found;

    // Whether the job reads LF lists; for kAuto, once Decide has run.
    bool Lf() const { return mode == TLineEndMode::kLf || !lfFound.empty(); }
    // Whether the sources without a mark are UTF-8 (a line that is not is
    // read as Windows-1252): as the user chose, or as the line ends tell.
    bool Utf8() const {
        return encoding == TTextEncoding::kUtf8 || (encoding == TTextEncoding::kAuto && Lf());
    }

    // For kAuto: probes `paths` (not yet opened) before the job reads any
    // of them. Jobs that open their sources first use Check instead.
    void Decide(const std::vector<std::string>& paths) {
        if (mode != TLineEndMode::kAuto)
            return;
        for (const std::string& p : paths)
            if (!Among(lfFound, p) && LooksLikeLfList(p))
                lfFound.push_back(p);
    }
    // Once `lm` is open, before its lines are read: kAuto takes it as an
    // LF list where it looks like one. A file named twice is told of once.
    void Check(TLineMapData& lm) {
        const bool lfLike = LooksLikeLfList(lm);
        if (mode == TLineEndMode::kCrLf && lfLike && !Among(lfOnly, lm.path))
            lfOnly.push_back(lm.path);
        if (mode == TLineEndMode::kAuto && lfLike && !Among(lfFound, lm.path))
            lfFound.push_back(lm.path);
        if (probeUtf8 && encoding == TTextEncoding::kAuto && !lfLike && !lm.marked &&
            !Among(utf8Found, lm.path) && LooksLikeUtf8(lm))
            utf8Found.push_back(lm.path);
        Settle(lm);
    }
    // Before `lm`'s lines are read and before `out` is written: after
    // Decide, or after Check of every source.
    void Apply(TLineMapData& lm, TOutputFile& out) const {
        Settle(lm);
        out.SetLineEnd(OutputLineEnd(lm));
    }
    // How `lm`'s lines end and what its text is, as decided so far; for a
    // line map of several lists once each has been checked.
    void Settle(TLineMapData& lm) const {
        lm.lf = Lf();
        lm.lfAsked = mode == TLineEndMode::kLf;
        lm.utf8 = Utf8() || lm.marked;
        if (encoding == TTextEncoding::kAuto)
            for (const std::string& path : utf8Found)
                lm.utf8 = lm.utf8 || path == lm.path || Holds(lm, path);
    }
    // What the summary says of the sources keyed as UTF-8 for what they
    // hold: none where the run keys every source as UTF-8 anyway.
    std::vector<std::string> Utf8Found() const {
        return Utf8() ? std::vector<std::string>{} : utf8Found;
    }

private:
    // One of several lists side by side is `path`.
    static bool Holds(const TLineMapData& lm, const std::string& path) {
        for (const TListPart& l : lm.lists)
            if (l.path == path)
                return true;
        return false;
    }
    static bool Among(const std::vector<std::string>& paths, const std::string& path) {
        for (const std::string& p : paths)
            if (p == path)
                return true;
        return false;
    }
};

} // namespace tessily
