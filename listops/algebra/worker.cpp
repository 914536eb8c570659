#include "algebra/worker.h"

#include "algebra/keyjoin.h"
#include "keyed/countkeys.h"
#include "keyed/entrykey.h"
#include "keyed/job.h"
#include "keyed/listlines.h"
#include "keyed/partstore.h"
#include "keyed/plan.h"
#include "keyed/remove.h"
#include "keyed/scan.h"
#include "keyed/sort.h"
#include "keyed/sourceorder.h"
#include "keyed/tally.h"
#include "keys/hash.h"
#include "linestore/busguard.h"
#include "linestore/linemap.h"
#include "run/outputfile.h"
#include "run/parallel.h"

#include <algorithm>
#include <memory>

namespace tessily {

namespace {

// A list mapped and its lines counted.
struct Source {
    TLineMapData lm;
    std::vector<TScanRange> ranges;
    uint64_t lines = 0;
};

// How a run holds its entries: all at once, or a partition at a time.
struct Plan : TPartitionPlan {
    bool external = false;
    uint64_t rangeBytes = 0;
};

// `held`: the entries the run holds at once in memory.
Plan PlanRun(uint64_t held, uint64_t cap, unsigned stores) {
    Plan plan;
    plan.rangeBytes = RangeBytesOf(cap);
    plan.external = held * sizeof(TDupEntry) > cap;
    if (plan.external)
        static_cast<TPartitionPlan&>(plan) = PlanPartitions(held * sizeof(TDupEntry), cap, stores);
    return plan;
}

// Hashes `s` a batch of whole ranges, of `batchLines` at most, at a time
// (in file order) into `batch`, and calls f(batch, n) for each; stops at
// the first f that returns false. False on a read fault.
// A list compared against (`list`) is hashed as HashListRanges reads it.
template <class F>
bool ForEachBatch(Source& s, const TKeySpec& keySpec, unsigned threads, uint64_t batchLines,
                  GrowArray<TDupEntry>& batch, std::string& error, F&& f, bool list = false) {
    bool fault = false;
    ForEachRangeBatch(s.ranges, batchLines, [&](size_t k, size_t end, uint64_t n) {
        batch.resize(n);
        if (!(list ? HashListRanges(s.lm, keySpec, threads, s.ranges.data() + k, end - k,
                                    batch.data())
                   : HashRanges(s.lm, keySpec, threads, s.ranges.data() + k, end - k,
                                batch.data()))) {
            error = s.lm.error;
            fault = true;
            return false;
        }
        return f(batch.data(), n);
    });
    return !fault;
}

// Appends each of e[0..n) to partition `first` + its bucket of `bits` of
// `store`.
bool AppendToPartitions(const TDupEntry* e, uint64_t n, unsigned bits, TPartStore& store,
                        size_t first) {
    for (uint64_t i = 0; i < n; ++i)
        if (!store.Append(first + BucketOf(e[i].hash, bits), &e[i], sizeof(TDupEntry)))
            return false;
    return true;
}

// Hashes `s` a batch at a time (so that every partition holds its lines in
// the order of the list), and appends each entry to partition `first` + its
// bucket of the plan's bits of `store`, with its line number to `lineStore`
// when there is one. With `only`, just the lines whose bit is set there.
bool PassToPartitions(Source& s, const TKeySpec& keySpec, unsigned threads, const Plan& plan,
                      GrowArray<TDupEntry>& batch, TPartStore& store, size_t first,
                      TPartStore* lineStore, std::string& error,
                      const std::vector<uint64_t>* only = nullptr) {
    uint64_t lineNumber = 0;
    bool stored = true;
    if (!ForEachBatch(
            s, keySpec, threads, plan.batchLines, batch, error,
            [&](const TDupEntry* e, uint64_t n) {
                for (uint64_t i = 0; i < n && stored; ++i, ++lineNumber) {
                    if (only != nullptr && ((*only)[lineNumber >> 6] >> (lineNumber & 63) & 1) == 0)
                        continue;
                    const size_t p = first + BucketOf(e[i].hash, plan.partBits);
                    stored = store.Append(p, &e[i], sizeof(TDupEntry)) &&
                             (lineStore == nullptr || lineStore->Append(p - first, &lineNumber, 8));
                }
                return stored;
            }))
        return false;
    if (!stored) {
        error = !store.error().empty() ? store.error() : lineStore->error();
        return false;
    }
    if (!store.Finish()) {
        error = store.error();
        return false;
    }
    return true;
}

// The entries of the list `s` read as a list compared against (see
// ReadListEntries), a batch at a time, to partition `first` + its bucket of
// the plan's bits of `store`; what the lines say beside them goes to `notes`.
bool PassListToPartitions(Source& s, const TKeySpec& keySpec, unsigned threads, const Plan& plan,
                          GrowArray<TDupEntry>& batch, TPartStore& store, size_t first,
                          TListNotes& notes, std::string& error) {
    uint64_t line = 0;
    bool fault = false;
    std::vector<TDupEntry> more;
    if (!ForEachBatch(
            s, keySpec, threads, plan.batchLines, batch, error,
            [&](TDupEntry* e, uint64_t n) {
                uint64_t kept = 0;
                more.clear();
                if (!ReadListEntries(s.lm, keySpec, threads, e, n, line, kept, more, notes)) {
                    error = s.lm.error;
                    fault = true;
                    return false;
                }
                line += n;
                fault = !AppendToPartitions(e, kept, plan.partBits, store, first) ||
                        !AppendToPartitions(more.data(), more.size(), plan.partBits, store, first);
                if (fault)
                    error = store.error();
                return !fault;
            },
            true) ||
        fault)
        return false;
    if (!store.Finish()) {
        error = store.error();
        return false;
    }
    return true;
}

struct BlankProbe {
    const char* map;
    const TDupEntry* rows;
    uint64_t from, to;
    uint8_t* maybe; // 1: the line is empty or starts with a blank
};

// Only POD state: a SIGBUS while reading the mapping jumps straight out.
void ProbeBlankRows(void* arg) {
    auto* p = static_cast<BlankProbe*>(arg);
    for (uint64_t i = p->from; i < p->to; ++i) {
        if (i + kPrefetchAhead < p->to)
            __builtin_prefetch(p->map + EntryStart(p->rows[i + kPrefetchAhead]));
        const uint64_t length = EntryLengthField(p->rows[i]);
        const char c = length == 0 ? ' ' : p->map[EntryStart(p->rows[i])];
        p->maybe[i - p->from] = c == ' ' || c == '\t';
    }
}

// The rows of blank lines of rows[0..n) of the line key, their lines added
// to `blank`, counted as no line: a count of 0, which the order of a count
// puts last, where they are left out. Returns how many; false on a read
// fault. On every core.
bool MarkBlankRows(const TLineMapData& lm, TDupEntry* rows, uint64_t n, unsigned threads,
                   uint64_t& blank, uint64_t& blankRows) {
    constexpr uint64_t kBlock = 1 << 15;
    std::atomic<uint64_t> lines{0}, found{0};
    std::atomic<bool> faulted{false};
    ParallelFor((n + kBlock - 1) / kBlock, threads, [&](size_t b, unsigned) {
        const uint64_t from = b * kBlock, to = std::min(n, from + kBlock);
        std::vector<uint8_t> maybe(to - from, 1);
        BlankProbe probe{lm.map, rows, from, to, maybe.data()};
        if (lm.lmaptype == kEncAnsi && lm.map != nullptr && !GuardedRun(&ProbeBlankRows, &probe)) {
            faulted.store(true);
            return;
        }
        std::string line;
        for (uint64_t i = from; i < to; ++i) {
            if (maybe[i - from] == 0)
                continue;
            if (!ReadKey(lm, TKeySpec{}, rows[i], line)) {
                faulted.store(true);
                return;
            }
            if (KeyIsBlank(line)) {
                lines.fetch_add(RowCount(rows[i]));
                found.fetch_add(1);
                SetRowCount(rows[i], 0);
            }
        }
    });
    blank += lines.load();
    blankRows = found.load();
    return !faulted.load();
}

// Lines hashed at a time when keys are tallied.
constexpr uint64_t kTallyBatchLines = uint64_t{1} << 21;

// Counts the keys of `s` in one pass in file order (see TKeyTally) into
// `rows`; `done` is false when they outgrew the budget. False on a fault.
bool TallyOnePass(Source& s, const TKeySpec& keySpec, unsigned threads, uint64_t cap,
                  GrowArray<TDupEntry>& batch, std::vector<TDupEntry>& rows, bool& done,
                  std::string& error) {
    TKeyTally tally(keySpec, threads, TallyBudget(cap));
    bool fault = false;
    if (!ForEachBatch(s, keySpec, threads, kTallyBatchLines, batch, error,
                      [&](const TDupEntry* e, uint64_t n) {
                          fault = !tally.Add(s.lm, e, n, error);
                          return !fault && !tally.Full();
                      }) ||
        fault)
        return false;
    // The batch's memory goes back; a count in hash order hashes anew.
    batch.clear();
    done = !tally.Full();
    if (done)
        rows = tally.TakeRows();
    return true;
}

// Every line of `s` hashed by its key straight into the buckets of its
// hash, in `entries`.
bool HashWhole(Source& s, const TKeySpec& keySpec, unsigned threads, GrowArray<TDupEntry>& entries,
               THashPartitions& buckets, std::string& error) {
    if (!HashIntoBuckets(s.lm, keySpec, threads, s.ranges.data(), s.ranges.size(),
                         BucketBits(s.lines, threads), entries, buckets)) {
        error = s.lm.error;
        return false;
    }
    return true;
}

// The entries of a partition read back, cut into buckets by the hash bits
// under the partition's (`below`), to be sorted bucket by bucket as a run
// in memory sorts its own.
THashPartitions BucketsOfPart(GrowArray<TDupEntry>& entries, unsigned threads, unsigned below) {
    const uint64_t n = entries.size();
    return PartitionByHash(entries.data(), n, std::min(PartitionBits(n), below), threads, below);
}

bool LoadPartition(TPartStore& store, size_t p, GrowArray<TDupEntry>& to, std::string& error) {
    to.resize(store.Bytes(p) / sizeof(TDupEntry));
    if (!store.Read(p, reinterpret_cast<char*>(to.data()))) {
        error = store.error();
        return false;
    }
    return true;
}

} // namespace

const char* AlgebraStatusText(int32_t status) {
    switch (status) {
    case kAlgebraReading:
        return "Reading lists...";
    case kAlgebraSorting:
        return "Sorting keys...";
    case kAlgebraComparing:
        return "Comparing keys...";
    case kAlgebraWriting:
        return "Writing lines...";
    case kAlgebraDone:
        return "Done";
    case kAlgebraFailed:
        return "Failed";
    default:
        return "";
    }
}

void TAlgebraThread::ReportForward(int32_t code) {
    if (code <= status)
        return;
    Report(code);
}

// ---- subtract and common ----

std::string TSetOpThread::What() const {
    return options.op == TSetOp::kSubtract ? "Cannot subtract lists from" : "Cannot compare";
}

std::vector<std::string> TSetOpThread::Inputs() const {
    std::vector<std::string> all{options.src};
    all.insert(all.end(), options.lists.begin(), options.lists.end());
    return all;
}

// One run's lists, how it goes, and which lines it keeps.
struct TSetOpThread::TRunState {
    // What a line passes or fails by, and what makes two lines of the source one: the line key's
    // own lines are one by it, so that its run is a single join; under the
    // other keys the lines are the whole lines, and every distinct line of
    // a key that passes is kept.
    TKeySpec keySpec, lineSpec;
    bool byLine = true; // keySpec is the line key: one pass
    Source source;
    std::vector<std::unique_ptr<Source>> others;
    TOutputFile out, removedOut, skippedOut;
    uint64_t cap = 0;
    Plan plan;
    unsigned below = kHashBits; // the hash bits below the partition's
    // The lists' entries of one partition, or of the whole list.
    GrowArray<TDupEntry> listEntries;
    // What the lists' lines said beside their entries: lines read as
    // nothing, the hosts their rules cover.
    TListNotes listNotes;
    TKeptLines keptLines;
    std::vector<uint64_t> keptBits;
    uint64_t written = 0;
    std::string why;
};

bool TSetOpThread::OpenInputs(TRunState& run) {
    // A list that is the target would be gone before it is read whole; the
    // removed lines must land in a file of their own. The source may be
    // its own target: it is rewritten whole.
    TJobFiles files;
    files.sources = {options.src};
    files.lists = options.lists;
    files.dst = options.dst;
    files.removed = options.removed;
    files.skipped = options.skipped;
    if (!FilesApart(files))
        return false;
    // An LF list among them makes them all LF lists.
    lineEnds_.Decide(Inputs());
    lineEnds_.Apply(run.source.lm, run.out);
    lineEnds_.Apply(run.source.lm, run.removedOut);
    lineEnds_.Apply(run.source.lm, run.skippedOut);
    run.listNotes.keepSkipped = !options.skipped.empty();
    // Every list is opened before a target is made: a list that cannot be
    // read leaves nothing written.
    if (!OpenList(options.src, run.source.lm))
        return false;
    // A list is read as its byte-order mark says.
    for (const std::string& path : options.lists) {
        run.others.push_back(std::make_unique<Source>());
        if (!OpenList(path, run.others.back()->lm, TMapUse::kWhole, true))
            return false;
    }
    if (!run.out.Open(options.dst) ||
        (!options.removed.empty() && !run.removedOut.Open(options.removed)) ||
        (!options.skipped.empty() && !run.skippedOut.Open(options.skipped))) {
        Fail(!run.out.error().empty()          ? run.out.error()
             : !run.removedOut.error().empty() ? run.removedOut.error()
                                               : run.skippedOut.error());
        return false;
    }
    return true;
}

bool TSetOpThread::CountInputs(TRunState& run) {
    run.cap = CapOf(options.memoryCap);
    const uint64_t rangeBytes = RangeBytesOf(run.cap);
    Source& source = run.source;
    if (!CountRanges(source.lm, rangeBytes, source.ranges, source.lines))
        return false;
    results_.linesRead = source.lines;
    uint64_t largest = 0;
    for (auto& l : run.others) {
        if (!CountRanges(l->lm, rangeBytes, l->ranges, l->lines))
            return false;
        largest = std::max(largest, l->lines);
        results_.linesRead += l->lines;
    }
    run.plan = PlanRun(source.lines + largest, run.cap, 3);
    run.below = kHashBits - run.plan.partBits;
    return true;
}

// The source's entries in buckets (of a pass over the run, or of one
// partition), each bucket sorted on its way, packed at a[0..keys) in hash
// order: for the line key the first line of each key, else every line.
bool TSetOpThread::SourceKeys(TRunState& run, TDupEntry* a, const THashPartitions& buckets,
                              uint64_t& keys) {
    ReportForward(kAlgebraSorting);
    auto compared = [this] { ReportForward(kAlgebraComparing); };
    if (run.byLine) {
        TKept kept;
        if (!SortAndRemoveDuplicates(run.source.lm, run.keySpec, a, buckets, options.threads, kept,
                                     compared)) {
            run.why = run.source.lm.error;
            return false;
        }
        keys = PackKept(a, buckets, kept.count);
        return true;
    }
    std::vector<uint64_t> sizes(buckets.count());
    for (size_t p = 0; p < buckets.count(); ++p)
        sizes[p] = buckets.Size(p);
    FinishBuckets(a, buckets, options.threads, true, compared,
                  [](size_t, unsigned) { return true; });
    keys = PackKept(a, buckets, sizes);
    return true;
}

// The source's keys a[0..keys) (see SourceKeys) against the lists' entries
// of the same hashes, one list at a time; leaves the lines `options.op`
// keeps at a[0..k), sorted by place: the first line of each key for the
// line key, else every line whose key passes (its repeats are told apart
// afterwards, by the whole line).
bool TSetOpThread::KeepByMembership(TRunState& run, TDupEntry* a, uint64_t keys,
                                    const std::function<bool(size_t, uint64_t&)>& loadList,
                                    uint64_t& k) {
    // A bit per entry whose key a line of some list has.
    std::vector<uint64_t> listed((keys + 63) / 64, 0);
    for (size_t l = 0; l < run.others.size(); ++l) {
        uint64_t m = 0;
        if (!loadList(l, m))
            return false;
        SortByHash(run.listEntries.data(), m, options.threads, run.below);
        if (!MarkShared(run.source.lm, a, keys, run.others[l]->lm, run.listEntries.data(), m,
                        run.keySpec, options.threads, listed, run.why))
            return false;
    }
    const bool keepListed = options.op == TSetOp::kCommon;
    THashPartitions whole;
    TKept all;
    if (!run.listNotes.wildcards.Empty()) {
        // The lines no list names are looked up under the rules and
        // wildcards in file order, where near lines are read together. The
        // key check has served its turn (the lines that pass are hashed
        // anew): it holds whether a list has the line's key.
        for (uint64_t i = 0; i < keys; ++i)
            a[i].check = listed[i >> 6] >> (i & 63) & 1;
        whole.bounds = {0, keys};
        all.count = {keys};
        KeptInFileOrder(a, whole, all, options.threads);
        if (!MarkCovered(run.source.lm, a, keys, run.keySpec, run.listNotes.wildcards,
                         options.threads, run.why))
            return false;
        k = 0;
        for (uint64_t i = 0; i < keys; ++i)
            if ((a[i].check != 0) == keepListed)
                a[k++] = a[i];
        return true;
    }
    uint64_t w = 0;
    for (uint64_t i = 0; i < keys; ++i)
        if (((listed[i >> 6] >> (i & 63) & 1) != 0) == keepListed)
            a[w++] = a[i];
    whole.bounds = {0, w};
    all.count = {w};
    k = KeptInFileOrder(a, whole, all, options.threads);
    return true;
}

// The lines that passed, a[0..n) sorted by place (all of them, or those of
// one partition by the whole line's hash), hashed by the whole line; leaves
// the first of each distinct line at a[0..k), sorted by place.
bool TSetOpThread::KeepDistinctLines(TRunState& run, TDupEntry* a, uint64_t n, bool hashed,
                                     uint64_t& k) {
    ReportForward(kAlgebraSorting);
    if (!hashed && !HashEntries(run.source.lm, run.lineSpec, options.threads, a, n)) {
        run.why = run.source.lm.error;
        return false;
    }
    const THashPartitions parts = SortByHash(a, n, options.threads, hashed ? run.below : kHashBits);
    TKept kept;
    if (!RemoveDuplicates(run.source.lm, run.lineSpec, a, parts, options.threads, kept)) {
        run.why = run.source.lm.error;
        return false;
    }
    k = KeptInFileOrder(a, parts, kept, options.threads);
    return true;
}

// A list whole into run.listEntries: its lines hashed, then read as a list
// compared against.
bool TSetOpThread::ReadWholeList(TRunState& run, size_t l, uint64_t& m) {
    Source& s = *run.others[l];
    ReportForward(kAlgebraReading);
    run.listEntries.resize(s.lines);
    std::vector<TDupEntry> more;
    uint64_t kept = 0;
    if (!HashListRanges(s.lm, run.keySpec, options.threads, s.ranges.data(), s.ranges.size(),
                        run.listEntries.data()) ||
        !ReadListEntries(s.lm, run.keySpec, options.threads, run.listEntries.data(), s.lines, 0,
                         kept, more, run.listNotes)) {
        run.why = s.lm.error;
        return false;
    }
    m = kept + more.size();
    run.listEntries.resize(m);
    std::copy(more.begin(), more.end(), run.listEntries.data() + kept);
    return true;
}

bool TSetOpThread::KeepInMemory(TRunState& run) {
    Source& source = run.source;
    THashPartitions buckets;
    uint64_t keys = 0;
    if (!HashWhole(source, run.keySpec, options.threads, entries_, buckets, run.why) ||
        !SourceKeys(run, entries_.data(), buckets, keys))
        return false;
    auto readList = [&](size_t l, uint64_t& m) { return ReadWholeList(run, l, m); };
    if (!KeepByMembership(run, entries_.data(), keys, readList, run.written))
        return false;
    run.listEntries.clear();
    // The entries of the lines that passed take their whole line's hashes
    // in place: no more memory than the join's.
    if (!run.byLine && !KeepDistinctLines(run, entries_.data(), run.written, false, run.written))
        return false;
    run.keptLines.UseStarts(entries_.data(), run.written);
    return true;
}

bool TSetOpThread::KeepThroughPartitions(TRunState& run) {
    const std::string dir = options.tempDir.empty() ? DefaultTempDir() : options.tempDir;
    const size_t parts = size_t{1} << run.plan.partBits;
    const size_t lists = run.others.size();
    TKeptLines::ClearBits(run.keptBits, run.source.lines);
    {
        TPartStore srcStore(dir, parts, run.plan.chunkBytes);
        TPartStore lineStore(dir, parts, run.plan.chunkBytes);
        TPartStore listStore(dir, parts * lists, run.plan.chunkBytes);
        if (!srcStore.Open() || !lineStore.Open() || (lists != 0 && !listStore.Open())) {
            run.why = !srcStore.error().empty()    ? srcStore.error()
                      : !lineStore.error().empty() ? lineStore.error()
                                                   : listStore.error();
            return false;
        }
        if (!PassToPartitions(run.source, run.keySpec, options.threads, run.plan, entries_,
                              srcStore, 0, &lineStore, run.why) ||
            !lineStore.Finish())
            return false;
        for (size_t l = 0; l < lists; ++l)
            if (!PassListToPartitions(*run.others[l], run.keySpec, options.threads, run.plan,
                                      entries_, listStore, l * parts, run.listNotes, run.why))
                return false;
        for (size_t p = 0; p < parts; ++p) {
            if (!LoadPartition(srcStore, p, entries_, run.why))
                return false;
            auto loadList = [&](size_t l, uint64_t& m) {
                if (!LoadPartition(listStore, l * parts + p, run.listEntries, run.why))
                    return false;
                m = run.listEntries.size();
                return true;
            };
            uint64_t k = 0, keys = 0;
            const THashPartitions buckets = BucketsOfPart(entries_, options.threads, run.below);
            if (!SourceKeys(run, entries_.data(), buckets, keys) ||
                !KeepByMembership(run, entries_.data(), keys, loadList, k) ||
                !MarkKept(srcStore, lineStore, p, entries_.data(), k, run.keptBits)) {
                if (run.why.empty())
                    run.why = srcStore.error().empty() ? lineStore.error() : srcStore.error();
                return false;
            }
            run.written += k;
        }
    }
    run.listEntries.clear();
    if (!run.byLine && !DistinctLinesThroughPartitions(run))
        return false;
    entries_.clear();
    run.keptLines.UseBits(run.keptBits);
    return true;
}

// The lines that passed (their bits in run.keptBits), hashed by the whole
// line into partitions by that hash: the first line of each distinct line
// kept, its bit set anew.
bool TSetOpThread::DistinctLinesThroughPartitions(TRunState& run) {
    const std::string dir = options.tempDir.empty() ? DefaultTempDir() : options.tempDir;
    const size_t parts = size_t{1} << run.plan.partBits;
    TPartStore srcStore(dir, parts, run.plan.chunkBytes);
    TPartStore lineStore(dir, parts, run.plan.chunkBytes);
    if (!srcStore.Open() || !lineStore.Open()) {
        run.why = srcStore.error().empty() ? lineStore.error() : srcStore.error();
        return false;
    }
    if (!PassToPartitions(run.source, run.lineSpec, options.threads, run.plan, entries_, srcStore,
                          0, &lineStore, run.why, &run.keptBits) ||
        !lineStore.Finish())
        return false;
    TKeptLines::ClearBits(run.keptBits, run.source.lines);
    run.written = 0;
    for (size_t p = 0; p < parts; ++p) {
        if (!LoadPartition(srcStore, p, entries_, run.why))
            return false;
        uint64_t k = 0;
        if (!KeepDistinctLines(run, entries_.data(), entries_.size(), true, k) ||
            !MarkKept(srcStore, lineStore, p, entries_.data(), k, run.keptBits)) {
            if (run.why.empty())
                run.why = srcStore.error().empty() ? lineStore.error() : srcStore.error();
            return false;
        }
        run.written += k;
    }
    return true;
}

bool TSetOpThread::WriteKeptLines(TRunState& run) {
    ReportForward(kAlgebraWriting);
    TLineMapData& lm = run.source.lm;
    PlanTasks(lm.lmapsize);
    TProgressShare share(lm.lmapsize);
    return WriteInSourceOrder(lm, run.source.ranges, run.keptLines, &run.out,
                              options.removed.empty() ? nullptr : &run.removedOut, &share,
                              options.threads, run.why);
}

bool TSetOpThread::Run() {
    TCountTasks counting(&progress);
    ReportForward(kAlgebraReading);
    TRunState run;
    run.keySpec = options.key;
    run.byLine = run.keySpec.kind == TKeyKind::kLine;
    if (run.byLine)
        run.lineSpec = run.keySpec;
    else
        run.lineSpec.utf8 = run.keySpec.utf8;
    if (!OpenInputs(run) || !CountInputs(run))
        return false;
    if (!(run.plan.external ? KeepThroughPartitions(run) : KeepInMemory(run)) ||
        !WriteKeptLines(run)) {
        Fail(run.why);
        return false;
    }
    std::vector<const TLineMapData*> read{&run.source.lm};
    std::vector<TLineMapData*> lists;
    for (const auto& l : run.others) {
        read.push_back(&l->lm);
        lists.push_back(&l->lm);
    }
    if (!options.skipped.empty() &&
        !WriteSkippedLines(run.listNotes, lists, options.shownLists, run.skippedOut, run.why)) {
        Fail(run.why);
        return false;
    }
    results_.warnings.unreadList = run.listNotes.unread;
    results_.warnings.optionRules = run.listNotes.options;
    results_.warnings.skippedFile = options.skipped;
    results_.summary.localNameLines = run.listNotes.localNames.lines;
    if (!CommitOutputs(read, run.out, options.removed.empty() ? nullptr : &run.removedOut,
                       options.skipped.empty() ? nullptr : &run.skippedOut))
        return false;
    results_.linesWritten = run.written;
    results_.sourceLines = run.source.lines;
    return true;
}

// ---- count ----

std::string TKeyCountThread::What() const {
    return "Cannot count the keys of";
}

std::vector<std::string> TKeyCountThread::Inputs() const {
    return options.sources;
}

// One run's sources, how it goes, and the rows it counted.
struct TKeyCountThread::TRunState {
    TKeySpec keySpec;
    Source source;
    TOutputFile out;
    uint64_t cap = 0;
    Plan plan;
    unsigned below = kHashBits;
    // One row per key: tallied in one pass, in `tallied`, where the keys
    // are few; else counted in hash order, in `counted` (a run in memory
    // counts in place, in entries_).
    TDupEntry* rows = nullptr;
    uint64_t rowCount = 0;
    std::vector<TDupEntry> tallied;
    GrowArray<TDupEntry> counted;
    std::string why;
};

bool TKeyCountThread::OpenInputs(TRunState& run) {
    // The counts would take the place of the lines they count.
    TJobFiles files;
    files.lists = options.sources;
    files.listWord = "source";
    files.dst = options.dst;
    files.dstWord = "counts";
    if (!FilesApart(files))
        return false;
    // An LF list among them makes them all LF lists.
    lineEnds_.Decide(Inputs());
    lineEnds_.Apply(run.source.lm, run.out);
    // Several sources count together, mapped side by side as one list.
    // A source is read as its byte-order mark says.
    if (!OpenSourceLists(options.sources, run.source.lm, TMapUse::kWhole, true))
        return false;
    if (!run.out.Open(options.dst)) {
        Fail(run.out.error());
        return false;
    }
    run.cap = CapOf(options.memoryCap);
    if (!CountRanges(run.source.lm, RangeBytesOf(run.cap), run.source.ranges, run.source.lines))
        return false;
    results_.linesRead = run.source.lines;
    run.plan = PlanRun(run.source.lines, run.cap, 1);
    run.below = kHashBits - run.plan.partBits;
    return true;
}

bool TKeyCountThread::TallyKeys(TRunState& run, bool& done) {
    done = false;
    // Built keys are tallied in one pass, where they are few.
    if (!TallyWorthIt(run.source.lm, run.keySpec))
        return true;
    ReportForward(kAlgebraComparing);
    if (!TallyOnePass(run.source, run.keySpec, options.threads, run.cap, entries_, run.tallied,
                      done, run.why))
        return false;
    if (done) {
        run.rows = run.tallied.data();
        run.rowCount = run.tallied.size();
    }
    return true;
}

// The entries in buckets (of a pass over the run, or of one partition),
// each bucket sorted on its way, into rows at the front of entries_.
bool TKeyCountThread::CountPart(TRunState& run, const THashPartitions& buckets, uint64_t& keys) {
    ReportForward(kAlgebraSorting);
    return CountKeys(run.source.lm, run.keySpec, entries_.data(), buckets, options.threads, keys,
                     run.why, true, [this] { ReportForward(kAlgebraComparing); });
}

bool TKeyCountThread::CountInMemory(TRunState& run) {
    Source& source = run.source;
    THashPartitions buckets;
    if (!HashWhole(source, run.keySpec, options.threads, entries_, buckets, run.why))
        return false;
    if (!CountPart(run, buckets, run.rowCount))
        return false;
    run.rows = entries_.data();
    return true;
}

bool TKeyCountThread::CountThroughPartitions(TRunState& run) {
    const std::string dir = options.tempDir.empty() ? DefaultTempDir() : options.tempDir;
    const size_t parts = size_t{1} << run.plan.partBits;
    TPartStore store(dir, parts, run.plan.chunkBytes);
    if (!store.Open()) {
        run.why = store.error();
        return false;
    }
    if (!PassToPartitions(run.source, run.keySpec, options.threads, run.plan, entries_, store, 0,
                          nullptr, run.why))
        return false;
    for (size_t p = 0; p < parts; ++p) {
        if (!LoadPartition(store, p, entries_, run.why))
            return false;
        uint64_t k = 0;
        const THashPartitions buckets = BucketsOfPart(entries_, options.threads, run.below);
        if (!CountPart(run, buckets, k))
            return false;
        run.counted.resize(run.rowCount + k);
        std::copy(entries_.data(), entries_.data() + k, run.counted.data() + run.rowCount);
        run.rowCount += k;
    }
    entries_.clear();
    run.rows = run.counted.data();
    return true;
}

// The key shown: the first line of the key as written for the line key (its
// normal form or its fragment aside); an origin, a host or
// site is built, and written out to be sorted.
bool TKeyCountThread::WriteRows(TRunState& run) {
    ReportForward(kAlgebraWriting);
    const TKeySpec& keySpec = run.keySpec;
    TLineMapData& lm = run.source.lm;
    TDupEntry* rows = run.rows;
    uint64_t rowCount = run.rowCount;
    uint64_t blank = 0;
    // An origin is short: read once into the arena, its rows are ordered
    // there, not by reading two lines of the mapping at every compare.
    const bool built = keySpec.kind == TKeyKind::kHost || keySpec.kind == TKeyKind::kSite ||
                       keySpec.kind == TKeyKind::kOrigin;
    const TKeySpec shown = ShownKeySpec(keySpec);
    // The phase's figure: the keys built, the rows put in order, the lines
    // written.
    PlanTasks((built ? rowCount : 0) + 2 * rowCount);
    std::string arena;
    if (built) {
        TProgressShare building(rowCount);
        if (!BuildShownKeys(lm, keySpec, rows, rowCount, arena, blank, &building)) {
            run.why = ShrankMessage(lm);
            return false;
        }
    }
    uint64_t blankRows = 0;
    if (!built && !MarkBlankRows(lm, rows, rowCount, options.threads, blank, blankRows)) {
        run.why = ShrankMessage(lm);
        return false;
    }
    {
        TProgressShare ordering(rowCount);
        // The rows of blank lines, counted as none, come last, where they
        // are left out.
        if (built) {
            OrderArenaRows(arena, rows, rowCount, options.top, options.threads, &ordering);
        } else if (!OrderRows(lm, shown, rows, rowCount, options.top, options.threads, &ordering)) {
            run.why = ShrankMessage(lm);
            return false;
        }
    }
    rowCount -= blankRows;
    const uint64_t n = options.top != 0 ? std::min(options.top, rowCount) : rowCount;
    TProgressShare writing(n);
    bool wrote = false;
    if (!built && lm.lmaptype == kEncAnsi && KeyIsPrefix(shown)) {
        wrote =
            WriteMappedRowLines(rows, n, options.threads, lm, shown, run.out, &writing, run.why);
    } else {
        const TRowKey keyOf = [&](const TDupEntry& row, std::string& text) {
            if (!built)
                return AppendKey(lm, shown, row, text);
            text += ArenaKey(arena, row.pos);
            return true;
        };
        wrote = WriteRowLines(rows, n, options.threads, keyOf, run.out, &writing, ShrankMessage(lm),
                              run.why);
    }
    if (!wrote)
        return false;
    results_.keysCounted = rowCount;
    results_.linesWritten = n;
    results_.summary.blankLines = blank;
    return true;
}

bool TKeyCountThread::Run() {
    TCountTasks counting(&progress);
    ReportForward(kAlgebraReading);
    TRunState run;
    run.keySpec = options.key;
    if (!OpenInputs(run))
        return false;
    bool tallied = false;
    if (!TallyKeys(run, tallied) ||
        (!tallied && !(run.plan.external ? CountThroughPartitions(run) : CountInMemory(run))) ||
        !WriteRows(run)) {
        Fail(run.why);
        return false;
    }
    return CommitOutputs({&run.source.lm}, run.out, nullptr);
}

} // namespace tessily
