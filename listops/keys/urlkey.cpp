#include "keys/urlkey.h"

#include "keys/webhost.h"
#include "linestore/textcodec.h"

#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <idn2.h>
#include <libpsl.h>
#include <mutex>
#include <netinet/in.h>
#include <uriparser/Uri.h>
#include <vector>

namespace tessily {

namespace {

enum : uint8_t {
    kAlpha = 1,
    kDigit = 2,
    kUnreserved = 4, // ALPHA DIGIT - . _ ~
    kSubDelim = 8,   // ! $ & ' ( ) * + , ; =
    kHex = 16,
    kSchemeChar = 32, // ALPHA DIGIT + - .
    // What a path (and with "?" a query or fragment) holds that its normal
    // form writes as it stands: not "%", nor "." (a dot segment perhaps).
    kPathPlain = 64,
    kQueryPlain = 128,
};

constexpr std::array<uint8_t, 256> MakeClasses() {
    std::array<uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = t[c - 32] = kAlpha | kUnreserved | kSchemeChar;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = kDigit | kUnreserved | kSchemeChar | kHex;
    for (int c : {'a', 'b', 'c', 'd', 'e', 'f', 'A', 'B', 'C', 'D', 'E', 'F'})
        t[c] |= kHex;
    for (int c : {'-', '.', '_', '~'})
        t[c] |= kUnreserved;
    for (int c : {'+', '-', '.'})
        t[c] |= kSchemeChar;
    for (int c : {'!', '$', '&', '\'', '(', ')', '*', '+', ',', ';', '='})
        t[c] |= kSubDelim;
    for (int c = 0; c < 128; ++c)
        if ((t[c] & (kUnreserved | kSubDelim)) != 0 || c == '/' || c == ':' || c == '@')
            t[c] |= kPathPlain | kQueryPlain;
    t['.'] &= ~(kPathPlain | kQueryPlain);
    t['?'] |= kQueryPlain;
    return t;
}

constexpr std::array<uint8_t, 256> kClass = MakeClasses();

inline bool Is(char c, uint8_t mask) {
    return (kClass[static_cast<unsigned char>(c)] & mask) != 0;
}
inline char Lower(char c) {
    return Is(c, kAlpha) ? static_cast<char>(c | 0x20) : c;
}
inline int HexValue(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}
constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendEncoded(unsigned char b, std::string& out) {
    out += '%';
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
}

// The parts of a line already known to be an absolute URI.
struct UrlParts {
    std::string_view scheme, userinfo, host, port, path, query, fragment;
    bool authority = false, hasUser = false, hasPort = false, hasQuery = false, hasFragment = false;
    // Whether the path, query and fragment may hold percent-encodings, and
    // the path dot segments; the normal form copies them as they are if not.
    bool percents = true, dots = true;
};

// The first of the characters `any` in s[from...], or s.size().
size_t FindOr(std::string_view s, std::string_view any, size_t from) {
    for (size_t i = from; i < s.size(); ++i)
        if (any.find(s[i]) != std::string_view::npos)
            return i;
    return s.size();
}

// The RFC 3986 grammar keeps each delimiter out of the parts before it
// (no "@" in a user, no ":" in a host outside brackets), so the first of
// each is the boundary.
UrlParts Split(std::string_view s) {
    UrlParts p;
    const size_t colon = s.find(':');
    p.scheme = s.substr(0, colon);
    size_t i = colon + 1;
    if (s.substr(i, 2) == "//") {
        p.authority = true;
        i += 2;
        const size_t end = FindOr(s, "/?#", i);
        std::string_view auth = s.substr(i, end - i);
        const size_t at = auth.find('@');
        if (at != std::string_view::npos) {
            p.hasUser = true;
            p.userinfo = auth.substr(0, at);
            auth.remove_prefix(at + 1);
        }
        const size_t hostEnd =
            !auth.empty() && auth[0] == '[' ? auth.find(']') + 1 : FindOr(auth, ":", 0);
        p.host = auth.substr(0, hostEnd);
        if (hostEnd < auth.size()) {
            p.hasPort = true;
            p.port = auth.substr(hostEnd + 1);
        }
        i = end;
    }
    const size_t q = FindOr(s, "?#", i);
    p.path = s.substr(i, q - i);
    i = q;
    if (i < s.size() && s[i] == '?') {
        const size_t h = FindOr(s, "#", i + 1);
        p.hasQuery = true;
        p.query = s.substr(i + 1, h - i - 1);
        i = h;
    }
    if (i < s.size()) {
        p.hasFragment = true;
        p.fragment = s.substr(i + 1);
    }
    return p;
}

// Moves `i` over the characters a path (with `plain` kQueryPlain: a query
// or fragment) may hold, noting percent-encodings and dots after a slash;
// false at a malformed percent-encoding. Stops at any other character: a
// delimiter, or one this parser leaves to liburiparser.
bool SkipChars(std::string_view s, size_t& i, uint8_t plain, UrlParts& p) {
    const size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        if (Is(c, plain)) {
            ++i;
        } else if (c == '.') {
            p.dots = p.dots || s[i - 1] == '/';
            ++i;
        } else if (c == '%') {
            if (i + 2 >= n || !Is(s[i + 1], kHex) || !Is(s[i + 2], kHex))
                return false;
            p.percents = true;
            i += 3;
        } else {
            return true;
        }
    }
    return true;
}

// The common line: http or https, a host of plain characters, an optional
// port, and only characters RFC 3986 allows unescaped after it, read into
// its parts in one pass. True means the line is certainly an absolute URI;
// false only that this parser does not judge it.
bool FastParse(std::string_view s, UrlParts& p) {
    const size_t n = s.size();
    if (n < 8 || (s[0] | 0x20) != 'h' || (s[1] | 0x20) != 't' || (s[2] | 0x20) != 't' ||
        (s[3] | 0x20) != 'p')
        return false;
    size_t i = 4;
    if ((s[i] | 0x20) == 's')
        ++i;
    if (s.substr(i, 3) != "://")
        return false;
    p.scheme = s.substr(0, i);
    p.authority = true;
    p.percents = p.dots = false;
    i += 3;
    const size_t host = i;
    while (i < n && Is(s[i], kUnreserved | kSubDelim))
        ++i;
    if (i == host)
        return false;
    p.host = s.substr(host, i - host);
    if (i < n && s[i] == ':') {
        const size_t port = ++i;
        while (i < n && Is(s[i], kDigit))
            ++i;
        p.hasPort = true;
        p.port = s.substr(port, i - port);
    }
    if (i < n && s[i] != '/' && s[i] != '?' && s[i] != '#')
        return false;
    const size_t path = i;
    if (!SkipChars(s, i, kPathPlain, p))
        return false;
    p.path = s.substr(path, i - path);
    if (i < n && s[i] == '?') {
        const size_t query = ++i;
        if (!SkipChars(s, i, kQueryPlain, p))
            return false;
        p.hasQuery = true;
        p.query = s.substr(query, i - query);
    }
    if (i < n && s[i] == '#') {
        const size_t fragment = ++i;
        if (!SkipChars(s, i, kQueryPlain, p))
            return false;
        p.hasFragment = true;
        p.fragment = s.substr(fragment, i - fragment);
    }
    return i == n;
}

// RFC 3987's mapping of an IRI onto a URI: every non-ASCII character as
// the percent-encoding of its UTF-8 bytes (a UTF-8 line's bytes as they
// stand, a Windows-1252 line's decoded first).
void MapIri(std::string_view line, bool utf8, std::string& out) {
    out.clear();
    for (char c : line) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
            continue;
        }
        if (utf8) {
            AppendEncoded(b, out);
            continue;
        }
        const char16_t u = kAnsiToUnicode[b];
        if (u < 0x800) {
            AppendEncoded(static_cast<unsigned char>(0xC0 | (u >> 6)), out);
        } else {
            AppendEncoded(static_cast<unsigned char>(0xE0 | (u >> 12)), out);
            AppendEncoded(static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F)), out);
        }
        AppendEncoded(static_cast<unsigned char>(0x80 | (u & 0x3F)), out);
    }
}

bool ParsesAsAbsolute(std::string_view uri) {
    if (uri.empty())
        return false;
    UriUriA parsed;
    const char* error = nullptr;
    if (uriParseSingleUriExA(&parsed, uri.data(), uri.data() + uri.size(), &error) != URI_SUCCESS)
        return false;
    const bool absolute = parsed.scheme.first != nullptr;
    uriFreeUriMembersA(&parsed);
    return absolute;
}

// The line itself when it is ASCII, else its mapping in `mapped`. A line
// said to be UTF-8 that is not is read as Windows-1252.
std::string_view IriAsUri(std::string_view line, bool utf8, std::string& mapped) {
    for (char c : line) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            MapIri(line, utf8 && Utf8ValidPrefix(line) == line.size(), mapped);
            return mapped;
        }
    }
    return line;
}

bool SlowParse(std::string_view line, bool utf8, std::string& mapped, UrlParts& parts) {
    const std::string_view uri = IriAsUri(line, utf8, mapped);
    if (!ParsesAsAbsolute(uri))
        return false;
    parts = Split(uri);
    return true;
}

// Upper-case hex digits, the unreserved characters decoded.
void AppendPercentNormal(std::string_view s, std::string& out) {
    size_t from = 0;
    for (size_t pct = s.find('%'); pct != std::string_view::npos; pct = s.find('%', from)) {
        out.append(s.data() + from, pct - from);
        const auto b = static_cast<unsigned char>(HexValue(s[pct + 1]) << 4 | HexValue(s[pct + 2]));
        if (Is(static_cast<char>(b), kUnreserved))
            out += static_cast<char>(b);
        else
            AppendEncoded(b, out);
        from = pct + 3;
    }
    out.append(s.data() + from, s.size() - from);
}

void AppendMaybePercents(std::string_view s, bool percents, std::string& out) {
    if (percents)
        AppendPercentNormal(s, out);
    else
        out += s;
}

bool HasDotSegment(std::string_view path) {
    for (size_t at = path.find("/."); at != std::string_view::npos; at = path.find("/.", at + 1)) {
        size_t end = at + 2;
        if (end < path.size() && path[end] == '.')
            ++end;
        if (end == path.size() || path[end] == '/')
            return true;
    }
    return false;
}

// RFC 3986 section 5.2.4 on the absolute path at out[from...].
void RemoveDotSegments(std::string& out, size_t from) {
    const std::string_view path(out.data() + from, out.size() - from);
    if (!HasDotSegment(path))
        return;
    std::vector<std::string_view> kept;
    size_t at = 1;
    for (;;) {
        const size_t slash = FindOr(path, "/", at);
        const std::string_view seg = path.substr(at, slash - at);
        const bool last = slash == path.size();
        if (seg == "..") {
            if (!kept.empty())
                kept.pop_back();
        } else if (seg != ".") {
            kept.push_back(seg);
        }
        if (last) {
            if (seg == "." || seg == "..")
                kept.push_back({}); // "/a/.." is the folder "/", not "/a"
            break;
        }
        at = slash + 1;
    }
    if (kept.empty())
        kept.push_back({}); // the root
    std::string joined;
    for (std::string_view seg : kept) {
        joined += '/';
        joined += seg;
    }
    out.replace(from, std::string::npos, joined);
}

void AppendLower(std::string_view s, std::string& out) {
    const size_t from = out.size();
    out.append(s);
    for (size_t i = from; i < out.size(); ++i)
        out[i] = Lower(out[i]);
}

bool IsDecOctet(std::string_view s) {
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0'))
        return false;
    int v = 0;
    for (char c : s) {
        if (!Is(c, kDigit))
            return false;
        v = v * 10 + (c - '0');
    }
    return v <= 255;
}

bool IsIpv4(std::string_view host) {
    for (int k = 0; k < 3; ++k) {
        const size_t dot = host.find('.');
        if (dot == std::string_view::npos || !IsDecOctet(host.substr(0, dot)))
            return false;
        host.remove_prefix(dot + 1);
    }
    return IsDecOctet(host);
}

// An IPv6 literal in its RFC 5952 form; IPvFuture (and a literal the
// system does not read) in lower case.
void AppendIpLiteral(std::string_view host, std::string& out) {
    const std::string_view inner = host.substr(1, host.size() - 2);
    char text[INET6_ADDRSTRLEN];
    in6_addr addr;
    if (inner.size() < sizeof text && !inner.empty() && Lower(inner[0]) != 'v') {
        std::memcpy(text, inner.data(), inner.size());
        text[inner.size()] = '\0';
        if (inet_pton(AF_INET6, text, &addr) == 1 &&
            inet_ntop(AF_INET6, &addr, text, sizeof text) != nullptr) {
            out += '[';
            out += text;
            out += ']';
            return;
        }
    }
    AppendLower(host, out);
}

// A registered name: percent-decoded; non-ASCII (UTF-8 by RFC 3986) taken
// to its punycode form; lower case; trailing dots dropped; what a name
// may not hold as it stands encoded again.
void AppendRegName(std::string_view host, std::string& out) {
    bool plain = true;
    for (char c : host)
        plain = plain && c != '%';
    if (plain) {
        const size_t from = out.size();
        AppendLower(host, out);
        while (out.size() - from > 1 && out.back() == '.')
            out.pop_back();
        return;
    }
    std::string name;
    bool ascii = true;
    for (size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c == '%') {
            c = static_cast<char>(HexValue(host[i + 1]) << 4 | HexValue(host[i + 2]));
            i += 2;
        }
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        name += c;
    }
    while (name.size() > 1 && name.back() == '.')
        name.pop_back();
    if (!ascii && name.find('\0') == std::string::npos) {
        char* label = nullptr;
        if (idn2_to_ascii_8z(name.c_str(), &label, IDN2_NONTRANSITIONAL) == IDN2_OK)
            name = label;
        idn2_free(label);
    }
    for (char c : name) {
        if (Is(c, kUnreserved | kSubDelim))
            out += Lower(c);
        else
            AppendEncoded(static_cast<unsigned char>(c), out);
    }
}

void AppendHost(std::string_view host, std::string& out) {
    if (!host.empty() && host[0] == '[')
        AppendIpLiteral(host, out);
    else
        AppendRegName(host, out);
}

bool IsHttp(std::string_view lowerScheme) {
    return lowerScheme == "http" || lowerScheme == "https";
}

void Assemble(const UrlParts& p, bool dropFragment, std::string& out) {
    out.clear();
    AppendLower(p.scheme, out);
    const bool http = IsHttp(out);
    const bool https = out == "https";
    out += ':';
    if (p.authority) {
        out += "//";
        if (p.hasUser) {
            AppendPercentNormal(p.userinfo, out);
            out += '@';
        }
        AppendHost(p.host, out);
        if (p.hasPort && !p.port.empty()) {
            std::string_view port = p.port;
            while (port.size() > 1 && port[0] == '0')
                port.remove_prefix(1);
            if (!(http && port == (https ? "443" : "80"))) {
                out += ':';
                out += port;
            }
        }
    }
    const size_t path = out.size();
    if (p.percents || p.dots) {
        AppendPercentNormal(p.path, out);
        if (out.size() > path && out[path] == '/')
            RemoveDotSegments(out, path);
    } else {
        out += p.path;
    }
    if (out.size() == path && p.authority && http)
        out += '/';
    if (p.hasQuery) {
        out += '?';
        AppendMaybePercents(p.query, p.percents, out);
    }
    if (p.hasFragment && !dropFragment) {
        out += '#';
        AppendMaybePercents(p.fragment, p.percents, out);
    }
}

const psl_ctx_t* PublicSuffixes() {
    // The system's list (Debian's publicsuffix package) when it is newer
    // than the one built into libpsl; loaded once, kept for the process.
    static const psl_ctx_t* const ctx = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return ctx;
}

// A line that is no URL is its own key, and never the key of a URL: a host
// never starts with a space, so the line's key does.
std::string_view LineAsHostKey(std::string_view line, std::string& buf) {
    buf.assign(1, ' ');
    buf += line;
    return buf;
}

thread_local std::string t_mapped;
thread_local std::string t_host;

// What browsers take off around a URL: spaces and control characters.
std::string_view TrimUrl(std::string_view line) {
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= 0x20)
        line.remove_prefix(1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x20)
        line.remove_suffix(1);
    return line;
}

// A line without a scheme whose text up to the first "/" is a host as a
// browser's parser reads one (webhost.h), as blocklists keep hosts: a
// name, an IPv4 address, or an IPv6 address in brackets or, alone on its
// line, without them. Its host as a URL would have it. Whatever text a
// host key writes reads back as that host: a line is never shown as a key
// it does not have.
bool BareHost(std::string_view line, bool utf8, std::string& buf, std::string_view& host) {
    const std::string_view name = line.substr(0, line.find('/'));
    if (name.empty())
        return false;
    if (name.front() != '[' && name.find(':') != std::string_view::npos) {
        if (name.size() != line.size() || name.size() > 64)
            return false;
        thread_local std::string bracketed;
        bracketed.assign(1, '[');
        bracketed.append(name);
        bracketed += ']';
        return ParseWebHost(bracketed, utf8, line, buf, host);
    }
    return ParseWebHost(name, utf8, line, buf, host);
}

// The host of a URL, or of a line that is a bare host name; the view is of
// the line or of `buf`.
bool HostOf(std::string_view url, bool utf8, std::string& buf, std::string_view& host) {
    TWebUrl parsed;
    if (ParseWebUrl(url, utf8, buf, parsed)) {
        host = parsed.host;
        return true;
    }
    return BareHost(url, utf8, buf, host);
}

} // namespace

const char* KeyKindName(TKeyKind kind) {
    switch (kind) {
    case TKeyKind::kLine:
        return "line";
    case TKeyKind::kOrigin:
        return "origin";
    case TKeyKind::kHost:
        return "host";
    case TKeyKind::kSite:
        return "site";
    case TKeyKind::kDomain:
        return "domain";
    }
    return "";
}

bool KeyKindFromName(std::string_view name, TKeyKind& kind) {
    for (TKeyKind k : {TKeyKind::kLine, TKeyKind::kOrigin, TKeyKind::kHost, TKeyKind::kSite}) {
        if (name == KeyKindName(k)) {
            kind = k;
            return true;
        }
    }
    return false;
}

bool KeyIsPrefix(const TKeySpec& keySpec) {
    return keySpec.kind == TKeyKind::kDomain ||
           (keySpec.kind == TKeyKind::kLine && !keySpec.normalize);
}

size_t KeyPrefixLength(const TKeySpec& keySpec, std::string_view line) {
    if (keySpec.kind == TKeyKind::kDomain)
        return DomainLength(line);
    if (keySpec.ignorefragment && SchemeLength(line) != 0) {
        const void* hash = std::memchr(line.data(), '#', line.size());
        if (hash != nullptr)
            return static_cast<size_t>(static_cast<const char*>(hash) - line.data());
    }
    return line.size();
}

size_t SchemeLength(std::string_view line) {
    if (line.empty() || !Is(line[0], kAlpha))
        return 0;
    size_t i = 1;
    while (i < line.size() && Is(line[i], kSchemeChar))
        ++i;
    return i < line.size() && line[i] == ':' ? i + 1 : 0;
}

namespace {

// Most lines of a crawl are written in normal form already: lower-case
// http(s) and host, no port, a path, nothing percent-encoded and no dot
// segment. Such a line is its own key, so nothing needs building for it.
bool AlreadyNormal(const UrlParts& p) {
    if (p.percents || p.dots || p.hasUser || p.hasPort || p.path.empty() || p.host.empty() ||
        p.host.back() == '.')
        return false;
    for (char c : p.scheme)
        if (c != Lower(c))
            return false;
    for (char c : p.host)
        if (c != Lower(c))
            return false;
    return true;
}

// The normal form of `line` as a view of the line itself where it already
// is one, else built in `buf`; false for a line that is no absolute URL.
bool NormalKey(std::string_view line, bool dropFragment, bool utf8, std::string& buf,
               std::string_view& key) {
    UrlParts p;
    if (FastParse(line, p)) {
        if (AlreadyNormal(p)) {
            // The fragment is a view of the line, just past its "#".
            key = dropFragment && p.hasFragment
                      ? line.substr(0, static_cast<size_t>(p.fragment.data() - line.data()) - 1)
                      : line;
            return true;
        }
    } else if (SchemeLength(line) == 0 || !SlowParse(line, utf8, t_mapped, p)) {
        return false;
    }
    Assemble(p, dropFragment, buf);
    key = buf;
    return true;
}

// Percent-encodings in upper case, the unreserved ones decoded.
void AppendFolded(std::string_view s, std::string& out) {
    for (size_t k = 0; k < s.size(); ++k) {
        const char c = s[k];
        if (c == '%' && k + 2 < s.size() && Is(s[k + 1], kHex) && Is(s[k + 2], kHex)) {
            const auto b = static_cast<unsigned char>(HexValue(s[k + 1]) << 4 | HexValue(s[k + 2]));
            if (Is(static_cast<char>(b), kUnreserved))
                out += static_cast<char>(b);
            else
                AppendEncoded(b, out);
            k += 2;
        } else {
            out += c;
        }
    }
}

// The normal form of a URL as browsers read it: its href (webhost.h), and
// on it what RFC 3986 also takes for the same: percent-encodings in upper
// case and the unreserved ones decoded, a host in lower case (a browser
// keeps the case of a host of another scheme than the web's) without its
// trailing dot, and the fragment where it is left out. Two lines a browser
// makes the same URL of share it; it folds a few more together.
void FoldHref(std::string_view href, bool dropFragment, std::string& out) {
    out.clear();
    size_t i = href.find(':') + 1;
    out.append(href.substr(0, i));
    if (href.substr(i, 2) == "//") {
        size_t end = i + 2;
        while (end < href.size() && href[end] != '/' && href[end] != '?' && href[end] != '#')
            ++end;
        const std::string_view authority = href.substr(i + 2, end - i - 2);
        const size_t at = authority.rfind('@');
        const size_t hostFrom = at == std::string_view::npos ? 0 : at + 1;
        size_t hostTo = authority.size();
        if (authority.find('[', hostFrom) == std::string_view::npos) {
            const size_t colon = authority.find(':', hostFrom);
            if (colon != std::string_view::npos)
                hostTo = colon;
        }
        out += "//";
        if (hostFrom > 0) {
            AppendFolded(authority.substr(0, hostFrom - 1), out);
            out += '@';
        }
        std::string_view host = authority.substr(hostFrom, hostTo - hostFrom);
        if (host.size() > 1 && host.back() == '.')
            host.remove_suffix(1);
        AppendLower(host, out);
        out.append(authority.substr(hostTo));
        i = end;
    }
    std::string_view rest = href.substr(i);
    if (dropFragment)
        rest = rest.substr(0, rest.find('#'));
    AppendFolded(rest, out);
}

// A line that is its own browser's normal form already, as most lines of a
// crawl are: besides what AlreadyNormal asks, a host that the parser takes
// as it stands (no number, no punycode) and no "'" in the query, which a
// browser encodes.
bool BrowserNormal(const UrlParts& p) {
    if (!AlreadyNormal(p) || p.query.find('\'') != std::string_view::npos ||
        p.host.find("xn--") != std::string_view::npos)
        return false;
    for (const char c : p.host)
        if (!(Is(c, kAlpha | kDigit) || c == '-' || c == '.' || c == '_'))
            return false;
    // The last label a number (or hex) is an IPv4 address, which the parser
    // writes anew.
    const size_t dot = p.host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? p.host : p.host.substr(dot + 1);
    for (const char c : last)
        if (!Is(c, kHex) && c != 'x')
            return true;
    return false;
}

thread_local std::string t_href;

// The key of a line under --normalize: a URL a browser reads in its normal
// form, one it refuses in RFC 3986's where it is an absolute URI, any other
// line as it stands; `line` has no spaces or tabs around it.
std::string_view NormalLineKey(std::string_view line, bool dropFragment, bool utf8,
                               std::string& buf) {
    UrlParts p;
    const bool fast = FastParse(line, p);
    if (fast && BrowserNormal(p))
        return dropFragment && p.hasFragment
                   ? line.substr(0, static_cast<size_t>(p.fragment.data() - line.data()) - 1)
                   : line;
    if (WebHref(line, utf8, t_href)) {
        FoldHref(t_href, dropFragment, buf);
        return buf;
    }
    if (fast || (SchemeLength(line) != 0 && SlowParse(line, utf8, t_mapped, p))) {
        Assemble(p, dropFragment, buf);
        return buf;
    }
    return line;
}

} // namespace

bool NormalizeUrl(std::string_view line, bool dropFragment, std::string& out, bool utf8) {
    std::string_view key;
    if (!NormalKey(line, dropFragment, utf8, out, key))
        return false;
    if (key.data() != out.data())
        out.assign(key);
    return true;
}

bool UrlHost(std::string_view line, std::string& host, bool utf8) {
    TWebUrl parsed;
    std::string buf;
    if (!ParseWebUrl(TrimUrl(line), utf8, buf, parsed))
        return false;
    host.assign(parsed.host);
    return true;
}

void SiteOfHost(std::string_view host, std::string& site) {
    if ((!host.empty() && host[0] == '[') || IsIpv4(host)) {
        site.assign(host);
        return;
    }
    // A host's trailing dot stays on its site ("www.example.com." is of
    // "example.com."), as browsers have it; the suffix list knows no dots.
    if (host.size() > 1 && host.back() == '.') {
        SiteOfHost(host.substr(0, host.size() - 1), site);
        site += '.';
        return;
    }
    // A list names few hosts many times over: the last site of each slot's
    // host is kept, so that libpsl's walk down the suffix tree is mostly
    // skipped. One cache for every thread keeps its memory the same on any
    // number of cores; slots are locked in stripes.
    struct Slot {
        std::string host, site;
    };
    constexpr size_t kSlots = 1 << 16, kStripes = 1 << 10;
    static std::vector<Slot> cache(kSlots);
    static std::mutex locks[kStripes];
    const size_t at = std::hash<std::string_view>{}(host) % kSlots;
    Slot& slot = cache[at];
    std::lock_guard<std::mutex> hold(locks[at % kStripes]);
    if (slot.host != host) {
        slot.host.assign(host); // libpsl reads a C string
        const char* registrable = psl_registrable_domain(PublicSuffixes(), slot.host.c_str());
        slot.site.assign(registrable != nullptr ? std::string_view(registrable) : host);
    }
    site.assign(slot.site);
}

std::string_view MakeKey(const TKeySpec& keySpec, std::string_view line, std::string& buf) {
    switch (keySpec.kind) {
    case TKeyKind::kLine:
        if (keySpec.normalize) {
            // Spaces and tabs around a line are no part of its key.
            std::string_view url = line;
            while (!url.empty() && (url.front() == ' ' || url.front() == '\t'))
                url.remove_prefix(1);
            while (!url.empty() && (url.back() == ' ' || url.back() == '\t'))
                url.remove_suffix(1);
            return NormalLineKey(url, keySpec.ignorefragment, keySpec.utf8, buf);
        }
        break;
    case TKeyKind::kDomain:
        break;
    case TKeyKind::kOrigin: {
        TWebUrl parsed;
        if (!ParseWebUrl(TrimUrl(line), keySpec.utf8, t_host, parsed))
            return line; // no serialized origin is a line that fails to parse
        if (parsed.plainStart)
            return std::string_view(parsed.scheme.data(), parsed.authorityEnd);
        buf.clear();
        AppendWebOrigin(parsed, buf);
        return buf;
    }
    case TKeyKind::kHost: {
        std::string_view host;
        if (!HostOf(TrimUrl(line), keySpec.utf8, buf, host))
            return LineAsHostKey(line, buf);
        return host;
    }
    case TKeyKind::kSite: {
        std::string_view host;
        if (!HostOf(TrimUrl(line), keySpec.utf8, t_host, host))
            return LineAsHostKey(line, buf);
        SiteOfHost(host, buf);
        return buf;
    }
    }
    return line.substr(0, KeyPrefixLength(keySpec, line));
}

bool FastUrlAccepts(std::string_view line) {
    UrlParts p;
    return FastParse(line, p);
}

bool NormalizeUrlByUriParser(std::string_view line, bool dropFragment, std::string& out) {
    std::string mapped;
    UrlParts p;
    if (!SlowParse(line, false, mapped, p))
        return false;
    Assemble(p, dropFragment, out);
    return true;
}

namespace {

template <class C> size_t DomainLengthOf(std::basic_string_view<C> line) {
    const C slash = static_cast<C>('/');
    size_t from = 0;
    for (size_t p = 0; p + 1 < line.size(); ++p) {
        if (line[p] == slash && line[p + 1] == slash) {
            from = p + 2;
            break;
        }
    }
    size_t q = line.find(slash, from);
    return q == std::basic_string_view<C>::npos ? line.size() : q;
}

} // namespace

size_t DomainLength(std::u16string_view line) {
    return DomainLengthOf(line);
}
size_t DomainLength(std::string_view line) {
    return DomainLengthOf(line);
}

std::u16string ExtractDomain(std::u16string_view line) {
    return std::u16string(line.substr(0, DomainLength(line)));
}

} // namespace tessily
