// How a job's output lines end, chosen once for all of its sources.
#pragma once

#include "linestore/linemap.h"
#include "run/outputfile.h"

#include <string>
#include <vector>

namespace tessily {

// How a job's lines end: LF lists or not, as its user chose, and which of
// its sources looked like LF lists read as CR LF ones.
struct TLineEnds {
    bool lf = false; // set before the run
    // Sources with LF bytes and not one CR, each read as a single line.
    std::vector<std::string> lfOnly;

    // Before `lm` is opened, and before `out` is written.
    void Apply(TLineMapData& lm, TOutputFile& out) const {
        lm.lf = lf;
        out.SetLineEnd(OutputLineEnd(lm));
    }
    // Once `lm` is open.
    void Check(const TLineMapData& lm) {
        if (!lf && LfWithoutCr(lm))
            lfOnly.push_back(lm.path);
    }
};

} // namespace tessily
