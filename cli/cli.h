// The command-line front end: argv to an options struct to the same workers
// the window runs.
#pragma once

#include "copy/split.h"
#include "keys/urlkey.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tessily::cli {

enum class Command {
    None,
    Help,
    Version,
    Dedup,
    Merge,
    Split,
    Subtract,
    Common,
    Count,
    // The steps of a run spread over many processes (see spread/steps.h).
    Map,
    Reduce,
    Place,
    Finish,
    // A spread run checked and sized before any step runs (plan.h).
    Plan,
};

// An option as the command line gave it, in the table's own spelling: the
// plan hands the job's options on to every step as they were given.
struct TGivenOption {
    std::string name;  // the long form, without its dashes
    std::string value; // empty for a switch
    bool hasValue = false;
    bool isPath = false;   // its value names a file or a folder
    unsigned commands = 0; // which commands take it (OptionTakenBy)
};

struct Options {
    Command command = Command::None;
    TKeySpec key; // dedup's key: the whole line unless an option says
    // split and two-operand dedup: the one source; merge and dedup -o:
    // every source, in order.
    // subtract and common: `sources` is SRC alone and `lists` the LISTs;
    // count: every source, counted together.
    std::vector<std::string> sources;
    std::vector<std::string> lists;
    std::string dst;
    int32_t lines = kDefaultSplitLines;
    unsigned threads = 0; // 0: every core
    uint64_t memory = 0;  // the keyed jobs' memory cap in bytes; 0: the default
    std::string tempDir;  // the keyed jobs' temporary folder; empty: the default
    bool lf = false;      // lines end at LF
    bool crlf = false;    // the line rules even for sources that look like LF lists
    // What sources without a byte-order mark hold, and what merge and split
    // write; kAuto: UTF-8 for LF lists.
    TTextEncoding encoding = TTextEncoding::kAuto;
    bool quiet = false;     // errors only
    bool progress = false;  // phases and progress even when stderr is no terminal
    bool keepOrder = false; // dedup: kept lines in source order
    std::string removed;    // dedup: where the dropped lines go; empty: nowhere
    std::string skipped;    // subtract, common: where the lines of the lists not read go
    // The key as --key named it (empty: not named), and whether --domains
    // was given: one may not overrule the other.
    std::string keyGiven;
    bool domainsGiven = false;
    uint64_t top = 0; // count: the first rows only; 0: all
    // map, reduce, place, finish: the job ("dedup" or "count"), the run's
    // work folder, its maps and pieces, and which map or piece this step is.
    std::string job;
    std::string work;
    uint32_t maps = 0;
    uint32_t pieces = 0;
    int64_t index = -1;
    bool textInSources = false; // --text=sources
    bool textGiven = false;     // --text was given
    // map, reduce, finish: where the step's report goes ('-': standard
    // output); empty: nowhere.
    std::string report;
    // plan: the cluster the run is for: `local` workers on this machine, one
    // task each, or (`workers` above 0) that many tasks at once on workers
    // of `workerMemory` bytes a task (0: this machine's share).
    uint32_t local = 0;
    uint32_t workers = 0;
    uint64_t workerMemory = 0;
    // Every option in the order given.
    std::vector<TGivenOption> given;
};

enum ExitCode { kOk = 0, kFailed = 1, kUsage = 2 };

// Fills `opt` or returns false with `error` saying what is wrong.
bool Parse(const std::vector<std::string>& args, Options& opt, std::string& error);

// Strict decimal integer with an optional sign, within 32 bits.
bool ParseLines(const std::string& text, int32_t& value);

// A positive number of bytes, with an optional K, M, G or T (powers of
// 1024) after it: "512M", "4G", "65536".
bool ParseSize(const std::string& text, uint64_t& bytes);

// Every line of `text` said as this program's, with `kind` ("warning: ")
// after the name.
void Say(std::ostream& err, const std::string& text, const char* kind = "");

// Whether the option a command line gave belongs to command `c`.
bool OptionTakenBy(const TGivenOption& option, Command c);

// A name that stands for standard output as a target: '-', /dev/stdout,
// /dev/fd/1 or /proc/self/fd/1.
bool IsStandardOutputName(const std::string& name);

// What a plan's command line must hold beyond its job's (plan.cpp).
bool CheckPlan(const Options& opt, std::string& error);

// The plan of a spread run on `out` as JSON, or a refusal on `err`: exit 1
// for files one run of the job would refuse, in that run's words (plan.h).
int RunPlan(const Options& opt, std::ostream& out, std::ostream& err);

// The --help text.
std::string UsageText();

int Run(const Options& opt, std::ostream& out, std::ostream& err, bool errIsTerminal);

int Main(int argc, char** argv);

} // namespace tessily::cli
