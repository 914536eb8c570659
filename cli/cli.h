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
    uint64_t top = 0;       // count: the first rows only; 0: all
    // map, reduce, place, finish: the job ("dedup" or "count"), the run's
    // work folder, its maps and pieces, and which map or piece this step is.
    std::string job;
    std::string work;
    uint32_t maps = 0;
    uint32_t pieces = 0;
    int64_t index = -1;
    bool textInSources = false; // --text=sources
};

enum ExitCode { kOk = 0, kFailed = 1, kUsage = 2 };

// Fills `opt` or returns false with `error` saying what is wrong.
bool Parse(const std::vector<std::string>& args, Options& opt, std::string& error);

// Strict decimal integer with an optional sign, within 32 bits.
bool ParseLines(const std::string& text, int32_t& value);

// A positive number of bytes, with an optional K, M, G or T (powers of
// 1024) after it: "512M", "4G", "65536".
bool ParseSize(const std::string& text, uint64_t& bytes);

// The --help text.
std::string UsageText();

int Run(const Options& opt, std::ostream& out, std::ostream& err, bool errIsTerminal);

int Main(int argc, char** argv);

} // namespace tessily::cli
