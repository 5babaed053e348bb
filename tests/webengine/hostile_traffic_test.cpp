// Hostile traffic through the flat interface: every request a server reads from
// what the engine passed on had its URL lookup, and what the engine cannot read
// as a server would ends the connection instead of passing on unread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chain_test_support.h"
#include "engine_driver.h"
#include "replay/StrictRequests.h"
#include "tls_hello_fixture.h"
#include "webengine/BusinessLogicHelper.h"
#include "webengine/WebEngine.h"

using enginetest::EngineDriver;

namespace {

const char* const kAddress = "198.51.100.10";
const std::string kGet = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Every request a strict server reads from what reached it was looked up, in order.
void expectEveryRequestLookedUp(const EngineDriver& e) {
    std::vector<std::string> urls;
    for (const auto& l : e.urlLookups) urls.push_back(l.url);
    const auto requests = replay::readStrictRequests(e.toServer, kAddress);
    const replay::StrictRequest* r = replay::firstRequestNotLookedUp(requests, urls);
    EXPECT_EQ(r, nullptr) << "no lookup for " << r->method << " " << r->target;
}

struct Case {
    const char* name;
    std::string client;
    std::string server;
    size_t piece;                   // client bytes are fed in pieces of this size
    std::vector<std::string> urls;  // the lookups, in order
    const char* ending;             // the "Ending connection" reason, or null
};

class Hostile : public ::testing::TestWithParam<Case> {};

TEST_P(Hostile, LookedUpOrEnded) {
    const Case& c = GetParam();
    chaintest::LogCapture log;
    EngineDriver e(true, true, kAddress);
    e.client(c.client, c.piece);
    if (!c.server.empty()) e.server(c.server);
    std::vector<std::string> urls;
    for (const auto& l : e.urlLookups) urls.push_back(l.url);
    EXPECT_EQ(urls, c.urls);
    expectEveryRequestLookedUp(e);
    auto endings = log.texts("Ending connection: ");
    if (c.ending == nullptr) {
        EXPECT_TRUE(endings.empty()) << endings.front();
        EXPECT_TRUE(QOVclientNeedsInput(e.handle()));
    } else {
        ASSERT_EQ(endings.size(), 1u);
        EXPECT_EQ(endings[0].rfind(std::string("Ending connection: ") + c.ending, 0), 0u)
            << endings[0];
        EXPECT_TRUE(QOVclientIsEos(e.handle()));
        EXPECT_TRUE(QOVserverIsEos(e.handle()));
        EXPECT_EQ(e.toServer.find("hidden"), std::string::npos);
    }
}

const std::string kHidden = "GET /hidden HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kLongPath = "/" + std::string(3000, 'p');
const std::string kChunkedPost =
    "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Hostile,
    ::testing::Values(
        // Once HTTP, what is not a request ends the connection; near-requests are read.
        Case{"garbageAfterRequest",
             kGet + "HELLO\r\n" + kHidden,
             "",
             SIZE_MAX,
             {"http://h/a"},
             "Invalid request line"},
        Case{"versionTenAfterRequest",
             kGet + "GET /hidden HTTP/1.10\r\nHost: h\r\n\r\n",
             "",
             SIZE_MAX,
             {"http://h/a"},
             "Invalid request line"},
        Case{"tlsAfterRequest",
             kGet + std::string("\x16\x03\x01\x00\x05\x01hidden", 12),
             "",
             SIZE_MAX,
             {"http://h/a"},
             "Invalid request line"},
        Case{"tabsAfterRequest",
             kGet + "GET\t/b\tHTTP/1.1\r\nHost: h\r\n\r\n",
             "",
             SIZE_MAX,
             {"http://h/a", "http://h/b"},
             nullptr},
        Case{"highByteTargetAfterRequest",
             kGet + "GET /\xc3\xa9 HTTP/1.1\r\nHost: h\r\n\r\n",
             "",
             SIZE_MAX,
             {"http://h/a", "http://h/\xc3\xa9"},
             nullptr},
        // The first line waits for its end up to the line bound.
        Case{"longFirstLineInPieces",
             "GET " + kLongPath + " HTTP/1.1\r\nHost: h\r\n\r\n",
             "",
             1460,
             {"http://h" + kLongPath},
             nullptr},
        Case{"emptyLinesBeforeFirstRequest",
             std::string(2200, '\n') + kGet,
             "",
             1460,
             {"http://h/a"},
             nullptr},
        // A first line that begins with a method and white space is HTTP.
        Case{"tabsFirst",
             "GET\t/x\tHTTP/1.1\r\nHost: h\r\n\r\n",
             "",
             SIZE_MAX,
             {"http://h/x"},
             nullptr},
        Case{"highByteTargetFirst",
             "GET /\xff HTTP/1.1\r\nHost: h\r\n\r\n",
             "",
             SIZE_MAX,
             {"http://h/\xff"},
             nullptr},
        Case{"bareGetFirst", "GET /hidden\r\n\r\n", "", SIZE_MAX, {}, "Invalid request line"},
        // HTTP/2 with prior knowledge: its frames cannot be read, at the start of a
        // connection or behind a tunnel request.
        Case{"http2Preface",
             "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + kHidden,
             "",
             7,
             {},
             "HTTP/2 connection preface"},
        Case{
            "http2BehindConnect",
            "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\n\r\nPRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + kHidden,
            "",
            SIZE_MAX,
            {"https://h:80"},
            "HTTP/2 connection preface"},
        // Chunk framing errors end the connection, requests and responses alike.
        Case{"chunkSizeHexPrefix",
             kChunkedPost + "0x5\r\nhello\r\n0\r\n\r\n" + kHidden,
             "",
             SIZE_MAX,
             {},
             "Invalid chunked coding"},
        Case{"chunkSizeSign",
             kChunkedPost + "+5\r\nhello\r\n0\r\n\r\n" + kHidden,
             "",
             SIZE_MAX,
             {},
             "Invalid chunked coding"},
        Case{"chunkSizeBareCr",
             kChunkedPost + "5\rhello\r\n0\r\n\r\n" + kHidden,
             "",
             SIZE_MAX,
             {},
             "Invalid chunked coding"},
        Case{"chunkDataWithoutLineEnd",
             kChunkedPost + "5\r\nhelloXX0\r\n\r\n" + kHidden,
             "",
             SIZE_MAX,
             {},
             "Invalid chunked coding"},
        Case{"responseChunkError",
             kGet,
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXX0\r\n\r\n",
             SIZE_MAX,
             {"http://h/a"},
             "Invalid chunked coding"},
        // A bare CR in a header block.
        Case{"bareCrInRequestHeader",
             "POST /a HTTP/1.1\r\nHost: h\r\nX-A: a\rTransfer-Encoding: chunked\r\nContent-Length: "
             "40\r\n\r\n0\r\n\r\n" +
                 kHidden,
             "",
             SIZE_MAX,
             {},
             "Bare CR in header"},
        Case{"bareCrInResponseHeader",
             kGet,
             "HTTP/1.1 200 OK\r\nX-A: a\rContent-Length: 2\r\n\r\nok",
             SIZE_MAX,
             {"http://h/a"},
             "Bare CR in header"},
        // Lenient framing fields.
        Case{
            "spaceBeforeColon",
            "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + kHidden,
            "",
            SIZE_MAX,
            {},
            "Invalid header line"},
        Case{"transferEncodingInOneZero",
             "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kHidden,
             "",
             SIZE_MAX,
             {},
             "Transfer-Encoding in an HTTP/1.0 message"},
        Case{
            "hugeContentLength",
            "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551615\r\n\r\n" + kHidden,
            "",
            SIZE_MAX,
            {},
            "Invalid Content-Length"},
        Case{"twoHosts",
             "GET /hidden HTTP/1.1\r\nHost: good.test\r\nHost: evil.test\r\n\r\n",
             "",
             SIZE_MAX,
             {},
             "More than one Host"},
        Case{"nulInHost",
             std::string("GET /hidden HTTP/1.1\r\nHost: good.test") + '\0' + ".evil\r\n\r\n",
             "",
             SIZE_MAX,
             {},
             "NUL in header line"},
        Case{"responseWithBothFramings",
             kGet,
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n0\r\n\r\n",
             SIZE_MAX,
             {"http://h/a"},
             "Transfer-Encoding with Content-Length"},
        // An upgrade nobody asked for, and a status that is not three digits.
        Case{"unaskedSwitch",
             kGet,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
             "Upgrade\r\n\r\n",
             SIZE_MAX,
             {"http://h/a"},
             "Switching protocols"},
        Case{"statusNotThreeDigits",
             kGet,
             "HTTP/1.1 1ab X\r\nContent-Length: 2\r\n\r\nok",
             SIZE_MAX,
             {"http://h/a"},
             "Invalid status code"}),
    [](const auto& info) { return std::string(info.param.name); });

// A request with both framings goes on without its Content-Length, and the
// connection ends once its exchange is done: nothing after it passes.
TEST(HostileTraffic, ChunkedWithLengthDropsTheLengthAndEndsAfterTheExchange) {
    EngineDriver e(true, true, kAddress);
    const std::string post =
        "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: "
        "chunked\r\n\r\n0\r\n\r\n";
    e.client(post + kHidden);
    EXPECT_EQ(e.toServer,
              "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    EXPECT_FALSE(QOVserverIsEos(e.handle()));
    e.server(kOk);
    EXPECT_EQ(e.toClient, kOk);
    ASSERT_EQ(e.urlLookups.size(), 1u);
    EXPECT_TRUE(QOVclientIsEos(e.handle()));
    EXPECT_TRUE(QOVserverIsEos(e.handle()));
    e.client(kHidden);
    EXPECT_EQ(e.urlLookups.size(), 1u);
    EXPECT_EQ(e.toServer.find("hidden"), std::string::npos);
}

// A server that sends more than its answer framed, while the answer waits for its
// verdict: the bytes answer nothing the client asked, so they are dropped and the
// connection ends, but only after the framed answer has gone out whole. Nothing the
// client sends later reaches the server (the extra bytes would read as its answer).
TEST(HostileTraffic, AnAnswerFollowedByUnaskedBytesGoesOutThenTheConnectionEnds) {
    const std::string tenBytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    for (size_t extra : {size_t{64}, size_t{2} << 20}) {
        SCOPED_TRACE(std::to_string(extra) + " bytes more");
        chaintest::LogCapture log;
        EngineDriver e(true, false, kAddress);
        e.client(kGet);
        const std::string sent = tenBytes + std::string(extra, 'X');
        // As the daemon feeds: in blocks, while the engine takes input.
        for (size_t at = 0; at < sent.size() && QOVserverNeedsInput(e.handle()); at += 65536)
            e.server(sent.substr(at, 65536));
        EXPECT_FALSE(QOVserverNeedsInput(e.handle()));
        EXPECT_EQ(e.toClient, "");
        e.answerPending();
        EXPECT_EQ(e.toClient, tenBytes);
        EXPECT_TRUE(QOVclientIsEos(e.handle()));
        EXPECT_TRUE(QOVserverIsEos(e.handle()));
        e.client("GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(e.toServer, kGet);
        EXPECT_EQ(e.urlLookups.size(), 1u);
        EXPECT_TRUE(log.texts("Ending connection: ").empty());
        EXPECT_EQ(log.texts("Server sent bytes no request asked for").size(), 1u);
    }
}

// Server bytes before the client's pass on but do not choose the chain; on HTTP
// they would read as a response, so such a connection ends.
TEST(HostileTraffic, ServerFirstBytesDoNotTurnFilteringOff) {
    chaintest::LogCapture log;
    EngineDriver e(true, true, kAddress);
    e.server("\r\n");
    EXPECT_EQ(e.toClient, "\r\n");
    e.client(kHidden);
    EXPECT_EQ(e.toServer, "");
    EXPECT_EQ(log.texts("Ending connection: "),
              std::vector<std::string>{"Ending connection: Server spoke before the first request"});

    EngineDriver quiet(true, true, kAddress);
    quiet.server("220 ftp.example.test\r\n");
    quiet.client("USER anonymous\r\n");
    EXPECT_EQ(quiet.toServer, "USER anonymous\r\n");
    EXPECT_TRUE(quiet.urlLookups.empty());
}

// A ClientHello split over records still names its server; a long name is read
// with its two-byte length.
TEST(HostileTraffic, ServerNameFromASplitHelloAndALongName) {
    const std::string longName = std::string(260, 'a') + ".good.test";
    struct Hello {
        const char* what;
        std::string host;
        size_t firstRecord;  // handshake bytes in the first record
    } hellos[] = {{"split over two records", "www.example.org", 40},
                  {"271-byte name", longName, 0},
                  {"split over many records", "split.example", 7}};
    for (const Hello& h : hellos) {
        SCOPED_TRACE(h.what);
        std::string record = tlstest::clientHello({{0, tlstest::serverNameData(h.host)}});
        std::string hello = record.substr(5);
        std::string bytes;
        if (h.firstRecord == 0) {
            bytes = record;
        } else {
            for (size_t pos = 0; pos < hello.size(); pos += h.firstRecord) {
                std::string part = hello.substr(pos, h.firstRecord);
                bytes += std::string("\x16\x03\x01", 3) + char(part.size() >> 8) +
                         char(part.size() & 0xff) + part;
            }
        }
        EngineDriver e(true, true, kAddress);
        e.client(bytes);
        ASSERT_EQ(e.urlLookups.size(), 1u);
        EXPECT_EQ(e.urlLookups[0].url, "https://" + h.host);
        EXPECT_EQ(e.toServer, bytes);
    }
}

// A server that never answers: past the bound on waiting exchanges the client
// side stops needing input, and starts again as responses drain.
TEST(HostileTraffic, PipelinedExchangesAreBounded) {
    EngineDriver e(true, true, kAddress);
    std::string many;
    for (int i = 0; i < 200; ++i) many += kGet;
    e.client(many);
    EXPECT_FALSE(QOVclientNeedsInput(e.handle()));
    const size_t looked = e.urlLookups.size();
    EXPECT_LT(looked, 200u);
    for (int i = 0; i < 200; ++i) e.server(kOk);
    EXPECT_EQ(e.urlLookups.size(), 200u);
    EXPECT_EQ(e.toServer, many);
    EXPECT_TRUE(QOVclientNeedsInput(e.handle()));
    expectEveryRequestLookedUp(e);
}

// A verdict that never comes: what is held for it is bounded, and the server side
// stops needing input until it drains; answered tokens are released.
TEST(HostileTraffic, BytesHeldForAVerdictAreBounded) {
    EngineDriver e(true, false, kAddress);
    e.client(kGet);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n";
    e.server(head);
    const std::string piece(65536, 'b');
    size_t fed = head.size();
    while (QOVserverNeedsInput(e.handle()) && fed < (64u << 20)) {
        e.server(piece);
        fed += piece.size();
    }
    EXPECT_LT(fed, 16u << 20);
    EXPECT_FALSE(QOVserverNeedsInput(e.handle()));
    EXPECT_EQ(e.toClient, "");
    auto& helper = static_cast<QOV::WebEngine*>(e.handle())->BLHelper();
    EXPECT_EQ(helper.liveTokenCount(), 1u);
    e.answerPending();
    EXPECT_EQ(helper.liveTokenCount(), 0u);
    EXPECT_EQ(e.toClient.size(), fed);
    EXPECT_TRUE(QOVserverNeedsInput(e.handle()));
}

// Interim responses while a verdict is pending cost the same each.
TEST(HostileTraffic, ManyInterimResponsesWhileAVerdictIsPending) {
    EngineDriver e(true, false, kAddress);
    e.client(kGet);
    std::string interim;
    for (int i = 0; i < 20000; ++i) interim += "HTTP/1.1 103 Early Hints\r\n\r\n";
    e.server(interim + kOk, 1460);
    e.answerPending();
    EXPECT_EQ(e.toClient, interim + kOk);
}

}  // namespace

// A tunnel request the server refuses is answered with a body framed as any other
// answer: the client gets all of it, also when the next request came in the same
// write as the tunnel request.
TEST(HostileTraffic, ARefusedTunnelRequestIsAnsweredWhole) {
    const std::string connect = "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n";
    const std::string body = "<html><body>400 Bad Request</body></html>\r\n";
    const std::string refused =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (bool nextInSameWrite : {false, true}) {
        SCOPED_TRACE(nextInSameWrite ? "with the next request" : "alone");
        chaintest::LogCapture log;
        EngineDriver e(true, true, kAddress);
        e.client(nextInSameWrite ? connect + kGet : connect);
        e.server(refused);
        EXPECT_EQ(e.toClient, refused);
        EXPECT_TRUE(log.texts("Ending connection: ").empty());
        EXPECT_TRUE(log.texts("Server sent bytes no request asked for").empty());
    }
}

// A client that leaves in the middle of a request has nothing more to wait for:
// both directions end once what was owed for its earlier requests has gone out,
// rather than the server's side waiting for the rest of the request.
TEST(HostileTraffic, AClientThatLeavesMidRequestEndsTheConnection) {
    const std::string partial = "GET /slow HTTP/1.1\r\nHost: h\r\nX-Slow: a";
    struct Case {
        const char* what;
        std::string client;
        std::string server;  // answers owed before the end
    } cases[] = {
        {"in the first line", "GET /slo", ""},
        {"in the header block", partial, ""},
        {"in a body", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234", ""},
        {"after an answered request", kGet + partial, kOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineDriver e(true, true, kAddress);
        e.client(c.client);
        e.clientEnd();
        if (!c.server.empty()) {
            EXPECT_FALSE(QOVclientIsEos(e.handle()));
            e.server(c.server);
            EXPECT_EQ(e.toClient, c.server);
        }
        EXPECT_TRUE(QOVclientIsEos(e.handle()));
        EXPECT_TRUE(QOVserverIsEos(e.handle()));
    }
}
