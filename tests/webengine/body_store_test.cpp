// A body framing made with its store inside it (as the engine makes them) reads
// every body exactly as one given a separate store: the same bytes taken, the same
// end, the same decoded content and the same bytes handed out, also for bodies that
// outgrow the store's inline room and its first buffer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "feed_in_pieces.h"
#include "webengine/base/StringUtil.h"
#include "webengine/flow/FlowStore.h"
#include "webengine/http/ChunkEncoding.h"
#include "webengine/http/LengthEncoding.h"

using namespace QOV;

namespace {

struct BodyCase {
    const char* name;
    bool chunked;
    uint64_t count;      // Content-Length, for a length-framed body
    std::string stream;  // the body and what follows it
    size_t piece;
    bool endEarly;  // the stream ends after the pieces
};

std::string repeated(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

const std::string kNext = "HTTP/1.1 200 OK\r\n";
const std::string kLarge = repeated(70000);  // past one 64 KiB store buffer

std::unique_ptr<Flow> make(const BodyCase& c, bool inside) {
    if (c.chunked)
        return inside ? std::make_unique<ChunkEncoding>()
                      : std::make_unique<ChunkEncoding>(std::make_unique<FlowStore>());
    return inside ? std::make_unique<LengthEncoding>(c.count)
                  : std::make_unique<LengthEncoding>(std::make_unique<FlowStore>(), c.count);
}

struct Seen {
    size_t taken;
    bool needsInput;
    size_t size;
    std::string content;
    std::string output;
    bool hasOutputAfter;
};

Seen read(const BodyCase& c, bool inside) {
    std::unique_ptr<Flow> body = make(c, inside);
    Seen s{};
    s.taken = feedInPieces(*body, c.stream, c.piece);
    if (c.endEarly) body->eos();
    s.needsInput = body->needsInput();
    s.size = body->size();
    s.content = StringUtil::content(*body);
    s.output = StringUtil::output(*body);
    s.hasOutputAfter = body->hasOutput();
    return s;
}

class BodyStoreInside : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyStoreInside, ReadsAsAGivenStore) {
    const BodyCase& c = GetParam();
    const Seen given = read(c, false);
    const Seen inside = read(c, true);
    EXPECT_EQ(inside.taken, given.taken);
    EXPECT_EQ(inside.needsInput, given.needsInput);
    EXPECT_EQ(inside.size, given.size);
    EXPECT_EQ(inside.content, given.content);
    EXPECT_EQ(inside.output, given.output);
    EXPECT_EQ(inside.hasOutputAfter, given.hasOutputAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyStoreInside,
    ::testing::Values(
        BodyCase{"emptyLength", false, 0, kNext, 1460, false},
        BodyCase{"shortLength", false, 5, "12345" + kNext, 3, false},
        BodyCase{"lengthPastInlineRoom", false, 200, repeated(200) + kNext, 64, false},
        BodyCase{"lengthPastOneBuffer", false, kLarge.size(), kLarge + kNext, 1460, false},
        BodyCase{"lengthCutShort", false, 1000, repeated(300), 100, true},
        BodyCase{"chunkedWithTrailer", true, 0, "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n" + kNext, 1,
                 false},
        BodyCase{"chunkedPastOneBuffer", true, 0, "11170\r\n" + kLarge + "\r\n0\r\n\r\n" + kNext,
                 1460, false},
        BodyCase{"chunkedCutShort", true, 0, "10\r\nabc", 2, true}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

}  // namespace
