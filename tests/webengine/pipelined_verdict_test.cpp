// Pipelined exchanges each wait for their own verdicts, whatever order the verdicts
// come in and however greedily the client side is pumped; a block page ends the
// connection: nothing that follows it reaches the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "chain_test_support.h"

using namespace chaintest;

namespace {

constexpr size_t kRequests = 4;

std::string path(size_t i, size_t blocked) {
    return i == blocked ? "/blocked/page.html" : "/r" + std::to_string(i);
}

std::string response(size_t i) {
    std::string body = "body-" + std::to_string(i);
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Scans asked for, by URL; answered by the test.
struct ScanRecorder {
    std::vector<std::pair<uint32_t, std::string>> scans;
    static bool onScan(void* context, uint32_t token, const char*, uint64_t, const char* url) {
        static_cast<ScanRecorder*>(context)->scans.emplace_back(token, url);
        return true;
    }
};

// Takes everything the engine hands the client, offering more room than it reports
// available, as the daemon's pump once did.
std::string takeGreedily(void* engine) {
    std::string out;
    std::string buf(65536, '\0');
    while (size_t n = QOVclientOutput(engine, buf.data(), buf.size())) out.append(buf.data(), n);
    return out;
}

// What the client may have received once the first `released` exchanges have all
// their verdicts: their responses in order, the block page in place of the blocked
// one's, and nothing after the page.
void expectReleased(const std::string& out, size_t released, size_t blocked) {
    std::string before;
    for (size_t i = 0; i < std::min(released, blocked); ++i) before += response(i);
    ASSERT_EQ(out.substr(0, before.size()), before);
    std::string rest = out.substr(before.size());
    if (released <= blocked) {
        EXPECT_EQ(rest, "") << "released before its verdict";
        return;
    }
    ASSERT_EQ(rest.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << rest.substr(0, 200);
    const std::string lengthField = "Content-Length: ";
    size_t at = rest.find(lengthField);
    size_t head = rest.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(head, std::string::npos);
    size_t length = std::stoul(rest.substr(at + lengthField.size()));
    EXPECT_EQ(rest.size(), head + 4 + length) << "bytes after the block page";
}

struct Case {
    size_t blocked;   // position of the blocked request
    bool inOrder;     // verdicts in request order, else in reverse
    bool scanning;    // a content-scan callback too (each body scanned, answered clean)
    bool oneRequest;  // the client sends one request per piece, else all in one
};

std::string name(const Case& c) {
    return "blocked" + std::to_string(c.blocked + 1) + (c.inOrder ? "_inOrder" : "_reverse") +
           (c.scanning ? "_scanning" : "") + (c.oneRequest ? "_split" : "_oneWrite");
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << name(c);
}

class PipelinedVerdicts : public ::testing::TestWithParam<Case> {
  protected:
    EngineTestEnvironment env;
};

TEST_P(PipelinedVerdicts, EachExchangeWaitsForItsOwnAndNothingFollowsTheBlockPage) {
    const Case& c = GetParam();
    Recorder recorder;
    ScanRecorder scans;
    Engine engine;
    void* h = engine.handle();
    recorder.attach(h, false);
    if (c.scanning) QOVregisterScanCallback(h, &ScanRecorder::onScan, &scans, 0);

    std::string requests;
    for (size_t i = 0; i < kRequests; ++i) {
        std::string r = "GET " + path(i, c.blocked) + " HTTP/1.1\r\nHost: h.example\r\n\r\n";
        requests += r;
        if (c.oneRequest) engine.client(r);
    }
    if (!c.oneRequest) engine.client(requests);
    EXPECT_EQ(engine.toServer(), requests);
    std::string responses;
    for (size_t i = 0; i < kRequests; ++i) responses += response(i);
    engine.server(responses);
    ASSERT_EQ(recorder.urlLookups.size(), kRequests);
    ASSERT_EQ(scans.scans.size(), c.scanning ? kRequests : 0u);

    // Verdicts one exchange at a time; after each, everything the client can get.
    std::vector<bool> answered(kRequests, false);
    std::string out;
    for (size_t step = 0; step < kRequests; ++step) {
        size_t i = c.inOrder ? step : kRequests - 1 - step;
        SCOPED_TRACE("after the verdicts for request " + std::to_string(i + 1));
        const Lookup& lookup = recorder.urlLookups[i];
        ASSERT_NE(lookup.what.find(path(i, c.blocked)), std::string::npos);
        engine.verdict(lookup.token, i == c.blocked ? Verdict::block("Mal/X") : Verdict::clean());
        for (const auto& [token, url] : scans.scans)
            if (url.find(path(i, c.blocked)) != std::string::npos)
                engine.verdict(token, Verdict::clean());
        answered[i] = true;
        out += takeGreedily(h);
        size_t released = 0;
        while (released < kRequests && answered[released]) ++released;
        expectReleased(out, released, c.blocked);
    }
    EXPECT_TRUE(QOVclientIsEos(h)) << "the connection goes on after the block page";
    EXPECT_EQ(recorder.blocks.size(), 1u);

    // Nothing either party sends later reaches the other.
    engine.client("GET /later HTTP/1.1\r\nHost: h.example\r\n\r\n");
    engine.server(response(9));
    EXPECT_EQ(takeGreedily(h), "");
    EXPECT_EQ(engine.toServer(), "");
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (size_t blocked = 0; blocked < kRequests; ++blocked)
        for (bool inOrder : {true, false})
            for (bool scanning : {false, true})
                for (bool oneRequest : {false, true})
                    all.push_back({blocked, inOrder, scanning, oneRequest});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Orders, PipelinedVerdicts, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return name(info.param); });

}  // namespace
