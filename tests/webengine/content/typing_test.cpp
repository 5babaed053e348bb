// Content typing of real-looking bodies, with the project's rule file and with none.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "webengine/content/FileTypeImpl.h"
#include "webengine/content/compress_util.h"

using QOV::FileTypeImpl;
using namespace content_test;

namespace {

const std::string kRuleFile = std::string(ZELMOR_SOURCE_DIR) + "/resources/magic/magic.mime";

// Takes the length explicitly so that bodies with NUL bytes are kept whole.
std::string bytes(const char* s, size_t n) {
    return std::string(s, n);
}

// A ustar header for "hello.txt" with its checksum filled in.
std::string tarHeader() {
    std::string h(512, '\0');
    std::memcpy(&h[0], "hello.txt", 9);
    std::memcpy(&h[100], "0000644", 7);
    std::memcpy(&h[124], "00000000005", 11);
    std::memcpy(&h[257], "ustar  ", 7);
    // The checksum is defined with its own field counted as eight blanks, so they must be in place
    // before the sum is taken.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    // The bytes are added as unsigned; a signed char would make bytes above 0x7f count as
    // negative.
    for (unsigned char c : h) sum += c;
    char field[8];
    // For this header the sum is 2692, written as the octal digits "005204". With the NUL that
    // makes 7 bytes, which fit the field buffer.
    std::snprintf(field, sizeof field, "%06o", sum);
    std::memcpy(&h[148], field, 7);  // six digits, NUL, then the blank left in place
    return h;
}

// The name "webm" starts at byte 24 here, while "matroska" in the case list starts at byte 12, so
// the two are found at different offsets.
std::string webmHeader() {
    return bytes(
        "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3\x81\x08"
        "\x42\x82\x84webm\x42\x87\x81\x04",
        32);
}

// The page header is 28 bytes long, so the codec header starts at byte 28. "vorbis" there makes
// the body audio/ogg; another codec leaves it application/ogg. The zeros behind it only lengthen
// the page.
std::string oggPage(const std::string& codecHeader) {
    std::string p =
        bytes("OggS\0\x02\0\0\0\0\0\0\0\0\x01\x02\x03\x04\0\0\0\0\x11\x22\x33\x44\x01\x1e", 28);
    return p + codecHeader + std::string(30, '\0');
}

// One body with the type expected under the project's rules and the type expected from the
// built-in tests alone. A null encoding means that no content coding was announced.
struct Case {
    const char* name;
    const char* encoding;
    std::string data;
    const char* withRules;
    const char* withoutRules;
};

std::vector<Case> cases() {
    // The line end right after "<html>" matters: the built-in tests find the tag here, but not in
    // "<html><body>hi", where only the rule file gives text/html.
    const std::string html = "<html>\n<head><title>x</title></head>\n<body>hello</body>\n</html>\n";
    const std::string prose = "The quick brown fox jumps over a lazy dog, twice.\n";
    // Where neither a rule nor a built-in test names a type, the bodies here that hold a byte of
    // 0x80 or more give application/octet-stream and the others text/plain, even with NULs in
    // them. Only "gzip" and "deflate" are decoded first; "x-gzip" gives the same result as no
    // coding. A body that does not fit its announced coding gives compressed_error.
    return {
        {"html", nullptr, html, "text/html", "text/html"},
        {"html tag glued to text", nullptr, "<html><body>hi</body></html>", "text/html",
         "text/plain"},
        {"prose", nullptr, prose, "text/plain", "text/plain"},
        {"0xFF among the first bytes", nullptr, bytes("\x01\x02\xff\x10garbage", 11),
         "application/octet-stream", "application/octet-stream"},
        {"tar header", nullptr, tarHeader(), "application/x-tar", "application/x-tar"},
        {"troff", nullptr, ".TH LS 1\n", "application/x-troff", "application/x-troff"},
        {"mail", nullptr, "Received: from mx by host\n", "message/rfc822", "message/rfc822"},
        {"escape sequences", nullptr, "\x1b[1mthe\x1b[0m end", "text/plain", "text/plain"},
        {"empty", nullptr, "", "text/plain", "text/plain"},
        {"gzip body, gzip coding", "gzip", gzip(html), "text/html", "text/html"},
        {"gzip body, no coding", nullptr, gzip(html), "application/x-gzip",
         "application/octet-stream"},
        {"gzip body, x-gzip coding", "x-gzip", gzip(html), "application/x-gzip",
         "application/octet-stream"},
        {"deflate body", "deflate", zlibWrapped(prose), "text/plain", "text/plain"},
        {"gzip body of an FLV", "gzip",
         gzip(bytes("FLV\x01\x05\0\0\0\x09", 9) + std::string(600, '\x80')), "video/x-flv",
         "application/octet-stream"},
        {"not gzip", "gzip", "plain text, not gzip", "compressed_error", "compressed_error"},
        {"deflate coding on gzip", "deflate", gzip(html), "compressed_error", "compressed_error"},
        {"flv", nullptr, bytes("FLV\x01\x05\0\0\0\x09\0\0\0\0\x12\0\x01\x20", 18), "video/x-flv",
         "text/plain"},
        {"mpeg audio frame", nullptr, bytes("\xff\xfb\x90\x64\0\0\0\0", 8), "audio/mpeg",
         "application/octet-stream"},
        {"id3", nullptr, bytes("ID3\x03\0\0\0\0\x0fv", 10), "audio/mpeg", "text/plain"},
        {"mp4", nullptr,
         bytes("\0\0\0\x18"
               "ftypisom\0\0\x02\0",
               16),
         "video/mp4", "text/plain"},
        {"quicktime", nullptr,
         bytes("\0\0\0\x14"
               "ftypqt  ",
               12),
         "video/quicktime", "text/plain"},
        {"ogg vorbis", nullptr, oggPage("\x01vorbis"), "audio/ogg", "text/plain"},
        {"ogg other", nullptr, oggPage("\x7fother"), "application/ogg", "text/plain"},
        {"webm", nullptr, webmHeader(), "video/webm", "application/octet-stream"},
        {"matroska", nullptr, bytes("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x88matroska", 20),
         "video/x-matroska", "application/octet-stream"},
        {"asf", nullptr,
         bytes("\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16),
         "video/x-ms-asf", "application/octet-stream"},
        {"png", nullptr, bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), "image/png",
         "application/octet-stream"},
        {"jpeg", nullptr, bytes("\xff\xd8\xff\xe0\0\x10JFIF", 10), "image/jpeg",
         "application/octet-stream"},
        {"pdf", nullptr, "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", "application/pdf",
         "application/octet-stream"},
        {"zip", nullptr, bytes("PK\x03\x04\x14\0\0\0", 8), "application/zip", "text/plain"},
    };
}

TEST(Typing, WithTheProjectRuleFile) {
    // One object serves the whole list, so a guess must leave nothing behind that changes the next
    // one.
    FileTypeImpl ft(kRuleFile);
    // One rule for each line that is neither blank nor a comment (continuations too).
    size_t lines = 0;
    std::ifstream file(kRuleFile);
    for (std::string line; std::getline(file, line);) {
        size_t first = line.find_first_not_of(" \t\r");
        // An indented rule is counted here although the reader skips it, so a rule indented by
        // mistake shows up as a difference in the counts. "\r" is in the blank set so that an
        // empty line with a CR counts as blank.
        if (first != std::string::npos && line[first] != '#') ++lines;
    }
    ASSERT_EQ(ft.rules().size(), lines);
    for (const auto& c : cases()) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ft.guessContentType(c.encoding, c.data.data(), c.data.size()), c.withRules)
            << c.name;
        // Ends the capture before the next round starts one, since gtest allows a single stderr
        // capture at a time. The text, such as the note on failed decoding, is dropped.
        testing::internal::GetCapturedStderr();
    }
}

TEST(Typing, WithoutARuleFile) {
    // A file that cannot be opened is no error for the constructor: the rule list stays empty and
    // the built-in tests still work.
    FileTypeImpl ft(std::string("/nonexistent/magic.mime"));
    EXPECT_TRUE(ft.rules().empty());
    for (const auto& c : cases()) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ft.guessContentType(c.encoding, c.data.data(), c.data.size()), c.withoutRules)
            << c.name;
        testing::internal::GetCapturedStderr();
    }
}

TEST(Typing, ProjectRuleFileReadsWithoutComplaint) {
    // The capture has to start before the object is made, because the rules are read in the
    // constructor.
    testing::internal::CaptureStderr();
    FileTypeImpl ft(kRuleFile);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Typing, FailedDecodingIsNoted) {
    FileTypeImpl ft(std::string("/nonexistent/magic.mime"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ft.guessContentType("gzip", "xyz", 3), "compressed_error");
    // Compares the whole output, so the note must appear exactly once and with nothing beside it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "NOTE: decompress failed\n");
}

TEST(Typing, GzipRuleWithHexEscapes) {
    // The doubled backslashes leave the hex escapes for the rule reader to resolve.
    std::istringstream rules("0\tstring\t\\x1f\\x8b\tapplication/x-gzip\n");
    FileTypeImpl ft(rules);
    std::string body = gzip("<html>\n");
    EXPECT_EQ(ft.guessContentType(nullptr, body.data(), body.size()), "application/x-gzip");
    // The same body now gives another type: it is decoded before the rules are tried, so the gzip
    // rule no longer sees its two bytes.
    EXPECT_EQ(ft.guessContentType("gzip", body.data(), body.size()), "text/html");
}

}  // namespace
