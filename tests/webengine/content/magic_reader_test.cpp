/*
 * Checks how rule text turns into magic records, one line at a time through parseMagicLine and as
 * a whole stream through readMagicRules. Most tests send a line through parsed() and compare
 * fields of the record it returns, with valueText() giving a string value back as bytes.
 * Complaints go to stderr, so tests that expect one capture it around the call and search the
 * captured text. The later tests cover what is dropped, what is cut and still used, and when a
 * description may serve as a printf format.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "webengine/content/MagicReader.h"

using namespace QOV;

namespace {

// Uses EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that returns a
// value. After a refused line the caller still gets the record, and its own checks run too.
magic parsed(const std::string& line) {
    magic m;
    EXPECT_TRUE(parseMagicLine(line.c_str(), 1, m)) << line;
    return m;
}

// Takes the length from valueLength and not from a terminator, since a value may hold a NUL, as in
// StringEscapes.
std::string valueText(const magic& m) {
    return std::string(reinterpret_cast<const char*>(m.value.string), m.valueLength);
}

TEST(MagicReader, FieldsOfARule) {
    magic m = parsed(">>(4.s-2)\tubeshort&0xff00\t>0x1200\t\\bsuffix");
    EXPECT_EQ(m.level, 2);
    EXPECT_TRUE(m.indirect);
    EXPECT_EQ(m.indirectType, 's');
    EXPECT_EQ(m.indirectAddend, -2);
    EXPECT_EQ(m.offset, 4);
    EXPECT_TRUE(m.unsignedValue);
    EXPECT_EQ(m.type, MagicType::BeShort);
    EXPECT_EQ(m.mask, 0xff00u);
    EXPECT_EQ(m.relation, '>');
    EXPECT_EQ(m.value.number, 0x1200);
    // The leading "\b" of the description is taken off and kept as this flag, so the description
    // itself starts at "suffix".
    EXPECT_TRUE(m.noSpace);
    EXPECT_EQ(m.description, "suffix");

    magic o = parsed("010\tlong\t-1\tx");  // octal offset; signed value
    EXPECT_EQ(o.offset, 8);
    EXPECT_EQ(o.value.number, -1);
    EXPECT_EQ(o.relation, '=');
    EXPECT_EQ(o.mask, ~uint64_t{0});
}

TEST(MagicReader, RelationsByType) {
    struct Case {
        const char* line;
        char relation;
        const char* value;  // string value, or null for numbers
    } cases[] = {
        {"0 string !abc t", '=', "!abc"},  // "!" belongs to a string's value
        {"0 long !5 t", '!', nullptr},
        {"0 byte x t", 'x', nullptr},
        {"0 string x", '=', "x"},  // "x" without white space behind is a value
        {"0 string =<html t", '=', "<html"},
        {"0 string <html t", '<', "html"},
        {"0 byte &0x80 t", '&', nullptr},
        {"0 byte ^0x80 t", '^', nullptr},
    };
    for (const auto& c : cases) {
        magic m = parsed(c.line);
        EXPECT_EQ(m.relation, c.relation) << c.line;
        // Numeric and catch-all rules have no string to compare, so for them only the relation is
        // checked.
        if (c.value) {
            EXPECT_EQ(valueText(m), c.value) << c.line;
        }
    }
}

TEST(MagicReader, StringEscapes) {
    magic m = parsed("0\tstring\t\\n\\r\\t\\v\\b\\f\\101\\0\\x41\\x4a4\\q\\\\\\  end");
    // "\x4a4" takes all three hex digits and keeps the low byte, 0xa4. An unknown escape such as
    // "\q" gives the letter itself. The escaped blank belongs to the value and the next blank ends
    // it. The explicit 13 keeps the NUL and what follows it.
    EXPECT_EQ(valueText(m), std::string("\n\r\t\v\b\fA\0A\xa4q\\ ", 13));
    EXPECT_EQ(m.description, "end");
}

TEST(MagicReader, NumbersAreSignHandledByWidth) {
    // Signed types are extended from their own width: 0xfffa as beshort is 65530 - 65536 = -6,
    // while ubeshort keeps 65530. A ulelong is still stored sign-extended from 32 bits, unlike the
    // narrower unsigned types.
    struct Case {
        const char* line;
        int64_t value;
    } cases[] = {
        {"0 byte 0xff t", -1},
        {"0 ubyte 0xff t", 0xff},
        {"0 beshort 0xfffa t", -6},
        {"0 ubeshort 0xfffa t", 0xfffa},
        {"0 belong 0x8e66cf11 t", static_cast<int32_t>(0x8e66cf11)},
        {"0 ulelong 0x8e66cf11 t", static_cast<int32_t>(0x8e66cf11)},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.line).value.number, c.value) << c.line;
}

TEST(MagicReader, LongValueAndDescriptionAreCut) {
    std::string value(70, 'v');
    testing::internal::CaptureStderr();
    magic m = parsed("0 string " + value + " " + std::string(60, 'd'));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("string too long: " + value), std::string::npos) << err;
    // The 7 characters beyond the limit are passed over and do not spill into the description,
    // which starts behind the next blank.
    EXPECT_EQ(valueText(m), std::string(63, 'v'));
    EXPECT_EQ(m.description, std::string(49, 'd'));
}

TEST(MagicReader, FaultyLinesAreReportedAndReadOn) {
    // A bad plain offset or type drops the line. A fault in the indirect part is reported but
    // still leaves a rule, unless the line ends there. The message is searched for as a part of
    // the output, not compared whole.
    struct Case {
        const char* line;
        const char* message;
        bool rule;
    } cases[] = {
        {"zz\tbyte\t1\tt", "offset zz\tbyte\t1\tt invalid", false},
        {"0\tfloat\t1\tt", "type float\t1\tt invalid", false},
        {">(4.q)\tbyte\t1\tt", "indirect offset type q invalid", true},
        {">(4\tbyte\t1\tt", "missing ')' in indirect offset", true},
        {">(4.", "indirect offset type ", false},  // ends inside the offset: nothing read past it
    };
    for (const auto& c : cases) {
        magic m;
        testing::internal::CaptureStderr();
        bool rule = parseMagicLine(c.line, 1, m);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rule, c.rule) << c.line;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.line << " -> " << err;
    }
}

TEST(MagicReader, SkippedLines) {
    std::string text = "# comment\n\n indented 0 byte 1 t\n0\tbyte\t1\tone\n";
    // The length 11 is needed because the line starts with a NUL, at which a plain literal would
    // end. Such a line gives no rule.
    text += std::string("\0 byte 2 t\n", 11);
    text += "0\tbyte\t3\tthree";  // last line without line end
    std::istringstream in(text);
    auto rules = readMagicRules(in);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].description, "one");
    // Skipped lines count too: a comment, an empty line and an indented line come before this
    // rule.
    EXPECT_EQ(rules[0].lineNumber, 4);
    EXPECT_EQ(rules[1].description, "three");
}

TEST(MagicReader, LineOverTheLimitIsCutUsedAndEndsTheFile) {
    // Pads the description so that the whole line, without its line end, has the given length. The
    // length must be at least 9, the size of the fixed part, or the subtraction wraps.
    auto lineOf = [](size_t length) {
        std::string l = "0\tbyte\t1\t";
        l += std::string(length - l.size(), 'd');
        return l;
    };
    {
        std::istringstream in(lineOf(kMagicMaxLine) + "\n0\tbyte\t2\tnext\n");
        auto rules = readMagicRules(in);
        ASSERT_EQ(rules.size(), 2u) << "a 199-character line is an ordinary line";
        EXPECT_EQ(rules[1].description, "next");
    }
    {
        // With one character more, the cut line still gives its rule, but reading stops there and
        // the "next" rule is lost.
        std::istringstream in(lineOf(kMagicMaxLine + 1) + "\n0\tbyte\t2\tnext\n");
        auto rules = readMagicRules(in);
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].description, std::string(kMagicMaxDescription, 'd'));
    }
}

// A description is a format only when it has one conversion that fits the value.
TEST(MagicReader, DescriptionsAreCheckedWhenRead) {
    // The refused formats would misuse the single argument: "%*d" takes a second one, "%n" writes
    // through a pointer, and "%s" on a byte would read a number as an address.
    struct Case {
        const char* line;
        MagicPrint print;
    } cases[] = {
        {"0 byte x size %d", MagicPrint::Number},  {"0 belong x %08lx", MagicPrint::Number},
        {"0 byte x %c", MagicPrint::Number},       {"0 string abc [%-5s]", MagicPrint::Text},
        {"0 bedate x %s", MagicPrint::Text},       {"0 byte x %s", MagicPrint::Literal},
        {"0 byte x %d %d", MagicPrint::Literal},   {"0 byte x %n", MagicPrint::Literal},
        {"0 byte x %*d", MagicPrint::Literal},     {"0 byte x %1$d", MagicPrint::Literal},
        {"0 byte x %99999d", MagicPrint::Literal}, {"0 byte x %ls", MagicPrint::Literal},
        {"0 string abc %d", MagicPrint::Literal},  {"0 byte x 100%", MagicPrint::Literal},
        {"0 byte x plain", MagicPrint::Literal},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        magic m = parsed(c.line);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(m.print, c.print) << c.line;
        bool warned = err.find("is not a format") != std::string::npos;
        // A warning is due only when a literal description still holds a percent sign; "plain"
        // passes silently.
        EXPECT_EQ(warned,
                  c.print == MagicPrint::Literal && m.description.find('%') != std::string::npos)
            << c.line;
    }
    // A doubled percent sign is folded to one while the line is read.
    EXPECT_EQ(parsed("0 byte x 100%% sure").description, "100% sure");
}

}  // namespace
