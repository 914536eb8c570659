// A list read into entries, as a source is compared against it: every
// entry's key, read back from the list through its place, is the key of its
// part of the line, whatever the batches and threads; comments and blank
// lines have none, and the lines left unread are counted by their number.
#include "keyed/entrykey.h"
#include "keyed/listlines.h"
#include "keyed/scan.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using namespace tessily;
using namespace tessily::test;

namespace {

struct Listed {
    std::multiset<std::string> keys;
    TWildcardHosts wildcards;
    uint64_t unread = 0, firstUnread = 0;
};

Listed ReadList(const std::string& text, const TKeySpec& keySpec, uint64_t batch,
                unsigned threads) {
    TempDir dir;
    WriteFile(dir / "list", text);
    TLineMapData lm;
    Listed out;
    EXPECT_TRUE(MapLineFile(dir / "list", lm)) << lm.error;
    std::vector<TScanRange> ranges;
    uint64_t lines = 0;
    // Small ranges: a list of several of them.
    EXPECT_TRUE(CountLines(lm, threads, 4096, ranges, lines)) << lm.error;
    GrowArray<TDupEntry> e;
    e.resize(lines);
    EXPECT_TRUE(HashListRanges(lm, keySpec, threads, ranges.data(), ranges.size(), e.data()))
        << lm.error;
    TListNotes notes;
    std::string key;
    for (uint64_t at = 0; at < lines; at += batch) {
        const uint64_t n = std::min(batch, lines - at);
        uint64_t kept = 0;
        std::vector<TDupEntry> more;
        EXPECT_TRUE(ReadListEntries(lm, keySpec, threads, e.data() + at, n, at, kept, more, notes))
            << lm.error;
        more.insert(more.begin(), e.data() + at, e.data() + at + kept);
        for (const TDupEntry& entry : more) {
            EXPECT_TRUE(ReadKey(lm, keySpec, entry, key));
            out.keys.insert(key);
            // The entry's hash is that of the key read back.
            TDupEntry again = entry;
            EXPECT_TRUE(HashEntries(lm, keySpec, 1, &again, 1));
            EXPECT_EQ(again.hash, entry.hash) << key;
            EXPECT_EQ(again.check, entry.check) << key;
        }
    }
    out.wildcards = notes.wildcards;
    out.unread = notes.unread.lines;
    out.firstUnread = notes.unread.firstLine;
    FreeLineMap(lm);
    return out;
}

// A list of every shape, long enough for several tasks of lines.
struct Blocklist {
    std::string text;
    std::multiset<std::string> hostKeys, siteKeys, lineKeys;
    std::set<std::string> wildcardHosts;
    uint64_t junk = 0, firstJunk = 0;

    Blocklist() {
        uint64_t line = 0;
        auto add = [&](const std::string& l) {
            text += l + "\r\n";
            ++line;
            if (!l.empty() && l[0] != '#')
                lineKeys.insert(l);
        };
        for (int i = 0; i < 40000; ++i) {
            const std::string n = std::to_string(i);
            switch (i % 7) {
            case 0:
                add("0.0.0.0 h" + n + ".com www.h" + n + ".com # two names");
                hostKeys.insert({"h" + n + ".com", "www.h" + n + ".com"});
                siteKeys.insert({"h" + n + ".com", "h" + n + ".com"});
                break;
            case 1:
                add("||w" + n + ".com^$third-party");
                wildcardHosts.insert("w" + n + ".com");
                break;
            case 2:
                add("# comment " + n);
                break;
            case 3:
                add("");
                break;
            case 4:
                add("U" + n + ".com/page # comment after");
                hostKeys.insert("u" + n + ".com");
                siteKeys.insert("u" + n + ".com");
                break;
            case 5:
                if (junk++ == 0)
                    firstJunk = line + 1;
                add("no host " + n);
                break;
            case 6:
                add("http://x.s" + n + ".com/p");
                hostKeys.insert("x.s" + n + ".com");
                siteKeys.insert("s" + n + ".com");
                break;
            }
        }
    }
};

TEST(ListLines, EveryEntryReadsBackAsTheKeyOfItsPart) {
    const Blocklist b;
    TKeySpec host, site, line;
    host.kind = TKeyKind::kHost;
    site.kind = TKeyKind::kSite;
    for (const uint64_t batch : {uint64_t{1} << 20, uint64_t{5000}})
        for (const unsigned threads : {1u, 3u}) {
            const std::string what =
                "batch " + std::to_string(batch) + ", threads " + std::to_string(threads);
            Listed l = ReadList(b.text, host, batch, threads);
            EXPECT_EQ(l.keys, b.hostKeys) << what;
            // The rules' hosts only, not the names of a hosts file.
            EXPECT_EQ(l.wildcards.Size(), b.wildcardHosts.size()) << what;
            for (const std::string& h : b.wildcardHosts)
                EXPECT_TRUE(l.wildcards.Covers("a." + h)) << what << ": " << h;
            EXPECT_FALSE(l.wildcards.Covers("h0.com")) << what;
            EXPECT_EQ(l.unread, b.junk) << what;
            EXPECT_EQ(l.firstUnread, b.firstJunk) << what;

            // The site key holds the rules' sites apart too: a rule on a
            // public suffix covers the sites below it.
            l = ReadList(b.text, site, batch, threads);
            EXPECT_EQ(l.keys, b.siteKeys) << what;
            EXPECT_EQ(l.wildcards.Size(), b.wildcardHosts.size()) << what;
            EXPECT_EQ(l.unread, b.junk) << what;

            // The line key reads every line but the blank ones and the
            // comments, as it stands.
            l = ReadList(b.text, line, batch, threads);
            EXPECT_EQ(l.keys, b.lineKeys) << what;
            EXPECT_EQ(l.unread, 0u) << what;
        }
}

} // namespace
