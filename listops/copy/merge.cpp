#include "copy/merge.h"

#include "linestore/sysio.h"

#include <cstdint>
#include <sys/stat.h>

namespace tessily {

void TMergeThread::Execute() {
    results_ = TMergeResults{};
    TLineEnds lineEnds;
    lineEnds.mode = options.lineEnds;
    lineEnds.encoding = options.encoding;
    const std::vector<std::string>& sources = options.sources;
    const std::string& dst = options.dst;
    TLossyLines& lossy = results_.lossy;
    TLineWarnings& warnings = results_.warnings;
    try {
        // The target comes first: one that cannot be created is reported
        // before any source is read.
        TOutputFile out;
        TLineMapData lm;
        if (!out.Open(dst)) {
            Fail(out.error());
            SetTerminated();
            return;
        }
        // Every source is read by the same rules, and the output's line
        // end is known before its first line.
        lineEnds.Decide(sources);
        lineEnds.Apply(lm, out);
        // One record serves every source, released between them. Each
        // source is read once, front to back, so no line index is built.
        std::string why;
        bool ok = true;
        size_t skipped = 0;
        uint64_t total = 0;
        for (const std::string& path : sources) {
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                total += static_cast<uint64_t>(st.st_size);
        }
        progress.Reset(total);
        uint64_t base = 0;
        for (const std::string& path : sources) {
            if (!MapLineFile(path, lm, TMapUse::kStreamed)) {
                // An unreadable source is left out and the others merged;
                // the run still ends as failed so the gap is not missed.
                if (!lm.error.empty()) {
                    Fail("Skipped: " + lm.error);
                    ++skipped;
                }
                FreeLineMap(lm);
                continue;
            }
            lineEnds.Check(lm);
            TLineCopier copier(lm);
            copier.ReportTo(&progress, base);
            copier.SetUtf8Output(options.utf8 || lineEnds.Utf8());
            // A source written to while it was read may have given lines
            // of both its versions.
            if (NoteSource(warnings, lm) && copier.Copy(out, UINT64_MAX, why) &&
                SourcesUnchanged(lm, why)) {
                lossy.Add(copier, path);
                TLossyLines::AddTo(warnings, copier, path);
                ++results_.sourcesMerged;
                results_.linesWritten += copier.LinesDone();
                base += lm.lmapsize;
            } else {
                // Part of a source is gone (or the target failed): a target
                // with a hole in the middle would look complete, so none is
                // written.
                Fail(why.empty() ? lm.error : why);
                ok = false;
            }
            FreeLineMap(lm);
            if (!ok)
                break;
        }
        // After a failure the temporary file simply goes with `out`.
        if (ok && !sources.empty() && skipped == sources.size()) {
            // Not one source could be read: an empty target would only wipe
            // out whatever the earlier one held.
            Fail("Nothing merged: " + QuotedName(dst) + " was left unchanged");
            ok = false;
        } else {
            if (ok && !out.Commit()) {
                Fail(out.error());
                ok = false;
            }
            if (!ok)
                Fail(QuotedName(dst) + " was not written");
            else if (skipped > 0)
                Fail(QuotedName(dst) + " was written with " +
                     std::to_string(sources.size() - skipped) + " of " +
                     std::to_string(sources.size()) + " sources");
        }
        if (ok && lossy.lines > 0)
            Warn(lossy.Message());
        if (ok && !warnings.Message().empty())
            Warn(warnings.Message());
    } catch (const std::bad_alloc&) {
        Fail("Cannot merge into " + QuotedName(dst) + ": out of memory");
    }
    results_.lfOnly = std::move(lineEnds.lfOnly);
    results_.lfFound = std::move(lineEnds.lfFound);
    SetTerminated();
}

} // namespace tessily
