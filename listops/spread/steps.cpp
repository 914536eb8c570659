/*
 * Shared groundwork of the steps: the options are checked for range first, then the index, then
 * the paths a step needs, and only the first problem found is recorded as the failure.
 */
#include "spread/steps.h"

#include "run/parallel.h"

#include <string>

namespace tessily {

std::vector<std::string> TSpreadStep::Inputs() const {
    return {options.work};
}

std::string SpreadOptionsProblem(const TSpreadOptions& opts) {
    if (opts.work.empty())
        return "the steps of a run need its work folder";
    if (opts.maps < 1 || opts.maps > kMaxSpreadMaps)
        return "a run has 1 to " + std::to_string(kMaxSpreadMaps) + " maps, not " +
               std::to_string(opts.maps);
    // A power of two has a single bit set, so clearing its lowest bit leaves 0: 8 & 7 is 0, while
    // 12 & 11 is 8 and is refused. Zero would pass that test, hence the lower bound.
    if (opts.pieces < 1 || opts.pieces > kMaxSpreadPieces || (opts.pieces & (opts.pieces - 1)) != 0)
        return "a run has a power of two pieces, 1 to " + std::to_string(kMaxSpreadPieces) +
               ", not " + std::to_string(opts.pieces);
    return {};
}

TMapUse SourcesUse(const TSpreadOptions& opts) {
    return ThreadCount(opts.threads) > 1 ? TMapUse::kWhole : TMapUse::kStreamed;
}

bool TSpreadStep::OptionsTaken(const char* unit, uint32_t of, bool needsSources, bool needsTarget) {
    std::string problem = SpreadOptionsProblem(options);
    // Indexes count from 0: a run of 4 maps takes 0 to 3. A null unit has no index to check.
    if (problem.empty() && unit != nullptr && index >= of)
        problem = std::string(unit) + " " + std::to_string(index) + " is not one of the run's " +
                  std::to_string(of) + " " + unit + "s";
    if (problem.empty() &&
        ((needsSources && options.sources.empty()) || (needsTarget && options.dst.empty())))
        problem = std::string("the ") + (unit != nullptr ? unit : "finish") + " needs the run's " +
                  (needsTarget ? "target and its sources" : "sources");
    if (problem.empty())
        return true;
    Fail(problem);
    return false;
}

bool TSpreadStep::TargetsApart() {
    // A count passes whatever `removed` holds, without comparing any paths.
    if (options.job != TSpreadJob::kDedup)
        return true;
    TJobFiles files;
    files.sources = options.sources;
    files.dst = options.dst;
    files.removed = options.removed;
    return FilesApart(files);
}

} // namespace tessily
