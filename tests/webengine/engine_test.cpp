// The engine through its flat function interface: held responses, lookups per
// request, framing faults and bounds that end the connection, statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chain_test_support.h"
#include "engine_driver.h"
#include "webengine/BusinessLogicHelper.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/http/HTTPLimits.h"
#include "webengine/http/HTTPProtocolHandler.h"

using enginetest::EngineDriver;

namespace {

const std::string kGet = "GET /a HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST(WebEngine, ResponseIsHeldUntilTheVerdictThenReleasedUnchanged) {
    EngineDriver e;
    e.client(kGet);
    EXPECT_EQ(e.toServer, kGet);  // the request is not held
    ASSERT_EQ(e.urlLookups.size(), 1u);
    EXPECT_EQ(e.urlLookups[0].url, "http://www.example.test/a");
    e.server(kOk);
    EXPECT_EQ(QOVclientBytesAvailable(e.handle()), 0u);
    EXPECT_TRUE(QOVclientHasOutput(e.handle()));
    EXPECT_FALSE(QOVclientIsEos(e.handle()));
    EXPECT_EQ(e.toClient, "");
    e.verdict(e.urlLookups[0].token, true);
    EXPECT_EQ(e.toClient, kOk);
}

TEST(WebEngine, PipelinedResponsesLeaveInRequestOrder) {
    EngineDriver e;
    const std::string second = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
    e.client(kGet + "GET /b HTTP/1.1\r\nHost: www.example.test\r\n\r\n");
    ASSERT_EQ(e.urlLookups.size(), 2u);
    e.server(kOk + second);
    e.verdict(e.urlLookups[1].token, true);
    EXPECT_EQ(e.toClient, "");
    e.verdict(e.urlLookups[0].token, true);
    EXPECT_EQ(e.toClient, kOk + second);
}

// More requests than one connection keeps exchanges for, each answered as soon as
// it has reached the server, with the newest verdicts given first: exchanges leave
// the front of the list while new ones join its back, and each response still
// leaves in request order.
TEST(WebEngine, ALongPipelineAnsweredNewestFirstKeepsRequestOrder) {
    constexpr size_t kRequests = 150;
    EngineDriver e;
    std::string requests;
    std::vector<std::string> responses;
    for (size_t i = 0; i < kRequests; ++i) {
        const std::string n = std::to_string(i);
        requests += "GET /" + n + " HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
        responses.push_back("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n.size() + 1) +
                            "\r\n\r\nr" + n);
    }
    e.client(requests);
    size_t sent = 0, answered = 0;
    while (answered < kRequests) {
        size_t received = 0;
        for (size_t at = 0; (at = e.toServer.find("\r\n\r\n", at)) != std::string::npos; at += 4)
            ++received;
        std::string batch;
        for (; sent < received; ++sent) batch += responses[sent];
        const size_t asked = e.urlLookups.size();
        ASSERT_TRUE(!batch.empty() || asked > answered) << "stuck after " << sent << " answers";
        e.server(batch);
        for (size_t i = asked; i-- > answered;) e.verdict(e.urlLookups[i].token, true);
        answered = asked;
    }
    std::string all;
    for (const std::string& r : responses) all += r;
    EXPECT_EQ(e.toServer, requests);
    EXPECT_EQ(e.toClient, all);
    ASSERT_EQ(e.urlLookups.size(), kRequests);
    for (size_t i = 0; i < kRequests; ++i)
        EXPECT_EQ(e.urlLookups[i].url, "http://www.example.test/" + std::to_string(i));
}

// The header block ends at CR LF CR only with its LF: a CR that follows is a bare
// CR, which a server may read differently, and ends the connection before the
// next request passes.
TEST(WebEngine, ABareCrAfterCrLfCrEndsTheConnection) {
    EngineDriver e(true, true);
    e.client("GET /a HTTP/1.1\r\nHost: h\r\n\r");
    const std::string next = "\rGET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_EQ(QOVclientInput(e.handle(), next.data(), next.size()), next.size());
    e.pump();
    EXPECT_EQ(e.urlLookups.size(), 0u);
    EXPECT_EQ(e.toServer.find("GET /b"), std::string::npos);
    EXPECT_FALSE(QOVclientNeedsInput(e.handle()));
}

TEST(WebEngine, ViaProxyTable) {
    struct Case {
        std::string requestLine;
        std::string url;
        bool viaProxy;
    } cases[] = {
        {"CONNECT www.example.test:443 HTTP/1.1", "https://www.example.test:443", true},
        {"GET http://www.example.test/x HTTP/1.1", "http://www.example.test/x", true},
        {"GET /x HTTP/1.1", "http://www.example.test/x", false},
        {"OPTIONS * HTTP/1.1", "http://www.example.test/", false},
        {"OPTIONS /x HTTP/1.1", "http://www.example.test/", false},
    };
    for (const Case& c : cases) {
        EngineDriver e;
        e.client(c.requestLine + "\r\nHost: www.example.test\r\n\r\n");
        ASSERT_EQ(e.urlLookups.size(), 1u) << c.requestLine;
        EXPECT_EQ(e.urlLookups[0].url, c.url) << c.requestLine;
        EXPECT_EQ(e.urlLookups[0].viaProxy, c.viaProxy) << c.requestLine;
    }
}

TEST(WebEngine, EveryRequestAfterALoneLfBlockIsLookedUp) {
    EngineDriver e(true, true);
    const std::string requests = "GET /a HTTP/1.1\n\nGET /b HTTP/1.1\n\n";
    e.client(requests);
    ASSERT_EQ(e.urlLookups.size(), 2u);
    EXPECT_EQ(e.urlLookups[0].url, "http://198.51.100.10/a");
    EXPECT_EQ(e.urlLookups[1].url, "http://198.51.100.10/b");
    EXPECT_EQ(e.toServer, requests);
}

TEST(WebEngine, ALoneLineEndBetweenRequestsStartsNoEmptyRequest) {
    EngineDriver e(true, true);
    e.client("POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
    e.server(kOk);
    e.client("\r\n");
    e.client("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    e.server(kOk);
    ASSERT_EQ(e.urlLookups.size(), 2u);
    EXPECT_EQ(e.urlLookups[1].url, "http://h/b");
    EXPECT_EQ(e.toClient, kOk + kOk);
}

struct Ending {
    const char* name;
    std::string client;
    std::string server;
    const char* reason;
};

class ConnectionEnds : public ::testing::TestWithParam<Ending> {};

// What a server could read differently from us, or what goes past a bound, ends
// the connection both ways with one log line; nothing after it is relayed.
TEST_P(ConnectionEnds, BothWaysWithALogLine) {
    const Ending& c = GetParam();
    chaintest::LogCapture log;
    EngineDriver e(true, true);
    e.client(c.client);
    if (!c.server.empty()) e.server(c.server);
    const std::string toServer = e.toServer, toClient = e.toClient;
    EXPECT_TRUE(QOVclientIsEos(e.handle()));
    EXPECT_TRUE(QOVserverIsEos(e.handle()));
    EXPECT_FALSE(QOVclientNeedsInput(e.handle()));
    EXPECT_FALSE(QOVserverNeedsInput(e.handle()));
    e.client("GET /late HTTP/1.1\r\n\r\n");
    e.server(kOk);
    EXPECT_EQ(e.toServer, toServer);
    EXPECT_EQ(e.toClient, toClient);
    EXPECT_EQ(log.texts("Ending connection: "),
              std::vector<std::string>{std::string("Ending connection: ") + c.reason});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionEnds,
    ::testing::Values(
        Ending{"codingList",
               "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\nGET /hidden "
               "HTTP/1.1\r\n\r\n",
               "", "Unsupported Transfer-Encoding"},
        Ending{"signedLength",
               "POST / HTTP/1.1\r\nContent-Length: +4\r\n\r\nGET /hidden HTTP/1.1\r\n\r\n", "",
               "Invalid Content-Length"},
        Ending{"responseLength", kGet, "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello",
               "Invalid Content-Length"},
        Ending{"headerLine",
               kGet + "GET /b HTTP/1.1\r\nX: " + std::string(QOV::kMaxHeaderLineLength, 'a'), "",
               "Header line too long"},
        Ending{"statusLine", kGet, "HTTP/1.1 200 " + std::string(QOV::kMaxStartLineLength, 'a'),
               "Status line too long"},
        // Behind a tunnel request the server may speak first, but not without bound.
        Ending{"unaskedServerBytesInATunnel", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n",
               "HTTP/1.1 200 Connection established\r\n\r\n" + std::string((1 << 20) + 1, 'u'),
               "Too much server data outside any exchange"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebEngine, WebSocketUpgradeSwitchesToARawPipe) {
    chaintest::LogCapture log;
    EngineDriver e(true, true);
    const std::string upgrade =
        "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    const std::string switched =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n";
    e.client(upgrade);
    e.server(switched);
    // Frames that look like requests are not requests any more.
    e.client("GET /not-a-request HTTP/1.1\r\n\r\n");
    e.server("\x81\x02hi");
    EXPECT_EQ(e.urlLookups.size(), 1u);
    EXPECT_EQ(e.toServer, upgrade + "GET /not-a-request HTTP/1.1\r\n\r\n");
    EXPECT_EQ(e.toClient, switched + "\x81\x02hi");
    auto lines = log.texts("XDBGOUT: ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("XDBGOUT: Protocol Change [checkForProtocolChange:", 0), 0u);
    EXPECT_EQ(lines[1].rfind("XDBGOUT: Changing to WebSockets [checkForProtocolChange:", 0), 0u);
}

TEST(WebEngine, ClientBytesWaitInTheCacheUntilTheChainIsChosen) {
    EngineDriver e;
    e.client("GET /a HT");
    EXPECT_TRUE(QOVclientNeedsInput(e.handle()));
    EXPECT_EQ(QOVserverBytesAvailable(e.handle()), 0u);
    EXPECT_TRUE(QOVserverHasOutput(e.handle()));
    EXPECT_TRUE(e.urlLookups.empty());
    e.client("TP/1.1\r\n\r\n");
    EXPECT_EQ(e.toServer, "GET /a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(e.urlLookups.size(), 1u);
}

TEST(WebEngine, AServerThatSpeaksFirstGetsAPassThroughChain) {
    EngineDriver e;
    e.server("220 mail.example.test ESMTP\r\n");
    EXPECT_EQ(e.toClient, "220 mail.example.test ESMTP\r\n");
    e.client("EHLO me\r\n");
    EXPECT_EQ(e.toServer, "EHLO me\r\n");
    EXPECT_TRUE(e.urlLookups.empty());
}

TEST(WebEngine, StatisticsLineAtDestruction) {
    chaintest::LogCapture log;
    void* engine = newQOVWebEngine();
    EXPECT_FALSE(QOVisBroken(engine));
    deleteQOVWebEngine(engine);
    deleteQOVWebEngine(nullptr);
    auto lines = log.texts("Finished (");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    const size_t close = line.find("): total=0bytes, lifetime=");
    ASSERT_NE(close, std::string::npos) << line;
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef", 12), close)
        << line;  // the engine's address
    EXPECT_EQ(line.rfind("Finished (0x", 0), 0u);
    const size_t ms = line.find("ms, firstResponse=0ms, businessLogicDelay=0ms, timeInCache=0ms");
    ASSERT_NE(ms, std::string::npos) << line;
    const size_t digits = close + std::strlen("): total=0bytes, lifetime=");
    EXPECT_GT(ms, digits);
    EXPECT_EQ(line.find_first_not_of("0123456789", digits), ms) << line;
    EXPECT_EQ(ms + std::strlen("ms, firstResponse=0ms, businessLogicDelay=0ms, timeInCache=0ms"),
              line.size());
}

TEST(WebEngine, InvalidTokenThrowsAndTheEngineGoesOn) {
    EngineDriver e;
    e.client(kGet);
    ScanResults results{};
    results.clean = true;
    EXPECT_THROW(QOVscan_result(e.handle(), 1, &results), QOV::WebEngineException);
    e.server(kOk);
    e.verdict(0, true);
    EXPECT_EQ(e.toClient, kOk);
}

TEST(HTTPProtocolHandler, NoExchangeNoInformation) {
    QOV::BusinessLogicHelper services;
    QOV::HTTPProtocolHandler handler(services);
    try {
        handler.getUri();
        FAIL() << "no exception";
    } catch (const QOV::WebEngineException& e) {
        EXPECT_STREQ(e.what(), "Transaction information not available");
    }
}

}  // namespace
