// The sections of a file of a spread run, changed every way the input
// says, behind checksums that are right: the steps that read it refuse it
// in one line or go on, and never fault, hang or take memory past their
// cap. Built once for each kind of file (TESSILY_FUZZ_KIND): a map's, read
// by the reduces (and its facts by the places and the finish); a piece's,
// read by the places and the finish; a place's, read by the finish.
#include "spreadrun.h"

using namespace tessily;
using namespace tessily::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TBytes in(data, size);
    TSpreadRun& run = TSpreadRun::Get();
    const TSpreadOptions opts = run.Fresh(in.Byte());
    const uint32_t index = in.Byte() & 1;
    constexpr auto kind = static_cast<TStepKind>(TESSILY_FUZZ_KIND);
    const std::string path = kind == TStepKind::kMap     ? MapPath(opts.work, index)
                             : kind == TStepKind::kPiece ? PiecePath(opts.work, index)
                                                         : PlacePath(opts.work, index);
    TSpreadRun::Rewrite(in, opts, kind, index, path);
    // The steps from the first that reads the file, each only once the one
    // before has gone through.
    bool on = true;
    if (kind == TStepKind::kMap)
        on = RunStep<TReduceStep>(opts, 0) && RunStep<TReduceStep>(opts, 1);
    if (on && kind != TStepKind::kPlace)
        on = RunStep<TPlaceStep>(opts, 0) && RunStep<TPlaceStep>(opts, 1);
    if (on)
        RunStep<TFinishStep>(opts, 0);
    return 0;
}
