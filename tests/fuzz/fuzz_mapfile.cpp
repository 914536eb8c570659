// The sections of a map's file, read by the reduces (and its facts by the places and the finish),
// changed every way the input says, behind checksums that are right: the
// steps that read it refuse it in one line or go on, and never fault, hang
// or take memory past their cap.
#include "spreadrun.h"

using namespace tessily;
using namespace tessily::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TBytes in(data, size);
    TSpreadRun& run = TSpreadRun::Get();
    const TSpreadOptions opts = run.Fresh(in.Byte());
    const uint32_t index = in.Byte() & 1;
    TSpreadRun::Rewrite(in, opts, TStepKind::kMap, index, MapPath(opts.work, index));
    RunStep<TReduceStep>(opts, 0);
    const bool reduced = RunStep<TReduceStep>(opts, 1);
    if (reduced && RunStep<TPlaceStep>(opts, 0) && RunStep<TPlaceStep>(opts, 1))
        RunStep<TFinishStep>(opts, 0);
    return 0;
}
