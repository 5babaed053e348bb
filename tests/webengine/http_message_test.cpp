// Requests and responses: recognising a request line, where each message ends
// under the framing rules, and framing that must end the connection.
#include <gtest/gtest.h>

#include <string>

#include "feed_in_pieces.h"
#include "webengine/BusinessLogicHelper.h"
#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/http/HTTPTransaction.h"
#include "webengine/http/Request.h"
#include "webengine/http/Response.h"

using namespace QOV;

namespace {

struct RequestLine {
    std::string bytes;
    bool http;
};

// An accepted line has a method, a target and an HTTP/1.x version, closed by a line feed with or
// without a carriage return. Blank lines in front are passed over, and "http" may be in lower
// case. A line not yet ended is refused even when its text is right, and so are a fourth word and
// a tab, DEL or byte above 0x7f in the target.
TEST(Request, IsHTTPRequestTable) {
    const RequestLine cases[] = {
        {"GET / HTTP/1.1\r\n", true},
        {"\r\n\r\nGET / HTTP/1.0\r\n", true},
        {"GET / HTTP/1.9\n", true},
        {"BREW /pot http/1.1\r\n", true},
        {"GET / HTTP/1.1", false},
        {"GET / HTTP/2.0\r\n", false},
        {"GET / HTTP/1.1 extra\r\n", false},
        {"GET / HTTP/1.1x\r\n", false},
        {"GET /\t HTTP/1.1\r\n", false},
        {"GET /\x7f HTTP/1.1\r\n", false},
        {"GET /\xc3\xa9 HTTP/1.1\r\n", false},
        {"SSH-2.0-OpenSSH_9.2\r\n", false},
        {"\r\n", false},
    };
    for (const RequestLine& c : cases)
        EXPECT_EQ(Request::isHTTPRequest(c.bytes.data(), c.bytes.size()), c.http)
            << StringUtil::escapeForLog(c.bytes);
}

struct RequestFraming {
    // Ends up in the test's name through the lambda below the table, so it must be unique there
    // and free of blanks and punctuation.
    const char* name;
    std::string request;  // one request
    std::string next;     // what follows it: not taken
};

class RequestEnds : public ::testing::TestWithParam<RequestFraming> {};

TEST_P(RequestEnds, AtTheEndTheServerSees) {
    const RequestFraming& c = GetParam();
    const std::string bytes = c.request + c.next;
    // Given whole, the request must stop by itself although more bytes lie in the same buffer;
    // given bytewise, it must know at its last byte that it is done. In "postLength" 44 bytes are
    // offered and 41 taken: 17 of request line, 19 of Content-Length, 2 of blank line and 3 of
    // body.
    for (size_t piece : {size_t{1}, bytes.size()}) {
        Request r;
        EXPECT_EQ(feedInPieces(r, bytes, piece), c.request.size()) << "piece " << piece;
        EXPECT_FALSE(r.needsInput());
        EXPECT_TRUE(r.isMetadataComplete());
        // The output is compared with the raw bytes, so chunk sizes, the last chunk and a leading
        // blank line have to come out as they went in.
        EXPECT_EQ(StringUtil::output(r), c.request);
    }
}

// Whether the request still reads is kept as it changes: it reads up to its
// last byte, at every split, and not after it or after the end of the stream.
TEST_P(RequestEnds, NeedsInputUntilItsLastByte) {
    const RequestFraming& c = GetParam();
    Request r;
    for (size_t i = 0; i < c.request.size(); ++i) {
        // These two are ASSERTs because once a byte is refused, the results for the bytes after it
        // mean nothing.
        ASSERT_TRUE(r.needsInput()) << "before byte " << i;
        ASSERT_EQ(r.input(c.request.data() + i, 1), 1u) << "byte " << i;
    }
    EXPECT_FALSE(r.needsInput());
    // A stream that ends early must stop the reading just as a complete request does. The cut of 3
    // leaves "GET" or "POS", for example, or "\r\nG" after a leading blank line.
    for (size_t cut : {size_t{0}, size_t{3}}) {  // before or inside the request line
        Request partial;
        EXPECT_EQ(partial.input(c.request.data(), cut), cut);
        partial.eos();
        EXPECT_FALSE(partial.needsInput()) << "ended after " << cut;
    }
}

// In "connect" the header block ends the request although it announces 4 more bytes: what follows
// CONNECT belongs to the tunnel. In "repeatedEqualLength" two equal lengths count as one, whereas
// differing lengths end the connection in the FramingEndsConnection table.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestEnds,
    ::testing::Values(
        RequestFraming{"get", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET /2"},
        RequestFraming{"postLength", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "GET"},
        RequestFraming{"deleteNoBody", "DELETE /x HTTP/1.1\r\n\r\n", "GET"},
        RequestFraming{"postChunked",
                       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                       "GET"},
        // A GET with a body is read as the server reads it: the body is not taken
        // for the next request.
        RequestFraming{"getWithBody", "GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", "GET"},
        RequestFraming{"connect", "CONNECT h:443 HTTP/1.1\r\nContent-Length: 4\r\n\r\n",
                       "\x16\x03\x01"},
        RequestFraming{"leadingBlankLine", "\r\nGET / HTTP/1.1\r\n\r\n", "X"},
        RequestFraming{"loneLfBlock", "GET /a HTTP/1.1\n\n", "GET /b HTTP/1.1\n\n"},
        RequestFraming{"repeatedEqualLength",
                       "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", "X"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Request, LeadingLineEndsArrivingAloneDoNotMakeAnEmptyRequestLine) {
    Request r;
    // Both bytes are taken, yet the request line is still to come. Taken for an empty line of its
    // own, they would leave the method and target checked below empty.
    EXPECT_EQ(r.input("\r\n", 2), 2u);
    EXPECT_TRUE(r.needsInput());
    const std::string rest = "GET /b HTTP/1.1\r\n\r\n";
    EXPECT_EQ(r.input(rest.data(), rest.size()), rest.size());
    EXPECT_EQ(r.getMethod(), "GET");
    EXPECT_EQ(r.getResource(), "/b");
    EXPECT_EQ(r.getProtocol(), "HTTP/1.1");
    EXPECT_FALSE(r.isBroken());
}

TEST(Request, FieldQueriesBeforeTheMessageThrow) {
    Request r;
    // Three bytes make no header yet. Asking whether a field exists is then answered with false,
    // while asking for its value throws, so hasField has to be asked first.
    r.input("GET", 3);
    EXPECT_FALSE(r.hasField("Host"));
    EXPECT_THROW(r.getFieldValue("Host"), WebEngineException);
    EXPECT_EQ(r.headers(), "");
}

struct BadFraming {
    const char* name;
    std::string fields;
    const char* message;
};

class FramingEndsConnection : public ::testing::TestWithParam<BadFraming> {};

TEST_P(FramingEndsConnection, InRequestsAndResponses) {
    const BadFraming& c = GetParam();
    const std::string request = "POST / HTTP/1.1\r\n" + c.fields + "\r\n";
    const std::string response = "HTTP/1.1 200 OK\r\n" + c.fields + "\r\n";
    // The loop goes over pointers so that its body can tell by address which of the two messages
    // it holds.
    for (const std::string* bytes : {&request, &response}) {
        BusinessLogicHelper services;
        HTTPTransaction t(services);
        try {
            if (bytes == &request) {
                t.left().input(bytes->data(), bytes->size());
            } else {
                // A response is read in the light of its request, so a complete GET without a body
                // goes in first. Its length is 18: 16 for the request line and 2 for the blank
                // line.
                t.left().input("GET / HTTP/1.1\r\n\r\n", 18);
                t.right().input(bytes->data(), bytes->size());
            }
            // Reached only when input returned normally. ADD_FAILURE does not leave the test, so
            // the response is still tried after a failing request.
            ADD_FAILURE() << "no exception for " << *bytes;
        } catch (const WebEngineException& e) {
            EXPECT_STREQ(e.what(), c.message);
            // Where the end of a body is in doubt, so is the start of the next message, which is
            // why the exception must also say that the connection cannot go on.
            EXPECT_TRUE(e.endsConnection());
        }
    }
}

// A length is digits only, so a sign, a trailing letter and an empty value are refused. "overflow"
// has twenty nines, more than the 18446744073709551615 that 64 bits hold. A single "chunked"
// passes in the RequestEnds table, but a list, a repeat and "identity" do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramingEndsConnection,
    ::testing::Values(
        BadFraming{"codingList", "Transfer-Encoding: gzip, chunked\r\n",
                   "Unsupported Transfer-Encoding"},
        BadFraming{"repeatedChunked",
                   "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                   "Unsupported Transfer-Encoding"},
        BadFraming{"identity", "Transfer-Encoding: identity\r\n", "Unsupported Transfer-Encoding"},
        BadFraming{"plusSign", "Content-Length: +5\r\n", "Invalid Content-Length"},
        BadFraming{"minusSign", "Content-Length: -1\r\n", "Invalid Content-Length"},
        BadFraming{"trailingGarbage", "Content-Length: 5x\r\n", "Invalid Content-Length"},
        BadFraming{"conflicting", "Content-Length: 5\r\nContent-Length: 6\r\n",
                   "Invalid Content-Length"},
        BadFraming{"empty", "Content-Length:\r\n", "Invalid Content-Length"},
        BadFraming{"overflow", "Content-Length: 99999999999999999999\r\n",
                   "Invalid Content-Length"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ResponseRule {
    const char* name;
    std::string request;
    std::string responses;  // what belongs to this exchange
    std::string next;       // what follows it: not taken
    bool complete;          // the server side needs no more input
};

class ResponseBody : public ::testing::TestWithParam<ResponseRule> {};

// Fed whole and bytewise: the exchange takes its responses and nothing after them,
// and hands every byte it took to the client unchanged.
TEST_P(ResponseBody, FollowsTheResponseRules) {
    const ResponseRule& c = GetParam();
    const std::string bytes = c.responses + c.next;
    for (size_t piece : {bytes.size(), size_t{1}}) {
        BusinessLogicHelper services;
        HTTPTransaction t(services);
        // The request goes in first, since HEAD and CONNECT change where the response ends.
        ASSERT_EQ(t.left().input(c.request.data(), c.request.size()), c.request.size());
        EXPECT_EQ(feedInPieces(t.right(), bytes, piece), c.responses.size()) << "piece " << piece;
        // Only "untilClose" is not complete: without a length its body runs until the stream ends,
        // so the server side still wants input after the last byte given.
        EXPECT_EQ(t.right().needsInput(), !c.complete) << "piece " << piece;
        EXPECT_EQ(StringUtil::output(t.left()), c.responses);
    }
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kOk2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// For 204, 304 and the answer to HEAD the announced length is not obeyed: the five X after
// "noContent204" are just what its length of 5 would have taken. Interim responses belong to the
// exchange together with the final one behind them. "continueWithLength" would lose the "HTTP" of
// the 200 line if its length of 4 counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseBody,
    ::testing::Values(
        ResponseRule{"length", kGet, kOk2, "NEXT", true},
        ResponseRule{
            "switching101",
            "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "\x81\x05", true},
        ResponseRule{"noContent204", kGet, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
                     "XXXXX", true},
        ResponseRule{"notModified304", kGet,
                     "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", "X", true},
        ResponseRule{"head", "HEAD / HTTP/1.1\r\n\r\n",
                     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "X", true},
        ResponseRule{"connect", "CONNECT h:443 HTTP/1.1\r\n\r\n",
                     "HTTP/1.1 200 Connection established\r\n\r\n", "\x16\x03", true},
        ResponseRule{"untilClose", kGet, "HTTP/1.0 200 OK\r\n\r\nall of it", "", false},
        ResponseRule{"earlyHints", kGet,
                     "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + kOk2, "NEXT", true},
        ResponseRule{"twoInterims", kGet,
                     "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n" + kOk2,
                     "NEXT", true},
        ResponseRule{"continueUnasked", kGet, "HTTP/1.1 100 Continue\r\n\r\n" + kOk2, "NEXT", true},
        ResponseRule{"continueWithLength", kGet,
                     "HTTP/1.1 100 Continue\r\nContent-Length: 4\r\n\r\n" + kOk2, "NEXT", true},
        ResponseRule{"putExpect",
                     "PUT /u HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
                     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                     "NEXT", true},
        ResponseRule{"strayLineEndBeforeStatus", kGet, "\r\n" + kOk2, "NEXT", true},
        // The code is the word a server reads, whatever separates the words: read
        // as another word, these were taken for responses read until close.
        ResponseRule{"codeAfterVerticalTab", kGet, "HTTP/1.1\v204 No Content\r\n\r\n", kOk2, true},
        ResponseRule{"interimAfterFormFeed", kGet, "HTTP/1.1\f103 Early Hints\r\n\r\n" + kOk2,
                     "NEXT", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Response, StatusLineParts) {
    Response r;
    // The blank after "Not Found" shows that the description is trimmed at its end.
    const std::string s = "HTTP/1.1 404 Not Found \r\n\r\n";
    r.input(s.data(), s.size());
    EXPECT_EQ(r.getCode(), "404");
    EXPECT_EQ(r.getDescription(), "Not Found");
    EXPECT_TRUE(r.isMetadataComplete());
}

}  // namespace
