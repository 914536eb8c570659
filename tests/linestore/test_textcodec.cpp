/*
 * Checks the conversions between UTF-16 text and Windows-1252, UTF-8 and UTF-16 LE bytes against
 * literal expected values and by round trips. The tests share no state and touch no files, so they
 * can run in any order. The round trips show only that two directions agree; the tables of cases
 * pin down the actual values.
 */
#include "linestore/textcodec.h"

#include <gtest/gtest.h>

using namespace tessily;

namespace {

TEST(Ansi, EveryByteRoundTrips) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    std::u16string text = DecodeAnsi(all);
    // One unit per byte, NUL included; the round trip below also fails if two bytes decode to the
    // same unit.
    ASSERT_EQ(text.size(), 256u);
    EXPECT_EQ(EncodeAnsi(text), all);
}

TEST(Ansi, WindowsBlockAndUnassignedBytes) {
    struct {
        unsigned char byte;
        char16_t unit;
    } cases[] = {{0x80, 0x20AC}, {0x81, 0x0081}, {0x8D, 0x008D}, {0x8F, 0x008F},
                 {0x90, 0x0090}, {0x9D, 0x009D}, {0x9F, 0x0178}, {0x99, 0x2122},
                 {0xA0, 0x00A0}, {0xFF, 0x00FF}, {0x41, 0x0041}, {0x8A, 0x0160}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.byte));
        EXPECT_EQ(kAnsiToUnicode[c.byte], c.unit);
        // The cast matters where char is signed: 0x80 would otherwise compare as -128.
        EXPECT_EQ(static_cast<unsigned char>(AnsiFromUnit(c.unit)), c.byte);
    }
}

TEST(Ansi, UnrepresentableBecomesQuestionMark) {
    struct {
        std::u16string in;
        std::string out;
        bool lossy; // a character became a '?' it was not
    } cases[] = {
        {u"\u0100", "?", true},                         // Latin Extended-A, not in 1252
        {u"\u0080", "?", true},                         // C1 control that 1252 maps elsewhere
        {u"a\U0001F600b", "a?b", true},                 // a valid pair is one character
        {std::u16string(1, 0xD800), "?", true},         // lone high surrogate
        {std::u16string(1, 0xDC00) + u"x", "?x", true}, // lone low surrogate
        {u"\uFFFD", "?", true},                         // what an invalid UTF-8 byte became
        {u"\u20AC\u00E9", "\x80\xE9", false},
        {u"a?b??", "a?b??", false}, // question marks of the text itself
        {u"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(EncodeUtf8(c.in));
        EXPECT_EQ(EncodeAnsi(c.in), c.out);
        // The leading "x" shows that the output is added after what the string already holds.
        std::string appended = "x";
        EXPECT_EQ(EncodeAnsiAppendLossy(c.in, appended), c.lossy);
        EXPECT_EQ(appended, "x" + c.out);
    }
}

// A cut-off but valid prefix yields one U+FFFD: E2 82 before "a" gives U+FFFD and "a". ED cannot
// be followed by A0, so ED A0 80 has no longer prefix and gives three. The "a" is a separate
// literal because \x82a would read as one hex escape.
TEST(Utf8, StrictDecodingWithMaximalSubparts) {
    struct {
        const char* name;
        std::string in;
        std::u16string out;
    } cases[] = {
        {"ascii", "abc", u"abc"},
        {"two_byte", "\xC3\xA9", u"\u00E9"},
        {"three_byte", "\xE2\x82\xAC", u"\u20AC"},
        {"four_byte_pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"overlong_c0", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"truncated_three",
         "\xE2\x82"
         "a",
         u"\uFFFDa"},
        {"surrogate_encoded", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above_10ffff", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lone_continuation", "\x80", u"\uFFFD"},
        {"f5_lead", "\xF5\x80", u"\uFFFD\uFFFD"},
        {"truncated_four_at_end", "\xF0\x9F\x98", u"\uFFFD"},
        {"e0_overlong", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"max", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeUtf8(c.in), c.out);
    }
}

TEST(Utf16, LittleEndianOddByteIgnored) {
    // The explicit length keeps the bytes after the NUL; 61 00 AC 20 pairs up as 0x0061 and
    // 0x20AC.
    EXPECT_EQ(DecodeUtf16Le(std::string("a\0\xAC\x20", 4)), u"a\u20AC");
    EXPECT_EQ(DecodeUtf16Le(std::string("a\0b", 3)), u"a");
    EXPECT_EQ(DecodeUtf16Le(""), u"");
}

TEST(Utf8, EncodeRoundTrip) {
    // One character of each UTF-8 length, one to four bytes; the last is a surrogate pair in
    // UTF-16.
    std::u16string s = u"a\u00E9\u20AC\U0001F600";
    EXPECT_EQ(DecodeUtf8(EncodeUtf8(s)), s);
}

} // namespace
