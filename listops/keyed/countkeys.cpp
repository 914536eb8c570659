#include "keyed/countkeys.h"

#include "keyed/entrykey.h"
#include "keyed/remove.h"
#include "keyed/rows.h"
#include "run/parallel.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace tessily {

namespace {

// Counts the keys of one partition, a[0..n) sorted by hash, into rows at
// its front.
class PartitionCount {
public:
    PartitionCount(const TLineMapData& lm, const TKeySpec& keySpec) : keys_(lm, keySpec) {}

    bool Run(const TLineMapData& lm, TDupEntry* a, uint64_t n, uint64_t& rows) {
        uint64_t w = 0;
        const bool done = ForEachKeyGroup(
            lm, a, n,
            [&](uint64_t i) {
                TDupEntry row = a[i];
                SetRowCount(row, 1);
                a[w++] = row;
                return true;
            },
            [&](uint64_t k, uint64_t count) { return CountGroup(a + k, count, a, w); });
        rows = w;
        return done;
    }

private:
    // g[0..n) share both hashes, g[0] first in the file: appends a row for
    // every distinct key among them to a[w...], which lies at or before g.
    bool CountGroup(TDupEntry* g, uint64_t n, TDupEntry* a, uint64_t& w) {
        if (n > 1 && !keys_.Classify(g, n))
            return false;
        if (n == 1 || keys_.AllSame()) {
            TDupEntry row = g[0];
            SetRowCount(row, n);
            a[w++] = row;
            return true;
        }
        // Different keys behind both hashes: each counted by its own lines,
        // met in file order so that each row is its key's first line.
        std::sort(g + 1, g + n,
                  [](const TDupEntry& x, const TDupEntry& y) { return x.pos < y.pos; });
        std::vector<std::pair<std::string, TDupEntry>> keys;
        std::string key;
        for (uint64_t m = 0; m < n; ++m) {
            if (!keys_.Key(g[m], key))
                return false;
            auto it = std::find_if(keys.begin(), keys.end(),
                                   [&](const auto& k) { return k.first == key; });
            if (it == keys.end()) {
                TDupEntry row = g[m];
                SetRowCount(row, 1);
                keys.emplace_back(key, row);
            } else {
                SetRowCount(it->second, RowCount(it->second) + 1);
            }
        }
        for (const auto& k : keys)
            a[w++] = k.second;
        return true;
    }

    TKeyGroup keys_;
};

} // namespace

bool CountKeys(const TLineMapData& lm, const TKeySpec& keySpec, TDupEntry* a,
               const THashPartitions& parts, unsigned threads, uint64_t& rows, std::string& error,
               bool sortFirst, const std::function<void()>& begun) {
    std::vector<uint64_t> perPart(parts.count(), 0);
    threads = ThreadCount(threads);
    std::vector<PartitionCount> counters(threads, PartitionCount(lm, keySpec));
    if (!FinishBuckets(a, parts, threads, sortFirst, begun, [&](size_t p, unsigned slot) {
            return counters[slot].Run(lm, a + parts.Begin(p), parts.Size(p), perPart[p]);
        })) {
        error = lm.error.empty() ? ShrankMessage(lm) : lm.error;
        return false;
    }
    rows = PackKept(a, parts, perPart);
    return true;
}

uint64_t PackKept(TDupEntry* a, const THashPartitions& parts, const std::vector<uint64_t>& count) {
    // Packing forward never overtakes: each partition's kept entries are at
    // or after the place they move to.
    uint64_t n = 0;
    for (size_t p = 0; p < parts.count(); ++p) {
        const TDupEntry* from = a + parts.Begin(p);
        if (from != a + n)
            std::copy(from, from + count[p], a + n);
        n += count[p];
    }
    return n;
}

TKeySpec ShownKeySpec(const TKeySpec& keySpec) {
    return keySpec.kind == TKeyKind::kLine ? TKeySpec{} : keySpec;
}

bool BuildShownKeys(const TLineMapData& lm, const TKeySpec& keySpec, TDupEntry* rows, uint64_t& n,
                    std::string& arena, uint64_t& blank, TProgressShare* share) {
    const bool made = keySpec.kind == TKeyKind::kHost || keySpec.kind == TKeyKind::kSite;
    const TKeySpec shown = ShownKeySpec(keySpec);
    std::string key;
    uint64_t w = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (share != nullptr && i % 4096 == 0)
            share->At(i, n);
        if (!ReadKey(lm, shown, rows[i], key))
            return false;
        // A line that is no URL is shown as it stands.
        const std::string_view text =
            made && !key.empty() && key[0] == ' ' ? std::string_view(key).substr(1) : key;
        // Blank lines are no key: their lines counted apart, without a row.
        if (KeyIsBlank(text)) {
            blank += RowCount(rows[i]);
            continue;
        }
        const uint64_t length = text.size();
        rows[w] = rows[i];
        rows[w++].pos = arena.size();
        arena.append(reinterpret_cast<const char*>(&length), sizeof length);
        arena.append(text);
    }
    n = w;
    return true;
}

} // namespace tessily
