// Any line through the key functions of duplicate removal: the domain key
// and the hash, on 16-bit text and on ANSI bytes, against the references;
// and through the reading of a list's line.
#include "dedup/worker.h"
#include "keys/hash.h"
#include "keys/listentry.h"
#include "keys/urlkey.h"
#include "keys/webhost.h"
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
    std::vector<TListSpan> spans, again;
    for (const TKeyKind kind :
         {TKeyKind::kLine, TKeyKind::kOrigin, TKeyKind::kHost, TKeyKind::kSite}) {
        TKeySpec keySpec;
        keySpec.kind = kind;
        // Why a line is skipped goes with what was read: a reason for every
        // line not read, none for a comment, and for a line read at most
        // that names of the machine were left out of it.
        TListSkip why = TListSkip::kNoHost;
        const TListLine told = ReadListLine(keySpec, bytes, again, why);
        ref::Require(told != TListLine::kUnread || (why != TListSkip::kNone && again.empty()),
                     "a line not read says why");
        ref::Require(told != TListLine::kNothing || why == TListSkip::kNone,
                     "a comment is not skipped");
        ref::Require(told != TListLine::kEntries || why == TListSkip::kNone ||
                         why == TListSkip::kLocalName,
                     "a line read is skipped at most in its local names");
        ref::Require(ListSkipText(why)[0] != '\0' || why == TListSkip::kNone,
                     "every reason has its words");
        const TListLine read = ReadListLine(keySpec, bytes, spans);
        ref::Require(read == told && spans.size() == again.size(), "both readings of a line");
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
    // The normal form reads the line as a browser does: a line and the URL
    // a browser makes of it share the key, and that URL reads back as
    // itself (but for international hosts whose punycode libidn2 will not
    // decode again, webhost.h).
    std::string href, href2, buf, buf2;
    if (WebHref(bytes, false, href) && WebHref(href, false, href2)) {
        ref::Require(href2 == href, "a browser's URL reads back as itself");
        for (const bool fragment : {false, true}) {
            const TKeySpec normal{TKeyKind::kLine, true, fragment, false};
            ref::Require(MakeKey(normal, bytes, buf) == MakeKey(normal, href, buf2),
                         "a line and its browser's URL share the normal key");
        }
    }
    return 0;
}
