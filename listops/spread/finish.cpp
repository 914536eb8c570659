// The finish: the pieces joined into the target once every map has told
// what it read. Pieces in hash order follow each other as the hash ranges
// do; pieces in source order, and the rows of a count, are merged.
#include "spread/files.h"
#include "spread/steps.h"

#include "keyed/hashorder.h"
#include "keyed/job.h"
#include "keyed/remove.h"
#include "keyed/sort.h"
#include "keyed/sourceorder.h"
#include "linestore/growarray.h"
#include "linestore/linemap.h"
#include "run/lineends.h"
#include "run/outputfile.h"
#include "run/samefile.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace tessily {

namespace {

// A source's stamp as it is now; empty, with `gone`, when its name is gone.
std::string StampNow(const std::string& path, size_t index, bool& gone) {
    struct stat st {};
    gone = false;
    if (::stat(path.c_str(), &st) != 0) {
        gone = errno == ENOENT;
        return {};
    }
    return StampText(index, StampOf(st));
}

std::string Joined(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

class FinishRun {
public:
    FinishRun(const TDistOptions& opts, std::string& error)
        : opts_(opts), error_(error),
          removed_(opts.job == TDistJob::kDedup && !opts.removed.empty()) {}

    bool Run(TDistResults& results) {
        if (!FilesApart() || !ReadMaps(results) || !SourcesAsRead())
            return false;
        uint64_t written = 0;
        for (uint32_t r = 0; r < opts_.pieces; ++r) {
            TMeta meta;
            if (!ReadMeta(PieceMetaPath(opts_.work, r), meta, error_)) {
                error_ = "Cannot finish the run: reduce " + std::to_string(r) +
                         " has not finished (" + error_ + ")";
                return false;
            }
            written += MetaNumber(meta, "written");
            results.keys += MetaNumber(meta, "keys");
        }
        TOutputFile out, removed;
        out.SetLineEnd(lf_ ? "\n" : "\r\n");
        removed.SetLineEnd(lf_ ? "\n" : "\r\n");
        // Both are said before the pieces are read.
        if (!out.Open(opts_.dst) || (removed_ && !removed.Open(opts_.removed))) {
            error_ = out.error().empty() ? removed.error() : out.error();
            return false;
        }
        bool joined = false;
        if (opts_.job == TDistJob::kCount)
            joined = MergeRows(out, written);
        else if (!opts_.textInParts && (opts_.keepOrder || removed_))
            joined = (opts_.keepOrder || Concatenate(out)) &&
                     WriteInOrderOfSources(opts_.keepOrder ? &out : nullptr,
                                           removed_ ? &removed : nullptr);
        else if (opts_.keepOrder)
            joined = MergeByPlace(out, kDistPlaced, &PiecePath);
        else
            joined = Concatenate(out);
        if (joined && removed_ && opts_.textInParts)
            joined = MergeByPlace(removed, kDistRemovedLines, &PieceRemovedPath);
        if (!joined || !Commit(out, removed))
            return false;
        results.linesWritten = written;
        return true;
    }

private:
    // A removed-lines file that is a source or the target is refused
    // before anything is written, as one run refuses it.
    bool FilesApart() {
        if (!removed_)
            return true;
        TJobFiles files;
        files.sources = opts_.sources;
        files.dst = opts_.dst;
        files.removed = opts_.removed;
        error_ = FileClash(files);
        return error_.empty();
    }

    // The removed lines in place first and the target last, as one run
    // commits them.
    bool Commit(TOutputFile& out, TOutputFile& removed) {
        if (!removed_) {
            if (out.Commit())
                return true;
            error_ = out.error();
            return false;
        }
        if (CommitBoth(removed, out))
            return true;
        if (!removed.error().empty())
            error_ = removed.error();
        else
            error_ = out.error() + ". The removed lines were written to " +
                     QuotedName(removed.Target()) + ", but " + QuotedName(out.Target()) +
                     " was left as it was";
        return false;
    }

    // Every map's word: all of them read the same sources, as they were,
    // with the same line ends.
    bool ReadMaps(TDistResults& results) {
        std::vector<TMeta> metas(opts_.maps);
        for (uint32_t m = 0; m < opts_.maps; ++m) {
            TMeta& meta = metas[m];
            if (!ReadMeta(MapMetaPath(opts_.work, m), meta, error_)) {
                error_ = "Cannot finish the run: map " + std::to_string(m) + " has not finished (" +
                         error_ + ")";
                return false;
            }
            results.linesRead += MetaNumber(meta, "lines");
            std::vector<std::string> stamps;
            for (const std::vector<std::string>& line : meta)
                if (!line.empty() && line[0] == "stamp")
                    stamps.push_back(
                        Joined(std::vector<std::string>(line.begin() + 1, line.end())));
            const bool lf = MetaNumber(meta, "lf") != 0;
            if (m == 0) {
                stamps_ = stamps;
                lf_ = lf;
                for (const char* name : {"lffound", "lfonly"})
                    for (const std::string& i : MetaValues(meta, name)) {
                        const size_t k = std::strtoull(i.c_str(), nullptr, 10);
                        std::vector<std::string>& paths =
                            name[2] == 'f' ? results.lfFound : results.lfOnly;
                        // A source named twice is told of once, as one run tells.
                        if (k < opts_.sources.size() &&
                            std::find(paths.begin(), paths.end(), opts_.sources[k]) == paths.end())
                            paths.push_back(opts_.sources[k]);
                    }
            } else if (stamps != stamps_ || lf != lf_) {
                error_ = "Cannot finish the run: its maps did not read the same sources (a "
                         "source changed while the run read it)";
                return false;
            }
        }
        results.warnings = WarningsOfMaps(metas, opts_.sources);
        return true;
    }

    // A source changed since the maps read it would have lines of both its
    // versions in the run.
    bool SourcesAsRead() {
        for (const std::string& stamp : stamps_) {
            const size_t i = std::strtoull(stamp.c_str(), nullptr, 10);
            if (i >= opts_.sources.size()) {
                error_ = "Cannot finish the run: its maps read other sources than these";
                return false;
            }
            bool gone = false;
            const std::string now = StampNow(opts_.sources[i], i, gone);
            // A source removed meanwhile was still read whole.
            if (!gone && now != stamp) {
                error_ = "Cannot read \"" + opts_.sources[i] +
                         "\": the source changed while it was being read";
                return false;
            }
        }
        return true;
    }

    bool Concatenate(TOutputFile& out) {
        if (!opts_.textInParts)
            return WriteFromSources(out);
        for (uint32_t r = 0; r < opts_.pieces; ++r) {
            TRunFileReader in;
            bool lf = false;
            if (!in.Open(PiecePath(opts_.work, r), kDistHashOrder, UINT32_MAX, r, lf)) {
                error_ = in.error();
                return false;
            }
            if (!out.CopyFrom(in.fd(), sizeof(TDistHeader), in.Size() - sizeof(TDistHeader))) {
                error_ = out.SourceFault()
                             ? ReadFaultMessage(PiecePath(opts_.work, r), out.SourceError())
                             : out.error();
                return false;
            }
        }
        return true;
    }

    // The kept lines of every piece in hash order, their text read in the
    // sources as one run writes its kept lines: a batch of partitions at a
    // time, within a quarter of the cap.
    bool WriteFromSources(TOutputFile& out) {
        TLineMapData lm;
        TLineEnds lineEnds;
        if (!OpenDistSources(opts_, lm, lineEnds, error_, TMapUse::kWhole))
            return false;
        const uint64_t budget =
            std::max<uint64_t>(CapOf(opts_.memoryCap) / 4 / sizeof(TDupEntry), 1);
        GrowArray<TDupEntry> entries;
        for (uint32_t r = 0; r < opts_.pieces; ++r) {
            TRunFileReader in;
            bool lf = false;
            const std::string path = PiecePath(opts_.work, r);
            uint64_t partitions = 0;
            if (!in.Open(path, kDistHashEntries, UINT32_MAX, r, lf) ||
                !in.Read(&partitions, sizeof partitions) ||
                partitions > in.Size() / sizeof(TPartitionRow)) {
                error_ = in.error().empty() ? "Cannot read \"" + path + "\": it is cut short"
                                            : in.error();
                return false;
            }
            std::vector<TPartitionRow> rows(partitions);
            if (partitions > 0 && !in.Read(rows.data(), partitions * sizeof(TPartitionRow))) {
                error_ = in.error().empty() ? "Cannot read \"" + path + "\": it is cut short"
                                            : in.error();
                return false;
            }
            for (size_t p = 0; p < rows.size();) {
                THashPartitions parts;
                TKept kept;
                parts.bounds.push_back(0);
                while (p < rows.size() &&
                       (kept.count.empty() || parts.bounds.back() + rows[p].lines <= budget)) {
                    parts.bounds.push_back(parts.bounds.back() + rows[p].lines);
                    kept.count.push_back(rows[p].lines);
                    kept.bytes.push_back(rows[p].bytes);
                    ++p;
                }
                entries.resize(parts.bounds.back());
                if (!entries.empty() &&
                    !in.Read(entries.data(), entries.size() * sizeof(TDupEntry))) {
                    error_ = in.error().empty() ? "Cannot read \"" + path + "\": it is cut short"
                                                : in.error();
                    return false;
                }
                // The entries go back to the system as their lines go out,
                // where the target's page cache takes their memory: memory
                // touched for the first time costs far more, above all on a
                // virtual machine that hands free memory back to its host.
                if (!WriteKept(lm, entries.data(), parts, kept, opts_.threads, out, error_, true))
                    return false;
            }
        }
        return lm.map == nullptr || SourcesUnchanged(lm, error_);
    }

    std::vector<TRecordFile> Pieces(std::string (*path)(const std::string&, uint32_t)) const {
        std::vector<TRecordFile> files;
        for (uint32_t r = 0; r < opts_.pieces; ++r)
            files.push_back({path(opts_.work, r), r});
        return files;
    }

    // Lines with their places, merged into the order of the sources.
    bool MergeByPlace(TOutputFile& out, uint32_t kind,
                      std::string (*path)(const std::string&, uint32_t)) {
        return MergeRecords<TPlacedLine>(
            Pieces(path), kind, &PlacedBefore,
            [&](const TRecordCursor<TPlacedLine>& c, bool&) {
                if (!out.WriteLine(c.text)) {
                    error_ = out.error();
                    return false;
                }
                return true;
            },
            error_, CapOf(opts_.memoryCap) / 4);
    }

    // The kept lines of every piece, their entries merged into the order of
    // the sources, written in one pass over the sources from front to back,
    // as one run writes them: to `kept`, and the other lines to `removed`
    // (either may be null).
    bool WriteInOrderOfSources(TOutputFile* keptOut, TOutputFile* removedOut) {
        TLineMapData lm;
        TLineEnds lineEnds;
        if (!OpenDistSources(opts_, lm, lineEnds, error_, TMapUse::kWhole))
            return false;
        GrowArray<TDupEntry> kept;
        std::vector<uint64_t> bounds{0};
        for (uint32_t r = 0; r < opts_.pieces; ++r) {
            TRunFileReader in;
            bool lf = false;
            const std::string path =
                opts_.keepOrder ? PiecePath(opts_.work, r) : PieceKeptPath(opts_.work, r);
            if (!in.Open(path, kDistKeptEntries, UINT32_MAX, r, lf)) {
                error_ = in.error();
                return false;
            }
            const uint64_t bytes = in.Size() - sizeof(TDistHeader);
            const uint64_t n = kept.size();
            kept.resize(n + bytes / sizeof(TDupEntry));
            if (bytes % sizeof(TDupEntry) != 0 || (bytes > 0 && !in.Read(kept.data() + n, bytes))) {
                error_ = in.error().empty() ? "Cannot read \"" + path + "\": it is cut short"
                                            : in.error();
                return false;
            }
            bounds.push_back(kept.size());
        }
        // Each piece is in the order of the sources: merged pairwise.
        const auto byPlace = [](const TDupEntry& x, const TDupEntry& y) { return x.pos < y.pos; };
        for (size_t width = 1; width + 1 < bounds.size(); width *= 2)
            for (size_t i = 0; i + width + 1 < bounds.size(); i += 2 * width) {
                const size_t end = std::min(i + 2 * width, bounds.size() - 1);
                std::inplace_merge(kept.data() + bounds[i], kept.data() + bounds[i + width],
                                   kept.data() + bounds[end], byPlace);
            }
        TKeptLines lines;
        lines.UseStarts(kept.data(), kept.size());
        if (!WriteInSourceOrder(lm, lines, keptOut, removedOut, nullptr, error_))
            return false;
        return lm.map == nullptr || SourcesUnchanged(lm, error_);
    }

    // The rows as one run orders them: the most lines first, keys of equal
    // count in byte order.
    bool MergeRows(TOutputFile& out, uint64_t& written) {
        written = 0;
        std::string line;
        return MergeRecords<TCountRow>(
            Pieces(&PiecePath), kDistCountRows, &RowBefore,
            [&](const TRecordCursor<TCountRow>& c, bool& more) {
                line = std::to_string(c.head.count);
                line += '\t';
                line += c.text;
                if (!out.WriteLine(line)) {
                    error_ = out.error();
                    return false;
                }
                ++written;
                more = opts_.top == 0 || written < opts_.top;
                return true;
            },
            error_, CapOf(opts_.memoryCap) / 4);
    }

    const TDistOptions& opts_;
    std::string& error_;
    const bool removed_;
    std::vector<std::string> stamps_;
    bool lf_ = false;
};

} // namespace

bool DistFinish(const TDistOptions& opts, TDistResults& results, std::string& error) {
    if (std::string problem = DistOptionsProblem(opts); !problem.empty()) {
        error = problem;
        return false;
    }
    if (opts.dst.empty() || opts.sources.empty()) {
        error = "the finish needs the run's target and its sources";
        return false;
    }
    results = TDistResults{};
    FinishRun run(opts, error);
    return run.Run(results);
}

} // namespace tessily
