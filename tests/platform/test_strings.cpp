/*
 * Runs the character, hex and string helpers of platform/Strings.h over small inputs, mostly as
 * tables in which a row holds the arguments and the status, sizes and text expected back. Buffers
 * and out-parameters often start with a marker value, so a test can tell a stored zero from a
 * variable left untouched. Size arguments differ in meaning between the helpers: some count the
 * terminator and others do not. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/Strings.h"

namespace {

// The duplicating functions tested below return memory that is given back with free, so the
// default delete of unique_ptr would not match the allocation.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using HeapText = std::unique_ptr<TCHAR, FreeDeleter>;

// One call of SetStringAndLength. The size is passed even when withBuffer is false, needed is
// compared only when withNeeded is set, and a null buffer skips the check of the contents.
struct StringOutCase {
    const char* name;
    U32 size;
    bool withBuffer;
    bool withNeeded;
    const char* text;
    HRESULT result;
    U32 needed;
    const char* buffer;  // expected buffer contents
};

TEST(SetStringAndLength, BufferSizes) {
    // The needed size counts the terminator, so "abcde" needs 5 + 1 = 6. With 5 bytes the call
    // fails but still reports 6 and leaves an empty string instead of a cut one. Null text counts
    // as empty and needs 1.
    const StringOutCase cases[] = {
        {"exact fit", 6, true, true, "abcde", ZELMOR_S_OK, 6, "abcde"},
        {"one byte short", 5, true, true, "abcde", ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL, 6, ""},
        {"size query", 0, false, true, "abcde", ZELMOR_S_OK, 6, nullptr},
        {"null text", 4, true, true, nullptr, ZELMOR_S_OK, 1, ""},
        {"empty text in one byte", 1, true, true, "", ZELMOR_S_OK, 1, ""},
        {"zero-size buffer", 0, true, true, "a", ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL, 2, "X"},
        {"buffer without needed", 8, true, false, "abc", ZELMOR_S_OK, 0, "abc"},
        {"neither", 8, false, false, "abc", ZELMOR_E_INVALIDARG, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char buf[16];
        memset(buf, 'X', sizeof buf);
        buf[15] = 0;
        // No row expects 777, so a call that forgets to store the size is noticed.
        U32 needed = 777;
        HRESULT r = SetStringAndLength(c.size, c.withBuffer ? buf : nullptr,
                                       c.withNeeded ? &needed : nullptr, c.text);
        EXPECT_EQ(r, c.result);
        if (c.withNeeded) {
            EXPECT_EQ(needed, c.needed);
        }
        if (c.buffer) {
            // The length scan stops at the size given to the call. For size 0 it looks at one
            // byte, which must still be the 'X' of the fill: a zero-size buffer gets no terminator
            // either.
            EXPECT_EQ(std::string(buf, strnlen(buf, c.size ? c.size : 1)), c.buffer);
        }
    }
}

// The usual two-step use: a first call without a buffer learns the size, and a second call fills a
// buffer of that size.
TEST(SetStringAndLength, QueryThenFetch) {
    U32 needed = 0;
    ASSERT_EQ(SetStringAndLength(0, nullptr, &needed, "quarantine"), ZELMOR_S_OK);
    // "quarantine" has 10 letters, so needed is 11 and the string has room for the terminator that
    // the second call writes.
    std::string buf(needed, 'X');
    EXPECT_EQ(SetStringAndLength(needed, buf.data(), &needed, "quarantine"), ZELMOR_S_OK);
    EXPECT_STREQ(buf.c_str(), "quarantine");
}

// The expected bytes are a std::string because a result may contain zero bytes. Such a row must
// give the length explicitly, or the literal would end at its first zero.
struct HexInCase {
    const char* name;
    const char* text;
    U32 maxBytes;
    HRESULT result;
    U32 count;
    std::string bytes;
};

TEST(BytestreamToU08, Table) {
    // Blanks are skipped wherever they stand, and the digits are then taken in pairs. With a limit
    // of 4, eight digits make 4 bytes and pass, while ten make 5 and exceed it. A limit of 0 is a
    // bad argument, not an exceeded limit.
    const HexInCase cases[] = {
        {"blank inside and between pairs", "0A 1b", 16, ZELMOR_S_OK, 2, "\x0A\x1B"},
        {"blank between a pair's digits", "0 A1B", 16, ZELMOR_S_OK, 2, "\x0A\x1B"},
        {"odd digit count", "0A1", 16, ZELMOR_E_INVALIDARG, 0, ""},
        {"bad digit", "0z", 16, ZELMOR_E_INVALIDARG, 0, ""},
        {"only blanks", "   ", 16, ZELMOR_S_OK, 0, ""},
        {"exactly at the limit", "00112233", 4, ZELMOR_S_OK, 4, std::string("\x00\x11\x22\x33", 4)},
        {"one above the limit", "0011223344", 4, ZELMOR_TESK_ERROR_SIZE_LIMIT, 0, ""},
        {"max_bytes 0", "00", 0, ZELMOR_E_INVALIDARG, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        U8 buf[16] = {};
        // The failing rows expect 0, so a refused call has to clear the count instead of leaving
        // the 99.
        U32 count = 99;
        EXPECT_EQ(BytestreamToU08(c.text, c.maxBytes, buf, sizeof buf, &count), c.result);
        EXPECT_EQ(count, c.count);
        if (c.result == ZELMOR_S_OK) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), count), c.bytes);
        }
    }
}

TEST(BytestreamToU08, SizeLimitWritesNothing) {
    // 66 digits make 33 bytes, one more than the limit of 32, although the 40-byte buffer could
    // hold them. The limit decides here, not the space.
    std::string text(66, 'f');
    U8 buf[40];
    // Decoding would store 0xFF, so a first byte still at 0x55 shows that the length was checked
    // before any byte was written there.
    memset(buf, 0x55, sizeof buf);
    U32 count = 5;
    EXPECT_EQ(BytestreamToU08(text.c_str(), 32, buf, sizeof buf, &count),
              ZELMOR_TESK_ERROR_SIZE_LIMIT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(buf[0], 0x55);
}

TEST(BytestreamToU08, CountOnlyAndSmallBuffer) {
    U32 count = 0;
    // A null buffer of size 0 asks for the count alone; six digits give 3.
    EXPECT_EQ(BytestreamToU08("a1b2c3", 16, nullptr, 0, &count), ZELMOR_S_OK);
    EXPECT_EQ(count, 3u);
    U8 buf[2] = {0x55, 0x55};
    EXPECT_EQ(BytestreamToU08("a1b2c3", 16, buf, sizeof buf, &count),
              ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL);
    // Three bytes do not fit in two, and the first one must not be stored as a partial result.
    EXPECT_EQ(buf[0], 0x55);
    // A call with neither buffer nor count has nowhere to put a result and is refused. Null text
    // is refused too, unlike in SetStringAndLength, where it counts as empty.
    EXPECT_EQ(BytestreamToU08("a1", 16, nullptr, 0, nullptr), ZELMOR_E_INVALIDARG);
    EXPECT_EQ(BytestreamToU08(nullptr, 16, buf, 2, &count), ZELMOR_E_INVALIDARG);
}

TEST(BytestreamFromU08, Table) {
    const U8 bytes[] = {0xAB, 0x01};
    char buf[8];
    U32 needed = 0;
    // Two bytes become four lower-case digits and a terminator, hence a needed size of 5.
    EXPECT_EQ(BytestreamFromU08(bytes, 2, sizeof buf, buf, &needed), ZELMOR_S_OK);
    EXPECT_STREQ(buf, "ab01");
    EXPECT_EQ(needed, 5u);

    // Too small: the needed size is not reported, so callers ask with a null buffer.
    needed = 9;
    // Four characters would hold the digits but not the terminator. The 9 stored before shows that
    // needed is reset to 0.
    EXPECT_EQ(BytestreamFromU08(bytes, 2, 4, buf, &needed), ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(BytestreamFromU08(bytes, 2, 0, nullptr, &needed), ZELMOR_S_OK);
    EXPECT_EQ(needed, 5u);

    EXPECT_EQ(BytestreamFromU08(nullptr, 2, 8, buf, &needed), ZELMOR_E_INVALIDARG);
    EXPECT_EQ(BytestreamFromU08(bytes, 2, 8, nullptr, nullptr), ZELMOR_E_INVALIDARG);

    // Round trip through both conversions.
    U8 back[2] = {};
    U32 count = 0;
    BytestreamFromU08(bytes, 2, sizeof buf, buf, &needed);
    // Both the limit and the buffer are exactly 2 bytes, so the round trip also covers the largest
    // input that still fits.
    EXPECT_EQ(BytestreamToU08(buf, 2, back, 2, &count), ZELMOR_S_OK);
    EXPECT_EQ(memcmp(back, bytes, 2), 0);
}

// A text that is not accepted leaves the output variable as it was, so a caller has to set a
// default first. Empty text is accepted and stores 0; a trailing blank or a ninth digit is not.
TEST(U32fromHex, Table) {
    struct Case {
        const char* text;
        bool written;
        U32 value;
    } cases[] = {
        {"1F", true, 31},  {"1f", true, 31},
        {"", true, 0},     {"FFFFFFFF", true, 0xFFFFFFFFu},
        {"1F ", false, 0}, {"123456789", false, 0},
        {"x1", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        U32 out = 0xDEAD;
        U32fromHex(c.text, &out);
        EXPECT_EQ(out, c.written ? c.value : 0xDEADu);
    }
    // Nothing is returned to compare; the call just has to come back without touching either
    // pointer.
    U32fromHex(nullptr, nullptr);
}

TEST(Characters, CaseAndClasses) {
    EXPECT_EQ(ZELMOR_toupper('a'), 'A');
    // '{' directly follows 'z' in ASCII, so this catches an upper bound that is one too high.
    EXPECT_EQ(ZELMOR_toupper('{'), '{');
    EXPECT_EQ(ZELMOR_tolower('Z'), 'z');
    EXPECT_EQ(ZELMOR_tolower(static_cast<TCHAR>(0xC3)), static_cast<TCHAR>(0xC3));
    TCHAR out = 'x';
    EXPECT_EQ(zelmorMakeUcaseChar(nullptr, &out), &out);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(zelmorMakeUcaseChar("q", nullptr), nullptr);
    // Null equals null and sorts before a character. The whole-string comparisons further down
    // treat null differently.
    EXPECT_EQ(zelmorUcaseCmpChar(nullptr, nullptr), 0);
    EXPECT_EQ(zelmorUcaseCmpChar(nullptr, "a"), -1);
    EXPECT_EQ(zelmorUcaseCmpChar("a", nullptr), 1);
    // A byte above 0x7F is negative as a signed char and sorts before ASCII.
    const TCHAR high = static_cast<TCHAR>(0xC3);
    EXPECT_LT(zelmorUcaseCmpChar(&high, "a"), 0);
    EXPECT_TRUE(zelmorIsWhiteSpace("\t"));
    EXPECT_FALSE(zelmorIsWhiteSpace(""));
    EXPECT_TRUE(zelmorIsCRorLF("\r"));
    EXPECT_TRUE(zelmorIsQuote("\""));
    EXPECT_TRUE(zelmorIsEscape("\\"));
    // Room for one character and its terminator: "qr" gives "q", and null gives an empty string.
    TCHAR two[2] = {'x', 'x'};
    EXPECT_STREQ(makeTCHARtstring(nullptr, two), "");
    EXPECT_STREQ(makeTCHARtstring("qr", two), "q");
}

TEST(Characters, GetTCHARStopsAtEndOfStream) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("ab", f);
    // Switching a stream from writing to reading needs a repositioning call in between, and the
    // reads have to start at the first byte.
    rewind(f);
    TCHAR c = 0;
    EXPECT_EQ(getTCHAR(&c, f), 1);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(getTCHAR(&c, f), 1);
    EXPECT_EQ(getTCHAR(&c, f), -1);
    EXPECT_EQ(getTCHAR(&c, f), -1);  // already at its end before the read
    fclose(f);
}

// Only the sign of a result is compared, since its size is not part of what is tested. A single
// null gives a positive result on either side, so swapping the arguments does not flip the sign
// and null cannot take part in a sort order.
TEST(Strings, Comparisons) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"abc", "ABD", -1}, {"abc", "ABC", 0},   {"ab", "abc", -1},
        {"abd", "ABC", 1},  {"abc", nullptr, 1}, {nullptr, "abc", 1},
    };
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "null") + " vs " + (c.b ? c.b : "null"));
        EXPECT_EQ(sign(stringCaseCmp(c.a, c.b)), c.sign);
        EXPECT_EQ(sign(stringUCmp(c.a, c.b)), c.sign);
        EXPECT_EQ(sign(TESKstringUCmp(c.a, c.b)), c.sign);
    }
    // The first three characters match without regard to case; with a count of 4 the X against y
    // decides.
    EXPECT_EQ(stringNCaseCmp("abcX", "ABCy", 3), 0);
    EXPECT_LT(stringNCaseCmp("abcX", "ABCy", 4), 0);
    EXPECT_LT(stringNCaseCmp("ab", "abc", 3), 0);
    EXPECT_EQ(stringNCaseCmp("a", "b", 0), 0);
    EXPECT_EQ(stringNCaseCmp(nullptr, nullptr, 3), 0);
    EXPECT_EQ(stringNCaseCmp("a", nullptr, 3), 1);
}

TEST(Strings, FindLast) {
    const char* s = "a.b.c";
    EXPECT_EQ(stringFindLast(s, "."), s + 3);
    const char* run = "aaaaa";  // occurrences do not overlap: at 0 and at 2
    // The search goes on after the end of a match: 0, then 2, then a single letter is left at 4.
    // An overlapping search would have returned 3.
    EXPECT_EQ(stringFindLast(run, "aa"), run + 2);
    EXPECT_EQ(stringFindLast(s, "x"), nullptr);
    EXPECT_EQ(stringFindLast(s, ""), nullptr);
    EXPECT_EQ(stringFindLast(nullptr, "."), nullptr);
    const char* path = "a/b\\c";
    // The set is matched character by character: '/' stands at 1 and '\' at 3, and the later
    // position wins.
    EXPECT_EQ(stringFindLastOneOf(path, "/\\"), path + 3);
    EXPECT_EQ(stringFindLastOneOf(path, ":"), nullptr);
}

// The tail is removed repeatedly from the end, so "x.log.log" becomes "x", while a double slash
// inside "a//b" stays. An empty tail matches anywhere and must change nothing.
TEST(Strings, StripTrailing) {
    struct Case {
        const char* in;
        const char* tail;
        const char* out;
    } cases[] = {
        {"dir///", "/", "dir"},  {"a/b/", "/", "a/b"},       {"a//b", "/", "a//b"},
        {"a//b//", "/", "a//b"}, {"x.log.log", ".log", "x"}, {"", "/", ""},
        {"abc", "", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The function edits its argument in place, so it gets a writable copy and not the
        // literal.
        std::string buf = c.in;
        TESKstringStripTrailing(buf.data(), c.tail);
        EXPECT_STREQ(buf.c_str(), c.out);
    }
}

TEST(Strings, Duplicates) {
    // 70000 is more than a 16-bit length can count, so a copy that shortened the length would
    // differ.
    std::string big(70000, 'q');
    HeapText copy(TCHAR_makeTCHAR(big.c_str()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::string(copy.get()), big);
    EXPECT_EQ(TCHAR_makeTCHAR(nullptr), nullptr);
    HeapText dup(stringDuplicate("abc"));
    EXPECT_STREQ(dup.get(), "abc");
    HeapText tdup(TESKstringDuplicate("abc"));
    EXPECT_STREQ(tdup.get(), "abc");
    // Only ASCII letters are raised. The two bytes of the accented letter pass unchanged, which
    // keeps the UTF-8 text valid.
    HeapText upper(stringUpperDuplicate("abc-\xC3\xA9z"));
    EXPECT_STREQ(upper.get(), "ABC-\xC3\xA9Z");
    EXPECT_EQ(stringUpperDuplicate(nullptr), nullptr);
}

TEST(Strings, BoundedCopies) {
    char dst[8];
    // Here 3 counts the characters without the terminator, so the destination needs 4 bytes.
    EXPECT_STREQ(copyTstringMaxBytes(dst, "abcdef", 3), "abc");
    EXPECT_STREQ(copyTstringMaxBytes(dst, nullptr, 3), "");
    EXPECT_EQ(copyTstringMaxBytes(nullptr, "a", 3), nullptr);
    // Here the size is that of the whole buffer: 8 bytes hold 7 characters and the terminator.
    stringToFixedBuffer(dst, "abcdefghijk", sizeof dst);
    EXPECT_STREQ(dst, "abcdefg");
    stringToFixedBuffer(dst, nullptr, sizeof dst);
    EXPECT_STREQ(dst, "");
    char lower[4];
    // Text that is too long is cut to fit and still reported as success, so the status does not
    // tell a caller about the loss.
    EXPECT_EQ(ConvertStringToLowerCase("ABCDE", lower, sizeof lower), ZELMOR_S_OK);
    EXPECT_STREQ(lower, "abc");
    EXPECT_EQ(ConvertStringToLowerCase("A", lower, 0), ZELMOR_E_INVALIDARG);
    EXPECT_EQ(ConvertStringToLowerCase(nullptr, lower, 4), ZELMOR_E_INVALIDARG);
}

// Asking about a path gives 0, and resolving it fails with -1 while the output pointer stays null.
TEST(Aliases, NothingIsAnAlias) {
    EXPECT_EQ(isMacAlias("/"), 0);
    TCHAR* out = nullptr;
    EXPECT_EQ(macFilePathFromAlias("/", &out), -1);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
