#include "merge.h"

#include "linemap.h"
#include "outputfile.h"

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
        // One record serves every source, released between them.
        TLineMapData lm;
        std::string line;
        bool ok = true;
        size_t skipped = 0;
        for (const std::string& path : mergelist) {
            if (!BuildLineMap(path, lm)) {
                // An unreadable source is left out and the others merged;
                // the run still ends as failed so the gap is not missed.
                if (!lm.error.empty()) {
                    Fail("Skipped: " + lm.error);
                    ++skipped;
                }
                FreeLineMap(lm);
                continue;
            }
            for (uint32_t i = 0; i < lm.lmaprows && ok; ++i) {
                if (!GetLineAnsi(i, lm, line)) {
                    // Part of this source is gone: a target with a hole in
                    // the middle would look complete, so none is written.
                    Fail(lm.error);
                    ok = false;
                } else if (!out.WriteLine(line)) {
                    Fail(out.error());
                    ok = false;
                }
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
