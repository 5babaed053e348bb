/*
 * Feeds small string tables to the parser and checks the UTF-8 values or the error text that come
 * back. Most sources are literals in memory, handed to parseStrings directly or through utf16(),
 * which re-encodes them with a byte-order mark; the last test goes through files in a temporary
 * directory. valueOf() turns a result into one string, so a parse error or an absent key shows up
 * as a readable mismatch.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/resources/StringsTable.h"
#include "foundation/resources/TempDir.h"

namespace foundation {
namespace {

using testing_resources::TempDir;

// The bytes of `text` in UTF-16 with a byte-order mark.
std::string utf16(std::u16string_view text, bool bigEndian) {
    // The mark is U+FEFF in the byte order of the text that follows.
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    // Works on code units, so a surrogate pair comes out as two units in order. U+20AC gives 20 AC
    // in big-endian order and AC 20 in little-endian order.
    for (char16_t u : text) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

std::string valueOf(const std::string& source, const std::string& key) {
    Result<StringTable> t = parseStrings(source);
    // The angle brackets keep an error or a missing key apart from the values the cases expect.
    if (!t) return "<error: " + t.error() + ">";
    auto it = t.value().find(key);
    return it == t.value().end() ? "<missing>" : it->second;
}

TEST(StringsTable, EntriesEscapesAndComments) {
    struct Case {
        const char* source;
        const char* key;
        // A std::string and not a C string, because the value of "nul" has a zero byte in its
        // middle. That case also shows that an escape takes at most four hex digits: in \U0000b
        // the b is an ordinary letter. Fewer digits are enough, so \U41 is A. Two escaped
        // surrogates join, D83D and DE00 giving U+1F600, while a lone one becomes U+FFFD.
        std::string value;
    } cases[] = {
        {R"("Blocked" = "Gesperrt";)", "Blocked", "Gesperrt"},
        {R"("q" = "say \"hi\" \\ there";)", "q", R"(say "hi" \ there)"},
        {R"("c" = "a\nb\tc\rd";)", "c", "a\nb\tc\rd"},
        {R"("u" = "\U00e9\u20AC\U41";)", "u",
         "\xC3\xA9\xE2\x82\xAC"
         "A"},
        {R"("pair" = "\UD83D\UDE00";)", "pair", "\xF0\x9F\x98\x80"},
        {R"("lone" = "\UD83Dx";)", "lone",
         "\xEF\xBF\xBD"
         "x"},
        {R"("other" = "\q\'";)", "other", "q'"},
        {"/* \"a\" = \"no\"; */ \"a\" = /* mid */ \"yes\"; // \"a\" = \"no\";\n", "a", "yes"},
        {"// only a comment at the end", "x", "<missing>"},
        {"key.name = value-1;", "key.name", "value-1"},
        {R"("same";)", "same", "same"},
        {"\"k\" = \"first\";\n\"k\" = \"last\";", "k", "last"},
        {"\xEF\xBB\xBF\"bom\" = \"skipped\";", "bom", "skipped"},
        {"\"multi\" = \"line one\nline two\";", "multi", "line one\nline two"},
        {R"("nul" = "a\U0000b";)", "nul", std::string("a\0b", 3)},
        {"", "x", "<missing>"},
    };
    for (const Case& c : cases) EXPECT_EQ(valueOf(c.source, c.key), c.value) << c.source;
}

TEST(StringsTable, Utf16FilesInBothByteOrders) {
    // U+00FC, U+20AC and U+1F600 (a surrogate pair) in both the file's own encoding
    // and an escape.
    std::u16string text =
        u"/* \u00FC */\n\"Titel\" = \"Gr\u00FC\u00DFe \u20AC \U0001F600\";\n\"e\" = \"\\U00fc\";";
    for (bool bigEndian : {false, true}) {
        Result<StringTable> t = parseStrings(utf16(text, bigEndian));
        ASSERT_TRUE(t.ok()) << t.error();
        EXPECT_EQ(t.value().at("Titel"),
                  "Gr\xC3\xBC\xC3\x9F"
                  "e \xE2\x82\xAC \xF0\x9F\x98\x80");
        // The escape is spelled in plain characters inside the UTF-16 text, so it is decoded after
        // the file's encoding.
        EXPECT_EQ(t.value().at("e"), "\xC3\xBC");
    }
}

TEST(StringsTable, MalformedTablesAreErrorsWithTheLine) {
    struct Case {
        // Holds its length, since UTF-16 text is full of zero bytes that would end a C string
        // early.
        std::string source;
        const char* error;
    } cases[] = {
        {"\"a\" = \"b\"", "line 1: expected ';'"},
        {"\"a\" = \"b\";\n\"c\" = \"unterminated;\n", "line 2: unterminated string"},
        {"\"a\" = \"b\";\n\n/* never closed", "line 3: unterminated comment"},
        {"\"a\" \"b\";", "line 1: expected '=' or ';'"},
        {"\"a\" = ;", "line 1: expected a string"},
        {"\"a\" =", "unexpected end"},
        {"\"a\" = \"\\U\";", "line 1: \\U without hex digits"},
        {"\"a\" = \"ends in a backslash\\", "unterminated string"},
        {"{ \"a\" = \"b\"; }", "line 1: expected a string"},
        {utf16(u"\"a\" = \"b\";", false) + "x", "odd number of bytes"},
        {utf16(u"\"a\" = \"\xD83D\";", true), "unpaired surrogate"},
    };
    for (const Case& c : cases) {
        Result<StringTable> t = parseStrings(c.source);
        ASSERT_FALSE(t.ok()) << c.source;
        EXPECT_NE(t.error().find(c.error), std::string::npos) << c.source << " -> " << t.error();
    }
}

TEST(StringsTable, FilesAreReadWithABoundAndErrorsNameThem) {
    TempDir dir;
    std::string good = dir.write("good.strings", "\"k\" = \"v\";");
    Result<StringTable> t = readStringsFile(good);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t.value().at("k"), "v");

    std::string bad = dir.write("bad.strings", "\"k\" = \"v\"");
    t = readStringsFile(bad);
    ASSERT_FALSE(t.ok());
    // The full message is compared here: the path comes first, then the parser's own line and
    // reason.
    EXPECT_EQ(t.error(), bad + ": line 1: expected ';' after the value of \"k\"");

    // One byte past the bound, the smallest size that must be refused.
    std::string big = dir.write("big.strings", std::string(kMaxStringsFileBytes + 1, ' '));
    t = readStringsFile(big);
    ASSERT_FALSE(t.ok());
    EXPECT_NE(t.error().find("larger than"), std::string::npos) << t.error();

    EXPECT_FALSE(readStringsFile(dir / "missing.strings").ok());
}

}  // namespace
}  // namespace foundation
