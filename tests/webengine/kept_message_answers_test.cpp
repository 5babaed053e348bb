// Answers a message keeps from its first reading (the request's method kind, its
// Host value, the response's code as a number) must stay equal to what reading
// the message again gives, also after the changes that could make them stale.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "webengine/base/StringUtil.h"
#include "webengine/http/Request.h"
#include "webengine/http/Response.h"

using namespace QOV;

namespace {

// The kind of a method as the engine compared it before it was kept.
Request::Method comparedMethod(std::string_view method) {
    if (StringUtil::equalsIgnoringCase(method, "connect")) return Request::Method::kConnect;
    if (StringUtil::equalsIgnoringCase(method, "head")) return Request::Method::kHead;
    if (StringUtil::equalsIgnoringCase(method, "options")) return Request::Method::kOptions;
    return Request::Method::kOther;
}

// The Host value read from the header afresh; false when there is none.
bool readHost(const Request& r, std::string& host) {
    if (!r.hasField("Host")) return false;
    host = StringUtil::trim(r.getFieldValue("Host"));
    return true;
}

void expectKeptHost(const Request& r) {
    std::string expected;
    const bool has = readHost(r, expected);
    std::string_view host;
    std::string spare;
    ASSERT_EQ(r.hostField(host, spare), has);
    if (has) {
        EXPECT_EQ(host, expected);
    }
}

}  // namespace

TEST(KeptMessageAnswers, MethodKindIsTheComparedMethod) {
    const char* const methods[] = {"GET",      "HEAD",    "head",    "HeAd",    "CONNECT",
                                   "connect",  "OPTIONS", "Options", "POST",    "HEADS",
                                   "CONNECTS", "OPTION",  "CONNEC",  "PUTTING", "HEA"};
    for (const char* m : methods) {
        SCOPED_TRACE(m);
        const std::string text = std::string(m) + " / HTTP/1.1\r\nHost: a.test\r\n\r\n";
        Request r;
        EXPECT_EQ(r.knownMethod(), Request::Method::kOther);  // no line yet
        ASSERT_EQ(r.input(text.data(), text.size()), text.size());
        EXPECT_EQ(r.knownMethod(), comparedMethod(r.getMethod()));
    }
}

TEST(KeptMessageAnswers, KeptHostFollowsEditsOfTheHeader) {
    Request r;
    const std::string text = "GET / HTTP/1.1\r\nHost:  a.test:81 \r\nX: 1\r\n\r\n";
    ASSERT_EQ(r.input(text.data(), text.size()), text.size());
    expectKeptHost(r);
    r.setFieldValue("Host", "b.test");
    expectKeptHost(r);
    r.deleteField("Host");
    expectKeptHost(r);
    r.setFieldValue("host", "c.test");
    expectKeptHost(r);

    // Another field's edit moves the block the kept value was read from.
    Request moved;
    ASSERT_EQ(moved.input(text.data(), text.size()), text.size());
    moved.setFieldValue("X", std::string(2000, 'x'));
    expectKeptHost(moved);

    Request none;
    const std::string bare = "GET / HTTP/1.1\r\nX: 1\r\n\r\n";
    ASSERT_EQ(none.input(bare.data(), bare.size()), bare.size());
    expectKeptHost(none);
    none.setFieldValue("Host", "d.test");
    expectKeptHost(none);
}

TEST(KeptMessageAnswers, StatusCodeIsTheCodeText) {
    const char* const responses[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\n",  // interim: kept as its bytes
        "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
        "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 000 Zero\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1\v199 X\r\n\r\n",
    };
    for (const char* text : responses) {
        SCOPED_TRACE(StringUtil::escapeForLog(text));
        Response r;
        EXPECT_EQ(r.statusCode(), -1);
        EXPECT_EQ(r.getCode(), "");
        const std::string bytes(text);
        ASSERT_EQ(r.input(bytes.data(), bytes.size()), bytes.size());
        const std::string code = r.getCode();
        ASSERT_EQ(code.size(), 3u);
        EXPECT_EQ(r.statusCode(), std::stoi(code));
        // A query that rebuilds a kept interim response gives the same code.
        (void)r.headers();
        EXPECT_EQ(r.statusCode(), std::stoi(code));
    }
}
