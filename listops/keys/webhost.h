// The scheme, host and port of a URL read as browsers read them (the WHATWG
// URL Standard's parser), and no more of it: what follows the authority (the
// path, query and fragment) is never looked at, so a URL holding characters
// there that RFC 3986 forbids ("]", "|", "{", a space, a stray "%", a ">"
// after it) still has the host a browser gives it.
//
// Lines are Windows-1252 bytes, or UTF-8 where the caller says so; a line
// said to be UTF-8 that is not is read as Windows-1252. Percent-encoded
// bytes of a host are UTF-8, as browsers take them.
//
// International names go to ASCII through libidn2 a label at a time. Where
// its checks are stricter than UTS #46 as browsers apply it, a host browsers
// read is no host here: a non-ASCII label that starts or ends with "-" (a
// soft hyphen next to one included) or holds "--" where "xn--" would be.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessily {

// What a browser's parser makes of the start of a URL.
struct TWebUrl {
    std::string_view scheme; // as written, without its ":"
    // The host as the URL serializes it: a domain in lower-case ASCII (an
    // international one in punycode, a trailing dot kept), IPv4 in dotted
    // decimal, IPv6 in brackets in its shortest form. A view of the URL
    // itself where it is written so, else of the caller's buffer.
    std::string_view host;
    int32_t port = -1;    // -1: none given, or the scheme's default
    bool special = false; // http, https, ws, wss, ftp or file
    // The URL starts "scheme://host" as written, with no user and with
    // the host already in serialized form: the origin is its prefix.
    bool plainStart = false;
    size_t authorityEnd = 0; // where the host (and port) end in the URL
};

// Reads the scheme and host of `url` (spaces and controls around it already
// taken off). False where a browser finds no URL, or a URL without a host
// (mailto:, file:///, a bad port or host); `buf` holds a host that had to
// be built. `utf8`: the line's non-ASCII bytes are UTF-8 if they can be.
bool ParseWebUrl(std::string_view url, bool utf8, std::string& buf, TWebUrl& out);

// The host parser alone, on the text between a URL's user and its port
// (a host name written without a scheme, for one).
bool ParseWebHost(std::string_view text, bool utf8, std::string_view line, std::string& buf,
                  std::string_view& host);

// The length of the origin of `line` where the line starts with it as the
// origin writes it ("https://example.com:8080", a special scheme in lower
// case, no user, a plain host, a port only where it is not the default):
// then the origin key is line[0, length). 0 where it must be built. Reads
// nothing past the authority, allocates nothing and cannot throw, so that it
// may read a mapped file inside GuardedRun.
size_t PlainOriginLength(std::string_view line) noexcept;

// The web origin of a parsed URL into `out`: scheme and host in lower case
// and the port unless it is the scheme's default.
void AppendWebOrigin(const TWebUrl& url, std::string& out);

// The whole URL as a browser serializes it (the standard's href: what
// node's `new URL(line).href` gives), the scheme's default port, dot
// segments and all, into `out`; false where a browser finds no URL (no
// scheme, a bad host or port). Spaces and controls around the line and
// tabs and line breaks inside it are dropped, as browsers drop them.
// `utf8`: the line's non-ASCII bytes are UTF-8 if they can be.
bool WebHref(std::string_view line, bool utf8, std::string& out);

} // namespace tessily
