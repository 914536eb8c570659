// What a step of a spread run did, for the program that runs it: one JSON
// object, so that no driver reads the human summary back. Written once the
// step is over, whether it succeeded or not.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessily::cli {

struct TStepReport {
    std::string step;   // map, reduce or finish
    int64_t index = -1; // the map or piece; -1 for the finish
    bool ok = false;
    // A failure: its message, and whether it was a stop request (a signal)
    // that ended the step before it put anything in place.
    std::string error;
    bool stopped = false;
    uint64_t linesRead = 0, linesWritten = 0, keys = 0;
    // The summary in one run's words without its time ("3 lines read, 2
    // written, 1 removed"), the note after the time, and one run's warnings,
    // each line as it follows "warning: ".
    std::string summary;
    std::string note;
    std::vector<std::string> warnings;
};

// Writes `report` to `path` ('-': standard output), replacing a file there
// whole. False with `error` when it cannot.
bool WriteStepReport(const TStepReport& report, const std::string& path, std::string& error);

} // namespace tessily::cli
