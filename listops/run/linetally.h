// Lines of a run that were written otherwise than they stood, or that stand
// out, for a warning: how many, and the first of them.
#pragma once

#include "linestore/linemap.h"
#include "linestore/sysio.h"

#include <cstdint>
#include <string>

namespace tessily {

struct TLineTally {
    uint64_t lines = 0;
    uint64_t firstLine = 0; // 1-based, in firstSource
    std::string firstSource;

    // `n` more lines of `source`, the first of them line `first`.
    void Add(uint64_t n, uint64_t first, const std::string& source) {
        if (n == 0)
            return;
        if (lines == 0) {
            firstLine = first;
            firstSource = source;
        }
        lines += n;
    }
    // "in 1 line: line 3 of "a.txt"", "in 4 lines, the first of them line 3
    // of "a.txt""; empty when there is none.
    std::string Where() const {
        if (lines == 0)
            return std::string();
        const std::string at =
            "line " + std::to_string(firstLine) + " of " + QuotedName(firstSource);
        return lines == 1 ? "in 1 line: " + at
                          : "in " + std::to_string(lines) + " lines, the first of them " + at;
    }
};

// The warnings a job gives about its sources' lines, beside the characters
// Windows-1252 could not hold.
struct TLineWarnings {
    TLineTally loneCr;      // lines whose first byte a CR without LF before them swallowed
    TLineTally lfInLine;    // lines read by the line rules that hold an LF
    TLineTally crLfInLf;    // lines of an LF list that end in CR LF, their CR dropped
    TLineTally notUtf8;     // lines of a UTF-8 source that are not UTF-8, kept as they are
    TLineTally surrogates;  // lines with a lone UTF-16 surrogate, written as U+FFFD
    TLineTally unreadList;  // lines of a list compared against that are no entry and no comment
    TLineTally optionRules; // rules of such a list whose options keep them from blocking pages
    // Where every line of those lists that was skipped went, with its reason.
    std::string skippedFile;
    std::string oddEnd; // a UTF-16 source that ends in half a character
    std::string nul;    // a source that holds NUL bytes

    // One warning a line, in a fixed order; empty when there is none.
    std::string Message() const {
        std::string m;
        auto say = [&m](const std::string& text) { m += (m.empty() ? "" : "\n") + text; };
        if (loneCr.lines > 0)
            say("A CR without an LF after it ended a line, and the byte after it went with it, " +
                loneCr.Where());
        if (lfInLine.lines > 0)
            say("LF line ends among CR LF ones: LF bytes were read as part of a line " +
                lfInLine.Where());
        if (crLfInLf.lines > 0)
            say("CR LF line ends among LF ones: the CR before the LF was dropped " +
                crLfInLf.Where());
        if (notUtf8.lines > 0)
            say("Bytes that are not UTF-8 were written as they are " + notUtf8.Where());
        if (surrogates.lines > 0)
            say("Lone UTF-16 surrogates were written as U+FFFD " + surrogates.Where());
        if (unreadList.lines > 0)
            say("Text of a list that is no URL, host name or domain rule was ignored " +
                unreadList.Where());
        if (optionRules.lines > 0)
            say("Rules of a list whose options keep them from blocking the host's pages "
                "($popup, $removeparam=..., $script) were skipped " +
                optionRules.Where());
        if (!skippedFile.empty() && unreadList.lines + optionRules.lines > 0)
            say("Every line of a list that was skipped is in " + QuotedName(skippedFile) +
                ", with its reason");
        if (!oddEnd.empty())
            say(QuotedName(oddEnd) +
                " ends in an odd byte, half a UTF-16 character, which was read as an empty "
                "last line");
        if (!nul.empty())
            say(QuotedName(nul) + " holds NUL bytes: it may be no text list at all");
        return m;
    }
};

// What can be told of a source once it is open, before its lines are read:
// NUL bytes near its start, half a UTF-16 character at its end, and (for a
// source read as UTF-8) its lines that are not UTF-8, which takes a pass of
// its own. False on a read fault, recorded in lm.error.
inline bool NoteSource(TLineWarnings& w, TLineMapData& lm) {
    if (lm.map == nullptr)
        return true;
    if (w.nul.empty() && HoldsNul(lm))
        w.nul = lm.path;
    if (w.oddEnd.empty() && lm.lmaptype == kEncUtf16Le && (lm.lmapsize - lm.mark) % 2 == 1)
        w.oddEnd = lm.path;
    if (lm.utf8 && lm.lmaptype == kEncAnsi) {
        uint64_t lines = 0, first = 0;
        if (!InvalidUtf8Lines(lm, lines, first)) {
            if (lm.error.empty())
                lm.error = ShrankMessage(lm.path);
            return false;
        }
        w.notUtf8.Add(lines, first, lm.path);
    }
    return true;
}

} // namespace tessily
