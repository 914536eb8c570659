// The commands of tessily-cli as the fault tables run them: one row per
// command, each building its argument vector from the same few files, so
// that a table made from this list holds every command, and a command added
// here is in all of them at once.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessily::test {

// The files of one run, as the command line names them.
struct JobFiles {
    std::string src;
    std::string dst;     // the target; a split writes its parts beside `src` instead
    std::string list;    // a second input: the LIST of subtract and common, another
                         // source of dedup, merge and count; empty: none (split: unused)
    std::string removed; // --removed, for the commands that take it; empty: none
    std::vector<std::string> options; // right after the command
};

struct CliJob {
    const char* name;
    bool keyed;          // keys its lines: --memory, --temp-dir and the phases of a sort
    bool takesRemoved;   // --removed
    bool takesKeepOrder; // --keep-order
    bool needsList;      // a LIST is one of its operands
    bool ownTarget;      // false: a split, whose parts are named after the source
    // Under --progress, the phase lines of a keyed job up to the end of its
    // first sort: a child blocked writing the next one is parked before it
    // reads any line again.
    const char* phasesUpToSorting;
};

inline const CliJob kCliJobs[] = {
    {"dedup", true, true, true, false, true, "Reading source...\nSorting urls...\n"},
    {"merge", false, false, false, false, true, nullptr},
    {"split", false, false, false, false, false, nullptr},
    {"subtract", true, true, false, true, true, "Reading lists...\nSorting keys...\n"},
    {"common", true, true, false, true, true, "Reading lists...\nSorting keys...\n"},
    {"count", true, false, false, false, true, "Reading lists...\nSorting keys...\n"},
};

// count with a key other than the line tallies the keys in one pass before
// anything is sorted: its phases up to the tally's end.
inline constexpr char kTallyPhases[] = "Reading lists...\nComparing keys...\n";

inline const CliJob& JobNamed(const std::string& name) {
    for (const CliJob& job : kCliJobs)
        if (name == job.name)
            return job;
    throw std::out_of_range("no command " + name);
}

// The keyed ones, for the tables of what only they do.
inline std::vector<CliJob> KeyedJobs() {
    std::vector<CliJob> jobs;
    for (const CliJob& job : kCliJobs)
        if (job.keyed)
            jobs.push_back(job);
    return jobs;
}

// Part `n` of a split of `src`: "dir/list.txt" -> "dir/list_split_n.txt".
inline std::string SplitPart(const std::string& src, int n) {
    const size_t slash = src.rfind('/');
    const size_t from = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = src.rfind('.');
    if (dot == std::string::npos || dot <= from)
        dot = src.size();
    return src.substr(0, dot) + "_split_" + std::to_string(n) + src.substr(dot);
}

// The argument vector that runs `job` on `f`; every operand after "--", so
// that a name may begin with a dash.
inline std::vector<std::string> ArgsOf(const CliJob& job, const JobFiles& f) {
    const std::string name = job.name;
    std::vector<std::string> args{name};
    args.insert(args.end(), f.options.begin(), f.options.end());
    if (!f.removed.empty() && job.takesRemoved)
        args.push_back("--removed=" + f.removed);
    if (!job.ownTarget) {
        args.insert(args.end(), {"--", f.src});
    } else if (job.needsList) {
        args.insert(args.end(), {"--", f.src, f.dst, f.list});
    } else if (name == "dedup" && f.list.empty()) {
        args.insert(args.end(), {"--", f.src, f.dst});
    } else {
        args.insert(args.end(), {"-o", f.dst, "--", f.src});
        if (!f.list.empty())
            args.push_back(f.list);
    }
    return args;
}

// The file a run writes first, which a failure to write names: the target,
// or a split's first part.
inline std::string TargetOf(const CliJob& job, const JobFiles& f) {
    return job.ownTarget ? f.dst : SplitPart(f.src, 1);
}

// The small run every command is held to: the source "b a b", the list
// "a", a split into parts of 2 lines (kSmallOptions).
inline constexpr char kSmallSource[] = "b\r\na\r\nb\r\n";
inline constexpr char kSmallList[] = "a\r\n";

inline std::vector<std::string> SmallOptions(const CliJob& job) {
    return job.ownTarget ? std::vector<std::string>{} : std::vector<std::string>{"-l", "2"};
}

// What the small run of `job` on `f` writes, by path.
inline std::map<std::string, std::string> SmallOutputs(const CliJob& job, const JobFiles& f) {
    const std::string name = job.name;
    const bool list = !f.list.empty();
    const bool removed = !f.removed.empty() && job.takesRemoved;
    std::map<std::string, std::string> out;
    if (name == "split") {
        out[SplitPart(f.src, 1)] = "b\r\na\r\n";
        out[SplitPart(f.src, 2)] = "b\r\n";
    } else if (name == "merge") {
        out[f.dst] = list ? "b\r\na\r\nb\r\na\r\n" : kSmallSource;
    } else if (name == "count") {
        out[f.dst] = list ? "2\ta\r\n2\tb\r\n" : "2\tb\r\n1\ta\r\n";
    } else if (name == "subtract") {
        out[f.dst] = "b\r\n";
        if (removed)
            out[f.removed] = "a\r\nb\r\n";
    } else if (name == "common") {
        out[f.dst] = "a\r\n";
        if (removed)
            out[f.removed] = "b\r\nb\r\n";
    } else { // dedup, in hash order, which puts "a" first
        out[f.dst] = "a\r\nb\r\n";
        if (removed)
            out[f.removed] = list ? "b\r\na\r\n" : "b\r\n";
    }
    return out;
}

} // namespace tessily::test
