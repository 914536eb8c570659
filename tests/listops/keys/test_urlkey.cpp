#include "keys/urlkey.h"
#include "keys/webhost.h"
#include "shell.h"
#include "tempdir.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tessily;
using tessily::test::ShellOutput;
using tessily::test::TempDir;
using tessily::test::WriteFile;

namespace {

const TKeySpec kLine{};
const TKeySpec kNoFragment{TKeyKind::kLine, false, true};
const TKeySpec kNormal{TKeyKind::kLine, true, false};
const TKeySpec kNormalNoFragment{TKeyKind::kLine, true, true};
const TKeySpec kOrigin{TKeyKind::kOrigin};
const TKeySpec kDomain{TKeyKind::kDomain};
const TKeySpec kHost{TKeyKind::kHost};
const TKeySpec kSite{TKeyKind::kSite};

std::string Key(const TKeySpec& keySpec, const std::string& line) {
    std::string buf;
    return std::string(MakeKey(keySpec, line, buf));
}

// Lines are Windows-1252: \xFC is "ü", \xDC "Ü", \xE9 "é".
TEST(UrlKey, PairsThatShareAKeyAndPairsThatDoNot) {
    struct Case {
        const char* what;
        TKeySpec keySpec;
        std::string a, b;
        bool same;
    } cases[] = {
        // The line as it stands.
        {"line: bytes differ", kLine, "http://a/x", "HTTP://a/x", false},
        {"line: fragments count", kLine, "http://a/#x", "http://a/#y", false},
        {"line: fragment dropped", kNoFragment, "http://a/b#x", "http://a/b#y", true},
        {"line: fragment dropped, rest differs", kNoFragment, "http://a/b#x", "http://a/c#x",
         false},
        {"line: no scheme, no fragment", kNoFragment, "note #1", "note #2", false},
        // The normal form.
        {"normal: the issue's pair", kNormal, "HTTP://Example.com:80/a/./b",
         "http://example.com/a/b", true},
        {"normal: https default port", kNormal, "https://example.com:443/", "https://example.com",
         true},
        {"normal: port of the other scheme", kNormal, "https://a:80/", "https://a/", false},
        {"normal: other port", kNormal, "http://a:8080/", "http://a/", false},
        {"normal: leading zeros of a port", kNormal, "http://a:0080/x", "http://a/x", true},
        {"normal: empty port", kNormal, "http://example.com:/x", "http://example.com/x", true},
        // As a browser reads them: ftp's default port is dropped too.
        {"normal: ftp's default port", kNormal, "ftp://a:21/", "ftp://a/", true},
        {"normal: ftp's other port", kNormal, "ftp://a:2121/", "ftp://a/", false},
        {"normal: a path a browser reads", kNormal, "HTTPS://github.com/a|b",
         "https://github.com/a|b", true},
        {"normal: a space a browser encodes", kNormal, "https://a/x y", "https://a/x%20y", true},
        {"normal: backslashes of a web URL", kNormal, "http://a\\b\\c", "http://a/b/c", true},
        {"normal: IPv4 in another form", kNormal, "http://0x7f.1/x", "http://127.0.0.1/x", true},
        {"normal: spaces around a line that is no URL", kNormal, " \tnot a url ", "not a url",
         true},
        {"normal: trailing dot", kNormal, "http://example.com./x", "http://example.com/x", true},
        {"normal: upper-case host", kNormal, "http://WWW.Example.COM/", "http://www.example.com/",
         true},
        {"normal: path case kept", kNormal, "http://a/B", "http://a/b", false},
        {"normal: unreserved decoded", kNormal, "http://a/%7Euser%2d%41", "http://a/~user-A", true},
        {"normal: hex case", kNormal, "http://a/%c3%a9", "http://a/%C3%A9", true},
        {"normal: reserved stays encoded", kNormal, "http://a/%2F", "http://a//", false},
        {"normal: non-ASCII is UTF-8 encoded", kNormal, "http://a/\xE9", "http://a/%C3%A9", true},
        {"normal: dot segments", kNormal, "http://a/b/c/../d/./e", "http://a/b/d/e", true},
        {"normal: encoded dot segments", kNormal, "http://a/b/%2E%2e/c", "http://a/c", true},
        {"normal: above the root", kNormal, "http://a/../../c", "http://a/c", true},
        {"normal: empty path", kNormal, "http://a", "http://a/", true},
        {"normal: empty query kept", kNormal, "http://a/?", "http://a/", false},
        {"normal: query order kept", kNormal, "http://a/?b=1&c=2", "http://a/?c=2&b=1", false},
        {"normal: query encodings", kNormal, "http://a/?q=%7e%2f", "http://a/?q=~%2F", true},
        {"normal: fragment kept", kNormal, "http://a/#x", "http://a/#y", false},
        {"normal: fragment dropped", kNormalNoFragment, "http://A/#x", "http://a/", true},
        {"normal: userinfo kept", kNormal, "http://user@a/", "http://a/", false},
        {"normal: userinfo case", kNormal, "http://User@a/", "http://user@a/", false},
        {"normal: userinfo beside host case", kNormal, "http://u:p@A.b/", "http://u:p@a.b/", true},
        {"normal: IPv6 forms", kNormal, "http://[2001:DB8:0:0::1]:80/", "http://[2001:db8::1]/",
         true},
        {"normal: IPv6 addresses", kNormal, "http://[::1]/", "http://[::2]/", false},
        {"normal: IPvFuture case", kNormal, "http://[v1.AB]/", "http://[V1.ab]/", true},
        {"normal: punycode", kNormal, "http://m\xFCnchen.de/", "http://xn--mnchen-3ya.de/", true},
        {"normal: upper-case Unicode", kNormal, "http://M\xDCNCHEN.DE/",
         "http://xn--mnchen-3ya.de/", true},
        {"normal: encoded Unicode host", kNormal, "http://m%C3%BCnchen.de/",
         "http://xn--mnchen-3ya.de/", true},
        {"normal: other punycode", kNormal, "http://xn--mnchen-3ya.de/",
         "http://xn--mnchen-4ya.de/", false},
        {"normal: not a URL", kNormal, "Not A URL", "not a url", false},
        {"normal: no scheme", kNormal, "Example.com/x", "example.com/x", false},
        {"normal: space in the host", kNormal, "http://a b/", "http://A b/", false},
        {"normal: other scheme", kNormal, "MAILTO:joe@a.b", "mailto:joe@a.b", true},
        {"normal: rootless path kept", kNormal, "urn:a/../b", "urn:b", false},
        // The domain, as written.
        {"domain: path ignored", kDomain, "http://a.b/x", "http://a.b/y", true},
        {"domain: case as written", kDomain, "http://A.b/x", "http://a.b/x", false},
        {"domain: scheme", kDomain, "https://a.b/", "http://a.b/", false},
        {"domain: query kept", kDomain, "https://a.b?q=1", "https://a.b?q=2", false},
        // The origin, as the web has it.
        {"origin: path ignored", kOrigin, "http://a.b/x", "http://a.b/y", true},
        {"origin: case", kOrigin, "HTTP://A.b/x", "http://a.b/x", true},
        {"origin: scheme", kOrigin, "https://a.b/", "http://a.b/", false},
        {"origin: query", kOrigin, "https://a.b?q=1", "https://a.b?q=2", true},
        {"origin: fragment", kOrigin, "https://a.b#x", "https://a.b", true},
        {"origin: backslash", kOrigin, "https://a.b\\x", "https://a.b/y", true},
        {"origin: user", kOrigin, "https://u:p@a.b/", "https://a.b/", true},
        {"origin: default port", kOrigin, "https://a.b:443/", "https://a.b/", true},
        {"origin: other port", kOrigin, "https://a.b:8443/", "https://a.b/", false},
        {"origin: not a URL", kOrigin, "a.b/x", "a.b/y", false},
        // The host.
        {"host: scheme, port, path", kHost, "http://Example.COM/a", "https://example.com:8443/b",
         true},
        {"host: userinfo", kHost, "http://u:p@a.b/", "ftp://a.b/", true},
        // Browsers keep a trailing dot: "a.b." is a host of its own.
        {"host: trailing dot", kHost, "http://a.b./", "http://a.b/", false},
        {"host: trailing dot both", kHost, "http://A.b./x", "https://a.b./y", true},
        {"host: subdomain", kHost, "http://a.b/", "http://www.a.b/", false},
        {"host: IPv6", kHost, "http://[::1]:80/", "https://[0:0::1]/", true},
        {"host: IPv4", kHost, "http://1.2.3.4/", "http://1.2.3.5/", false},
        {"host: punycode", kHost, "http://m\xFCnchen.de/a", "https://XN--MNCHEN-3YA.de/b", true},
        {"host: encoded letter", kHost, "http://%41.b/", "http://a.b/", true},
        {"host: spaces and tabs around a URL", kHost, "  http://example.com/b \t",
         "http://example.com/a", true},
        {"host: spaces inside are no URL", kHost, "http://exa mple.com/", "http://exa/", false},
        {"normal: spaces around a URL", kNormal, " HTTP://a.b/x ", "http://a.b/x", true},
        {"site: tab before a URL", kSite, "\thttp://x.example.com/", "http://example.com", true},
        {"host: not a URL", kHost, "a b", "A B", false},
        {"host: a bare host name", kHost, "a.b", "A.B", true},
        {"host: a line of just the host", kHost, "a.b", "http://a.b/", true},
        {"host: a bare host and path", kHost, "www.a.b/page", "http://www.a.b/", true},
        {"host: no authority", kHost, "mailto:x@a.b", "mailto:y@a.b", false},
        {"host: empty host", kHost, "file:///x", "file:///y", false},
        // The site.
        {"site: under co.uk", kSite, "http://shop.example.co.uk/", "https://www.example.co.uk/x",
         true},
        {"site: other co.uk", kSite, "http://a.example.co.uk/", "http://a.other.co.uk/", false},
        {"site: deep", kSite, "http://a.b.example.com", "http://EXAMPLE.com", true},
        {"site: punycode", kSite, "http://x.m\xFCnchen.de", "http://xn--mnchen-3ya.de", true},
        {"site: trailing dot", kSite, "http://x.example.com.", "http://example.com.", true},
        {"site: trailing dot is its own", kSite, "http://x.example.com.", "http://example.com",
         false},
        {"site: unknown suffix", kSite, "http://a.foo.nosuchtld", "http://b.foo.nosuchtld", true},
        {"site: private suffix", kSite, "http://a.blogspot.com", "http://b.blogspot.com", false},
        {"site: IPv4 is its own", kSite, "http://1.2.3.4/", "http://5.6.3.4/", false},
        {"site: same IPv4", kSite, "http://1.2.3.4/a", "https://1.2.3.4:8/b", true},
        {"site: IPv6 is its own", kSite, "http://[::1]/", "http://[::2]/", false},
        {"site: a public suffix", kSite, "http://co.uk/", "http://www.co.uk/", false},
        {"site: bare host names", kSite, "example.com", "www.example.com", true},
        {"site: not a URL", kSite, "example com", "www.example com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ka = Key(c.keySpec, c.a), kb = Key(c.keySpec, c.b);
        EXPECT_EQ(ka == kb, c.same)
            << "\"" << c.a << "\" -> \"" << ka << "\"\n\"" << c.b << "\" -> \"" << kb << "\"";
    }
}

TEST(UrlKey, KeysAsWritten) {
    struct Case {
        TKeySpec keySpec;
        std::string line, key;
    } cases[] = {
        {kNormal, "HTTP://Example.com:80/a/./b", "http://example.com/a/b"},
        {kNormal, "http://u:P%7e@H.com:/p?q=%7e%41%2f#F%7E", "http://u:P~@h.com/p?q=~A%2F#F~"},
        {kNormal, "https://a:0443/x/../y/.", "https://a/y/"},
        {kNormal, "http://a/b/..", "http://a/"},
        {kNormal, "http://[2001:DB8:0::1]:8080/x", "http://[2001:db8::1]:8080/x"},
        {kNormal, "http://m\xFCnchen.de/\xE9?x=\x80",
         "http://xn--mnchen-3ya.de/%C3%A9?x=%E2%82%AC"},
        // A space in the path is a URL for browsers, which encode it.
        {kNormal, "http://a/x y", "http://a/x%20y"},
        {kNormalNoFragment, "http://a/x y#z", "http://a/x%20y"},
        {kNoFragment, "http://a/b#c#d", "http://a/b"},
        {kDomain, "http://a.b/c", "http://a.b"},
        {kDomain, "HTTPS://user@A.b:443?x/y", "HTTPS://user@A.b:443?x"},
        {kOrigin, "http://a.b/c", "http://a.b"},
        {kOrigin, "HTTPS://user@EXAMPLE.COM:443/x", "https://example.com"},
        {kOrigin, "https://example.com?q=1", "https://example.com"},
        {kOrigin, "http://a.b:8080#x", "http://a.b:8080"},
        {kOrigin, "http://a.b:08080/", "http://a.b:8080"},
        {kOrigin, "http://a.b:/", "http://a.b"},
        {kOrigin, "ws://a.b:80/", "ws://a.b"},
        {kOrigin, "ftp://a.b:21/", "ftp://a.b"},
        {kOrigin, "Git://U@Host.Example:9418/x", "git://host.example:9418"},
        {kOrigin, "http://m\xFCnchen.de/", "http://xn--mnchen-3ya.de"},
        {kOrigin, "not a URL/x", "not a URL/x"},
        {kOrigin, "http://a.b:99999/", "http://a.b:99999/"},
        {kHost, "HTTPS://user@WWW.Example.co.UK.:8443/x", "www.example.co.uk."},
        {kHost, "http://[V1.X]/", " http://[V1.X]/"},
        {kHost, "a.b", "a.b"},
        {kHost, "a b", " a b"},
        {kSite, "mailto:x@a.b", " mailto:x@a.b"},
        {kSite, "HTTPS://user@WWW.Example.co.UK.:8443/x", "example.co.uk."},
        {kSite, "HTTPS://user@WWW.Example.co.UK:8443/x", "example.co.uk"},
        {kSite, "http://a.b.city.kawasaki.jp/", "city.kawasaki.jp"},
        {kSite, "http://x.y.kawasaki.jp/", "x.y.kawasaki.jp"},
        {kSite, "http://localhost:8080/", "localhost"},
        {kSite, "http://10.0.0.1/", "10.0.0.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Key(c.keySpec, c.line), c.key) << KeyKindName(c.keySpec.kind) << " of " << c.line;
}

// The host a browser gives a URL (node's WHATWG parser gave each of these),
// whatever follows it; a URL the browser refuses is its own key.
TEST(UrlKey, HostsAsBrowsersReadThem) {
    const TKeySpec utf8Host{TKeyKind::kHost, false, false, true};
    struct Case {
        std::string line, host; // host empty: no URL
        bool utf8;
    } cases[] = {
        // Characters RFC 3986 forbids after the host.
        {"https://sourceware.org/git/glibc.git>", "sourceware.org", false},
        {"http://a.b/x y|z{}^`\"<>]\\", "a.b", false},
        {"http://a.b/%zz?%%#%", "a.b", false},
        {"http://a.b?x@y.c", "a.b", false},
        {"http://a.b#x@y.c", "a.b", false},
        // Slashes either way, as many as there are, after a web scheme.
        {"http:\\\\a.com\\x", "a.com", false},
        {"http:example.com/x", "example.com", false},
        {"HTTP:///a.com", "a.com", false},
        {"http://a\\y@b.com/", "a", false},
        // The user is whatever comes before the last "@".
        {"http://@@a.com/", "a.com", false},
        {"http://a:b@c:d@e.com/", "e.com", false},
        {"http://u@/x", "", false},
        // Ports of up to 65535, leading zeros and all.
        {"http://a.com:0065535/", "a.com", false},
        {"http://a.com:65536/", "", false},
        {"http://a.com:80abc/", "", false},
        // IPv4 in every form the parser reads.
        {"http://0x7f.1/", "127.0.0.1", false},
        {"http://0300.0250.1.1/", "192.168.1.1", false},
        {"http://3232235777/", "192.168.1.1", false},
        {"http://1.256/", "1.0.1.0", false},
        {"http://0x/", "0.0.0.0", false},
        {"http://%30x7f.1/", "127.0.0.1", false},
        {"http://1.2.3.4./", "1.2.3.4", false},
        {"http://1.2.3.4.5/", "", false},
        {"http://example.123/", "", false},
        {"http://a.0x/", "", false},
        {"http://09.1/", "", false},
        {"http://1.2.3.09/", "", false},
        {"http://1.2.3.256/", "", false},
        {"http://4294967296/", "", false},
        // IPv6 in its shortest form.
        {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]", false},
        {"http://[1:0:0:2::3:0]/", "[1::2:0:0:3:0]", false},
        {"http://[0:0::1]:80/", "[::1]", false},
        {"http://[2001:DB8::]/", "[2001:db8::]", false},
        {"http://[::1/", "", false},
        {"http://[1::2::3]/", "", false},
        {"http://[v1.x]/", "", false},
        // Names: percent-decoded, international ones in punycode.
        {"http://%62%c3%bccher.de/", "xn--bcher-kva.de", false},
        {"http://b\xC3\xBC"
         "cher.de/",
         "xn--bcher-kva.de", true},
        {"http://b\xFC"
         "cher.de/",
         "xn--bcher-kva.de", false},
        {"http://b\xFC"
         "cher.de/",
         "xn--bcher-kva.de", true}, // no UTF-8: Windows-1252
        {"http://\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C"
         "\xEF\xBD\x85\xEF\xBC\x8E\xEF\xBD\x83\xEF\xBD\x8F\xEF\xBD\x8D/",
         "example.com", true},
        {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.\xEF\xBC\x90.\xEF\xBC\x90.\xEF\xBC\x91/",
         "127.0.0.1", true},
        {"http://fa\xC3\x9F.de/", "xn--fa-hia.de", true},
        {"http://a_b.com/", "a_b.com", false},
        {"http://-foo-.com/", "-foo-.com", false},
        {"http://-x.b\xC3\xBC"
         "cher.de/",
         "-x.xn--bcher-kva.de", true},
        {"http://a..b/", "a..b", false},
        {"http://exa{mple.com/", "exa{mple.com", false},
        // Symbols IDNA2008 refuses but browsers map; joiners they refuse;
        // punycode that decodes to nothing.
        {"http://\xE2\x82\xAC.com/", "xn--lzg.com", true},
        {"http://\xF0\x9F\x92\xA9.la/", "xn--ls8h.la", true},
        {"http://xn--ls8h.la/", "xn--ls8h.la", false},
        {"http://a\xC3\xBC{.com/", "xn--a{-xka.com", true},
        {"http://a\xE2\x80\x8C"
         "b.com/",
         "", true},
        {"http://xn--a.com/", "", false},
        {"http://a b/", "", false},
        {"http://a%20b/", "", false},
        {"http://a%/", "", false},
        {"http://a.com%2F/", "", false},
        {"http://%FF.com/", "", false},
        // What browsers take off a URL: spaces and controls around it,
        // tabs and line breaks inside.
        {"  http://a.com/\x01", "a.com", false},
        {"http://exa\tmple.com/", "example.com", false},
        {"ht\ttp://a.com/", "a.com", false},
        // Other schemes: the same host, when there is an authority.
        {"ftp://u@Ftp.Example.org:21/x", "ftp.example.org", false},
        {"git://Example.COM/x", "example.com", false},
        {"fIhttp://git.savannah.gnu.org/x\\fP.", "git.savannah.gnu.org", false},
        {"file://HOST/x", "host", false},
        {"file://localhost/x", "", false},
        {"file:///x", "", false},
        {"mailto:a@b.c", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string key = Key(c.utf8 ? utf8Host : kHost, c.line);
        EXPECT_EQ(key, c.host.empty() ? " " + c.line : c.host);
        std::string host;
        EXPECT_EQ(UrlHost(c.line, host, c.utf8), !c.host.empty());
        if (!c.host.empty()) {
            EXPECT_EQ(host, c.host);
        }
    }
}

// Lines near a URL's start, with what makes hosts odd: percent-encodings,
// non-ASCII bytes, brackets, users, ports, backslashes, numbers.
std::string NearAuthority(std::mt19937& rng) {
    static const char* const kStarts[] = {
        "http://", "HTTPS://", "http:\\\\", "http:", "ftp://u@", "git://", "ws:///", ""};
    static const char* const kPieces[] = {"a",
                                          "B",
                                          "0",
                                          "1",
                                          "9",
                                          "0x",
                                          ".",
                                          ".",
                                          "-",
                                          "_",
                                          "%",
                                          "%41",
                                          "%2e",
                                          "%C3%BC",
                                          "%FF",
                                          "\xC3\xBC",
                                          "\xFC",
                                          "\xE2\x80",
                                          "[",
                                          "]",
                                          "::",
                                          ":",
                                          "@",
                                          "/",
                                          "\\",
                                          "?",
                                          "#",
                                          " ",
                                          "\t",
                                          "xn--",
                                          "\xEF\xBC\x8E",
                                          "ffff",
                                          "255",
                                          "256"};
    std::string s = kStarts[rng() % std::size(kStarts)];
    for (int n = static_cast<int>(rng() % 12); n > 0; --n)
        s += kPieces[rng() % std::size(kPieces)];
    return s;
}

// Whatever a line holds, its host key is a host as browsers write one (or
// the line's own key), and that host read again is itself; the origin too.
TEST(UrlKey, HostsAndOriginsReadAgainAreThemselves) {
    std::mt19937 rng(29);
    size_t hosts = 0, origins = 0;
    for (int i = 0; i < 200000; ++i) {
        const std::string line = NearAuthority(rng);
        for (bool utf8 : {false, true}) {
            const TKeySpec host{TKeyKind::kHost, false, false, utf8};
            const TKeySpec origin{TKeyKind::kOrigin, false, false, utf8};
            const std::string key = Key(host, line);
            if (key.empty() || key[0] != ' ') {
                ++hosts;
                for (char c : key) {
                    const auto b = static_cast<unsigned char>(c);
                    ASSERT_TRUE(b > 0x20 && b < 0x7F && !(c >= 'A' && c <= 'Z') && c != '%' &&
                                c != '/' && c != '@')
                        << line << " -> " << key;
                }
                ASSERT_EQ(Key(host, "http://" + key + "/"), key) << line;
            } else {
                ASSERT_EQ(key.substr(1), line);
            }
            const std::string o = Key(origin, line);
            if (o != line) {
                ++origins;
                ASSERT_EQ(Key(origin, o), o) << line;
            }
        }
    }
    // Both ways are reached.
    EXPECT_GT(hosts, 50000u);
    EXPECT_GT(origins, 50000u);
}

TEST(UrlKey, APlainOriginIsTheStartOfItsLine) {
    const TKeySpec origin{TKeyKind::kOrigin};
    struct Case {
        const char* line;
        size_t length; // 0: the origin is built
    };
    const Case cases[] = {
        {"http://a.example/x", 16},
        {"http://a.example", 16},
        {"https://a.example:8443?q", 22},
        {"wss://a-b.example#f", 17},
        {"HTTP://a.example/", 0},
        {"http://A.example/", 0},
        {"http://u@a.example/", 0},
        {"http://a.example:80/", 0},
        {"http://a.example:080/", 0},
        {"http://a.example:/", 0},
        {"http:///a.example/", 0},
        {"http:\\\\a.example/", 0},
        {"http://1.2.3.4/", 0},
        {"http://0x7f.1/", 0},
        {"http://xn--bcher-kva.example/", 0},
        {" http://a.example/", 0},
        {"http://a.example /", 0},
        {"foo://a.example/", 0},
        {"file://a.example/", 0},
        {"a.example", 0},
    };
    std::string buf;
    for (const Case& c : cases) {
        const std::string line = c.line;
        EXPECT_EQ(PlainOriginLength(line), c.length) << line;
        if (c.length != 0) {
            EXPECT_EQ(MakeKey(origin, line, buf), line.substr(0, c.length)) << line;
        }
    }
    // Wherever the start of a line is taken for its origin, it is the key.
    std::mt19937 rng(31);
    size_t plain = 0;
    for (int i = 0; i < 200000; ++i) {
        const std::string line = NearAuthority(rng);
        const size_t n = PlainOriginLength(line);
        if (n == 0)
            continue;
        ++plain;
        ASSERT_EQ(MakeKey(origin, line, buf), line.substr(0, n)) << line;
    }
    EXPECT_GT(plain, 1000u);
}

TEST(UrlKey, PrefixKeysAreCutInPlace) {
    EXPECT_TRUE(KeyIsPrefix(kLine));
    EXPECT_TRUE(KeyIsPrefix(kNoFragment));
    EXPECT_TRUE(KeyIsPrefix(kDomain));
    EXPECT_FALSE(KeyIsPrefix(kOrigin));
    EXPECT_FALSE(KeyIsPrefix(kNormal));
    EXPECT_FALSE(KeyIsPrefix(kHost));
    EXPECT_FALSE(KeyIsPrefix(kSite));
    const std::string line = "http://a/b#c";
    std::string buf;
    const std::string_view key = MakeKey(kNoFragment, line, buf);
    EXPECT_EQ(key.data(), line.data());
    EXPECT_EQ(key.size(), KeyPrefixLength(kNoFragment, line));
    EXPECT_EQ(key, "http://a/b");
}

TEST(UrlKey, KindNames) {
    for (TKeyKind k : {TKeyKind::kLine, TKeyKind::kOrigin, TKeyKind::kHost, TKeyKind::kSite}) {
        TKeyKind back = TKeyKind::kLine;
        EXPECT_TRUE(KeyKindFromName(KeyKindName(k), back));
        EXPECT_EQ(back, k);
    }
    TKeyKind unchanged = TKeyKind::kHost;
    for (const char* bad : {"", "Line", "domain", "sites"})
        EXPECT_FALSE(KeyKindFromName(bad, unchanged)) << bad;
    EXPECT_EQ(unchanged, TKeyKind::kHost);
}

// Lines near the common form, for holding the ASCII parser against
// liburiparser: every line the former reads must be one the latter takes,
// with the same normal form.
std::string NearUrl(std::mt19937& rng) {
    static const char* const kStarts[] = {"http://", "https://", "HTTP://",  "Https://",
                                          "http:/",  "http:",    "httpx://", "htp://"};
    static const std::string kChars = "abcXYZ09-._~!$&'()*+,;=:@/?#%[] \"<>\\^`{|}\x7F\xE9";
    std::string s = kStarts[rng() % std::size(kStarts)];
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) {
        const unsigned pick = rng() % 100;
        if (pick < 55)
            s += static_cast<char>('a' + rng() % 26);
        else if (pick < 62)
            s += "0123456789ABCDEFabcdefg"[rng() % 23];
        else
            s += kChars[rng() % kChars.size()];
    }
    return s;
}

TEST(UrlKey, TheAsciiParserAgreesWithUriParser) {
    std::mt19937 rng(11);
    size_t fast = 0, slowOnly = 0;
    for (int i = 0; i < 200000; ++i) {
        const std::string line = NearUrl(rng);
        std::string viaParser, viaKey;
        const bool parsed = NormalizeUrlByUriParser(line, false, viaParser);
        const bool normal = NormalizeUrl(line, false, viaKey);
        ASSERT_EQ(normal, parsed) << line;
        if (FastUrlAccepts(line)) {
            ++fast;
            ASSERT_TRUE(parsed) << line;
        } else if (parsed) {
            ++slowOnly;
        }
        if (parsed) {
            ASSERT_EQ(viaKey, viaParser) << line;
        }
    }
    // The mix reaches both parsers.
    EXPECT_GT(fast, 5000u);
    EXPECT_GT(slowOnly, 1000u);
}

// A line already in normal form is its own key, taken without building it:
// the key dedup uses must be the key of the URL a browser makes of the
// line (its href), with and without the fragment; of a line browsers
// refuse, liburiparser's normal form, and the line (cut at "#") otherwise.
TEST(UrlKey, NormalizedKeyIsTheKeyOfTheBrowsersUrl) {
    std::mt19937 rng(17);
    size_t ownKey = 0, built = 0, unstable = 0;
    for (int i = 0; i < 200000; ++i) {
        // Half the lines start as a normal URL, so that what follows decides.
        const std::string line = i % 2 ? NearUrl(rng) : "http://a.example/" + NearUrl(rng);
        for (const TKeySpec* keySpec : {&kNormal, &kNormalNoFragment}) {
            std::string viaParser, buf;
            const std::string_view key = MakeKey(*keySpec, line, buf);
            // Spaces and tabs around a URL are no part of it.
            const size_t from = line.find_first_not_of(" \t");
            const size_t to = line.find_last_not_of(" \t");
            const std::string url =
                from == std::string::npos ? "" : line.substr(from, to + 1 - from);
            std::string href, again, href2;
            if (WebHref(url, false, href)) {
                // The browser's URL reads back as itself, but for a few
                // random international hosts whose punycode libidn2 will
                // not decode again, which browsers read (webhost.h).
                if (!WebHref(href, false, href2)) {
                    ++unstable;
                    continue;
                }
                ASSERT_EQ(href2, href) << line;
                ASSERT_EQ(key, MakeKey(*keySpec, href, again)) << line << " as " << href;
            } else if (!NormalizeUrlByUriParser(url, keySpec->ignorefragment, viaParser)) {
                ASSERT_EQ(key, url) << line;
                continue;
            } else {
                ASSERT_EQ(key, viaParser) << line;
            }
            if (key.data() >= line.data() && key.data() < line.data() + line.size())
                ++ownKey;
            else
                ++built;
        }
    }
    // Both ways of making the key are reached.
    EXPECT_GT(ownKey, 2000u);
    EXPECT_GT(built, 2000u);
    EXPECT_LT(unstable, 4000u); // of 400000 keys
}

TEST(UrlKey, NormalFormIsItsOwnNormalForm) {
    std::mt19937 rng(5);
    for (int i = 0; i < 50000; ++i) {
        const std::string line = NearUrl(rng);
        std::string once, twice;
        if (!NormalizeUrl(line, false, once))
            continue;
        ASSERT_TRUE(NormalizeUrl(once, false, twice)) << line << " -> " << once;
        ASSERT_EQ(twice, once) << line;
    }
}

std::vector<std::string> SuffixRules(const std::string& path) {
    std::vector<std::string> rules;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.rfind("//", 0) == 0)
            continue;
        bool ascii = true;
        for (char c : line)
            ascii = ascii && static_cast<unsigned char>(c) < 0x80 && c != ' ';
        if (ascii)
            rules.push_back(line);
    }
    return rules;
}

// Hosts under the list's own rules (wildcards and exceptions too), under
// suffixes it does not name, with Latin-1 labels, in mixed case.
std::vector<std::string> GeneratedHosts(const std::vector<std::string>& rules, size_t count) {
    std::mt19937 rng(23);
    auto label = [&] {
        static const char* const kWords[] = {"www",
                                             "shop",
                                             "a",
                                             "mail",
                                             "b\xFC"
                                             "cher",
                                             "x-1",
                                             "Example",
                                             "caf\xE9",
                                             "co",
                                             "blog"};
        if (rng() % 3 == 0)
            return std::string(kWords[rng() % std::size(kWords)]);
        std::string s;
        for (int n = 1 + static_cast<int>(rng() % 8); n > 0; --n)
            s += static_cast<char>('a' + rng() % 26);
        return s;
    };
    std::vector<std::string> hosts;
    while (hosts.size() < count) {
        std::string suffix;
        if (rng() % 8 == 0) {
            suffix = label() + ".zz" + label(); // no such top-level domain
        } else {
            suffix = rules[rng() % rules.size()];
            if (suffix[0] == '!')
                suffix.erase(0, 1);
            else if (suffix.rfind("*.", 0) == 0)
                suffix = label() + suffix.substr(1);
        }
        std::string host = suffix;
        for (int n = static_cast<int>(rng() % 4); n > 0; --n)
            host = label() + "." + host;
        if (rng() % 5 == 0)
            host[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(host[0])));
        hosts.push_back(host);
    }
    return hosts;
}

TEST(UrlKey, SiteMatchesThePslProgram) {
    const std::string list = "/usr/share/publicsuffix/public_suffix_list.dat";
    if (ShellOutput("command -v psl").empty())
        GTEST_SKIP() << "the psl program is not installed (Debian package psl)";
    if (!std::ifstream(list))
        GTEST_SKIP() << list << " is missing (Debian package publicsuffix)";
    const std::vector<std::string> rules = SuffixRules(list);
    ASSERT_GT(rules.size(), 5000u);
    const std::vector<std::string> hosts = GeneratedHosts(rules, 4000);

    // psl is given each host as the host key reads it: lower case, punycode.
    TempDir dir;
    std::vector<std::string> keys;
    std::string input;
    for (const std::string& h : hosts) {
        std::string host;
        ASSERT_TRUE(UrlHost("http://" + h + "/", host)) << h;
        keys.push_back(host);
        input += host + "\n";
    }
    WriteFile(dir / "hosts", input);
    std::istringstream out(ShellOutput("psl -b --print-reg-domain < '" + (dir / "hosts") + "'"));
    std::set<std::string> sites;
    std::string expected;
    size_t i = 0;
    for (; std::getline(out, expected); ++i) {
        ASSERT_LT(i, hosts.size());
        if (expected == "(null)")
            expected = keys[i]; // a public suffix is its own site
        EXPECT_EQ(Key(kSite, "http://" + hosts[i] + "/x"), expected) << hosts[i];
        sites.insert(expected);
    }
    EXPECT_EQ(i, hosts.size());
    EXPECT_GT(sites.size(), hosts.size() / 2);
}

// International hosts are their ASCII form (UTS #46, lower case) in both
// encodings of a line, held against the idn2 program's own output: the
// three ways of writing one host are one host.
TEST(UrlKey, InternationalHostsMatchTheIdn2Program) {
    if (ShellOutput("command -v idn2").empty())
        GTEST_SKIP() << "the idn2 program is not installed (Debian package idn2)";
    // Each host in UTF-8, and in Windows-1252 where it can be written so.
    const struct {
        std::string utf8, ansi;
    } hosts[] = {
        {"b\xC3\xBC"
         "cher.example",
         "b\xFC"
         "cher.example"},
        {"B\xC3\x9C"
         "CHER.example",
         "B\xDC"
         "CHER.example"},
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"stra\xC3\x9F"
         "e.de",
         "stra\xDF"
         "e.de"},
        {"caf\xC3\xA9.fr", "caf\xE9.fr"},
        {"CAF\xC3\x89.FR", "CAF\xC9.FR"},
        {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84", ""},
        {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0.\xD0\xA0\xD0\xA4", ""},
        {"\xE4\xBE\x8B\xE3\x81\x88.jp", ""},
        {"www.\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1.gr", ""},
    };
    TempDir dir;
    std::string input;
    for (const auto& h : hosts)
        input += h.utf8 + "\n";
    WriteFile(dir / "hosts", input);
    std::istringstream out(ShellOutput("idn2 < '" + (dir / "hosts") + "'"));
    const TKeySpec utf8Host{TKeyKind::kHost, false, false, true};
    std::set<std::string> distinct;
    size_t i = 0;
    for (std::string expected; std::getline(out, expected); ++i) {
        ASSERT_LT(i, std::size(hosts));
        SCOPED_TRACE(hosts[i].utf8);
        std::string host;
        ASSERT_TRUE(UrlHost("http://" + hosts[i].utf8 + "/x", host, true));
        EXPECT_EQ(host, expected);
        EXPECT_EQ(Key(utf8Host, "http://" + hosts[i].utf8 + ":80/y"), expected);
        if (!hosts[i].ansi.empty()) {
            ASSERT_TRUE(UrlHost("http://" + hosts[i].ansi + "/x", host));
            EXPECT_EQ(host, expected);
            EXPECT_EQ(Key(kHost, "https://" + hosts[i].ansi + "/z"), expected);
        }
        distinct.insert(expected);
    }
    EXPECT_EQ(i, std::size(hosts));
    // bücher three ways, café two ways and пример two ways are one host each.
    EXPECT_EQ(distinct.size(), std::size(hosts) - 4);
}

} // namespace
