// The guess with small rule files written for each behaviour.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "webengine/content/FileTypeImpl.h"

using QOV::FileTypeImpl;

namespace {

// Builds a fresh FileTypeImpl from the rule text on each call, so no rule carries over from one
// case to the next. The null first argument is the content coding, so the body is judged as it
// stands, without decoding.
std::string guess(const std::string& rules, const std::string& data) {
    std::istringstream in(rules);
    FileTypeImpl ft(in);
    return ft.guessContentType(nullptr, data.data(), data.size());
}

struct Case {
    const char* data;
    size_t length;
    const char* expected;
};

void check(const std::string& rules, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        // A length of 0 means "measure with strlen". Data holding a NUL therefore has to give its
        // length, as {"\xf5\x00", 2, ...} does, or it would be cut at the NUL.
        std::string data(c.data, c.length ? c.length : std::strlen(c.data));
        EXPECT_EQ(guess(rules, data), c.expected) << "data: " << testing::PrintToString(data);
    }
}

TEST(MagicMatch, ContinuationsChooseTheTypeAndAFailedBlockFallsThrough) {
    const std::string rules =
        "0\tstring\tAB\n"
        ">2\tstring\tC\ttype/c\n"
        ">2\tstring\tD\ttype/d\n"
        "0\tstring\tAB\ttype/ab\n";
    // "ABE" passes the first "AB" line, but neither continuation fits its third byte. The block
    // names no type, so the guess goes on to the last rule and returns type/ab.
    check(rules, {{"ABC", 0, "type/c"}, {"ABD", 0, "type/d"}, {"ABE", 0, "type/ab"}});
}

TEST(MagicMatch, DeeperLinesCountOnlyUnderAMatchingParent) {
    const std::string rules =
        "0\tstring\tA\n"
        ">1\tstring\tB\n"
        ">>2\tstring\tC\tt/abc\n"
        ">1\tstring\tX\tt/ax\n"
        ">>2\tstring\tC\tt/never\n";
    // In "AXC" the ">>2 C" line under ">1 X" would match as well, yet t/ax is returned: the first
    // line to name a type ends the search.
    check(rules, {
                     {"ABC", 0, "t/abc"},
                     {"AXC", 0, "t/ax"},
                     {"ABZ", 0, "text/plain"},  // no line named a type: plain text
                     {"AZC", 0, "text/plain"},  // ">>2 C" under a failed ">1" is passed over
                 });
}

TEST(MagicMatch, NumericRelationsAndMasks) {
    const std::string rules =
        "0\tbyte\t120\tis/120\n"  // 120 is a number like any other, not the catch-all "x"
        "0\tbeshort&0xfff0\t0x1230\tmask/1230\n"
        "0\tubyte\t>0xf0\tunsigned/big\n"
        "0\tbyte\t<-100\tsigned/small\n"
        "0\tlelong\t&0x01000000\tbits/set\n"
        "0\tleshort\t!0x4141\tnot/AA\n";
    // The first matching rule wins, so the order of the rules matters. 0x123f & 0xfff0 is 0x1230.
    // Byte 0x90 is 144 unsigned, not above 240, but -112 signed, below -100. "AAA\x01" read as
    // lelong is 0x01414141, which has the asked bit set.
    check(rules, {
                     {"x", 0, "is/120"},
                     {"\x12\x3f", 0, "mask/1230"},
                     {"\xf5\x00", 2, "unsigned/big"},
                     {"\x90\x00", 2, "signed/small"},
                     {"AAA\x01", 0, "bits/set"},
                     {"AA", 0, "text/plain"},
                     {"ab", 0, "not/AA"},
                 });
    // Before the mend, "0 byte 120" matched every body.
    EXPECT_EQ(guess("0\tbyte\t120\tis/120\n", "a"), "text/plain");
}

TEST(MagicMatch, StringCatchAllAndOrdering) {
    // "Z" also sorts after "M", so z/z shows the earlier block winning over the later rule. "N"
    // fails the continuation and falls through to after/m.
    check("0\tstring\tx\n>0\tstring\tZ\tz/z\n0\tstring\t>M\tafter/m\n",
          {{"Z", 0, "z/z"}, {"N", 0, "after/m"}, {"A", 0, "text/plain"}});
}

TEST(MagicMatch, ValuesOutsideTheDataNeverMatch) {
    // The "x" relations accept any value, so only the offset check can stop them. The four bytes
    // at offset 1 of the last two bodies are positive in either byte order, and adding 2147483647
    // leaves the 32-bit range; that line must not match.
    const std::string rules =
        "2\tbelong\t0\tfar/long\n"
        "-1\tbyte\tx\tnegative\n"
        "0\tstring\tABCDEF\tlong/string\n"
        "0\tbyte\t1\n"
        ">(1.b+1)\tstring\tZ\tindirect/z\n"
        ">(1.l+2147483647)\tbyte\tx\toverflow\n";
    check(rules, {
                     {"\0\0\0\0\0", 5, "text/plain"},  // belong at 2 needs 6 bytes
                     {"\0\0\0\0\0\0", 6, "far/long"},
                     {"ABCDE", 0, "text/plain"},
                     {"\x01\x03..Z", 0, "indirect/z"},  // pointer 3 at offset 1, plus 1
                     {"\x01\x09..Z", 0, "text/plain"},  // pointer lands past the end
                 });
}

TEST(MagicMatch, ResultTextsComeFromCheckedFormats) {
    // The bedate row expects midnight, which holds only in UTC. tzset makes the C library take up
    // the changed TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    struct Row {
        const char* rules;
        std::string data;
        const char* expected;
    } rows[] = {
        {"0 byte x size=%d\n", "A", "size=65"},
        {"0 ubyte x %#04x\n", "\xff", "0xff"},
        {"0 byte x %c!\n", "Q", "Q!"},
        {"0 string ab [%-4s]\n", "abc", "[ab  ]"},
        {"0 string >a got:%s\n", "zz\nqq", "got:zz"},  // bytes read, cut at LF
        {"0 bedate x %s\n", std::string("\0\0\0\0", 4), "Thu Jan  1 00:00:00 1970"},
        // Not formats for their value: printed as written, never handed to printf.
        {"0 byte x %s%s%s%n\n", "A", "%s%s%s%n"},
        {"0 string a %d\n", "a", "%d"},
    };
    for (const auto& r : rows) {
        // Descriptions that are no valid format are reported on stderr while the rules are read;
        // capturing keeps those expected messages out of the test output.
        testing::internal::CaptureStderr();
        EXPECT_EQ(guess(r.rules, r.data), r.expected) << r.rules;
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
