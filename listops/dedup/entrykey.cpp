#include "dedup/entrykey.h"

#include "dedup/status.h"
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
    ForEachByte(lm.map, start, listEnd, lines.rule.term, [&](uint64_t pos) {
        end = lines.TextEnd(lm.map, start, pos);
        return false;
    });
    return end - start;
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
    // The line as read is the input of the key; both strings are kept per
    // thread so that a key costs no allocation once they have grown.
    thread_local std::string raw, line;
    raw.swap(out);
    const std::string* text = &raw;
    if (lm.lmaptype != kEncAnsi) {
        TextToAnsi(lm, raw, line);
        text = &line;
    }
    if (KeyIsPrefix(keySpec)) {
        out.assign(*text, 0, KeyPrefixLength(keySpec, *text));
        return true;
    }
    const std::string_view key = MakeKey(keySpec, *text, out);
    if (key.data() != out.data())
        out.assign(key);
    return true;
}

} // namespace tessily
