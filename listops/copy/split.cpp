#include "copy/split.h"

#include "linestore/sysio.h"
#include "run/samefile.h"

#include <sys/stat.h>

namespace tessily {

std::string SplitPartName(const std::string& src, uint64_t number) {
    size_t slash = src.rfind('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = src.rfind('.');
    if (dot == std::string::npos || dot < nameStart)
        dot = src.size();
    return src.substr(0, dot) + "_split_" + std::to_string(number) + src.substr(dot);
}

namespace {

// After a failure: which parts the run left complete on disk.
std::string PartsWritten(const std::string& src, uint64_t parts) {
    if (parts == 0)
        return "No part was written";
    if (parts == 1)
        return "Part 1 of " + QuotedName(src) + " was written";
    return "Parts 1 " + std::string(parts == 2 ? "and " : "to ") + std::to_string(parts) + " of " +
           QuotedName(src) + " were written";
}

} // namespace

void TSplitThread::Execute() {
    results_ = TSplitResults{};
    TLineEnds lineEnds;
    lineEnds.mode = options.lineEnds;
    lineEnds.encoding = options.encoding;
    const std::string& src = options.src;
    TLossyLines& lossy = results_.lossy;
    TLineWarnings& warnings = results_.warnings;
    uint64_t written = 0;
    try {
        // Each line is read once, front to back, so no line index is built.
        TLineMapData lm;
        TOutputFile out;
        lm.utf8 = options.encoding == TTextEncoding::kUtf8;
        const bool opened = MapLineFile(src, lm, TMapUse::kStreamed) || lm.error.empty();
        if (opened) {
            lineEnds.Check(lm);
            lineEnds.Apply(lm, out);
        }
        if (!opened || !NoteSource(warnings, lm)) {
            Fail(lm.error);
        } else {
            const uint64_t perPart = options.lines <= 1 ? 1 : static_cast<uint64_t>(options.lines);
            TLineCopier copier(lm);
            progress.Reset(lm.lmapsize);
            copier.ReportTo(&progress, 0);
            copier.SetUtf8Output(options.utf8 || lineEnds.Utf8());
            std::string why;
            // A part comes into being only when a line is ready for it, and
            // before that line is copied: a folder that takes no new file
            // stops the run before the source is read any further.
            for (uint64_t part = 1; !copier.AtEnd(); ++part) {
                // A part that is the source under another name (a link)
                // would replace the list being split.
                const std::string name = SplitPartName(src, part);
                if (SameFile(name, src)) {
                    Fail("Cannot write \"" + name + "\": it is the same file as the source \"" +
                         src + "\"");
                    break;
                }
                if (!out.Open(name)) {
                    Fail(out.error());
                    break;
                }
                // Each part is put in place as it is done: the source must
                // still be as it was up to then.
                if (!copier.Copy(out, perPart, why) || !SourcesUnchanged(lm, why)) {
                    Fail(why);
                    out.Abort();
                    break;
                }
                if (!out.Commit()) {
                    Fail(out.error());
                    break;
                }
                written = part;
                results_.partsWritten = part;
                results_.linesWritten = copier.LinesDone();
                // Only lines of complete parts count.
                lossy = TLossyLines{};
                lossy.Add(copier, src);
            }
            if (!lm.error.empty() && !Failed())
                Fail(lm.error);
            TLossyLines::AddTo(warnings, copier, src);
            FreeLineMap(lm);
        }
    } catch (const std::bad_alloc&) {
        Fail("Cannot split " + QuotedName(src) + ": out of memory");
    }
    if (Failed())
        Fail(PartsWritten(src, written));
    if (lossy.lines > 0)
        Warn(lossy.Message());
    if (!warnings.Message().empty())
        Warn(warnings.Message());
    if (!Failed()) {
        // Parts of an earlier, longer split would pass for parts of this one.
        uint64_t past = written;
        struct stat st;
        while (::stat(SplitPartName(src, past + 1).c_str(), &st) == 0)
            ++past;
        if (past > written)
            Warn("Parts of an earlier split remain after the last part: \"" +
                 SplitPartName(src, written + 1) + "\"" +
                 (past > written + 1 ? " to \"" + SplitPartName(src, past) + "\"" : ""));
    }
    results_.lfOnly = std::move(lineEnds.lfOnly);
    results_.lfFound = std::move(lineEnds.lfFound);
    SetTerminated();
}

} // namespace tessily
