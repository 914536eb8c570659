#include "keyed/tally.h"

#include "keyed/entrykey.h"
#include "keyed/rows.h"
#include "keys/webhost.h"
#include "linestore/busguard.h"
#include "linestore/crscan.h"
#include "linestore/growarray.h"
#include "run/parallel.h"
#include "run/progress.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <string_view>
#include <utility>

namespace tessily {

namespace {

// A table starts with this many slots and doubles when 7 in 10 are taken.
constexpr size_t kFirstSlots = 1 << 12;

// A slot is one cache line, and holds the first bytes of its key: most
// keys (origins, hosts) are confirmed without a second read from memory.
constexpr size_t kHeadBytes = 28;

struct alignas(64) Slot {
    uint64_t id;    // a hash of the key (see TKeyTally::Table)
    uint64_t pos;   // the entry's pos of the key's first line
    uint64_t count; // lines of the key; 0 for a free slot
    uint64_t at;    // the key's bytes past its head in the table's keys
    uint32_t length;
    char head[kHeadBytes];
};
static_assert(sizeof(Slot) == 64);

// A table as code under GuardedRun reads it: plain pointers, nothing that
// a jump out of the frame would leave half done.
struct TableView {
    Slot* slots;
    size_t mask;
    unsigned shift;
    const char* keys;
};

size_t Home(const TableView& t, uint64_t id) {
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> t.shift);
}

bool SameKey(const TableView& t, const Slot& s, uint64_t id, const char* key, uint64_t length) {
    if (s.id != id || s.length != length)
        return false;
    const size_t head = std::min<uint64_t>(length, kHeadBytes);
    return std::memcmp(s.head, key, head) == 0 &&
           std::memcmp(t.keys + s.at, key + head, length - head) == 0;
}

// The slot of the key `key[0..length)` of hash `id`, or the free slot where
// it would go. Equal hashes and yet another key: never seen on a real list,
// but possible, so the bytes decide.
size_t Probe(const TableView& t, uint64_t id, const char* key, uint64_t length) {
    size_t at = Home(t, id);
    while (t.slots[at].count != 0 && !SameKey(t, t.slots[at], id, key, length))
        at = (at + 1) & t.mask;
    return at;
}

// Which share of the hash, of `shares`, an entry's key falls in.
unsigned ShareOf(const TDupEntry& e, unsigned shares) {
    return static_cast<unsigned>((uint64_t{e.hash} * shares) >> 32);
}

} // namespace

// Keys and their counts, open addressing over one array of slots, the keys'
// bytes side by side in one string. The hash is the entries' two hashes.
class TKeyTally::Table {
public:
    Table(const TKeySpec& keySpec, uint64_t budget) : keySpec_(keySpec), budget_(budget) {}

    static GrowArray<Slot> Slots(size_t n) {
        GrowArray<Slot> slots;
        slots.resize(n);
        return slots;
    }

    TableView View() { return TableView{slots_.data(), slots_.size() - 1, shift_, keys_.data()}; }
    bool Full() const { return full_; }

    // Counts the entries of e[0..n) in share `share` of `shares`.
    bool AddShare(const TLineMapData& lm, const TDupEntry* e, uint64_t n, unsigned share,
                  unsigned shares) {
        size_t m = 0;
        for (uint64_t i = 0; i < n && !full_; ++i) {
            if (ShareOf(e[i], shares) != share)
                continue;
            mine_[m++] = e[i];
            if (m == TChunkKeys::kMax) {
                if (!Flush(lm, m))
                    return false;
                m = 0;
            }
        }
        return full_ || Flush(lm, m);
    }

    size_t Used() const { return used_; }

    size_t SlotCount() const { return slots_.size(); }

    // At least `slots` slots. A table merged into one with fewer slots
    // would bunch its keys up there: they come in the order of their slots,
    // which is nearly the order of the smaller table's slots too.
    void GrowTo(size_t slots) {
        while (slots_.size() < slots)
            Grow();
    }

    // Adds the keys of `other`, whatever the budget: a key of both keeps
    // the earlier first line.
    void Merge(const Table& other) {
        for (const Slot& s : other.slots_) {
            if (s.count == 0)
                continue;
            const std::string_view key = other.KeyOf(s, scratch_);
            Slot& mine = slots_[Probe(View(), s.id, key.data(), key.size())];
            if (mine.count == 0) {
                Place(s.id, s.pos, s.count, key);
                continue;
            }
            mine.count += s.count;
            if (EntryStart(TDupEntry{0, 0, s.pos}) < EntryStart(TDupEntry{0, 0, mine.pos}))
                mine.pos = s.pos;
        }
    }

    void AppendRows(std::vector<TDupEntry>& rows) const {
        for (const Slot& s : slots_) {
            if (s.count == 0)
                continue;
            TDupEntry row{0, 0, s.pos};
            SetRowCount(row, s.count);
            rows.push_back(row);
        }
    }

private:
    bool Flush(const TLineMapData& lm, size_t m) {
        if (m == 0)
            return true;
        if (!chunk_.Read(lm, keySpec_, mine_, m))
            return false;
        for (size_t i = 0; i < m && !full_; ++i) {
            const std::string_view key = chunk_.Key(i);
            const uint64_t id = uint64_t{mine_[i].hash} << 32 | mine_[i].check;
            Slot& s = slots_[Probe(View(), id, key.data(), key.size())];
            if (s.count != 0)
                ++s.count;
            else
                Insert(id, mine_[i].pos, 1, key);
        }
        return true;
    }

    // The whole key of slot `s`, put together in `buf` where it is longer
    // than its head.
    std::string_view KeyOf(const Slot& s, std::string& buf) const {
        const size_t head = std::min<uint64_t>(s.length, kHeadBytes);
        buf.assign(s.head, head);
        buf.append(keys_, s.at, s.length - head);
        return buf;
    }

    // A key known to be absent; past the budget the table is full instead.
    void Insert(uint64_t id, uint64_t pos, uint64_t count, std::string_view key) {
        if (Room(key.size() - std::min<size_t>(key.size(), kHeadBytes)))
            Place(id, pos, count, key);
        else
            full_ = true;
    }

    // A key known to be absent, whatever the budget.
    void Place(uint64_t id, uint64_t pos, uint64_t count, std::string_view key) {
        const size_t head = std::min<size_t>(key.size(), kHeadBytes);
        if (used_ + 1 > slots_.size() / 10 * 7)
            Grow();
        Slot& slot = slots_[FreeSlot(id)];
        slot = Slot{id, pos, count, keys_.size(), static_cast<uint32_t>(key.size()), {}};
        std::memcpy(slot.head, key.data(), head);
        keys_.append(key.substr(head));
        ++used_;
    }

    // Whether one more key with `tail` bytes past its head, and the larger
    // table it may call for, stay within the budget.
    bool Room(uint64_t tail) const {
        const bool grows = used_ + 1 > slots_.size() / 10 * 7;
        const uint64_t slots = grows ? slots_.size() * 2 : slots_.size();
        const uint64_t keys = std::max<uint64_t>(keys_.capacity(), keys_.size() + tail);
        return slots * sizeof(Slot) + keys <= budget_;
    }

    void Grow() {
        GrowArray<Slot> old;
        old.resize(slots_.size() * 2);
        std::swap(old, slots_);
        --shift_;
        for (const Slot& s : old)
            if (s.count != 0)
                slots_[FreeSlot(s.id)] = s;
    }

    // The first free slot from the home of `id` on.
    size_t FreeSlot(uint64_t id) {
        const TableView t = View();
        size_t i = Home(t, id);
        while (slots_[i].count != 0)
            i = (i + 1) & t.mask;
        return i;
    }

    TKeySpec keySpec_;
    uint64_t budget_;
    // Free slots are zero, as fresh pages are; looked up at random, so on
    // huge pages where the system grants them (see GrowArray).
    GrowArray<Slot> slots_ = Slots(kFirstSlots);
    unsigned shift_ = 64 - std::countr_zero(kFirstSlots);
    size_t used_ = 0;
    std::string keys_;
    std::string scratch_, built_;
    bool full_ = false;
    TChunkKeys chunk_;
    TDupEntry mine_[TChunkKeys::kMax] = {};
};

uint64_t TallyBudget(uint64_t cap) {
    return std::min(cap / 4, kMaxTallyBytes);
}

bool TallyWorthIt(const TLineMapData& lm, const TKeySpec& keySpec) {
    return keySpec.kind != TKeyKind::kLine && !(lm.lmaptype == kEncAnsi && MayBePlain(keySpec));
}

TKeyTally::TKeyTally(const TKeySpec& keySpec, unsigned threads, uint64_t budget)
    : keySpec_(keySpec), threads_(ThreadCount(threads)), budget_(budget) {
    for (unsigned t = 0; t < threads_; ++t)
        tables_.push_back(std::make_unique<Table>(keySpec_, budget_ / threads_));
}

TKeyTally::~TKeyTally() = default;

bool TKeyTally::Add(const TLineMapData& lm, const TDupEntry* e, uint64_t n, std::string& error) {
    if (Full())
        return true;
    std::atomic<bool> faulted{false};
    PlanTasks(threads_);
    ParallelFor(threads_, threads_, [&](size_t share, unsigned) {
        if (!tables_[share]->AddShare(lm, e, n, static_cast<unsigned>(share), threads_))
            faulted.store(true);
    });
    if (faulted.load()) {
        error = lm.error.empty() ? ShrankMessage(lm) : lm.error;
        return false;
    }
    return true;
}

bool TKeyTally::Full() const {
    for (const auto& t : tables_)
        if (t->Full())
            return true;
    return false;
}

std::vector<TDupEntry> TKeyTally::TakeRows() {
    // Tables of threads that walked ranges may hold one key each: merged
    // into the first, whatever the budget.
    Table& all = *tables_[0];
    for (size_t i = 1; i < tables_.size(); ++i) {
        all.GrowTo(tables_[i]->SlotCount());
        all.Merge(*tables_[i]);
        tables_[i].reset();
    }
    tables_.resize(1);
    std::vector<TDupEntry> rows;
    rows.reserve(all.Used());
    all.AppendRows(rows);
    return rows;
}

} // namespace tessily
