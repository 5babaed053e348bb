// The content-scan policy, driven through a whole engine as the daemon drives it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "content_policy_harness.h"
#include "webengine/BusinessLogicHelper.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/http/HTTPTransaction.h"
#include "webengine/policy/ContentBusinessLogic.h"

using namespace contenttest;

namespace {

constexpr size_t kDefaultMaximum = 2097152;

TEST(ContentPolicy, HeldUntilCompleteScannedOnceThenReleased) {
    PolicyEngine e;
    e.client(get("/file"));
    std::string body = filler(1000);
    std::string answer = response("200 OK", "Content-Length: 1000\r\n", body);
    for (size_t at = 0; at < answer.size(); at += 100) {
        e.server(answer.substr(at, 100));
        EXPECT_EQ(e.available(), 0u) << "at " << at;
        EXPECT_TRUE(e.hasOutput());
    }
    ASSERT_EQ(e.scans().size(), 1u);
    EXPECT_EQ(e.scans()[0].body, body);
    EXPECT_EQ(e.scans()[0].url, "http://www.example.test/file");
    EXPECT_EQ(e.available(), 0u) << "nothing goes before the verdict";
    e.verdict(e.scans()[0].token, true);
    EXPECT_EQ(e.take(), answer);
    EXPECT_EQ(e.scans().size(), 1u);
}

// The scan names the URL as the URL lookup does (host in lower case, escapes of
// letters decoded), so that both are judged by the same host text: an approved
// site cannot exempt a host from one and not from the other.
TEST(ContentPolicy, ScanNamesTheURLAsTheLookupDoes) {
    PolicyEngine e;
    e.client("GET /%66ile HTTP/1.1\r\nHost: WWW.Example.Test\r\n\r\n");
    e.server(response("200 OK", "Content-Length: 4\r\n", "body"));
    ASSERT_EQ(e.scans().size(), 1u);
    EXPECT_EQ(e.scans()[0].url, "http://www.example.test/file");
}

struct FlowCase {
    const char* name;
    std::string request;
    std::string answer;
    bool flowsEarly;  // the client gets bytes before the answer is complete
    bool scanned;
    bool serverEnds = false;
};

// A body of many store buffers, held whole: the scan sees exactly the body (however
// the store laid it out), and the client then gets the answer unchanged, whether
// the answer comes in wire pieces or in one read.
TEST(ContentPolicy, LargeHeldBodiesAreScannedWholeAndPassUnchanged) {
    const std::string body = filler(300001);
    std::string chunked;
    for (size_t at = 0; at < body.size(); at += 70000) {
        const std::string part = body.substr(at, 70000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        chunked += size + part + "\r\n";
    }
    chunked += "0\r\n\r\n";
    struct Case {
        const char* name;
        std::string answer;
        size_t piece;
        bool serverEnds;
    } cases[] = {
        {"Content-Length", response("200 OK", "Content-Length: 300001\r\n", body), 1460, false},
        {"Content-Length in one read", response("200 OK", "Content-Length: 300001\r\n", body),
         1 << 20, false},
        {"chunked", response("200 OK", "Transfer-Encoding: chunked\r\n", chunked), 1460, false},
        {"until close", response("200 OK", "Connection: close\r\n", body), 1460, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyEngine e;
        e.client(get("/large"));
        e.server(c.answer, c.piece);
        if (c.serverEnds) e.serverEos();
        ASSERT_EQ(e.scans().size(), 1u);
        EXPECT_TRUE(e.scans()[0].body == body);
        EXPECT_EQ(e.available(), 0u);
        e.verdict(e.scans()[0].token, true);
        EXPECT_TRUE(e.take() == c.answer);
    }
}

// Each answer is fed in 1460-byte pieces; the client takes what it may after each.
TEST(ContentPolicy, WhatIsHeldAndWhatFlows) {
    const std::string big = filler(3000000);
    const std::string overMax = filler(kDefaultMaximum + 50000);
    const std::string range = filler(5000);
    const FlowCase cases[] = {
        {"Content-Length over the maximum", get("/big"),
         response("200 OK", "Content-Length: 3000000\r\n", big), true, false},
        {"body growing past the maximum", get("/stream"),
         response("200 OK", "Connection: close\r\n", overMax), true, false, true},
        {"chunked body growing past the maximum", get("/chunked"),
         response("200 OK", "Transfer-Encoding: chunked\r\n",
                  "7a120\r\n" + filler(500000) + "\r\n7a120\r\n" + filler(500000) +
                      "\r\n7a120\r\n" + filler(500000) + "\r\n7a120\r\n" + filler(500000) +
                      "\r\n7a120\r\n" + filler(500000) + "\r\n0\r\n\r\n"),
         true, false},
        {"range not from byte 0", get("/r", "Range: bytes=5000-9999\r\n"),
         response("206 Partial Content",
                  "Content-Range: bytes 5000-9999/50000\r\nContent-Length: 5000\r\n", range),
         true, false},
        {"range from byte 0", get("/r", "Range: bytes=0-4999\r\n"),
         response("206 Partial Content",
                  "Content-Range: bytes 0-4999/50000\r\nContent-Length: 5000\r\n", range),
         false, true},
        {"Content-Range without a Range request", get("/r"),
         response("206 Partial Content",
                  "Content-Range: bytes 5000-9999/50000\r\nContent-Length: 5000\r\n", range),
         false, true},
        {"204", get("/none"), response("204 No Content", "", ""), false, false},
        {"304", get("/cached"), response("304 Not Modified", "ETag: \"x\"\r\n", ""), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyEngine e;
        e.client(c.request);
        bool early = false;
        for (size_t at = 0; at < c.answer.size(); at += 1460) {
            e.server(c.answer.substr(at, 1460));
            bool last = at + 1460 >= c.answer.size() && !c.serverEnds;
            if (!e.take().empty() && !last) early = true;
        }
        if (c.serverEnds) e.serverEos();
        EXPECT_EQ(early, c.flowsEarly);
        ASSERT_EQ(e.scans().size(), c.scanned ? 1u : 0u);
        if (c.scanned) e.verdict(e.scans()[0].token, true);
        e.take();
        EXPECT_EQ(e.received.size(), c.answer.size());
        EXPECT_TRUE(e.received == c.answer);
    }
}

// A range answer released early is still scanned when it completes before the
// client has taken a byte (here the client takes nothing while it arrives).
TEST(ContentPolicy, ReleasedEarlyButUntouchedIsStillScanned) {
    PolicyEngine e;
    e.client(get("/r", "Range: bytes=500-999\r\n"));
    std::string answer =
        response("206 Partial Content",
                 "Content-Range: bytes 500-999/5000\r\nContent-Length: 500\r\n", filler(500));
    e.server(answer.substr(0, 200));
    EXPECT_GT(e.available(), 0u);
    e.server(answer.substr(200));
    ASSERT_EQ(e.scans().size(), 1u);
    EXPECT_EQ(e.available(), 0u);
    e.verdict(e.scans()[0].token, true);
    EXPECT_EQ(e.take(), answer);
}

TEST(ContentPolicy, DaemonMaximumHoldsForCompleteResponses) {
    struct Case {
        size_t bodySize;
        bool scanned;
    } cases[] = {{1000, true}, {1001, false}};
    for (const auto& c : cases) {
        PolicyEngine e(EngineOptions{.maximum = 1000});
        e.client(get("/m"));
        std::string answer = response(
            "200 OK", "Content-Length: " + std::to_string(c.bodySize) + "\r\n", filler(c.bodySize));
        e.server(answer, answer.size());  // the whole answer in one read
        EXPECT_EQ(e.scans().size(), c.scanned ? 1u : 0u) << c.bodySize;
        if (c.scanned) e.verdict(e.scans()[0].token, true);
        EXPECT_EQ(e.take(), answer) << c.bodySize;
    }
}

TEST(ContentPolicy, RefusedScanReleasesAtOnce) {
    PolicyEngine e(EngineOptions{.scanAccepted = false});
    e.client(get("/file"));
    std::string answer = response("200 OK", "Content-Length: 10\r\n", "0123456789");
    e.server(answer);
    EXPECT_EQ(e.scans().size(), 1u);
    EXPECT_EQ(e.take(), answer);
}

TEST(ContentPolicy, NoScanCallbackNoHold) {
    PolicyEngine e(EngineOptions{.scanCallback = false});
    e.client(get("/file"));
    std::string answer = response("200 OK", "Content-Length: 5000\r\n", filler(5000));
    e.server(answer.substr(0, 1460));
    EXPECT_EQ(e.take(), answer.substr(0, 1460));
}

// An interim answer carries no body: it goes to the client at once, and the
// final answer behind it is held and scanned, even when both come in one read.
TEST(ContentPolicy, InterimAnswerPassesAndTheFinalOneIsScanned) {
    PolicyEngine e;
    e.client(get("/hints"));
    std::string hints = response("103 Early Hints", "Link: </s.css>; rel=preload\r\n", "");
    std::string body = filler(300);
    std::string final = response("200 OK", "Content-Length: 300\r\n", body);
    e.server(hints + final, 1 << 20);
    EXPECT_EQ(e.take(), hints);
    ASSERT_EQ(e.scans().size(), 1u);
    EXPECT_EQ(e.scans()[0].body, body);
    e.verdict(e.scans()[0].token, true);
    EXPECT_EQ(e.take(), final);
}

TEST(ContentPolicy, BlockVerdictGivesThePageAndALogLineWithoutUserInformation) {
    const std::string kRequest =
        "GET http://user:secret@www.example.test/evil HTTP/1.1\r\nHost: www.example.test\r\n\r\n";
    struct Case {
        std::string request;
        const char* threat;
        const char* logged;
    } cases[] = {
        {kRequest, "Eicar-Test",
         "Content blocking URL=http://www.example.test/evil threat=Eicar-Test\\n"},
        {kRequest, nullptr,
         "Content blocking URL=http://www.example.test/evil threat=Unknown Threat\\n"},
        {"GET /evil HTTP/1.1\r\nHost: www\x1b.example.test\r\n\r\n", "Eicar-Test",
         "Content blocking URL=http://www\\\\x1b.example.test/evil threat=Eicar-Test\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        chaintest::LogCapture log;
        PolicyEngine e;
        e.client(c.request);
        std::string answer = response("200 OK", "Content-Length: 20\r\n", "X5O!P%@AP[4\\PZX54(P^");
        e.server(answer);
        ASSERT_EQ(e.scans().size(), 1u);
        e.verdict(e.scans()[0].token, false, c.threat);
        std::string page = e.take();
        EXPECT_EQ(page.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << page.substr(0, 200);
        EXPECT_EQ(page.find("X5O!P%@AP"), std::string::npos);
        EXPECT_EQ(log.texts("Content blocking URL="), std::vector<std::string>{c.logged});
    }
}

// The policy on its own, around an exchange whose server side counts what reaches it.
class CountingTransaction : public QOV::Transaction {
  public:
    explicit CountingTransaction(QOV::ScanServices& services) : m_inner(services), m_right(*this) {}
    QOV::Flow& left() override { return m_inner.left(); }
    QOV::Flow& right() override { return m_right; }
    using Filter::left;
    using Filter::right;
    QOV::URI getUri() const override { return m_inner.getUri(); }
    QOV::Message* getRequest() override { return m_inner.getRequest(); }
    QOV::Message* getResponse() override { return m_inner.getResponse(); }
    using Transaction::getRequest;
    using Transaction::getResponse;

    size_t serverBytes = 0;

  private:
    struct Right : QOV::FlowChain {
        explicit Right(CountingTransaction& t) : owner(t) {}
        QOV::Flow& flow() const override { return owner.m_inner.right(); }
        size_t input(const char* data, size_t len) override {
            owner.serverBytes += len;
            return flow().input(data, len);
        }
        CountingTransaction& owner;
    };
    QOV::HTTPTransaction m_inner;
    Right m_right;
};

bool acceptScan(void* context, uint32_t token, const char*, uint64_t, const char*) {
    *static_cast<uint32_t*>(context) = token;
    return true;
}

TEST(ContentPolicy, AfterABlockServerBytesAreDropped) {
    chaintest::EngineTestEnvironment environment;
    QOV::BusinessLogicHelper helper;
    uint32_t token = 99;
    helper.registerScanCallback(&acceptScan, &token, 0);
    QOV::ContentBusinessLogic policy(helper);
    auto counting = std::make_unique<CountingTransaction>(helper);
    CountingTransaction* inner = counting.get();
    policy.chainTransaction(std::move(counting));

    std::string request = get("/evil", "Connection: close\r\n");
    policy.left().input(request.data(), request.size());
    std::string answer = response("200 OK", "Connection: close\r\n", "virus");
    policy.right().input(answer.data(), answer.size());
    policy.right().eos();
    ASSERT_EQ(token, 0u);
    ScanResults block{};
    helper.scan_results(token, &block);

    size_t before = inner->serverBytes;
    std::string more(1 << 20, 'z');
    EXPECT_EQ(policy.right().input(more.data(), more.size()), more.size());
    EXPECT_EQ(inner->serverBytes, before);
    EXPECT_EQ(chaintest::drain(policy.left()).rfind("HTTP/1.1 403 Forbidden", 0), 0u);
}

TEST(ContentPolicy, HandsNeedAChain) {
    QOV::BusinessLogicHelper helper;
    QOV::ContentBusinessLogic policy(helper);
    auto expectIncomplete = [](auto&& call) {
        try {
            call();
            FAIL();
        } catch (const QOV::WebEngineException& e) {
            EXPECT_STREQ(e.what(), "ContentBusinessLogic is incompelete");
        }
    };
    expectIncomplete([&] { (void)policy.left(); });
    expectIncomplete([&] { (void)policy.right(); });
}

}  // namespace
