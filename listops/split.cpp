#include "split.h"

#include "linecopy.h"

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
        // Each line is read once, front to back, so no line index is built.
        TLineMapData lm;
        if (!MapLineFile(src, lm) && !lm.error.empty()) {
            Fail(lm.error);
            SetTerminated();
            return;
        }
        const uint64_t perPart = lines <= 1 ? 1 : static_cast<uint64_t>(lines);
        TLineCopier copier(lm);
        TOutputFile out;
        std::string why;
        // A part comes into being only when a line is ready for it.
        for (uint32_t part = 1; !copier.AtEnd(); ++part) {
            if (!out.Open(SplitPartName(src, part))) {
                Fail(out.error());
                break;
            }
            if (!copier.Copy(out, perPart, why)) {
                Fail(why);
                out.Abort();
                break;
            }
            if (!out.Commit()) {
                Fail(out.error());
                break;
            }
        }
        if (!lm.error.empty() && !Failed())
            Fail(lm.error);
        FreeLineMap(lm);
    } catch (const std::bad_alloc&) {
        Fail("Cannot split \"" + src + "\": out of memory");
    }
    SetTerminated();
}

} // namespace tessily
