/*
 * Encodes code points as UTF-8, converts UTF-16 through that encoder, and reads UTF-8 back with
 * full checks. Both UTF-16 conversions share one decoder and differ in what an unpaired surrogate
 * does: it is replaced or it stops the work. The UTF-8 check and the cutting to a byte limit both
 * step through the text with utf8Sequence, so they agree on what a well-formed character is.
 */
#include "foundation/core/Utf8.h"

namespace foundation {

// The lead byte carries the length and the top bits, and each further byte carries six bits:
// U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {

// Decodes until the end or, when `replace` is false, until an unpaired surrogate;
// returns the index where it stopped.
size_t decodeUtf16(std::u16string_view units, std::string& out, bool replace) {
    // An estimate, not a bound: one unit can need three bytes, and the string then grows.
    out.reserve(out.size() + units.size() + units.size() / 2);
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (isHighSurrogate(c) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            // The increment consumes the low surrogate too: D83D DE00 becomes U+1F600 and counts
            // as one character.
            c = combineSurrogates(c, units[++i]);
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            if (!replace) return i;
            c = kReplacementCharacter;
        }
        appendUtf8(out, c);
    }
    return units.size();
}

}  // namespace

std::string utf16ToUtf8(std::u16string_view units) {
    std::string out;
    decodeUtf16(units, out, true);
    return out;
}

bool utf16ToUtf8Strict(std::u16string_view units, std::string& out, size_t& bad) {
    // On success `bad` equals the number of units. Text already in `out` is kept, since the
    // decoder appends.
    bad = decodeUtf16(units, out, false);
    return bad == units.size();
}

size_t utf8Sequence(std::string_view text, size_t at, char32_t& c) {
    if (at >= text.size()) return 0;
    auto b = static_cast<unsigned char>(text[at]);
    // The top bits of the first byte give the length; a continuation byte (10xxxxxx) matches no
    // case and gives 0.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || len > text.size() - at) return 0;
    char32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
        auto t = static_cast<unsigned char>(text[at + k]);
        if ((t & 0xC0) != 0x80) return 0;
        v = v << 6 | (t & 0x3F);
    }
    // The smallest value for each length rules out overlong forms: C0 AF decodes to 0x2F, below
    // 0x80, and is refused. `c` is written only after this test.
    if ((len == 2 && v < 0x80) || (len == 3 && v < 0x800) || (len == 4 && v < 0x10000) ||
        v > 0x10FFFF || isHighSurrogate(v) || isLowSurrogate(v))
        return 0;
    c = v;
    return len;
}

bool isUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        size_t len = utf8Sequence(text, i, c);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8Prefix(std::string_view text, size_t limit) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        size_t len = utf8Sequence(text, i, c);
        std::string_view piece = len ? text.substr(i, len) : std::string_view("?");
        // `out` never exceeds `limit`, so the subtraction cannot wrap. The first piece that does
        // not fit ends the result, even if a later one would: "é€" with limit 3 gives "é".
        if (piece.size() > limit - out.size()) break;
        out += piece;
        i += len ? len : 1;
    }
    return out;
}

}  // namespace foundation
