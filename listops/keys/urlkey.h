// Keys that know what a URL is: the text duplicate removal compares for a
// line, beyond the whole line and the domain the window offers.
//
// Lines are ANSI bytes (Windows-1252), or UTF-8 where the key says so (a
// line that is not UTF-8 is then read as Windows-1252).
//
// The origin, host and site are read as browsers read a URL (webhost.h):
// only its scheme and authority count, whatever the rest of the line holds.
// Under the host and site keys a line with no scheme that is a host name
// ("example.com", "www.example.com/page") stands for that host, as
// blocklists are kept. Any other line is its own key, byte for byte (for
// the host and site keys with a space before it, which no host has).
//
// The normal form of the line key is RFC 3986's: a line is a URL there
// when it is an absolute URI once its non-ASCII characters are taken as
// UTF-8 percent-encodings (the IRI mapping of RFC 3987). The common line,
// an ASCII http or https URL, is read by a parser of our own; liburiparser
// judges everything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessily {

enum class TKeyKind : uint8_t {
    kLine, // the whole line
    // The web origin: scheme and host in lower case, and the port unless it
    // is the scheme's default; no user.
    kOrigin,
    kHost, // the host alone, lower case; scheme, user and port ignored
    kSite, // the host's registrable domain under the Public Suffix List
    // The line up to the first "/" after its "//", as written (DomainLength):
    // the window's "Remove Dup Domains" and the command line's --domains.
    kDomain,
};

struct TKeySpec {
    TKeyKind kind = TKeyKind::kLine;
    // Both shape the line key only; the other kinds read the host, which
    // these leave alone (origin stays as written by definition).
    bool normalize = false;      // the URL's RFC 3986 normal form
    bool ignorefragment = false; // "#..." of a URL left out
    // Lines are UTF-8, not Windows-1252: what a host's non-ASCII bytes mean.
    // A line that is not valid UTF-8 is read as Windows-1252 all the same.
    bool utf8 = false;
};

// "line", "origin", "host", "site" (and "domain", which no --key names).
const char* KeyKindName(TKeyKind kind);
bool KeyKindFromName(std::string_view name, TKeyKind& kind);

// The key is a prefix of the line's own bytes: the whole line, the domain,
// and the line cut before its fragment. Such keys are hashed and compared
// in place; every other key is built from the line first.
bool KeyIsPrefix(const TKeySpec& keySpec);
// Length of a prefix key. Allocates nothing and cannot throw, so it may run
// on mapped memory inside GuardedRun.
size_t KeyPrefixLength(const TKeySpec& keySpec, std::string_view line);

// The key of `line`: a view of the line itself, or of `buf` where the key
// is built. Throws std::bad_alloc.
std::string_view MakeKey(const TKeySpec& keySpec, std::string_view line, std::string& buf);

// A key of nothing but spaces and tabs (or none at all), which a blank line
// has: it stands for no URL, host or site, and count counts it under none.
inline bool KeyIsBlank(std::string_view key) {
    return key.find_first_not_of(" \t") == std::string_view::npos;
}

// Length of "scheme:" at the start of the line, 0 when it has none.
size_t SchemeLength(std::string_view line);

// RFC 3986 section 6 normal form of an absolute URL into `out`: scheme and
// host in lower case, percent-encodings in upper case and the unreserved
// ones decoded, a port without leading zeros, the default port of http
// and https dropped, an empty port dropped with its colon, the trailing dots of the host dropped,
// an empty http(s) path written "/", dot segments removed; the query keeps its order. False (and
// `out` untouched) for a line that is not an absolute URL.
bool NormalizeUrl(std::string_view line, bool dropFragment, std::string& out, bool utf8 = false);

// The host of a URL as browsers serialize it (webhost.h); false for a line
// that is none or has no host. `utf8`: the line is UTF-8 rather than
// Windows-1252.
bool UrlHost(std::string_view line, std::string& host, bool utf8 = false);

// The registrable domain of a host as UrlHost gives it: an IP address is
// its own site, and so is a host that is itself a public suffix; a
// trailing dot of the host stays on its site.
void SiteOfHost(std::string_view host, std::string& site);

// For tests that hold the ASCII parser against liburiparser: whether the
// former reads `line` by itself, and NormalizeUrl with the latter alone
// judging and splitting every line.
bool FastUrlAccepts(std::string_view line);
bool NormalizeUrlByUriParser(std::string_view line, bool dropFragment, std::string& out);

// Scheme and host: everything before the first "/" after the first "//",
// or before the first "/" when there is no "//"; the whole line when that
// "/" is missing.
std::u16string ExtractDomain(std::u16string_view line);
// Length of that key; identical on ANSI bytes since "/" is ASCII.
size_t DomainLength(std::u16string_view line);
size_t DomainLength(std::string_view line);

} // namespace tessily
