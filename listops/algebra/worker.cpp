#include "algebra/worker.h"

#include "algebra/keyjoin.h"
#include "algebra/keytally.h"
#include "keyed/duptest.h"
#include "keyed/entrykey.h"
#include "keyed/partstore.h"
#include "keyed/plan.h"
#include "keyed/scan.h"
#include "keyed/sort.h"
#include "keyed/sourceorder.h"
#include "linestore/linemap.h"
#include "run/outputfile.h"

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
struct Plan {
    bool external = false;
    unsigned partBits = 0;
    uint64_t batchLines = 0; // entries hashed at a time during a pass
    size_t chunkBytes = 0;   // buffer of each partition's file data
    uint64_t rangeBytes = 0;
};

uint64_t CapOf(uint64_t memoryCap) {
    return memoryCap != 0 ? memoryCap : DefaultMemoryCap();
}

// Ranges small enough that the entries of one stay well within the cap
// (see the dedup worker).
uint64_t RangeBytes(uint64_t cap) {
    return std::clamp<uint64_t>(cap / 32, 256, kHashRangeBytes);
}

// `held`: the entries the run holds at once in memory.
Plan PlanRun(uint64_t held, uint64_t cap, unsigned stores) {
    Plan plan;
    plan.rangeBytes = RangeBytes(cap);
    plan.external = held * sizeof(TDupEntry) > cap;
    if (!plan.external)
        return plan;
    // Each partition's entries are to fill half the cap at most.
    const uint64_t half = std::max<uint64_t>(cap / 2, 1);
    plan.partBits = 1;
    while (plan.partBits < 12 && ((held * sizeof(TDupEntry)) >> plan.partBits) > half)
        ++plan.partBits;
    plan.batchLines = std::max<uint64_t>(cap / 4 / sizeof(TDupEntry), 1);
    const uint64_t perBuffer = (cap / 4 >> plan.partBits) / stores;
    plan.chunkBytes = static_cast<size_t>(std::clamp<uint64_t>(perBuffer, 64, 1 << 20) / 16 * 16);
    return plan;
}

// Hashes `s` a batch of whole ranges, of `batchLines` at most, at a time
// (in file order) into `batch`, and calls f(batch, n) for each; stops at
// the first f that returns false. False on a read fault.
template <class F>
bool ForEachBatch(Source& s, const TKeySpec& keySpec, unsigned threads, uint64_t batchLines,
                  GrowArray<TDupEntry>& batch, std::string& error, F&& f) {
    for (size_t k = 0; k < s.ranges.size();) {
        size_t end = k;
        uint64_t n = 0;
        while (end < s.ranges.size() && (end == k || n + s.ranges[end].lines <= batchLines))
            n += s.ranges[end++].lines;
        batch.resize(n);
        if (!HashRanges(s.lm, keySpec, threads, s.ranges.data() + k, end - k, batch.data())) {
            error = s.lm.error;
            return false;
        }
        if (!f(batch.data(), n))
            return true;
        k = end;
    }
    return true;
}

// Hashes `s` a batch at a time (so that every partition holds its lines in
// the order of the list), and appends each entry to partition
// `first + hash >> shift` of `store`, with its line number to `lineStore`
// when there is one.
bool PassToPartitions(Source& s, const TKeySpec& keySpec, unsigned threads, const Plan& plan,
                      GrowArray<TDupEntry>& batch, TPartStore& store, size_t first,
                      TPartStore* lineStore, std::string& error) {
    const unsigned shift = 32 - plan.partBits;
    uint64_t lineNumber = 0;
    bool stored = true;
    if (!ForEachBatch(s, keySpec, threads, plan.batchLines, batch, error,
                      [&](const TDupEntry* e, uint64_t n) {
                          for (uint64_t i = 0; i < n && stored; ++i) {
                              const size_t p = first + (e[i].hash >> shift);
                              stored = store.Append(p, &e[i], sizeof(TDupEntry)) &&
                                       (lineStore == nullptr ||
                                        lineStore->Append(p - first, &lineNumber, 8));
                              ++lineNumber;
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

// Lines hashed at a time when keys are tallied.
constexpr uint64_t kTallyBatchLines = uint64_t{1} << 21;

// The bytes the tables of a tally may take: a quarter of the cap, and at
// most enough for a few million keys, so that a list of more keys gives up
// early.
constexpr uint64_t kMaxTallyBytes = 256 << 20;
uint64_t TallyBudget(uint64_t cap) {
    return std::min(cap / 4, kMaxTallyBytes);
}

// Counts the keys of `s` in one pass in file order (see TKeyTally) into
// `rows`; `done` is false when they outgrew the budget. False on a fault.
bool TallyKeys(Source& s, const TKeySpec& keySpec, unsigned threads, uint64_t cap,
               GrowArray<TDupEntry>& batch, std::vector<TDupEntry>& rows, bool& done,
               std::string& error) {
    TKeyTally tally(keySpec, threads, TallyBudget(cap));
    bool fault = false;
    if (TKeyTally::InPlace(s.lm, keySpec)) {
        if (!tally.AddRanges(s.lm, s.ranges.data(), s.ranges.size(), error))
            return false;
    } else if (!ForEachBatch(s, keySpec, threads, kTallyBatchLines, batch, error,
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

bool LoadPartition(TPartStore& store, size_t p, GrowArray<TDupEntry>& to, std::string& error) {
    to.resize(store.Bytes(p) / sizeof(TDupEntry));
    if (!store.Read(p, reinterpret_cast<char*>(to.data()))) {
        error = store.error();
        return false;
    }
    return true;
}

// The names of a job's lists for a message: "a", "b".
std::string Named(const std::vector<std::string>& paths) {
    std::string names;
    for (const std::string& path : paths)
        names += (names.empty() ? "\"" : ", \"") + path + "\"";
    return names;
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

void TAlgebraThread::SetStatus() {
    if (onstatus)
        onstatus(status);
}

void TAlgebraThread::Report(int32_t code) {
    // Partitions go through the phases again; only a phase not yet reached
    // is reported, so the display moves forward.
    if (code != kAlgebraDone && code != kAlgebraFailed && code <= status)
        return;
    progress.Reset();
    status = code;
    Synchronize([this] { SetStatus(); });
}

void TAlgebraThread::Execute() {
    results_ = TAlgebraResults{};
    lineEnds_ = TLineEnds{};
    lineEnds_.mode = options.lineEnds;
    lineEnds_.encoding = options.encoding;
    bool ok = false;
    try {
        ok = Run();
    } catch (const std::bad_alloc&) {
        entries_.clear();
        listEntries_.clear();
        Fail(What() + " " + Named(Sources()) + ": out of memory");
    }
    entries_.clear();
    listEntries_.clear();
    results_.lfOnly = std::move(lineEnds_.lfOnly);
    results_.lfFound = std::move(lineEnds_.lfFound);
    if (ok && !results_.warnings.Message().empty())
        Warn(results_.warnings.Message());
    Report(ok ? kAlgebraDone : kAlgebraFailed);
    SetTerminated();
}

namespace {

// Opens one list as the jobs read it, in place: ANSI text, or UTF-8 bytes
// as they stand, past a mark where the user named UTF-8. Once checked, its
// lines are UTF-8 wherever the run's encoding says so.
bool OpenSource(const std::string& path, TTextEncoding encoding, TLineEnds& lineEnds, Source& s,
                std::string& error) {
    s.lm.lf = lineEnds.Lf();
    s.lm.utf8 = encoding == TTextEncoding::kUtf8;
    if (!MapLineFile(path, s.lm) && !s.lm.error.empty()) {
        error = s.lm.error;
        return false;
    }
    if (s.lm.lmaptype != kEncAnsi) {
        error = "Cannot read \"" + path + "\": it is " +
                (s.lm.lmaptype == kEncUtf8 ? "UTF-8 text with a byte-order mark, which "
                                             "--encoding=utf-8 reads"
                                           : "UTF-16 text, and only ANSI or UTF-8 lists are "
                                             "compared");
        return false;
    }
    lineEnds.Check(s.lm);
    return true;
}

// NUL bytes, lines of a UTF-8 list that are not UTF-8 (see linetally.h).
bool NoteSource(TLineWarnings& w, TLineMapData& lm, std::string& error) {
    if (!tessily::NoteSource(w, lm)) {
        error = lm.error;
        return false;
    }
    return true;
}

bool CountSource(Source& s, unsigned threads, uint64_t rangeBytes, TLineWarnings& w,
                 std::string& error) {
    TOddLineEnds odd;
    if (!CountLines(s.lm, threads, rangeBytes, s.ranges, s.lines, &odd)) {
        error = s.lm.error;
        return false;
    }
    NoteOddLineEnds(s.lm, odd, w);
    return true;
}

} // namespace

std::string TSetOpThread::What() const {
    return options.op == TSetOp::kSubtract ? "Cannot subtract lists from" : "Cannot compare";
}

std::vector<std::string> TSetOpThread::Sources() const {
    std::vector<std::string> all{options.src};
    all.insert(all.end(), options.lists.begin(), options.lists.end());
    return all;
}

bool TSetOpThread::Run() {
    TCountTasks counting(&progress);
    Report(kAlgebraReading);
    std::string why;
    auto failed = [&] {
        Fail(why);
        return false;
    };
    const TKeySpec keySpec = options.key;
    Source source;
    std::vector<std::unique_ptr<Source>> others;
    TOutputFile out, removedOut;
    // An LF list among them makes them all LF lists.
    lineEnds_.Decide(Sources());
    lineEnds_.Apply(source.lm, out);
    lineEnds_.Apply(source.lm, removedOut);
    // Every list is opened before a target is made: a list that cannot be
    // read leaves nothing written.
    if (!OpenSource(options.src, options.encoding, lineEnds_, source, why) ||
        !NoteSource(results_.warnings, source.lm, why))
        return failed();
    for (const std::string& path : options.lists) {
        others.push_back(std::make_unique<Source>());
        if (!OpenSource(path, options.encoding, lineEnds_, *others.back(), why) ||
            !NoteSource(results_.warnings, others.back()->lm, why))
            return failed();
    }
    if (!out.Open(options.dst) || (!options.removed.empty() && !removedOut.Open(options.removed))) {
        why = out.error().empty() ? removedOut.error() : out.error();
        return failed();
    }
    const uint64_t cap = CapOf(options.memoryCap);
    uint64_t largest = 0;
    if (!CountSource(source, options.threads, RangeBytes(cap), results_.warnings, why))
        return failed();
    results_.linesRead = source.lines;
    for (auto& l : others) {
        if (!CountSource(*l, options.threads, RangeBytes(cap), results_.warnings, why))
            return failed();
        largest = std::max(largest, l->lines);
        results_.linesRead += l->lines;
    }
    const Plan plan = PlanRun(source.lines + largest, cap, 3);
    const unsigned below = 32 - plan.partBits;

    // The source's entries of one partition, a[0..n) in file order, against
    // the lists' entries of the same hashes, one list at a time; leaves the
    // first line of each key kept at a[0..k), sorted by place.
    auto solve = [&](TDupEntry* a, uint64_t n,
                     const std::function<bool(size_t, uint64_t&)>& loadList, uint64_t& k) {
        Report(kAlgebraSorting);
        const THashPartitions parts = SortByHash(a, n, options.threads, below);
        Report(kAlgebraComparing);
        TKept kept;
        if (!RemoveDuplicates(source.lm, keySpec, a, parts, options.threads, kept)) {
            why = source.lm.error;
            return false;
        }
        const uint64_t keys = PackKept(a, parts, kept.count);
        std::vector<uint64_t> alive((keys + 63) / 64, ~uint64_t{0});
        std::vector<uint64_t> found;
        for (size_t l = 0; l < others.size() && keys > 0; ++l) {
            uint64_t m = 0;
            if (!loadList(l, m))
                return false;
            SortByHash(listEntries_.data(), m, options.threads, below);
            found.assign(alive.size(), 0);
            if (!MarkShared(source.lm, a, keys, others[l]->lm, listEntries_.data(), m, keySpec,
                            options.threads, found, why))
                return false;
            for (size_t w = 0; w < alive.size(); ++w)
                alive[w] &= options.op == TSetOp::kSubtract ? ~found[w] : found[w];
        }
        uint64_t w = 0;
        for (uint64_t i = 0; i < keys; ++i)
            if ((alive[i >> 6] >> (i & 63) & 1) != 0)
                a[w++] = a[i];
        THashPartitions whole;
        whole.bounds = {0, w};
        TKept all;
        all.count = {w};
        k = KeptInFileOrder(a, whole, all, options.threads);
        return true;
    };

    TKeptLines keptLines;
    std::vector<uint64_t> keptBits;
    uint64_t written = 0;
    if (!plan.external) {
        entries_.resize(source.lines);
        if (!HashRanges(source.lm, keySpec, options.threads, source.ranges.data(),
                        source.ranges.size(), entries_.data())) {
            why = source.lm.error;
            return failed();
        }
        auto hashList = [&](size_t l, uint64_t& m) {
            Source& s = *others[l];
            Report(kAlgebraReading);
            listEntries_.resize(s.lines);
            m = s.lines;
            if (!HashRanges(s.lm, keySpec, options.threads, s.ranges.data(), s.ranges.size(),
                            listEntries_.data())) {
                why = s.lm.error;
                return false;
            }
            return true;
        };
        if (!solve(entries_.data(), source.lines, hashList, written))
            return failed();
        listEntries_.clear();
        keptLines.UseStarts(entries_.data(), written);
    } else {
        const std::string dir = options.tempDir.empty() ? DefaultTempDir() : options.tempDir;
        const size_t parts = size_t{1} << plan.partBits;
        TPartStore srcStore(dir, parts, plan.chunkBytes);
        TPartStore lineStore(dir, parts, plan.chunkBytes);
        TPartStore listStore(dir, parts * others.size(), plan.chunkBytes);
        if (!srcStore.Open() || !lineStore.Open() || (!others.empty() && !listStore.Open())) {
            why = !srcStore.error().empty()    ? srcStore.error()
                  : !lineStore.error().empty() ? lineStore.error()
                                               : listStore.error();
            return failed();
        }
        if (!PassToPartitions(source, keySpec, options.threads, plan, entries_, srcStore, 0,
                              &lineStore, why) ||
            !lineStore.Finish())
            return failed();
        for (size_t l = 0; l < others.size(); ++l)
            if (!PassToPartitions(*others[l], keySpec, options.threads, plan, entries_, listStore,
                                  l * parts, nullptr, why))
                return failed();
        TKeptLines::ClearBits(keptBits, source.lines);
        for (size_t p = 0; p < parts; ++p) {
            if (!LoadPartition(srcStore, p, entries_, why))
                return failed();
            auto loadList = [&](size_t l, uint64_t& m) {
                if (!LoadPartition(listStore, l * parts + p, listEntries_, why))
                    return false;
                m = listEntries_.size();
                return true;
            };
            uint64_t k = 0;
            if (!solve(entries_.data(), entries_.size(), loadList, k) ||
                !MarkKept(srcStore, lineStore, p, entries_.data(), k, keptBits)) {
                if (why.empty())
                    why = srcStore.error().empty() ? lineStore.error() : srcStore.error();
                return failed();
            }
            written += k;
        }
        entries_.clear();
        listEntries_.clear();
        keptLines.UseBits(keptBits);
    }
    Report(kAlgebraWriting);
    PlanTasks(source.lm.lmapsize);
    TProgressShare share(source.lm.lmapsize);
    if (!WriteInSourceOrder(source.lm, keptLines, &out,
                            options.removed.empty() ? nullptr : &removedOut, &share, why))
        return failed();
    // The lines taken away are written only beside the target: a target
    // that cannot be put in place takes them with it.
    if (!out.Commit() || (!options.removed.empty() && !removedOut.Commit())) {
        why = out.error().empty() ? removedOut.error() : out.error();
        return failed();
    }
    results_.linesWritten = written;
    results_.sourceLines = source.lines;
    return true;
}

std::string TKeyCountThread::What() const {
    return "Cannot count the keys of";
}

std::vector<std::string> TKeyCountThread::Sources() const {
    return options.sources;
}

bool TKeyCountThread::Run() {
    TCountTasks counting(&progress);
    Report(kAlgebraReading);
    std::string why;
    auto failed = [&] {
        Fail(why);
        return false;
    };
    const TKeySpec keySpec = options.key;
    Source source;
    TOutputFile out;
    // An LF list among them makes them all LF lists.
    lineEnds_.Decide(Sources());
    lineEnds_.Apply(source.lm, out);
    if (options.sources.size() == 1) {
        if (!OpenSource(options.sources[0], options.encoding, lineEnds_, source, why) ||
            !NoteSource(results_.warnings, source.lm, why))
            return failed();
    } else {
        // Several sources count together, mapped side by side as one list.
        for (const std::string& path : options.sources)
            if (DetectEncoding(path) != kEncAnsi) {
                Source probe;
                if (!OpenSource(path, options.encoding, lineEnds_, probe, why))
                    return failed();
            }
        source.lm.utf8 = options.encoding == TTextEncoding::kUtf8;
        if (!MapLineFiles(options.sources, source.lm) && !source.lm.error.empty()) {
            why = source.lm.error;
            return failed();
        }
        for (size_t i = 0; i < source.lm.lists.size(); ++i) {
            TListView list(source.lm, i);
            lineEnds_.Check(list.lm);
        }
        lineEnds_.Settle(source.lm);
        for (size_t i = 0; i < source.lm.lists.size(); ++i) {
            TListView list(source.lm, i);
            if (!NoteSource(results_.warnings, list.lm, why))
                return failed();
        }
    }
    if (!out.Open(options.dst)) {
        why = out.error();
        return failed();
    }
    const uint64_t cap = CapOf(options.memoryCap);
    if (!CountSource(source, options.threads, RangeBytes(cap), results_.warnings, why))
        return failed();
    results_.linesRead = source.lines;
    const Plan plan = PlanRun(source.lines, cap, 1);
    const unsigned below = 32 - plan.partBits;

    // One row per key: tallied in one pass, in `tallied`, where the keys are
    // few; else counted in hash order, in listEntries_ (a run in memory
    // counts in place, in entries_).
    TDupEntry* rows = nullptr;
    uint64_t rowCount = 0;
    std::vector<TDupEntry> tallied;
    bool fewKeys = false;
    // Most lines of a list are their own line key: only the keys that
    // lines share are tallied.
    if (keySpec.kind != TKeyKind::kLine) {
        Report(kAlgebraComparing);
        if (!TallyKeys(source, keySpec, options.threads, cap, entries_, tallied, fewKeys, why))
            return failed();
    }
    auto countPart = [&](uint64_t n, uint64_t& k) {
        Report(kAlgebraSorting);
        const THashPartitions parts = SortByHash(entries_.data(), n, options.threads, below);
        Report(kAlgebraComparing);
        return CountKeys(source.lm, keySpec, entries_.data(), parts, options.threads, k, why);
    };
    if (fewKeys) {
        rows = tallied.data();
        rowCount = tallied.size();
    } else if (!plan.external) {
        entries_.resize(source.lines);
        if (!HashRanges(source.lm, keySpec, options.threads, source.ranges.data(),
                        source.ranges.size(), entries_.data())) {
            why = source.lm.error;
            return failed();
        }
        if (!countPart(source.lines, rowCount))
            return failed();
        rows = entries_.data();
    } else {
        const std::string dir = options.tempDir.empty() ? DefaultTempDir() : options.tempDir;
        const size_t parts = size_t{1} << plan.partBits;
        TPartStore store(dir, parts, plan.chunkBytes);
        if (!store.Open()) {
            why = store.error();
            return failed();
        }
        if (!PassToPartitions(source, keySpec, options.threads, plan, entries_, store, 0, nullptr,
                              why))
            return failed();
        for (size_t p = 0; p < parts; ++p) {
            if (!LoadPartition(store, p, entries_, why))
                return failed();
            uint64_t k = 0;
            if (!countPart(entries_.size(), k))
                return failed();
            listEntries_.resize(rowCount + k);
            std::copy(entries_.data(), entries_.data() + k, listEntries_.data() + rowCount);
            rowCount += k;
        }
        entries_.clear();
        rows = listEntries_.data();
    }

    // The key shown: the first line of the key as written for the line key
    // (its normal form or its fragment aside), the origin as first written;
    // a host or site is built, and written out to be sorted.
    Report(kAlgebraWriting);
    const bool made = keySpec.kind == TKeyKind::kHost || keySpec.kind == TKeyKind::kSite;
    // An origin is short: read once into the arena, its rows are ordered
    // there, not by reading two lines of the mapping at every compare.
    const bool built = made || keySpec.kind == TKeyKind::kOrigin;
    const TKeySpec shown = keySpec.kind == TKeyKind::kLine ? TKeySpec{} : keySpec;
    std::string arena, key;
    if (built) {
        for (uint64_t i = 0; i < rowCount; ++i) {
            if (!ReadKey(source.lm, keySpec, rows[i], key)) {
                why = ShrankMessage(source.lm);
                return failed();
            }
            // A line that is no URL is shown as it stands.
            const std::string_view text =
                made && !key.empty() && key[0] == ' ' ? std::string_view(key).substr(1) : key;
            const uint64_t length = text.size();
            rows[i].pos = arena.size();
            arena.append(reinterpret_cast<const char*>(&length), sizeof length);
            arena.append(text);
        }
        OrderArenaRows(arena, rows, rowCount, options.top);
    } else if (!OrderRows(source.lm, shown, rows, rowCount, options.top)) {
        why = ShrankMessage(source.lm);
        return failed();
    }
    const uint64_t n = options.top != 0 ? std::min(options.top, rowCount) : rowCount;
    std::string line;
    for (uint64_t i = 0; i < n; ++i) {
        std::string_view text;
        if (built) {
            text = ArenaKey(arena, rows[i].pos);
        } else {
            if (!ReadKey(source.lm, shown, rows[i], key)) {
                why = ShrankMessage(source.lm);
                return failed();
            }
            text = key;
        }
        line = std::to_string(RowCount(rows[i]));
        line += '\t';
        line += text;
        if (!out.WriteLine(line)) {
            why = out.error();
            return failed();
        }
    }
    if (!out.Commit()) {
        why = out.error();
        return failed();
    }
    results_.keysCounted = rowCount;
    results_.linesWritten = n;
    return true;
}

} // namespace tessily
