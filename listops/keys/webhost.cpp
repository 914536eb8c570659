#include "keys/webhost.h"

#include "linestore/textcodec.h"

#include <array>
#include <cstring>
#include <idn2.h>
#include <vector>

namespace tessily {

namespace {

enum : uint8_t {
    kAlpha = 1,
    kDigit = 2,
    kSchemeChar = 4, // ALPHA DIGIT + - .
    kUpper = 8,
    // What a domain may not hold once it is ASCII (the standard's forbidden
    // domain code points): controls, space and # % / : < > ? @ [ \ ] ^ |.
    kForbidden = 16,
    // Where the authority of a special URL ends: / ? # and "\".
    kEndsSpecial = 32,
    // Bytes a plain host is written with: it is its own serialized form
    // once they are all it holds (and it does not end in a number).
    kPlainHost = 64,
    kHex = 128,
};

constexpr std::array<uint8_t, 256> MakeClasses() {
    std::array<uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) {
        t[c] = kAlpha | kSchemeChar | kPlainHost;
        t[c - 32] = kAlpha | kSchemeChar | kUpper;
    }
    for (int c = '0'; c <= '9'; ++c)
        t[c] = kDigit | kSchemeChar | kPlainHost | kHex;
    for (int c : {'a', 'b', 'c', 'd', 'e', 'f', 'A', 'B', 'C', 'D', 'E', 'F'})
        t[c] |= kHex;
    for (int c : {'+', '-', '.'})
        t[c] |= kSchemeChar;
    for (int c = 0; c <= 0x20; ++c)
        t[c] |= kForbidden;
    for (int c : {'#', '%', '/', ':', '<', '>', '?', '@', '[', '\\', ']', '^', '|', '\x7F'})
        t[c] |= kForbidden;
    for (int c : {'/', '?', '#', '\\'})
        t[c] |= kEndsSpecial;
    // Everything else ASCII that a domain may hold stands as it is.
    for (int c = 0x21; c < 0x7F; ++c)
        if ((t[c] & (kForbidden | kUpper)) == 0)
            t[c] |= kPlainHost;
    return t;
}

constexpr std::array<uint8_t, 256> kClass = MakeClasses();

inline bool Is(char c, uint8_t mask) {
    return (kClass[static_cast<unsigned char>(c)] & mask) != 0;
}
inline char Lower(char c) {
    return Is(c, kUpper) ? static_cast<char>(c | 0x20) : c;
}
inline int HexValue(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// A line said to be UTF-8 is read so only where it is.
bool ReadsAsUtf8(bool utf8, std::string_view line) {
    return utf8 && Utf8ValidPrefix(line) == line.size();
}

// The standard's IPv4 number parser: decimal, octal after a leading 0, hex
// after 0x; an empty number after its prefix is 0. Values past 2^32 are
// held as 2^32 + 1, beyond every limit they are compared with.
bool Ipv4Number(std::string_view s, uint64_t& value) {
    if (s.empty())
        return false;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    constexpr uint64_t kPast = (uint64_t{1} << 32) + 1;
    value = 0;
    for (char c : s) {
        unsigned d = 0;
        if (radix == 16 && Is(c, kHex))
            d = static_cast<unsigned>(HexValue(c));
        else if (Is(c, kDigit) && static_cast<unsigned>(c - '0') < radix)
            d = static_cast<unsigned>(c - '0');
        else
            return false;
        value = value * radix + d;
        if (value > kPast)
            value = kPast;
    }
    return true;
}

// Whether the host is to be read as an IPv4 address: its last label (a
// trailing dot aside) is all digits, or a number as the IPv4 parser reads
// one (0x...).
bool EndsInNumber(std::string_view host) {
    if (!host.empty() && host.back() == '.') {
        if (host.size() == 1)
            return false;
        host.remove_suffix(1);
    }
    const size_t dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty())
        return false;
    // The common host ends in a letter that no number holds.
    const char end = last.back();
    if (!Is(end, kHex) && (end | 0x20) != 'x')
        return false;
    bool digits = true;
    for (char c : last)
        digits = digits && Is(c, kDigit);
    uint64_t v = 0;
    return digits || Ipv4Number(last, v);
}

// The standard's IPv4 parser, into dotted decimal; false where it fails.
bool ParseIpv4(std::string_view host, std::string& out) {
    if (!host.empty() && host.back() == '.' && host.size() > 1)
        host.remove_suffix(1);
    uint64_t numbers[4];
    size_t n = 0;
    for (size_t from = 0;;) {
        const size_t dot = host.find('.', from);
        const std::string_view part = host.substr(from, dot - from);
        if (n == 4 || !Ipv4Number(part, numbers[n]))
            return false;
        ++n;
        if (dot == std::string_view::npos)
            break;
        from = dot + 1;
    }
    for (size_t i = 0; i + 1 < n; ++i)
        if (numbers[i] > 255)
            return false;
    if (numbers[n - 1] >= uint64_t{1} << (8 * (5 - n)))
        return false;
    uint64_t address = numbers[n - 1];
    for (size_t i = 0; i + 1 < n; ++i)
        address += numbers[i] << (8 * (3 - i));
    out.clear();
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 255);
        if (shift != 0)
            out += '.';
    }
    return true;
}

// The standard's IPv6 parser, on the text inside the brackets.
bool ParseIpv6(std::string_view s, uint16_t (&address)[8]) {
    std::memset(address, 0, sizeof address);
    size_t piece = 0, p = 0;
    int compress = -1;
    const size_t n = s.size();
    auto at = [&](size_t i) { return i < n ? s[i] : '\0'; };
    if (at(0) == ':') {
        if (at(1) != ':')
            return false;
        p = 2;
        compress = static_cast<int>(++piece);
    }
    while (p < n) {
        if (piece == 8)
            return false;
        if (s[p] == ':') {
            if (compress >= 0)
                return false;
            ++p;
            compress = static_cast<int>(++piece);
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && p < n && Is(s[p], kHex)) {
            value = value * 16 + static_cast<unsigned>(HexValue(s[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0 || piece > 6)
                return false;
            p -= length;
            int seen = 0;
            while (p < n) {
                if (seen > 0) {
                    if (s[p] != '.' || seen >= 4)
                        return false;
                    ++p;
                }
                if (!Is(at(p), kDigit))
                    return false;
                int part = -1;
                while (p < n && Is(s[p], kDigit)) {
                    const int d = s[p] - '0';
                    if (part == 0)
                        return false;
                    part = part < 0 ? d : part * 10 + d;
                    if (part > 255)
                        return false;
                    ++p;
                }
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + part);
                if (++seen == 2 || seen == 4)
                    ++piece;
            }
            if (seen != 4)
                return false;
            break;
        }
        if (at(p) == ':') {
            if (++p == n)
                return false;
        } else if (p < n) {
            return false;
        }
        address[piece++] = static_cast<uint16_t>(value);
    }
    if (compress >= 0) {
        size_t swaps = piece - static_cast<size_t>(compress);
        for (size_t i = 7; i != 0 && swaps > 0; --i, --swaps)
            std::swap(address[i], address[static_cast<size_t>(compress) + swaps - 1]);
    } else if (piece != 8) {
        return false;
    }
    return true;
}

// "[...]": the first longest run of two or more zero pieces as "::",
// the others in lower-case hex without leading zeros.
void SerializeIpv6(const uint16_t (&address)[8], std::string& out) {
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    out.assign(1, '[');
    for (int i = 0; i < 8; ++i) {
        if (i == compress) {
            out += i == 0 ? "::" : ":";
            i += best - 1;
            continue;
        }
        const unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (v >> shift) & 15;
            if (d != 0 || started || shift == 0) {
                out += kDigits[d];
                started = true;
            }
        }
        if (i != 7)
            out += ':';
    }
    out += ']';
}

// The UTS #46 mapping sends these to "." before a domain is cut into labels.
size_t DotLikeLength(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    if (b(i) == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x82) // U+3002
        return 3;
    if (b(i) == 0xEF && b(i + 1) == 0xBC && b(i + 2) == 0x8E) // U+FF0E
        return 3;
    if (b(i) == 0xEF && b(i + 1) == 0xBD && b(i + 2) == 0xA1) // U+FF61
        return 3;
    return 0;
}

// The characters whose mapping differs between transitional and
// non-transitional processing: ß, ẞ, ς, ZWNJ, ZWJ.
bool HasDeviation(std::string_view label) {
    for (std::string_view d :
         {"\xC3\x9F", "\xE1\xBA\x9E", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"})
        if (label.find(d) != std::string_view::npos)
            return true;
    return false;
}

// A non-ASCII label to ASCII as UTS #46 maps it for browsers: libidn2's
// non-transitional processing, which also holds the label to IDNA2008.
// Browsers do not: a label IDNA2008 refuses (a symbol such as the euro sign
// or an emoji) but UTS #46 maps is taken through libidn2's transitional
// processing, which maps it alike wherever the label holds no character
// whose mapping the two differ on.
bool LabelToAscii(const std::string& label, std::string& out) {
    for (int flags : {IDN2_NONTRANSITIONAL, IDN2_TRANSITIONAL}) {
        if (flags == IDN2_TRANSITIONAL && HasDeviation(label))
            return false;
        char* mapped = nullptr;
        const int rc = idn2_to_ascii_8z(label.c_str(), &mapped, flags | IDN2_NO_ALABEL_ROUNDTRIP);
        if (rc == IDN2_OK)
            out += mapped;
        idn2_free(mapped);
        if (rc == IDN2_OK)
            return true;
    }
    return false;
}

// An ASCII label that claims to be punycode ("xn--...") must decode to a
// label that is not ASCII and that maps back to itself, as browsers check.
bool PunycodeDecodes(const std::string& label) {
    if (label.size() < 4 || label.compare(0, 4, "xn--") != 0)
        return true;
    char* decoded = nullptr;
    const int rc = idn2_to_unicode_8z8z(label.c_str(), &decoded, 0);
    bool ok = rc == IDN2_OK && decoded != nullptr && decoded[0] != '\0';
    if (ok) {
        bool ascii = true;
        for (const char* c = decoded; *c != '\0'; ++c)
            ascii = ascii && static_cast<unsigned char>(*c) < 0x80;
        std::string again;
        ok = !ascii && LabelToAscii(decoded, again) && again == label;
    }
    idn2_free(decoded);
    return ok;
}

// Domain to ASCII (UTS #46, non-transitional, hyphens anywhere) on UTF-8
// text, a label at a time: ASCII labels in lower case as they stand (as
// the standard's mapping leaves them), the others through libidn2.
bool DomainToAscii(std::string_view domain, std::string& out) {
    out.clear();
    std::string label;
    for (size_t from = 0, i = 0;;) {
        size_t dot = 0;
        if (i < domain.size()) {
            dot = domain[i] == '.' ? 1 : DotLikeLength(domain, i);
            if (dot == 0) {
                ++i;
                continue;
            }
        }
        label.assign(domain.substr(from, i - from));
        bool ascii = true;
        for (char c : label)
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) {
            for (char& c : label)
                c = Lower(c);
            if (!PunycodeDecodes(label))
                return false;
            out += label;
        } else if (!LabelToAscii(label, out)) {
            return false;
        }
        if (i >= domain.size())
            break;
        out += '.';
        i += dot;
        from = i;
    }
    return !out.empty();
}

// Percent-decoded, with the line's own non-ASCII characters as UTF-8:
// encoded bytes are UTF-8 whatever the line's code page.
void DecodeHost(std::string_view text, bool utf8, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '%' && i + 2 < text.size() && Is(text[i + 1], kHex) && Is(text[i + 2], kHex)) {
            out += static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
            i += 2;
        } else if (b < 0x80 || utf8) {
            out += static_cast<char>(b);
        } else {
            const char16_t u = kAnsiToUnicode[b];
            if (u < 0x800) {
                out += static_cast<char>(0xC0 | (u >> 6));
            } else {
                out += static_cast<char>(0xE0 | (u >> 12));
                out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            }
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
}

// The host of a domain that is no plain one: percent-encoded, upper case,
// non-ASCII or a number.
bool BuildDomain(std::string_view text, bool utf8, std::string& buf) {
    thread_local std::string decoded;
    DecodeHost(text, utf8, decoded);
    // Bytes that are no UTF-8 would be U+FFFD, which no domain holds; nor
    // does it hold a NUL, which libidn2 would take for the label's end.
    if (Utf8ValidPrefix(decoded) != decoded.size() || decoded.find('\0') != std::string::npos)
        return false;
    if (!DomainToAscii(decoded, buf))
        return false;
    if (buf.empty())
        return false;
    for (char c : buf)
        if (Is(c, kForbidden))
            return false;
    if (EndsInNumber(buf)) {
        thread_local std::string ip;
        if (!ParseIpv4(buf, ip))
            return false;
        buf.swap(ip);
    }
    return true;
}

enum class Scheme { kOther, kHttp, kHttps, kWs, kWss, kFtp, kFile };

Scheme SchemeOf(std::string_view s) {
    auto is = [&](std::string_view name) {
        if (s.size() != name.size())
            return false;
        for (size_t i = 0; i < s.size(); ++i)
            if (Lower(s[i]) != name[i])
                return false;
        return true;
    };
    switch (s.size()) {
    case 2:
        return is("ws") ? Scheme::kWs : Scheme::kOther;
    case 3:
        return is("wss") ? Scheme::kWss : is("ftp") ? Scheme::kFtp : Scheme::kOther;
    case 4:
        return is("http") ? Scheme::kHttp : is("file") ? Scheme::kFile : Scheme::kOther;
    case 5:
        return is("https") ? Scheme::kHttps : Scheme::kOther;
    default:
        return Scheme::kOther;
    }
}

int32_t DefaultPort(Scheme s) {
    switch (s) {
    case Scheme::kHttp:
    case Scheme::kWs:
        return 80;
    case Scheme::kHttps:
    case Scheme::kWss:
        return 443;
    case Scheme::kFtp:
        return 21;
    default:
        return -1;
    }
}

// Whether "scheme://host[:port]" stands in the URL as the origin writes it:
// a lower-case scheme, exactly "//", no user (the host at `from`, up to
// `hostTo`, as parsed), and the port as its number writes it or none.
bool PlainStart(std::string_view url, size_t afterColon, size_t from, size_t hostTo,
                const TWebUrl& out) {
    if (afterColon + 2 != from || url[afterColon] != '/' || url[afterColon + 1] != '/' ||
        out.host.data() != url.data() + from || out.host.size() != hostTo - from)
        return false;
    for (char c : out.scheme)
        if (Is(c, kUpper))
            return false;
    return hostTo == out.authorityEnd || (out.port >= 0 && url[hostTo + 1] != '0');
}

// The common authority of a web URL in one pass: a host of plain bytes, no
// user, perhaps a port, then the end of the authority. False leaves the URL
// to the whole parse.
bool PlainAuthority(std::string_view url, size_t from, size_t afterColon, Scheme scheme,
                    TWebUrl& out) {
    const size_t n = url.size();
    size_t i = from;
    while (i < n && Is(url[i], kPlainHost))
        ++i;
    const size_t hostTo = i;
    if (hostTo == from)
        return false;
    int32_t port = -1;
    if (i < n && url[i] == ':') {
        uint32_t value = 0;
        while (++i < n && Is(url[i], kDigit) && i - hostTo <= 5)
            value = value * 10 + static_cast<uint32_t>(url[i] - '0');
        if (i - hostTo > 5 && i < n && Is(url[i], kDigit))
            return false; // a long port: the whole parse judges it
        if (value > 65535)
            return false;
        if (i > hostTo + 1 && static_cast<int32_t>(value) != DefaultPort(scheme))
            port = static_cast<int32_t>(value);
    }
    if (i < n && !Is(url[i], kEndsSpecial))
        return false;
    const std::string_view host = url.substr(from, hostTo - from);
    if (EndsInNumber(host) || host.find("xn--") != std::string_view::npos)
        return false;
    out.host = host;
    out.port = port;
    out.authorityEnd = i;
    out.plainStart = PlainStart(url, afterColon, from, hostTo, out);
    return true;
}

// Where the scheme that `url` starts with ends (its ':'), or 0 where it
// starts with none.
size_t SchemeEnd(std::string_view url) {
    const size_t n = url.size();
    if (n == 0 || !Is(url[0], kAlpha))
        return 0;
    size_t i = 1;
    while (i < n && Is(url[i], kSchemeChar))
        ++i;
    return i < n && url[i] == ':' ? i : 0;
}

// Where the host of an authority (its user taken off) ends: at the ":" of
// its port, outside the brackets of an IPv6 address.
size_t HostEnd(std::string_view auth) {
    size_t end = 0;
    for (bool brackets = false; end < auth.size(); ++end) {
        const char c = auth[end];
        if (c == '[')
            brackets = true;
        else if (c == ']')
            brackets = false;
        else if (c == ':' && !brackets)
            break;
    }
    return end;
}

bool ParseOnce(std::string_view url, bool utf8, std::string& buf, TWebUrl& out) {
    const size_t n = url.size();
    size_t i = SchemeEnd(url);
    if (i == 0)
        return false;
    out.scheme = url.substr(0, i);
    const Scheme scheme = SchemeOf(out.scheme);
    out.special = scheme != Scheme::kOther;
    ++i;
    const size_t afterColon = i;
    auto slash = [&](size_t k) { return k < n && (url[k] == '/' || url[k] == '\\'); };
    if (scheme == Scheme::kFile) {
        // file://host/...: no user, no port; a drive letter or localhost
        // is no host.
        if (!slash(i) || !slash(i + 1))
            return false;
        i += 2;
        size_t end = i;
        while (end < n && !Is(url[end], kEndsSpecial))
            ++end;
        const std::string_view text = url.substr(i, end - i);
        if (text.empty() ||
            (text.size() == 2 && Is(text[0], kAlpha) && (text[1] == ':' || text[1] == '|')))
            return false;
        if (!ParseWebHost(text, utf8, url, buf, out.host) || out.host == "localhost")
            return false;
        out.port = -1;
        out.authorityEnd = end;
        out.plainStart = false;
        return true;
    }
    if (out.special) {
        // Any run of slashes, either way, leads to the authority.
        while (slash(i))
            ++i;
        if (PlainAuthority(url, i, afterColon, scheme, out))
            return true;
    } else {
        if (url.substr(i, 2) != "//")
            return false;
        i += 2;
    }
    const uint8_t ends = out.special ? kEndsSpecial : 0;
    size_t end = i, at = std::string_view::npos;
    for (; end < n; ++end) {
        const char c = url[end];
        if (ends != 0 ? Is(c, ends) : (c == '/' || c == '?' || c == '#'))
            break;
        if (c == '@')
            at = end;
    }
    // The host follows the last "@" of the authority.
    const size_t hostFrom = at == std::string_view::npos ? i : at + 1;
    const size_t hostTo = hostFrom + HostEnd(url.substr(hostFrom, end - hostFrom));
    if (hostTo == hostFrom)
        return false;
    out.port = -1;
    if (hostTo < end) {
        uint32_t port = 0;
        for (size_t k = hostTo + 1; k < end; ++k) {
            if (!Is(url[k], kDigit))
                return false;
            port = port * 10 + static_cast<uint32_t>(url[k] - '0');
            if (port > 65535)
                return false;
        }
        if (hostTo + 1 < end && static_cast<int32_t>(port) != DefaultPort(scheme))
            out.port = static_cast<int32_t>(port);
    }
    if (!ParseWebHost(url.substr(hostFrom, hostTo - hostFrom), utf8, url, buf, out.host))
        return false;
    out.authorityEnd = end;
    out.plainStart = hostFrom == i && PlainStart(url, afterColon, i, hostTo, out);
    return true;
}

} // namespace

bool ParseWebHost(std::string_view text, bool utf8, std::string_view line, std::string& buf,
                  std::string_view& host) {
    if (text.empty())
        return false;
    if (text[0] == '[') {
        uint16_t address[8];
        if (text.size() < 2 || text.back() != ']' ||
            !ParseIpv6(text.substr(1, text.size() - 2), address))
            return false;
        SerializeIpv6(address, buf);
        host = buf;
        return true;
    }
    // The common host: lower-case letters, digits, dots and hyphens.
    bool plain = true, ascii = true;
    for (char c : text) {
        if (Is(c, kPlainHost))
            continue;
        if (Is(c, kForbidden) && c != '%')
            return false;
        plain = false;
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    // Punycode labels are checked on the way that builds the host.
    if (plain && !EndsInNumber(text) && text.find("xn--") == std::string_view::npos) {
        host = text;
        return true;
    }
    // How the line's own non-ASCII bytes read matters only where it has some.
    if (!BuildDomain(text, !ascii && ReadsAsUtf8(utf8, line), buf))
        return false;
    host = buf;
    return true;
}

bool ParseWebUrl(std::string_view url, bool utf8, std::string& buf, TWebUrl& out) {
    if (ParseOnce(url, utf8, buf, out))
        return true;
    // Browsers drop tabs and line breaks anywhere in a URL; the line is then
    // read again without them.
    if (url.find_first_of("\t\n\r") == std::string_view::npos)
        return false;
    thread_local std::string cleaned;
    cleaned.clear();
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c;
    std::string host;
    if (!ParseOnce(cleaned, utf8, host, out))
        return false;
    // The scheme and host view the cleaned copy: both go to `buf`.
    std::string joined(out.scheme);
    joined += out.host;
    buf.swap(joined);
    out.scheme = std::string_view(buf).substr(0, out.scheme.size());
    out.host = std::string_view(buf).substr(out.scheme.size());
    out.plainStart = false;
    return true;
}

size_t PlainOriginLength(std::string_view line) noexcept {
    // ParseOnce's way to the authority, where the origin can be plain.
    const size_t n = line.size();
    if (n == 0 || !Is(line[0], kAlpha))
        return 0;
    size_t i = 1;
    while (i < n && Is(line[i], kSchemeChar))
        ++i;
    if (i == n || line[i] != ':')
        return 0;
    TWebUrl out;
    out.scheme = line.substr(0, i);
    const Scheme scheme = SchemeOf(out.scheme);
    if (scheme == Scheme::kOther || scheme == Scheme::kFile)
        return 0;
    const size_t afterColon = ++i;
    if (line.substr(i, 2) != "//")
        return 0;
    if (!PlainAuthority(line, i + 2, afterColon, scheme, out) || !out.plainStart)
        return 0;
    return out.authorityEnd;
}

void AppendWebOrigin(const TWebUrl& url, std::string& out) {
    for (char c : url.scheme)
        out += Lower(c);
    out += "://";
    out += url.host;
    if (url.port >= 0) {
        out += ':';
        out += std::to_string(url.port);
    }
}

namespace {

// The standard's percent-encode sets, as the bytes of UTF-8 text they take.
enum : uint8_t {
    kEncC0 = 1,           // C0 controls, DEL and everything beyond ASCII
    kEncFragment = 2,     // and space " < > `
    kEncQuery = 4,        // C0, space " # < >
    kEncSpecialQuery = 8, // and '
    kEncPath = 16,        // query, and ? ` { }
    kEncUserinfo = 32,    // path, and / : ; = @ [ \ ] ^ |
};

constexpr std::array<uint8_t, 256> MakeEncodeSets() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        if (c < 0x20 || c >= 0x7F)
            t[c] = kEncC0 | kEncFragment | kEncQuery | kEncSpecialQuery | kEncPath | kEncUserinfo;
    for (int c : {' ', '"', '<', '>', '`'})
        t[c] |= kEncFragment;
    for (int c : {' ', '"', '#', '<', '>'})
        t[c] |= kEncQuery | kEncSpecialQuery | kEncPath | kEncUserinfo;
    t['\''] |= kEncSpecialQuery;
    for (int c : {'?', '`', '{', '}'})
        t[c] |= kEncPath | kEncUserinfo;
    for (int c : {'/', ':', ';', '=', '@', '[', '\\', ']', '^', '|'})
        t[c] |= kEncUserinfo;
    return t;
}

constexpr std::array<uint8_t, 256> kEncode = MakeEncodeSets();

void AppendEncoded(std::string_view s, uint8_t set, std::string& out) {
    static constexpr char kHexUpper[] = "0123456789ABCDEF";
    for (const char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        if ((kEncode[b] & set) == 0) {
            out += ch;
        } else {
            out += '%';
            out += kHexUpper[b >> 4];
            out += kHexUpper[b & 15];
        }
    }
}

// The line as a browser's parser takes it in: UTF-8 (a line that is not is
// read as Windows-1252), without the spaces and controls around it and
// the tabs and line breaks inside it.
void InputOf(std::string_view line, bool utf8, std::string& out) {
    while (!line.empty() && static_cast<unsigned char>(line.front()) <= 0x20)
        line.remove_prefix(1);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x20)
        line.remove_suffix(1);
    const bool asUtf8 = ReadsAsUtf8(utf8, line);
    out.clear();
    for (const char ch : line) {
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '\t' || ch == '\n' || ch == '\r')
            continue;
        if (b < 0x80 || asUtf8) {
            out += ch;
            continue;
        }
        const char16_t u = kAnsiToUnicode[b];
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
}

bool IsSingleDot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

bool IsDoubleDot(std::string_view s) {
    if (s == "..")
        return true;
    if (s.size() == 4)
        return (s[0] == '.' && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) ||
               ((s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.');
    return s == "%2e%2e" || s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
}

// "C:" or "C|" (normalized: "C:").
bool IsDriveLetter(std::string_view s, bool normalized) {
    return s.size() == 2 && Is(s[0], kAlpha) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// Whether `s` (the rest of a file URL's path) starts with a drive letter
// that ends there or before / \ ? #.
bool StartsWithDriveLetter(std::string_view s) {
    return s.size() >= 2 && IsDriveLetter(s.substr(0, 2), false) &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// The path state of the standard: the segments of `text` (which ends where
// the query or fragment starts) onto `segments`, dot segments taken out.
void ParsePath(std::string_view text, bool special, bool file, std::vector<std::string>& segments) {
    std::string seg;
    for (size_t i = 0;; ++i) {
        const bool end = i == text.size();
        const char c = end ? '\0' : text[i];
        if (end || c == '/' || (special && c == '\\')) {
            if (IsDoubleDot(seg)) {
                // Shorten the path, but never past a file URL's drive letter.
                if (!segments.empty() &&
                    !(file && segments.size() == 1 && IsDriveLetter(segments[0], true)))
                    segments.pop_back();
                if (end)
                    segments.emplace_back();
            } else if (IsSingleDot(seg)) {
                if (end)
                    segments.emplace_back();
            } else {
                if (file && segments.empty() && IsDriveLetter(seg, false))
                    seg[1] = ':';
                segments.push_back(seg);
            }
            seg.clear();
            if (end)
                break;
            continue;
        }
        std::string_view one(&text[i], 1);
        AppendEncoded(one, kEncPath, seg);
    }
}

// The user and password before the last "@" of an authority, as the URL
// writes them (none when both are empty), taken off `auth`.
void AppendUserinfo(std::string_view& auth, std::string& out) {
    const size_t at = auth.rfind('@');
    if (at == std::string_view::npos)
        return;
    const std::string_view userinfo = auth.substr(0, at);
    const size_t colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    const std::string_view pass =
        colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    if (!user.empty() || !pass.empty()) {
        AppendEncoded(user, kEncUserinfo, out);
        if (!pass.empty()) {
            out += ':';
            AppendEncoded(pass, kEncUserinfo, out);
        }
        out += '@';
    }
    auth.remove_prefix(at + 1);
}

// ":port" (or nothing) after a host: the port unless it is empty or the
// scheme's `defaultPort`; false for one that is no port.
bool AppendPort(std::string_view text, int32_t defaultPort, std::string& out) {
    if (text.size() <= 1)
        return true;
    uint32_t port = 0;
    for (const char c : text.substr(1)) {
        if (!Is(c, kDigit))
            return false;
        port = port * 10 + static_cast<uint32_t>(c - '0');
        if (port > 65535)
            return false;
    }
    if (static_cast<int32_t>(port) != defaultPort) {
        out += ':';
        out += std::to_string(port);
    }
    return true;
}

} // namespace

bool WebHref(std::string_view line, bool utf8, std::string& out) {
    thread_local std::string input, host;
    InputOf(line, utf8, input);
    const std::string_view url = input;
    const size_t n = url.size();
    size_t i = SchemeEnd(url);
    if (i == 0)
        return false;
    out.clear();
    for (size_t k = 0; k < i; ++k)
        out += Lower(url[k]);
    const Scheme scheme = SchemeOf(url.substr(0, i));
    const bool special = scheme != Scheme::kOther;
    const bool file = scheme == Scheme::kFile;
    out += ':';
    ++i;
    auto slash = [&](size_t k) { return k < n && (url[k] == '/' || (special && url[k] == '\\')); };
    // Where the path, the query and the fragment start.
    size_t pathFrom = i;
    bool hasHost = false, opaque = false;
    std::vector<std::string> segments;
    if (file) {
        hasHost = true;
        if (slash(i) && slash(i + 1)) {
            size_t end = i + 2;
            while (end < n && !Is(url[end], kEndsSpecial))
                ++end;
            const std::string_view text = url.substr(i + 2, end - i - 2);
            if (StartsWithDriveLetter(url.substr(i + 2))) {
                pathFrom = i + 2; // the drive letter is the path's, with no host
            } else {
                std::string_view h;
                if (!text.empty()) {
                    if (!ParseWebHost(text, true, url, host, h))
                        return false;
                    if (h == "localhost")
                        h = std::string_view();
                }
                out += "//";
                out += h;
                pathFrom = end;
            }
        } else {
            pathFrom = i;
        }
        if (out.back() == ':')
            out += "//";
    } else if (special) {
        while (slash(i))
            ++i;
        size_t end = i;
        while (end < n && !Is(url[end], kEndsSpecial))
            ++end;
        std::string_view auth = url.substr(i, end - i);
        out += "//";
        AppendUserinfo(auth, out);
        const size_t hostTo = HostEnd(auth);
        std::string_view h;
        if (hostTo == 0 || !ParseWebHost(auth.substr(0, hostTo), true, url, host, h))
            return false;
        out += h;
        if (!AppendPort(auth.substr(hostTo), DefaultPort(scheme), out))
            return false;
        hasHost = true;
        pathFrom = end;
    } else if (url.substr(i, 2) == "//") {
        size_t end = i + 2;
        while (end < n && url[end] != '/' && url[end] != '?' && url[end] != '#')
            ++end;
        std::string_view auth = url.substr(i + 2, end - i - 2);
        out += "//";
        AppendUserinfo(auth, out);
        const size_t hostTo = HostEnd(auth);
        const std::string_view text = auth.substr(0, hostTo);
        if (!text.empty() && text[0] == '[') {
            std::string_view h;
            if (!ParseWebHost(text, true, url, host, h))
                return false;
            out += h;
        } else {
            // An opaque host: no forbidden host code point, the rest kept,
            // C0 controls and non-ASCII percent-encoded.
            for (const char c : text)
                if (c != '%' && Is(c, kForbidden))
                    return false;
            AppendEncoded(text, kEncC0, out);
        }
        if (!AppendPort(auth.substr(hostTo), -1, out))
            return false;
        hasHost = true;
        pathFrom = end;
    } else if (i < n && url[i] == '/') {
        pathFrom = i;
    } else {
        opaque = true;
        pathFrom = i;
    }
    size_t query = pathFrom;
    while (query < n && url[query] != '?' && url[query] != '#')
        ++query;
    const std::string_view path = url.substr(pathFrom, query - pathFrom);
    if (opaque) {
        AppendEncoded(path, kEncC0, out);
    } else {
        // The path starts past its first "/"; a non-special URL's may be
        // empty, a special one's is "/" at least.
        std::string_view rest = path;
        if (!rest.empty() && (rest[0] == '/' || (special && rest[0] == '\\')))
            rest.remove_prefix(1);
        if (special || !path.empty())
            ParsePath(rest, special, file, segments);
        if (!hasHost && segments.size() > 1 && segments[0].empty())
            out += "/.";
        for (const std::string& seg : segments) {
            out += '/';
            out += seg;
        }
    }
    if (query < n && url[query] == '?') {
        size_t fragment = query + 1;
        while (fragment < n && url[fragment] != '#')
            ++fragment;
        out += '?';
        AppendEncoded(url.substr(query + 1, fragment - query - 1),
                      special ? kEncSpecialQuery : kEncQuery, out);
        query = fragment;
    }
    if (query < n && url[query] == '#') {
        out += '#';
        AppendEncoded(url.substr(query + 1), kEncFragment, out);
    }
    return true;
}

} // namespace tessily
