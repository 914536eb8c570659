// What a finished job did, in the words every front end uses: the command
// line's closing line and the window's result line say the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessily {

// "1 line", "3 lines".
std::string CountOf(uint64_t n, const char* noun);
// "0.42 s", "12.3 s", "4 min 05 s".
std::string DurationText(double seconds);

// dedup, subtract, common: "3 lines read, 2 written, 1 removed".
std::string RemovedSummary(uint64_t read, uint64_t written);
// count: "5 lines read, 2 keys, 2 rows written".
std::string CountSummary(uint64_t read, uint64_t keys, uint64_t rows);
// merge: "2 sources, 7 lines written".
std::string MergeSummary(size_t sources, uint64_t lines);
// split: "3 parts, 7 lines written".
std::string SplitSummary(uint64_t parts, uint64_t lines);
// What a summary says beside its counts: lines read otherwise than as a key
// each, and text read otherwise than its line ends tell.
struct TSummaryNotes {
    uint64_t blankLines = 0;     // count: blank lines, which are no key and not counted
    uint64_t localNameLines = 0; // subtract, common: hosts-file lines of the machine's own names
    // Lists with CR LF line ends keyed as UTF-8 for the text they hold.
    std::vector<std::string> utf8Found;
};
// "; 2 blank lines not counted; ..."; empty when there is nothing to say.
std::string SummaryNotesText(const TSummaryNotes& notes);

// "<what> in <time>".
std::string TimedSummary(const std::string& what, double seconds);

} // namespace tessily
