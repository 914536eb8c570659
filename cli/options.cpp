// The command line's options: one table that the parser, the short and long
// forms and the help text are all made from, so an option is one row.
#include "cli.h"

#include "spread/steps.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <getopt.h>
#include <string_view>

namespace tessily::cli {

namespace {

// One bit for each command that takes options, so that a row of the table can name several
// commands in one number and a command line can be matched with a single "and". A new command
// needs the next free bit, a case in CommandBit and a name in the list inside UsageText.
enum : unsigned {
    kForDedup = 1,
    kForMerge = 2,
    kForSplit = 4,
    kForSubtract = 8,
    kForCommon = 16,
    kForCount = 32,
    kForMap = 64,
    kForReduce = 128,
    kForFinish = 256,
    kForPlace = 512,
    kForPlan = 1024,
    // The list commands, which take dedup's keys and its running options.
    kForSets = kForSubtract | kForCommon,
    // The steps of a spread run, which all take the options of its job.
    kForSteps = kForMap | kForReduce | kForPlace | kForFinish,
    // The plan's bit is left out on purpose of the mask: a plan gets these options through the bit
    // of its job, which OptionBits adds.
    kForKeys = kForDedup | kForSets | kForCount | kForSteps,
    // The sum of the eleven bits above, 1 + 2 + 4 up to 1024. It has to grow with a new bit, or
    // the general options become unknown to the new command. UsageText also compares with it to
    // leave out the list of commands.
    kForAll = 2047,
};

using Apply = bool (*)(Options&, const std::string& value, std::string& error);

// One row of the table. ReadOptions calls `apply` with the value, or an empty string for a switch;
// it stores the value in the options, or returns false with `error` set. The text of `arg` is more
// than help: ReadOptions takes a value named FILE or DIR for a path, so renaming it changes what
// is recorded in `given`.
struct OptionDef {
    const char* name;  // long form
    char letter;       // short form; 0 when there is none
    const char* arg;   // the value's name in the help; null for a switch
    unsigned commands; // which commands take it
    const char* help;  // lines after the first are indented to match
    Apply apply;
};

// Reads a count from 1 to `max` and leaves `out` alone on failure, so the caller words the error
// itself. ParseLines allows a sign, so "+5" is taken as 5, while "-5" and "0" fall to the lower
// bound.
bool PositiveCount(const std::string& value, int32_t max, int32_t& out) {
    int32_t n = 0;
    if (!ParseLines(value, n) || n < 1 || n > max)
        return false;
    out = n;
    return true;
}

// Has to stand before the table and live as long as it does: the row for --lines keeps a bare
// pointer into this string, and objects of one source file are initialized in the order they are
// written.
const std::string kLinesHelp = [] {
    std::string help = "at most N lines per part (default ";
    return help.append(std::to_string(kDefaultSplitLines)).append(")");
}();

// The rows appear in the help in this order. Apart from that they may be moved freely, since the
// values handed to getopt_long are worked out from the row's position both when the tables are
// made and when a result is looked up. The checks inside a row see just the options given before
// it, so a pair that excludes each other is tested from both sides.
const OptionDef kOptions[] = {
    {"output", 'o', "FILE", kForDedup | kForMerge | kForSets | kForCount | kForPlace | kForFinish,
     "write to FILE ('-': standard output)",
     [](Options& o, const std::string& v, std::string&) {
         o.dst = v;
         return true;
     }},
    {"domains", 0, nullptr, kForKeys,
     "keep one URL per domain: the line up to the first / after its //, as "
     "written (the window's Remove Dup Domains); not --key=origin, which reads "
     "the URL as a browser does",
     [](Options& o, const std::string&, std::string& error) {
         // Both say what the key is: neither may silently overrule the other.
         if (!o.keyGiven.empty()) {
             error = "--key=" + o.keyGiven + " and --domains exclude each other";
             return false;
         }
         // Kept apart from the key kind so that a --key coming later can tell that the kind was
         // chosen here and refuse.
         o.domainsGiven = true;
         o.key.kind = TKeyKind::kDomain;
         return true;
     }},
    {"key", 0, "KEY", kForKeys,
     "what makes lines the same: line (the whole line, the default), origin "
     "(scheme, host and port as a browser reads them: lower case, no user, no "
     "default port), host (the host in lower case, scheme and port ignored) or "
     "site (the registrable domain of the host under the Public Suffix List)",
     [](Options& o, const std::string& v, std::string& error) {
         TKeyKind kind = TKeyKind::kLine;
         // The name is looked up before the conflicts are tested, so a misspelt key is reported as
         // unknown even when --domains is there too.
         if (!KeyKindFromName(v, kind)) {
             error = "unknown key '" + v + "' (line, origin, host or site)";
             return false;
         }
         if (o.domainsGiven) {
             error = "--domains and --key=" + v + " exclude each other";
             return false;
         }
         // Repeating the same key is harmless and passes; --key=host followed by --key=site is
         // refused, where otherwise the last one would win unnoticed.
         if (!o.keyGiven.empty() && o.keyGiven != v) {
             error = "--key=" + o.keyGiven + " and --key=" + v + " exclude each other";
             return false;
         }
         o.keyGiven = v;
         o.key.kind = kind;
         return true;
     }},
    {"normalize", 0, nullptr, kForKeys,
     "with the line key, URLs compared in normal form, as a browser reads "
     "them (case of scheme and host, an international host in ASCII, "
     "percent-encodings, default port, empty path, dot segments; spaces and "
     "tabs around a line left out); the first line of each is written as it "
     "stands",
     [](Options& o, const std::string&, std::string&) {
         // Whether this fits the key cannot be told yet, as --key may still follow. CheckKey tests
         // it once the options have all been read.
         o.key.normalize = true;
         return true;
     }},
    {"ignore-fragment", 0, nullptr, kForKeys, "with the line key, #... left out of the key",
     [](Options& o, const std::string&, std::string&) {
         o.key.ignorefragment = true;
         return true;
     }},
    {"keep-order", 0, nullptr, kForDedup | kForSteps,
     "write the lines kept in the order of the source (the first line of each "
     "key) instead of hash order",
     [](Options& o, const std::string&, std::string&) {
         o.keepOrder = true;
         return true;
     }},
    {"removed", 0, "FILE", kForDedup | kForSets | kForSteps,
     "write every line dropped (a repeat, or a line taken away) to FILE, in "
     "source order; it is replaced with the target",
     [](Options& o, const std::string& v, std::string& error) {
         // An empty name is refused here because an empty `removed` means that the option was not
         // given: the dropped lines would go nowhere without a word.
         if (v.empty()) {
             error = "option --removed needs a file name";
             return false;
         }
         o.removed = v;
         return true;
     }},
    {"skipped", 0, "FILE", kForSets,
     "write every line of a LIST that was not read to FILE, as LIST:LINE: "
     "REASON: TEXT (with the host and site keys: rules that block no host, "
     "the names a hosts file gives the machine itself); it is replaced with "
     "the target",
     [](Options& o, const std::string& v, std::string& error) {
         // As with --removed, the empty string already stands for "not given" in the options.
         if (v.empty()) {
             error = "option --skipped needs a file name";
             return false;
         }
         o.skipped = v;
         return true;
     }},
    {"threads", 0, "N", kForKeys, "cores to use, 1 to 1024 (default: every core)",
     [](Options& o, const std::string& v, std::string& error) {
         int32_t n = 0;
         // Zero is refused rather than passed on, since 0 in `threads` stands for every core.
         if (!PositiveCount(v, 1024, n)) {
             error = "option --threads needs a number of threads from 1 to 1024, not '" + v + "'";
             return false;
         }
         o.threads = static_cast<unsigned>(n);
         return true;
     }},
    {"memory", 0, "SIZE", kForKeys,
     "memory to hold at most, e.g. 512M or 4G (K, M, G, T); a larger list goes "
     "through temporary files (default: a quarter of the physical memory)",
     [](Options& o, const std::string& v, std::string& error) {
         // ParseSize writes to its target on success only, and refuses 0, which in `memory` stands
         // for the default.
         if (!ParseSize(v, o.memory)) {
             error = "option --memory needs a size such as 512M or 4G, not '" + v + "'";
             return false;
         }
         return true;
     }},
    {"temp-dir", 0, "DIR", kForKeys, "folder for temporary files (default: $TMPDIR, or /tmp)",
     [](Options& o, const std::string& v, std::string& error) {
         if (v.empty()) {
             error = "option --temp-dir needs a folder";
             return false;
         }
         o.tempDir = v;
         return true;
     }},
    {"top", 0, "N", kForCount | kForSteps, "write the first N rows only",
     [](Options& o, const std::string& v, std::string& error) {
         int32_t n = 0;
         // A count of 0 is refused, because `top` at 0 means all rows and CheckStep reads it as
         // "--top was not given".
         if (!PositiveCount(v, INT32_MAX, n)) {
             error = "option --top needs a number of rows of at least 1, not '" + v + "'";
             return false;
         }
         o.top = static_cast<uint64_t>(n);
         return true;
     }},
    {"job", 0, "JOB", kForSteps, "the job the step is part of: dedup or count",
     [](Options& o, const std::string& v, std::string& error) {
         // CheckStep and OptionBits compare the job with these exact words, so a new job has to be
         // added there as well.
         if (v != "dedup" && v != "count") {
             error = "unknown job '" + v + "' (dedup or count)";
             return false;
         }
         o.job = v;
         return true;
     }},
    {"work", 0, "DIR", kForSteps | kForPlan, "the run's work folder, which every step sees",
     [](Options& o, const std::string& v, std::string& error) {
         if (v.empty()) {
             error = "option --work needs a folder";
             return false;
         }
         o.work = v;
         return true;
     }},
    {"maps", 0, "N", kForSteps | kForPlan, "how many maps the run has",
     [](Options& o, const std::string& v, std::string& error) {
         int32_t n = 0;
         // The limit is a constant shared with the spread steps, and the message below is built
         // from the same constant, so both follow when it changes.
         if (!PositiveCount(v, static_cast<int32_t>(kMaxSpreadMaps), n)) {
             error = "option --maps needs a number of maps from 1 to " +
                     std::to_string(kMaxSpreadMaps) + ", not '" + v + "'";
             return false;
         }
         o.maps = static_cast<uint32_t>(n);
         return true;
     }},
    {"pieces", 0, "R", kForSteps | kForPlan, "how many pieces the run has, a power of two",
     [](Options& o, const std::string& v, std::string& error) {
         int32_t n = 0;
         // A power of two has a single bit set, so n & (n - 1) clears it to 0: 8 & 7 is 0, but 6 &
         // 5 is 4. Zero would pass this test too; PositiveCount has already turned it away.
         if (!PositiveCount(v, static_cast<int32_t>(kMaxSpreadPieces), n) || (n & (n - 1)) != 0) {
             error = "option --pieces needs a power of two from 1 to " +
                     std::to_string(kMaxSpreadPieces) + ", not '" + v + "'";
             return false;
         }
         o.pieces = static_cast<uint32_t>(n);
         return true;
     }},
    {"text", 0, "WHERE", kForSteps | kForPlan,
     "where the reduces read the lines: parts (copied into the maps' files, the "
     "default) or sources",
     [](Options& o, const std::string& v, std::string& error) {
         if (v != "parts" && v != "sources") {
             error = "option --text needs parts or sources, not '" + v + "'";
             return false;
         }
         o.textInSources = v == "sources";
         // Set for either value, so that --text=parts can be told from no --text at all, which
         // leaves `textInSources` false as well.
         o.textGiven = true;
         return true;
     }},
    {"index", 0, "I", kForMap | kForReduce | kForPlace, "which map or piece this step is, from 0",
     [](Options& o, const std::string& v, std::string& error) {
         int32_t n = 0;
         // ParseLines refuses empty text, so v[0] exists by the time it is read. The sign test
         // turns away what ParseLines accepts and the range test lets through, such as "+3" and
         // "-0".
         if (!ParseLines(v, n) || n < 0 || v[0] == '+' || v[0] == '-') {
             error = "option --index needs a number from 0, not '" + v + "'";
             return false;
         }
         // Zero is a real index here, so "not given" is the -1 that `index` starts with, and
         // CheckStep looks for a negative number.
         o.index = n;
         return true;
     }},
    {"report", 0, "FILE", kForSteps,
     "write what the step did to FILE ('-': standard\n"
     "output) as one JSON object: its summary and\n"
     "warnings, or its failure",
     [](Options& o, const std::string& v, std::string& error) {
         if (v.empty()) {
             error = "option --report needs a file name";
             return false;
         }
         o.report = v;
         return true;
     }},
    {"local", 0, "N", kForPlan,
     "plan for a cluster of N workers on this machine,\n"
     "one task each (the default: one a core)",
     [](Options& o, const std::string& v, std::string& error) {
         int32_t n = 0;
         // Zero is refused because 0 in `local` means that no number was given.
         if (!PositiveCount(v, 1024, n)) {
             error = "option --local needs a number of workers from 1 to 1024, not '" + v + "'";
             return false;
         }
         o.local = static_cast<uint32_t>(n);
         return true;
     }},
    {"workers", 0, "N", kForPlan, "plan for a cluster that runs N tasks at once",
     [](Options& o, const std::string& v, std::string& error) {
         int32_t n = 0;
         if (!PositiveCount(v, static_cast<int32_t>(kMaxSpreadMaps), n)) {
             error = "option --workers needs a number of tasks from 1 to " +
                     std::to_string(kMaxSpreadMaps) + ", not '" + v + "'";
             return false;
         }
         o.workers = static_cast<uint32_t>(n);
         return true;
     }},
    {"worker-memory", 0, "SIZE", kForPlan,
     "the memory each of those tasks may take\n"
     "(default: this machine's)",
     [](Options& o, const std::string& v, std::string& error) {
         if (!ParseSize(v, o.workerMemory)) {
             error = "option --worker-memory needs a size such as 512M or 4G, not '" + v + "'";
             return false;
         }
         return true;
     }},
    {"lines", 'l', "N", kForSplit, kLinesHelp.c_str(),
     [](Options& o, const std::string& v, std::string& error) {
         int32_t n = 0;
         // Text that is no number and a number out of range get different messages, which is why
         // PositiveCount is not used: "ten" fails here, "0" at the next test.
         if (!ParseLines(v, n)) {
             error = "invalid number of lines '" + v + "'";
             return false;
         }
         // One file per line is never what a typo meant.
         if (n < 1) {
             error = "the number of lines must be at least 1, not '" + v + "'";
             return false;
         }
         o.lines = n;
         return true;
     }},
    {"lf", 0, nullptr, kForAll,
     "LF lists: a line ends at LF (a CR before it is dropped), and output lines "
     "end in LF (the default for a source more of whose line ends are LF alone "
     "than CR LF)",
     [](Options& o, const std::string&, std::string& error) {
         // The flag is set before the test, so whichever of --lf and --crlf comes second finds the
         // other one. The result is taken from `error`, which therefore has to be empty when the
         // parse begins.
         o.lf = true;
         if (o.crlf)
             error = "--lf and --crlf exclude each other";
         return error.empty();
     }},
    {"crlf", 0, nullptr, kForAll,
     "CR LF lists, even where a source looks like an LF list: only CR ends a "
     "line, output lines end in CR LF",
     [](Options& o, const std::string&, std::string& error) {
         o.crlf = true;
         if (o.lf)
             error = "--lf and --crlf exclude each other";
         return error.empty();
     }},
    {"encoding", 0, "NAME", kForAll,
     "the encoding of sources without a byte-order mark and of the output: "
     "utf-8 (bytes kept as they are, no byte-order mark) or windows-1252; by "
     "default utf-8 for LF lists, windows-1252 for CR LF lists, but dedup, "
     "subtract, common and count key a CR LF list as UTF-8 where its first MiB "
     "is UTF-8 with characters beyond ASCII",
     [](Options& o, const std::string& v, std::string& error) {
         std::string name;
         // Only the ASCII letters are lowered, without regard to the locale, so "UTF-8" and
         // "Windows-1252" match; the message below shows the name as it was typed.
         for (char ch : v)
             name += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
         if (name == "utf-8" || name == "utf8")
             o.encoding = TTextEncoding::kUtf8;
         else if (name == "windows-1252" || name == "cp1252")
             o.encoding = TTextEncoding::kWindows1252;
         else {
             error = "unknown encoding '" + v + "' (utf-8 or windows-1252)";
             return false;
         }
         return true;
     }},
    {"quiet", 'q', nullptr, kForAll, "print nothing but errors and warnings",
     [](Options& o, const std::string&, std::string&) {
         o.quiet = true;
         return true;
     }},
    {"progress", 0, nullptr, kForAll,
     "show phases and progress even when standard error is not a terminal",
     [](Options& o, const std::string&, std::string&) {
         o.progress = true;
         return true;
     }},
    {"help", 'h', nullptr, kForAll, "show this help and exit",
     [](Options& o, const std::string&, std::string&) {
         // Replaces the command itself. ReadOptions looks at the command after each option and
         // stops there, so what follows --help on the line is not checked.
         o.command = Command::Help;
         return true;
     }},
};

// getopt_long's value for a row: its letter, or past every byte.
int ValueOf(size_t row) {
    // A letter is below 256, so adding 256 to the row number keeps the two kinds apart: --output
    // comes back as 'o', and --domains, in row 1, as 257. The result cannot be mistaken for
    // getopt's '?', ':' or -1 either.
    return kOptions[row].letter != 0 ? kOptions[row].letter : 256 + static_cast<int>(row);
}

// The way back from ValueOf, by trying each row; null when no row has the value. It also serves
// for optopt, which holds the same kind of value when an option lacks its argument.
const OptionDef* RowOf(int value) {
    for (size_t i = 0; i < std::size(kOptions); ++i)
        if (ValueOf(i) == value)
            return &kOptions[i];
    return nullptr;
}

// An option as messages name it, with its letter if it has one: "--output (-o)", but plain
// "--key".
std::string Shown(const OptionDef& d) {
    return "--" + std::string(d.name) + (d.letter != 0 ? std::string(" (-") + d.letter + ")" : "");
}

// The bit by which the table knows a command. None, Help and Version give 0, which matches no row,
// so no option belongs to them.
unsigned CommandBit(Command c) {
    switch (c) {
    case Command::Dedup:
        return kForDedup;
    case Command::Merge:
        return kForMerge;
    case Command::Split:
        return kForSplit;
    case Command::Subtract:
        return kForSubtract;
    case Command::Common:
        return kForCommon;
    case Command::Count:
        return kForCount;
    case Command::Map:
        return kForMap;
    case Command::Reduce:
        return kForReduce;
    case Command::Place:
        return kForPlace;
    case Command::Finish:
        return kForFinish;
    case Command::Plan:
        return kForPlan;
    default:
        return 0;
    }
}

// The options a command line of `opt`'s command takes: a plan takes its
// job's and its own.
unsigned OptionBits(const Options& opt) {
    // For a plan, opt.job has to be set before this is called, which ReadPlanJob sees to.
    if (opt.command != Command::Plan)
        return CommandBit(opt.command);
    // For "plan count" this is 1024 | 32 = 1056. --top has the count bit and is taken;
    // --keep-order has the dedup and step bits, shares none with 1056, and is as unknown as a
    // typo.
    return kForPlan | (opt.job == "count" ? kForCount : kForDedup);
}

// The last check on the names, made once the operands have been sorted into sources, lists and
// target. `hasDst` is false for commands without a target, whose empty `dst` is right. `error` has
// to be empty on entry, since the result of the first tests is read from it.
bool CheckPaths(const Options& opt, bool hasDst, std::string& error) {
    for (const auto& s : opt.sources)
        if (s.empty())
            error = "the name of a source file is empty";
    for (const auto& s : opt.lists)
        if (s.empty())
            error = "the name of a list file is empty";
    if (hasDst && opt.dst.empty())
        error = "the name of the target file is empty";
    if (!error.empty())
        return false;
    // The same name twice is a slip in the command line itself; the same
    // file under another name is refused by the run.
    if (!opt.removed.empty() && opt.removed == opt.dst) {
        error = "--removed needs a file other than the target";
        return false;
    }
    // `skipped` may equal the target or the --removed file, and writing both to one file would
    // lose one of them. As above, the names are compared as text, so "out" and "./out" count as
    // different here.
    if (!opt.skipped.empty() && (opt.skipped == opt.dst || opt.skipped == opt.removed)) {
        error = std::string("--skipped needs a file other than ") +
                (opt.skipped == opt.dst ? "the target" : "the --removed file");
        return false;
    }
    return true;
}

} // namespace

// Tests the mask recorded with the option, not the table, so it works on the given list alone. For
// Help, Version and None it is false whatever the option.
bool OptionTakenBy(const TGivenOption& option, Command c) {
    return (option.commands & CommandBit(c)) != 0;
}

// The characters are checked by hand before the conversion, because strtoll by itself would skip
// leading blanks and stop quietly at the first strange character: " 7" and "7x" are both refused.
// `value` is written on success only.
bool ParseLines(const std::string& text, int32_t& value) {
    if (text.empty())
        return false;
    size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // A sign with nothing after it is no number.
    if (i == text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    // strtoll sets errno when the number is out of range but does not clear it otherwise, so a
    // value left by an earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // Two limits are at work: a number too long for long long is caught by ERANGE, and one such as
    // 2147483648, which converts well, by the comparison with the 32-bit range.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool ParseSize(const std::string& text, uint64_t& bytes) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // Nineteen digits at most reach 9999999999999999999, which fits in 64 bits, so the conversion
    // below cannot overflow and needs no errno. After the digits there may be one character at
    // most: "4GB" is refused.
    if (digits == 0 || digits > 19 || text.size() - digits > 1)
        return false;
    unsigned shift = 0;
    if (digits < text.size()) {
        const std::string units = "KMGT";
        const size_t u = units.find(static_cast<char>(std::toupper(text[digits])));
        if (u == std::string::npos)
            return false;
        // Each unit is 1024 times the one before it, that is ten more bits: K is at 0 and shifts
        // by 10, G is at 2 and shifts by 30, so "4G" becomes 4294967296.
        shift = 10 * static_cast<unsigned>(u + 1);
    }
    const uint64_t v = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
    // Tested before the shift, which would drop the high bits without a sign. With T the shift is
    // 40 and the largest number allowed is 16777215; "16777216T" would be exactly 2 to the 64th
    // and is refused.
    if (v == 0 || v > (UINT64_MAX >> shift))
        return false;
    bytes = v << shift;
    return true;
}

// Joins a fixed head, one wrapped entry for each row of the table and a fixed tail. The entries
// follow the table by themselves, but the usage lines, the rules and the examples are plain text
// that has to be changed by hand along with the code.
std::string UsageText() {
    std::string text =
        "Usage:\n"
        "  tessily-cli dedup [OPTION]... SRC DST\n"
        "  tessily-cli dedup [OPTION]... -o DST SRC...\n"
        "                 write the distinct URLs of SRC to DST; several SRC lists\n"
        "                 are taken as if merged in the order given\n"
        "  tessily-cli merge [OPTION]... -o DST SRC...\n"
        "                 write the SRC lists one after another to DST\n"
        "  tessily-cli split [OPTION]... SRC\n"
        "                 cut SRC into numbered parts SRC_split_1, SRC_split_2, ...\n"
        "  tessily-cli subtract [OPTION]... SRC DST LIST...\n"
        "  tessily-cli subtract [OPTION]... -o DST SRC LIST...\n"
        "                 write the lines of SRC whose key is in none of the LISTs\n"
        "  tessily-cli common [OPTION]... SRC DST LIST...\n"
        "  tessily-cli common [OPTION]... -o DST SRC LIST...\n"
        "                 write the lines of SRC whose key is in some LIST\n"
        "  tessily-cli count [OPTION]... SRC... [-o DST]\n"
        "                 write COUNT<TAB>KEY for each key of the SRC lists together,\n"
        "                 the most frequent first (standard output unless -o)\n"
        "  tessily-cli map [OPTION]... --index=I SRC...\n"
        "  tessily-cli reduce [OPTION]... --index=I\n"
        "  tessily-cli place [OPTION]... --index=I -o DST SRC...\n"
        "  tessily-cli finish [OPTION]... -o DST SRC...\n"
        "                 the steps of a dedup or count spread over many processes,\n"
        "                 each given --job, --work, --maps and --pieces: map I cuts\n"
        "                 its share of the SRC lists into pieces by key hash, reduce I\n"
        "                 takes piece I of every map, place I writes its share of DST\n"
        "                 in place, finish checks the run and puts DST in place\n"
        "  tessily-cli plan dedup [OPTION]... SRC... DST\n"
        "  tessily-cli plan dedup [OPTION]... -o DST SRC...\n"
        "  tessily-cli plan count [OPTION]... SRC... [-o DST]\n"
        "                 check a dedup or count to be spread over a cluster, its\n"
        "                 options and files, before any step runs, and print its plan\n"
        "                 as JSON: maps, pieces and (with --work) each step's arguments\n"
        "  tessily-cli --help | --version\n"
        "\n"
        "Options:\n";
    // Every line within 80 columns: the help of an option is wrapped at
    // word boundaries beside the option, the commands that take it first.
    constexpr size_t kColumn = 22, kWidth = 80;
    for (const OptionDef& d : kOptions) {
        // Four blanks take the place of "-o, " when there is no letter, so that the long names
        // line up.
        std::string left = std::string("  ") + (d.letter != 0 ? std::string("-") + d.letter + ", "
                                                              : std::string("    "));
        left.append("--").append(d.name);
        if (d.arg != nullptr)
            left.append("=").append(d.arg);
        std::string help = d.help;
        // The commands are named only where an option does not belong to them all. The prefix
        // becomes part of the help text and is wrapped along with it.
        if (d.commands != kForAll) {
            std::string which;
            for (auto [bit, name] :
                 {std::pair{kForDedup, "dedup"}, std::pair{kForMerge, "merge"},
                  std::pair{kForSplit, "split"}, std::pair{kForSubtract, "subtract"},
                  std::pair{kForCommon, "common"}, std::pair{kForCount, "count"},
                  std::pair{kForMap, "map"}, std::pair{kForReduce, "reduce"},
                  std::pair{kForPlace, "place"}, std::pair{kForFinish, "finish"},
                  std::pair{kForPlan, "plan"}})
                if ((d.commands & bit) != 0)
                    which += (which.empty() ? "" : ", ") + std::string(name);
            help = which + ": " + help;
        }
        // At least two blanks must remain before the help. "  -o, --output=FILE" has 19 characters
        // and stays beside its help; "      --worker-memory=SIZE" has 26, so it gets a line of its
        // own and the help starts below it.
        if (left.size() + 2 > kColumn) {
            text += left + "\n";
            left.clear();
        }
        // Pads the left part to the full column, or makes an all-blank one when the name was
        // already written.
        left.resize(kColumn, ' ');
        std::string row = left;
        for (size_t from = 0; from < help.size();) {
            size_t end = help.find(' ', from);
            if (end == std::string::npos)
                end = help.size();
            const std::string word = help.substr(from, end - from);
            // A row no longer than the column holds no word yet, so it is not broken there: a word
            // too wide for the line is written as it is instead of leaving an empty row before it.
            // The extra 1 is the blank between words.
            if (row.size() > kColumn && row.size() + 1 + word.size() > kWidth) {
                text += row + "\n";
                row.assign(kColumn, ' ');
            }
            row += (row.size() > kColumn ? " " : "") + word;
            // Steps over the blank. After the last word this lies past the end of the text, which
            // ends the loop.
            from = end + 1;
        }
        text += row + "\n";
    }
    text += "\n"
            "A source '-' is standard input, copied first to a temporary file (in $TMPDIR,\n"
            "else /tmp) that is removed afterwards; a target '-' is standard output.\n"
            "Messages, the summary and the progress display go to standard error.\n"
            "Output is Windows-1252 text (unless --encoding says otherwise) with CR LF\n"
            "line ends (LF for LF lists). A target is replaced only once it is complete.\n"
            "subtract and common write, in the order of SRC, the first line of each key\n"
            "they keep under the line key, and every distinct line they keep under the\n"
            "other keys. With the host and site keys, a line that is a host name with\n"
            "no scheme (example.com, www.example.com/page) stands for that host, in SRC\n"
            "and the LISTs alike. In a LIST, blank lines and # comments stand for\n"
            "nothing; with the host and site keys it may hold hosts-file lines\n"
            "(0.0.0.0 example.com), domain rules (||example.com^), wildcards\n"
            "(*.example.com) and dnsmasq lines (address=/example.com/0.0.0.0), a rule\n"
            "or wildcard covering the hosts below it too; the lines that block no host\n"
            "are skipped and said (--skipped=FILE lists them).\n"
            "count shows the first line of each key for the line key, and the origin,\n"
            "the host or the site as the key writes it; keys of equal count come in\n"
            "byte order, and blank lines are counted under no key.\n"
            "Examples:\n"
            "  tessily-cli subtract --key=site urls.txt allowed.txt blocklist.txt\n"
            "  tessily-cli subtract --lf --normalize found.txt new.txt crawled.txt\n"
            "  tessily-cli count --key=site --top=20 urls.txt\n"
            "Use -- before a path that begins with a dash.\n"
            "Exit status: 0 success, 1 the run failed or was refused, 2 usage error.\n";
    return text;
}

namespace {

// The first word: a command, or help or the version, which end the parse.
bool ReadCommand(const std::vector<std::string>& args, Options& opt, std::string& error) {
    if (args.empty()) {
        error = "no command given";
        return false;
    }
    const std::string& cmd = args[0];
    // Whatever follows is ignored, so help is shown even with a broken command line behind it.
    // --version, in contrast, refuses a second word.
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        opt.command = Command::Help;
        return true;
    }
    if (cmd == "--version") {
        if (args.size() > 1) {
            error = "extra operand '" + args[1] + "' after --version";
            return false;
        }
        opt.command = Command::Version;
        return true;
    }
    if (cmd == "dedup")
        opt.command = Command::Dedup;
    else if (cmd == "merge")
        opt.command = Command::Merge;
    else if (cmd == "split")
        opt.command = Command::Split;
    else if (cmd == "subtract")
        opt.command = Command::Subtract;
    else if (cmd == "common")
        opt.command = Command::Common;
    else if (cmd == "count")
        opt.command = Command::Count;
    else if (cmd == "map")
        opt.command = Command::Map;
    else if (cmd == "reduce")
        opt.command = Command::Reduce;
    else if (cmd == "place")
        opt.command = Command::Place;
    else if (cmd == "finish")
        opt.command = Command::Finish;
    else if (cmd == "plan")
        opt.command = Command::Plan;
    else {
        error = "unknown command '" + cmd + "'";
        return false;
    }
    return true;
}

// The job a plan is for, the word after "plan".
// How many words option `word` of a plan's command line takes, as getopt
// would read it with the options any plan takes: 2 when its value is the
// next word, else 1 (an option it does not know is left for the parse to
// refuse).
size_t PlanOptionWords(const std::string& word) {
    // The job is not known yet, since finding it is what this count is for, so the options of both
    // jobs are allowed along with the plan's own. An option of the wrong job is skipped properly
    // here and refused later by ReadOptions.
    const unsigned bits = kForPlan | kForDedup | kForCount;
    if (word.rfind("--", 0) == 0) {
        // With "=" the value is in the same word, so "--key=site" takes one word and "--key site"
        // two.
        if (word.find('=') != std::string::npos)
            return 1;
        const std::string_view name = std::string_view(word).substr(2);
        const OptionDef* match = nullptr;
        int matches = 0;
        for (const OptionDef& d : kOptions) {
            // getopt_long accepts a long name cut short as long as it stays unique, so the typed
            // name is compared with the beginning of each row's. "--rem" is read as --removed and
            // takes two words.
            if ((d.commands & bits) == 0 || std::string_view(d.name).substr(0, name.size()) != name)
                continue;
            match = &d;
            ++matches;
            // A full name wins over longer ones that begin with it: "--work" is also the start of
            // --workers and --worker-memory, and without this it would count as ambiguous.
            if (name == d.name) {
                matches = 1;
                break;
            }
        }
        // With no match or several, one word is skipped and ReadOptions reports the mistake.
        // `match` is read only when there was exactly one, so it is not null here.
        return matches == 1 && match->arg != nullptr ? 2 : 1;
    }
    // Short options together: the first that takes a value takes the rest
    // of the word, or the next word.
    for (size_t i = 1; i < word.size(); ++i)
        for (const OptionDef& d : kOptions)
            if (d.letter == word[i] && (d.commands & bits) != 0 && d.arg != nullptr)
                return i + 1 == word.size() ? 2 : 1;
    return 1;
}

// The job a plan is for: its first word that is no option nor an option's
// value. `words` is then the job followed by every other word, in order.
bool ReadPlanJob(const std::vector<std::string>& args, Options& opt,
                 std::vector<std::string>& words, std::string& error) {
    // Starts behind "plan" and steps over options together with their values. In "plan --key site
    // dedup a b" the word "--key" takes two words, so the walk stops at "dedup" and does not take
    // "site" for the job. A lone "-" is an operand and stops it too.
    size_t at = 1;
    while (at < args.size() && args[at].size() > 1 && args[at][0] == '-' && args[at] != "--") {
        // Seen here only when it stands before the job. Further on it is left to ReadOptions,
        // which stops at it in the same way.
        if (args[at] == "--help" || args[at] == "-h") {
            opt.command = Command::Help;
            return true;
        }
        // This may step past the end when the last option lacks its value. The loop and the test
        // for a missing job both compare with the size before they read a word.
        at += PlanOptionWords(args[at]);
    }
    // After "--" every word is an operand, the job first.
    const size_t job = at < args.size() && args[at] == "--" ? at + 1 : at;
    if (job >= args.size()) {
        error = "no job given: dedup or count";
        return false;
    }
    if (args[job] != "dedup" && args[job] != "count") {
        error = "unknown job '" + args[job] + "' (dedup or count)";
        return false;
    }
    // Has to be set before ReadOptions runs, because OptionBits chooses the options that getopt
    // will know by the job.
    opt.job = args[job];
    // The job takes the place of the command, where ReadOptions expects it and names it in
    // messages. "plan --top 20 count a" becomes "count --top 20 a"; a "--" before the job stays
    // among the other words and still ends the options.
    words.assign(1, opt.job);
    for (size_t i = 1; i < args.size(); ++i)
        if (i != job)
            words.push_back(args[i]);
    return true;
}

// getopt_long's tables for the options of the commands in `bit`.
struct GetoptTables {
    // The names in these entries point at the table's own string literals, so they stay valid when
    // the struct is returned or moved.
    std::vector<option> longs;
    std::string shorts = ":"; // a missing value comes back as ':'
};

// Leaves out each row that shares no bit with `bit`, in both tables alike. For dedup the short
// form comes out as ":o:qh", for split as ":l:qh".
GetoptTables TablesFor(unsigned bit) {
    GetoptTables t;
    for (size_t i = 0; i < std::size(kOptions); ++i) {
        const OptionDef& d = kOptions[i];
        if ((d.commands & bit) == 0)
            continue;
        // The null pointer makes getopt_long return the value from ValueOf instead of storing it
        // somewhere, so long and short options arrive by the same way and RowOf serves both.
        t.longs.push_back(option{d.name, d.arg != nullptr ? required_argument : no_argument,
                                 nullptr, ValueOf(i)});
        if (d.letter != 0)
            t.shorts += std::string(1, d.letter) + (d.arg != nullptr ? ":" : "");
    }
    // getopt_long finds the end of the table by this row of zeros, not by a length.
    t.longs.push_back(option{nullptr, 0, nullptr, 0});
    return t;
}

// The words after the command: each option applied to `opt` in turn, the
// operands into opt.sources; `haveDst` says whether -o was among them.
// Stops early, and true, at --help.
bool ReadOptions(const std::vector<std::string>& args, Options& opt, bool& haveDst,
                 std::string& error) {
    const std::string& cmd = args[0];
    // Only this command's options are known to getopt, so another
    // command's option is as unknown as a typo.
    const GetoptTables tables = TablesFor(OptionBits(opt));

    // getopt works on an array of pointers to writable characters and reorders it, so it gets a
    // copy and `args` stays as it was. The strings must not be changed or moved once their
    // addresses have been taken below.
    std::vector<std::string> store(args);
    store[0] = "tessily-cli " + cmd;
    std::vector<char*> argv;
    for (auto& a : store)
        argv.push_back(a.data());
    // An argument vector ends in a null pointer, which argc does not count.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(store.size());

    // Keeps getopt from printing messages of its own; the errors are worded below.
    opterr = 0;
    optind = 0; // glibc: start over, whatever an earlier parse left
    for (;;) {
        int longIndex = -1;
        const int c =
            getopt_long(argc, argv.data(), tables.shorts.c_str(), tables.longs.data(), &longIndex);
        if (c == -1)
            break;
        if (c == '?') {
            // For an unknown letter getopt leaves the letter in optopt. For an unknown long name
            // optopt is 0, and the word just read, one before optind, is shown instead.
            const std::string seen = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                 : std::string(argv[optind - 1]);
            error = "unknown option '" + seen + "' for " + cmd;
            return false;
        }
        if (c == ':') {
            // Here optopt holds the value of the option that lacks its argument, long or short, so
            // the row can be found and the message can say what kind of value it wants. A row
            // reached this way has an `arg`, as switches cannot lack one.
            const OptionDef* d = RowOf(optopt);
            error = "option " + (d != nullptr ? Shown(*d) : std::string(argv[optind - 1])) +
                    " needs a value" + (d != nullptr ? std::string(" (") + d->arg + ")" : "");
            return false;
        }
        const OptionDef* d = RowOf(c);
        if (d == nullptr) {
            error = "unknown option for " + cmd;
            return false;
        }
        // The row words its own error. The option is recorded below only after it has been
        // accepted, so `given` holds no refused values.
        if (!d->apply(opt, optarg != nullptr ? optarg : "", error))
            return false;
        // The values follow the order of the fields in TGivenOption. The long name is stored even
        // when the letter was typed: "-o out.txt" is recorded as "output", "out.txt", with a
        // value, as a path, and with the commands of its row.
        opt.given.push_back({d->name, optarg != nullptr ? optarg : "", d->arg != nullptr,
                             d->arg != nullptr && (std::string_view(d->arg) == "FILE" ||
                                                   std::string_view(d->arg) == "DIR"),
                             d->commands});
        if (opt.command == Command::Help)
            return true;
        // Noted apart from `dst`, because an empty target name given with -o must be refused as
        // empty by CheckPaths and not be taken for a missing -o.
        if (d->letter == 'o')
            haveDst = true;
    }
    // By now getopt has moved the operands behind the options, keeping their order, and optind is
    // the first of them. They are read from argv, which was reordered, and not from `store`, which
    // was not. The checks for each command later take the target and the lists out of the sources.
    for (int i = optind; i < argc; ++i)
        opt.sources.push_back(argv[i]);
    return true;
}

// Options that do not go together, whatever the command.
bool CheckKey(const Options& opt, std::string& error) {
    // The other keys read the host alone: the options would be ignored.
    if ((opt.key.normalize || opt.key.ignorefragment) && opt.key.kind != TKeyKind::kLine) {
        // When both switches were given, --normalize is the one named. The --domains key is named
        // by its option, as it is not chosen with --key.
        error = std::string(opt.key.normalize ? "--normalize" : "--ignore-fragment") +
                " goes with the line key only, not with " +
                (opt.key.kind == TKeyKind::kDomain ? "--domains" : KeyKindName(opt.key.kind));
        return false;
    }
    return true;
}

// What each command needs of its operands.
bool CheckSubtractOrCommon(Options& opt, const std::string& cmd, bool haveDst, std::string& error) {
    // SRC DST LIST..., or -o DST SRC LIST... as dedup and count take it.
    const size_t first = haveDst ? 1 : 2;
    // `first` is where the lists begin. "subtract a out b" has its lists from position 2 and needs
    // three operands; with "-o out" they begin at 1 and two operands are enough.
    if (opt.sources.size() < first + 1) {
        error = haveDst ? cmd + " -o TARGET needs a source and at least one list"
                        : cmd + " needs a source, a target and at least one list";
        return false;
    }
    if (!haveDst)
        opt.dst = opt.sources[1];
    // The order matters: the target and the lists are copied out before the sources are cut down
    // to the first one, which would otherwise lose them.
    opt.lists.assign(opt.sources.begin() + static_cast<std::ptrdiff_t>(first), opt.sources.end());
    opt.sources.resize(1);
    return CheckPaths(opt, true, error);
}

bool CheckCount(Options& opt, bool haveDst, std::string& error) {
    if (opt.sources.empty()) {
        error = "count needs at least one source file";
        return false;
    }
    // Without -o no operand is taken as the target: "count a b" counts both files together and
    // writes to standard output.
    if (!haveDst)
        opt.dst = "-";
    return CheckPaths(opt, true, error);
}

bool CheckDedup(Options& opt, bool haveDst, std::string& error) {
    if (!haveDst) {
        // A spread run takes several sources before its target.
        const bool several = opt.command == Command::Plan;
        // Plain dedup without -o takes exactly two operands, so "dedup a b c" is refused instead
        // of writing over c. A plan accepts it and takes the last one as the target.
        if (several ? opt.sources.size() < 2 : opt.sources.size() != 2) {
            error = several                  ? "dedup needs its sources and a target"
                    : opt.sources.size() < 2 ? "dedup needs a source and a target file"
                                             : "dedup takes one source and one target, or -o "
                                               "TARGET SRC... for several sources";
            return false;
        }
        // The last operand is the target. It is copied before it is removed, and what remains are
        // the sources in the order given.
        opt.dst = opt.sources.back();
        opt.sources.pop_back();
    } else if (opt.sources.empty()) {
        error = "dedup -o TARGET needs at least one source file";
        return false;
    }
    return CheckPaths(opt, true, error);
}

// The steps of a spread run: every one of them names the run, and the map,
// reduce and place which share of it they are. The sources are read by name on
// whichever machine a step runs.
bool CheckStep(const Options& opt, const std::string& cmd, bool haveDst, std::string& error) {
    // Empty and 0 can stand for "not given" here because the rows of these options refuse such
    // values.
    if (opt.job.empty() || opt.work.empty() || opt.maps == 0 || opt.pieces == 0) {
        error = cmd + " needs --job, --work, --maps and --pieces";
        return false;
    }
    // Finish works on the whole run and does not take --index, so its index stays at -1 and is
    // left out of this test and the next.
    if (opt.command != Command::Finish && opt.index < 0) {
        error = cmd + " needs --index";
        return false;
    }
    // A map is counted among the maps, a reduce or place among the pieces. With --maps=3 and
    // --pieces=8, map takes an index from 0 to 2, and reduce and place one from 0 to 7.
    const uint32_t of = opt.command == Command::Map ? opt.maps : opt.pieces;
    const bool writes = opt.command == Command::Place || opt.command == Command::Finish;
    if (opt.command != Command::Finish && opt.index >= static_cast<int64_t>(of)) {
        error = "--index=" + std::to_string(opt.index) + " is past the run's " +
                std::to_string(of) + (opt.command == Command::Map ? " maps" : " pieces");
        return false;
    }
    // The table cannot refuse this by itself: the steps take the options of both jobs, and which
    // job it is comes from an option too. Hence this and the next two tests.
    if (opt.job == "count" && opt.keepOrder) {
        error = "--keep-order goes with the dedup job only";
        return false;
    }
    if (opt.job == "dedup" && opt.top != 0) {
        error = "--top goes with the count job only";
        return false;
    }
    if (opt.job == "count" && !opt.removed.empty()) {
        error = "--removed goes with the dedup job only";
        return false;
    }
    if (writes && !opt.removed.empty() && opt.removed == opt.dst) {
        error = "--removed needs a file other than the target";
        return false;
    }
    // Together with the next test this makes the sources of a reduce an exact match to --text:
    // they must be there with --text=sources and must be absent without it. The other steps need
    // them in either case.
    if (opt.command == Command::Reduce && !opt.textInSources && !opt.sources.empty()) {
        error = "reduce reads the run's work folder only, not '" + opt.sources[0] +
                "' (unless --text=sources)";
        return false;
    }
    if ((opt.command != Command::Reduce || opt.textInSources) && opt.sources.empty()) {
        error = cmd + " needs the run's source files";
        return false;
    }
    if (writes && !haveDst) {
        error = cmd + " needs -o TARGET";
        return false;
    }
    // The JSON report would be mixed with the output lines on the same stream. The target is
    // compared under the various names of standard output, since /dev/stdout would lead to the
    // same place as "-".
    if (writes && opt.report == "-" && IsStandardOutputName(opt.dst)) {
        error = "--report and the target cannot both be standard output";
        return false;
    }
    for (const std::string& s : opt.sources)
        if (s == "-") {
            error = cmd + " reads its sources by name on any machine, so it cannot read "
                          "standard input";
            return false;
        }
    // Map and reduce take no -o, so their empty target must not be reported; `writes` tells
    // CheckPaths which case it is.
    return CheckPaths(opt, writes, error);
}

bool CheckMerge(const Options& opt, bool haveDst, std::string& error) {
    // Every operand is a source for merge, so the target has to come from -o, and a single source
    // is enough.
    if (!haveDst || opt.sources.empty()) {
        error = "merge needs -o TARGET and at least one source file";
        return false;
    }
    return CheckPaths(opt, true, error);
}

bool CheckSplit(const Options& opt, std::string& error) {
    if (opt.sources.size() != 1) {
        error = "split needs exactly one source file";
        return false;
    }
    if (opt.sources[0] == "-") {
        error = "split names its parts after its source, so it cannot read standard input";
        return false;
    }
    // Split makes its output names from the source, so there is no target name to check.
    return CheckPaths(opt, false, error);
}

} // namespace

// Works in a fixed order: the command, for a plan its job, then the options, then the rules
// between options, and last the operands. Each step relies on the one before it, since the command
// and the job decide which options exist. On failure `opt` may be partly filled and is not to be
// used; `error` is not cleared here, so the caller passes it in empty.
bool Parse(const std::vector<std::string>& args, Options& opt, std::string& error) {
    // Starts from the defaults, so nothing from an earlier parse into the same object is left
    // over; operands and given options are appended, not replaced.
    opt = Options{};
    if (!ReadCommand(args, opt, error))
        return false;
    if (opt.command == Command::Help || opt.command == Command::Version)
        return true;
    // A plan's options are named for its job, wherever it stands.
    std::vector<std::string> words = args;
    // For other commands `words` stays equal to `args`. For a plan it comes back with the job in
    // front and "plan" left out.
    if (opt.command == Command::Plan && !ReadPlanJob(args, opt, words, error))
        return false;
    if (opt.command == Command::Help) // plan --help
        return true;
    bool haveDst = false;
    if (!ReadOptions(words, opt, haveDst, error))
        return false;
    // Returns before the checks below, so "dedup --help" is not refused for its missing files.
    if (opt.command == Command::Help) // --help among the options
        return true;
    if (!CheckKey(opt, error))
        return false;
    switch (opt.command) {
    case Command::Subtract:
    case Command::Common:
        return CheckSubtractOrCommon(opt, args[0], haveDst, error);
    case Command::Count:
        return CheckCount(opt, haveDst, error);
    case Command::Dedup:
        return CheckDedup(opt, haveDst, error);
    case Command::Plan:
        // The operands of a plan follow the rules of its job. CheckPlan runs after them and only
        // if they pass, when the sources and the target are already in their places.
        return (opt.job == "count" ? CheckCount(opt, haveDst, error)
                                   : CheckDedup(opt, haveDst, error)) &&
               CheckPlan(opt, error);
    case Command::Merge:
        return CheckMerge(opt, haveDst, error);
    case Command::Split:
        return CheckSplit(opt, error);
    case Command::Map:
    case Command::Reduce:
    case Command::Place:
    case Command::Finish:
        return CheckStep(opt, args[0], haveDst, error);
    default:
        return true;
    }
}

} // namespace tessily::cli
