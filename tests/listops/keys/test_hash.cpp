/*
 * Pins HashText to exact values, requires HashAnsi to agree with it on the decoded text, and
 * checks where a line is cut to get its origin. The phase texts are compared in full as well.
 */
#include "dedup/worker.h"
#include "keys/hash.h"
#include "linestore/textcodec.h"

#include <gtest/gtest.h>

using namespace tessily;

namespace {

TEST(HashText, WorkedExamples) {
    EXPECT_EQ(HashText(u""), 0u);
    EXPECT_EQ(HashText(u"a"), 0x00000061u);
    EXPECT_EQ(HashText(u"abc"), 0xF355C740u);
    EXPECT_EQ(HashText(u"x"), 0x78u);
    EXPECT_EQ(HashText(u"y"), 0x79u);
    // ab: 0x61 * 0x811C9DC5 ^ 0x62, by hand.
    EXPECT_EQ(HashText(u"ab"), (0x61u * 0x811C9DC5u) ^ 0x62u);
}

TEST(HashText, AnsiBytesHashLikeTheirDecodedText) {
    // Bytes run downwards from 255, so even the short prefixes hold bytes above 127, where
    // decoding matters.
    std::string all;
    for (int b = 255; b >= 0; --b)
        all.push_back(static_cast<char>(b));
    for (size_t len : {0u, 1u, 7u, 128u, 256u}) {
        std::string s = all.substr(0, len);
        EXPECT_EQ(HashAnsi(s), HashText(DecodeAnsi(s))) << len;
    }
}

TEST(ExtractDomain, Examples) {
    struct {
        std::u16string line;
        std::u16string key;
    } cases[] = {
        {u"a://b.c/d/e", u"a://b.c"},
        {u"b.c/d", u"b.c"},
        {u"a://b.c", u"a://b.c"},
        {u"/d", u""},
        {u"http://", u"http://"},
        {u"http:///x", u"http://"},
        {u"http://www.Example.com:8080/p?q=//x", u"http://www.Example.com:8080"},
        {u"x//y//z/w", u"x//y"},
        {u"", u""},
        {u"noslash", u"noslash"},
        {u"a/b//c/d", u"a/b//c"},
    };
    // The cut falls at the first slash after the first "//", or at the first slash if there is no
    // "//": "x//y//z/w" gives "x//y", length 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(EncodeUtf8(c.line));
        EXPECT_EQ(ExtractDomain(c.line), c.key);
        // These lines are ASCII, one byte a character, so the byte length must equal the key's
        // UTF-16 length.
        std::string ansi = EncodeAnsi(c.line);
        EXPECT_EQ(DomainLength(std::string_view(ansi)), c.key.size());
    }
}

TEST(StatusText, Phases) {
    EXPECT_STREQ(StatusText(1), "Reading source...");
    EXPECT_STREQ(StatusText(2), "Sorting urls...");
    EXPECT_STREQ(StatusText(3), "Removing duplicates...");
    EXPECT_STREQ(StatusText(4), "Writing unique urls...");
    EXPECT_STREQ(StatusText(5), "Done");
    EXPECT_STREQ(StatusText(6), "Failed");
}

} // namespace
