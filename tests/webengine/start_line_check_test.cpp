// Request and status lines as the engine reads them: the usual line and every
// variation around it (separators, line ends, the edges of sixteen-byte steps)
// give the words a server reads, or the error that ends the connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/http/HTTPSyntax.h"

using namespace QOV;

namespace {

struct LineCase {
    std::string text;  // with its line end
    std::vector<std::string>
        parts;          // request: method, target, version; status: version, code, reason
    std::string error;  // or what ends the connection
};

// The answer or the error, for comparison with the table.
template <typename Check>
void expectCase(const LineCase& c, Check check) {
    SCOPED_TRACE(StringUtil::escapeForLog(c.text));
    // Read from a buffer that holds exactly the line, so that no step may read
    // past it unnoticed (the address sanitizer watches the heap block).
    const std::vector<char> buffer(c.text.begin(), c.text.end());
    const std::string_view text(buffer.data(), buffer.size());
    try {
        const std::vector<std::string> parts = check(text);
        EXPECT_TRUE(c.error.empty()) << "accepted";
        EXPECT_EQ(parts, c.parts);
    } catch (const WebEngineException& e) {
        EXPECT_EQ(e.what(), c.error);
    }
}

TEST(StartLineCheck, RequestLines) {
    const std::string a15(15, 'a'), a16(16, 'a'), a30(30, 'a');
    const std::vector<std::string> getA = {"GET", "/a", "HTTP/1.1"};
    const LineCase cases[] = {
        {"GET /a HTTP/1.1\r\n", getA, ""},
        {"GET /a HTTP/1.1\n", getA, ""},
        {"A / http/1.0\n", {"A", "/", "http/1.0"}, ""},
        {"GET  /a HTTP/1.1\r\n", getA, ""},
        {"GET /a \tHTTP/1.1\r\n", getA, ""},
        {"GET\v/a\fHTTP/1.1\r\n", getA, ""},
        {"GET /a HTTP/1.1 \r\n", getA, ""},
        {"\r\n\nGET /a HTTP/1.1\r\n", getA, ""},
        {"GET /" + a15 + " HTTP/1.1\r\n", {"GET", "/" + a15, "HTTP/1.1"}, ""},
        {"GET /" + a16 + " HTTP/1.1\r\n", {"GET", "/" + a16, "HTTP/1.1"}, ""},
        {"GET /" + a30 + " HTTP/1.1\r\n", {"GET", "/" + a30, "HTTP/1.1"}, ""},
        {"GET /\xc3\xa9 HTTP/1.1\r\n", {"GET", "/\xc3\xa9", "HTTP/1.1"}, ""},
        {"GET /a\x7f HTTP/1.1\r\n", {}, "Invalid request line"},
        {"GET /a\x01 HTTP/1.1\r\n", {}, "Invalid request line"},
        {"GET /" + a30 + "\x7f HTTP/1.1\r\n", {}, "Invalid request line"},
        {"GET /" + a16 + "\x1f" + a15 + " HTTP/1.1\r\n", {}, "Invalid request line"},
        {"GET /a\rb HTTP/1.1\r\n", {}, "Bare CR in request line"},
        {"GET /a HTTP/1.1\r\r\n", {}, "Bare CR in request line"},
        {"G@T /a HTTP/1.1\r\n", {}, "Invalid request line"},
        {"GET /a HTTP/1.1x\r\n", {}, "Invalid request line"},
        {"GET /a HTTP/2.0\r\n", {}, "Invalid request line"},
        {"GET /a hTtP/1.1\r\n", {"GET", "/a", "hTtP/1.1"}, ""},
        {"GET /a HTTQ/1.1\r\n", {}, "Invalid request line"},
        {"GET /a HTTP\\1.1\r\n", {}, "Invalid request line"},
        {"GET /a HTTP/1,1\r\n", {}, "Invalid request line"},
        {"GET /a b HTTP/1.1\r\n", {}, "Invalid request line"},
        {"GET HTTP/1.1\r\n", {}, "Invalid request line"},
        {" / HTTP/1.1\r\n", {}, "Invalid request line"},
        // Given without a line end, a line of token bytes only is read to its end
        // and no further.
        {std::string(20, 'G'), {}, "Invalid request line"},
    };
    for (const LineCase& c : cases)
        expectCase(c, [](std::string_view text) {
            const StartLineWords w = checkRequestLine(text);
            EXPECT_EQ(w.size(), 3u);
            EXPECT_EQ(w.back(), w[2]);
            return std::vector<std::string>{std::string(w[0]), std::string(w[1]),
                                            std::string(w[2])};
        });
}

TEST(StartLineCheck, StatusLines) {
    const LineCase cases[] = {
        {"HTTP/1.1 200 OK\r\n", {"HTTP/1.1", "200", "OK"}, ""},
        {"HTTP/1.1 200\r\n", {"HTTP/1.1", "200", ""}, ""},
        {"HTTP/1.1 200 \r\n", {"HTTP/1.1", "200", ""}, ""},
        {"HTTP/1.1 404 Not Found \r\n", {"HTTP/1.1", "404", "Not Found"}, ""},
        {"HTTP/1.1 200  OK\r\n", {"HTTP/1.1", "200", "OK"}, ""},
        {"HTTP/1.1\t200\tOK\r\n", {"HTTP/1.1", "200", "OK"}, ""},
        {"HTTP/1.1\v204 No Content\r\n", {"HTTP/1.1", "204", "No Content"}, ""},
        {"http/1.0 200 OK\n", {"http/1.0", "200", "OK"}, ""},
        {"\r\nHTTP/1.1 200 OK\r\n", {"HTTP/1.1", "200", "OK"}, ""},
        {"HTTP/1.1 200 OK\x01\r\n", {"HTTP/1.1", "200", "OK\x01"}, ""},
        {"HTTP/1.1 200 O\rK\r\n", {}, "Bare CR in status line"},
        {"HTTP/1.1 20x OK\r\n", {}, "Invalid status code"},
        {"HTTP/1.1 2000 OK\r\n", {}, "Invalid status code"},
        {"HTTP/11 200 OK\r\n", {}, "Invalid status line"},
        {"hTTP/2.0 200 OK\r\n", {"hTTP/2.0", "200", "OK"}, ""},
        {"HTTP/x.0 200 OK\r\n", {}, "Invalid status line"},
        {"HTTPS/1. 200 OK\r\n", {}, "Invalid status line"},
        {"HTTP/1.1\r\n", {}, "Invalid status line"},
    };
    for (const LineCase& c : cases)
        expectCase(c, [](std::string_view text) {
            const StatusLine s = checkStatusLine(text);
            return std::vector<std::string>{std::string(s.version), std::string(s.code),
                                            std::string(s.reason)};
        });
}

}  // namespace
