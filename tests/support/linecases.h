// The line rules as a table of few-byte files and the lines each holds,
// for every reader of a file to be held to: the line index, merge, split
// and duplicate removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace tessily::test {

struct LineCase {
    const char* name;
    std::string bytes;
    int32_t encoding;
    std::vector<std::u16string> lines;
    bool lf = false; // read as an LF list
};

// Named rows in test output instead of a dump of the record's bytes.
inline void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

inline std::string B(std::initializer_list<int> v) {
    std::string s;
    for (int b : v)
        s.push_back(static_cast<char>(b));
    return s;
}

inline const LineCase kLineCases[] = {
    {"crlf_two", B({0x61, 0x0D, 0x0A, 0x62, 0x0D, 0x0A}), 0, {u"a", u"b"}},
    {"last_unterminated", B({0x61, 0x0D, 0x0A, 0x62}), 0, {u"a", u"b"}},
    {"one_terminated", B({0x61, 0x0D, 0x0A}), 0, {u"a"}},
    {"lf_only_is_one_line", B({0x61, 0x0A, 0x62, 0x0A}), 0, {u"a\nb\n"}},
    {"cr_cr_lf_negative", B({0x61, 0x0D, 0x0D, 0x0A, 0x62}), 0, {u"a", u"", u"b"}},
    {"lone_cr_swallows", B({0x61, 0x0D, 0x62, 0x0D, 0x0A}), 0, {u"a", u""}},
    {"utf8_mark_only", B({0xEF, 0xBB, 0xBF}), 4, {}},
    {"utf8_two", B({0xEF, 0xBB, 0xBF, 0x61, 0x0D, 0x0A, 0x62}), 4, {u"a", u"b"}},
    {"utf8_decoded", B({0xEF, 0xBB, 0xBF, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}), 4, {u"\u00E9\u20AC"}},
    {"utf8_ill_formed", B({0xEF, 0xBB, 0xBF, 0x61, 0xE2, 0x82, 0x62}), 4, {u"a\uFFFDb"}},
    {"utf16_two", B({0xFF, 0xFE, 0x61, 0x00, 0x0D, 0x00, 0x0A, 0x00, 0x62, 0x00}), 1, {u"a", u"b"}},
    {"utf16_mark_only", B({0xFF, 0xFE}), 1, {}},
    // The 0x0D high byte of U+0D61 ends a line at an odd offset: the 1-byte
    // line before it holds no whole code unit, and the skip eats into "b".
    {"utf16_odd_offset_cr", B({0xFF, 0xFE, 0x61, 0x0D, 0x62, 0x00, 0x63, 0x00}), 1, {u"", u""}},
    {"utf16_odd_offset_cr_later",
     B({0xFF, 0xFE, 0x61, 0x00, 0x61, 0x0D, 0x62, 0x00, 0x63, 0x00, 0x64, 0x00}),
     1,
     {u"a", u"\u6400"}},
    {"utf16_cr_in_skip",
     B({0xFF, 0xFE, 0x61, 0x00, 0x0D, 0x00, 0x0D, 0x00, 0x0A, 0x00, 0x62, 0x00}),
     1,
     {u"a", u"", u"b"}},
    {"ansi_high_bytes", B({0x80, 0x81, 0xE9, 0x0D, 0x0A}), 0, {u"\u20AC\u0081\u00E9"}},
    {"only_crlf", B({0x0D, 0x0A}), 0, {u""}},
    {"ff_alone_is_ansi", B({0xFF, 0x61}), 0, {u"\u00FFa"}},
    {"utf8_partial_mark_is_ansi", B({0xEF, 0xBB, 0x61}), 0, {u"\u00EF\u00BBa"}},
    {"empty", "", 0, {}},
    // LF lists: LF ends a line, a CR right before it goes with it.
    {"lf_two", B({0x61, 0x0A, 0x62, 0x0A}), 0, {u"a", u"b"}, true},
    {"lf_crlf_mixed", B({0x61, 0x0D, 0x0A, 0x62, 0x0A, 0x63}), 0, {u"a", u"b", u"c"}, true},
    {"lf_lone_cr_stays", B({0x61, 0x0D, 0x62, 0x0A, 0x0D, 0x63, 0x0A}), 0, {u"a\rb", u"\rc"}, true},
    {"lf_two_crs", B({0x61, 0x0D, 0x0D, 0x0A}), 0, {u"a\r"}, true},
    {"lf_empty_lines", B({0x0A, 0x0D, 0x0A, 0x0A}), 0, {u"", u"", u""}, true},
    {"lf_tail_keeps_its_cr", B({0x61, 0x0A, 0x62, 0x0D}), 0, {u"a", u"b\r"}, true},
    {"lf_utf8",
     B({0xEF, 0xBB, 0xBF, 0x61, 0x0D, 0x0A, 0xC3, 0xA9, 0x0A}),
     4,
     {u"a", u"\u00E9"},
     true},
    {"lf_utf16",
     B({0xFF, 0xFE, 0x61, 0x00, 0x0D, 0x00, 0x0A, 0x00, 0x62, 0x00, 0x0A, 0x00, 0x63, 0x00}),
     1,
     {u"a", u"b", u"c"},
     true},
    {"lf_crlf_file", B({0x61, 0x0D, 0x0A, 0x62, 0x0D, 0x0A}), 0, {u"a", u"b"}, true},
    // Only the code unit U+000A ends a UTF-16 line, never a 0x0A byte of
    // another character (U+0D0A, U+0A0D) nor one at an odd place.
    {"lf_utf16_0a_inside_characters",
     B({0xFF, 0xFE, 0x61, 0x00, 0x0A, 0x0D, 0x62, 0x00, 0x0A, 0x00, 0x63, 0x00, 0x0D, 0x0A, 0x64,
        0x00, 0x0A, 0x00}),
     1,
     {u"a\u0D0Ab", u"c\u0A0Dd"},
     true},
    {"lf_utf16_0a_at_an_odd_place",
     B({0xFF, 0xFE, 0x61, 0x0A, 0x0A, 0x00, 0x00, 0x0A, 0x0A, 0x00}),
     1,
     {u"\u0A61", u"\u0A00"},
     true},
};

// Stretches of ordinary lines are judged 4 KiB at a time past their first
// 64 bytes. An odd line end, for the list it is put into: a CR LF list, or
// an LF list (where a CR LF is odd, and a lone CR is part of a line).
struct OddLineEnd {
    const char* bytes;
    bool lf;
};
inline const OddLineEnd kOddLineEnds[] = {{"\r", false},    {"\r\r\n", false}, {"\n", false},
                                          {"\nq\r", false}, {"\r\n", true},    {"\r", true},
                                          {"\n\r\n", true}};
inline const size_t kGroupSteps[] = {64 + 4096, 64 + 2 * 4096};

// About 12 KiB of lines of 7 to 12 bytes (so line ends fall at every
// offset) with the odd line end put at byte `at`.
inline std::string LinesWithOddEndAt(const OddLineEnd& odd, size_t at) {
    const std::string eol = odd.lf ? "\n" : "\r\n";
    std::string bytes;
    for (int i = 0; bytes.size() < at; ++i)
        bytes += std::string(static_cast<size_t>(5 + i % 6), static_cast<char>('a' + i % 26)) + eol;
    bytes.resize(at - eol.size());
    bytes += eol;
    bytes += odd.bytes;
    for (int i = 0; bytes.size() < 3 * 4096 + 300; ++i)
        bytes += "mnop" + std::to_string(i) + eol;
    return bytes;
}

} // namespace tessily::test
