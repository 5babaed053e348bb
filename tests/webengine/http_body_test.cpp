// Body framing: length-delimited and chunked bodies pass through unchanged, end
// where the server's framing ends them, and chunked ones offer their decoded form.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "feed_in_pieces.h"
#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/flow/FlowStore.h"
#include "webengine/http/ChunkEncoding.h"
#include "webengine/http/LengthEncoding.h"

using namespace QOV;

namespace {

std::unique_ptr<ChunkEncoding> chunked() {
    return std::make_unique<ChunkEncoding>(std::make_unique<FlowStore>());
}

TEST(LengthEncoding, TakesTheCountAndLeavesTheRest) {
    LengthEncoding body(std::make_unique<FlowStore>(), 5);
    EXPECT_TRUE(body.needsInput());
    EXPECT_EQ(body.input("12345678", 8), 5u);
    EXPECT_FALSE(body.needsInput());
    EXPECT_EQ(StringUtil::output(body), "12345");
}

TEST(LengthEncoding, EndOfStreamEndsAShortBody) {
    LengthEncoding body(std::make_unique<FlowStore>(), 100);
    body.input("abc", 3);
    EXPECT_TRUE(body.needsInput());
    body.eos();
    EXPECT_FALSE(body.needsInput());
}

struct ChunkCase {
    const char* name;
    std::string body;     // one chunked body
    std::string decoded;  // its chunk data
};

class Chunked : public ::testing::TestWithParam<ChunkCase> {};

// Whole, bytewise and in pieces of 3 and 7: the body ends at the same byte, the
// bytes pass unchanged, the next message is left, and the decoded form matches.
TEST_P(Chunked, EndsAtItsLastChunkInAnySplit) {
    const ChunkCase& c = GetParam();
    const std::string next = "HTTP/1.1 200 OK\r\n";
    for (size_t piece : {c.body.size() + next.size(), size_t{1}, size_t{3}, size_t{7}}) {
        auto body = chunked();
        EXPECT_EQ(feedInPieces(*body, c.body + next, piece), c.body.size()) << "piece " << piece;
        EXPECT_FALSE(body->needsInput());
        EXPECT_EQ(body->size(), c.decoded.size());
        EXPECT_EQ(StringUtil::content(*body), c.decoded);
        EXPECT_EQ(StringUtil::output(*body), c.body);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Chunked,
    ::testing::Values(ChunkCase{"simple", "4\r\nWiki\r\n0\r\n\r\n", "Wiki"},
                      ChunkCase{"twoChunks", "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
                      ChunkCase{"extension", "4;name=value\r\nWiki\r\n0;x=1\r\n\r\n", "Wiki"},
                      ChunkCase{"hexCase", "A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n",
                                "0123456789abcdefghij"},
                      ChunkCase{"trailers", "3\r\nabc\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n",
                                "abc"},
                      ChunkCase{"bareLf", "3\nabc\n0\nT: 1\n\n", "abc"},
                      ChunkCase{"blankBeforeSize", "\r\n3\r\nabc\r\n0\r\n\r\n", "abc"},
                      ChunkCase{"sizeWithBlank", "3 \r\nabc\r\n0\r\n\r\n", "abc"},
                      ChunkCase{"crlfInData", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkEncoding, SizeLineSplitAcrossCalls) {
    auto body = chunked();
    EXPECT_EQ(body->input("4", 1), 1u);
    EXPECT_EQ(body->input("\r\n", 2), 2u);
    EXPECT_EQ(body->input("Wi", 2), 2u);
    EXPECT_TRUE(body->needsInput());
    // A declared chunk counts whole; only its arrived bytes can be read.
    EXPECT_EQ(body->size(), 4u);
    EXPECT_EQ(StringUtil::content(*body), "Wi");
    EXPECT_EQ(body->input("ki\r\n0\r\n\r\n", 9), 9u);
    EXPECT_EQ(StringUtil::content(*body), "Wiki");
}

TEST(ChunkEncoding, ContentReadsFromAnyDecodedOffset) {
    auto body = chunked();
    std::string raw = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
    body->input(raw.data(), raw.size());
    char buf[8];
    EXPECT_EQ(body->content(buf, 3, 2), 3u);
    EXPECT_EQ(std::string(buf, 3), "kip");
    EXPECT_EQ(body->content(buf, 8, 9), 0u);
}

struct BrokenCase {
    const char* name;
    std::string good;    // valid chunks before the fault
    std::string broken;  // from the line that fails on
    std::string decodedGood;
};

class ChunkedBroken : public ::testing::TestWithParam<BrokenCase> {};

// A body that is not chunked coding after all would be read differently by a
// lenient server: the fault ends the connection, and nothing of the piece that
// holds it is passed on.
TEST_P(ChunkedBroken, EndsTheConnection) {
    const BrokenCase& c = GetParam();
    auto body = chunked();
    EXPECT_EQ(body->input(c.good.data(), c.good.size()), c.good.size());
    try {
        body->input(c.broken.data(), c.broken.size());
        FAIL() << "no exception";
    } catch (const QOV::WebEngineException& e) {
        EXPECT_TRUE(e.endsConnection());
        EXPECT_EQ(std::string(e.what()).rfind("Invalid chunked coding: ", 0), 0u) << e.what();
    }
    EXPECT_EQ(StringUtil::content(*body), c.decodedGood);
    EXPECT_EQ(StringUtil::output(*body), c.good);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkedBroken,
                         ::testing::Values(BrokenCase{"letterSize", "", "zz\r\nabc", ""},
                                           BrokenCase{"noHex", "3\r\nabc", "\r\n;x\r\n", "abc"},
                                           BrokenCase{"dataTooLong", "3\r\nabc", "d\r\n", "abc"},
                                           BrokenCase{"hugeSize", "", "fffffffffffffffffff\r\n",
                                                      ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkParser, ThrowsTheFramingErrors) {
    struct Case {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"g", "Unexpected character when expecting ; or CRLF"},
        {";", "No hex in chunk header"},
        {"3\rx", "Unexpected character when we expected LF after extension"},
        {"0\r\n\rx", "Unexpected char when expecting trailer terminator CR"},
    };
    for (const Case& c : cases) {
        ChunkEncoding::Chunk parser;
        try {
            for (char ch : c.bytes) parser.processChar(ch);
            ADD_FAILURE() << "no exception for " << c.bytes;
        } catch (const WebEngineException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
