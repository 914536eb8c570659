// The key of a source line, as duplicate removal compares it, read straight
// from the line's bytes.
//
// The key is what a TKeySpec makes of the line (urlkey.h), the line read as
// its line map's text is (UTF-8 or Windows-1252). Keys compare as
// the hash sees them: after the round trip through the ANSI code page. For
// an ANSI source that is the bytes themselves; other sources are converted
// first.
#pragma once

#include "keyed/dupentry.h"
#include "keys/urlkey.h"
#include "keys/webhost.h"
#include "linestore/linemap.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessily {

// `keySpec` as it reads the lines of `lm`: as UTF-8 where the line map's
// text is (TKeySpec::utf8), whatever the caller set.
TKeySpec KeySpecOf(const TLineMapData& lm, TKeySpec keySpec);

// Length of the line an entry stands for; finds the end of a long line.
// Reads the mapping: call it inside GuardedRun.
uint64_t EntryLength(const TLineMapData& lm, const TDupEntry& e);

// Where an entry's key lies in the mapping, for a key that is a part of its
// line (a prefix: the line itself, its origin, the line before its
// fragment).
struct KeySpan {
    uint64_t start;
    uint64_t length;
};
// Reads the mapping: call it inside GuardedRun. Inline: the sorts and
// compares call it for every entry.
inline KeySpan KeyOf(const TLineMapData& lm, const TKeySpec& keySpec, const TDupEntry& e) {
    KeySpan k{EntryStart(e), EntryLength(lm, e)};
    if (keySpec.kind != TKeyKind::kLine || keySpec.ignorefragment)
        k.length = KeyPrefixLength(keySpec, std::string_view(lm.map + k.start, k.length));
    return k;
}

// Whether keys of `keySpec` may lie in the line as they are compared: keys
// that are a part of their line, and the origin, which most URLs start with
// as it is written (see PlainOriginLength).
inline bool MayBePlain(const TKeySpec& keySpec) {
    return KeyIsPrefix(keySpec) || keySpec.kind == TKeyKind::kOrigin;
}

// Where an entry's key lies in the mapping of an ANSI list as it is
// compared, for keys MayBePlain; false where this line's key must be built.
// Reads the mapping: call it inside GuardedRun.
inline bool PlainKeyOf(const TLineMapData& lm, const TKeySpec& keySpec, const TDupEntry& e,
                       KeySpan& k) {
    if (keySpec.kind != TKeyKind::kOrigin) {
        k = KeyOf(lm, keySpec, e);
        return true;
    }
    k = KeySpan{EntryStart(e), EntryLength(lm, e)};
    k.length = PlainOriginLength(std::string_view(lm.map + k.start, k.length));
    return k.length != 0;
}

// Reads the key of an entry's line into `out` in the form it is compared in
// (ANSI bytes); false on a read fault (recorded in lm.error by the caller).
// Safe outside GuardedRun: every read of the mapping is guarded. Throws
// std::bad_alloc.
bool ReadKey(const TLineMapData& lm, const TKeySpec& keySpec, const TDupEntry& e, std::string& out);
// The same key appended to `out`, copied once where it lies in the mapping
// as it is compared (a prefix key of an ANSI list).
bool AppendKey(const TLineMapData& lm, const TKeySpec& keySpec, const TDupEntry& e,
               std::string& out);

// The keys of a chunk of lines, read together: the lines are copied out of
// the mapping at once (a read fault can only cut that copy short) and their
// keys made side by side. A key that is a part of its line (most lines are
// their own normal form) is left where the line was copied to; only built
// keys are gathered apart, so a chunk costs no allocation once the buffers
// have grown. Safe outside GuardedRun. Throws std::bad_alloc.
class TChunkKeys {
public:
    static constexpr size_t kMax = 256;

    // Reads the keys of e[0..n), n <= kMax; false on a read fault.
    bool Read(const TLineMapData& lm, const TKeySpec& keySpec, const TDupEntry* e, size_t n);
    // The key of e[i] of the last Read, valid until the next.
    std::string_view Key(size_t i) const {
        return std::string_view((inLine_[i] ? lines_.data() : keys_.data()) + from_[i],
                                lengths_[i]);
    }

private:
    std::string lines_, built_, keys_;
    size_t from_[kMax] = {};
    size_t lengths_[kMax] = {};
    bool inLine_[kMax] = {};
};

} // namespace tessily
