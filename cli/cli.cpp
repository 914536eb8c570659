#include "cli.h"

#include "algebra/worker.h"
#include "copy/merge.h"
#include "copy/split.h"
#include "dedup/worker.h"
#include "linestore/linemap.h"
#include "report.h"
#include "run/outputfile.h"
#include "stdinput.h"
#include "tessily_version.h"

#include <functional>
#include <iostream>
#include <unistd.h>

namespace tessily::cli {

namespace {

// Every line of `text` said as this program's, with `kind` ("warning: ")
// after the name.
void Say(std::ostream& err, const std::string& text, const char* kind = "") {
    for (size_t from = 0; from < text.size();) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos)
            nl = text.size();
        err << "tessily-cli: " << kind << text.substr(from, nl - from) << '\n';
        from = nl + 1;
    }
}

// The run's failure (exit 1) or its success, with anything the user should
// know about the output either way.
// `shown` puts the names a user gave in place of the ones the run used.
using Shown = std::function<std::string(const std::string&)>;

// `lfOnly`: the LF lists that --crlf read by the line rules.
int Finish(const TThread& worker, std::ostream& err, const Shown& shown,
           const std::vector<std::string>& lfOnly) {
    int status = kOk;
    if (worker.Failed()) {
        const std::string msg = worker.FailMessage();
        Say(err, shown(msg.empty() ? std::string("The run failed") : msg));
        status = kFailed;
    }
    // Characters lost are said even with --quiet: the output differs from
    // the input without any failure to show for it.
    if (const std::string warning = worker.WarnMessage(); !warning.empty())
        Say(err, shown(warning), "warning: ");
    for (const std::string& path : lfOnly)
        Say(err,
            shown("\"" + path +
                  "\" is an LF list, whose LF line ends --crlf read as parts of lines; "
                  "without --crlf it is read as a list"),
            "warning: ");
    return status;
}

TLineEndMode LineEndMode(const Options& opt) {
    return opt.lf ? TLineEndMode::kLf : opt.crlf ? TLineEndMode::kCrLf : TLineEndMode::kAuto;
}

// The summary's word on line ends the sources chose.
std::string LineEndNote(const std::vector<std::string>& lfFound, const Shown& shown) {
    if (lfFound.empty())
        return std::string();
    std::string names;
    for (const std::string& path : lfFound)
        names += (names.empty() ? "\"" : ", \"") + path + "\"";
    return shown("; read as LF lists, as with --lf (" + names + " " +
                 (lfFound.size() == 1 ? "has" : "have") + " LF line ends)");
}

// Runs `worker` to its end with the display kept up to date meanwhile.
void RunShown(TThread& worker, TReporter& report) {
    TRunPace pace;
    pace.pump = [&] { report.Tick(worker.progress); };
    RunToEnd(worker, pace);
    report.EndLine();
}

int RunDedup(const Options& opt, std::ostream& err, TReporter& report, const Shown& shown) {
    for (const std::string& src : opt.sources) {
        const int32_t type = DetectEncoding(src);
        if (type == kEncAnsi || (opt.encoding == TTextEncoding::kUtf8 && type == kEncUtf8))
            continue;
        // The user is told which list it was, and how a UTF-8 one is read.
        err << "tessily-cli: Sorry, this version support only ansi text files!\n";
        Say(err, shown("\"" + src + "\" is " +
                       (type == kEncUtf8 ? "UTF-8 text; --encoding=utf-8 reads it"
                                         : "UTF-16 text, which dedup does not read")));
        return kFailed;
    }
    TWorker<TRemDupThread> worker;
    TDedupOptions& job = worker.options;
    job.key = opt.key;
    job.src = opt.sources[0];
    if (opt.sources.size() > 1)
        job.lists = opt.sources;
    job.dst = opt.dst;
    job.threads = opt.threads;
    job.memoryCap = opt.memory;
    job.tempDir = opt.tempDir;
    job.lineEnds = LineEndMode(opt);
    job.keepOrder = opt.keepOrder;
    job.removed = opt.removed;
    job.encoding = opt.encoding;
    worker.onstatus = [&](int32_t code) {
        // A failure is said by the messages that follow, not by a phase.
        if (code == kStatusFailed)
            report.EndLine();
        else if (code == kStatusDone)
            report.Final(StatusText(code));
        else
            report.Phase(StatusText(code), TReporter::kTasks);
    };
    RunShown(worker, report);
    const TDedupResults& done = worker.Results();
    const int status = Finish(worker, err, shown, done.lfOnly);
    if (status == kOk)
        report.Summary(Count(done.linesRead, "line") + " read, " +
                           std::to_string(done.linesWritten) + " written, " +
                           std::to_string(done.linesRead - done.linesWritten) + " removed",
                       LineEndNote(done.lfFound, shown));
    return status;
}

// The running options every job on keys shares, and its phases shown.
void SetUp(TAlgebraThread& worker, const Options& opt, TReporter& report) {
    worker.options.key = opt.key;
    worker.options.threads = opt.threads;
    worker.options.memoryCap = opt.memory;
    worker.options.tempDir = opt.tempDir;
    worker.options.lineEnds = LineEndMode(opt);
    worker.options.encoding = opt.encoding;
    worker.onstatus = [&report](int32_t code) {
        if (code == kAlgebraFailed)
            report.EndLine();
        else if (code == kAlgebraDone)
            report.Final(AlgebraStatusText(code));
        else
            report.Phase(AlgebraStatusText(code), TReporter::kTasks);
    };
}

int RunSetOp(const Options& opt, std::ostream& err, TReporter& report, const Shown& shown) {
    TWorker<TSetOpThread> worker;
    SetUp(worker, opt, report);
    worker.options.op = opt.command == Command::Subtract ? TSetOp::kSubtract : TSetOp::kCommon;
    worker.options.src = opt.sources[0];
    worker.options.lists = opt.lists;
    worker.options.dst = opt.dst;
    worker.options.removed = opt.removed;
    RunShown(worker, report);
    const int status = Finish(worker, err, shown, worker.Results().lfOnly);
    if (status == kOk)
        report.Summary(
            Count(worker.Results().sourceLines, "line") + " read, " +
                std::to_string(worker.Results().linesWritten) + " written, " +
                std::to_string(worker.Results().sourceLines - worker.Results().linesWritten) +
                " removed",
            LineEndNote(worker.Results().lfFound, shown));
    return status;
}

int RunCount(const Options& opt, std::ostream& err, TReporter& report, const Shown& shown) {
    TWorker<TKeyCountThread> worker;
    SetUp(worker, opt, report);
    worker.options.sources = opt.sources;
    worker.options.dst = opt.dst;
    worker.options.top = opt.top;
    RunShown(worker, report);
    const int status = Finish(worker, err, shown, worker.Results().lfOnly);
    if (status == kOk)
        report.Summary(Count(worker.Results().linesRead, "line") + " read, " +
                           Count(worker.Results().keysCounted, "key") + ", " +
                           Count(worker.Results().linesWritten, "row") + " written",
                       LineEndNote(worker.Results().lfFound, shown));
    return status;
}

int RunMerge(const Options& opt, std::ostream& err, TReporter& report, const Shown& shown) {
    TWorker<TMergeThread> worker;
    worker.options = {.sources = opt.sources,
                      .dst = opt.dst,
                      .lineEnds = LineEndMode(opt),
                      .encoding = opt.encoding};
    report.Phase("Merging...", TReporter::kBytes);
    RunShown(worker, report);
    const int status = Finish(worker, err, shown, worker.Results().lfOnly);
    if (status == kOk)
        report.Summary(Count(worker.Results().sourcesMerged, "source") + ", " +
                           Count(worker.Results().linesWritten, "line") + " written",
                       LineEndNote(worker.Results().lfFound, shown));
    return status;
}

int RunSplit(const Options& opt, std::ostream& err, TReporter& report, const Shown& shown) {
    TWorker<TSplitThread> worker;
    worker.options = {.src = opt.sources[0],
                      .lines = opt.lines,
                      .lineEnds = LineEndMode(opt),
                      .encoding = opt.encoding};
    report.Phase("Splitting...", TReporter::kBytes);
    RunShown(worker, report);
    const int status = Finish(worker, err, shown, worker.Results().lfOnly);
    if (status == kOk)
        report.Summary(Count(worker.Results().partsWritten, "part") + ", " +
                           Count(worker.Results().linesWritten, "line") + " written",
                       LineEndNote(worker.Results().lfFound, shown));
    return status;
}

} // namespace

int Run(const Options& opt, std::ostream& out, std::ostream& err, bool errIsTerminal) {
    switch (opt.command) {
    case Command::Help:
        out << UsageText();
        return kOk;
    case Command::Version:
        out << "tessily-cli (" TESSILY_PRODUCT_NAME ") " TESSILY_FILE_VERSION "\n"
            << TESSILY_LEGAL_COPYRIGHT "\n";
        return kOk;
    case Command::None:
        return kUsage;
    default:
        break;
    }
    TReporter report(err, !opt.quiet && (errIsTerminal || opt.progress), errIsTerminal, !opt.quiet);
    // A source "-" is standard input, read once however often it is named.
    TStandardInput input;
    Options run = opt;
    for (auto* names : {&run.sources, &run.lists}) {
        for (std::string& src : *names) {
            std::string error;
            if (src == "-" && !input.Open(src, error)) {
                Say(err, error);
                return kFailed;
            }
        }
    }
    const Shown shown = [&](const std::string& message) {
        std::string text = input.Shown(message);
        if (opt.dst == "-" || opt.removed == "-")
            for (size_t at; (at = text.find("\"-\"")) != std::string::npos;)
                text.replace(at, 3, "standard output");
        return text;
    };
    switch (opt.command) {
    case Command::Dedup:
        return RunDedup(run, err, report, shown);
    case Command::Merge:
        return RunMerge(run, err, report, shown);
    case Command::Subtract:
    case Command::Common:
        return RunSetOp(run, err, report, shown);
    case Command::Count:
        return RunCount(run, err, report, shown);
    default:
        return RunSplit(run, err, report, shown);
    }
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
