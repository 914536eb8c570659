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

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace tessily;
using tessily::test::Child;
using tessily::test::LfLines;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::ShellOutput;
using tessily::test::TempDir;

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

} // namespace
