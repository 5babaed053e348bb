#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain_test_support.h"
#include "webengine/policy/URLBusinessLogic.h"

using namespace chaintest;

namespace {

const std::string kRequest = "GET /p HTTP/1.1\r\nHost: h.example\r\n\r\n";
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

std::string headOf(const std::string& response) {
    return response.substr(0, response.find("\r\n\r\n") + 4);
}

class ReputationPolicyTest : public ::testing::Test {
  protected:
    EngineTestEnvironment env;
    LogCapture log;
    Recorder recorder;
};

}  // namespace

TEST_F(ReputationPolicyTest, UrlVerdictHoldsTheResponseThenReleasesItUnchanged) {
    Engine engine;
    recorder.attach(engine.handle(), false);
    engine.client(kRequest);
    EXPECT_EQ(engine.toServer(), kRequest);  // the request does not wait
    ASSERT_EQ(recorder.urlLookups.size(), 1u);
    EXPECT_EQ(recorder.urlLookups[0].what, "http://h.example/p");
    EXPECT_FALSE(recorder.urlLookups[0].viaProxy);

    engine.server(kResponse);
    EXPECT_EQ(QOVclientBytesAvailable(engine.handle()), 0u);
    EXPECT_TRUE(QOVclientHasOutput(engine.handle()));
    EXPECT_EQ(engine.toClient(), "");
    engine.verdict(recorder.urlLookups[0].token, Verdict::clean());
    EXPECT_EQ(engine.toClient(), kResponse);
    EXPECT_TRUE(recorder.blocks.empty());
}

TEST_F(ReputationPolicyTest, UrlBlockGivesThePageOneReportAndOneLogLine) {
    struct Case {
        const char* what;
        std::string request;
        const char* threat;
        const char* site;
        const char* logged;
    } cases[] = {
        {"no threat name", kRequest, nullptr, "http://h.example/p",
         "Blocking URL=http://h.example/p threat=Unknown Threat\\n"},
        {"user information",
         "GET http://user:secret@h.example/p HTTP/1.1\r\nHost: h.example\r\n\r\n", "Mal/X",
         "http://user:secret@h.example/p", "Blocking URL=http://h.example/p threat=Mal/X\\n"},
        {"control byte in the host", "GET /p HTTP/1.1\r\nHost: h\x1b.example\r\n\r\n", "Mal/X",
         "http://h\x1b.example/p", "Blocking URL=http://h\\\\x1b.example/p threat=Mal/X\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture caseLog;
        Recorder r;
        Engine engine;
        r.attach(engine.handle(), false);
        engine.client(c.request);
        engine.toServer();
        engine.server(kResponse);
        ASSERT_EQ(r.urlLookups.size(), 1u);
        engine.verdict(r.urlLookups[0].token, Verdict::block(c.threat));
        engine.verdict(r.urlLookups[0].token,
                       Verdict::block("Second/One"));  // no second page or line

        std::string page = engine.toClient();
        std::string head = headOf(page);
        EXPECT_EQ(head,
                  "HTTP/1.1 403 Forbidden\r\nContent-Length: " +
                      std::to_string(page.size() - head.size()) +
                      "\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n"
                      "Connection: close\r\nProxy-Connection: close\r\n\r\n");
        EXPECT_EQ(page.find("hello"), std::string::npos);
        engine.server("more from the server");
        EXPECT_EQ(engine.toClient(), "");

        ASSERT_EQ(r.blocks.size(), 1u);
        EXPECT_EQ(r.blocks[0].site, c.site);
        std::vector<std::string> lines;
        for (const auto& line : caseLog.lines())
            if (line.find("\tBlocking ") != std::string::npos) lines.push_back(line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0],
                  std::string("ZelmorWebEngine\tcom.zelmor.macbastion\tInfo\t") + c.logged);
        for (const auto& line : caseLog.lines())
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(ReputationPolicyTest, ViaProxyFollowsTheRequestForm) {
    struct Case {
        const char* requestLine;
        bool viaProxy;
    } cases[] = {
        {"CONNECT h.example:443 HTTP/1.1", true},
        {"GET http://h.example/x HTTP/1.1", true},
        {"GET /x HTTP/1.1", false},
        {"OPTIONS * HTTP/1.1", false},
        {"OPTIONS /x HTTP/1.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requestLine);
        Recorder r;
        Engine engine;
        r.attach(engine.handle(), false);
        engine.client(std::string(c.requestLine) + "\r\nHost: h.example\r\n\r\n");
        ASSERT_EQ(r.urlLookups.size(), 1u);
        EXPECT_EQ(r.urlLookups[0].viaProxy, c.viaProxy);
    }
}

TEST_F(ReputationPolicyTest, RefusedUrlLookupReleasesAtOnce) {
    Engine engine;
    recorder.answer = false;
    recorder.attach(engine.handle(), false);
    engine.client(kRequest);
    engine.server(kResponse);
    EXPECT_EQ(engine.toClient(), kResponse);
}

TEST_F(ReputationPolicyTest, ServerAddressVerdictHoldsTheConnection) {
    for (bool block : {false, true}) {
        SCOPED_TRACE(block ? "block" : "clean");
        LogCapture caseLog;
        Recorder r;
        r.answer = true;
        Engine engine;
        r.attach(engine.handle(), true, false);
        engine.client(kRequest);
        ASSERT_EQ(r.ipLookups.size(), 1u);
        EXPECT_EQ(r.ipLookups[0].what, "198.51.100.10");
        EXPECT_EQ(engine.toServer(), kRequest);
        engine.server(kResponse);
        EXPECT_EQ(engine.toClient(), "");
        engine.verdict(r.ipLookups[0].token, block ? Verdict::block("Mal/IP") : Verdict::clean());
        std::string out = engine.toClient();
        if (!block) {
            EXPECT_EQ(out, kResponse);
            continue;
        }
        EXPECT_EQ(out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
        engine.client("GET /next HTTP/1.1\r\n\r\n");
        engine.server(kResponse);
        EXPECT_EQ(engine.toServer(), "");
        EXPECT_EQ(engine.toClient(), "");
        ASSERT_EQ(r.blocks.size(), 1u);
        EXPECT_EQ(r.blocks[0].site, "198.51.100.10");
        EXPECT_EQ(caseLog.texts("Blocking IP="),
                  std::vector<std::string>{"Blocking IP=198.51.100.10 threat=Mal/IP\\n"});
    }
}

TEST(ReputationPolicyLog, UrlWithoutUserInformation) {
    struct Case {
        const char* uri;
        const char* logged;
    } cases[] = {
        {"http://h.example/p?q=1", "http://h.example/p?q=1"},
        {"http://u:pw@h.example:8080/p", "http://h.example:8080/p"},
        {"http://u@h.example", "http://h.example"},
        {"https://a@b@h.example/x@y", "https://h.example/x@y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QOV::URLBusinessLogic::urlForLog(QOV::URI(c.uri)), c.logged) << c.uri;
}

TEST_F(ReputationPolicyTest, AddressThatArrivesLateStillGetsItsOneLookup) {
    Engine engine(nullptr);
    recorder.attach(engine.handle(), true, false);
    engine.client(kRequest);
    EXPECT_TRUE(recorder.ipLookups.empty());
    EXPECT_EQ(engine.toServer(), kRequest);
    QOVsetAddress(engine.handle(), "192.0.2.44");
    QOVsetAddress(engine.handle(), "192.0.2.45");  // one policy per engine
    ASSERT_EQ(recorder.ipLookups.size(), 1u);
    EXPECT_EQ(recorder.ipLookups[0].what, "192.0.2.44");
    engine.server(kResponse);
    EXPECT_EQ(engine.toClient(), "");
    engine.verdict(recorder.ipLookups[0].token, Verdict::clean());
    EXPECT_EQ(engine.toClient(), kResponse);
}

// A path with an encoded separator is looked up as written (normalised) and as a
// server that decodes the separator reads it; the stricter verdict holds, whichever
// order the verdicts come in, and the page and its report name the URL as written.
TEST_F(ReputationPolicyTest, EncodedSeparatorTwoLookupsTheStricterVerdictHolds) {
    enum Outcome { kHeld, kPage, kReleased };
    struct Step {
        size_t lookup;  // 0: as written, 1: separators decoded
        bool block;
        Outcome after;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"clean, then a block of the decoded form", {{0, false, kHeld}, {1, true, kPage}}},
        {"a block of the decoded form first", {{1, true, kPage}, {0, false, kPage}}},
        {"a block of the written form first", {{0, true, kPage}, {1, false, kPage}}},
        {"both clean", {{0, false, kHeld}, {1, false, kReleased}}},
        {"both clean, decoded first", {{1, false, kHeld}, {0, false, kReleased}}},
        {"a second answer of one lookup releases nothing",
         {{0, false, kHeld}, {0, false, kHeld}, {1, false, kReleased}}},
    };
    const std::string request = "GET /blocked%2fpage.html HTTP/1.1\r\nHost: h.example\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture caseLog;
        Recorder r;
        Engine engine;
        r.attach(engine.handle(), false);
        engine.client(request);
        EXPECT_EQ(engine.toServer(), request);
        engine.server(kResponse);
        ASSERT_EQ(r.urlLookups.size(), 2u);
        EXPECT_EQ(r.urlLookups[0].what, "http://h.example/blocked%2Fpage.html");
        EXPECT_EQ(r.urlLookups[1].what, "http://h.example/blocked/page.html");
        std::string toClient;
        for (const Step& step : c.steps) {
            engine.verdict(r.urlLookups[step.lookup].token,
                           step.block ? Verdict::block("Mal/Path") : Verdict::clean());
            toClient += engine.toClient();
            switch (step.after) {
                case kHeld:
                    EXPECT_EQ(toClient, "");
                    break;
                case kPage:
                    EXPECT_EQ(toClient.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
                    break;
                case kReleased:
                    EXPECT_EQ(toClient, kResponse);
                    break;
            }
        }
        const bool blocked = c.steps.back().after == kPage;
        ASSERT_EQ(r.blocks.size(), blocked ? 1u : 0u);
        if (!blocked) continue;
        EXPECT_EQ(r.blocks[0].site, "http://h.example/blocked%2fpage.html");
        EXPECT_EQ(caseLog.texts("Blocking URL="),
                  std::vector<std::string>{
                      "Blocking URL=http://h.example/blocked%2fpage.html threat=Mal/Path\\n"});
    }
}

// A lookup that is not made (the service refused it) counts as clean: the answer
// waits only for the lookups that were made.
TEST_F(ReputationPolicyTest, EncodedSeparatorRefusedLookupsWaitForNothing) {
    Engine engine;
    recorder.answer = false;
    recorder.attach(engine.handle(), false);
    engine.client("GET /a%5Cb HTTP/1.1\r\nHost: h.example\r\n\r\n");
    engine.server(kResponse);
    EXPECT_EQ(recorder.urlLookups.size(), 2u);
    EXPECT_EQ(engine.toClient(), kResponse);
}
