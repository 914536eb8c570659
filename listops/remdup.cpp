#include "remdup.h"

#include "linemap.h"
#include "outputfile.h"
#include "textcodec.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <unordered_set>

namespace tessily {

GrowArray<TListDups> duplist;

namespace {

std::mt19937& Random() {
    // Seeded differently on every start, so the arrangement of equal hashes
    // (and which line of a domain survives) is not fixed.
    static std::mt19937 rng = [] {
        std::random_device rd;
        auto now =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::seed_seq seq{rd(), rd(), static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32)};
        return std::mt19937(seq);
    }();
    return rng;
}

} // namespace

void SortDups(TListDups* a, int64_t L, int64_t R) {
    while (R > L) {
        std::uniform_int_distribution<int64_t> pick(0, R - L - 1);
        uint32_t pivot = a[L + pick(Random())].hash;
        int64_t i, j;
        for (;;) {
            i = L;
            j = R;
            while (j > i) {
                while (j > i && a[i].hash < pivot)
                    ++i;
                while (j > i && a[j].hash >= pivot)
                    --j;
                if (j > i) {
                    TListDups t = a[i];
                    a[i] = a[j];
                    a[j] = t;
                    ++i;
                    --j;
                }
            }
            if (a[i].hash >= pivot)
                --i;
            if (i >= L)
                break;
            // Nothing lies below the pivot: take the first larger value
            // instead, or stop if the whole range is one value.
            int64_t k = L;
            while (k <= R && a[k].hash == pivot)
                ++k;
            if (k > R)
                return;
            pivot = a[k].hash;
        }
        SortDups(a, L, i);
        // The right part is sorted second, as a loop rather than a call so
        // that long runs of right-hand partitions cost no stack.
        L = i + 1;
    }
}

uint32_t HashText(std::u16string_view text) {
    uint32_t h = 0;
    for (char16_t c : text)
        h = (h * 0x811C9DC5u) ^ c;
    return h;
}

uint32_t HashAnsi(std::string_view ansi) {
    uint32_t h = 0;
    for (char b : ansi)
        h = (h * 0x811C9DC5u) ^ kAnsiToUnicode[static_cast<unsigned char>(b)];
    return h;
}

namespace {

template <class C> size_t DomainLengthOf(std::basic_string_view<C> line) {
    const C slash = static_cast<C>('/');
    size_t from = 0;
    for (size_t p = 0; p + 1 < line.size(); ++p) {
        if (line[p] == slash && line[p + 1] == slash) {
            from = p + 2;
            break;
        }
    }
    size_t q = line.find(slash, from);
    return q == std::basic_string_view<C>::npos ? line.size() : q;
}

} // namespace

size_t DomainLength(std::u16string_view line) {
    return DomainLengthOf(line);
}
size_t DomainLength(std::string_view line) {
    return DomainLengthOf(line);
}

std::u16string ExtractDomain(std::u16string_view line) {
    return std::u16string(line.substr(0, DomainLength(line)));
}

const char* StatusText(int32_t status) {
    switch (status) {
    case kStatusReading:
        return "Reading source...";
    case kStatusSorting:
        return "Sorting urls...";
    case kStatusRemoving:
        return "Removing duplicates...";
    case kStatusWriting:
        return "Writing unique urls...";
    case kStatusDone:
        return "Done";
    case kStatusFailed:
        return "Failed";
    default:
        return "";
    }
}

namespace {

// How many lines ahead of the one being read the text is prefetched (the
// index entry twice as far): enough to cover a miss to memory.
constexpr size_t kPrefetchAhead = 16;

// Reads lines of one source and turns them into keys and output bytes. For
// an ANSI source the bytes are used as they are: Windows-1252 round-trips
// every byte, so decoding and re-encoding would change nothing.
class KeyReader {
public:
    KeyReader(TLineMapData& lm, bool removeurls) : lm_(lm), removeurls_(removeurls) {}

    // The key after its round trip through the ANSI code page, as bytes.
    std::string_view Key(uint32_t index) {
        if (lm_.lmaptype == kEncAnsi) {
            GetLineBytes(index, lm_, raw_);
            std::string_view line(raw_);
            return removeurls_ ? line : line.substr(0, DomainLength(line));
        }
        std::u16string text = GetLine(index, lm_);
        key_.clear();
        if (removeurls_)
            EncodeAnsiAppend(text, key_);
        else
            EncodeAnsiAppend(std::u16string_view(text).substr(0, DomainLength(text)), key_);
        return key_;
    }

    // The line as it is written: its text in the ANSI code page.
    std::string_view Output(uint32_t index) {
        GetLineAnsi(index, lm_, raw_);
        return raw_;
    }

    bool Faulted() const { return !lm_.error.empty(); }

private:
    TLineMapData& lm_;
    bool removeurls_;
    std::string raw_;
    std::string key_;
};

// Keeps the first entry of every run of equal hashes, and beside it the
// first entry of every other key that shares the hash: a 32-bit hash
// collides on real lists, and two different URLs are never duplicates.
// Kept entries are packed to the front; returns how many there are.
size_t RemoveDuplicates(TListDups* a, size_t n, KeyReader& keys, const TLineMapData& lm) {
    size_t w = 0;
    size_t i = 0;
    std::string first;
    std::unordered_set<std::string> others;
    // Only lines in runs of equal hashes are read; prefetch those ahead.
    auto inRun = [&](size_t k) {
        return (k > 0 && a[k - 1].hash == a[k].hash) || (k + 1 < n && a[k + 1].hash == a[k].hash);
    };
    size_t hintedIndex = 0, hintedText = 0;
    while (i < n && !keys.Faulted()) {
        size_t j = i + 1;
        while (j < n && a[j].hash == a[i].hash)
            ++j;
        // Hints run ahead of the read position; the packing (which writes
        // behind it) can at worst spoil a hint, never a result.
        for (size_t limit = std::min(n, j + 2 * kPrefetchAhead); hintedIndex < limit; ++hintedIndex)
            if (inRun(hintedIndex))
                PrefetchIndex(lm, a[hintedIndex].index);
        for (size_t limit = std::min(n, j + kPrefetchAhead); hintedText < limit; ++hintedText)
            if (inRun(hintedText))
                PrefetchText(lm, a[hintedText].index);
        a[w++] = a[i];
        if (j - i > 1) {
            first.assign(keys.Key(a[i].index));
            others.clear();
            for (size_t k = i + 1; k < j && !keys.Faulted(); ++k) {
                std::string_view key = keys.Key(a[k].index);
                if (key == first)
                    continue;
                if (others.emplace(key).second)
                    a[w++] = a[k];
            }
        }
        i = j;
    }
    return w;
}

} // namespace

void TRemDupThread::SetStatus() {
    if (onstatus)
        onstatus(status);
}

void TRemDupThread::Report(int32_t code) {
    status = code;
    Synchronize([this] { SetStatus(); });
}

bool TRemDupThread::Run() {
    Report(kStatusReading);
    TLineMapData lm;
    if (!BuildLineMap(src, lm) && !lm.error.empty()) {
        Fail(lm.error);
        return false;
    }
    const uint32_t n = lm.lmaprows;
    duplist.clear();
    duplist.resize(n);
    KeyReader keys(lm, removeurls);
    // A source cut short while it is read faults on every later line:
    // stop at the first fault rather than walk the rest of the index.
    for (uint32_t i = 0; i < n; ++i) {
        duplist[i] = TListDups{HashAnsi(keys.Key(i)), i};
        if (keys.Faulted()) {
            Fail(lm.error);
            return false;
        }
    }

    Report(kStatusSorting);
    SortDups(duplist.data(), 0, static_cast<int64_t>(n) - 1);

    Report(kStatusRemoving);
    size_t kept = RemoveDuplicates(duplist.data(), n, keys, lm);
    if (keys.Faulted()) {
        Fail(lm.error);
        return false;
    }

    Report(kStatusWriting);
    TOutputFile out;
    if (!out.Open(dst)) {
        Fail(out.error());
        return false;
    }
    for (size_t k = 0; k < kept; ++k) {
        if (k + 2 * kPrefetchAhead < kept)
            PrefetchIndex(lm, duplist[k + 2 * kPrefetchAhead].index);
        if (k + kPrefetchAhead < kept)
            PrefetchText(lm, duplist[k + kPrefetchAhead].index);
        std::string_view line = keys.Output(duplist[k].index);
        if (keys.Faulted()) {
            Fail(lm.error);
            return false;
        }
        if (!out.WriteLine(line)) {
            Fail(out.error());
            return false;
        }
    }
    if (!out.Commit()) {
        Fail(out.error());
        return false;
    }
    FreeLineMap(lm);
    return true;
}

void TRemDupThread::Execute() {
    bool ok = false;
    try {
        ok = Run();
    } catch (const std::bad_alloc&) {
        duplist.clear();
        Fail("Cannot remove duplicates from \"" + src + "\": out of memory");
    }
    duplist.clear();
    Report(ok ? kStatusDone : kStatusFailed);
    SetTerminated();
}

} // namespace tessily
