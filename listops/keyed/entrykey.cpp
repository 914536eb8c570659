#include "keyed/entrykey.h"

#include "keys/hash.h"
#include "linestore/busguard.h"
#include "linestore/crscan.h"
#include "linestore/textcodec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tessily {

uint64_t EntryLength(const TLineMapData& lm, const TDupEntry& e) {
    uint64_t len = EntryLengthField(e);
    if (len != kLongLine)
        return len;
    const uint64_t start = EntryStart(e);
    const TLineFinder lines{start, LineRule(lm)};
    // Only up to the end of the line's own list: the next list's bytes are
    // never part of it.
    const uint64_t listEnd = ListEnd(lm, start);
    uint64_t end = listEnd;
    ForEachLineEnd(lm.map, start, listEnd, lines.rule, [&](uint64_t pos) {
        end = lines.TextEnd(lm.map, start, pos);
        return false;
    });
    return end - start;
}

TKeySpec KeySpecOf(const TLineMapData& lm, TKeySpec keySpec) {
    // Text of other encodings is read through Windows-1252 first.
    keySpec.utf8 = lm.utf8 && lm.lmaptype == kEncAnsi;
    return keySpec;
}

namespace {

struct KeyRead {
    const TLineMapData* lm;
    const TDupEntry* e;
    TKeySpec keySpec;
    uint64_t start;
    uint64_t length;
};

// POD only: a SIGBUS jumps straight out of here.
void FindLine(void* arg) {
    auto* k = static_cast<KeyRead*>(arg);
    k->start = EntryStart(*k->e);
    k->length = EntryLength(*k->lm, *k->e);
    if (k->lm->lmaptype == kEncAnsi && KeyIsPrefix(k->keySpec))
        k->length = KeyPrefixLength(k->keySpec, std::string_view(k->lm->map + k->start, k->length));
}

} // namespace

bool ReadKey(const TLineMapData& lm, const TKeySpec& keySpec, const TDupEntry& e,
             std::string& out) {
    out.clear();
    KeyRead k{&lm, &e, keySpec, 0, 0};
    if (!GuardedRun(&FindLine, &k))
        return false;
    out.resize(k.length);
    if (!GuardedCopy(out.data(), lm.map + k.start, k.length)) {
        out.clear();
        return false;
    }
    if (lm.lmaptype == kEncAnsi && KeyIsPrefix(keySpec))
        return true;
    const TKeySpec asRead = KeySpecOf(lm, keySpec);
    // The line as read is the input of the key; both strings are kept per
    // thread so that a key costs no allocation once they have grown.
    thread_local std::string raw, line;
    raw.swap(out);
    const std::string* text = &raw;
    if (lm.lmaptype != kEncAnsi) {
        TextToAnsi(lm, raw, line);
        text = &line;
    }
    if (KeyIsPrefix(asRead)) {
        out.assign(*text, 0, KeyPrefixLength(asRead, *text));
        return true;
    }
    const std::string_view key = MakeKey(asRead, *text, out);
    if (key.data() != out.data())
        out.assign(key);
    return true;
}

bool AppendKey(const TLineMapData& lm, const TKeySpec& keySpec, const TDupEntry& e,
               std::string& out) {
    if (lm.lmaptype != kEncAnsi || !KeyIsPrefix(keySpec)) {
        thread_local std::string key;
        if (!ReadKey(lm, keySpec, e, key))
            return false;
        out += key;
        return true;
    }
    KeyRead k{&lm, &e, keySpec, 0, 0};
    if (!GuardedRun(&FindLine, &k))
        return false;
    const size_t at = out.size();
    out.resize(at + k.length);
    if (!GuardedCopy(out.data() + at, lm.map + k.start, k.length)) {
        out.resize(at);
        return false;
    }
    return true;
}

// Lines copied together are at most this far apart.
constexpr uint64_t kChunkBytes = 1 << 20;

bool TChunkKeys::Read(const TLineMapData& lm, const TKeySpec& keySpec, const TDupEntry* e,
                      size_t n) {
    keys_.clear();
    uint64_t lo = UINT64_MAX, hi = 0;
    bool together = lm.lmaptype == kEncAnsi;
    for (size_t i = 0; i < n && together; ++i) {
        const uint64_t start = EntryStart(e[i]), length = EntryLengthField(e[i]);
        together = length != kLongLine;
        lo = std::min(lo, start);
        hi = std::max(hi, start + length);
    }
    // Lines of two lists are never copied together: the bytes between
    // lists are not there to be read.
    together = together && hi - lo <= kChunkBytes && hi <= ListEnd(lm, lo);
    if (together) {
        lines_.resize(hi - lo);
        if (!GuardedCopy(lines_.data(), lm.map + lo, hi - lo))
            return false;
    }
    // Built keys go to `keys_` by offset: their addresses are known once it
    // has stopped growing.
    const TKeySpec asRead = KeySpecOf(lm, keySpec);
    for (size_t i = 0; i < n; ++i) {
        std::string_view key;
        if (together) {
            const std::string_view line(lines_.data() + (EntryStart(e[i]) - lo),
                                        EntryLengthField(e[i]));
            key = MakeKey(asRead, line, built_);
            inLine_[i] = key.data() >= line.data() && key.data() <= line.data() + line.size();
        } else {
            if (!ReadKey(lm, keySpec, e[i], built_))
                return false;
            key = built_;
            inLine_[i] = false;
        }
        lengths_[i] = key.size();
        if (inLine_[i]) {
            from_[i] = static_cast<size_t>(key.data() - lines_.data());
        } else {
            from_[i] = keys_.size();
            keys_.append(key);
        }
    }
    return true;
}

} // namespace tessily
