#include "plan.h"

#include "cli.h"
#include "json.h"
#include "keyed/plan.h"
#include "linestore/linemap.h"
#include "run/outputfile.h"
#include "run/samefile.h"
#include "spread/steps.h"
#include "stdinput.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <thread>

namespace tessily::cli {

namespace {

// A map's share of the sources: large enough that starting a step costs
// nothing beside it, small enough that a lost map is soon done again.
constexpr uint64_t kMapBytes = uint64_t{2} << 30;
// Below this much work each, more steps only add their start-up.
constexpr uint64_t kStepBytes = uint64_t{4} << 20;
// A reduce holds its piece in memory: the lines' text and 32 bytes a line
// of entries and records, about 1.5 times the piece's share of the sources
// for URL lists. It is given at most half of its task's memory.
constexpr double kPieceBytesPerSourceByte = 1.5;

uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

uint64_t PowerOfTwoAtLeast(uint64_t n) {
    uint64_t p = 1;
    while (p < n && p < (uint64_t{1} << 62))
        p <<= 1;
    return p;
}

std::string Absolute(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    return ec ? path : full.string();
}

// The options of the job that every step takes as they were given: not
// the target, nor how this command line shows its progress.
bool HandedOn(const TGivenOption& g, Command job) {
    return OptionTakenBy(g, job) && g.name != "output" && g.name != "quiet" &&
           g.name != "progress" && g.name != "removed";
}

std::string Spelled(const TGivenOption& g) {
    if (!g.hasValue)
        return "--" + g.name;
    return "--" + g.name + "=" + (g.isPath ? Absolute(g.value) : g.value);
}

struct TPlanSource {
    std::string name; // as given
    bool stream = false;
    uint64_t bytes = 0;
    size_t arg = 0; // its place in the plan's own arguments
};

// The refusals of one run of the job, in its order and its words: files
// that clash, then a source that cannot be read, then a target that cannot
// be written. Standard output is the driver's, not this process's, so it
// is never compared.
std::string FilesProblem(const Options& opt, std::vector<TPlanSource>& sources) {
    const bool dstOut = IsStandardOutputName(opt.dst);
    const bool removedOut = !opt.removed.empty() && IsStandardOutputName(opt.removed);
    std::vector<std::string> named;
    for (const std::string& s : opt.sources) {
        sources.push_back({s, TStandardInput::IsStream(s), 0, 0});
        if (!sources.back().stream)
            named.push_back(s);
    }
    TJobFiles files;
    if (opt.job == "count") {
        files.lists = named;
        files.listWord = "source";
        files.dstWord = "counts";
    } else {
        files.sources = named;
        files.removed = removedOut ? std::string() : opt.removed;
    }
    files.dst = dstOut ? std::string() : opt.dst;
    if (std::string clash = FileClash(files); !clash.empty())
        return clash;
    for (TPlanSource& s : sources) {
        if (s.stream)
            continue;
        TLineMapData lm;
        if (!MapLineFile(s.name, lm, TMapUse::kStreamed) && !lm.error.empty())
            return lm.error;
        s.bytes = lm.lmapsize;
    }
    for (const std::string* target : {&opt.dst, &opt.removed}) {
        if (target->empty() || IsStandardOutputName(*target))
            continue;
        TOutputFile probe;
        if (!probe.Open(*target))
            return probe.error();
    }
    return {};
}

// The arguments every step of the run takes alike.
std::vector<std::string> CommonStepArgs(const Options& opt, const TRunShape& shape,
                                        const std::string& text, const std::string& work) {
    std::vector<std::string> args{"--job=" + opt.job,
                                  "--work=" + work,
                                  "--maps=" + std::to_string(shape.maps),
                                  "--pieces=" + std::to_string(shape.pieces),
                                  "--text=" + text,
                                  "-q",
                                  "--report=-"};
    const Command job = opt.job == "count" ? Command::Count : Command::Dedup;
    for (const TGivenOption& g : opt.given)
        if (HandedOn(g, job))
            args.push_back(Spelled(g));
    if (!opt.removed.empty())
        args.push_back("--removed=" + (IsStandardOutputName(opt.removed) ? work + "/removed"
                                                                         : Absolute(opt.removed)));
    return args;
}

void WriteFile(TJsonWriter& j, const char* key, const std::string& given, const std::string& path,
               bool standardOutput) {
    j.Key(key).BeginObject().Key("name").String(given).Key("path");
    if (path.empty())
        j.Null();
    else
        j.String(path);
    j.Key("standard_output").Bool(standardOutput).EndObject();
}

} // namespace

TRunShape ShapeRun(const TRunAsked& asked, const TClusterShape& cluster, uint64_t physicalMemory,
                   unsigned cores) {
    TRunShape shape;
    cores = std::max(cores, 1u);
    const bool local = cluster.workers == 0;
    const uint64_t slots = local ? (cluster.local != 0 ? cluster.local : cores) : cluster.workers;
    // A local cluster's reduces take every core when each step is not told
    // how many to take, so one reduce on two cores costs less than two side
    // by side on one each (they read the sources here and there at once).
    shape.oneMachine = local && !asked.threadsGiven;
    const uint64_t total = asked.sourceBytes;
    // Every worker busy in both phases, but no step for less than
    // kStepBytes and no map beyond kMapBytes.
    const uint64_t spread = std::min(slots, std::max<uint64_t>(1, total / kStepBytes));
    const uint64_t maps = std::max(spread, CeilDiv(total, kMapBytes));
    // No piece beyond half the memory of a task (or of the steps' cap).
    uint64_t perTask = local ? physicalMemory / slots
                             : (cluster.workerMemory != 0 ? cluster.workerMemory : physicalMemory);
    if (asked.cap != 0)
        perTask = std::min(perTask, asked.cap);
    if (shape.oneMachine)
        perTask = asked.cap != 0 ? std::min(physicalMemory, asked.cap) : physicalMemory;
    const double half = static_cast<double>(std::max<uint64_t>(perTask / 2, 1));
    const auto needed = static_cast<uint64_t>(
        std::ceil(static_cast<double>(total) * kPieceBytesPerSourceByte / half));
    const uint64_t pieces = std::max(shape.oneMachine ? uint64_t{1} : spread, needed);
    shape.maps = asked.maps != 0 ? asked.maps
                                 : static_cast<uint32_t>(std::min<uint64_t>(maps, kMaxSpreadMaps));
    shape.pieces = asked.pieces != 0 ? asked.pieces
                                     : static_cast<uint32_t>(std::min<uint64_t>(
                                           PowerOfTwoAtLeast(pieces), kMaxSpreadPieces));
    // The maps and reduces of a local cluster share its cores, as many at
    // once as there are workers; the finish runs alone, on all of them.
    if (shape.oneMachine) {
        shape.mapThreads = std::max<unsigned>(
            1, cores / static_cast<unsigned>(std::min<uint64_t>(slots, shape.maps)));
        shape.reduceThreads = std::max<unsigned>(
            1, cores / static_cast<unsigned>(std::min<uint64_t>(slots, shape.pieces)));
    }
    return shape;
}

bool CheckPlan(const Options& opt, std::string& error) {
    if (opt.local != 0 && opt.workers != 0) {
        error = "--local and --workers exclude each other";
        return false;
    }
    if (opt.workerMemory != 0 && opt.workers == 0) {
        error = "--worker-memory goes with --workers only";
        return false;
    }
    // Both would reach the driver's standard output through the work folder,
    // one after the other.
    if (!opt.removed.empty() && IsStandardOutputName(opt.removed) &&
        IsStandardOutputName(opt.dst)) {
        error = "--removed and the target cannot both be standard output";
        return false;
    }
    // The steps read their sources by name on whichever machine runs them.
    if (!opt.work.empty())
        for (const std::string& s : opt.sources)
            if (TStandardInput::IsStream(s)) {
                error = "the steps read their sources by name on any machine, so '" + s +
                        "' must be copied to a file in the work folder first";
                return false;
            }
    return true;
}

int RunPlan(const Options& opt, std::ostream& out, std::ostream& err) {
    std::vector<TPlanSource> sources;
    if (const std::string problem = FilesProblem(opt, sources); !problem.empty()) {
        Say(err, problem);
        return kFailed;
    }
    TRunAsked asked;
    for (const TPlanSource& s : sources)
        asked.sourceBytes += s.bytes;
    asked.cap = opt.memory;
    asked.threadsGiven = opt.threads != 0;
    asked.maps = opt.maps;
    asked.pieces = opt.pieces;
    const TClusterShape cluster{opt.local, opt.workers, opt.workerMemory};
    const unsigned cores = std::thread::hardware_concurrency();
    const TRunShape shape = ShapeRun(asked, cluster, PhysicalMemory(), cores);
    const bool local = opt.workers == 0;
    const std::string text =
        opt.textGiven ? (opt.textInSources ? "sources" : "parts") : (local ? "sources" : "parts");

    // The same run planned again, once its streams are files: the job's
    // options as given, every name made whole, the target after -o.
    std::vector<std::string> again{opt.job};
    const Command job = opt.job == "count" ? Command::Count : Command::Dedup;
    for (const TGivenOption& g : opt.given)
        if (HandedOn(g, job))
            again.push_back(Spelled(g));
    if (!opt.removed.empty())
        again.push_back("--removed=" +
                        (IsStandardOutputName(opt.removed) ? "-" : Absolute(opt.removed)));
    if (opt.maps != 0)
        again.push_back("--maps=" + std::to_string(opt.maps));
    if (opt.pieces != 0)
        again.push_back("--pieces=" + std::to_string(opt.pieces));
    if (opt.textGiven)
        again.push_back("--text=" + text);
    if (opt.quiet)
        again.push_back("-q");
    if (opt.progress)
        again.push_back("--progress");
    const bool dstOut = IsStandardOutputName(opt.dst);
    again.insert(again.end(), {"-o", dstOut ? "-" : Absolute(opt.dst), "--"});
    for (TPlanSource& s : sources) {
        s.arg = again.size();
        again.push_back(s.stream ? s.name : Absolute(s.name));
    }

    const std::string work = opt.work.empty() ? std::string() : Absolute(opt.work);
    TJsonWriter j;
    j.BeginObject()
        .Key("job")
        .String(opt.job)
        .Key("maps")
        .Number(shape.maps)
        .Key("pieces")
        .Number(shape.pieces)
        .Key("text")
        .String(text)
        .Key("local")
        .Number(local ? (opt.local != 0 ? opt.local : std::max(cores, 1u)) : 0)
        .Key("quiet")
        .Bool(opt.quiet)
        .Key("progress")
        .Bool(opt.progress);
    j.Key("sources").BeginArray();
    for (const TPlanSource& s : sources)
        j.BeginObject()
            .Key("name")
            .String(s.name)
            .Key("path")
            .String(s.stream ? s.name : Absolute(s.name))
            .Key("bytes")
            .Number(s.bytes)
            .Key("stream")
            .Bool(s.stream)
            .Key("arg")
            .Number(s.arg)
            .EndObject();
    j.EndArray();
    // Where the finish puts what the driver writes to standard output.
    WriteFile(j, "target", opt.dst,
              dstOut ? (work.empty() ? std::string() : work + "/output") : Absolute(opt.dst),
              dstOut);
    if (opt.removed.empty()) {
        j.Key("removed").Null();
    } else {
        const bool removedOut = IsStandardOutputName(opt.removed);
        WriteFile(j, "removed", opt.removed,
                  removedOut ? (work.empty() ? std::string() : work + "/removed")
                             : Absolute(opt.removed),
                  removedOut);
    }
    j.Key("argv").Strings(again);
    if (!work.empty()) {
        const std::vector<std::string> common = CommonStepArgs(opt, shape, text, work);
        std::vector<std::string> names;
        for (const TPlanSource& s : sources)
            names.push_back(Absolute(s.name));
        const auto step = [&](unsigned threads, std::vector<std::string> tail) {
            std::vector<std::string> args = common;
            if (threads != 0)
                args.push_back("--threads=" + std::to_string(threads));
            args.insert(args.end(), tail.begin(), tail.end());
            return args;
        };
        std::vector<std::string> withSources{"--"};
        withSources.insert(withSources.end(), names.begin(), names.end());
        std::vector<std::string> finish{"-o", dstOut ? work + "/output" : Absolute(opt.dst)};
        finish.insert(finish.end(), withSources.begin(), withSources.end());
        j.Key("steps")
            .BeginObject()
            .Key("map")
            .Strings(step(shape.mapThreads, withSources))
            .Key("reduce")
            .Strings(step(shape.reduceThreads,
                          text == "sources" ? withSources : std::vector<std::string>{}))
            .Key("place")
            .Strings(step(shape.reduceThreads, finish))
            .Key("finish")
            .Strings(step(0, finish))
            .EndObject();
    }
    j.EndObject();
    out << j.Text() << '\n';
    out.flush();
    return kOk;
}

} // namespace tessily::cli
