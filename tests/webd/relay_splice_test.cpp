// A connection the engine has let through for good moves by splice, socket to socket:
// its bytes arrive whole and in order after those the engine held, its ends and
// resets reach the other side as through the engine, a side that stops reading keeps
// the relay's holdings at one block, and a kernel that refuses to splice leaves the
// bytes going through the engine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <future>

#include "relay_proxy_harness.h"
#include "relay_test_support.h"
#include "tls_hello_fixture.h"
#include "webd/relay/RelayLimits.h"

namespace webd {
namespace {

using namespace test;
using namespace std::chrono_literals;

const std::string kHello = tlstest::clientHello({{0, tlstest::serverNameData("www.example.org")}});

// Splices into pipes, refuses splicing out of them: the bytes a pipe already holds
// must still reach the peer, ahead of what comes through the engine after them.
int gPipeFills = 0;
ssize_t refuseSplicingToSockets(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t length,
                                unsigned flags) {
    struct stat st {};
    if (fstat(in, &st) == 0 && S_ISFIFO(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = ::splice(in, inOffset, out, outOffset, length, flags);
    if (n > 0) ++gPipeFills;
    return n;
}

size_t openPipes() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return SIZE_MAX;
    while (dirent* entry = readdir(dir)) {
        char target[64] = {};
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            std::string_view(target).starts_with("pipe:"))
            ++count;
    }
    closedir(dir);
    return count;
}

std::string receiveExactly(int fd, size_t size) {
    std::string got(size, '\0');
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::recv(fd, got.data() + done, size - done, MSG_WAITALL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    got.resize(done);
    return got;
}

bool splicesBothWays(const QOVProxy& proxy) {
    return proxy.localNode()->splicesInput() && proxy.localNode()->splicesOutput() &&
           proxy.remoteNode()->splicesInput() && proxy.remoteNode()->splicesOutput();
}

// A TLS connection to "::1", an address that is not private, so that the engine asks
// for both the address and the server name; over an engine that counts what it took.
struct TLSFlow {
    explicit TLSFlow(QOVProxyOptions options = {})
        : relay("/nonexistent", std::move(options), "::1", makeEngine()) {}

    std::unique_ptr<EngineAdapter> makeEngine() {
        auto made = std::make_unique<CountingEngine>();
        engine = made.get();
        return made;
    }

    // The ClientHello goes out; the server answers `held` while both lookups wait, so
    // the engine holds it; the clean verdicts let it out to the browser, after which
    // the engine has let the connection through.
    void open(const std::string& held) {
        ASSERT_TRUE(relay.server) << "no IPv6 loopback here";
        relay.broker.holdLookups = true;
        ASSERT_TRUE(relay.connect());
        int server = relay.serverSide.get(), browser = relay.browser.get();
        auto serverSide = onThread(relay.loop, [&] {
            std::string hello = receiveExactly(server, kHello.size());
            sendAll(server, held);
            return hello;
        });
        ASSERT_TRUE(sendAll(browser, kHello));
        ASSERT_TRUE(relay.loop.runUntil(
            [&] {
                return ready(serverSide) && relay.broker.held.size() == 2 &&
                       engine->tookFrom(EngineHand::Server) == held.size();
            },
            zelmor_test::kHangLimit));
        EXPECT_EQ(serverSide.get(), kHello);
        EXPECT_TRUE(engine->hasOutput(EngineHand::Client));  // held for the verdicts
        EXPECT_FALSE(relay.proxy->localNode()->splicesOutput());
        auto browserGets =
            onThread(relay.loop, [&] { return receiveExactly(browser, held.size()); });
        relay.broker.answerLookup(0, nullptr);
        relay.broker.answerLookup(1, nullptr);
        ASSERT_TRUE(
            relay.loop.runUntil([&] { return ready(browserGets); }, zelmor_test::kHangLimit));
        EXPECT_TRUE(browserGets.get() == held);
    }

    CountingEngine* engine = nullptr;
    Relay relay;
};

// Draining toward a socket that can send no more raises SIGPIPE in the kernel: the
// relay must see EPIPE and live on, with no signal left pending, whether the thread
// blocks the signal per call or holds it for good.
TEST(RelaySplice, DrainingToASocketThatCannotSendIsAnErrorNotASignal) {
    for (bool heldForGood : {false, true}) {
        SCOPED_TRACE(heldForGood ? "held for good" : "blocked per call");
        // On a thread of its own: holding the signal for good changes the thread's mask.
        auto outcome = std::async(std::launch::async, [heldForGood] {
            if (heldForGood) QOVSplicePipe::holdSigpipeInThisThread();
            int from[2], to[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, from) != 0) return std::string("socketpair");
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, to) != 0) return std::string("socketpair");
            foundation::UniqueFd ends[] = {
                foundation::UniqueFd(from[0]), foundation::UniqueFd(from[1]),
                foundation::UniqueFd(to[0]), foundation::UniqueFd(to[1])};
            auto pipe = QOVSplicePipe::create(4096);
            if (!pipe || ::write(from[1], "abc", 3) != 3) return std::string("setup");
            if (pipe->fillFrom(from[0], 3) != 3) return std::string("fill");
            ::shutdown(to[0], SHUT_WR);
            ssize_t n = pipe->drainTo(to[0], 3);
            int error = errno;
            sigset_t pending;
            sigpending(&pending);
            return std::to_string(n) + " " + std::strerror(error) + " held " +
                   std::to_string(pipe->held()) +
                   (sigismember(&pending, SIGPIPE) == 1 ? " SIGPIPE pending" : "");
        });
        EXPECT_EQ(outcome.get(), "-1 " + std::string(std::strerror(EPIPE)) + " held 3");
    }
}

enum class Kernel { Splices, RefusesEverySplice, RefusesSplicingToSockets };

TEST(RelaySplice, TLSFlowArrivesByteExactEachWayAfterTheBytesTheEngineHeld) {
    for (Kernel kernel :
         {Kernel::Splices, Kernel::RefusesEverySplice, Kernel::RefusesSplicingToSockets}) {
        SCOPED_TRACE(static_cast<int>(kernel));
        QOVProxyOptions options;
        if (kernel == Kernel::RefusesEverySplice) options.spliceCall = refuseEverySplice;
        if (kernel == Kernel::RefusesSplicingToSockets)
            options.spliceCall = refuseSplicingToSockets;
        gPipeFills = 0;
        TLSFlow flow(std::move(options));
        const std::string held = pattern(20000, 7);
        flow.open(held);
        if (HasFatalFailure()) return;
        Relay& relay = flow.relay;
        if (kernel == Kernel::Splices) {
            EXPECT_TRUE(splicesBothWays(*relay.proxy));
        }
        const std::string up = pattern(3 << 20, 8), down = pattern(5 << 20, 9);
        std::optional<BothWays> moved = relay.sendBothWays(up, down);
        ASSERT_TRUE(moved);
        expectCarriedExactly(*moved, up, down);
        const size_t fromBrowser = flow.engine->tookFrom(EngineHand::Client);
        const size_t fromServer = flow.engine->tookFrom(EngineHand::Server);
        switch (kernel) {
            case Kernel::Splices:  // the engine saw nothing after the switch
                EXPECT_EQ(fromBrowser, kHello.size());
                EXPECT_EQ(fromServer, held.size());
                break;
            case Kernel::RefusesEverySplice:
                EXPECT_EQ(fromBrowser, kHello.size() + up.size());
                EXPECT_EQ(fromServer, held.size() + down.size());
                break;
            case Kernel::RefusesSplicingToSockets:
                EXPECT_GT(gPipeFills, 0);
                EXPECT_LT(fromBrowser + fromServer,
                          kHello.size() + up.size() + held.size() + down.size());
                break;
        }
    }
}

// The server streams from its first byte on and the browser is the slower side: once
// the verdicts are in, the flow switches while the stream goes on, rather than the
// engine carrying it to its end.
TEST(RelaySplice, AStreamUnderWaySwitchesOnceItsVerdictsAreIn) {
    TLSFlow flow;
    Relay& relay = flow.relay;
    ASSERT_TRUE(relay.server) << "no IPv6 loopback here";
    relay.broker.holdLookups = true;
    ASSERT_TRUE(relay.connect());
    const std::string down = pattern(48 << 20, 14);
    int server = relay.serverSide.get(), browser = relay.browser.get();
    auto serverSends = onThread(relay.loop, [&] {
        bool ok = receiveExactly(server, kHello.size()) == kHello && sendAll(server, down);
        ::shutdown(server, SHUT_WR);
        return ok;
    });
    ASSERT_TRUE(sendAll(browser, kHello));
    ASSERT_TRUE(relay.loop.runUntil(
        [&] {
            return relay.broker.held.size() == 2 &&
                   flow.engine->tookFrom(EngineHand::Server) > kRelayBlockSize;
        },
        zelmor_test::kHangLimit));
    // A browser slower than the relay: it reads a block a millisecond, so that the
    // relay's writes toward it keep finding its socket full.
    auto browserGets = onThread(relay.loop, [&] {
        Received got;
        std::string block(64 << 10, '\0');
        for (ssize_t n; (n = ::recv(browser, block.data(), block.size(), 0)) > 0;) {
            got.bytes.append(block, 0, static_cast<size_t>(n));
            std::this_thread::sleep_for(1ms);
        }
        ::shutdown(browser, SHUT_WR);
        return got;
    });
    relay.broker.answerLookup(0, nullptr);
    relay.broker.answerLookup(1, nullptr);
    ASSERT_TRUE(relay.runUntilEnded([&] { return ready(browserGets) && ready(serverSends); }));
    EXPECT_TRUE(serverSends.get());
    Received atBrowser = browserGets.get();
    EXPECT_EQ(atBrowser.bytes.size(), down.size());
    EXPECT_TRUE(atBrowser.bytes == down);
    EXPECT_LT(flow.engine->tookFrom(EngineHand::Server), down.size() / 2);
}

// One side ends its sending after the switch: the other sees the end only after every
// byte before it, and still answers in full.
TEST(RelaySplice, HalfCloseEachWay) {
    for (bool browserEndsFirst : {true, false}) {
        SCOPED_TRACE(browserEndsFirst ? "browser ends first" : "server ends first");
        TLSFlow flow;
        flow.open("server hello");
        if (HasFatalFailure()) return;
        Relay& relay = flow.relay;
        ASSERT_TRUE(splicesBothWays(*relay.proxy));
        int first = browserEndsFirst ? relay.browser.get() : relay.serverSide.get();
        int second = browserEndsFirst ? relay.serverSide.get() : relay.browser.get();
        const std::string request = pattern(1 << 20, 10), answer = pattern(2 << 20, 11);
        auto firstSide = onThread(relay.loop, [&] {
            sendAll(first, request);
            ::shutdown(first, SHUT_WR);
            return readToEnd(first);
        });
        auto secondSide = onThread(relay.loop, [&] {
            Received got = readToEnd(second);  // ends only with the first side's end
            sendAll(second, answer);
            ::shutdown(second, SHUT_WR);
            return got;
        });
        ASSERT_TRUE(relay.runUntilEnded([&] { return ready(firstSide) && ready(secondSide); }));
        Received atFirst = firstSide.get(), atSecond = secondSide.get();
        EXPECT_EQ(atSecond.error, 0);
        EXPECT_TRUE(atSecond.bytes == request);
        EXPECT_EQ(atFirst.error, 0);
        EXPECT_TRUE(atFirst.bytes == answer);
        EXPECT_EQ(flow.engine->tookFrom(EngineHand::Client), kHello.size());
    }
}

// A peer that resets while the other side's bytes stream toward it: the relay ends,
// the sender learns it, and the pipes are closed with the sockets.
TEST(RelaySplice, PeerResetMidTransferEndsTheRelayAndClosesItsPipes) {
    for (bool browserResets : {true, false}) {
        SCOPED_TRACE(browserResets ? "browser resets" : "server resets");
        const size_t pipesBefore = openPipes();
        TLSFlow flow;
        flow.open("server hello");
        if (HasFatalFailure()) return;
        Relay& relay = flow.relay;
        ASSERT_TRUE(splicesBothWays(*relay.proxy));
        EXPECT_EQ(openPipes(), pipesBefore + 4);
        int sender = browserResets ? relay.serverSide.get() : relay.browser.get();
        foundation::UniqueFd& resetter = browserResets ? relay.browser : relay.serverSide;
        int resetterFd = resetter.get();
        auto sends = onThread(relay.loop, [&] {
            const std::string chunk = pattern(1 << 20, 12);
            while (sendAll(sender, chunk)) {
            }
            return false;
        });
        auto partway = onThread(relay.loop, [&] { return receiveExactly(resetterFd, 256 << 10); });
        ASSERT_TRUE(relay.loop.runUntil([&] { return ready(partway); }, zelmor_test::kHangLimit));
        EXPECT_EQ(partway.get().size(), size_t(256 << 10));
        struct linger abortive = {1, 0};
        setsockopt(resetterFd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        resetter.reset();
        ASSERT_TRUE(relay.runUntilEnded([&] { return ready(sends); }));
        EXPECT_FALSE(sends.get());
        EXPECT_EQ(relay.proxy->localNode()->connectionStreamCount(), 0u);
        EXPECT_EQ(relay.proxy->remoteNode()->connectionStreamCount(), 0u);
        EXPECT_EQ(openPipes(), pipesBefore);
    }
}

// A browser that stops reading: the server side stops reading once the pipe holds a
// block, the loop sleeps, and everything arrives once the browser reads again.
TEST(RelaySplice, ReaderThatStopsLeavesTheRelayHoldingOneBlockAtMost) {
    // Smaller than a pipe the kernel makes unasked, so the bound is the relay's own.
    constexpr size_t kBlock = 16 << 10;
    QOVProxyOptions options;
    options.blockSize = kBlock;
    TLSFlow flow(std::move(options));
    flow.open("server hello");
    if (HasFatalFailure()) return;
    Relay& relay = flow.relay;
    ASSERT_TRUE(splicesBothWays(*relay.proxy));
    // More than every socket buffer on the way can take.
    const std::string down = pattern(64 << 20, 13);
    int server = relay.serverSide.get(), browser = relay.browser.get();
    auto serverSends = onThread(relay.loop, [&] {
        bool ok = sendAll(server, down);
        ::shutdown(server, SHUT_WR);
        return ok;
    });
    SocketStream* toBrowser = relay.proxy->localNode()->outputStream();
    QOVNode* serverSide = relay.proxy->remoteNode();
    ASSERT_TRUE(relay.loop.runUntil(
        [&] { return !toBrowser->hasSpaceAvailable() && serverSide->inputPaused(); },
        zelmor_test::kHangLimit));
    EXPECT_FALSE(ready(serverSends));
    EXPECT_LE(wakeupsWithin(relay.loop, 1s), 4);
    EXPECT_LE(relay.proxy->bytesHeld(), kBlock);
    EXPECT_EQ(flow.engine->tookFrom(EngineHand::Server), std::string("server hello").size());
    auto browserGets = onThread(relay.loop, [&] {
        Received got = readToEnd(browser);
        ::shutdown(browser, SHUT_WR);
        return got;
    });
    ASSERT_TRUE(relay.runUntilEnded([&] { return ready(browserGets) && ready(serverSends); }));
    EXPECT_TRUE(serverSends.get());
    Received atBrowser = browserGets.get();
    EXPECT_EQ(atBrowser.bytes.size(), down.size());
    EXPECT_TRUE(atBrowser.bytes == down);
}

// An HTTP connection may carry another request at any time: it stays with the engine,
// and a later request is scanned as the first was.
TEST(RelaySplice, AnHTTPConnectionNeverSwitches) {
    auto counting = std::make_unique<CountingEngine>();
    CountingEngine* engine = counting.get();
    Relay relay("/nonexistent", {}, "127.0.0.1", std::move(counting));
    ASSERT_TRUE(relay.connect());
    const std::string requests[] = {"GET /a HTTP/1.1\r\nHost: example.test\r\n\r\n",
                                    "GET /b HTTP/1.1\r\nHost: example.test\r\n\r\n"};
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    int server = relay.serverSide.get(), browser = relay.browser.get();
    auto serverSide = onThread(relay.loop, [&] {
        std::string got;
        for (const std::string& request : requests) {
            got += receiveExactly(server, request.size());
            sendAll(server, answer);
        }
        return got;
    });
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(sendAll(browser, requests[i]));
        auto browserGets =
            onThread(relay.loop, [&] { return receiveExactly(browser, answer.size()); });
        ASSERT_TRUE(
            relay.loop.runUntil([&] { return ready(browserGets); }, zelmor_test::kHangLimit));
        EXPECT_EQ(browserGets.get(), answer);
        EXPECT_EQ(relay.broker.scans.size(), size_t(i + 1));
        EXPECT_FALSE(relay.proxy->localNode()->splicesInput());
        EXPECT_FALSE(relay.proxy->remoteNode()->splicesInput());
    }
    ASSERT_TRUE(relay.loop.runUntil([&] { return ready(serverSide); }, zelmor_test::kHangLimit));
    EXPECT_EQ(serverSide.get(), requests[0] + requests[1]);
    EXPECT_EQ(engine->tookFrom(EngineHand::Client), requests[0].size() + requests[1].size());
}

}  // namespace
}  // namespace webd
