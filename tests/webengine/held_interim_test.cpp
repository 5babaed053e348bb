// Interim responses (1xx but 101) held while a verdict is pending: what each one
// keeps, and that a complete one still answers every question about it and hands
// out its bytes unchanged.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "engine_driver.h"
#include "webengine/base/ObjectPool.h"
#include "webengine/http/Response.h"

#if defined(__SANITIZE_ADDRESS__)
#define HELD_INTERIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HELD_INTERIM_ASAN 1
#endif
#endif
#ifdef HELD_INTERIM_ASAN
// The sanitizer's allocator keeps its own count; the compiler ships no header
// that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using enginetest::EngineDriver;

namespace {

// Heap bytes held by objects: what the allocator has handed out, less what waits
// in the engine's free lists.
size_t liveBytes() {
#ifdef HELD_INTERIM_ASAN
    const size_t allocated = __sanitizer_get_current_allocated_bytes();
#else
    const size_t allocated = mallinfo2().uordblks;
#endif
    return allocated - QOV::ObjectPool::keptBytes();
}

std::string drain(QOV::Response& r, size_t cap = SIZE_MAX) {
    std::string out(std::min(cap, r.bytesAvailable()), '\0');
    out.resize(r.output(out.data(), out.size()));
    return out;
}

// A server may send any number of them while the exchange waits: each must keep
// about its own bytes, not a parser's state sized for a whole response.
TEST(HeldInterim, EachKeepsLittleMoreThanItsBytes) {
    EngineDriver e(true, false, "198.51.100.10");
    e.client("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string hint = "HTTP/1.1 103 Early Hints\r\n\r\n";
    std::string interim;
    constexpr size_t kCount = 4000;
    for (size_t i = 0; i < kCount; ++i) interim += hint;
    e.server(hint, 1460);  // the first response and its free lists are made
    const size_t before = liveBytes();
    e.server(interim, 1460);
    const size_t perResponse = (liveBytes() - before) / kCount;
    EXPECT_LT(perResponse, 8 * hint.size());
    EXPECT_EQ(e.toClient, "");
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    e.server(ok);
    e.answerPending();
    EXPECT_EQ(e.toClient, hint + interim + ok);
}

struct Held {
    const char* name;
    std::string bytes;
    std::string code;
    std::string description;
    std::string link;  // the Link field's value
};

class HeldResponse : public ::testing::TestWithParam<Held> {};

TEST_P(HeldResponse, AnswersAndHandsOutItsBytes) {
    const Held& c = GetParam();
    QOV::Response r;
    ASSERT_EQ(r.input(c.bytes.data(), c.bytes.size()), c.bytes.size());
    EXPECT_FALSE(r.needsInput());
    EXPECT_TRUE(r.isMetadataComplete());
    EXPECT_EQ(r.getCode(), c.code);
    EXPECT_EQ(r.bytesAvailable(), c.bytes.size());
    EXPECT_EQ(r.size(), 0u);
    // Part of it goes out before a question about its fields.
    const std::string head = drain(r, 5);
    EXPECT_EQ(r.getFieldValue("link"), c.link);
    EXPECT_EQ(r.hasField("Link"), !c.link.empty());
    EXPECT_EQ(r.getDescription(), c.description);
    EXPECT_EQ(head + drain(r), c.bytes);
    EXPECT_FALSE(r.hasOutput());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldResponse,
    ::testing::Values(Held{"earlyHints",
                           "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\nLINK: </a.js>\r\n\r\n",
                           "103", "Early Hints", "</s.css>,</a.js>"},
                      Held{"continueAfterStrayLineEnds", "\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n",
                           "100", "Continue", ""},
                      Held{"bareLineFeeds", "HTTP/1.1 102 Processing\nLink: <x>\n\n", "102",
                           "Processing", "<x>"}),
    [](const auto& info) { return std::string(info.param.name); });

// A field changed on a held response before anything of it went out changes what
// goes out.
TEST(HeldInterim, FieldsChangeBeforeItGoesOut) {
    QOV::Response r;
    const std::string bytes = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\nX-Drop: 1\r\n\r\n";
    r.input(bytes.data(), bytes.size());
    r.deleteField("X-Drop");
    EXPECT_FALSE(r.hasField("X-Drop"));
    EXPECT_EQ(drain(r), "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n");
}

}  // namespace
