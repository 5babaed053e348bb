// UTF-8 written and read one character at a time, and text cut to a byte budget.
// Every component that turns code points or UTF-16 into UTF-8, checks UTF-8 or
// cuts it for a fixed-size field calls these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace foundation {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

constexpr bool isHighSurrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
constexpr bool isLowSurrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
// The code point of a high and a low surrogate.
constexpr char32_t combineSurrogates(char32_t high, char32_t low) {
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Appends `c` (at most U+10FFFF) in one to four bytes. Surrogates are written as
// they are: callers that may hold one replace it first.
void appendUtf8(std::string& out, char32_t c);

// The length of the well-formed character at `at` (its value in `c`), or 0 when the
// bytes there are not one: a stray continuation byte, a sequence cut short by a
// foreign byte or by the end of the text, an overlong form, a surrogate, a value
// past U+10FFFF.
size_t utf8Sequence(std::string_view text, size_t at, char32_t& c);

// UTF-16 code units as UTF-8, for text whose every unit must come out as some
// character (a stored credential): a surrogate without its partner becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view units);

// The same for formats that require well-formed UTF-16 (a strings file): a
// surrogate without its partner makes the whole text invalid. False, with `bad` at
// that unit's index and `out` unspecified, when there is one.
bool utf16ToUtf8Strict(std::u16string_view units, std::string& out, size_t& bad);

// True when the whole text is well-formed UTF-8 in that sense.
bool isUtf8(std::string_view text);

// The longest run of whole characters of `text` that fits in `limit` bytes, where
// each byte that does not begin a well-formed character becomes one '?'. The result
// is always well-formed UTF-8, so it suits fixed-size fields read as text (log
// records, status fields, the engine's translation buffer); with `limit` at least
// the text's size it only replaces the bad bytes.
std::string utf8Prefix(std::string_view text, size_t limit);

}  // namespace foundation
