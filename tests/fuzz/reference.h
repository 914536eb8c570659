// Slow, literal versions of the rules the fuzz targets check the real code
// against. They are written from the rules, not from the production code,
// and favour being obviously right over speed: byte-at-a-time scans, 1-based
// positions where the rule counts that way, no tables shared with the code
// under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tessily::ref {

// A fuzz target's verdict: a mismatch is a crash, so libFuzzer keeps the
// input that shows it.
inline void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "mismatch: %s\n", what);
        std::abort();
    }
}

// ---- Windows-1252 -------------------------------------------------------

// Only 0x80-0x9F differ from Latin-1; the five bytes Windows leaves
// unassigned stand for the C1 control of the same value.
inline char16_t AnsiChar(unsigned char b) {
    static const char16_t block80[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 80-87
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 88-8F
        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90-97
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 98-9F
    };
    return b >= 0x80 && b <= 0x9F ? block80[b - 0x80] : static_cast<char16_t>(b);
}

inline std::u16string DecodeAnsi(std::string_view bytes) {
    std::u16string out;
    for (char b : bytes)
        out.push_back(AnsiChar(static_cast<unsigned char>(b)));
    return out;
}

// Searches all 256 bytes for the one that decodes to `c`.
inline char EncodeAnsiChar(char16_t c) {
    for (int b = 0; b < 256; ++b)
        if (AnsiChar(static_cast<unsigned char>(b)) == c)
            return static_cast<char>(b);
    return '?';
}

inline bool IsHigh(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
inline bool IsLow(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// One '?' per character that has no byte; a surrogate pair is one character.
inline std::string EncodeAnsi(std::u16string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (i + 1 < text.size() && IsHigh(text[i]) && IsLow(text[i + 1])) {
            out.push_back('?');
            i += 2;
        } else {
            out.push_back(EncodeAnsiChar(text[i]));
            i += 1;
        }
    }
    return out;
}

// ---- UTF-8 and UTF-16 ---------------------------------------------------

inline void AppendCodePoint(char32_t cp, std::u16string& out) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    }
}

// Sequence length announced by a lead byte's high bits; 0 for a byte that
// never leads. Whether the sequence can be well formed is decided below.
inline int AnnouncedLength(unsigned char b) {
    if ((b & 0x80) == 0x00)
        return 1;
    if ((b & 0xE0) == 0xC0)
        return 2;
    if ((b & 0xF0) == 0xE0)
        return 3;
    if ((b & 0xF8) == 0xF0)
        return 4;
    return 0;
}

// Whether the first m bytes of s (lead byte announcing k) can still be
// completed to a well-formed sequence: every completion spans an interval of
// code points, which must meet the shortest-form range of a k-byte sequence
// outside the surrogates.
inline bool Viable(std::string_view s, int m, int k) {
    auto byte = [&](int i) { return static_cast<unsigned char>(s[static_cast<size_t>(i)]); };
    for (int i = 1; i < m; ++i)
        if ((byte(i) & 0xC0) != 0x80)
            return false;
    char32_t lo = byte(0) & (0x7F >> k);
    for (int i = 1; i < m; ++i)
        lo = (lo << 6) | (byte(i) & 0x3F);
    char32_t hi = lo;
    for (int i = m; i < k; ++i) {
        lo = lo << 6;
        hi = (hi << 6) | 0x3F;
    }
    static const char32_t minOf[5] = {0, 0, 0x80, 0x800, 0x10000};
    static const char32_t maxOf[5] = {0, 0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
    char32_t a = lo > minOf[k] ? lo : minOf[k];
    char32_t b = hi < maxOf[k] ? hi : maxOf[k];
    if (a > b)
        return false;
    return !(a >= 0xD800 && b <= 0xDFFF);
}

// Strict decoding; each maximal ill-formed subpart (the longest viable
// prefix, or one byte) becomes one U+FFFD. `wellFormed` tells whether no
// replacement was needed.
inline std::u16string DecodeUtf8(std::string_view s, bool* wellFormed = nullptr) {
    std::u16string out;
    bool clean = true;
    size_t i = 0;
    while (i < s.size()) {
        int k = AnnouncedLength(static_cast<unsigned char>(s[i]));
        if (k == 1) {
            out.push_back(static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        std::string_view rest = s.substr(i);
        int m = 0;
        while (k > 0 && m < k && static_cast<size_t>(m) < rest.size() && Viable(rest, m + 1, k))
            ++m;
        if (k > 0 && m == k) {
            char32_t cp = static_cast<unsigned char>(rest[0]) & (0x7F >> k);
            for (int j = 1; j < k; ++j)
                cp = (cp << 6) | (static_cast<unsigned char>(rest[static_cast<size_t>(j)]) & 0x3F);
            AppendCodePoint(cp, out);
            i += static_cast<size_t>(k);
        } else {
            out.push_back(0xFFFD);
            clean = false;
            i += m > 0 ? static_cast<size_t>(m) : 1;
        }
    }
    if (wellFormed != nullptr)
        *wellFormed = clean;
    return out;
}

inline std::u16string DecodeUtf16Le(std::string_view s) {
    std::u16string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(s[i]) +
                                            256 * static_cast<unsigned char>(s[i + 1])));
    return out;
}

// ---- Line rules ---------------------------------------------------------

struct Line {
    uint64_t start;
    int64_t length; // negative when the CR lay inside the previous skip
};

struct Lines {
    int encoding = 0;     // 0 ANSI, 1 UTF-16 LE, 4 UTF-8
    bool refused = false; // UTF-32 by its mark: no job reads it
    std::vector<Line> lines;
};

// The index as the line rules define it: a mark picks the encoding and the
// first line's start; every 0x0D, wherever it lies, ends a line, and the
// next line starts 2 (UTF-16: 4) bytes later; an unterminated tail is a line.
inline Lines SplitLines(std::string_view f) {
    Lines r;
    uint64_t first = 0, skip = 2;
    if (f.size() >= 4 && static_cast<unsigned char>(f[0]) == 0xFF &&
        static_cast<unsigned char>(f[1]) == 0xFE && f[2] == 0 && f[3] == 0) {
        r.refused = true;
        return r;
    }
    if (f.size() >= 2 && static_cast<unsigned char>(f[0]) == 0xFF &&
        static_cast<unsigned char>(f[1]) == 0xFE) {
        r.encoding = 1;
        first = 2;
        skip = 4;
    } else if (f.size() >= 3 && static_cast<unsigned char>(f[0]) == 0xEF &&
               static_cast<unsigned char>(f[1]) == 0xBB &&
               static_cast<unsigned char>(f[2]) == 0xBF) {
        r.encoding = 4;
        first = 3;
    }
    uint64_t lineStart = first;
    for (uint64_t pos = first; pos < f.size(); ++pos) {
        if (f[pos] == '\r') {
            r.lines.push_back(
                Line{lineStart, static_cast<int64_t>(pos) - static_cast<int64_t>(lineStart)});
            lineStart = pos + skip;
        }
    }
    if (lineStart < f.size())
        r.lines.push_back(Line{lineStart, static_cast<int64_t>(f.size() - lineStart)});
    return r;
}

inline std::string LineBytes(std::string_view f, const Line& l) {
    if (l.length < 0)
        return std::string();
    return std::string(f.substr(l.start, static_cast<size_t>(l.length)));
}

inline std::u16string LineText(std::string_view f, const Line& l, int encoding) {
    std::string bytes = LineBytes(f, l);
    if (encoding == 1)
        return DecodeUtf16Le(bytes);
    if (encoding == 4)
        return DecodeUtf8(bytes);
    return DecodeAnsi(bytes);
}

// ---- Keys ---------------------------------------------------------------

// h := (h * 2166136261) mod 2^32, then h := h xor c, over the code units.
inline uint32_t Hash(std::u16string_view text) {
    uint64_t h = 0;
    for (char16_t c : text)
        h = ((h * 2166136261ull) % 4294967296ull) ^ c;
    return static_cast<uint32_t>(h);
}

// Positions counted from 1, as the rule states it.
template <class S> S Domain(const S& line) {
    using C = typename S::value_type;
    const size_t n = line.size();
    auto at = [&](size_t pos1) { return line[pos1 - 1]; };
    size_t p = 0;
    for (size_t pos = 1; pos + 1 <= n; ++pos) {
        if (at(pos) == C('/') && at(pos + 1) == C('/')) {
            p = pos;
            break;
        }
    }
    size_t from = p >= 1 ? p + 2 : 1;
    for (size_t q = from; q <= n; ++q)
        if (at(q) == C('/'))
            return line.substr(0, q - 1);
    return line;
}

} // namespace tessily::ref
