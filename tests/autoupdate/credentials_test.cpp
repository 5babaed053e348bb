#include "autoupdate/settings/Credentials.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "UpdateFixture.h"
#include "autoupdate/settings/UpdateKeys.h"
#include "foundation/core/Base64.h"

using namespace autoupdate;

namespace {
const Key8& key() {
    return defaultUpdateKeys().credential;
}

}  // namespace

TEST(Credentials, TextsRoundTrip) {
    const std::u16string cases[] = {u"",
                                    u"jo",
                                    u"CORP\\jo",
                                    u"p\u00e4ss w\u00f6rd",
                                    u"\U0001F600 smile",
                                    std::u16string(380, u'x')};
    for (const auto& text : cases) {
        std::string encoded = encodeCredential(text, key());
        ASSERT_LT(encoded.size(), kCredentialTextBytes);
        EXPECT_EQ(decodeCredential(encoded, key()), text);
    }
    EXPECT_EQ(utf16ToUtf8(decodeCredential(encodeCredential(u"\U0001F600", key()), key())),
              "\xF0\x9F\x98\x80");
}

// Credentials stored by earlier builds decode to the same texts, and encoding them
// again writes the same bytes.
TEST(Credentials, StoredCredentialsStillDecode) {
    struct Case {
        const char* stored;
        std::u16string text;
    } cases[] = {
        {"AAGEww0Ijy0OUw==", u"x"},
        {"AAvyb3cvL/3HNzuxtD+cNQ10q6+mGAwRfzs=", u"CORP\\jo \u00e4\U0001F600"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeCredential(c.stored, key()), c.text) << c.stored;
        EXPECT_EQ(encodeCredential(c.text, key()), c.stored);
    }
}

TEST(Credentials, WhatDoesNotDecodeIsEmpty) {
    // 381 units no longer fit the text buffer of the decoder.
    std::string tooLong = encodeCredential(std::u16string(381, u'x'), key());
    EXPECT_GE(tooLong.size(), kCredentialTextBytes);
    EXPECT_TRUE(decodeCredential(tooLong, key()).empty());
    // A length whose padded units reach 1024 bytes.
    EXPECT_TRUE(
        decodeCredential(foundation::base64Encode(std::string("\x02\x00\x00", 3)), key()).empty());
    EXPECT_TRUE(
        decodeCredential(foundation::base64Encode(std::string("\xff\xff\x00", 3)), key()).empty());
    // Characters outside the alphabet count as zero bits: length 0.
    EXPECT_TRUE(decodeCredential("!!!!****", key()).empty());
    EXPECT_TRUE(decodeCredential("", key()).empty());
    // A trailing partial group is ignored rather than read past.
    std::string encoded = encodeCredential(u"abc", key());
    EXPECT_EQ(decodeCredential(encoded + "QQ", key()), u"abc");
}

// A line break inside a stored credential is a character outside the alphabet like
// any other: six zero bits where it stands, never skipped.
TEST(Credentials, LineBreaksCountAsZeroBits) {
    std::string encoded = encodeCredential(u"secret", key());
    for (const char* lineBreak : {"\n", "\r", "\r\n"}) {
        std::string broken = encoded, zero = encoded;
        broken.insert(4, lineBreak);
        zero.insert(4, std::string(strlen(lineBreak), '*'));
        EXPECT_EQ(decodeCredential(broken, key()), decodeCredential(zero, key())) << lineBreak;
        EXPECT_NE(decodeCredential(broken, key()), u"secret") << lineBreak;
    }
}

TEST(Credentials, DecodedTextIsUtf8) {
    EXPECT_EQ(utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");  // an unpaired surrogate
    EXPECT_EQ(utf8ToUtf16("\xC3\xA4\xFF"), std::u16string(u"\u00e4\uFFFD"));
}

TEST(UpdateKeys, SettingFileTable) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"credential-key = ABCDEFGH\ncatalogue-key = 12345678\n", true},
        {"# keys\n\ncredential-key=ABCDEFGH\r\ncatalogue-key=12345678", true},
        {"credential-key = ABCDEFGH\n", false},                           // one key only
        {"credential-key = ABCDEFG\ncatalogue-key = 12345678\n", false},  // 7 characters
        {"credential-key = ABCD FGH\ncatalogue-key = 12345678\n", false},
        {"credential-key = ABCDEFGH\ncatalogue-key = 12345678\nother = 1\n", false},
        {"credential-key ABCDEFGH\n", false},
    };
    for (const auto& c : cases) {
        auto keys = parseUpdateKeys(c.text);
        EXPECT_EQ(keys.has_value(), c.valid) << c.text;
        if (keys) {
            EXPECT_EQ(keys->credential[7], 'H');
        }
    }
}

TEST(UpdateKeys, MissingOrMalformedFileMeansBuiltInValues) {
    update_test::RootDir root;
    auto missing = loadUpdateKeys(root / "none.conf");
    EXPECT_EQ(missing.credential, defaultUpdateKeys().credential);
    EXPECT_TRUE(root.captured().empty());

    update_test::RootDir::write(root / "bad.conf", "credential-key = short\n");
    auto bad = loadUpdateKeys(root / "bad.conf");
    EXPECT_EQ(bad.catalogue, defaultUpdateKeys().catalogue);
    auto log = root.captured();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("bad.conf: unreadable or malformed; using the built-in keys"),
              std::string::npos);

    update_test::RootDir::write(root / "good.conf",
                                "credential-key = ABCDEFGH\ncatalogue-key = 12345678\n");
    auto good = loadUpdateKeys(root / "good.conf");
    EXPECT_EQ(std::string(good.catalogue.begin(), good.catalogue.end()), "12345678");
    // A text encoded under one key does not come back under the other.
    std::string encoded = encodeCredential(u"secret", good.credential);
    EXPECT_NE(decodeCredential(encoded, key()), u"secret");
    EXPECT_EQ(decodeCredential(encoded, good.credential), u"secret");
}
