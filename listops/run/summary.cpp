/*
 * Builds the closing line of a job from its counts and its running time, with CountOf choosing
 * singular or plural for the nouns.
 */
#include "run/summary.h"

#include <cmath>
#include <cstdio>

namespace tessily {

std::string CountOf(uint64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string DurationText(double seconds) {
    char buf[64];
    if (seconds < 10)
        std::snprintf(buf, sizeof buf, "%.2f s", seconds);
    else if (seconds < 60)
        std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    else {
        // Rounded to whole seconds before the split, so that the seconds never show as 60: 119.6
        // becomes 120 and prints as "2 min 00 s", where rounding the remainder alone would give "1
        // min 60 s".
        const auto whole = static_cast<unsigned long long>(std::llround(seconds));
        std::snprintf(buf, sizeof buf, "%llu min %02llu s", whole / 60, whole % 60);
    }
    return buf;
}

std::string RemovedSummary(uint64_t read, uint64_t written) {
    // The subtraction is unsigned, so `written` must not exceed `read`.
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

std::string TimedSummary(const std::string& what, double seconds) {
    return what + " in " + DurationText(seconds);
}

} // namespace tessily
