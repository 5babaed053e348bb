#include "foundation/core/Base64.h"

#include <gtest/gtest.h>

#include <string>

using namespace foundation;

// The test vectors of RFC 4648, both ways.
TEST(Base64, StandardVectors) {
    struct Case {
        std::string bytes, text;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"\xFB\xFF\xBF", "+/+/"}};
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.text);
        EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
    }
}

// Signature blocks come wrapped into lines of 64 characters, LF or CRLF.
TEST(Base64, WrappedTextReadsAsOne) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    std::string text = base64Encode(bytes);
    for (const char* lineBreak : {"\n", "\r\n"}) {
        std::string wrapped;
        for (size_t i = 0; i < text.size(); i += 64) wrapped += text.substr(i, 64) + lineBreak;
        EXPECT_EQ(base64Decode(wrapped), bytes) << lineBreak;
    }
}

// Stored data has always been read this forgivingly; what the bytes mean is the
// caller's to judge.
TEST(Base64, WhatIsNotBase64StillDecodes) {
    struct Case {
        std::string text, bytes;
    } cases[] = {
        {"!!!!", std::string(3, '\0')},  // outside the alphabet: zero bits
        {"Zm9vYg", "foo"},               // a trailing partial group is dropped
        {"Zm9vY", "foo"},
        {"Zg==QQ", "f"},
        {"Zm 9v", "f`="},  // a space is no line break: it counts as zero bits
    };
    for (const Case& c : cases) EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
    // Text that is never wrapped reads a line break as it reads a space.
    EXPECT_EQ(base64Decode("Zm\n9v", Base64LineBreaks::CountAsZero), "f`=");
    EXPECT_EQ(base64Decode("Zm\r9v", Base64LineBreaks::CountAsZero), "f`=");
}
