// How a line of a list compared against is read: what stands for nothing,
// what a hosts file, a domain rule and a wildcard hold, and what is left
// unread.
#include "keys/listentry.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessily;

namespace {

struct Read {
    TListLine kind;
    std::vector<std::string> parts; // "*" first: a rule or wildcard
};

Read ReadLine(TKeyKind kind, const std::string& line) {
    TKeySpec keySpec;
    keySpec.kind = kind;
    std::vector<TListSpan> spans;
    Read r{ReadListLine(keySpec, line, spans), {}};
    for (const TListSpan& s : spans) {
        std::string part(s.wildcard ? 1 : 0, '*');
        part.append(line, s.from, s.length);
        r.parts.push_back(part);
    }
    return r;
}

TEST(ListEntry, LinesOfAListAsEachKeyReadsThem) {
    constexpr TListLine kEntries = TListLine::kEntries, kNothing = TListLine::kNothing,
                        kUnread = TListLine::kUnread;
    struct Case {
        TKeyKind kind;
        std::string line;
        TListLine want;
        std::vector<std::string> parts;
    };
    const TKeyKind line = TKeyKind::kLine, origin = TKeyKind::kOrigin, host = TKeyKind::kHost,
                   site = TKeyKind::kSite;
    const std::vector<Case> cases{
        // Blank lines and whole-line comments, under every key.
        {line, "", kNothing, {}},
        {line, " \t ", kNothing, {}},
        {line, "# a comment", kNothing, {}},
        {origin, "  #indented", kNothing, {}},
        {host, "\t", kNothing, {}},
        // The line key compares every other line as it stands.
        {line,
         "http://a.com/ # not a comment here",
         kEntries,
         {"http://a.com/ # not a comment here"}},
        {line, "! adblock", kEntries, {"! adblock"}},
        {line, "||a.com^", kEntries, {"||a.com^"}},
        // The origin key leaves a comment after the entry out; a fragment
        // is no comment.
        {origin, "http://a.com/p # ads", kEntries, {"http://a.com/p"}},
        {origin, "http://a.com/p#top", kEntries, {"http://a.com/p#top"}},
        // Host and site: hosts-file lines, one part a name.
        {host, "0.0.0.0 ads.example.com", kEntries, {"ads.example.com"}},
        {host, "127.0.0.1\ta.com  b.com # trackers", kEntries, {"a.com", "b.com"}},
        // The machine's own names of a hosts file block nothing.
        {site, "::1 localhost ip6-localhost", kUnread, {}},
        {host, "127.0.0.1 localhost ads.example.com", kEntries, {"ads.example.com"}},
        {host, "fe80::1%lo0 x.org", kEntries, {"x.org"}},
        {host, "1.2.3.4.5 x.org", kUnread, {}},
        {host, "256.0.0.1 x.org", kUnread, {}},
        {host, ":1 x.org", kUnread, {}},
        {host, "0.0.0.0 a.com b.com/path", kUnread, {}},
        // Domain rules, options after them, and wildcards.
        {host, "||example.com^", kEntries, {"*example.com"}},
        {site, "||Example.COM^$third-party,important", kEntries, {"*Example.COM"}},
        {host, "*.example.com", kEntries, {"*example.com"}},
        {host, ".example.com # and below", kEntries, {"*example.com"}},
        {host, "||example.com/ads^", kUnread, {}},
        {host, "||example.com", kEntries, {"*example.com"}},
        {host, "||example.com^/x", kUnread, {}},
        {host, "*.example.com/x", kUnread, {}},
        {host, "@@||example.com^", kUnread, {}},
        // Adblock comments and header stand for nothing there.
        {host, "! Title: a list", kNothing, {}},
        {site, "[Adblock Plus 2.0]", kNothing, {}},
        // A URL or a host name, spaces around it and a comment after it
        // left out; the key says whether it is one.
        {host, "  example.com # ads", kEntries, {"example.com"}},
        {site, "http://a.com/x#frag", kEntries, {"http://a.com/x#frag"}},
        {host, "example.com##.banner", kUnread, {}},
        {host, "what is this", kUnread, {}},
    };
    for (const Case& c : cases) {
        const Read r = ReadLine(c.kind, c.line);
        EXPECT_EQ(r.kind, c.want) << KeyKindName(c.kind) << " '" << c.line << "'";
        EXPECT_EQ(r.parts, c.parts) << KeyKindName(c.kind) << " '" << c.line << "'";
    }
}

TEST(ListEntry, AWildcardCoversItsHostAndTheHostsBelowItAtLabelBoundaries) {
    TWildcardHosts w;
    EXPECT_FALSE(w.Covers("example.com"));
    w.Add("example.com");
    w.Add("tracker.co.uk");
    for (const char* covered :
         {"example.com", "a.example.com", "a.b.example.com", "tracker.co.uk", "x.tracker.co.uk"})
        EXPECT_TRUE(w.Covers(covered)) << covered;
    for (const char* not_covered : {"badexample.com", "com", "example.com.evil.net", "co.uk",
                                    "example.org", "xtracker.co.uk", ""})
        EXPECT_FALSE(w.Covers(not_covered)) << not_covered;
}

} // namespace
