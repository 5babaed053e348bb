// A real proxy and engine between loopback sockets, with verdicts the test hands out
// when it chooses: pipelined answers each wait for their own verdict and nothing
// follows a block page; an answer held for its verdict goes on in full once it comes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "relay_proxy_harness.h"
#include "webengine/qov_web_engine.h"

namespace webd::test {
namespace {

using namespace std::chrono_literals;

// Everything ready now is dispatched; nothing is waited for.
void settle(foundation::RunLoop& loop) {
    while (loop.runOnce(0ms)) {
    }
}

// Connects a relay whose lookups wait for the test; the test's ends give up reading
// or sending after `seconds`, so that a relay that stalls fails the test.
bool connectHeld(Relay& relay, int seconds) {
    relay.broker.holdLookups = true;
    if (!relay.connect()) return false;
    timeval wait{seconds, 0};
    for (int fd : {relay.browser.get(), relay.serverSide.get()}) {
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    }
    return true;
}

// Reads until `count` requests (header blocks) have come.
bool readRequests(int fd, size_t count) {
    std::string got;
    char buf[4096];
    size_t seen = 0;
    for (size_t at = 0; seen < count;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
        while ((at = got.find("\r\n\r\n", at)) != std::string::npos) {
            ++seen;
            at += 4;
        }
        at = got.size() < 3 ? 0 : got.size() - 3;
    }
    return true;
}

constexpr size_t kRequests = 4;

std::string answer(size_t i) {
    std::string body = "body of request " + std::to_string(i + 1);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(RelayPipeline, EachAnswerWaitsForItsVerdictAndNothingFollowsABlockPage) {
    ASSERT_TRUE(useProjectResources());
    for (size_t blocked = 0; blocked < kRequests; ++blocked) {
        for (bool inOrder : {true, false}) {
            SCOPED_TRACE("blocked request " + std::to_string(blocked + 1) +
                         (inOrder ? ", verdicts in order" : ", verdicts in reverse"));
            Relay relay;
            ASSERT_TRUE(connectHeld(relay, 10));
            int browser = relay.browser.get(), server = relay.serverSide.get();
            std::string requests, answers;
            for (size_t i = 0; i < kRequests; ++i) {
                // In proxy form: looked up although the destination is private.
                std::string path = i == blocked ? "/blocked/page.html" : "/r" + std::to_string(i);
                requests += "GET http://h.example" + path + " HTTP/1.1\r\nHost: h.example\r\n\r\n";
                answers += answer(i);
            }
            auto atServer = onThread(relay.loop, [&] {
                if (!readRequests(server, kRequests) || !sendAll(server, answers)) return false;
                return readToEnd(server).error != EAGAIN;  // the proxy ends its side
            });
            ASSERT_TRUE(sendAll(browser, requests));
            auto atBrowser = onThread(relay.loop, [&] { return readToEnd(browser); });
            // Every answer is whole in the engine (each has been scanned) before any
            // verdict comes.
            ASSERT_TRUE(relay.loop.runUntil(
                [&] {
                    return relay.broker.held.size() == kRequests &&
                           relay.broker.scansAnswered == int(kRequests);
                },
                10s));
            settle(relay.loop);
            for (size_t step = 0; step < kRequests; ++step) {
                size_t i = inOrder ? step : kRequests - 1 - step;
                relay.broker.answerLookup(i, i == blocked ? blockingAnswer("Mal/X") : nullptr);
                settle(relay.loop);
            }
            ASSERT_TRUE(relay.loop.runUntil([&] { return ready(atBrowser); }, 15s));
            Received got = atBrowser.get();
            EXPECT_EQ(got.error, 0) << "the connection did not end after the block page";
            std::string before;
            for (size_t i = 0; i < blocked; ++i) before += answer(i);
            ASSERT_EQ(got.bytes.substr(0, before.size()), before);
            std::string page = got.bytes.substr(before.size());
            ASSERT_EQ(page.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << page.substr(0, 300);
            size_t head = page.find("\r\n\r\n");
            size_t length = page.find("Content-Length: ");
            ASSERT_NE(head, std::string::npos);
            ASSERT_NE(length, std::string::npos);
            EXPECT_EQ(page.size(), head + 4 + std::stoul(page.substr(length + 16)))
                << "bytes after the block page";
            EXPECT_EQ(relay.sink.events.size(), 1u);
            ASSERT_TRUE(relay.loop.runUntil([&] { return ready(atServer); }, 10s));
            EXPECT_TRUE(atServer.get());
        }
    }
}

// An answer held for its verdict fills the engine up to its bound; then the server
// side waits. Once the verdict comes, and as the browser drains, the rest follows.
TEST(RelayPipeline, ADownloadHeldForItsVerdictFinishesByteExact) {
    for (bool browserReadsAtOnce : {true, false}) {
        SCOPED_TRACE(browserReadsAtOnce ? "browser reading all along"
                                        : "browser reading after the verdict");
        Relay relay;
        ASSERT_TRUE(connectHeld(relay, 20));
        int browser = relay.browser.get(), server = relay.serverSide.get();
        const std::string body = pattern(24 << 20, 5);
        const std::string download =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        auto atServer = onThread(relay.loop, [&] {
            bool ok = readRequests(server, 1) && sendAll(server, download);
            ::shutdown(server, SHUT_WR);
            return ok;
        });
        ASSERT_TRUE(
            sendAll(browser, "GET http://h.example/big HTTP/1.1\r\nHost: h.example\r\n\r\n"));
        ThreadResult<Received> atBrowser;
        if (browserReadsAtOnce)
            atBrowser = onThread(relay.loop, [&] { return readToEnd(browser); });
        // The engine takes no more from the server while the answer waits.
        EngineAdapter* engine = relay.proxy->webFilter();
        ASSERT_TRUE(relay.loop.runUntil(
            [&] {
                return relay.broker.held.size() == 1 && !engine->needsInput(EngineHand::Server);
            },
            20s));
        relay.broker.answerLookup(0, nullptr);
        if (!browserReadsAtOnce)
            atBrowser = onThread(relay.loop, [&] { return readToEnd(browser); });
        ASSERT_TRUE(relay.loop.runUntil([&] { return ready(atBrowser); }, 30s));
        Received got = atBrowser.get();
        EXPECT_EQ(got.error, 0);
        EXPECT_EQ(got.bytes.size(), download.size());
        EXPECT_TRUE(got.bytes == download);
        ASSERT_TRUE(relay.loop.runUntil([&] { return ready(atServer); }, 10s));
        EXPECT_TRUE(atServer.get());
    }
}

// A block page early in a long pipeline that the browser is still sending: the browser
// reads the page and then an orderly end, not a reset, however much it still sends.
// What it sends after the page is read and dropped until it stops.
TEST(RelayPipeline, ABlockPageEndsALongPipelineWithoutAReset) {
    ASSERT_TRUE(useProjectResources());
    Relay relay;
    ASSERT_TRUE(connectHeld(relay, 10));
    int browser = relay.browser.get();
    std::string requests;
    for (int i = 0; i < 500; ++i) {
        std::string path = i == 0 ? "/blocked/page.html" : "/r" + std::to_string(i);
        requests += "GET http://h.example" + path + " HTTP/1.1\r\nHost: h.example\r\n\r\n";
    }
    // In the writes of a browser's segments, on and on, whatever happens meanwhile.
    auto browserSends = onThread(relay.loop, [&] {
        for (size_t at = 0; at < requests.size(); at += 1460)
            if (!sendAll(browser, requests.substr(at, 1460))) return false;
        return true;
    });
    ASSERT_TRUE(relay.loop.runUntil([&] { return relay.broker.held.size() >= 1; }, 10s));
    relay.broker.answerLookup(0, blockingAnswer("Mal/X"));
    auto atBrowser = onThread(relay.loop, [&] { return readToEnd(browser); });
    ASSERT_TRUE(relay.loop.runUntil([&] { return ready(atBrowser); }, 15s));
    Received got = atBrowser.get();
    EXPECT_EQ(got.error, 0) << "the connection was reset";
    EXPECT_EQ(got.bytes.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << got.bytes.substr(0, 200);
    ASSERT_TRUE(relay.loop.runUntil([&] { return ready(browserSends); }, 15s));
    EXPECT_TRUE(browserSends.get()) << "the browser could not send all it had";
    // The browser's end closes what the relay still held of it.
    ::shutdown(browser, SHUT_WR);
    ASSERT_TRUE(relay.runUntilEnded());
}

}  // namespace
}  // namespace webd::test
