#include "keys/listentry.h"

#include <algorithm>

namespace tessily {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The entry before a comment that follows it: a "#" after a space or tab
// (a URL holds neither, so its fragment stays), and the blanks before it.
std::string_view BeforeComment(std::string_view s) {
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i] == '#' && IsBlank(s[i - 1])) {
            s = s.substr(0, i);
            break;
        }
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Bytes a host name may hold as a list writes it: letters, digits, "-",
// "_", dots and non-ASCII (an international name). Whether they make a
// host the key says.
bool HostChars(std::string_view s) {
    if (s.empty())
        return false;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c >= 0x80))
            return false;
    }
    return true;
}

bool IsIpv4Address(std::string_view s) {
    int parts = 0;
    size_t i = 0;
    while (i <= s.size()) {
        size_t digits = 0;
        unsigned value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        ++parts;
        if (i == s.size())
            break;
        if (s[i] != '.')
            return false;
        ++i;
    }
    return parts == 4;
}

// An IPv6 address as a hosts file writes it ("::1", "fe80::1%lo0").
bool IsIpv6Address(std::string_view s) {
    const size_t zone = s.find('%');
    const std::string_view address = s.substr(0, zone);
    if (std::count(address.begin(), address.end(), ':') < 2)
        return false;
    for (const char c : address)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == ':' || c == '.'))
            return false;
    return zone == std::string_view::npos || zone + 1 < s.size();
}

// Splits at runs of spaces and tabs.
template <class F> void ForEachWord(std::string_view s, F&& f) {
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsBlank(s[i]))
            ++i;
        const size_t from = i;
        while (i < s.size() && !IsBlank(s[i]))
            ++i;
        if (i > from)
            f(from, i - from);
    }
}

bool EqualsLower(std::string_view s, std::string_view lower) {
    if (s.size() != lower.size())
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] | 0x20) : s[i];
        if (c != lower[i])
            return false;
    }
    return true;
}

// The names a hosts file gives the machine itself, as the system's own
// /etc/hosts and the blocklists built on it begin: they block nothing, and
// taken for entries they would take away the machine's own addresses.
bool IsLocalName(std::string_view name) {
    if (name.size() > 1 && name.back() == '.')
        name.remove_suffix(1);
    for (std::string_view local :
         {"localhost", "localhost.localdomain", "local", "broadcasthost", "ip6-localhost",
          "ip6-loopback", "ip6-localnet", "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters",
          "ip6-allhosts", "0.0.0.0"})
        if (EqualsLower(name, local))
            return true;
    return false;
}

// Addresses whose names are the machine's own whatever they are: the one
// Debian gives the machine's own name, broadcast, and IPv6 multicast.
bool IsLocalAddress(std::string_view address) {
    return address == "127.0.1.1" || address == "255.255.255.255" ||
           (address.size() > 2 && (address[0] == 'f' || address[0] == 'F') &&
            (address[1] == 'f' || address[1] == 'F') &&
            address.find(':') != std::string_view::npos);
}

// What follows "##" (or "#@#", "#?#", ...) at the start of a line: a
// selector, or the words of a comment ("## Section", "#####").
bool SelectorFollows(std::string_view rest) {
    while (!rest.empty() && rest.front() == '#')
        rest.remove_prefix(1);
    return !rest.empty() && !IsBlank(rest.front());
}

// An adblock cosmetic or HTML rule: "##.ad", "###banner", "#@#.ad",
// "example.com,example.org##.banner", "example.com#?#div:has(a)",
// "example.com$$script[...]". The part before the separator, if any, is a
// list of domains.
bool IsCosmetic(std::string_view t) {
    static constexpr std::string_view kSeparators[] = {"##",   "#@#", "#?#",  "#@?#", "#$#",
                                                       "#@$#", "#%#", "#@%#", "$$",   "$@$"};
    for (std::string_view sep : kSeparators) {
        const size_t at = t.find(sep);
        if (at == std::string_view::npos)
            continue;
        if (at == 0) {
            if (sep[0] == '#' && SelectorFollows(t.substr(sep.size())))
                return true;
            continue;
        }
        bool domains = true;
        for (const char c : t.substr(0, at))
            domains =
                domains && (HostChars(std::string_view(&c, 1)) || c == ',' || c == '~' || c == '*');
        if (domains && at + sep.size() < t.size())
            return true;
    }
    return false;
}

// Options of a domain rule that only say where it applies (which pages
// the request comes from, how the match is made, how strongly it holds):
// the rule still blocks the host's pages.
bool OptionKeepsBlocking(std::string_view option) {
    bool negated = false;
    if (!option.empty() && option.front() == '~') {
        negated = true;
        option.remove_prefix(1);
    }
    const std::string_view name = option.substr(0, option.find('='));
    // Everything but one kind of request (~script) still takes in pages.
    static constexpr std::string_view kTypes[] = {
        "script", "image",          "stylesheet",  "css",   "object", "object-subrequest",
        "xhr",    "xmlhttprequest", "subdocument", "frame", "ping",   "websocket",
        "webrtc", "font",           "media",       "other", "popup",  "beacon"};
    if (negated) {
        for (std::string_view type : kTypes)
            if (EqualsLower(name, type))
                return true;
    }
    static constexpr std::string_view kWhere[] = {"third-party",
                                                  "3p",
                                                  "first-party",
                                                  "1p",
                                                  "strict1p",
                                                  "strict3p",
                                                  "strict-first-party",
                                                  "strict-third-party",
                                                  "important",
                                                  "match-case",
                                                  "domain",
                                                  "from",
                                                  "to",
                                                  "denyallow",
                                                  "method",
                                                  "app",
                                                  "client",
                                                  "ctag",
                                                  "dnstype"};
    for (std::string_view where : kWhere)
        if (EqualsLower(name, where))
            return true;
    // The whole host, pages and all.
    return !negated &&
           (EqualsLower(name, "all") || EqualsLower(name, "document") || EqualsLower(name, "doc"));
}

bool OptionsKeepBlocking(std::string_view options) {
    for (size_t from = 0; from <= options.size();) {
        const size_t comma = std::min(options.find(',', from), options.size());
        const std::string_view option = Trimmed(options.substr(from, comma - from));
        if (!option.empty() && !OptionKeepsBlocking(option))
            return false;
        from = comma + 1;
    }
    return true;
}

// "host", "host^" or "host^|", then "$options" or nothing: the host, or
// why the rule is none.
TListSkip ReadDomainRule(std::string_view rule, size_t& hostLength) {
    const size_t dollar = rule.find('$');
    const std::string_view pattern = rule.substr(0, dollar);
    size_t n = 0;
    while (n < pattern.size() && HostChars(pattern.substr(n, 1)))
        ++n;
    if (n == 0)
        return TListSkip::kNoHost;
    const std::string_view tail = pattern.substr(n);
    if (!tail.empty() && tail != "^" && tail != "^|")
        return TListSkip::kPath;
    if (dollar != std::string_view::npos && !OptionsKeepBlocking(rule.substr(dollar + 1)))
        return TListSkip::kOptions;
    hostLength = n;
    return TListSkip::kNone;
}

// A dnsmasq line: "address=/a.com/b.com/0.0.0.0", "server=/a.com/",
// "local=/a.com/"; `body` is what follows the first "/". Each domain
// stands for itself and every host below it.
TListSkip ReadDnsmasqLine(std::string_view body, bool server, size_t at,
                          std::vector<TListSpan>& spans) {
    const size_t last = body.rfind('/');
    if (last == std::string_view::npos || last == 0)
        return TListSkip::kNoHost;
    // A server line with an address sends the domains there: they resolve.
    if (server && last + 1 < body.size())
        return TListSkip::kForward;
    for (size_t from = 0; from < last;) {
        const size_t slash = body.find('/', from);
        std::string_view domain = body.substr(from, slash - from);
        size_t skip = domain.starts_with("*.") ? 2 : domain.starts_with(".") ? 1 : 0;
        domain.remove_prefix(skip);
        if (!HostChars(domain))
            return TListSkip::kNoHost; // "#" is every domain, which names none
        spans.push_back(TListSpan{at + from + skip, domain.size(), true});
        from = slash + 1;
    }
    return TListSkip::kNone;
}

// Under the host and site keys.
TListLine ReadHostLine(std::string_view line, std::vector<TListSpan>& spans, TListSkip& why) {
    why = TListSkip::kNone;
    std::string_view t = Trimmed(line);
    auto skipped = [&](TListSkip reason) {
        spans.clear();
        why = reason;
        return TListLine::kUnread;
    };
    if (t.empty())
        return TListLine::kNothing;
    if (IsCosmetic(t))
        return skipped(TListSkip::kCosmetic);
    if (t[0] == '#' || t[0] == '!' ||
        (t.front() == '[' && t.back() == ']' && t.find(':') == std::string_view::npos))
        return TListLine::kNothing;
    t = BeforeComment(t);
    const size_t at = static_cast<size_t>(t.data() - line.data());
    auto add = [&](size_t from, size_t length, bool wildcard) {
        spans.push_back(TListSpan{at + from, length, wildcard});
    };
    if (t.starts_with("@@"))
        return skipped(TListSkip::kException);
    if (t[0] == '/')
        return skipped(TListSkip::kRegex);
    for (const std::string_view key :
         {std::string_view("address=/"), std::string_view("server=/"), std::string_view("local=/")})
        if (t.starts_with(key)) {
            const TListSkip read =
                ReadDnsmasqLine(t.substr(key.size()), key[0] != 'a', at + key.size(), spans);
            return read == TListSkip::kNone ? TListLine::kEntries : skipped(read);
        }
    size_t hostRun = 0;
    while (hostRun < t.size() && HostChars(t.substr(hostRun, 1)))
        ++hostRun;
    if (t.starts_with("||") ||
        (hostRun > 0 && hostRun < t.size() && (t[hostRun] == '^' || t[hostRun] == '$'))) {
        // "||host^" and its kin; without "||", "host^" (or "host$options")
        // is written for the same.
        const size_t skip = t.starts_with("||") ? 2 : 0;
        size_t length = 0;
        const TListSkip read = ReadDomainRule(t.substr(skip), length);
        if (read != TListSkip::kNone)
            return skipped(read);
        add(skip, length, true);
        return TListLine::kEntries;
    }
    if (t.starts_with("*.") || t.starts_with(".")) {
        const size_t skip = t[0] == '*' ? 2 : 1;
        if (!HostChars(t.substr(skip)))
            return skipped(TListSkip::kNoHost);
        add(skip, t.size() - skip, true);
        return TListLine::kEntries;
    }
    const size_t blank = t.find_first_of(" \t");
    if (blank != std::string_view::npos) {
        // A hosts-file line: an address, then one name or more.
        const std::string_view address = t.substr(0, blank);
        if (!IsIpv4Address(address) && !IsIpv6Address(address))
            return skipped(TListSkip::kNoHost);
        const bool localAddress = IsLocalAddress(address);
        bool names = true, local = false;
        ForEachWord(t.substr(blank), [&](size_t from, size_t length) {
            const std::string_view name = t.substr(blank + from, length);
            names = names && HostChars(name);
            if (localAddress || IsLocalName(name))
                local = true;
            else
                add(blank + from, length, false);
        });
        if (!names)
            return skipped(TListSkip::kNoHost);
        if (spans.empty())
            return skipped(TListSkip::kLocalName);
        why = local ? TListSkip::kLocalName : TListSkip::kNone;
        return TListLine::kEntries;
    }
    // A URL, or a host name (perhaps with a path) as blocklists write one:
    // a word of other bytes is no entry the list's author meant, even where
    // a browser would take it for a host.
    const std::string_view name = t.substr(0, t.find('/'));
    if (t.find("://") == std::string_view::npos && !HostChars(name) &&
        !IsIpv6Address(name.front() == '[' && name.back() == ']' && name.size() > 2
                           ? name.substr(1, name.size() - 2)
                           : name))
        return skipped(TListSkip::kNoHost);
    add(0, t.size(), false);
    return TListLine::kEntries;
}

} // namespace

bool ListLineIsBlankOrComment(std::string_view line) noexcept {
    for (const char c : line) {
        if (!IsBlank(c))
            return c == '#';
    }
    return true;
}

const char* ListSkipText(TListSkip why) {
    switch (why) {
    case TListSkip::kNone:
        return "";
    case TListSkip::kNoHost:
        return "no URL, host name, domain rule or hosts-file line";
    case TListSkip::kCosmetic:
        return "a cosmetic rule, which hides parts of pages and blocks no host";
    case TListSkip::kException:
        return "an exception rule, which lets addresses through rather than block them";
    case TListSkip::kPath:
        return "a rule on some addresses of a host, not on the whole host";
    case TListSkip::kRegex:
        return "a rule of a regular expression, which names no host";
    case TListSkip::kOptions:
        return "a rule whose options keep it from blocking the host's pages";
    case TListSkip::kForward:
        return "a dnsmasq line that sends the host to a server rather than block it";
    case TListSkip::kLocalName:
        return "a name the hosts file gives the machine itself, which blocks nothing";
    }
    return "";
}

TListLine ReadListLine(const TKeySpec& keySpec, std::string_view line,
                       std::vector<TListSpan>& spans) {
    TListSkip why = TListSkip::kNone;
    return ReadListLine(keySpec, line, spans, why);
}

TListLine ReadListLine(const TKeySpec& keySpec, std::string_view line,
                       std::vector<TListSpan>& spans, TListSkip& why) {
    spans.clear();
    why = TListSkip::kNone;
    // Under the keys of hosts a line that starts with "#" may be a cosmetic
    // rule ("##.ad"), which is said rather than taken for a comment.
    if (keySpec.kind == TKeyKind::kHost || keySpec.kind == TKeyKind::kSite)
        return ReadHostLine(line, spans, why);
    if (ListLineIsBlankOrComment(line))
        return TListLine::kNothing;
    switch (keySpec.kind) {
    case TKeyKind::kLine:
        spans.push_back(TListSpan{0, line.size(), false});
        return TListLine::kEntries;
    case TKeyKind::kOrigin:
    case TKeyKind::kDomain:
        // As written, but for a comment after it.
        spans.push_back(TListSpan{0, BeforeComment(line).size(), false});
        return TListLine::kEntries;
    case TKeyKind::kHost:
    case TKeyKind::kSite:
        break;
    }
    return TListLine::kEntries;
}

bool TWildcardHosts::Covers(std::string_view host) const {
    if (hosts_.empty())
        return false;
    for (;;) {
        if (hosts_.find(host) != hosts_.end())
            return true;
        const size_t dot = host.find('.');
        if (dot == std::string_view::npos)
            return false;
        host.remove_prefix(dot + 1);
    }
}

} // namespace tessily
