#include "spread/steps.h"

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
    if (opts.pieces < 1 || opts.pieces > kMaxSpreadPieces || (opts.pieces & (opts.pieces - 1)) != 0)
        return "a run has a power of two pieces, 1 to " + std::to_string(kMaxSpreadPieces) +
               ", not " + std::to_string(opts.pieces);
    return {};
}

bool TSpreadStep::OptionsTaken() {
    const std::string problem = SpreadOptionsProblem(options);
    if (problem.empty())
        return true;
    Fail(problem);
    return false;
}

} // namespace tessily
