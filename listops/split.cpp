#include "split.h"

#include "linemap.h"
#include "outputfile.h"

namespace tessily {

std::string SplitPartName(const std::string& src, uint32_t number) {
    size_t slash = src.rfind('/');
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = src.rfind('.');
    if (dot == std::string::npos || dot < nameStart)
        dot = src.size();
    return src.substr(0, dot) + "_split_" + std::to_string(number) + src.substr(dot);
}

void TSplitThread::Execute() {
    try {
        TLineMapData lm;
        if (!BuildLineMap(src, lm) && !lm.error.empty()) {
            Fail(lm.error);
            SetTerminated();
            return;
        }
        TOutputFile out;
        uint32_t part = 1;
        int32_t count = 0;
        std::string line;
        bool ok = true;
        for (uint32_t i = 0; i < lm.lmaprows && ok; ++i) {
            if (!out.IsOpen()) {
                // A part comes into being only when a line is ready for it.
                if (!out.Open(SplitPartName(src, part))) {
                    Fail(out.error());
                    ok = false;
                    break;
                }
                ++part;
                count = 0;
            }
            if (!GetLineAnsi(i, lm, line)) {
                Fail(lm.error);
                ok = false;
                break;
            }
            if (!out.WriteLine(line)) {
                Fail(out.error());
                ok = false;
                break;
            }
            ++count;
            if (count >= lines && !out.Commit()) {
                Fail(out.error());
                ok = false;
            }
        }
        if (!ok)
            out.Abort();
        else if (out.IsOpen() && !out.Commit())
            Fail(out.error());
        FreeLineMap(lm);
    } catch (const std::bad_alloc&) {
        Fail("Cannot split \"" + src + "\": out of memory");
    }
    SetTerminated();
}

} // namespace tessily
