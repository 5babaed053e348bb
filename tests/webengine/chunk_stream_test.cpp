// A chunked body that flows for a long time: the decoded view of what is still
// held stays right while the chunks already handed out are forgotten.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "webengine/flow/FlowStore.h"
#include "webengine/http/ChunkEncoding.h"

using namespace QOV;

namespace {

std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

struct StreamCase {
    const char* name;
    size_t chunkSize;   // bytes of data per chunk
    size_t chunks;      // chunks streamed and drained before the held part
    size_t drainPiece;  // output taken in pieces of this size
};

class ChunkedStream : public ::testing::TestWithParam<StreamCase> {};

// Many chunks pass and are drained (at chunk bounds and in the middle of them).
TEST_P(ChunkedStream, HeldDecodedBytesStayRightAfterALongStream) {
    const StreamCase& c = GetParam();
    ChunkEncoding body(std::make_unique<FlowStore>());
    char out[4096];
    for (size_t i = 0; i < c.chunks; ++i) {
        const std::string raw = chunk(std::string(c.chunkSize, char('a' + i % 26)));
        ASSERT_EQ(body.input(raw.data(), raw.size()), raw.size());
        while (body.output(out, c.drainPiece) > 0) {
        }
    }
    // Then more chunks than a short list keeps, handed out byte by byte: after
    // each byte, size and content give exactly the decoded bytes not yet handed
    // out, found here from where each chunk's data lies in the raw bytes.
    std::string held;
    std::string dataAt;  // per raw byte of held: its data byte, or 0 for framing
    for (int i = 0; i < 40; ++i) {
        const std::string data = "held" + std::to_string(i);
        const std::string raw = chunk(data);
        const size_t lineLength = raw.size() - data.size() - 2;
        dataAt += std::string(lineLength, '\0') + data + std::string(2, '\0');
        held += raw;
    }
    ASSERT_EQ(body.input(held.data(), held.size()), held.size());
    for (size_t out1 = 0; out1 < held.size(); ++out1) {
        std::string expected;
        for (size_t k = out1; k < held.size(); ++k)
            if (dataAt[k] != '\0') expected += dataAt[k];
        ASSERT_EQ(body.size(), expected.size()) << "after " << out1 << " bytes";
        char buf[512];
        const size_t n = body.content(buf, sizeof buf, 0);
        ASSERT_EQ(std::string(buf, n), expected) << "after " << out1 << " bytes";
        ASSERT_EQ(body.output(out, 1), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ChunkedStream,
                         ::testing::Values(StreamCase{"OneByteChunksDrainedWhole", 1, 5000, 4096},
                                           StreamCase{"OneByteChunksDrainedByteByByte", 1, 3000, 1},
                                           StreamCase{"LargerChunksDrainedMidChunk", 700, 200, 333},
                                           StreamCase{"FewerChunksThanKept", 10, 3, 7}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             return info.param.name;
                         });

}  // namespace
