/*
 * Turns the counts and seconds of a finished job into English phrases. CountOf supplies the number
 * with its noun, and the summaries join such phrases with commas. The notes are built apart, each
 * opening with "; ", so their text can follow a summary directly.
 */
#include "run/summary.h"

#include "linestore/sysio.h"

#include <cmath>
#include <cstdio>

namespace tessily {

std::string CountOf(uint64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string DurationText(double seconds) {
    char buf[64];
    // The branch is chosen before rounding, so 9.996 still takes the first and reads "10.00 s".
    if (seconds < 10)
        std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    else if (seconds < 60)
        std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    else {
        // Rounding to whole seconds comes before the split, so 119.6 becomes 120 and reads "2 min
        // 00 s", not "1 min 60 s".
        const auto whole = static_cast<unsigned long long>(std::llround(seconds));
        std::snprintf(buf, sizeof buf, "%llu min %02llu s", whole / 60, whole % 60);
    }
    return buf;
}

std::string RemovedSummary(uint64_t read, uint64_t written) {
    // The difference is unsigned, so `written` must not exceed `read`.
    return CountOf(read, "line") + " read, " + std::to_string(written) + " written, " +
           std::to_string(read - written) + " removed";
}

std::string CountSummary(uint64_t read, uint64_t keys, uint64_t rows) {
    return CountOf(read, "line") + " read, " + CountOf(keys, "key") + ", " + CountOf(rows, "row") +
           " written";
}

std::string MergeSummary(size_t sources, uint64_t lines) {
    return CountOf(sources, "source") + ", " + CountOf(lines, "line") + " written";
}

std::string SplitSummary(uint64_t parts, uint64_t lines) {
    return CountOf(parts, "part") + ", " + CountOf(lines, "line") + " written";
}

std::string SummaryNotesText(const TSummaryNotes& notes) {
    std::string text;
    if (notes.blankLines > 0)
        text += "; " + CountOf(notes.blankLines, "blank line") + " not counted";
    if (notes.localNameLines > 0)
        text += "; the machine's own names in a hosts file (localhost and the like) skipped in " +
                CountOf(notes.localNameLines, "line");
    // The verb follows the number of names: one list "holds", two "hold".
    if (!notes.utf8Found.empty())
        text += "; keyed as UTF-8 (" + QuotedNames(notes.utf8Found) + " " +
                (notes.utf8Found.size() == 1 ? "holds" : "hold") + " UTF-8 text)";
    return text;
}

std::string TimedSummary(const std::string& what, double seconds) {
    return what + " in " + DurationText(seconds);
}

} // namespace tessily
