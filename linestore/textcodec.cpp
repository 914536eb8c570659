/*
 * Converts text between bytes and UTF-16 code units, for a Windows-1252 style code page, UTF-8 and
 * little-endian UTF-16. The conversions have no failure result: what cannot be expressed becomes
 * '?' in the code page and U+FFFD in UTF-8, and the Lossy encoders also report that this happened.
 * Utf8ValidPrefix judges instead of converting, by the same byte ranges as DecodeUtf8. One table
 * serves the code page in both directions. No state is kept between calls, so a character split
 * over two calls is not joined.
 */
#include "linestore/textcodec.h"

#include <array>
#include <cstring>

namespace tessily {

// Indexed by the byte value. No code unit appears twice, which lets AnsiFromUnit search the table
// backwards and makes each byte survive decoding and encoding unchanged.
const char16_t kAnsiToUnicode[256] = {
    0x0000,
    0x0001,
    0x0002,
    0x0003,
    0x0004,
    0x0005,
    0x0006,
    0x0007,
    0x0008,
    0x0009,
    0x000A,
    0x000B,
    0x000C,
    0x000D,
    0x000E,
    0x000F,
    0x0010,
    0x0011,
    0x0012,
    0x0013,
    0x0014,
    0x0015,
    0x0016,
    0x0017,
    0x0018,
    0x0019,
    0x001A,
    0x001B,
    0x001C,
    0x001D,
    0x001E,
    0x001F,
    0x0020,
    0x0021,
    0x0022,
    0x0023,
    0x0024,
    0x0025,
    0x0026,
    0x0027,
    0x0028,
    0x0029,
    0x002A,
    0x002B,
    0x002C,
    0x002D,
    0x002E,
    0x002F,
    0x0030,
    0x0031,
    0x0032,
    0x0033,
    0x0034,
    0x0035,
    0x0036,
    0x0037,
    0x0038,
    0x0039,
    0x003A,
    0x003B,
    0x003C,
    0x003D,
    0x003E,
    0x003F,
    0x0040,
    0x0041,
    0x0042,
    0x0043,
    0x0044,
    0x0045,
    0x0046,
    0x0047,
    0x0048,
    0x0049,
    0x004A,
    0x004B,
    0x004C,
    0x004D,
    0x004E,
    0x004F,
    0x0050,
    0x0051,
    0x0052,
    0x0053,
    0x0054,
    0x0055,
    0x0056,
    0x0057,
    0x0058,
    0x0059,
    0x005A,
    0x005B,
    0x005C,
    0x005D,
    0x005E,
    0x005F,
    0x0060,
    0x0061,
    0x0062,
    0x0063,
    0x0064,
    0x0065,
    0x0066,
    0x0067,
    0x0068,
    0x0069,
    0x006A,
    0x006B,
    0x006C,
    0x006D,
    0x006E,
    0x006F,
    0x0070,
    0x0071,
    0x0072,
    0x0073,
    0x0074,
    0x0075,
    0x0076,
    0x0077,
    0x0078,
    0x0079,
    0x007A,
    0x007B,
    0x007C,
    0x007D,
    0x007E,
    0x007F,
    // 0x80 - 0x9F: the Windows-1252 block, unassigned bytes kept as C1 controls
    0x20AC,
    0x0081,
    0x201A,
    0x0192,
    0x201E,
    0x2026,
    0x2020,
    0x2021,
    0x02C6,
    0x2030,
    0x0160,
    0x2039,
    0x0152,
    0x008D,
    0x017D,
    0x008F,
    0x0090,
    0x2018,
    0x2019,
    0x201C,
    0x201D,
    0x2022,
    0x2013,
    0x2014,
    0x02DC,
    0x2122,
    0x0161,
    0x203A,
    0x0153,
    0x009D,
    0x017E,
    0x0178,
    // 0xA0 - 0xFF: identical to Latin-1
    0x00A0,
    0x00A1,
    0x00A2,
    0x00A3,
    0x00A4,
    0x00A5,
    0x00A6,
    0x00A7,
    0x00A8,
    0x00A9,
    0x00AA,
    0x00AB,
    0x00AC,
    0x00AD,
    0x00AE,
    0x00AF,
    0x00B0,
    0x00B1,
    0x00B2,
    0x00B3,
    0x00B4,
    0x00B5,
    0x00B6,
    0x00B7,
    0x00B8,
    0x00B9,
    0x00BA,
    0x00BB,
    0x00BC,
    0x00BD,
    0x00BE,
    0x00BF,
    0x00C0,
    0x00C1,
    0x00C2,
    0x00C3,
    0x00C4,
    0x00C5,
    0x00C6,
    0x00C7,
    0x00C8,
    0x00C9,
    0x00CA,
    0x00CB,
    0x00CC,
    0x00CD,
    0x00CE,
    0x00CF,
    0x00D0,
    0x00D1,
    0x00D2,
    0x00D3,
    0x00D4,
    0x00D5,
    0x00D6,
    0x00D7,
    0x00D8,
    0x00D9,
    0x00DA,
    0x00DB,
    0x00DC,
    0x00DD,
    0x00DE,
    0x00DF,
    0x00E0,
    0x00E1,
    0x00E2,
    0x00E3,
    0x00E4,
    0x00E5,
    0x00E6,
    0x00E7,
    0x00E8,
    0x00E9,
    0x00EA,
    0x00EB,
    0x00EC,
    0x00ED,
    0x00EE,
    0x00EF,
    0x00F0,
    0x00F1,
    0x00F2,
    0x00F3,
    0x00F4,
    0x00F5,
    0x00F6,
    0x00F7,
    0x00F8,
    0x00F9,
    0x00FA,
    0x00FB,
    0x00FC,
    0x00FD,
    0x00FE,
    0x00FF,
};

char AnsiFromUnit(char16_t c) {
    // Below 0x80 and from 0xA0 to 0xFF the code page is the identity; only
    // the 0x80-0x9F block needs the reverse of the table.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<char>(c);
    // U+20AC is found at index 0x80 and returned as that byte. An unassigned byte such as 0x81
    // stands for itself in the table, so U+0081 is found too, whereas U+0080 is not there and
    // falls through to '?'.
    for (int b = 0x80; b < 0xA0; ++b)
        if (kAnsiToUnicode[b] == c)
            return static_cast<char>(b);
    return '?';
}

std::u16string DecodeAnsi(std::string_view bytes) {
    std::u16string out(bytes.size(), u'\0');
    // The cast to unsigned char matters: where char is signed, a byte from 0x80 up would otherwise
    // give a negative value and index outside the table.
    for (size_t i = 0; i < bytes.size(); ++i)
        out[i] = kAnsiToUnicode[static_cast<unsigned char>(bytes[i])];
    return out;
}

bool EncodeAnsiAppendLossy(std::u16string_view text, std::string& out) {
    out.reserve(out.size() + text.size());
    bool lossy = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        // A surrogate pair is one character, so it gives one '?' and both units are consumed. The
        // bound on i + 1 comes first, so a high surrogate at the very end is not paired; it goes
        // through AnsiFromUnit and becomes '?' as well.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            out.push_back('?');
            lossy = true;
            ++i;
            continue;
        }
        const char b = AnsiFromUnit(c);
        // A '?' that was already in the text is no loss; only one that stands in for another unit
        // counts.
        lossy |= b == '?' && c != u'?';
        out.push_back(b);
    }
    return lossy;
}

void EncodeAnsiAppend(std::u16string_view text, std::string& out) {
    EncodeAnsiAppendLossy(text, out);
}

std::string EncodeAnsi(std::u16string_view text) {
    std::string out;
    EncodeAnsiAppend(text, out);
    return out;
}

// Each pass consumes one well-formed sequence, or one ill-formed stretch that yields a single
// U+FFFD, and moves at least one byte on, so the loop ends on any input.
std::u16string DecodeUtf8(std::string_view s) {
    std::u16string out;
    // One unit per byte is enough: even a four-byte sequence yields only two units.
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // Table 3-7 of the Unicode standard: the lead byte fixes the count of
        // continuation bytes and the allowed range of the first one.
        int need;
        // These narrowed bounds apply to the first continuation byte alone. They shut out overlong
        // forms after E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0)
                lo = 0xA0;
            else if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0)
                lo = 0x90;
            else if (b == 0xF4)
                hi = 0x8F;
        } else {
            // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so each is
            // replaced by itself.
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // j ends on the first byte not accepted. For E2 82 41 it stops at 41, so the output is
        // U+FFFD and then 'A'; a sequence cut off by the end of the input gives one U+FFFD for
        // what there is of it.
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n) {
                ok = false;
                break;
            }
            unsigned char c = p[j];
            unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (c < l || c > h) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok) {
            // The maximal subpart ends before the offending byte, which is
            // examined again as a possible lead byte.
            out.push_back(0xFFFD);
            i = j;
            continue;
        }
        // Beyond the 16-bit range the value is split into a surrogate pair: U+1F600 leaves 0xF600,
        // whose upper ten bits give D83D and lower ten DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i = j;
    }
    return out;
}

std::u16string DecodeUtf16Le(std::string_view bytes) {
    // Halving the size drops an odd last byte. Units are taken as they stand, so unpaired
    // surrogates pass through.
    std::u16string out(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

std::string EncodeUtf8(std::u16string_view text) {
    std::string out;
    EncodeUtf8AppendLossy(text, out);
    return out;
}

// Returns the offset of the first sequence that is not well-formed, or the full size when there is
// none; a sequence cut short by the end counts as ill-formed, so "A" followed by E2 82 gives 1.
size_t Utf8ValidPrefix(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        // Lists are mostly ASCII: eight bytes at a time while they are.
        while (i + 8 <= n) {
            uint64_t w;
            // memcpy reads the eight bytes without requiring s + i to be aligned. The mask tests
            // the top bit of each byte, so byte order plays no part.
            std::memcpy(&w, s + i, 8);
            if ((w & 0x8080808080808080ull) != 0)
                break;
            i += 8;
        }
        if (i >= n)
            break;
        const unsigned c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF; // the second byte's range
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c == 0xE0)
            len = 3, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
            len = 3;
        else if (c == 0xED)
            len = 3, hi = 0x9F; // no surrogates
        else if (c == 0xF0)
            len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3)
            len = 4;
        else if (c == 0xF4)
            len = 4, hi = 0x8F;
        else
            return i;
        // The length test has to come first, as it keeps this read and those of the loop below
        // inside the buffer.
        if (i + len > n || s[i + 1] < lo || s[i + 1] > hi)
            return i;
        for (size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80)
                return i;
        i += len;
    }
    return n;
}

bool EncodeUtf8AppendLossy(std::u16string_view text, std::string& out) {
    bool lossy = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F
            // 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form, so U+FFFD is written as EF BF BD
            // and the result turns lossy. A U+FFFD already in the text does not count.
            c = 0xFFFD;
            lossy = true;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return lossy;
}

} // namespace tessily
