/*
 * Checks that a stage which sets apart the first 136 client bytes still hands on the whole stream
 * unchanged. Client bytes enter on the left; the filter chained inside gets what follows the
 * prefix, and the right side gives the prefix and then that filter's bytes. The first tests drive
 * the stage directly around a pass-through filter, and the last runs a whole engine to see that
 * the protocol behind the prefix is still recognised.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chain_test_support.h"
#include "tls_hello_fixture.h"
#include "webengine/flow/SimpleFilter.h"
#include "webengine/policy/DavovIR.h"

using namespace chaintest;

namespace {

std::string bytes(size_t n, char first) {
    std::string s(n, '\0');
    // The pattern repeats every 23 bytes ('a' to 'w' when it starts at 'a'), so lost or swapped
    // bytes show in a comparison unless they shift it by a multiple of 23.
    for (size_t i = 0; i < n; ++i) s[i] = char(first + i % 23);
    return s;
}

// A prefix stage around a pass-through, with a view of what the inner chain got.
struct Stage {
    QOV::DavovIR stage{QOV::DavovIR::size()};
    QOV::SimpleFilter* inner;
    Stage() {
        auto filter = std::make_unique<QOV::SimpleFilter>();
        // The pointer has to be taken before the move, which leaves the local filter empty.
        inner = filter.get();
        stage.chainTransaction(std::move(filter));
    }
};

}  // namespace

TEST(PrefixStage, SplitsTheFirst136BytesFromTheRest) {
    struct Case {
        const char* what;
        std::vector<size_t> pieces;
        // What the total has beyond 136: 100 + 100 gives 64, and 136 alone gives 0.
        size_t innerSees;
    } cases[] = {
        {"200 bytes at once", {200}, 64},
        {"exactly 136, then more", {136}, 0},
        {"136 then 10", {136, 10}, 10},
        {"100, 100", {100, 100}, 64},
        {"one byte at a time", std::vector<size_t>(150, 1), 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Stage s;
        std::string sent;
        size_t total = 0;
        for (size_t n : c.pieces) total += n;
        std::string all = bytes(total, 'a');
        for (size_t n : c.pieces) {
            std::string piece = all.substr(sent.size(), n);
            EXPECT_EQ(s.stage.left().input(piece.data(), piece.size()), n);
            sent += piece;
        }
        EXPECT_EQ(s.inner->right().bytesAvailable(), c.innerSees);
        EXPECT_EQ(s.stage.right().bytesAvailable(), total);
        EXPECT_EQ(drain(s.stage.right()), all);  // the server gets the stream unchanged
    }
}

TEST(PrefixStage, OutputGivesThePrefixFirstThenTheInnerBytes) {
    Stage s;
    std::string all = bytes(200, 'A');
    s.stage.left().input(all.data(), all.size());
    char buf[200];
    ASSERT_EQ(s.stage.right().output(buf, 100), 100u);
    EXPECT_EQ(std::string(buf, 100), all.substr(0, 100));
    ASSERT_EQ(s.stage.right().output(buf, 200),
              100u);  // the last 36 of the prefix, then 64 inner bytes
    EXPECT_EQ(std::string(buf, 100), all.substr(100));
}

TEST(PrefixStage, ServerBytesPassAndEndOfStreamReachesTheInnerChain) {
    Stage s;
    s.stage.right().input("from server", 11);
    EXPECT_EQ(drain(s.stage.left()), "from server");
    s.stage.left().input("short", 5);
    // With 5 bytes the prefix is still incomplete, so the end of stream has to release them and
    // also close the inner filter's input.
    s.stage.left().eos();
    EXPECT_FALSE(s.stage.left().needsInput());
    EXPECT_FALSE(s.inner->left().needsInput());
    EXPECT_EQ(drain(s.stage.right()), "short");
    EXPECT_THROW(s.stage.getUri(), QOV::WebEngineException);
}

TEST(PrefixStage, EngineParsesTheProtocolBehindThePrefix) {
    EngineTestEnvironment env;
    std::string prefix;
    // The values run from 0x80 to 0xE3, so no prefix byte is an ASCII letter or the 0x16 that
    // opens a TLS handshake record.
    for (size_t i = 0; i < 136; ++i) prefix += char(0x80 + i % 100);
    struct Case {
        const char* what;
        std::string protocol;
        const char* lookup;
        bool viaProxy;
    } cases[] = {
        {"HTTP", "GET /behind HTTP/1.1\r\nHost: p.example\r\n\r\n", "http://p.example/behind",
         false},
        {"TLS", tlstest::clientHello({{0, tlstest::serverNameData("p.example")}}),
         "https://p.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        Engine engine;
        r.attach(engine.handle(), false);
        engine.client(prefix + c.protocol);
        EXPECT_EQ(engine.toServer(), prefix + c.protocol);
        ASSERT_EQ(r.urlLookups.size(), 1u);
        EXPECT_EQ(r.urlLookups[0].what, c.lookup);
        EXPECT_EQ(r.urlLookups[0].viaProxy, c.viaProxy);
    }
}
