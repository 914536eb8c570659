#include "cli.h"

#include "linemap.h"
#include "merge.h"
#include "outputfile.h"
#include "remdup.h"
#include "split.h"
#include "tessily_version.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace tessily::cli {

namespace {

const char kUsageText[] =
    "Usage:\n"
    "  tessily-cli dedup [--domains] SRC DST   write SRC's distinct URLs to DST\n"
    "                                          (--domains: one URL per domain)\n"
    "  tessily-cli merge -o DST SRC...         concatenate the SRC lists into DST\n"
    "  tessily-cli split [-l LINES] SRC        cut SRC into SRC_split_N parts of at\n"
    "                                          most LINES lines (default 500000;\n"
    "                                          0 or less: one line per part)\n"
    "  tessily-cli --help | --version\n"
    "\n"
    "  --threads N     cores a dedup uses (default: every core)\n"
    "  --memory SIZE   memory a dedup may hold, e.g. 512M or 4G (K, M, G, T);\n"
    "                  a larger list goes through temporary files (default: a\n"
    "                  quarter of the physical memory)\n"
    "  --temp-dir DIR  folder of a dedup's temporary files (default: $TMPDIR,\n"
    "                  or /tmp)\n"
    "\n"
    "Output is Windows-1252 text with CR LF line ends. A target is replaced only\n"
    "once it is complete. Use -- before a path that begins with a dash.\n"
    "Exit status: 0 success, 1 the run failed or was refused, 2 usage error.\n";

// The run's failure (exit 1) or its success, with anything the user should
// know about the output either way.
int Finish(const TThread& worker, std::ostream& err) {
    const std::string warning = worker.WarnMessage();
    int status = kOk;
    if (worker.Failed()) {
        std::string msg = worker.FailMessage();
        err << (msg.empty() ? std::string("The run failed") : msg) << '\n';
        status = kFailed;
    }
    if (!warning.empty())
        err << "tessily-cli: warning: " << warning << '\n';
    return status;
}

} // namespace

bool ParseLines(const std::string& text, int32_t& value) {
    if (text.empty())
        return false;
    size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9')
            return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

bool ParseSize(const std::string& text, uint64_t& bytes) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 19 || text.size() - digits > 1)
        return false;
    unsigned shift = 0;
    if (digits < text.size()) {
        const std::string units = "KMGT";
        const size_t u = units.find(static_cast<char>(std::toupper(text[digits])));
        if (u == std::string::npos)
            return false;
        shift = 10 * static_cast<unsigned>(u + 1);
    }
    const uint64_t v = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
    if (v == 0 || v > (UINT64_MAX >> shift))
        return false;
    bytes = v << shift;
    return true;
}

bool Parse(const std::vector<std::string>& args, Options& opt, std::string& error) {
    opt = Options{};
    if (args.empty()) {
        error = "no command given";
        return false;
    }
    const std::string& cmd = args[0];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        opt.command = Command::Help;
        return true;
    }
    if (cmd == "--version") {
        opt.command = Command::Version;
        return true;
    }
    if (cmd == "dedup")
        opt.command = Command::Dedup;
    else if (cmd == "merge")
        opt.command = Command::Merge;
    else if (cmd == "split")
        opt.command = Command::Split;
    else {
        error = "unknown command '" + cmd + "'";
        return false;
    }

    std::vector<std::string> pos;
    bool haveDst = false;
    bool optionsDone = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsDone || a.empty() || a[0] != '-' || a == "-") {
            pos.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsDone = true;
        } else if (a == "--help" || a == "-h") {
            opt.command = Command::Help;
            return true;
        } else if (a == "--threads" && opt.command == Command::Dedup) {
            int32_t n = 0;
            if (i + 1 >= args.size() || !ParseLines(args[i + 1], n) || n < 1 || n > 1024) {
                error = "option --threads needs a number of threads from 1 to 1024";
                return false;
            }
            ++i;
            opt.threads = static_cast<unsigned>(n);
        } else if (a == "--memory" && opt.command == Command::Dedup) {
            if (i + 1 >= args.size() || !ParseSize(args[i + 1], opt.memory)) {
                error = "option --memory needs a size such as 512M or 4G";
                return false;
            }
            ++i;
        } else if (a == "--temp-dir" && opt.command == Command::Dedup) {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = "option --temp-dir needs a folder";
                return false;
            }
            opt.tempDir = args[++i];
        } else if (a == "--domains" && opt.command == Command::Dedup) {
            opt.domains = true;
        } else if ((a == "-o" || a == "--output") && opt.command == Command::Merge) {
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs a target file";
                return false;
            }
            opt.dst = args[++i];
            haveDst = true;
        } else if ((a == "-l" || a == "--lines") && opt.command == Command::Split) {
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs a number of lines";
                return false;
            }
            if (!ParseLines(args[++i], opt.lines)) {
                error = "invalid number of lines '" + args[i] + "'";
                return false;
            }
        } else {
            error = "unknown option '" + a + "' for " + cmd;
            return false;
        }
    }

    auto emptyPath = [&](const std::string& p) {
        if (p.empty())
            error = "a file name is empty";
        return p.empty();
    };
    switch (opt.command) {
    case Command::Dedup:
        if (pos.size() != 2) {
            error = "dedup needs a source and a target file";
            return false;
        }
        opt.src = pos[0];
        opt.dst = pos[1];
        return !emptyPath(opt.src) && !emptyPath(opt.dst);
    case Command::Merge:
        if (!haveDst || pos.empty()) {
            error = "merge needs -o TARGET and at least one source file";
            return false;
        }
        opt.sources = pos;
        if (emptyPath(opt.dst))
            return false;
        for (const auto& s : opt.sources)
            if (emptyPath(s))
                return false;
        return true;
    case Command::Split:
        if (pos.size() != 1) {
            error = "split needs exactly one source file";
            return false;
        }
        opt.src = pos[0];
        return !emptyPath(opt.src);
    default:
        return true;
    }
}

int Run(const Options& opt, std::ostream& out, std::ostream& err, bool errIsTerminal) {
    switch (opt.command) {
    case Command::Help:
        out << kUsageText;
        return kOk;
    case Command::Version:
        out << "tessily-cli (" TESSILY_PRODUCT_NAME ") " TESSILY_FILE_VERSION "\n"
            << TESSILY_LEGAL_COPYRIGHT "\n";
        return kOk;
    case Command::Dedup: {
        if (DetectEncoding(opt.src) != kEncAnsi) {
            err << "Sorry, this version support only ansi text files!\n";
            return kFailed;
        }
        TWorker<TRemDupThread> worker;
        worker.removeurls = !opt.domains;
        worker.src = opt.src;
        worker.dst = opt.dst;
        worker.threads = opt.threads;
        worker.memoryCap = opt.memory;
        worker.tempDir = opt.tempDir;
        bool live = false;
        worker.onstatus = [&](int32_t code) {
            if (errIsTerminal) {
                // One line rewritten in place while the phases pass.
                err << "\r\033[K" << StatusText(code);
                live = true;
                if (code >= kStatusDone) {
                    err << '\n';
                    live = false;
                }
            } else {
                err << StatusText(code) << '\n';
            }
            err.flush();
        };
        RunToEnd(worker);
        if (live)
            err << '\n';
        return Finish(worker, err);
    }
    case Command::Merge: {
        mergelist = opt.sources;
        TWorker<TMergeThread> worker;
        worker.dst = opt.dst;
        RunToEnd(worker);
        mergelist.clear();
        return Finish(worker, err);
    }
    case Command::Split: {
        TWorker<TSplitThread> worker;
        worker.src = opt.src;
        worker.lines = opt.lines;
        RunToEnd(worker);
        return Finish(worker, err);
    }
    case Command::None:
        break;
    }
    return kUsage;
}

int Main(int argc, char** argv) {
    IgnoreFileSizeSignal();
    RemoveTemporariesOnSignal();
    std::vector<std::string> args(argv + 1, argv + argc);
    Options opt;
    std::string error;
    if (!Parse(args, opt, error)) {
        std::cerr << "tessily-cli: " << error << "\n"
                  << "Try 'tessily-cli --help' for more information.\n";
        return kUsage;
    }
    return Run(opt, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
}

} // namespace tessily::cli
