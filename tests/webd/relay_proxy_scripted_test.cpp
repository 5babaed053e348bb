// A real proxy between loopback sockets over the engine double: what the proxy does
// when the engine throws while bytes pass, and when a verdict releases bytes toward the
// server. The browser and server ends are the test's own sockets, read on threads.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "relay_proxy_harness.h"
#include "relay_test_support.h"

namespace webd::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = zelmor_test::kHangLimit;

// Reads until `want` bytes came or the stream ended.
Received readAtLeast(int fd, size_t want) {
    Received r;
    char buf[4096];
    while (r.bytes.size() < want) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0) r.error = errno;
            break;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
    return r;
}

// The proxy over the engine double; `engine` stays the proxy's, and `client` and
// `server` are its hands.
struct ScriptedProxy {
    LogCapture log;
    std::unique_ptr<ScriptedEngine> made = std::make_unique<ScriptedEngine>();
    ScriptedEngine& engine = *made;
    ScriptedHand& client = engine.client;
    ScriptedHand& server = engine.server;
    Relay relay{"/nonexistent", {}, "127.0.0.1", std::move(made)};

    // What the engine does once it has a request line: ask for the URL's verdict through
    // what the proxy registered.
    bool askForUrlVerdict(uint32_t token, const char* url) {
        const EngineCallbacks& c = engine.callbacks;
        return c.urlLookup && c.urlLookup(c.context, token, url, true);
    }
};

// Declared after the reader threads' results, so that it goes first: whatever the proxy
// did, the test's readers return and their threads can be joined.
struct UnblockReaders {
    Relay& relay;
    ~UnblockReaders() {
        ::shutdown(relay.browser.get(), SHUT_RDWR);
        if (relay.serverSide) ::shutdown(relay.serverSide.get(), SHUT_RDWR);
    }
};

// Both peers see the connection end, and the proxy is released.
void expectBothPeersSeeTheEnd(Relay& r) {
    int browserFd = r.browser.get(), serverFd = r.serverSide.get();
    auto browserEnd = onThread(r.loop, [browserFd] { return readToEnd(browserFd); });
    auto serverEnd = onThread(r.loop, [serverFd] { return readToEnd(serverFd); });
    UnblockReaders unblock{r};
    EXPECT_TRUE(r.loop.runUntil([&] { return ready(browserEnd) && ready(serverEnd); }, kLimit))
        << "browser ended: " << ready(browserEnd) << ", server ended: " << ready(serverEnd);
    EXPECT_TRUE(r.runUntilEnded([] { return true; }, kLimit));
}

// Connecting gives the engine its destination and the proxy's callbacks; a private
// destination's address gets no lookup, so no address callback is registered.
TEST(RelayProxyScripted, TheEngineIsGivenTheDestinationAndTheCallbacks) {
    ScriptedProxy p;
    ASSERT_TRUE(p.relay.connect());
    const EngineCallbacks& c = p.engine.callbacks;
    EXPECT_EQ(p.engine.address, "127.0.0.1");
    EXPECT_EQ(c.context, p.relay.proxy.get());
    EXPECT_EQ(c.urlLookup, &QOVProxy::QOVProxyLYRUrlLookupCallback);
    EXPECT_EQ(c.ipLookup, nullptr);
    EXPECT_EQ(c.scanContent, &QOVProxy::QOVProxyScanContentCallback);
    EXPECT_EQ(c.didBlock, &QOVProxy::QOVProxyDidBlockCallback);
    EXPECT_EQ(c.translate, &QOVProxy::QOVTranslateCallback);
}

// An engine that throws while taking or handing out bytes may have lost some of them:
// the connection cannot go on, and both peers must see it end.
TEST(RelayProxyScripted, AnEngineExceptionWhileBytesPassEndsBothConnections) {
    enum class Throws { ClientInput, ClientOutput, ServerInput, ServerOutput };
    struct Case {
        Throws where;
        const char* logged;
    } cases[] = {
        {Throws::ClientInput, "Something awful happened when feeding the webEngine"},
        {Throws::ClientOutput, "Exception on webEnginer->clientOutput"},
        {Throws::ServerInput, "Something awful happened when feeding the webEngine"},
        {Throws::ServerOutput, "Exception on webEnginer->clientOutput"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.where));
        ScriptedProxy p;
        switch (c.where) {
            case Throws::ClientInput:
                p.client.throwOnInput = true;
                break;
            case Throws::ClientOutput:
                p.client.output = "for the browser";
                p.client.throwOnOutput = true;
                break;
            case Throws::ServerInput:
                p.server.throwOnInput = true;
                break;
            case Throws::ServerOutput:
                p.server.output = "for the server";
                p.server.throwOnOutput = true;
                break;
        }
        Relay& r = p.relay;
        ASSERT_TRUE(r.connect());
        // Bytes from one peer wake the engine: its input, or the other side's output.
        bool fromBrowser = c.where == Throws::ClientInput || c.where == Throws::ServerOutput;
        ASSERT_TRUE(
            sendAll(fromBrowser ? r.browser.get() : r.serverSide.get(), "GET / HTTP/1.1\r\n"));

        expectBothPeersSeeTheEnd(r);
        EXPECT_EQ(p.log.texts(c.logged).size(), 1u);
    }
}

// The engine holds what goes to the server until the verdict on the request; the verdict
// must make the server side write, not only the browser side.
TEST(RelayProxyScripted, AVerdictMakesTheServerSideWriteOut) {
    const std::string request = "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n";
    struct Case {
        const char* name;
        bool block;
    } cases[] = {{"clean: the held request goes out", false},
                 {"block: the server direction is finished", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy p;
        Relay& r = p.relay;
        constexpr uint32_t kToken = 7;
        int verdicts = 0;
        p.engine.onVerdict = [&](uint32_t token, const Verdict& verdict) {
            ++verdicts;
            EXPECT_EQ(token, kToken);
            EXPECT_EQ(verdict.clean, !c.block);
            if (verdict.clean) {
                p.server.output = p.client.taken;
            } else {
                p.client.output = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
                p.server.isEos = true;
            }
        };
        if (c.block)
            r.broker.lyrAnswer = foundation::Dictionary{
                {"LYRQueryType", int64_t{1}}, {"LyrReturnCode", int64_t{0}}, {"LyrRiskLevel", "h"}};
        ASSERT_TRUE(r.connect());
        ASSERT_TRUE(sendAll(r.browser.get(), request));
        ASSERT_TRUE(r.loop.runUntil([&] { return p.client.taken == request; }, kLimit));
        ASSERT_TRUE(p.askForUrlVerdict(kToken, "http://example.test/"));

        int serverFd = r.serverSide.get();
        size_t want = c.block ? 1 : request.size();
        auto atServer = onThread(r.loop, [serverFd, want] { return readAtLeast(serverFd, want); });
        UnblockReaders unblock{r};
        ASSERT_TRUE(r.loop.runUntil([&] { return ready(atServer); }, kLimit))
            << "the server received nothing after the verdict";
        Received got = atServer.get();
        EXPECT_EQ(verdicts, 1);
        EXPECT_EQ(got.error, 0);
        // A block ends the server's direction with nothing sent.
        EXPECT_EQ(got.bytes, c.block ? "" : request);
    }
}

// A verdict the engine throws on (its block page template unreadable, say) must not
// leave both peers waiting for ever on the held exchange.
TEST(RelayProxyScripted, AVerdictTheEngineThrowsOnEndsBothConnections) {
    ScriptedProxy p;
    Relay& r = p.relay;
    constexpr uint32_t kToken = 9;
    p.engine.onVerdict = [](uint32_t, const Verdict&) {
        throw std::runtime_error("Block page template unreadable");
    };
    ASSERT_TRUE(r.connect());
    ASSERT_TRUE(sendAll(r.browser.get(), "GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(r.loop.runUntil([&] { return !p.client.taken.empty(); }, kLimit));
    ASSERT_TRUE(p.askForUrlVerdict(kToken, "http://example.test/"));

    expectBothPeersSeeTheEnd(r);
    EXPECT_EQ(
        p.log.texts("Exception on webEngine->scan_result: Block page template unreadable").size(),
        1u);
}

}  // namespace
}  // namespace webd::test
