/*
 * Checks the decoder against bodies made on the spot by the compress helpers, both through the
 * decode functions and through a Decompression object driven by hand. The decode functions never
 * report an error: they replace the output with whatever could be decoded, possibly nothing. The
 * object throws instead, and follows a cycle of setInput, then readOutput until it returns 0.
 */
#include "webengine/content/Decompression.h"

#include <gtest/gtest.h>

#include "webengine/content/compress_util.h"

using Zelmor::Decompression;
using Zelmor::DecompressionException;
using Zelmor::kMaxDecodedSize;
using namespace content_test;

namespace {

struct WrapCase {
    const char* name;
    Wrap wrap;
    Decompression::Type type;
    // Empty where the wrapping and the requested type disagree.
    const char* expected;
};

TEST(Decompression, AbcDecodesOnlyWithItsOwnWrapping) {
    const WrapCase cases[] = {
        {"gzip as GZIP", Wrap::Gzip, Decompression::GZIP, "abc"},
        {"gzip as DEFLATE", Wrap::Gzip, Decompression::DEFLATE, ""},
        {"zlib as DEFLATE", Wrap::Zlib, Decompression::DEFLATE, "abc"},
        {"zlib as GZIP", Wrap::Zlib, Decompression::GZIP, ""},
    };
    for (const auto& c : cases) {
        std::string body = compress("abc", c.wrap);
        // Starting with old content proves that a failed decoding clears the output and does not
        // merely leave it alone.
        std::string out = "stale";
        Zelmor::decode_common(body.data(), body.size(), out, c.type);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(Decompression, TruncatedStreamGivesTheBytesBeforeTheCut) {
    std::string plain = varied(6000);
    std::string body = gzip(plain);
    std::string out;
    // Half the body ends in the middle of the compressed data. The output must be a true beginning
    // of the plain text, though its exact length is left open.
    Zelmor::decode_gzip(body.data(), body.size() / 2, out);
    ASSERT_FALSE(out.empty());
    EXPECT_LT(out.size(), plain.size());
    EXPECT_EQ(out, plain.substr(0, out.size()));
}

TEST(Decompression, OutputOfSeveralBlocksComesOutWhole) {
    std::string plain = varied(5000);  // more than four 1024-byte reads
    std::string body = zlibWrapped(plain);
    std::string out;
    Zelmor::decode_deflate(body.data(), body.size(), out);
    EXPECT_EQ(out, plain);
}

// The sizes lie just below, at and just above the limit, so an error of one byte in either
// direction fails. Longer output is cut at kMaxDecodedSize and what fits is kept.
TEST(Decompression, OutputStopsAtTheBound) {
    struct Case {
        size_t plainSize;
        size_t expected;
    } cases[] = {
        {kMaxDecodedSize - 1, kMaxDecodedSize - 1},
        {kMaxDecodedSize, kMaxDecodedSize},
        {kMaxDecodedSize + 1, kMaxDecodedSize},
        {10 * 1024 * 1024, kMaxDecodedSize},  // a 10 MiB bomb in a ~10 KiB body
    };
    for (const auto& c : cases) {
        std::string plain(c.plainSize, 'A');
        // One differing byte at the front exposes output that lost its beginning, which a run of
        // equal letters would hide.
        plain[0] = '<';
        std::string body = gzip(plain);
        std::string out;
        Zelmor::decode_gzip(body.data(), body.size(), out);
        EXPECT_EQ(out.size(), c.expected) << c.plainSize;
        EXPECT_EQ(out, plain.substr(0, c.expected)) << c.plainSize;
    }
}

TEST(Decompression, CorruptDataThrowsFromReadOutput) {
    std::string body = gzip("hello world");
    // The gzip header made here takes ten bytes, so index 10 is the first byte of deflate data. 07
    // is binary 111: the lowest bit marks the final block and the next two give type 3.
    body[10] = 0x07;  // first deflate block: final, of the reserved type 3
    Decompression d(Decompression::GZIP);
    d.setInput(body.data(), body.size());
    char buf[64];
    try {
        // Leaving this loop normally means the damage passed unnoticed, so FAIL follows it. The -3
        // in the expected message is zlib's Z_DATA_ERROR.
        while (d.readOutput(buf, sizeof buf) > 0) {
        }
        FAIL() << "no error reported";
    } catch (const DecompressionException& e) {
        EXPECT_STREQ(e.what(), "Error during inflate (-3)");
    }
}

TEST(Decompression, InputIsConsumedAndCanBeReplaced) {
    std::string a = zlibWrapped("first");
    Decompression d(Decompression::DEFLATE);
    EXPECT_TRUE(d.needsInput());
    d.setInput(a.data(), a.size());
    EXPECT_FALSE(d.needsInput());
    char buf[32];
    // The buffer is larger than the text, so one read returns all of it and uses up the input.
    size_t n = d.readOutput(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "first");
    EXPECT_TRUE(d.needsInput());
    EXPECT_EQ(d.readOutput(buf, sizeof buf), 0u);  // end of stream is not an error
}

TEST(Decompression, UnknownTypeIsRefusedAndDecodesToNothing) {
    // 7 is none of the types used above, and the message must repeat the number.
    auto bogus = static_cast<Decompression::Type>(7);
    try {
        Decompression d(bogus);
        FAIL();
    } catch (const DecompressionException& e) {
        EXPECT_STREQ(e.what(), "Unable to create unknown compression type (7) implementation");
    }
    // A decoder that cannot be made is failed decoding, never an escaping exception.
    std::string body = gzip("abc");
    std::string out = "stale";
    EXPECT_NO_THROW(Zelmor::decode_common(body.data(), body.size(), out, bogus));
    EXPECT_EQ(out, "");
}

}  // namespace
