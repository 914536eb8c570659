// Any line through the key functions of duplicate removal: the domain key
// and the hash, on 16-bit text and on ANSI bytes, against the references;
// and through the reading of a list's line.
#include "dedup/worker.h"
#include "keys/hash.h"
#include "keys/listentry.h"
#include "linestore/textcodec.h"
#include "reference.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace tessily;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reference itself must agree with the worked examples.
    ref::Require(ref::Hash(u"") == 0 && ref::Hash(u"a") == 0x61 && ref::Hash(u"abc") == 0xF355C740u,
                 "reference hash examples");
    ref::Require(ref::Domain(std::u16string(u"a://b.c/d/e")) == u"a://b.c" &&
                     ref::Domain(std::u16string(u"b.c/d")) == u"b.c" &&
                     ref::Domain(std::u16string(u"a://b.c")) == u"a://b.c" &&
                     ref::Domain(std::u16string(u"/d")).empty(),
                 "reference domain examples");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // The input as 16-bit code units (a '/' is 2F 00).
    const std::u16string line = ref::DecodeUtf16Le(bytes);
    const std::u16string domain = ExtractDomain(line);
    ref::Require(domain == ref::Domain(line), "domain of 16-bit text");
    ref::Require(DomainLength(line) == domain.size(), "domain length of 16-bit text");
    ref::Require(HashText(line) == ref::Hash(line), "hash of a line");
    ref::Require(HashText(domain) == ref::Hash(domain), "hash of a domain");

    // The input as an ANSI line: the byte shortcuts must agree with the
    // decoded text, since '/' is the same in both and every byte decodes.
    const std::u16string decoded = ref::DecodeAnsi(bytes);
    ref::Require(DomainLength(std::string_view(bytes)) == ref::Domain(bytes).size(),
                 "domain length of ANSI bytes");
    ref::Require(ref::Domain(decoded).size() == ref::Domain(bytes).size(),
                 "domain of decoded bytes");
    ref::Require(HashAnsi(bytes) == ref::Hash(decoded), "hash of ANSI bytes");
    ref::Require(HashAnsi(bytes.substr(0, DomainLength(std::string_view(bytes)))) ==
                     ref::Hash(ref::Domain(decoded)),
                 "hash of an ANSI domain");

    // The input as a line of a list compared against, under every key: its
    // parts lie inside it and hold something; a line that stands for
    // nothing has none, an entry at least one; only the keys that read
    // hosts read rules and wildcards.
    std::vector<TListSpan> spans;
    for (const TKeyKind kind :
         {TKeyKind::kLine, TKeyKind::kOrigin, TKeyKind::kHost, TKeyKind::kSite}) {
        TKeySpec keySpec;
        keySpec.kind = kind;
        const TListLine read = ReadListLine(keySpec, bytes, spans);
        ref::Require((read == TListLine::kEntries) == !spans.empty(), "parts of a list line");
        ref::Require((read == TListLine::kNothing) == ListLineIsBlankOrComment(bytes) ||
                         kind == TKeyKind::kHost || kind == TKeyKind::kSite,
                     "a list line that stands for nothing");
        for (const TListSpan& span : spans) {
            ref::Require(span.length > 0 && span.from + span.length <= bytes.size(),
                         "a part inside its list line");
            ref::Require(!span.wildcard || kind == TKeyKind::kHost || kind == TKeyKind::kSite,
                         "a rule read by a key of hosts");
        }
    }
    return 0;
}
