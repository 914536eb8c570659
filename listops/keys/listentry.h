// The lines of a list a source is compared against (the LISTs of subtract
// and common), read as people write blocklists.
//
// Under every key, blank lines and lines that start with "#" stand for
// nothing. Under the line key every other line is compared as it stands.
// Under the other keys a comment after an entry ("example.com # ads", a
// "#" after a space or tab) is no part of it; under the host and site keys
// a line may also be
//  - a hosts-file line ("0.0.0.0 ads.example.com", several names after the
//    address), whose names for the machine itself ("localhost",
//    "broadcasthost", "ip6-allnodes", any name of 127.0.1.1) block nothing
//    and are skipped;
//  - an adblock-style domain rule ("||example.com^", "||example.com",
//    "||example.com^|", "example.com^"), "$options" after it or not: a rule
//    whose options keep it from blocking the host's pages ("$popup",
//    "$removeparam=...", "$script") is skipped, one whose options only say
//    where it applies ("$third-party", "$important") is read;
//  - a dnsmasq line ("address=/example.com/0.0.0.0", "server=/example.com/",
//    "local=/example.com/", several domains between the slashes); a server
//    line with an address forwards the host rather than block it, and is
//    skipped;
//  - a wildcard ("*.example.com", ".example.com").
// A rule, wildcard or dnsmasq domain stands for the host and every host
// below it. Adblock comments ("! ...") and its header ("[Adblock Plus
// 2.0]") stand for nothing there; its cosmetic rules ("##.ad",
// "example.com##.banner"), exceptions ("@@...") and rules with a path
// name no host to block, and are skipped.
#pragma once

#include "keys/urlkey.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tessily {

// A part of a list line that stands for an entry: its key is the key the
// list's key makes of those bytes.
struct TListSpan {
    size_t from = 0;
    size_t length = 0;
    // A rule or wildcard: the host and every host below it.
    bool wildcard = false;
};

enum class TListLine : uint8_t {
    kEntries, // the spans of the line stand for its entries
    kNothing, // blank, or a comment
    kUnread,  // neither an entry nor a comment: the list's key reads no entry there
};

// Why a line of a list is not read, in part or whole.
enum class TListSkip : uint8_t {
    kNone,
    kNoHost,    // no URL, host name, domain rule or hosts-file line
    kCosmetic,  // an adblock rule that hides parts of pages
    kException, // an adblock exception ("@@..."), which lets through
    kPath,      // a rule on some addresses of a host, not the whole host
    kRegex,     // a rule of a regular expression ("/.../")
    kOptions,   // a domain rule whose options keep it from blocking the host's pages
    kForward,   // a dnsmasq server line that sends the host to a server
    kLocalName, // a name a hosts file gives the machine itself
};

// What a skipped line is, as a message and the skipped-lines file say it:
// "a cosmetic rule, which hides parts of pages and blocks no host".
const char* ListSkipText(TListSkip why);

// A line that stands for nothing under every key: empty, spaces and tabs
// only, or a "#" after them. Reads only the line's bytes and cannot throw,
// so it may run on mapped memory inside GuardedRun.
bool ListLineIsBlankOrComment(std::string_view line) noexcept;

// Reads `line` of a list under `keySpec` into `spans` (cleared first). The
// spans are what the syntax finds; whether their bytes make a host under
// the host and site keys is the key's to say (a span that is no URL or host
// name makes the whole line unread).
TListLine ReadListLine(const TKeySpec& keySpec, std::string_view line,
                       std::vector<TListSpan>& spans);
// The same, saying why: for kUnread the reason the line is skipped (kNoHost
// where the syntax read spans whose key the caller found none); for
// kEntries kLocalName where the machine's own names were left out beside
// the names read, else kNone.
TListLine ReadListLine(const TKeySpec& keySpec, std::string_view line,
                       std::vector<TListSpan>& spans, TListSkip& why);

// The hosts the rules and wildcards of the lists name, as the host (or
// site) key writes them; each covers itself and every host below it.
class TWildcardHosts {
public:
    void Add(std::string host) { hosts_.insert(std::move(host)); }
    void Merge(const TWildcardHosts& other) {
        hosts_.insert(other.hosts_.begin(), other.hosts_.end());
    }
    bool Empty() const { return hosts_.empty(); }
    size_t Size() const { return hosts_.size(); }
    // `host` (a host key) or a domain it lies in, at a label boundary, is
    // one of them.
    bool Covers(std::string_view host) const;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_set<std::string, Hash, std::equal_to<>> hosts_;
};

} // namespace tessily
