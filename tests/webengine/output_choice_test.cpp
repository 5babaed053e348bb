// The connection's handler keeps the output hand of each side between calls
// instead of choosing it on every question; after every call the kept hand must be
// the one a fresh choice gives, whatever the traffic does to the exchanges.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chain_test_support.h"
#include "webengine/BusinessLogicHelper.h"
#include "webengine/http/HTTPProtocolHandler.h"

namespace {

enum class Party { client, server, clientEnd, serverEnd };

struct Step {
    Party party;
    std::string bytes;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Feeds the handler in pieces and empties both sides after each piece, checking
// the kept output hands after every call into it.
class Relay {
  public:
    explicit Relay(size_t piece) : m_piece(piece) {}

    void run(const Step& step) {
        switch (step.party) {
            case Party::client:
                feed(m_handler.left(), step.bytes);
                break;
            case Party::server:
                feed(m_handler.right(), step.bytes);
                break;
            case Party::clientEnd:
                m_handler.left().eos();
                check("client end");
                pump();
                break;
            case Party::serverEnd:
                m_handler.right().eos();
                check("server end");
                pump();
                break;
        }
    }

    std::string toClient, toServer;

  private:
    void check(const char* after) {
        EXPECT_TRUE(m_handler.keptOutputHandsAgree()) << "after " << after;
    }

    void feed(QOV::Flow& hand, const std::string& bytes) {
        for (size_t pos = 0; pos < bytes.size();) {
            const size_t n = std::min(m_piece, bytes.size() - pos);
            const size_t taken = hand.input(bytes.data() + pos, n);
            check("input");
            pump();
            ASSERT_GT(taken, 0u) << "stalled at byte " << pos;
            pos += taken;
        }
    }

    void drain(QOV::Flow& hand, std::string& into) {
        char buf[3];  // small, so that a response leaves in several outputs
        while (hand.bytesAvailable() > 0) {
            check("bytes available");
            const size_t n = hand.output(buf, sizeof buf);
            check("output");
            if (n == 0) break;
            into.append(buf, n);
        }
        hand.hasOutput();
        check("has output");
    }

    void pump() {
        drain(m_handler.right(), toServer);
        drain(m_handler.left(), toClient);
    }

    chaintest::EngineTestEnvironment m_environment;
    QOV::BusinessLogicHelper m_services;
    QOV::HTTPProtocolHandler m_handler{m_services};
    size_t m_piece;
};

const std::string kGetA = "GET /a HTTP/1.1\r\nHost: h.test\r\n\r\n";
const std::string kGetB = "GET /b HTTP/1.1\r\nHost: h.test\r\n\r\n";
const std::string kOkA = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\naaa";
const std::string kOkB = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nbb";

const std::vector<Case> kCases = {
    {"pipelined, answered together",
     {{Party::client, kGetA + kGetB}, {Party::server, kOkA + kOkB}}},
    {"pipelined, answered one by one",
     {{Party::client, kGetA},
      {Party::client, kGetB},
      {Party::server, kOkA},
      {Party::server, kOkB}}},
    {"server first behind a tunnel request",
     {{Party::client, "CONNECT h.test:25 HTTP/1.1\r\nHost: h.test:25\r\n\r\n"},
      {Party::server, "HTTP/1.1 200 Connection established\r\n\r\n220 greeting\r\n"},
      {Party::client, "EHLO h.test\r\n"},
      {Party::server, "250 ok\r\n"}}},
    {"interim response before the final one",
     {{Party::client,
       "PUT /u HTTP/1.1\r\nHost: h.test\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"},
      {Party::server, "HTTP/1.1 100 Continue\r\n\r\n"},
      {Party::client, "body"},
      {Party::server, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
      {Party::client, kGetB},
      {Party::server, kOkB}}},
    {"response read until the server ends",
     {{Party::client, kGetA + kGetB},
      {Party::server, "HTTP/1.0 200 OK\r\n\r\nuntil the end"},
      {Party::serverEnd, ""}}},
    {"client ends after its request",
     {{Party::client, kGetA}, {Party::clientEnd, ""}, {Party::server, kOkA}}},
    {"upgrade to a raw pipe",
     {{Party::client, "GET /ws HTTP/1.1\r\nHost: h.test\r\nUpgrade: websocket\r\n\r\n"},
      {Party::server, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"},
      {Party::client, "frame from client"},
      {Party::server, "frame from server"}}},
    {"tunnel request",
     {{Party::client, "CONNECT h.test:443 HTTP/1.1\r\nHost: h.test:443\r\n\r\n"},
      {Party::server, "HTTP/1.1 200 Connection established\r\n\r\n"},
      {Party::client, "not http\r\nat all"},
      {Party::server, "nor this"}}},
};

TEST(OutputChoice, KeptHandsAgreeWithAFreshChoiceAfterEveryCall) {
    for (const Case& c : kCases) {
        for (size_t piece : {size_t{1}, size_t{5}, SIZE_MAX}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Relay relay(piece);
            std::string client, server;
            for (const Step& step : c.steps) {
                relay.run(step);
                if (step.party == Party::client) client += step.bytes;
                if (step.party == Party::server) server += step.bytes;
            }
            // Everything passes unchanged and in order.
            EXPECT_EQ(relay.toServer, client);
            EXPECT_EQ(relay.toClient, server);
        }
    }
}

}  // namespace
