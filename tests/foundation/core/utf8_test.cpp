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

// Pairs combine into one character; a surrogate without its partner becomes U+FFFD
// under the lenient rule and stops the strict one at its index.
TEST(Utf8, Utf16UnpairedSurrogateRules) {
    const std::string kReplaced = "\xEF\xBF\xBD";
    struct Case {
        std::u16string units;
        std::string lenient;
        size_t strictBad;  // npos: the strict rule accepts it
    } cases[] = {
        {u"", "", std::string::npos},
        {u"a\u00e4\u20ac", "a\xC3\xA4\xE2\x82\xAC", std::string::npos},
        {u"\U0001F600x", "\xF0\x9F\x98\x80x", std::string::npos},
        {std::u16string(u"a\xD83D", 2), "a" + kReplaced, 1},             // high at the end
        {std::u16string(u"\xD83Dx", 2), kReplaced + "x", 0},             // high before a non-low
        {std::u16string(u"x\xDE00y", 3), "x" + kReplaced + "y", 1},      // a lone low
        {std::u16string(u"\xDE00\xD83D", 2), kReplaced + kReplaced, 0},  // reversed pair
        {std::u16string(u"\xD83D\xD83D\xDE00", 3), kReplaced + "\xF0\x9F\x98\x80", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf16ToUtf8(c.units), c.lenient);
        EXPECT_TRUE(isUtf8(utf16ToUtf8(c.units)));
        std::string strict;
        size_t bad = 12345;
        bool ok = utf16ToUtf8Strict(c.units, strict, bad);
        if (c.strictBad == std::string::npos) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(strict, c.lenient);
            EXPECT_EQ(bad, c.units.size());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(bad, c.strictBad);
        }
    }
}
