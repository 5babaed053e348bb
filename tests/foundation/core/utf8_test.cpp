#include "foundation/core/Utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace foundation;

// Every scalar value comes back from its own bytes, in as many bytes as its range
// takes; surrogates are no characters.
TEST(Utf8, EveryScalarValueRoundTrips) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (isHighSurrogate(c) || isLowSurrogate(c)) continue;
        std::string bytes;
        appendUtf8(bytes, c);
        size_t expected = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        char32_t back = 0;
        ASSERT_EQ(utf8Sequence(bytes, 0, back), expected) << static_cast<uint32_t>(c);
        ASSERT_EQ(back, c);
    }
    EXPECT_EQ(combineSurrogates(0xD83D, 0xDE00), U'\U0001F600');
}

TEST(Utf8, MalformedSequencesAreNoCharacters) {
    const char* cases[] = {
        "\x80",              // a stray continuation byte
        "\xC3",              // cut short by the end
        "\xC3(",             // cut short by a foreign byte
        "\xC0\xAF",          // overlong '/'
        "\xE0\x80\xAF",      // overlong in three bytes
        "\xF0\x80\x80\xAF",  // overlong in four bytes
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xF8\x88\x80\x80\x80",
        "\xFF",
    };
    for (const char* text : cases) {
        char32_t c = 0;
        EXPECT_EQ(utf8Sequence(text, 0, c), 0u) << text;
        EXPECT_FALSE(isUtf8(text)) << text;
    }
    char32_t c = 0;
    EXPECT_EQ(utf8Sequence("a", 1, c), 0u);  // past the end
    EXPECT_TRUE(isUtf8("plain \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"));
    EXPECT_TRUE(isUtf8(""));
}

TEST(Utf8, PrefixKeepsWholeCharactersAndReplacesBadBytes) {
    struct Case {
        std::string text;
        size_t limit;
        std::string expected;
    } cases[] = {
        {"abc", 10, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // the second euro would cross
        {"\xE2\x82\xAC\xE2\x82\xAC", 6, "\xE2\x82\xAC\xE2\x82\xAC"},
        {"a\xC3\xA9", 2, "a"},
        {"bad \xFF byte", 100, "bad ? byte"},
        {"a\x80\x80\x80", 3, "a??"},  // each stray byte is one '?'
        {"\xE2\x82(", 10,
         "?"
         "?("},                        // a cut-short sequence, byte by byte
        {"\xF0\x9F\x98\x80x", 3, ""},  // no room for the first character
        {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        std::string got = utf8Prefix(c.text, c.limit);
        EXPECT_EQ(got, c.expected) << c.text << " / " << c.limit;
        EXPECT_LE(got.size(), c.limit);
        EXPECT_TRUE(isUtf8(got));
    }
}
