// A relayed connection on loopback for the proxy tests: the test's browser end and
// server end are blocking sockets driven from threads, the proxy runs on the test
// thread's loop with a real engine (or a double), a scripted broker, checks and
// block-event sink.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/Paths.h"
#include "foundation/core/UniqueFd.h"
#include "foundation/loop/RunLoop.h"
#include "foundation/resources/Resources.h"
#include "support/WaitLimits.h"
#include "webd/relay/QOVProxy.h"

namespace webd::test {

using foundation::UniqueFd;

// On an IPv4 or (such as "::1") IPv6 address; empty when it cannot listen there.
inline UniqueFd listenOn(const char* address, uint16_t& port) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    socklen_t len = sizeof *v4;
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof *v6;
    } else {
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, address, &v4->sin_addr);
    }
    UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto* a = reinterpret_cast<sockaddr*>(&storage);
    if (::bind(fd.get(), a, len) != 0) return {};
    if (::listen(fd.get(), 16) != 0) return {};
    getsockname(fd.get(), a, &len);
    port = ntohs(storage.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
    return fd;
}

inline UniqueFd connectTo(const char* address, uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return fd;
}

inline bool sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Received {
    std::string bytes;
    int error = 0;  // errno of a failed read, 0 for an orderly end
};

inline Received readToEnd(int fd) {
    Received r;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            r.bytes.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0) r.error = errno;
        return r;
    }
}

// Bytes that show a shifted or dropped block: each 8-byte group holds its offset.
inline std::string pattern(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(((i / 8) * 2654435761u + seed) >> (8 * (i % 4)));
    return s;
}

struct ScriptedBroker : FilterRequestBroker {
    explicit ScriptedBroker(foundation::RunLoop& l) : loop(l) {}
    foundation::RunLoop& loop;
    bool refuse = false;
    foundation::Value lyrAnswer;   // nil: clean
    foundation::Value scanAnswer;  // nil: clean
    std::vector<foundation::Dictionary> lookups, scans;
    int next = 0;
    int scansAnswered = 0;
    // Lookups wait for the test's answerLookup instead of being answered on the next
    // pass of the loop.
    bool holdLookups = false;
    struct Held {
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol> sender;
        std::string token;
    };
    std::vector<Held> held;  // by lookup, in the order asked

    std::optional<std::string> requestLYRLookup(
        const foundation::Dictionary& info,
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol> sender) override {
        lookups.push_back(info);
        if (refuse) return std::nullopt;
        std::string token = "job-" + std::to_string(next++);
        if (holdLookups) {
            held.push_back({sender, token});
            return token;
        }
        loop.defer([this, sender, token] {
            sender->filterRequestBrokerDidReceiveLYRResult(*this, lyrAnswer, token);
        });
        return token;
    }
    std::optional<std::string> requestWebContentScan(
        const foundation::Dictionary& info,
        std::shared_ptr<QOVFilterRequestBrokerDelegateProtocol> sender) override {
        scans.push_back(info);
        if (refuse) return std::nullopt;
        std::string token = "Scan-" + std::to_string(next++);
        loop.defer([this, sender, token] {
            ++scansAnswered;
            sender->filterRequestBrokerDidReceiveScanResult(*this, scanAnswer, token);
        });
        return token;
    }
    // Answers held lookup `i` now.
    void answerLookup(size_t i, const foundation::Value& answer) {
        held.at(i).sender->filterRequestBrokerDidReceiveLYRResult(*this, answer, held[i].token);
    }
};

// A reputation answer that blocks.
inline foundation::Value blockingAnswer(const char* threat) {
    return foundation::Dictionary{{"LyrReturnCode", 0},
                                  {"LyrRiskLevel", "h"},
                                  {"LyrThreatName", threat},
                                  {"LYRQueryType", 1}};
}

// The engine reads its block-page templates from the installed resources: points the
// root prefix at a folder of the test's own (removed at exit) whose resource folder is
// the project's. Once per process; false when it could not be set up.
inline bool useProjectResources() {
    struct Root {
        std::filesystem::path dir;
        bool linked = false;
        Root() {
            char name[] = "/tmp/relay-root-XXXXXX";
            if (!mkdtemp(name)) return;
            dir = name;
            std::filesystem::path share =
                dir / std::filesystem::path(
                          foundation::paths::get(foundation::paths::Location::Resources))
                          .relative_path();
            std::error_code error;
            std::filesystem::create_directories(share.parent_path(), error);
            std::filesystem::create_directory_symlink(ZELMOR_SOURCE_DIR "/resources", share, error);
            linked = !error && setenv(foundation::paths::kRootVariable, name, 1) == 0;
        }
        ~Root() {
            std::error_code error;
            if (!dir.empty()) std::filesystem::remove_all(dir, error);
        }
    };
    static const Root root;
    return root.linked;
}

struct ScriptedChecks : FilterChecks {
    bool check = true, scan = true;
    bool shouldCheckReputationForAddress(const std::string&) override { return check; }
    bool shouldScanWebContentForAddress(const std::string&) override { return scan; }
};

struct CollectingSink : BlockEventSink {
    std::vector<JEBBlockEvent> events;
    void blockEventDidOccur(const JEBBlockEvent& event) override { events.push_back(event); }
};

// The result of work on a thread of its own; the thread is joined when this goes.
template <typename R>
struct ThreadResult {
    std::future<R> result;
    std::future<void> thread;
    R get() { return result.get(); }
};

template <typename R>
bool ready(const ThreadResult<R>& r) {
    return r.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs `fn` on a thread of its own and wakes `loop` once its result is ready, so that
// a loop waiting for the result sees it at once.
template <typename Fn>
auto onThread(foundation::RunLoop& loop, Fn fn) {
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    ThreadResult<R> r;
    r.result = promise->get_future();
    r.thread = std::async(std::launch::async, [&loop, promise, fn = std::move(fn)]() mutable {
        promise->set_value(fn());
        loop.post([] {});
    });
    return r;
}

// What each end of a relay sent and received when both sent at once.
struct BothWays {
    bool browserSent = false, serverSent = false;
    Received atBrowser, atServer;
};

// Each end got exactly what the other sent.
inline void expectCarriedExactly(const BothWays& moved, const std::string& up,
                                 const std::string& down) {
    EXPECT_TRUE(moved.browserSent);
    EXPECT_TRUE(moved.serverSent);
    EXPECT_EQ(moved.atServer.bytes.size(), up.size());
    EXPECT_TRUE(moved.atServer.bytes == up);
    EXPECT_EQ(moved.atBrowser.bytes.size(), down.size());
    EXPECT_TRUE(moved.atBrowser.bytes == down);
}

// How many passes `loop` made in `span`: one that waits on nothing makes none.
inline int wakeupsWithin(foundation::RunLoop& loop, std::chrono::milliseconds span) {
    using namespace std::chrono_literals;
    int wakeups = 0;
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (loop.runOnce(std::max(left, 1ms))) ++wakeups;
    }
    return wakeups;
}

// One proxied connection: browser -> proxy -> server at `serverAddress`.
struct Relay {
    // `engine` null: the web engine.
    explicit Relay(const std::string& resourceDir = "/nonexistent", QOVProxyOptions options = {},
                   const char* serverAddress = "127.0.0.1",
                   std::unique_ptr<EngineAdapter> engine = nullptr)
        : resources(resourceDir) {
        server = listenOn(serverAddress, serverPort);
        UniqueFd browserListen = listenOn("127.0.0.1", browserPort);
        browser = connectTo("127.0.0.1", browserPort);
        UniqueFd accepted(::accept4(browserListen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        proxy = QOVProxy::create(std::move(accepted), {broker, sink, checks, resources}, loop,
                                 std::move(options), std::move(engine));
        proxy->setValidObserver([this](QOVProxy&) { ++invalidations; });
        address = serverAddress;
    }
    // Calls the loop still holds for the proxy (deferred feeds, answers) run while
    // this relay's collaborators exist, and none of them reaches this relay after it.
    ~Relay() {
        if (proxy) proxy->setValidObserver(nullptr);
        proxy.reset();
        while (loop.runOnce(std::chrono::milliseconds(0))) {
        }
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Connects the proxy and accepts its connection at the server end.
    bool connect() {
        if (!proxy->runUsingRemotePointAddress(address, serverPort)) return false;
        auto accepted = onThread(
            loop, [this] { return ::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC); });
        loop.runUntil([&] { return ready(accepted); }, zelmor_test::kHangLimit);
        serverSide.reset(accepted.get());
        return bool(serverSide);
    }

    // The browser sends `up` and the server `down` at once, each then ending its
    // sending, and both read to the end; the loop runs until that and the proxy's end.
    // Nothing (and a test failure) when the relay hangs.
    std::optional<BothWays> sendBothWays(const std::string& up, const std::string& down) {
        int b = browser.get(), s = serverSide.get();
        auto sends = [](int fd, const std::string& data) {
            bool ok = sendAll(fd, data);
            ::shutdown(fd, SHUT_WR);
            return ok;
        };
        auto browserSends = onThread(loop, [&] { return sends(b, up); });
        auto serverSends = onThread(loop, [&] { return sends(s, down); });
        auto browserGets = onThread(loop, [&] { return readToEnd(b); });
        auto serverGets = onThread(loop, [&] { return readToEnd(s); });
        bool ended = runUntilEnded([&] { return ready(browserGets) && ready(serverGets); });
        EXPECT_TRUE(ended) << "the relay did not carry both ways to the end";
        if (!ended) {
            // The threads end with the sockets: none of them is left waiting.
            ::shutdown(b, SHUT_RDWR);
            ::shutdown(s, SHUT_RDWR);
            return std::nullopt;
        }
        return BothWays{browserSends.get(), serverSends.get(), browserGets.get(), serverGets.get()};
    }

    // Runs the loop until the proxy is no longer valid and `done` holds.
    bool runUntilEnded(
        const std::function<bool()>& done = [] { return true; },
        std::chrono::milliseconds limit = zelmor_test::kHangLimit) {
        return loop.runUntil([&] { return invalidations > 0 && done(); }, limit);
    }

    foundation::RunLoop& loop = foundation::RunLoop::current();
    foundation::Resources resources;
    ScriptedBroker broker{loop};
    ScriptedChecks checks;
    CollectingSink sink;
    std::string address;
    uint16_t serverPort = 0, browserPort = 0;
    UniqueFd server, browser, serverSide;
    std::shared_ptr<QOVProxy> proxy;
    int invalidations = 0;
};

template <typename T>
bool ready(const std::future<T>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace webd::test
