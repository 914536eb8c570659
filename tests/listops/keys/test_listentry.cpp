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

// The ways blocklists are written beyond hosts files and ||host^, and why
// each line that is not read is skipped.
TEST(ListEntry, BlocklistSyntaxesAndWhyALineIsSkipped) {
    constexpr TListLine kEntries = TListLine::kEntries, kNothing = TListLine::kNothing,
                        kUnread = TListLine::kUnread;
    constexpr TListSkip kNone = TListSkip::kNone;
    struct Case {
        std::string line;
        TListLine want;
        TListSkip why;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases{
        // Domain rules, written the ways people write them.
        {"||ads.example.com", kEntries, kNone, {"*ads.example.com"}},
        {"||ads.example.com^|", kEntries, kNone, {"*ads.example.com"}},
        {"ads.example.com^", kEntries, kNone, {"*ads.example.com"}},
        {"ads.example.com^$third-party", kEntries, kNone, {"*ads.example.com"}},
        {"||x.example.^", kEntries, kNone, {"*x.example."}},
        // Options that say where a rule applies keep it; options that keep
        // it from the host's pages, or that are not known, skip it.
        {"||a.example^$3p,important,domain=b.example|~c.example", kEntries, kNone, {"*a.example"}},
        {"||a.example^$~script,~image", kEntries, kNone, {"*a.example"}},
        {"||a.example^$document", kEntries, kNone, {"*a.example"}},
        {"||a.example^$popup", kUnread, TListSkip::kOptions, {}},
        {"||a.example^$removeparam=utm", kUnread, TListSkip::kOptions, {}},
        {"||a.example^$script,third-party", kUnread, TListSkip::kOptions, {}},
        {"||a.example^$~document", kUnread, TListSkip::kOptions, {}},
        {"||a.example^$csp=script-src 'none'", kUnread, TListSkip::kOptions, {}},
        {"||a.example^$badfilter", kUnread, TListSkip::kOptions, {}},
        {"||a.example^$no-such-option", kUnread, TListSkip::kOptions, {}},
        {"||a.example/ads^", kUnread, TListSkip::kPath, {}},
        {"||a.*.example^", kUnread, TListSkip::kPath, {}},
        {"@@||a.example^", kUnread, TListSkip::kException, {}},
        {"/banner[0-9]/", kUnread, TListSkip::kRegex, {}},
        // Cosmetic rules are said; comments of hashes are comments.
        {"##.ad", kUnread, TListSkip::kCosmetic, {}},
        {"###banner", kUnread, TListSkip::kCosmetic, {}},
        {"example.com,example.org##div.ad", kUnread, TListSkip::kCosmetic, {}},
        {"example.com#@#.ad", kUnread, TListSkip::kCosmetic, {}},
        {"example.com#?#div:has(> a)", kUnread, TListSkip::kCosmetic, {}},
        {"## a section", kNothing, kNone, {}},
        {"#####################", kNothing, kNone, {}},
        {"# ##.ad in a comment", kNothing, kNone, {}},
        // dnsmasq.
        {"address=/ads.example/0.0.0.0", kEntries, kNone, {"*ads.example"}},
        {"address=/a.example/b.example/::", kEntries, kNone, {"*a.example", "*b.example"}},
        {"address=/.c.example/", kEntries, kNone, {"*c.example"}},
        {"server=/d.example/", kEntries, kNone, {"*d.example"}},
        {"local=/e.example/", kEntries, kNone, {"*e.example"}},
        {"server=/f.example/1.1.1.1", kUnread, TListSkip::kForward, {}},
        {"server=/f.example/#", kUnread, TListSkip::kForward, {}},
        {"address=/#/0.0.0.0", kUnread, TListSkip::kNoHost, {}},
        // IPv6 entries, bare and in brackets.
        {"2001:db8::1", kEntries, kNone, {"2001:db8::1"}},
        {"[2001:db8::1]", kEntries, kNone, {"[2001:db8::1]"}},
        // A trailing dot is kept here: the key reads the name with and
        // without it (listlines.h).
        {"ADS.EXAMPLE.COM.", kEntries, kNone, {"ADS.EXAMPLE.COM."}},
        {"*.tracker.example.", kEntries, kNone, {"*tracker.example."}},
        // The machine's own names.
        {"127.0.0.1 localhost", kUnread, TListSkip::kLocalName, {}},
        {"255.255.255.255 broadcasthost", kUnread, TListSkip::kLocalName, {}},
        {"ff02::2 ip6-allrouters", kUnread, TListSkip::kLocalName, {}},
        {"127.0.1.1 mymachine", kUnread, TListSkip::kLocalName, {}},
        {"0.0.0.0 0.0.0.0", kUnread, TListSkip::kLocalName, {}},
        {"127.0.0.1 localhost a.example", kEntries, TListSkip::kLocalName, {"a.example"}},
        {"0.0.0.0 LOCALHOST.", kUnread, TListSkip::kLocalName, {}},
        // A word no blocklist writes for a host.
        {"foo=bar", kUnread, TListSkip::kNoHost, {}},
    };
    for (const TKeyKind kind : {TKeyKind::kHost, TKeyKind::kSite})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(KeyKindName(kind)) + " '" + c.line + "'");
            TKeySpec keySpec;
            keySpec.kind = kind;
            std::vector<TListSpan> spans;
            TListSkip why = TListSkip::kNoHost;
            EXPECT_EQ(ReadListLine(keySpec, c.line, spans, why), c.want);
            EXPECT_EQ(why, c.why);
            std::vector<std::string> parts;
            for (const TListSpan& sp : spans)
                parts.push_back(std::string(sp.wildcard ? 1 : 0, '*') +
                                c.line.substr(sp.from, sp.length));
            EXPECT_EQ(parts, c.parts);
            if (c.want == kUnread) {
                EXPECT_NE(std::string(ListSkipText(why)), "");
            }
        }
    // Under the line key a cosmetic rule is a comment, as every line that
    // starts with "#" is.
    std::vector<TListSpan> spans;
    EXPECT_EQ(ReadListLine(TKeySpec{}, "##.ad", spans), kNothing);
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
