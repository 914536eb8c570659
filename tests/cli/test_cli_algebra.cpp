// subtract, common and count through the binary, held against a reference
// written here: keys computed by a few lines of their own on generated
// lists, for every key, in memory and through temporary partitions.
#include "runcli.h"
#include "shell.h"
#include "tempdir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sstream>

using tessily::test::Child;
using tessily::test::Exists;
using tessily::test::Input;
using tessily::test::ReadFile;
using tessily::test::RunCli;
using tessily::test::TempDir;
using tessily::test::WithPaths;
using tessily::test::WriteFile;

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// The keys of the generated lines, worked out without the program's parser:
// every URL here is scheme://host[:port]/path, a bare host name, or a line
// with a space in it.
// The origin: scheme and host in lower case, the port kept (8080 is no
// scheme's default); a line without a scheme is its own key.
std::string Origin(const std::string& line) {
    const size_t scheme = line.find("://");
    if (scheme == std::string::npos || line.find(' ') != std::string::npos)
        return line;
    return Lower(line.substr(0, line.find('/', scheme + 3)));
}

std::string Host(const std::string& line) {
    if (line.find(' ') != std::string::npos)
        return " " + line;
    const size_t scheme = line.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    std::string host = line.substr(from, line.find('/', from) - from);
    return Lower(host.substr(0, host.find(':')));
}

std::string Site(const std::string& line) {
    const std::string host = Host(line);
    if (host[0] == ' ')
        return host;
    // The hosts here end in .com or .co.uk.
    const size_t labels = host.ends_with(".co.uk") ? 3 : 2;
    size_t at = host.size();
    for (size_t n = 0; n < labels && at != std::string::npos; ++n)
        at = at == 0 ? std::string::npos : host.rfind('.', at - 1);
    return at == std::string::npos ? host : host.substr(at + 1);
}

std::string KeyOf(const std::string& kind, const std::string& line) {
    if (kind == "origin")
        return Origin(line);
    if (kind == "host")
        return Host(line);
    if (kind == "site")
        return Site(line);
    return line;
}

std::vector<std::string> Lines(const std::string& text) {
    return tessily::test::LfLines(text);
}

std::string Quoted(const std::string& path) {
    return std::string(1, '"').append(path).append(1, '"');
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines)
        text += l + "\n";
    return text;
}

// A list of `n` LF lines of the hosts from `first` to `first + hosts - 1`,
// their case and scheme mixed, with bare host names and a line that is no
// URL now and then; a `blocklist` also with the lines blocklists hold:
// comments, blank lines, hosts-file lines, domain rules and wildcards.
std::string MakeList(unsigned seed, int n, unsigned first, unsigned hosts, bool blocklist = false) {
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    auto host = [&] {
        return (rng() % 3 == 0 ? "www." : "") + std::string(rng() % 4 == 0 ? "H" : "h") +
               std::to_string(first + rng() % hosts) + (rng() % 5 == 0 ? ".co.uk" : ".com");
    };
    // Rules and wildcards name hosts past the list's own, so that only
    // they take the subdomains of those away.
    auto beyond = [&] {
        std::string name = "h";
        name += std::to_string(first + hosts + rng() % 10);
        return name += ".com";
    };
    for (int i = 0; i < n; ++i) {
        const std::string h = host();
        const std::string url = std::string(rng() % 3 == 0 ? "https" : "http") + "://" + h +
                                (rng() % 10 == 0 ? ":8080" : "") + "/p" +
                                std::to_string(rng() % 60);
        const unsigned shape = rng() % (blocklist ? 40 : 20);
        if (shape == 0)
            lines.push_back(h);
        else if (shape == 1)
            lines.push_back(h + "/page" + std::to_string(rng() % 3));
        else if (shape == 2)
            lines.push_back("no url " + std::to_string(rng() % 5));
        else if (shape == 20)
            lines.push_back("# comment " + std::to_string(rng() % 5));
        else if (shape == 21)
            lines.push_back("");
        else if (shape == 22)
            lines.push_back(rng() % 2 == 0 ? "0.0.0.0 " + h : "0.0.0.0 " + h + " " + host());
        else if (shape == 23)
            lines.push_back("||" + beyond() + (rng() % 2 == 0 ? "^" : "^$third-party"));
        else if (shape == 24)
            lines.push_back((rng() % 2 == 0 ? "*." : ".") + beyond());
        else if (shape == 25)
            lines.push_back(url + " # comment");
        else
            lines.push_back(url);
    }
    return Joined(lines);
}

// What a line of a list stands for, by the reference: keys, and whether
// each covers the hosts below it too.
std::vector<std::pair<std::string, bool>> ListKeys(const std::string& kind,
                                                   const std::string& line) {
    if (line.empty() || line[0] == '#')
        return {};
    if (kind == "line")
        return {{line, false}};
    const std::string entry = line.substr(0, line.find(" #"));
    if (kind == "origin")
        return {{Origin(entry), false}};
    std::vector<std::pair<std::string, bool>> keys;
    const bool rule = entry.starts_with("||");
    if (rule || entry.starts_with("*.") || entry.starts_with(".")) {
        const size_t from = entry[0] == '.' ? 1 : 2;
        const std::string name =
            entry.substr(from, rule ? entry.find('^') - from : std::string::npos);
        keys.emplace_back(KeyOf(kind, name), true);
    } else if (entry.starts_with("0.0.0.0 ")) {
        std::istringstream names(entry.substr(8));
        for (std::string name; names >> name;)
            keys.emplace_back(KeyOf(kind, name), false);
    } else if (KeyOf(kind, entry)[0] != ' ') {
        keys.emplace_back(KeyOf(kind, entry), false);
    }
    return keys;
}

// subtract or common by the reference: the lines kept and the lines not.
// A line passes when its key is in no list (subtract) or in some list
// (common); of the lines that pass, the first of each line key is kept,
// and under the other keys every distinct line. Under the host and site
// keys a list's line that is no URL, host or rule stands for nothing.
std::pair<std::string, std::string> SetOp(const std::string& op, const std::string& kind,
                                          const std::string& src,
                                          const std::vector<std::string>& lists) {
    std::set<std::string> listed, below;
    for (const std::string& l : lists)
        for (const std::string& line : Lines(l))
            for (const auto& [key, wildcard] : ListKeys(kind, line))
                (wildcard ? below : listed).insert(key);
    auto covered = [&](const std::string& host) {
        for (const std::string& w : below)
            if (host == w || host.ends_with("." + w))
                return true;
        return false;
    };
    std::vector<std::string> kept, removed;
    std::set<std::string> seen;
    for (const std::string& line : Lines(src)) {
        const std::string key = KeyOf(kind, line);
        const bool in = listed.count(key) != 0 || covered(key);
        const bool wanted = in == (op == "common");
        (wanted && seen.insert(kind == "line" ? key : line).second ? kept : removed)
            .push_back(line);
    }
    return {Joined(kept), Joined(removed)};
}

std::string CountRef(const std::string& kind, const std::vector<std::string>& sources, size_t top) {
    std::map<std::string, std::pair<uint64_t, std::string>> rows; // key: count, shown
    for (const std::string& s : sources)
        for (const std::string& line : Lines(s)) {
            const std::string key = KeyOf(kind, line);
            auto [it, fresh] = rows.try_emplace(key, 0, key);
            if (fresh && key[0] == ' ')
                it->second.second = line; // no URL: the line as it stands
            ++it->second.first;
        }
    std::vector<std::pair<uint64_t, std::string>> sorted;
    for (const auto& [key, row] : rows)
        sorted.push_back(row);
    std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    });
    if (top != 0 && sorted.size() > top)
        sorted.resize(top);
    std::string text;
    for (const auto& [count, shown] : sorted)
        text += std::to_string(count) + "\t" + shown + "\n";
    return text;
}

struct Lists {
    TempDir dir;
    // Hosts that some lists share and others lack, so that every key
    // keeps some lines and takes some away.
    std::string src = MakeList(1, 3000, 0, 60);
    std::vector<std::string> lists{MakeList(2, 1500, 0, 25), MakeList(3, 2500, 15, 25, true),
                                   MakeList(4, 400, 20, 25, true)};

    Lists() {
        WriteFile(dir / "src", src);
        for (size_t i = 0; i < lists.size(); ++i)
            WriteFile(dir / std::string(1, 'l').append(std::to_string(i)), lists[i]);
    }
};

const std::vector<std::string> kKinds{"line", "origin", "host", "site"};
// In memory, and through temporary partitions under a tiny cap.
const std::vector<std::vector<std::string>> kModes{{}, {"--memory=4K", "--threads=2"}};
// For count also in memory with too little room to tally the keys in one
// pass, so that they are counted in hash order.
const std::vector<std::vector<std::string>> kCountModes{
    {}, {"--memory=200K"}, {"--memory=4K", "--threads=2"}};

TEST(CliAlgebra, SubtractAndCommonMatchTheReferenceForEveryKey) {
    Lists l;
    for (const std::string op : {"subtract", "common"})
        for (const std::string& kind : kKinds)
            for (const auto& mode : kModes)
                for (size_t n : {size_t{1}, size_t{3}}) {
                    std::vector<std::string> args{op, "-q", "--lf", "--key=" + kind,
                                                  "--removed=@removed"};
                    args.insert(args.end(), mode.begin(), mode.end());
                    args.insert(args.end(), {"@src", "@out"});
                    std::vector<std::string> used(l.lists.begin(), l.lists.begin() + n);
                    for (size_t i = 0; i < n; ++i)
                        args.push_back("@l" + std::to_string(i));
                    const Child c = RunCli(WithPaths(l.dir, args), l.dir.path());
                    const std::string what = op + " " + kind + " lists " + std::to_string(n) +
                                             (mode.empty() ? "" : " partitions");
                    ASSERT_EQ(c.status, 0) << what << ": " << c.err;
                    const auto [kept, removed] = SetOp(op, kind, l.src, used);
                    EXPECT_EQ(ReadFile(l.dir / "out"), kept) << what;
                    EXPECT_EQ(ReadFile(l.dir / "removed"), removed) << what;
                    // The reference must not be trivial for the case to hold.
                    EXPECT_FALSE(kept.empty() || removed.empty()) << what;
                }
}

TEST(CliAlgebra, CountMatchesTheReferenceForEveryKey) {
    Lists l;
    for (const std::string& kind : kKinds)
        for (const auto& mode : kCountModes)
            for (size_t top : {size_t{0}, size_t{5}}) {
                std::vector<std::string> args{"count", "-q", "--lf", "--key=" + kind};
                args.insert(args.end(), mode.begin(), mode.end());
                if (top != 0)
                    args.push_back("--top=" + std::to_string(top));
                args.insert(args.end(), {"@src", "@l0"});
                const Child c = RunCli(WithPaths(l.dir, args), l.dir.path());
                const std::string what =
                    kind + (mode.empty() ? "" : " " + mode[0]) + " top " + std::to_string(top);
                ASSERT_EQ(c.status, 0) << what << ": " << c.err;
                EXPECT_EQ(c.out, CountRef(kind, {l.src, l.lists[0]}, top)) << what;
            }
}

TEST(CliAlgebra, NormalizedLineKeyCountShowsTheFirstLineAsWritten) {
    TempDir dir;
    WriteFile(dir / "src", "HTTP://A.com/x\nhttp://a.com/x\nhttp://b.com/\nhttp://B.COM\n");
    const Child c = RunCli(
        WithPaths(dir, {"count", "-q", "--lf", "--normalize", "-o", "@out", "@src"}), dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(ReadFile(dir / "out"), "2\tHTTP://A.com/x\n2\thttp://b.com/\n");
}

TEST(CliAlgebra, StandardInputServesAsSourceOrList) {
    Lists l;
    const auto [kept, removed] = SetOp("subtract", "host", l.src, {l.lists[0], l.lists[1]});
    Child c =
        RunCli(WithPaths(l.dir, {"subtract", "-q", "--lf", "--key=host", "-", "-", "@l0", "@l1"}),
               l.dir.path(), Input{Input::Pipe, l.src, ""});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, kept);
    c = RunCli(
        WithPaths(l.dir, {"subtract", "-q", "--lf", "--key=host", "@src", "@out", "-", "@l1"}),
        l.dir.path(), Input{Input::Pipe, l.lists[0], ""});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(ReadFile(l.dir / "out"), kept);
    c = RunCli({"count", "-q", "--lf", "--key=site", "-"}, l.dir.path(),
               Input{Input::Pipe, l.src, ""});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, CountRef("site", {l.src}, 0));
}

TEST(CliAlgebra, BareHostNamesInABlocklistStandForTheirHost) {
    TempDir dir;
    WriteFile(dir / "src", "http://Ads.Example.com/a\nhttps://example.com/b\nhttp://keep.org/\n"
                           "http://x.tracker.net/p\nads.example.com\n");
    WriteFile(dir / "block", "ADS.example.com\ntracker.net/any/path\n");
    Child c =
        RunCli(WithPaths(dir, {"subtract", "-q", "--lf", "--key=host", "@src", "@out", "@block"}),
               dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(ReadFile(dir / "out"),
              "https://example.com/b\nhttp://keep.org/\nhttp://x.tracker.net/p\n");
    c = RunCli(WithPaths(dir, {"subtract", "-q", "--lf", "--key=site", "@src", "@out", "@block"}),
               dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(ReadFile(dir / "out"), "http://keep.org/\n");
}

// The fault the filters had: one line kept of each site, where every line
// of a site not blocked is wanted.
TEST(CliAlgebra, SubtractBySiteKeepsEveryDistinctLineOfTheSitesNotBlocked) {
    TempDir dir;
    std::string src, kept, removed;
    for (int i = 0; i < 400; ++i) {
        const int site = i % 20;
        std::string line = i % 3 == 0 ? "https://www.s" : "https://s";
        line.append(std::to_string(site)).append(".com/p").append(std::to_string(i % 60));
        src += line + "\n";
        // Every other site is blocked; lines repeat from the 60th on.
        (site % 2 == 1 && i < 60 ? kept : removed) += line + "\n";
    }
    WriteFile(dir / "src", src);
    std::string block = "# blocked sites\n";
    for (int site = 0; site < 20; site += 2)
        block.append("s").append(std::to_string(site)).append(".com\n");
    WriteFile(dir / "block", block);
    for (const auto& mode : kModes) {
        std::vector<std::string> args{"subtract", "--lf", "--key=site", "--removed=@removed"};
        args.insert(args.end(), mode.begin(), mode.end());
        args.insert(args.end(), {"@src", "@out", "@block"});
        const Child c = RunCli(WithPaths(dir, args), dir.path());
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(ReadFile(dir / "out"), kept);
        EXPECT_EQ(ReadFile(dir / "removed"), removed);
        EXPECT_NE(c.err.find("400 lines read, 30 written, 370 removed"), std::string::npos)
            << c.err;
    }
}

// Blocklists as people write them, each syntax on its own, by host and by
// site, in memory and through partitions.
TEST(CliAlgebra, BlocklistsAreReadAsTheyAreWritten) {
    TempDir dir;
    const std::vector<std::string> src{
        "http://example.com/a",     "https://a.b.Example.com/x", "http://badexample.com/",
        "http://ads.net/p",         "http://www.ads.net/q",      "http://tracker.org/t",
        "http://cdn.tracker.org/t", "http://keep.io/",           "http://local.test/",
        "http://me.blogspot.com/",  "http://blogspot.com/",      "http://x.y.github.io/",
    };
    WriteFile(dir / "src", Joined(src));
    struct Case {
        std::string what, list, key;
        std::vector<size_t> taken; // lines of src taken away (from 0)
    };
    const std::vector<Case> cases{
        {"hosts file",
         "0.0.0.0 ads.net\n127.0.0.1\ttracker.org cdn.tracker.org # both\n::1 local.test\n",
         "host",
         {3, 5, 6, 8}},
        {"hosts file by site", "0.0.0.0 ads.net\n", "site", {3, 4}},
        {"domain rules",
         "||example.com^\n||ADS.net^$third-party,important\n",
         "host",
         {0, 1, 3, 4}},
        {"domain rules by site", "||b.example.com^\n", "site", {0, 1}},
        {"wildcards", "*.example.com\n.tracker.org\n", "host", {0, 1, 5, 6}},
        {"comments after entries and blank lines",
         "\n# header\nkeep.io # why\n   \nhttp://ads.net/ # an URL\n\n",
         "host",
         {3, 7}},
        {"adblock comments and header",
         "[Adblock Plus 2.0]\n! Title: x\n||local.test^\n",
         "site",
         {8}},
        // Each subdomain of a public suffix is a site of its own.
        {"wildcard on a public suffix by site", "*.blogspot.com\n", "site", {9, 10}},
        {"domain rule on a public suffix by site", "||github.io^\n", "site", {11}},
        {"bare public suffix by site", "blogspot.com\n", "site", {10}},
    };
    for (const Case& k : cases) {
        WriteFile(dir / "block", k.list);
        std::vector<std::string> kept, taken;
        for (size_t i = 0; i < src.size(); ++i)
            (std::count(k.taken.begin(), k.taken.end(), i) != 0 ? taken : kept).push_back(src[i]);
        for (const auto& mode : kModes)
            for (const std::string op : {"subtract", "common"}) {
                std::vector<std::string> args{op, "-q", "--lf", "--key=" + k.key};
                args.insert(args.end(), mode.begin(), mode.end());
                args.insert(args.end(), {"@src", "@out", "@block"});
                const Child c = RunCli(WithPaths(dir, args), dir.path());
                const std::string what = k.what + " " + op + (mode.empty() ? "" : " partitions");
                ASSERT_EQ(c.status, 0) << what << ": " << c.err;
                EXPECT_EQ(c.err, "") << what;
                EXPECT_EQ(ReadFile(dir / "out"), Joined(op == "subtract" ? kept : taken)) << what;
            }
    }
}

TEST(CliAlgebra, ListLinesThatAreNoEntryAreCountedInAWarning) {
    TempDir dir;
    WriteFile(dir / "src", "http://a.com/\nhttp://b.com/\nno url\n");
    WriteFile(dir / "block", "# list\na.com\n\nno url\n||b.com/path^\nexample.com##.ad\n");
    // The warning names the first, and the option that lists them all.
    const std::string warning = "warning: Text of a list that is no URL, host name or domain "
                                "rule was ignored in 3 lines, the first of them line 4 of " +
                                Quoted(dir / "block") +
                                "\ntessily-cli: warning: --skipped=FILE lists every line of the "
                                "lists that was skipped, with its reason\n";
    for (const std::string key : {"host", "site"})
        for (const auto& mode : kModes) {
            std::vector<std::string> args{"subtract", "-q", "--lf", "--key=" + key};
            args.insert(args.end(), mode.begin(), mode.end());
            args.insert(args.end(), {"@src", "@out", "@block"});
            const Child c = RunCli(WithPaths(dir, args), dir.path());
            ASSERT_EQ(c.status, 0) << c.err;
            EXPECT_EQ(c.err, "tessily-cli: " + warning) << key;
            // The ignored lines match nothing, not even the same line.
            EXPECT_EQ(ReadFile(dir / "out"), "http://b.com/\nno url\n") << key;
        }
    // The line and origin keys compare those lines as they stand.
    for (const std::string key : {"line", "origin"}) {
        const Child c = RunCli(
            WithPaths(dir, {"subtract", "-q", "--lf", "--key=" + key, "@src", "@out", "@block"}),
            dir.path());
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(c.err, "") << key;
        EXPECT_EQ(ReadFile(dir / "out"), "http://a.com/\nhttp://b.com/\n") << key;
    }
}

// Under the line key a list's line is compared as it stands, but for blank
// lines and whole-line comments, which match nothing.
TEST(CliAlgebra, UnderTheLineKeyBlankLinesAndCommentsOfAListMatchNothing) {
    TempDir dir;
    WriteFile(dir / "src", "\n# seen\nhttp://a.com/ # kept as written\n  \nhttp://b.com/\n");
    WriteFile(dir / "list", "# seen\n\n  \nhttp://a.com/ # kept as written\nhttp://b.com/ # no\n");
    for (const auto& mode : kModes)
        for (const std::string extra : {"--ignore-fragment", "--normalize"}) {
            std::vector<std::string> args{"subtract", "-q", "--lf", extra, "--removed=@removed"};
            args.insert(args.end(), mode.begin(), mode.end());
            args.insert(args.end(), {"@src", "@out", "@list"});
            const Child c = RunCli(WithPaths(dir, args), dir.path());
            ASSERT_EQ(c.status, 0) << c.err;
            // The normal form leaves the spaces around a line out of its
            // key: the line of spaces is the empty line's repeat.
            const bool normal = extra == "--normalize";
            EXPECT_EQ(ReadFile(dir / "out"),
                      normal ? "\n# seen\nhttp://b.com/\n" : "\n# seen\n  \nhttp://b.com/\n")
                << extra;
            EXPECT_EQ(ReadFile(dir / "removed"),
                      std::string("http://a.com/ # kept as written\n") + (normal ? "  \n" : ""))
                << extra;
        }
}

TEST(CliAlgebra, UsageErrors) {
    TempDir dir;
    WriteFile(dir / "src", "a\n");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"subtract", "@src", "@out"}, "subtract needs a source, a target and at least one list"},
        {{"common", "@src"}, "common needs a source, a target and at least one list"},
        {{"count"}, "count needs at least one source file"},
        {{"count", "--top", "0", "@src"}, "option --top needs a number of rows of at least 1"},
        {{"count", "--keep-order", "@src"}, "unknown option '--keep-order' for count"},
        {{"subtract", "--key=host", "--normalize", "@src", "@out", "@src"},
         "--normalize goes with the line key only"},
        {{"subtract", "--removed=@out", "@src", "@out", "@src"},
         "--removed needs a file other than the target"},
    };
    for (const Case& k : cases) {
        const Child c = RunCli(WithPaths(dir, k.args), dir.path());
        EXPECT_EQ(c.status, 2) << k.says;
        EXPECT_NE(c.err.find(k.says), std::string::npos) << c.err;
        EXPECT_FALSE(Exists(dir / "out")) << k.says;
    }
}

TEST(CliAlgebra, AListThatCannotBeReadIsNamedAndNothingIsWritten) {
    TempDir dir;
    WriteFile(dir / "src", "http://a.com/\n");
    WriteFile(dir / "ok", "http://b.com/\n");
    // A list with a UTF-8 or UTF-16 mark is read as it says; UTF-32 is no
    // list any job reads.
    WriteFile(dir / "utf32", std::string("\xFF\xFE\0\0h\0\0\0\n\0\0\0", 12));
    for (const std::string bad : {"missing", "utf32"}) {
        for (const std::string op : {"subtract", "common"}) {
            const Child c = RunCli(WithPaths(dir, {op, "-q", "--lf", "@src", "@out", "@ok",
                                                   "@" + bad, "--removed=@rem"}),
                                   dir.path());
            EXPECT_EQ(c.status, 1) << op << " " << bad;
            EXPECT_NE(c.err.find(Quoted(dir / bad)), std::string::npos) << c.err;
            EXPECT_FALSE(Exists(dir / "out")) << op << " " << bad;
            EXPECT_FALSE(Exists(dir / "rem")) << op << " " << bad;
        }
        const Child c = RunCli(
            WithPaths(dir, {"count", "-q", "--lf", "-o", "@out", "@src", "@" + bad}), dir.path());
        EXPECT_EQ(c.status, 1) << "count " << bad;
        EXPECT_NE(c.err.find(Quoted(dir / bad)), std::string::npos) << c.err;
        EXPECT_FALSE(Exists(dir / "out")) << "count " << bad;
    }
}

} // namespace

namespace {

// Under --encoding=utf-8 the list commands read SRC and every LIST as UTF-8
// bytes, a mark skipped, as dedup does.
TEST(CliAlgebraUtf8, ListsWithAndWithoutAMarkAreReadAsUtf8) {
    TempDir dir;
    const std::string src = "http://caf\xC3\xA9.com/a\nhttp://b.com/\xC3\xBC\nhttp://keep.org/\n"
                            "http://WWW.\xC3\xBC"
                            "ber.de/x\n";
    WriteFile(dir / "src", src);
    WriteFile(dir / "marked", "\xEF\xBB\xBFhttp://caf\xC3\xA9.com/a\n");
    WriteFile(dir / "plain", "http://b.com/\xC3\xBC\n");
    WriteFile(dir / "hosts", "\xEF\xBB\xBFwww.\xC3\xBC"
                             "ber.de\n");
    Child c = RunCli(WithPaths(dir, {"subtract", "-q", "--encoding=utf-8", "@src", "@out",
                                     "@marked", "@plain", "--removed=@rem"}),
                     dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(ReadFile(dir / "out"), "http://keep.org/\nhttp://WWW.\xC3\xBC"
                                     "ber.de/x\n");
    EXPECT_EQ(ReadFile(dir / "rem"), "http://caf\xC3\xA9.com/a\nhttp://b.com/\xC3\xBC\n");
    // A marked list of bare hosts stands for its host, the mark no part of it.
    c = RunCli(WithPaths(dir, {"common", "-q", "--encoding=utf-8", "--key=host", "@src", "@out",
                               "@hosts"}),
               dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(ReadFile(dir / "out"), "http://WWW.\xC3\xBC"
                                     "ber.de/x\n");
    // Counted together, the line of the marked list is the same key as the
    // unmarked source's.
    c = RunCli(WithPaths(dir, {"count", "-q", "--encoding=utf-8", "@marked", "@src"}), dir.path());
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "2\thttp://caf\xC3\xA9.com/a\n"
                     "1\thttp://WWW.\xC3\xBC"
                     "ber.de/x\n"
                     "1\thttp://b.com/\xC3\xBC\n"
                     "1\thttp://keep.org/\n");
}

// The source that subtract and common filter keeps the refusal; their
// lists and count's sources are read as their mark says.
TEST(CliAlgebraUtf8, AMarkedSourceWithoutTheOptionIsRefusedByName) {
    TempDir dir;
    WriteFile(dir / "src", "http://a.com/\n");
    WriteFile(dir / "marked", "\xEF\xBB\xBFhttp://a.com/\n");
    const std::vector<std::vector<std::string>> runs{
        {"subtract", "-q", "@marked", "@out", "@src"},
        {"common", "-q", "@marked", "@out", "@src"},
    };
    for (const auto& args : runs) {
        const Child c = RunCli(WithPaths(dir, args), dir.path());
        EXPECT_EQ(c.status, 1) << args[0];
        EXPECT_NE(c.err.find(Quoted(dir / "marked")), std::string::npos) << c.err;
        EXPECT_NE(c.err.find("--encoding=utf-8"), std::string::npos) << c.err;
        EXPECT_FALSE(Exists(dir / "out")) << args[0];
    }
}

// An LF list is UTF-8 without the option: its hosts are keyed so, and
// --encoding=windows-1252 gives the old reading back; a CR LF list keeps
// Windows-1252 unless its text is UTF-8.
TEST(CliAlgebraUtf8, AnLfListIsKeyedAsUtf8UnlessTheOldEncodingIsNamed) {
    TempDir dir;
    const std::string utf8 = "http://b\xC3\xBC"
                             "cher.example/@https://B\xC3\x9C"
                             "CHER.example/x@";
    const std::string ansi = "http://b\xFC"
                             "cher.example/@https://B\xDC"
                             "CHER.example/x@";
    auto lines = [](std::string text, const std::string& eol) {
        for (size_t at; (at = text.find('@')) != std::string::npos;)
            text.replace(at, 1, eol);
        return text;
    };
    WriteFile(dir / "lf", lines(utf8, "\n"));
    WriteFile(dir / "crlf", lines(ansi, "\r\n"));
    WriteFile(dir / "crlf8", lines(utf8, "\r\n"));
    const struct {
        std::vector<std::string> args;
        bool oneHost; // both lines counted under xn--bcher-kva.example
    } cases[] = {
        {{"count", "-q", "--key=host", "@lf"}, true},
        {{"count", "-q", "--key=host", "--encoding=windows-1252", "@lf"}, false},
        {{"count", "-q", "--key=host", "@crlf"}, true},
        // A CR LF list whose text is UTF-8 is keyed so; the option still
        // decides where it is given.
        {{"count", "-q", "--key=host", "@crlf8"}, true},
        {{"count", "-q", "--key=host", "--encoding=windows-1252", "@crlf8"}, false},
        {{"count", "-q", "--key=host", "--encoding=utf-8", "@crlf8"}, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.args));
        const Child c = RunCli(WithPaths(dir, k.args), dir.path());
        EXPECT_EQ(c.status, 0) << c.err;
        const std::string eol = k.args.back() == "@lf" ? "\n" : "\r\n";
        if (k.oneHost) {
            EXPECT_EQ(c.out, "2\txn--bcher-kva.example" + eol);
        } else {
            EXPECT_EQ(c.out.find("xn--bcher-kva.example"), std::string::npos) << c.out;
        }
    }
}

// The list commands warn of what dedup warns of, naming the list and line.
TEST(CliAlgebraUtf8, OddLinesAreWarnedOfAsDedupDoes) {
    TempDir dir;
    WriteFile(dir / "src", "http://a.com/\r\nhttp://b.com/\r\n");
    struct Case {
        std::string list;
        std::vector<std::string> options;
        std::string says;
    };
    const std::vector<Case> cases{
        {"http://x.com/\r\n\xFF\xFE bad\r\n",
         {"--encoding=utf-8"},
         "Bytes that are not UTF-8 were written as they are in 1 line: line 2 of"},
        {"http://x.com/\rhttp://y.com/\r\n", {"--crlf"}, "A CR without an LF after it"},
        {"http://x.com/\r\nhttp://y.com/\nz\r\n", {"--crlf"}, "LF line ends among CR LF ones"},
        {std::string("http://x.com/\r\nn\0l\r\n", 20), {}, Quoted(dir / "list") + " holds NUL"},
    };
    for (const Case& k : cases) {
        WriteFile(dir / "list", k.list);
        for (const std::string op : {"subtract", "count"}) {
            std::vector<std::string> args{op, "-q"};
            args.insert(args.end(), k.options.begin(), k.options.end());
            if (op == "count")
                args.insert(args.end(), {"-o", "@out", "@src", "@list"});
            else
                args.insert(args.end(), {"@src", "@out", "@list"});
            const Child c = RunCli(WithPaths(dir, args), dir.path());
            EXPECT_EQ(c.status, 0) << c.err;
            EXPECT_NE(c.err.find("warning: " + k.says), std::string::npos) << op << ": " << c.err;
            EXPECT_NE(c.err.find(Quoted(dir / "list")), std::string::npos) << op << ": " << c.err;
        }
    }
}

} // namespace
