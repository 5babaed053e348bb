/*
 * Sends single requests through a relay whose broker gives a chosen answer, and checks whether the
 * response passes or is blocked. The helper plays both peers on threads while the calling thread
 * runs the loop, then gathers what each end and the collaborators saw. Two table tests vary the
 * reputation and scan answers; the others vary the destination and the request form. The last one
 * does so in a forked child, which reports to its parent as text over a pipe.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "relay_proxy_harness.h"
#include "webengine/qov_web_engine.h"

namespace webd {
namespace {

using namespace test;
using namespace std::chrono_literals;

// What the browser, the server and the collaborators see for one request to a
// private destination whose lookup the broker answers with `answer`; the server
// answers "hello" and closes.
struct Outcome {
    std::vector<foundation::Dictionary> lookups;
    std::vector<JEBBlockEvent> events;
    // True once the server's recv returned at least one byte, so a request stopped before the
    // server leaves it false.
    bool reachedServer = false;
    std::string atBrowser;
};

// The setup callback runs after the lookup answer is stored and before the connection is made, so
// it can still change the broker or the checks.
Outcome request(const std::string& requestText, foundation::Value answer,
                const char* destination = "127.0.0.1",
                const std::function<void(Relay&)>& setUp = {}) {
    EXPECT_TRUE(useProjectResources());
    Relay relay("/nonexistent", {}, destination);
    relay.broker.lyrAnswer = std::move(answer);
    if (setUp) setUp(relay);
    EXPECT_TRUE(relay.connect());
    int server = relay.serverSide.get(), browser = relay.browser.get();
    // One recv stands for the whole request. When nothing arrives, the shutdown further down makes
    // recv return 0 and the thread reports false.
    auto atServer = onThread(relay.loop, [&] {
        char buf[4096];
        if (::recv(server, buf, sizeof buf, 0) <= 0) return false;
        sendAll(server, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
        ::shutdown(server, SHUT_WR);
        return true;
    });
    EXPECT_TRUE(sendAll(browser, requestText));
    auto atBrowser = onThread(relay.loop, [&] { return readToEnd(browser).bytes; });
    // The result is not checked: after a time-out the shutdowns below end the reader, and the
    // caller's expectations then judge what it got.
    relay.loop.runUntil([&] { return ready(atBrowser); }, zelmor_test::kHangLimit);
    // Both readers end now, whatever the relay did: neither waits on a time-out.
    ::shutdown(browser, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    Outcome o;
    o.lookups = relay.broker.lookups;
    o.events = relay.sink.events;
    o.atBrowser = atBrowser.get();
    relay.browser.reset();
    relay.serverSide.reset();
    o.reachedServer = atServer.get();
    return o;
}

const std::string kProxyForm =
    "GET http://blocked.example/page HTTP/1.1\r\nHost: blocked.example\r\n\r\n";

TEST(RelayVerdict, ReputationAnswers) {
    using foundation::Dictionary;
    // Blocking takes both a zero return code and risk "h": code 3 with "h" passes, and so do code
    // 0 with "l" and a null answer.
    struct Case {
        const char* name;
        foundation::Value answer;
        bool blocked;
        // The URI id read as hexadecimal and written in decimal: "1aF" is 256 + 160 + 15 = 431. An
        // id that is not hexadecimal, such as "zz", still blocks, under rule "0".
        const char* ruleID;
    } cases[] = {
        {"no answer", nullptr, false, nullptr},
        {"high risk",
         Dictionary{{"LyrReturnCode", 0},
                    {"LyrRiskLevel", "h"},
                    {"LyrDorvUriId", "1aF"},
                    {"LyrThreatName", "Bad.Site"},
                    {"LYRQueryType", 1}},
         true, "431"},
        {"no verdict",
         Dictionary{{"LyrReturnCode", 3}, {"LyrRiskLevel", "h"}, {"LyrDorvUriId", "10"}}, false,
         nullptr},
        {"unreadable rule",
         Dictionary{{"LyrReturnCode", 0}, {"LyrRiskLevel", "h"}, {"LyrDorvUriId", "zz"}}, true,
         "0"},
        {"low risk", Dictionary{{"LyrReturnCode", 0}, {"LyrRiskLevel", "l"}}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = request(kProxyForm, c.answer);
        ASSERT_EQ(o.lookups.size(), 1u);
        EXPECT_EQ(o.lookups[0].at(kFilterRequestInfoQueryType), foundation::Value(1));
        EXPECT_EQ(o.events.size(), c.blocked ? 1u : 0u) << o.atBrowser.substr(0, 300);
        // The server's body directly after the blank line that ends the headers shows that its own
        // response came through to the end.
        EXPECT_EQ(o.atBrowser.ends_with("\r\n\r\nhello"), !c.blocked);
        // The count above is only an EXPECT, so a missing event must be caught here before the
        // first element is read.
        if (!c.blocked || o.events.empty()) continue;
        const JEBBlockEvent& e = o.events[0];
        EXPECT_EQ(e.at("ruleID"), foundation::Value(c.ruleID));
        EXPECT_EQ(e.at("detectionType"), foundation::Value("url"));
        EXPECT_EQ(e.at("action"), foundation::Value("blocked"));
        EXPECT_EQ(e.at("idSource"), foundation::Value("VIRURUZU"));
        EXPECT_EQ(e.at("ID").asString().size(), 25u);
        // The total is pinned as well as the fields above, so an event that gains or loses a key
        // fails even if those still match.
        EXPECT_EQ(e.size(), 8u);
    }
}

TEST(RelayVerdict, ContentScanAnswers) {
    using foundation::Dictionary;
    struct Case {
        const char* name;
        foundation::Value answer;
        const char* threat;  // null: passes
    } cases[] = {
        {"clean", Dictionary{{"ScanResult", 0}}, nullptr},
        {"no answer", nullptr, nullptr},
        {"infected", Dictionary{{"ScanResult", 4}, {"ScanThreat", "EICAR-Test"}}, "EICAR-Test"},
        // A scan block may come without a threat name: the event carries "".
        {"infected, unnamed", Dictionary{{"ScanResult", 4}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = request("GET /page HTTP/1.1\r\nHost: blocked.example\r\n\r\n", nullptr,
                            "127.0.0.1", [&](Relay& relay) {
                                // With this check off no lookup is made, as the empty list below
                                // confirms, so the scan answer alone decides the outcome.
                                relay.checks.check = false;
                                relay.broker.scanAnswer = c.answer;
                            });
        EXPECT_TRUE(o.lookups.empty());
        EXPECT_EQ(o.atBrowser.ends_with("\r\n\r\nhello"), c.threat == nullptr);
        // An ASSERT, because the lines below index the first event.
        ASSERT_EQ(o.events.size(), c.threat ? 1u : 0u);
        if (!c.threat) continue;
        EXPECT_EQ(o.events[0].at("threatName"), foundation::Value(c.threat));
        EXPECT_EQ(o.events[0].at("detectionType"), foundation::Value("content"));
        EXPECT_EQ(o.events[0].at("ruleID"), foundation::Value("0"));
    }
}

// A private destination gets URL lookups only for requests made through a proxy.
TEST(RelayVerdict, PrivateDestinationSkipsDirectRequests) {
    Outcome direct = request("GET /page HTTP/1.1\r\nHost: blocked.example\r\n\r\n", nullptr);
    EXPECT_TRUE(direct.lookups.empty());
    EXPECT_TRUE(direct.reachedServer);
    EXPECT_TRUE(direct.atBrowser.ends_with("hello"));
    Outcome viaProxy = request(kProxyForm, nullptr);
    EXPECT_EQ(viaProxy.lookups.size(), 1u);
}

// Destinations other than 127.0.0.1 live on the loopback of a network namespace of
// the test's own, made in a child process so that nothing else sees it.
TEST(RelayVerdict, LookupsByDestinationInANetworkNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    // Set up here, so that this process removes it: the child ends without clean-up.
    ASSERT_TRUE(useProjectResources());
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // The child's findings travel as text, since expectations that fail in a forked process
        // are not recorded in the parent's test result.
        std::string summary;
        // Only the child moves to the new namespace. Its loopback starts down and without these
        // addresses, so both must be set up before a relay can connect there.
        if (unshare(CLONE_NEWNET) != 0 ||
            std::system("ip link set lo up && ip addr add 192.168.1.10/32 dev lo && "
                        "ip addr add 203.0.113.5/32 dev lo") != 0) {
            summary = "skip";
        } else {
            // One line per request: the query types the broker was asked for.
            for (const char* destination : {"192.168.1.10", "203.0.113.5"}) {
                for (bool viaProxy : {false, true}) {
                    Outcome o =
                        request(viaProxy ? kProxyForm
                                         : "GET /page HTTP/1.1\r\nHost: blocked.example\r\n\r\n",
                                nullptr, destination);
                    summary += std::string(destination) + (viaProxy ? " proxy:" : " direct:");
                    // Query types are listed in the order asked: the public address gives "2 1"
                    // for either request form, the private one gives "1" through a proxy and
                    // nothing when direct.
                    for (const auto& l : o.lookups)
                        summary +=
                            " " + std::to_string(l.at(kFilterRequestInfoQueryType).integerOr(0));
                    summary += o.atBrowser.ends_with("hello") ? " passed\n" : " stopped\n";
                }
            }
        }
        (void)!::write(out[1], summary.data(), summary.size());
        // Leaves without running destructors or exit handlers, so the child neither removes the
        // resources the parent still owns nor goes on to run further tests.
        _exit(0);
    }
    ::close(out[1]);
    // The parent's copy of the write end has to be closed by now: while it stayed open, the read
    // loop would never see the end of the pipe.
    std::string summary;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) summary.append(buf, size_t(n));
    ::close(out[0]);
    // Reaped only after the pipe is drained, so a child blocked on a full pipe could not stall
    // both. The exit status is not needed: a child that died early leaves a summary that fails the
    // comparison.
    waitpid(child, nullptr, 0);
    if (summary == "skip") GTEST_SKIP() << "no network namespace could be made here";
    EXPECT_EQ(summary,
              "192.168.1.10 direct: passed\n"
              "192.168.1.10 proxy: 1 passed\n"
              "203.0.113.5 direct: 2 1 passed\n"
              "203.0.113.5 proxy: 2 1 passed\n");
}

}  // namespace
}  // namespace webd
