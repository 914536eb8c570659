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

// Under the host and site keys.
TListLine ReadHostLine(std::string_view line, std::vector<TListSpan>& spans) {
    std::string_view t = Trimmed(line);
    if (t.empty() || t[0] == '#' || t[0] == '!' ||
        (t.front() == '[' && t.back() == ']' && t.find(':') == std::string_view::npos))
        return TListLine::kNothing;
    t = BeforeComment(t);
    const size_t at = static_cast<size_t>(t.data() - line.data());
    auto add = [&](size_t from, size_t length, bool wildcard) {
        spans.push_back(TListSpan{at + from, length, wildcard});
    };
    if (t.starts_with("||")) {
        // "||host^", perhaps "$options" after it.
        const size_t caret = t.find('^');
        if (caret == std::string_view::npos || !HostChars(t.substr(2, caret - 2)) ||
            (caret + 1 < t.size() && t[caret + 1] != '$'))
            return TListLine::kUnread;
        add(2, caret - 2, true);
        return TListLine::kEntries;
    }
    if (t.starts_with("*.") || t.starts_with(".")) {
        const size_t skip = t[0] == '*' ? 2 : 1;
        if (!HostChars(t.substr(skip)))
            return TListLine::kUnread;
        add(skip, t.size() - skip, true);
        return TListLine::kEntries;
    }
    const size_t blank = t.find_first_of(" \t");
    if (blank != std::string_view::npos) {
        // A hosts-file line: an address, then one name or more.
        const std::string_view address = t.substr(0, blank);
        if (!IsIpv4Address(address) && !IsIpv6Address(address))
            return TListLine::kUnread;
        bool names = true;
        ForEachWord(t.substr(blank), [&](size_t from, size_t length) {
            names = names && HostChars(t.substr(blank + from, length));
            add(blank + from, length, false);
        });
        return names ? TListLine::kEntries : TListLine::kUnread;
    }
    // A URL or a host name (perhaps with a path).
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

TListLine ReadListLine(const TKeySpec& keySpec, std::string_view line,
                       std::vector<TListSpan>& spans) {
    spans.clear();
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
    const TListLine read = ReadHostLine(line, spans);
    if (read == TListLine::kUnread)
        spans.clear();
    return read;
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
