// Connections dealt over three relay loops, as the daemon deals them, with the broker and
// the block-event sink on the test's (main) loop: every connection finishes, each gets
// its own answers in order, and each block page and block event reaches the connection
// whose request was blocked, with pipelined requests on many connections at once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay_proxy_harness.h"
#include "webd/daemon/RelayLoop.h"

namespace webd::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLoops = 3;
constexpr size_t kConnections = 24;
constexpr size_t kRequests = 4;

// Even connections have one request blocked (which one moves along); odd ones none.
std::optional<size_t> blockedRequest(size_t c) {
    if (c % 2) return std::nullopt;
    return (c / 2) % kRequests;
}

std::string path(size_t c, size_t i) {
    if (blockedRequest(c) == i) return "/blocked/c" + std::to_string(c);
    return "/c" + std::to_string(c) + "-r" + std::to_string(i);
}

std::string answerFor(const std::string& requestPath) {
    std::string body = "answer to " + requestPath;
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers on the main loop, a pass after each request, from the main thread only:
// lookups of blocked paths block, everything else is clean.
struct MainLoopBroker : FilterRequestBroker {
    explicit MainLoopBroker(foundation::RunLoop& l) : loop(l), thread(std::this_thread::get_id()) {}
    foundation::RunLoop& loop;
    std::thread::id thread;
    int next = 0;
    bool offThread = false;

    std::optional<std::string> requestLYRLookup(
        const foundation::Dictionary& info,
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol> sender) override {
        offThread |= std::this_thread::get_id() != thread;
        std::string url = info.at(kFilterRequestInfoDestination).stringOr("");
        foundation::Value verdict;
        if (url.find("/blocked/") != std::string::npos) verdict = blockingAnswer("Mal/Test");
        std::string token = "job-" + std::to_string(next++);
        loop.defer([this, sender, token, verdict] {
            sender->filterRequestBrokerDidReceiveLYRResult(*this, verdict, token);
        });
        return token;
    }
    std::optional<std::string> requestWebContentScan(
        const foundation::Dictionary&,
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol> sender) override {
        offThread |= std::this_thread::get_id() != thread;
        std::string token = "Scan-" + std::to_string(next++);
        loop.defer([this, sender, token] {
            sender->filterRequestBrokerDidReceiveScanResult(*this, foundation::Value(), token);
        });
        return token;
    }
};

struct MainThreadSink : BlockEventSink {
    std::thread::id thread = std::this_thread::get_id();
    std::vector<JEBBlockEvent> events;
    bool offThread = false;
    void blockEventDidOccur(const JEBBlockEvent& event) override {
        offThread |= std::this_thread::get_id() != thread;
        events.push_back(event);
    }
};

// The origin: answers every request of a connection as it arrives, until the relay
// ends the connection.
void serveOrigin(int listener, std::atomic<bool>& stop) {
    std::vector<std::thread> served;
    while (!stop) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;  // the listener's receive time-out: look at `stop` again
        served.emplace_back([fd] {
            UniqueFd conn(fd);
            timeval wait{20, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            std::string got;
            char buf[4096];
            for (;;) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                got.append(buf, static_cast<size_t>(n));
                size_t end;
                while ((end = got.find("\r\n\r\n")) != std::string::npos) {
                    size_t from = got.find(' ') + 1;
                    std::string target = got.substr(from, got.find(' ', from) - from);
                    size_t host = target.find("://");
                    if (host != std::string::npos)
                        target = target.substr(target.find('/', host + 3));
                    if (!sendAll(fd, answerFor(target))) return;
                    got.erase(0, end + 4);
                }
            }
        });
    }
    for (auto& t : served) t.join();
}

TEST(RelayLoops, ConnectionsSpreadOverTheLoopsFinishAndEachBlockReachesItsOwnConnection) {
    ASSERT_TRUE(useProjectResources());
    foundation::RunLoop& loop = foundation::RunLoop::current();
    foundation::Resources resources(ZELMOR_SOURCE_DIR "/resources");
    MainLoopBroker broker(loop);
    MainThreadSink sink;

    uint16_t originPort = 0, frontPort = 0;
    UniqueFd origin = listenOn("127.0.0.1", originPort);
    UniqueFd front = listenOn("127.0.0.1", frontPort);
    ASSERT_TRUE(origin && front);
    timeval tick{0, 100000};
    setsockopt(origin.get(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    std::atomic<bool> stopOrigin{false};
    std::thread originThread([&] { serveOrigin(origin.get(), stopOrigin); });

    std::vector<std::unique_ptr<RelayLoop>> relays;
    for (size_t i = 0; i < kLoops; ++i)
        relays.push_back(std::make_unique<RelayLoop>(
            loop, RelayLoopCollaborators{broker, sink, resources}, QOVProxyOptions{}));
    FilterSettings settings;
    settings.reputationLookupEnabled = settings.contentScanningEnabled = true;
    for (auto& relay : relays) relay->setSettings(settings);

    // Each client sends its requests at once (pipelined), reads what it expects, and
    // holds a clean connection open until told to let go.
    std::vector<std::string> received(kConnections);
    std::vector<int> errors(kConnections, 0);
    std::atomic<size_t> answered{0};
    std::atomic<bool> letGo{false};
    std::vector<std::thread> clients;
    for (size_t c = 0; c < kConnections; ++c) {
        clients.emplace_back([&, c] {
            UniqueFd fd = connectTo("127.0.0.1", frontPort);
            timeval wait{20, 0};
            setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            std::string requests, expected;
            for (size_t i = 0; i < kRequests; ++i) {
                // In proxy form: looked up although the destination is private.
                requests +=
                    "GET http://h.example" + path(c, i) + " HTTP/1.1\r\nHost: h.example\r\n\r\n";
                expected += answerFor(path(c, i));
            }
            if (!sendAll(fd.get(), requests)) errors[c] = -1;
            if (blockedRequest(c)) {
                Received r = readToEnd(fd.get());  // the relay ends it after the page
                received[c] = r.bytes;
                errors[c] = r.error;
                ++answered;
                return;
            }
            std::string& got = received[c];
            char buf[4096];
            while (got.size() < expected.size()) {
                ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
                if (n <= 0) {
                    errors[c] = n < 0 ? errno : -1;
                    break;
                }
                got.append(buf, static_cast<size_t>(n));
            }
            ++answered;
            letGo.wait(false);  // hold the connection open until told
        });
    }
    // The clients and the relay loops make progress on threads of their own, which do
    // not wake this loop: it looks at their progress every few milliseconds.
    foundation::EventSource look = loop.addTimer(
        5ms, [] {}, 5ms);
    // Accepted in turn, dealt in turn, as the daemon does.
    for (size_t c = 0; c < kConnections; ++c) {
        UniqueFd accepted(::accept4(front.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);
        relays[c % kLoops]->relay(std::move(accepted), "127.0.0.1", originPort);
    }
    EXPECT_TRUE(loop.runUntil([&] { return answered == kConnections; }, zelmor_test::kHangLimit));

    // The clean connections are still open, on every loop.
    for (size_t i = 0; i < kLoops; ++i) EXPECT_GT(relays[i]->proxyCount(), 0u) << "loop " << i;
    letGo = true;
    letGo.notify_all();
    for (auto& t : clients) t.join();
    EXPECT_TRUE(loop.runUntil(
        [&] {
            for (auto& relay : relays)
                if (relay->proxyCount() != 0) return false;
            return true;
        },
        zelmor_test::kHangLimit))
        << "a relayed connection did not finish";

    std::set<std::string> blockedSites;
    for (size_t c = 0; c < kConnections; ++c) {
        SCOPED_TRACE("connection " + std::to_string(c));
        EXPECT_EQ(errors[c], 0);
        const std::string& got = received[c];
        std::string before;
        size_t clean = blockedRequest(c).value_or(kRequests);
        for (size_t i = 0; i < clean; ++i) before += answerFor(path(c, i));
        ASSERT_EQ(got.substr(0, before.size()), before);
        if (!blockedRequest(c)) {
            EXPECT_EQ(got.size(), before.size());
            continue;
        }
        blockedSites.insert(path(c, clean));
        std::string page = got.substr(before.size());
        EXPECT_EQ(page.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << page.substr(0, 200);
        // Its own blocked address, nobody else's ("/blocked/c2", not "/blocked/c20").
        size_t at = page.find(path(c, clean));
        ASSERT_NE(at, std::string::npos) << page;
        EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(page[at + path(c, clean).size()])));
    }
    // One event per blocked connection, each for that connection's own address, all
    // delivered on the main loop.
    EXPECT_TRUE(loop.runUntil([&] { return sink.events.size() >= blockedSites.size(); }, 10s));
    std::set<std::string> eventSites;
    for (const auto& e : sink.events) {
        std::string site = e.at("blockedSite").stringOr("");
        eventSites.insert(site.substr(site.find("/blocked/")));
    }
    EXPECT_EQ(sink.events.size(), blockedSites.size());
    EXPECT_EQ(eventSites, blockedSites);
    EXPECT_FALSE(broker.offThread) << "the broker was called off the main loop";
    EXPECT_FALSE(sink.offThread) << "a block event was delivered off the main loop";

    for (auto& relay : relays) relay->stop();
    stopOrigin = true;
    originThread.join();
}

}  // namespace
}  // namespace webd::test
