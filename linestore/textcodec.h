// Text conversions between the 8-bit and 16-bit worlds.
//
// The ANSI code page is Windows-1252, fixed. The five bytes Windows leaves
// unassigned (81 8D 8F 90 9D) map to the C1 controls of the same value, so
// every byte survives a decode/encode round trip unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessily {

// Code unit that an ANSI byte decodes to.
extern const char16_t kAnsiToUnicode[256];

// Byte a code unit encodes to, or '?' when Windows-1252 cannot represent it.
// Surrogates are never representable.
char AnsiFromUnit(char16_t c);

std::u16string DecodeAnsi(std::string_view bytes);

// A valid surrogate pair counts as one character and so becomes one '?'; a
// lone surrogate becomes one '?'.
std::string EncodeAnsi(std::u16string_view text);
// Same, appending to out (lets hot loops reuse one buffer).
void EncodeAnsiAppend(std::u16string_view text, std::string& out);
// Same again; true when at least one character became a '?' it was not.
bool EncodeAnsiAppendLossy(std::u16string_view text, std::string& out);

// Strict UTF-8: each maximal ill-formed subpart becomes one U+FFFD, code
// points above U+FFFF become surrogate pairs.
std::u16string DecodeUtf8(std::string_view bytes);

// length/2 code units read little-endian; an odd trailing byte is ignored.
std::u16string DecodeUtf16Le(std::string_view bytes);

// UTF-8 for output that keeps every character; a lone surrogate becomes
// U+FFFD.
std::string EncodeUtf8(std::u16string_view text);
// Same, appending to out; true when a lone surrogate became U+FFFD.
bool EncodeUtf8AppendLossy(std::u16string_view text, std::string& out);

// How many bytes from the start of `bytes` are well-formed UTF-8 (all of
// them when it is).
size_t Utf8ValidPrefix(std::string_view bytes);

} // namespace tessily
