#include <gtest/gtest.h>
#include <sys/socket.h>

#include "relay_proxy_harness.h"
#include "relay_test_support.h"
#include "webd/relay/RelayLimits.h"
#include "webengine/qov_web_engine.h"

namespace webd {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Not a protocol the engine knows: it chooses plain pass-through at the first line end.
const std::string kGreeting = "hello\r\n";

TEST(RelayProxy, TenMiBEachWayArriveByteExact) {
    Relay relay;
    ASSERT_TRUE(relay.connect());
    const std::string up = kGreeting + pattern(10 << 20, 1);
    const std::string down = pattern(10 << 20, 2);
    std::optional<BothWays> moved = relay.sendBothWays(up, down);
    ASSERT_TRUE(moved);
    expectCarriedExactly(*moved, up, down);
    EXPECT_FALSE(relay.proxy->valid());
    EXPECT_EQ(relay.invalidations, 1);
    EXPECT_EQ(relay.proxy->localNode()->connectionStreamCount(), 0u);
    EXPECT_EQ(relay.proxy->remoteNode()->connectionStreamCount(), 0u);
}

// Each side ends its sending first; the other still answers in full afterwards.
TEST(RelayProxy, HalfCloseEitherWayStillCarriesTheAnswer) {
    for (bool browserEndsFirst : {true, false}) {
        SCOPED_TRACE(browserEndsFirst ? "browser ends first" : "server ends first");
        Relay relay;
        ASSERT_TRUE(relay.connect());
        int first = browserEndsFirst ? relay.browser.get() : relay.serverSide.get();
        int second = browserEndsFirst ? relay.serverSide.get() : relay.browser.get();
        const std::string request = kGreeting + "the whole request";
        const std::string answer = pattern(1 << 20, 3);
        if (!browserEndsFirst) {
            ASSERT_TRUE(sendAll(relay.browser.get(), kGreeting));
        }
        auto firstSide = onThread(relay.loop, [&] {
            sendAll(first, browserEndsFirst ? request : answer);
            ::shutdown(first, SHUT_WR);
            return readToEnd(first);
        });
        auto secondSide = onThread(relay.loop, [&] {
            Received got = readToEnd(second);  // waits for the first side's end
            sendAll(second, browserEndsFirst ? answer : request);
            ::shutdown(second, SHUT_WR);
            return got;
        });
        ASSERT_TRUE(relay.runUntilEnded([&] { return ready(firstSide) && ready(secondSide); }));
        Received atFirst = firstSide.get(), atSecond = secondSide.get();
        if (browserEndsFirst) {
            EXPECT_TRUE(atSecond.bytes == request);
            EXPECT_EQ(atFirst.bytes.size(), answer.size());
            EXPECT_TRUE(atFirst.bytes == answer);
        } else {
            EXPECT_TRUE(atSecond.bytes == answer);
            EXPECT_TRUE(atFirst.bytes == kGreeting + request);
        }
    }
}

// A browser that stops reading: the server side stops reading at the back-pressure
// limit, the engine's holdings stay bounded and the loop sleeps. Through the engine:
// a kernel that splices would take the bytes past it.
TEST(RelayProxy, ReaderThatStopsLeavesMemoryBoundedAndTheLoopIdle) {
    QOVProxyOptions options;
    options.spliceCall = refuseEverySplice;
    Relay relay("/nonexistent", std::move(options));
    ASSERT_TRUE(relay.connect());
    ASSERT_TRUE(sendAll(relay.browser.get(), kGreeting));
    int server = relay.serverSide.get();
    // Sends until the connection fails; blocks once everything is full.
    auto serverSends = onThread(relay.loop, [&] {
        const std::string chunk = pattern(1 << 20, 4);
        while (sendAll(server, chunk)) {
        }
        return false;
    });
    EngineAdapter* engine = relay.proxy->webFilter();
    // Steady state: the browser's socket takes nothing more and the server side has
    // stopped reading at the limit.
    SocketStream* toBrowser = relay.proxy->localNode()->outputStream();
    ASSERT_TRUE(relay.loop.runUntil(
        [&] {
            return !toBrowser->hasSpaceAvailable() &&
                   engine->bytesAvailable(EngineHand::Client) > kRelayBackPressureLimit;
        },
        zelmor_test::kHangLimit));
    size_t held = engine->bytesAvailable(EngineHand::Client);
    EXPECT_LE(wakeupsWithin(relay.loop, 1s), 4);
    EXPECT_LE(held, kRelayBackPressureLimit + kRelayBlockSize);
    EXPECT_EQ(engine->bytesAvailable(EngineHand::Client), held);
    // The browser goes away: everything ends, the sending server included.
    relay.browser.reset();
    ASSERT_TRUE(relay.runUntilEnded([&] { return ready(serverSends); }));
    EXPECT_FALSE(serverSends.get());
}

// A browser that resets while the server keeps its side open and silent: the server
// side is finished too instead of living on.
TEST(RelayProxy, BrowserResetEndsAnIdleServerSide) {
    Relay relay;
    ASSERT_TRUE(relay.connect());
    ASSERT_TRUE(sendAll(relay.browser.get(), kGreeting));
    int server = relay.serverSide.get();
    // The reset follows the greeting only once it has arrived.
    auto greeting = onThread(relay.loop, [&] {
        std::string got(kGreeting.size(), '\0');
        ::recv(server, got.data(), got.size(), MSG_WAITALL);
        return got;
    });
    ASSERT_TRUE(relay.loop.runUntil([&] { return ready(greeting); }, zelmor_test::kHangLimit));
    EXPECT_EQ(greeting.get(), kGreeting);
    auto serverGets = onThread(relay.loop, [&] { return readToEnd(server); });
    struct linger abortive = {1, 0};
    setsockopt(relay.browser.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    relay.browser.reset();
    ASSERT_TRUE(relay.runUntilEnded([&] { return ready(serverGets); }, zelmor_test::kHangLimit));
    Received got = serverGets.get();
    EXPECT_EQ(got.bytes, "");
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(relay.proxy->remoteNode()->connectionStreamCount(), 0u);
}

// The browser ends its sending and waits; the server keeps its end. A server that
// stays silent has the relay closed once the half-open time-out has passed without a
// byte; one that keeps sending, however slowly, is carried to its own end.
TEST(RelayProxy, HalfOpenRelayEndsOnlyAfterItsIdleTimeOut) {
    constexpr auto kTimeout = 3s;
    constexpr int kTrickled = 20;
    constexpr auto kTrickleInterval = 200ms;  // 4 s in all: longer than the time-out
    for (bool serverSends : {false, true}) {
        SCOPED_TRACE(serverSends ? "server trickles" : "server silent");
        QOVProxyOptions options;
        options.halfOpenTimeout = kTimeout;
        Relay relay("/nonexistent", std::move(options));
        ASSERT_TRUE(relay.connect());
        int browser = relay.browser.get(), server = relay.serverSide.get();
        auto serverSide = onThread(relay.loop, [&] {
            Received got = readToEnd(server);  // the greeting, then the browser's end
            for (int i = 0; serverSends && i < kTrickled; ++i) {
                std::this_thread::sleep_for(kTrickleInterval);
                sendAll(server, "x");
            }
            if (serverSends) ::shutdown(server, SHUT_WR);
            return got;
        });
        const auto halfClosed = std::chrono::steady_clock::now();
        auto browserSide = onThread(relay.loop, [&] {
            sendAll(browser, kGreeting);
            ::shutdown(browser, SHUT_WR);
            return readToEnd(browser);
        });
        ASSERT_TRUE(relay.runUntilEnded([&] { return ready(browserSide); }));
        const auto took = std::chrono::steady_clock::now() - halfClosed;
        EXPECT_EQ(serverSide.get().bytes, kGreeting);
        Received atBrowser = browserSide.get();
        EXPECT_EQ(atBrowser.bytes, serverSends ? std::string(kTrickled, 'x') : "");
        EXPECT_GE(took, serverSends ? kTrickled * kTrickleInterval : kTimeout);
    }
}

// A browser that leaves in the middle of its request (ends its stream or resets) while
// the server keeps its side open and silent: nothing is left to wait for, so the relay
// ends at once rather than after its half-open time-out.
TEST(RelayProxy, ABrowserThatLeavesMidRequestEndsTheRelayAtOnce) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "end of stream");
        QOVProxyOptions options;
        options.halfOpenTimeout = 60s;
        Relay relay("/nonexistent", std::move(options));
        ASSERT_TRUE(relay.connect());
        const std::string partial = "GET /slow HTTP/1.1\r\nHost: h.example\r\nX-Slow: a";
        ASSERT_TRUE(sendAll(relay.browser.get(), partial));
        if (reset) {
            struct linger abortive = {1, 0};
            setsockopt(relay.browser.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            relay.browser.reset();
        } else {
            ::shutdown(relay.browser.get(), SHUT_WR);
        }
        const auto left = std::chrono::steady_clock::now();
        ASSERT_TRUE(relay.runUntilEnded([] { return true; }, 10s));
        EXPECT_LT(std::chrono::steady_clock::now() - left, 10s);
        EXPECT_EQ(relay.proxy->remoteNode()->connectionStreamCount(), 0u);
    }
}

// A destination that refuses: the browser sees a reset, not an empty answer.
TEST(RelayProxy, FailedConnectResetsTheBrowser) {
    for (bool numeric : {true, false}) {
        SCOPED_TRACE(numeric ? "refused" : "not an address");
        Relay relay;
        relay.server.reset();  // nothing listens on the port any more
        bool started = relay.proxy->runUsingRemotePointAddress(
            numeric ? "127.0.0.1" : "example.test", relay.serverPort);
        EXPECT_EQ(started, numeric);
        int browser = relay.browser.get();
        auto browserGets = onThread(relay.loop, [&] { return readToEnd(browser); });
        ASSERT_TRUE(
            relay.loop.runUntil([&] { return ready(browserGets); }, zelmor_test::kHangLimit));
        EXPECT_EQ(browserGets.get().error, ECONNRESET);
        if (numeric) {
            ASSERT_TRUE(relay.runUntilEnded());
        }
    }
}

// The daemon may drop a proxy while a feed of it waits on the loop: the feed keeps it
// alive until it has run, then the proxy goes and its sockets close.
TEST(RelayProxy, DeferredFeedKeepsTheProxyUntilItRuns) {
    Relay relay;
    ASSERT_TRUE(relay.connect());
    relay.proxy->localNode()->filterStream().eos();  // defers a feed of the server side
    std::weak_ptr<QOVProxy> weak = relay.proxy;
    relay.proxy.reset();
    ASSERT_FALSE(weak.expired());
    int server = relay.serverSide.get();
    auto serverGets = onThread(relay.loop, [&] { return readToEnd(server); });
    ASSERT_TRUE(relay.loop.runUntil([&] { return weak.expired() && ready(serverGets); },
                                    zelmor_test::kHangLimit));
    EXPECT_EQ(serverGets.get().error, 0);
}

// The hook sees the socket before it connects; a hook that refuses abandons the
// destination and the browser sees a reset.
TEST(RelayProxy, SocketOptionsHookRunsBeforeConnect) {
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        int calls = 0, peerError = 0;
        QOVProxyOptions options;
        options.socketOptions = [&](int fd) {
            ++calls;
            sockaddr_storage peer;
            socklen_t len = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) peerError = errno;
            return accept;
        };
        Relay relay("/nonexistent", options);
        if (accept) {
            ASSERT_TRUE(relay.connect());
        } else {
            EXPECT_FALSE(relay.proxy->runUsingRemotePointAddress("127.0.0.1", relay.serverPort));
            int browser = relay.browser.get();
            auto browserGets = onThread(relay.loop, [&] { return readToEnd(browser); });
            ASSERT_TRUE(
                relay.loop.runUntil([&] { return ready(browserGets); }, zelmor_test::kHangLimit));
            EXPECT_EQ(browserGets.get().error, ECONNRESET);
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(peerError, ENOTCONN);
    }
}

TEST(RelayProxy, StreamCountAndValidity) {
    LogCapture log;
    Relay relay;
    ASSERT_TRUE(relay.connect());
    QOVNode* local = relay.proxy->localNode();
    EXPECT_EQ(local->connectionStreamCount(), 2u);
    EXPECT_NE(local->description().find(" localNode csc:2"), std::string::npos);
    EXPECT_NE(relay.proxy->remoteNode()->description().find(" remoteNode csc:2"),
              std::string::npos);
    ::shutdown(relay.browser.get(), SHUT_WR);
    ASSERT_TRUE(relay.loop.runUntil([&] { return local->connectionStreamCount() == 1; },
                                    zelmor_test::kHangLimit));
    EXPECT_EQ(local->inputStream(), nullptr);
    EXPECT_TRUE(relay.proxy->valid());
    relay.serverSide.reset();
    ASSERT_TRUE(relay.runUntilEnded());
    EXPECT_EQ(relay.invalidations, 1);
    EXPECT_TRUE(log.texts("Stream Count has exceeded").empty());
}

}  // namespace
}  // namespace webd
