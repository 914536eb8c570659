// The finish: the run checked whole and committed. Every map, reduce and
// place must have run for this run, the sources must be as the maps found
// them, and the places' ranges must make up the whole target and nothing
// else; then the placed files are renamed over the removed-lines file and
// the target, as one run commits them. It reads no line of the target.
#include "spread/runfiles.h"
#include "spread/stepfile.h"
#include "spread/steps.h"

#include "keyed/job.h"
#include "linestore/sysio.h"
#include "run/outputfile.h"
#include "run/samefile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessily {

namespace {

class FinishWork {
public:
    FinishWork(const TSpreadOptions& opts, std::string& error)
        : opts_(opts), error_(error),
          removed_(opts.job == TSpreadJob::kDedup && !opts.removed.empty()) {}

    TOutputFile out, removed;

    // The maps' facts, the sources against them, and the targets' folders.
    bool CheckMaps(TSpreadResults& results, TLineEnds& lineEnds) {
        id_.options = OptionsIdentity(opts_);
        facts_.resize(opts_.maps);
        for (uint32_t m = 0; m < opts_.maps; ++m) {
            uint64_t sources = 0;
            if (!ReadMapFacts(opts_, m, id_, facts_[m], sources, error_, "Cannot finish the run"))
                return false;
            id_.sources = sources;
            if (facts_[m].lf != facts_[0].lf) {
                error_ = "Cannot finish the run in " + QuotedName(opts_.work) +
                         ": its maps read the sources with other line ends than each other";
                return false;
            }
            results.linesRead += facts_[m].lines;
        }
        if (!SourcesAsMapped(opts_, facts_[0].stamps, error_))
            return false;
        for (const auto& [list, to] : {std::pair{&facts_[0].lfFound, &lineEnds.lfFound},
                                       {&facts_[0].lfOnly, &lineEnds.lfOnly}})
            for (uint32_t i : *list)
                // A source named twice is told of once, as one run tells.
                if (std::find(to->begin(), to->end(), opts_.sources[i]) == to->end())
                    to->push_back(opts_.sources[i]);
        results.warnings = WarningsOfMaps(facts_, opts_.sources);
        // Both targets' folders are said before the pieces are looked at.
        for (const bool isRemoved : {false, true}) {
            if (isRemoved && !removed_)
                continue;
            const std::string& name = isRemoved ? opts_.removed : opts_.dst;
            std::string why;
            placed_[isRemoved] = name == "-" ? opts_.work + (isRemoved ? "/removed" : "/target")
                                             : PlacedPath(opts_.work, name, isRemoved, id_, why);
            if (placed_[isRemoved].empty()) {
                error_ = why;
                return false;
            }
        }
        return true;
    }

    // Every piece, and every place's range.
    bool CheckSteps(TSpreadResults& results) {
        uint64_t lines = 0, target = 0, removedBytes = 0, rows = 0;
        for (uint32_t r = 0; r < opts_.pieces; ++r) {
            TStepFileReader in;
            TPieceSummary s{};
            if (!in.Open(PiecePath(opts_.work, r), TStepKind::kPiece, r, id_) ||
                !ReadRecord(in, kPieceSummary, s)) {
                error_ = NotRun(in, "reduce", r);
                return false;
            }
            lines += s.linesRead;
            target += s.targetBytes;
            removedBytes += s.removedBytes;
            rows += s.rows;
            results.keys += s.keys;
            results.summary.blankLines += s.blank;
            if (opts_.job == TSpreadJob::kDedup)
                results.linesWritten += s.written;
        }
        if (lines != results.linesRead) {
            error_ = "Cannot finish the run in " + QuotedName(opts_.work) +
                     ": its pieces do not hold the lines its maps read";
            return false;
        }
        uint64_t atTarget = 0, atRemoved = 0, placedRows = 0;
        for (uint32_t i = 0; i < opts_.pieces; ++i) {
            TStepFileReader in;
            TPlaceSummary p{};
            if (!in.Open(PlacePath(opts_.work, i), TStepKind::kPlace, i, id_) ||
                !ReadRecord(in, 0, p)) {
                error_ = in.error();
                if (error_.find(": No such file or directory") != std::string::npos)
                    error_ =
                        "Cannot finish the run: piece " + std::to_string(i) +
                        " has not been placed (tessily-cli place --index=" + std::to_string(i) +
                        " has not run)";
                return false;
            }
            // Side by side from the start, each range where the last ended
            // (a count's first rows end somewhere: the places after write
            // nothing, wherever their rows would have gone).
            const bool nothing =
                opts_.job == TSpreadJob::kCount && opts_.top != 0 && p.targetBytes == 0;
            if ((!nothing && p.targetOffset != atTarget) || p.targetBytes > target - atTarget ||
                (removed_ &&
                 (p.removedOffset != atRemoved || p.removedBytes > removedBytes - atRemoved))) {
                in.Refuse("its range of the target is not where the places before it ended");
                error_ = in.error();
                return false;
            }
            atTarget += p.targetBytes;
            atRemoved += p.removedBytes;
            placedRows += p.rows;
        }
        const uint64_t wantRows = opts_.top != 0 ? std::min(opts_.top, rows) : rows;
        if ((opts_.job == TSpreadJob::kDedup || opts_.top == 0) && atTarget != target) {
            error_ = "Cannot finish the run in " + QuotedName(opts_.work) +
                     ": its places did not write the whole target";
            return false;
        }
        if ((opts_.job == TSpreadJob::kCount && placedRows != wantRows) ||
            (removed_ && atRemoved != removedBytes)) {
            error_ = "Cannot finish the run in " + QuotedName(opts_.work) +
                     ": its places did not write the whole target";
            return false;
        }
        if (opts_.job == TSpreadJob::kCount)
            results.linesWritten = placedRows;
        bytes_[0] = atTarget;
        bytes_[1] = atRemoved;
        return true;
    }

    // The placed files taken as the targets, whole.
    bool Adopt() {
        for (const bool isRemoved : {false, true}) {
            if (isRemoved && !removed_)
                continue;
            const std::string& name = isRemoved ? opts_.removed : opts_.dst;
            TOutputFile& file = isRemoved ? removed : out;
            // Standard output and the null device take the placed bytes
            // as they stand, as one run writes to them.
            if (name == "-" || IsNullDevice(name)) {
                if (!Stream(placed_[isRemoved], bytes_[isRemoved], name, file))
                    return false;
                continue;
            }
            if (!file.Adopt(name, placed_[isRemoved])) {
                error_ = file.error();
                return false;
            }
            if (!WholeSize(placed_[isRemoved], bytes_[isRemoved], name))
                return false;
        }
        return true;
    }

private:
    // "reduce 3 has not finished" where its file is not there, else the
    // reader's refusal.
    std::string NotRun(const TStepFileReader& in, const char* step, uint32_t k) const {
        if (in.error().find(": No such file or directory") == std::string::npos)
            return in.error();
        return "Cannot finish the run: " + std::string(step) + " " + std::to_string(k) +
               " has not finished (" + in.error() + ")";
    }

    bool WholeSize(const std::string& path, uint64_t bytes, const std::string& name) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            error_ = SysError("Cannot replace", name, errno);
            return false;
        }
        if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != bytes) {
            error_ = "Cannot replace " + QuotedName(name) + ": " + QuotedName(path) +
                     " is not the target its places wrote";
            return false;
        }
        return true;
    }

    // Standard output cannot be renamed over: the placed file is copied
    // there, and goes.
    bool Stream(const std::string& path, uint64_t bytes, const std::string& name, TOutputFile& to) {
        const int fd = Sys().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) != bytes) {
            if (fd >= 0)
                Sys().close(fd);
            error_ = "Cannot read " + QuotedName(path) + ": it is not the target its places wrote";
            return false;
        }
        const bool ok = to.Open(name) && to.CopyFrom(fd, 0, bytes);
        Sys().close(fd);
        ::unlink(path.c_str());
        if (!ok)
            error_ = to.error();
        return ok;
    }

    const TSpreadOptions& opts_;
    std::string& error_;
    const bool removed_;
    TRunIdentity id_;
    std::vector<TMapFacts> facts_;
    std::string placed_[2];
    uint64_t bytes_[2] = {0, 0};
};

} // namespace

std::string TFinishStep::What() const {
    return "Cannot finish the run in";
}

bool TFinishStep::Run() {
    if (!OptionsTaken(nullptr, 0, true, true) || !TargetsApart())
        return false;
    std::string error;
    FinishWork work(options, error);
    if (!work.CheckMaps(results_, lineEnds_) || !work.CheckSteps(results_) || !work.Adopt()) {
        Fail(error);
        return false;
    }
    const bool removed = options.job == TSpreadJob::kDedup && !options.removed.empty();
    // The sources were checked against the maps' stamps above; the commit
    // is the one every keyed job makes.
    if (!CommitOutputs({}, work.out, removed ? &work.removed : nullptr))
        return false;
    // The places' word is spent with the file they wrote: a place run again
    // after this would write into a new file alone, and a finish after it
    // must find the others' missing rather than take that file for the
    // target.
    for (uint32_t i = 0; i < options.pieces; ++i)
        ::unlink(PlacePath(options.work, i).c_str());
    return true;
}

} // namespace tessily
