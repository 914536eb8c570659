// The host and site keys held against a browser's URL parser on URLs as they
// are found: node's WHATWG URL parser reads every line of a sample grepped
// from a Debian system's documentation (listops/keys/data/doc_urls.txt, see
// gather_urls.sh there), run at test time, and every http(s) line to which
// it gives a host name or an IP address must be counted under that host by
// tessily-cli count --key host, and under that host's site by --key site.
#include "keys/urlkey.h"
#include "runcli.h"
#include "shell.h"
#include "tempdir.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace tessily;
using tessily::test::Child;
using tessily::test::LfLines;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::ShellOutput;
using tessily::test::TempDir;
using tessily::test::WriteFile;

namespace {

const std::string kData = TESSILY_URL_DATA;

// A host name of letters, digits, "-", "_" and dots, or an IP address.
bool NamedHost(const std::string& host) {
    if (host.empty())
        return false;
    if (host.front() == '[')
        return host.back() == ']';
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

// KEY -> COUNT of count's output.
std::map<std::string, uint64_t> Counted(const std::string& out) {
    std::map<std::string, uint64_t> counts;
    for (const std::string& row : LfLines(out)) {
        const size_t tab = row.find('\t');
        if (tab != std::string::npos)
            counts[row.substr(tab + 1)] += std::stoull(row.substr(0, tab));
    }
    return counts;
}

struct Reference {
    std::vector<std::string> lines;
    std::vector<std::string> hosts; // node's host of each line, or empty
    size_t named = 0;
};

// Skips the test when node is missing.
bool ReadReference(Reference& r) {
    if (ShellOutput("command -v node").empty())
        return false;
    r.lines = LfLines(ReadFile(kData + "/doc_urls.txt"));
    const std::vector<std::string> rows =
        LfLines(ShellOutput("node '" + kData + "/web_hosts.js' '" + kData + "/doc_urls.txt'"));
    EXPECT_EQ(rows.size(), r.lines.size()) << "node read the sample otherwise";
    r.hosts.assign(r.lines.size(), "");
    for (size_t i = 0; i < rows.size() && i < r.lines.size(); ++i) {
        const size_t tab = rows[i].find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string scheme = rows[i].substr(0, tab), host = rows[i].substr(tab + 1);
        if ((scheme == "http" || scheme == "https") && NamedHost(host)) {
            r.hosts[i] = host;
            ++r.named;
        }
    }
    return true;
}

TEST(WebHosts, EveryHostNodeGivesIsTheHostKeyOfItsLine) {
    Reference r;
    if (!ReadReference(r))
        GTEST_SKIP() << "node is not installed (Debian package nodejs)";
    // The sample is of real URLs: most have a host, and many are URLs that
    // a strict URI parser refuses.
    ASSERT_GT(r.named, r.lines.size() * 3 / 4);
    const TKeySpec host{TKeyKind::kHost, false, false, true};
    const TKeySpec site{TKeyKind::kSite, false, false, true};
    std::string buf;
    size_t wrong = 0;
    for (size_t i = 0; i < r.lines.size(); ++i) {
        if (r.hosts[i].empty())
            continue;
        const std::string key(MakeKey(host, r.lines[i], buf));
        if (key != r.hosts[i] && ++wrong <= 20)
            ADD_FAILURE() << r.lines[i] << "\n  node: " << r.hosts[i] << "\n  host key: " << key;
        std::string expected;
        SiteOfHost(r.hosts[i], expected);
        EXPECT_EQ(MakeKey(site, r.lines[i], buf), expected) << r.lines[i];
    }
    EXPECT_EQ(wrong, 0u) << "of " << r.named << " lines with a host";
}

// The whole run: count --key host (and site) of the sample counts each of
// node's hosts at least as often as node finds it, and exactly as often as
// the key function keys lines so.
TEST(WebHosts, CountCountsEveryLineUnderItsHostAndSite) {
    Reference r;
    if (!ReadReference(r))
        GTEST_SKIP() << "node is not installed (Debian package nodejs)";
    TempDir dir;
    for (const char* kind : {"host", "site"}) {
        SCOPED_TRACE(kind);
        const TKeySpec keySpec{kind[0] == 'h' ? TKeyKind::kHost : TKeyKind::kSite, false, false,
                               true};
        std::map<std::string, uint64_t> byNode, byKey;
        std::string buf;
        for (size_t i = 0; i < r.lines.size(); ++i) {
            std::string key(MakeKey(keySpec, r.lines[i], buf));
            // count shows a line that is no URL as it stands.
            if (!key.empty() && key[0] == ' ')
                key.erase(0, 1);
            ++byKey[key];
            if (r.hosts[i].empty())
                continue;
            std::string expected = r.hosts[i];
            if (keySpec.kind == TKeyKind::kSite)
                SiteOfHost(r.hosts[i], expected);
            ++byNode[expected];
        }
        const Child c = RunCli({"count", "-q", "--encoding=utf-8", std::string("--key=") + kind,
                                kData + "/doc_urls.txt"},
                               dir.path());
        ASSERT_EQ(c.status, 0) << c.err;
        const std::map<std::string, uint64_t> counted = Counted(c.out);
        for (const auto& [key, n] : byNode)
            EXPECT_GE(counted.count(key) ? counted.at(key) : 0, n) << key;
        EXPECT_EQ(counted, byKey);
    }
}

// Ways the same URL is written, as browsers read them all alike: the case
// of the scheme and of a web host, a default port, spaces and tabs around
// the line and a tab inside it, characters of the path that browsers
// percent-encode, dot segments, and a backslash for the first slash of a
// web URL's path.
std::vector<std::string> Spellings(const std::string& url) {
    std::vector<std::string> out{url};
    const size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0)
        return out;
    const std::string scheme = url.substr(0, colon);
    const size_t hostFrom = colon + 3;
    const size_t hostTo = url.find_first_of("/?#\\", hostFrom);
    const std::string host = url.substr(hostFrom, hostTo - hostFrom);
    const std::string rest = hostTo == std::string::npos ? "" : url.substr(hostTo);
    auto upper = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        return s;
    };
    const bool web = scheme == "http" || scheme == "https";
    out.push_back(upper(scheme) + url.substr(colon));
    if (web) {
        out.push_back(scheme + "://" + upper(host) + rest);
        if (host.find_first_of(":@[") == std::string::npos)
            out.push_back(scheme + "://" + host + (scheme == "http" ? ":80" : ":443") + rest);
    }
    out.push_back("  " + url + "\t");
    out.push_back(url.substr(0, hostFrom + 1) + "\t" + url.substr(hostFrom + 1));
    std::string encoded;
    for (const char c : rest) {
        static const std::string kEncoded = " \"<>`{}";
        if (kEncoded.find(c) != std::string::npos) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            encoded += hex;
        } else {
            encoded += c;
        }
    }
    if (encoded != rest)
        out.push_back(url.substr(0, hostFrom) + host + encoded);
    if (!rest.empty() && rest[0] == '/') {
        out.push_back(url.substr(0, hostFrom) + host + "/./x/.." + rest);
        if (web)
            out.push_back(url.substr(0, hostFrom) + host + "\\" + rest.substr(1));
    }
    return out;
}

std::vector<std::string> NodeHrefs(const std::string& path) {
    return LfLines(ShellOutput("node '" + kData + "/web_hrefs.js' '" + path + "'"));
}

// dedup --normalize on URLs as they are found, each written in the ways
// browsers read alike: no two lines it keeps are one URL to node's parser,
// and every spelling of a URL went with its first.
TEST(WebHosts, NormalizeKeepsNoTwoLinesThatAreOneUrlToABrowser) {
    if (ShellOutput("command -v node").empty())
        GTEST_SKIP() << "node is not installed (Debian package nodejs)";
    TempDir dir;
    std::string text;
    size_t lines = 0;
    for (const std::string& url : LfLines(ReadFile(kData + "/doc_urls.txt")))
        for (const std::string& spelling : Spellings(url)) {
            text += spelling + "\n";
            ++lines;
        }
    WriteFile(dir / "urls.txt", text);
    const std::vector<std::string> given = NodeHrefs(dir / "urls.txt");
    ASSERT_EQ(given.size(), lines);
    std::set<std::string> distinct;
    for (const std::string& href : given)
        if (!href.empty())
            distinct.insert(href);
    // Most lines are a spelling of another.
    ASSERT_LT(distinct.size() * 3, lines);

    const Child c =
        RunCli({"dedup", "-q", "--normalize", "--keep-order", dir / "urls.txt", dir / "kept.txt"},
               dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    const std::vector<std::string> kept = LfLines(ReadFile(dir / "kept.txt"));
    const std::vector<std::string> hrefs = NodeHrefs(dir / "kept.txt");
    ASSERT_EQ(hrefs.size(), kept.size());
    std::map<std::string, std::string> firstOf;
    size_t twice = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (hrefs[i].empty())
            continue;
        const auto [at, fresh] = firstOf.emplace(hrefs[i], kept[i]);
        if (!fresh && ++twice <= 20)
            ADD_FAILURE() << "one URL to node, two lines kept:\n  " << at->second << "\n  "
                          << kept[i] << "\n  " << hrefs[i];
    }
    EXPECT_EQ(twice, 0u);
    // The URLs node reads are kept, each once, but for the few the normal
    // form folds together beyond a browser (%7E and "~", a host's trailing
    // dot, the case of a host of another scheme).
    EXPECT_GE(firstOf.size() * 100, distinct.size() * 99);
    EXPECT_LE(firstOf.size(), distinct.size());
}

// count shows no key twice: the hosts node gives, written bare (and with
// a stray ")" after them, as they stand in text), stand for the hosts of
// the URLs, and every row of the sample is a key of its own.
TEST(WebHosts, CountShowsEachKeyOnce) {
    Reference r;
    if (!ReadReference(r))
        GTEST_SKIP() << "node is not installed (Debian package nodejs)";
    TempDir dir;
    std::string text;
    for (size_t i = 0; i < r.lines.size(); ++i) {
        text += r.lines[i] + "\n";
        if (!r.hosts[i].empty())
            text += r.hosts[i] + "\n" + r.hosts[i] + ")\nhttps://" + r.hosts[i] + ")\n";
    }
    WriteFile(dir / "urls.txt", text);
    for (const char* kind : {"host", "site", "origin"}) {
        const Child c =
            RunCli({"count", "-q", std::string("--key=") + kind, dir / "urls.txt"}, dir.path());
        ASSERT_EQ(c.status, 0) << c.err;
        std::set<std::string> shown;
        size_t rows = 0;
        for (const std::string& row : LfLines(c.out)) {
            ++rows;
            const std::string key = row.substr(row.find('\t') + 1);
            EXPECT_TRUE(shown.insert(key).second) << kind << ": " << key;
        }
        EXPECT_GT(rows, 1000u) << kind;
    }
}

} // namespace
