#include "merge.h"

#include "linecopy.h"

#include <cstdint>

namespace tessily {

std::vector<std::string> mergelist;

void TMergeThread::Execute() {
    try {
        TOutputFile out;
        if (!out.Open(dst)) {
            Fail(out.error());
            SetTerminated();
            return;
        }
        // One record serves every source, released between them. Each
        // source is read once, front to back, so no line index is built.
        TLineMapData lm;
        std::string why;
        bool ok = true;
        size_t skipped = 0;
        for (const std::string& path : mergelist) {
            if (!MapLineFile(path, lm)) {
                // An unreadable source is left out and the others merged;
                // the run still ends as failed so the gap is not missed.
                if (!lm.error.empty()) {
                    Fail("Skipped: " + lm.error);
                    ++skipped;
                }
                FreeLineMap(lm);
                continue;
            }
            TLineCopier copier(lm);
            if (!copier.Copy(out, UINT64_MAX, why)) {
                // Part of a source is gone (or the target failed): a target
                // with a hole in the middle would look complete, so none is
                // written.
                Fail(why);
                ok = false;
            }
            FreeLineMap(lm);
            if (!ok)
                break;
        }
        // After a failure the temporary file simply goes with `out`.
        if (ok && !mergelist.empty() && skipped == mergelist.size()) {
            // Not one source could be read: an empty target would only wipe
            // out whatever the earlier one held.
            Fail("Nothing merged: \"" + dst + "\" was left unchanged");
        } else if (ok && !out.Commit()) {
            Fail(out.error());
        }
    } catch (const std::bad_alloc&) {
        Fail("Cannot merge into \"" + dst + "\": out of memory");
    }
    SetTerminated();
}

} // namespace tessily
