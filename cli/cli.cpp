#include "cli.h"

#include "algebra/worker.h"
#include "copy/merge.h"
#include "copy/split.h"
#include "dedup/worker.h"
#include "linestore/linemap.h"
#include "linestore/sysio.h"
#include "report.h"
#include "run/cancel.h"
#include "run/outputfile.h"
#include "run/summary.h"
#include "spread/steps.h"
#include "stdinput.h"
#include "stepreport.h"
#include "stopsignals.h"
#include "tessily_version.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <unistd.h>

namespace tessily::cli {

namespace {

// Splits a message into the lines it is said in.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t from = 0; from < text.size();) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

} // namespace

void Say(std::ostream& err, const std::string& text, const char* kind) {
    for (const std::string& line : LinesOf(text))
        err << "tessily-cli: " << kind << line << '\n';
}

bool IsStandardOutputName(const std::string& name) {
    return name == "-" || name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1";
}

namespace {

// The run's failure (exit 1) or its success, with anything the user should
// know about the output either way.
// `shown` puts the names a user gave in place of the ones the run used.
using Shown = std::function<std::string(const std::string&)>;

// The word on an LF list that --crlf read by the line rules.
std::string LfOnlyWarning(const std::string& path) {
    return "\"" + path +
           "\" is an LF list, whose LF line ends --crlf read as parts of lines; "
           "without --crlf it is read as a list";
}

// `lfOnly`: the LF lists that --crlf read by the line rules.
int Finish(const TThread& worker, std::ostream& err, const Shown& shown,
           const std::vector<std::string>& lfOnly) {
    // Warnings never change the status. They are printed after a failure as well as after a
    // success.
    int status = kOk;
    if (worker.Failed()) {
        const std::string msg = worker.FailMessage();
        // Say prints nothing for empty text, so a worker that failed without a message gets a
        // fixed sentence; otherwise exit 1 would come without a word.
        Say(err, shown(msg.empty() ? std::string("The run failed") : msg));
        status = kFailed;
    }
    // Characters lost are said even with --quiet: the output differs from
    // the input without any failure to show for it.
    if (const std::string warning = worker.WarnMessage(); !warning.empty())
        Say(err, shown(warning), "warning: ");
    for (const std::string& path : lfOnly)
        Say(err, shown(LfOnlyWarning(path)), "warning: ");
    return status;
}

// Neither flag gives kAuto, which leaves the choice to the sources. Parse refuses the two flags
// together, so lf being tested first decides nothing for a parsed command line.
TLineEndMode LineEndMode(const Options& opt) {
    return opt.lf ? TLineEndMode::kLf : opt.crlf ? TLineEndMode::kCrLf : TLineEndMode::kAuto;
}

// The summary's word on line ends the sources chose.
std::string LineEndNote(const std::vector<std::string>& lfFound, const Shown& shown) {
    if (lfFound.empty())
        return std::string();
    // The whole sentence goes through shown, so the names quoted inside it come out as the user
    // gave them. One name takes "has", two or more take "have".
    return shown("; read as LF lists, as with --lf (" + QuotedNames(lfFound) + " " +
                 (lfFound.size() == 1 ? "has" : "have") + " LF line ends)");
}

// The summary's words after the counts: line ends and text the sources
// chose, lines counted or read under no key.
std::string Notes(const TSourceNotes& notes, const Shown& shown) {
    return LineEndNote(notes.lfFound, shown) + shown(SummaryNotesText(notes.summary));
}

// Runs `worker` to its end with the display kept up to date meanwhile;
// a signal `stop` took asks it to stop.
void RunShown(TThread& worker, TReporter& report, const TStopOnSignals* stop = nullptr) {
    TRunPace pace;
    pace.pump = [&] {
        if (stop != nullptr && stop->Signal() != 0)
            worker.Cancel();
        report.Tick(worker.progress);
    };
    RunToEnd(worker, pace);
    report.EndLine();
}

int RunDedup(const Options& opt, std::ostream& err, TReporter& report, const Shown& shown) {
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
        report.Summary(RemovedSummary(done.linesRead, done.linesWritten), Notes(done, shown));
    return status;
}

// The running options every job on keys shares, and its phases shown.
void SetUp(TAlgebraThread& worker, const Options& opt, TReporter& report) {
    // Takes the common base class, so the set operations and the count can share it. The caller
    // adds its own sources, targets and operation afterwards, before RunShown.
    worker.options.key = opt.key;
    worker.options.threads = opt.threads;
    worker.options.memoryCap = opt.memory;
    worker.options.tempDir = opt.tempDir;
    worker.options.lineEnds = LineEndMode(opt);
    worker.options.encoding = opt.encoding;
    // The callback stays in the worker after this function returns. The captured reference leads
    // to the caller's reporter, not to the parameter, so it remains valid for the run.
    worker.onstatus = [&report](int32_t code) {
        if (code == kAlgebraFailed)
            report.EndLine();
        else if (code == kAlgebraDone)
            report.Final(AlgebraStatusText(code));
        else
            report.Phase(AlgebraStatusText(code), TReporter::kTasks);
    };
}

int RunSetOp(const Options& opt, std::ostream& err, TReporter& report, const Shown& shown,
             const std::vector<std::string>& shownLists) {
    TWorker<TSetOpThread> worker;
    SetUp(worker, opt, report);
    worker.options.op = opt.command == Command::Subtract ? TSetOp::kSubtract : TSetOp::kCommon;
    worker.options.src = opt.sources[0];
    worker.options.lists = opt.lists;
    worker.options.dst = opt.dst;
    worker.options.removed = opt.removed;
    worker.options.skipped = opt.skipped;
    worker.options.shownLists = shownLists;
    RunShown(worker, report);
    const int status = Finish(worker, err, shown, worker.Results().lfOnly);
    // Where the warning names the first line skipped, the option that
    // names them all.
    const TLineWarnings& w = worker.Results().warnings;
    if (status == kOk && opt.skipped.empty() && w.unreadList.lines + w.optionRules.lines > 1)
        Say(err, "--skipped=FILE lists every line of the lists that was skipped, with its reason",
            "warning: ");
    if (status == kOk)
        report.Summary(RemovedSummary(worker.Results().sourceLines, worker.Results().linesWritten),
                       Notes(worker.Results(), shown));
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
        report.Summary(CountSummary(worker.Results().linesRead, worker.Results().keysCounted,
                                    worker.Results().linesWritten),
                       Notes(worker.Results(), shown));
    return status;
}

int RunMerge(const Options& opt, std::ostream& err, TReporter& report, const Shown& shown) {
    TWorker<TMergeThread> worker;
    worker.options = {.sources = opt.sources,
                      .dst = opt.dst,
                      .lineEnds = LineEndMode(opt),
                      .encoding = opt.encoding};
    // This job gets no onstatus callback, so its only phase is announced by hand before the run,
    // with progress in bytes instead of tasks.
    report.Phase("Merging...", TReporter::kBytes);
    RunShown(worker, report);
    const int status = Finish(worker, err, shown, worker.Results().lfOnly);
    if (status == kOk)
        report.Summary(MergeSummary(worker.Results().sourcesMerged, worker.Results().linesWritten),
                       LineEndNote(worker.Results().lfFound, shown));
    return status;
}

// No target is handed over, since the parts take their names from the source. CheckSplit has made
// sure that there is exactly one source.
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
        report.Summary(SplitSummary(worker.Results().partsWritten, worker.Results().linesWritten),
                       LineEndNote(worker.Results().lfFound, shown));
    return status;
}

// The options every step of a spread run is given alike, and its own.
TSpreadOptions StepOptions(const Options& opt) {
    TSpreadOptions job;
    job.job = opt.job == "count" ? TSpreadJob::kCount : TSpreadJob::kDedup;
    job.work = opt.work;
    job.maps = opt.maps;
    job.pieces = opt.pieces;
    job.key = opt.key;
    job.keepOrder = opt.keepOrder;
    job.top = opt.top;
    job.lineEnds = LineEndMode(opt);
    job.encoding = opt.encoding;
    job.threads = opt.threads;
    job.memoryCap = opt.memory;
    job.tempDir = opt.tempDir;
    job.textInParts = !opt.textInSources;
    job.sources = opt.sources;
    job.dst = opt.dst;
    job.removed = opt.removed;
    return job;
}

const char* StepName(Command command) {
    switch (command) {
    case Command::Map:
        return "map";
    case Command::Reduce:
        return "reduce";
    case Command::Place:
        return "place";
    default:
        return "finish";
    }
}

// The summary of a step: what it did, and for the finish what one run of
// the job says.
std::string StepSummary(const Options& opt, const TSpreadResults& done) {
    const std::string index = std::to_string(opt.index);
    switch (opt.command) {
    case Command::Map:
        return "map " + index + ": " + Count(done.linesRead, "line") + " read into " +
               Count(opt.pieces, "piece");
    case Command::Reduce:
        return "piece " + index + ": " + Count(done.linesRead, "line") + " read, " +
               std::to_string(done.linesWritten) + " written";
    case Command::Place:
        return "piece " + index + " placed";
    default:
        if (opt.job == "count")
            return CountSummary(done.linesRead, done.keys, done.linesWritten);
        return RemovedSummary(done.linesRead, done.linesWritten);
    }
}

// A step of a spread run, as a keyed job: it says nothing but its failure,
// the warnings of one run (the finish), and a summary of what it did (with
// --report, in a report as well).
template <class Step>
int RunStepAs(const Options& opt, std::ostream& err, TReporter& report, const Shown& shown) {
    // Only the finish puts files of the user's in place: it runs to its
    // commit or stops before it at a signal. A map, a reduce or a place that
    // a signal ends leaves nothing that counts.
    std::unique_ptr<TStopOnSignals> stop;
    if (opt.command == Command::Finish)
        stop = std::make_unique<TStopOnSignals>();
    TWorker<Step> worker;
    worker.options = StepOptions(opt);
    worker.index = static_cast<uint32_t>(std::max<int64_t>(opt.index, 0));
    worker.onstatus = [&](int32_t code) {
        if (code == kKeyedFailed)
            report.EndLine();
    };
    RunShown(worker, report, stop.get());
    const TSpreadResults& done = worker.Results();
    const bool finish = opt.command == Command::Finish;

    TStepReport said;
    said.step = StepName(opt.command);
    said.index = finish ? -1 : opt.index;
    said.ok = !worker.Failed();
    if (!said.ok) {
        const std::string msg = worker.FailMessage();
        said.error = shown(msg.empty() ? std::string("The run failed") : msg);
        said.stopped = stop != nullptr && stop->Signal() != 0 && worker.Cancelled();
    } else {
        said.linesRead = done.linesRead;
        said.linesWritten = done.linesWritten;
        said.keys = done.keys;
        // What one run of the job would warn of, once, from the finish.
        said.warnings = LinesOf(shown(worker.WarnMessage()));
        if (finish)
            for (const std::string& path : done.lfOnly)
                for (const std::string& line : LinesOf(shown(LfOnlyWarning(path))))
                    said.warnings.push_back(line);
        said.summary = StepSummary(opt, done);
        if (finish)
            said.note = Notes(done, shown);
    }
    if (!opt.report.empty()) {
        std::string reportError;
        if (!WriteStepReport(said, opt.report, reportError))
            Say(err, reportError);
    }
    // A finish that stopped at a signal ends as that signal ends a process:
    // what sent it learns that the old target stands.
    if (said.stopped)
        stop->EndAsKilled();
    if (!said.ok) {
        Say(err, said.error);
        return kFailed;
    }
    for (const std::string& line : said.warnings)
        Say(err, line, "warning: ");
    report.Summary(said.summary, said.note);
    return kOk;
}

int RunStep(const Options& opt, std::ostream& err, TReporter& report, const Shown& shown) {
    switch (opt.command) {
    case Command::Map:
        return RunStepAs<TMapStep>(opt, err, report, shown);
    case Command::Reduce:
        return RunStepAs<TReduceStep>(opt, err, report, shown);
    case Command::Place:
        return RunStepAs<TPlaceStep>(opt, err, report, shown);
    default:
        return RunStepAs<TFinishStep>(opt, err, report, shown);
    }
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
    case Command::Plan: // names its streams, and reads none of them
        return RunPlan(opt, out, err);
    default:
        break;
    }
    TReporter report(err, !opt.quiet && (errIsTerminal || opt.progress), errIsTerminal, !opt.quiet);
    // A source "-" is standard input, and a pipe or a device (a FIFO,
    // /dev/fd/N from a shell's <(command)) is read as standard input is:
    // each once, however often it is named. A split names its parts after
    // its source, so it reads files only.
    std::vector<std::unique_ptr<TStandardInput>> streams;
    Options run = opt;
    for (auto* names : {&run.sources, &run.lists}) {
        for (std::string& src : *names) {
            if (opt.command == Command::Split || !TStandardInput::IsStream(src))
                continue;
            auto same = std::find_if(streams.begin(), streams.end(),
                                     [&](const auto& s) { return s->Name() == src; });
            if (same == streams.end())
                same = streams.insert(streams.end(), std::make_unique<TStandardInput>(src));
            std::string error;
            if (!(*same)->Open(src, error)) {
                Say(err, error);
                return kFailed;
            }
        }
    }
    // Standard output named as a file is written as "-" is: as the lines
    // come, not replaced whole (it cannot be renamed over).
    for (std::string* target : {&run.dst, &run.removed})
        if (IsStandardOutputName(*target))
            target->assign(1, '-');
    const Shown shown = [&](const std::string& message) {
        std::string text = message;
        for (const auto& s : streams)
            text = s->Shown(text);
        if (run.dst == "-" || run.removed == "-")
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
        // The skipped-lines file names the lists as they were given.
        return RunSetOp(run, err, report, shown, opt.lists);
    case Command::Count:
        return RunCount(run, err, report, shown);
    case Command::Map:
    case Command::Reduce:
    case Command::Place:
    case Command::Finish:
        return RunStep(run, err, report, shown);
    default:
        return RunSplit(run, err, report, shown);
    }
}

int Main(int argc, char** argv) {
    // Both signal settings come before anything that could create a temporary file.
    IgnoreFileSizeSignal();
    RemoveTemporariesOnSignal();
    // The program's name is left out, so args[0] is the command word, as Parse expects.
    std::vector<std::string> args(argv + 1, argv + argc);
    Options opt;
    std::string error;
    if (!Parse(args, opt, error)) {
        std::cerr << "tessily-cli: " << error << "\n"
                  << "Try 'tessily-cli --help' for more information.\n";
        return kUsage;
    }
    // Standard error is the stream tested, not standard output, because progress is drawn there.
    return Run(opt, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
}

} // namespace tessily::cli
