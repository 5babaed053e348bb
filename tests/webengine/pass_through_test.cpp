// When the engine says a connection has passed through for good: the relay moves every
// later byte without it, so a wrong "yes" lets unread bytes past a pending verdict, a
// block page or a later HTTP request.
#include <gtest/gtest.h>

#include <string>

#include "chain_test_support.h"
#include "tls_hello_fixture.h"

using namespace chaintest;

namespace {

const std::string kHello = tlstest::clientHello({{0, tlstest::serverNameData("www.example.org")}});
const std::string kServerHello = std::string("\x16\x03\x03\x00\x04\x02\x00\x00\x00", 9);

class PassThroughTest : public ::testing::Test {
  protected:
    bool passed() { return QOVisPassedThrough(engine.handle()); }

    EngineTestEnvironment env;
    Recorder recorder;
    Engine engine;  // a public address: its connections get an address lookup too
};

TEST_F(PassThroughTest, TLSOnlyOnceBothVerdictsAreInAndHeldBytesHaveLeft) {
    recorder.attach(engine.handle());
    EXPECT_FALSE(passed());  // nothing chosen yet
    engine.client(kHello);
    EXPECT_EQ(engine.toServer(), kHello);
    ASSERT_EQ(recorder.ipLookups.size(), 1u);
    ASSERT_EQ(recorder.urlLookups.size(), 1u);
    engine.server(kServerHello);
    EXPECT_FALSE(passed());
    engine.verdict(recorder.ipLookups[0].token, Verdict::clean());
    EXPECT_FALSE(passed());  // the server name's verdict is still to come
    engine.verdict(recorder.urlLookups[0].token, Verdict::clean());
    EXPECT_FALSE(passed());  // the server's bytes still wait in the engine
    EXPECT_EQ(engine.toClient(), kServerHello);
    EXPECT_TRUE(passed());
    // Bytes taken and not yet handed out: held again until they leave.
    engine.client("application data");
    EXPECT_FALSE(passed());
    EXPECT_EQ(engine.toServer(), "application data");
    EXPECT_TRUE(passed());
}

TEST_F(PassThroughTest, NeverOnceAVerdictBlocks) {
    for (bool addressBlocks : {true, false}) {
        SCOPED_TRACE(addressBlocks ? "address blocked" : "server name blocked");
        Recorder r;
        Engine e;
        r.attach(e.handle());
        e.client(kHello);
        e.toServer();
        e.server(kServerHello);
        ASSERT_EQ(r.ipLookups.size(), 1u);
        ASSERT_EQ(r.urlLookups.size(), 1u);
        e.verdict(r.ipLookups[0].token,
                  addressBlocks ? Verdict::block("Mal/Addr") : Verdict::clean());
        e.verdict(r.urlLookups[0].token,
                  addressBlocks ? Verdict::clean() : Verdict::block("Mal/Name"));
        e.toClient();
        e.toServer();
        EXPECT_FALSE(QOVisPassedThrough(e.handle()));
    }
}

// An HTTP connection may carry another request at any time: it is never let through.
TEST_F(PassThroughTest, NeverForHTTP) {
    recorder.attach(engine.handle());
    engine.client("GET /a HTTP/1.1\r\nHost: www.example.org\r\n\r\n");
    for (const Lookup& l : recorder.ipLookups) engine.verdict(l.token, Verdict::clean());
    for (const Lookup& l : recorder.urlLookups) engine.verdict(l.token, Verdict::clean());
    engine.toServer();
    engine.server("HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(engine.toClient(), "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_FALSE(passed());
}

// Neither TLS nor HTTP, to a private address (no lookup at all): through as soon as
// the chain is chosen and emptied.
TEST_F(PassThroughTest, PlainTunnelAtOnce) {
    Engine privateEngine("10.0.0.2");
    recorder.attach(privateEngine.handle(), false);
    privateEngine.client("hello\r\n");
    EXPECT_FALSE(QOVisPassedThrough(privateEngine.handle()));
    EXPECT_EQ(privateEngine.toServer(), "hello\r\n");
    EXPECT_TRUE(QOVisPassedThrough(privateEngine.handle()));
}

}  // namespace
