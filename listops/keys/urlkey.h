// Keys that know what a URL is: the text duplicate removal compares for a
// line, beyond the whole line and the origin the window offers.
//
// Lines are ANSI bytes (Windows-1252), or UTF-8 where the key says so.
// Spaces and tabs around a URL are no part of it. A line is a URL when it is an
// absolute RFC 3986 URI once its non-ASCII characters are taken as UTF-8
// percent-encodings (the IRI mapping of RFC 3987); any other line is its own
// key, byte for byte (for the host and site keys with a space before it, so
// that a line holding just a host is not taken for that host's URLs). The
// common line, an ASCII http or https URL, is read by a parser of our own;
// liburiparser judges everything else. Hosts are compared in lower-case
// ASCII: an internationalised host in its punycode form (libidn2, UTS #46
// mapping), an IPv6 literal in its RFC 5952 form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessily {

enum class TKeyKind : uint8_t {
    kLine,   // the whole line
    kOrigin, // scheme and host as written (DomainLength)
    kHost,   // the host alone, lower case; scheme, user and port ignored
    kSite,   // the host's registrable domain under the Public Suffix List
};

struct TKeySpec {
    TKeyKind kind = TKeyKind::kLine;
    // Both shape the line key only; the other kinds read the host, which
    // these leave alone (origin stays as written by definition).
    bool normalize = false;      // the URL's RFC 3986 normal form
    bool ignorefragment = false; // "#..." of a URL left out
    // Lines are UTF-8, not Windows-1252: what a host's non-ASCII bytes mean.
    bool utf8 = false;
    // The host and site keys of a line that is no URL but a host name with
    // perhaps a path ("example.com", "www.example.com/page"): that host's,
    // as blocklists are kept. Off, such a line is its own key.
    bool bareHosts = false;
};

// "line", "origin", "host", "site".
const char* KeyKindName(TKeyKind kind);
bool KeyKindFromName(std::string_view name, TKeyKind& kind);

// The key is a prefix of the line's own bytes: the whole line, the origin,
// and the line cut before its fragment. Such keys are hashed and compared
// in place; every other key is built from the line first.
bool KeyIsPrefix(const TKeySpec& keySpec);
// Length of a prefix key. Allocates nothing and cannot throw, so it may run
// on mapped memory inside GuardedRun.
size_t KeyPrefixLength(const TKeySpec& keySpec, std::string_view line);

// The key of `line`: a view of the line itself, or of `buf` where the key
// is built. Throws std::bad_alloc.
std::string_view MakeKey(const TKeySpec& keySpec, std::string_view line, std::string& buf);

// Length of "scheme:" at the start of the line, 0 when it has none.
size_t SchemeLength(std::string_view line);

// RFC 3986 section 6 normal form of an absolute URL into `out`: scheme and
// host in lower case, percent-encodings in upper case and the unreserved
// ones decoded, a port without leading zeros, the default port of http
// and https dropped, an empty port dropped with its colon, the trailing dots of the host dropped,
// an empty http(s) path written "/", dot segments removed; the query keeps its order. False (and
// `out` untouched) for a line that is not an absolute URL.
bool NormalizeUrl(std::string_view line, bool dropFragment, std::string& out, bool utf8 = false);

// The host of an absolute URL, in the form NormalizeUrl writes it; false
// for a line that is not one or has an empty host. `utf8`: the line is
// UTF-8 rather than Windows-1252.
bool UrlHost(std::string_view line, std::string& host, bool utf8 = false);

// The registrable domain of a host as UrlHost gives it: an IP literal is
// its own site, and so is a host that is itself a public suffix.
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
