// Any bytes through the text conversions: the strict UTF-8 decoder, the
// UTF-16 LE reader and the Windows-1252 tables in both directions, each
// against its slow reference, plus the round trips that must hold.
#include "linestore/textcodec.h"
#include "reference.h"

#include <cstdint>
#include <string>

using namespace tessily;

namespace {

bool HasLoneSurrogate(const std::u16string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (ref::IsHigh(s[i]) && i + 1 < s.size() && ref::IsLow(s[i + 1]))
            ++i;
        else if (ref::IsHigh(s[i]) || ref::IsLow(s[i]))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // UTF-8: the same text as the reference, never a lone surrogate, and
    // well-formed input survives decoding and encoding byte for byte.
    bool wellFormed = false;
    const std::u16string utf8 = DecodeUtf8(bytes);
    ref::Require(utf8 == ref::DecodeUtf8(bytes, &wellFormed), "UTF-8 decoding");
    ref::Require(!HasLoneSurrogate(utf8), "UTF-8 decoding made a lone surrogate");
    const std::string reencoded = EncodeUtf8(utf8);
    if (wellFormed)
        ref::Require(reencoded == bytes, "UTF-8 round trip");
    ref::Require(DecodeUtf8(reencoded) == utf8, "UTF-8 of decoded text decodes to itself");

    // Windows-1252: every byte decodes as the reference says and comes back.
    const std::u16string ansi = DecodeAnsi(bytes);
    ref::Require(ansi == ref::DecodeAnsi(bytes), "Windows-1252 decoding");
    ref::Require(EncodeAnsi(ansi) == bytes, "Windows-1252 round trip");

    // The same bytes read as UTF-16 LE code units, then encoded to
    // Windows-1252: what has a byte gets it, anything else one '?' per
    // character.
    const std::u16string units = DecodeUtf16Le(bytes);
    ref::Require(units == ref::DecodeUtf16Le(bytes), "UTF-16 LE reading");
    const std::string narrowed = EncodeAnsi(units);
    ref::Require(narrowed == ref::EncodeAnsi(units), "Windows-1252 encoding");
    std::string appended = "prefix";
    EncodeAnsiAppend(units, appended);
    ref::Require(appended == "prefix" + narrowed, "appending encoder");
    for (char16_t c : units) {
        char b = AnsiFromUnit(c);
        ref::Require(b == ref::EncodeAnsiChar(c), "single character encoding");
        if (b != '?')
            ref::Require(kAnsiToUnicode[static_cast<unsigned char>(b)] == c, "table round trip");
    }
    ref::Require(EncodeUtf8(units) == EncodeUtf8(DecodeUtf8(EncodeUtf8(units))),
                 "UTF-8 of any 16-bit text is stable");
    return 0;
}
