/*
 * Drives the TLS server-name step with built and captured ClientHellos and checks what is looked
 * up, when the server's bytes come out and what a block leaves for either side. A test feeds a
 * whole Engine, or an SNITransaction built on a helper with a SimpleTransaction chained behind it.
 * Either way the Recorder is attached before any input, because it captures the lookup whose token
 * a later verdict must carry. Reading toServer or toClient takes the bytes out, so a check sees
 * just what came since the previous read.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chain_test_support.h"
#include "tls_hello_fixture.h"
#include "webengine/tls/SNITransaction.h"

using namespace chaintest;
using tlstest::clientHello;
using tlstest::serverNameData;

namespace {

const std::string kHello = clientHello({{0, serverNameData("www.example.org")}});
// A handshake record (type 0x16) whose length field 4 covers a ServerHello header with an empty
// body. The explicit size 9 is needed: built from the bare literal, the string would end at the
// first zero byte, after three bytes.
const std::string kServerHello = std::string("\x16\x03\x03\x00\x04\x02\x00\x00\x00", 9);

class SNITest : public ::testing::Test {
  protected:
    EngineTestEnvironment env;
    Recorder recorder;
};

}  // namespace

TEST_F(SNITest, ServerBytesWaitForTheVerdictOfTheServerName) {
    Engine engine;
    recorder.attach(engine.handle(), false);
    engine.client(kHello);
    EXPECT_EQ(engine.toServer(), kHello);  // the client's bytes are never held
    ASSERT_EQ(recorder.urlLookups.size(), 1u);
    EXPECT_EQ(recorder.urlLookups[0].what, "https://www.example.org");
    EXPECT_FALSE(recorder.urlLookups[0].viaProxy);

    engine.server(kServerHello);
    engine.server("rest");
    EXPECT_EQ(engine.toClient(), "");
    // Output is reported as pending although the read just above gave nothing: held bytes count
    // here.
    EXPECT_TRUE(QOVclientHasOutput(engine.handle()));
    engine.verdict(recorder.urlLookups[0].token, Verdict::clean());
    // Both held pieces come out together and in order; from then on server bytes pass without a
    // further verdict.
    EXPECT_EQ(engine.toClient(), kServerHello + "rest");
    engine.server("later");
    EXPECT_EQ(engine.toClient(), "later");
}

TEST_F(SNITest, RealClientHelloIsLookedUpByItsName) {
    std::string hello = tlstest::capturedClientHello({"-servername", "real.example.net"});
    // The capture is empty when openssl could not be run, so the test stops here instead of
    // failing on a missing lookup.
    ASSERT_FALSE(hello.empty());
    Engine engine;
    recorder.attach(engine.handle(), false);
    // In pieces, as a slow client sends it.
    for (size_t at = 0; at < hello.size(); at += 100) engine.client(hello.substr(at, 100));
    EXPECT_EQ(engine.toServer(), hello);
    // The hello arrives in several inputs, yet it must cause one lookup, made once the name can be
    // read.
    ASSERT_EQ(recorder.urlLookups.size(), 1u);
    EXPECT_EQ(recorder.urlLookups[0].what, "https://real.example.net");
}

TEST_F(SNITest, BlockingVerdictDropsHeldBytesAndSendsOnePage) {
    Engine engine;
    recorder.attach(engine.handle(), false);
    engine.client(kHello);
    // Takes the forwarded hello out, so that the empty toServer at the end speaks for the bytes
    // sent after the block alone.
    engine.toServer();
    engine.server(kServerHello);
    ASSERT_EQ(recorder.urlLookups.size(), 1u);
    uint32_t token = recorder.urlLookups[0].token;
    engine.verdict(token, Verdict::block("Mal/TLS"));
    engine.verdict(token,
                   Verdict::block("Mal/Again"));  // neither a second page nor a second report
    engine.server("after the block");
    engine.client("more client bytes");

    std::string out = engine.toClient();
    size_t headEnd = out.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    // The body starts 4 bytes after headEnd, past the blank line. With 300 bytes in all and
    // headEnd at 120, the header must say 176. Anything appended after the page would break this
    // equality.
    EXPECT_NE(out.find("Content-Length: " + std::to_string(out.size() - headEnd - 4) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(out.find(kServerHello), std::string::npos);
    EXPECT_EQ(out.find("after the block"), std::string::npos);
    // Searching from index 1 skips the status line at 0, so a hit would be a second page.
    EXPECT_EQ(out.find("HTTP/1.1 403", 1), std::string::npos);
    EXPECT_NE(out.find("https://www.example.org"), std::string::npos);
    EXPECT_EQ(engine.toServer(), "");
    ASSERT_EQ(recorder.blocks.size(), 1u);
    EXPECT_EQ(recorder.blocks[0].site, "https://www.example.org");
    EXPECT_EQ(recorder.blocks[0].threat, "Mal/TLS");
}

TEST_F(SNITest, RefusedLookupLetsTheConnectionRun) {
    Engine engine;
    // Must be set before the hello goes in, since the hello triggers the lookup. No verdict is
    // delivered in this test, so holding the server's bytes would stall the connection for good.
    recorder.answer = false;
    recorder.attach(engine.handle(), false);
    engine.client(kHello);
    engine.server(kServerHello);
    EXPECT_EQ(engine.toClient(), kServerHello);
}

TEST_F(SNITest, HelloWithoutNameIsLookedUpByTheServerAddress) {
    QOV::BusinessLogicHelper helper;
    recorder.attach(helper, false);
    helper.setAddress("203.0.113.7");
    // The second argument comes back as viaProxy in the recorded lookup.
    QOV::SNITransaction sni(helper, true);
    sni.chainTransaction(std::make_unique<QOV::SimpleTransaction>());
    std::string hello = clientHello({}, false);
    sni.left().input(hello.data(), hello.size());
    ASSERT_EQ(recorder.urlLookups.size(), 1u);
    EXPECT_EQ(recorder.urlLookups[0].what, "203.0.113.7");
    EXPECT_TRUE(recorder.urlLookups[0].viaProxy);
    // Not TLS at all: steps aside at once.
    QOV::SNITransaction other(helper, false);
    other.chainTransaction(std::make_unique<QOV::SimpleTransaction>());
    other.left().input("SSH-2.0-x\r\n", 11);
    other.right().input("banner", 6);
    // The 6 bytes of "banner" put in on the right can be read on the left with no verdict given.
    EXPECT_EQ(other.left().bytesAvailable(), 6u);
}

TEST_F(SNITest, NameWithAByteNoHostNameHoldsIsLookedUpByTheServerAddress) {
    // The first name needs its explicit length of 19 (9 + 1 + 9) to keep the zero byte and what
    // follows it. The last row shows the other side of the rule: an underscore and a trailing dot
    // are accepted, and the dot stays in the lookup.
    struct Case {
        std::string name;
        const char* lookup;
    } cases[] = {
        {std::string("good.test\0evil.test", 19), "198.51.100.10"},
        {"evil.test@good.test", "198.51.100.10"},
        {"my_host.example.", "https://my_host.example."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.name));
        // A fresh recorder for each name keeps the count at 1 and index 0 on this case's lookup.
        // Declared before the engine, it also outlives it.
        Recorder lookups;
        Engine engine("198.51.100.10");
        lookups.attach(engine.handle(), false);
        const std::string hello = clientHello({{0, serverNameData(c.name)}});
        engine.client(hello);
        EXPECT_EQ(engine.toServer(), hello);
        ASSERT_EQ(lookups.urlLookups.size(), 1u);
        EXPECT_EQ(lookups.urlLookups[0].what, c.lookup);
        // Held until the verdict, as for any hello.
        engine.server(kServerHello);
        EXPECT_EQ(engine.toClient(), "");
        engine.verdict(lookups.urlLookups[0].token, Verdict::clean());
        EXPECT_EQ(engine.toClient(), kServerHello);
    }
}

TEST_F(SNITest, TunnelBehindConnectIsLookedUpAfterTheConnect) {
    Engine engine;
    recorder.attach(engine.handle(), false);
    engine.client("CONNECT www.example.org:443 HTTP/1.1\r\nHost: www.example.org:443\r\n\r\n");
    ASSERT_EQ(recorder.urlLookups.size(), 1u);
    EXPECT_TRUE(recorder.urlLookups[0].viaProxy);
    // The CONNECT has its own lookup and needs its own verdict before the server's 200 can open
    // the tunnel; the hello then makes the second lookup.
    engine.verdict(recorder.urlLookups[0].token, Verdict::clean());
    engine.server("HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(engine.toClient(), "HTTP/1.1 200 Connection established\r\n\r\n");
    engine.client(kHello);
    ASSERT_EQ(recorder.urlLookups.size(), 2u);
    EXPECT_EQ(recorder.urlLookups[1].what, "https://www.example.org");
    EXPECT_TRUE(recorder.urlLookups[1].viaProxy);
}

TEST_F(SNITest, VerdictAfterTheTransactionIsGoneReachesNothing) {
    QOV::BusinessLogicHelper helper;
    recorder.attach(helper, false);
    auto sni = std::make_unique<QOV::SNITransaction>(helper, true);
    sni->chainTransaction(std::make_unique<QOV::SimpleTransaction>());
    sni->left().input(kHello.data(), kHello.size());
    ASSERT_EQ(recorder.urlLookups.size(), 1u);
    sni.reset();  // its exchange was purged while the lookup was pending
    // The token is still known to the test, but its transaction is destroyed. The helper was
    // declared first and is still alive to take the late result.
    helper.scan_results(recorder.urlLookups[0].token, Verdict::block("Late").get());
    EXPECT_TRUE(recorder.blocks.empty());
}

// However the hello is framed and its name written, the name a server reads is the
// one looked up; a hello that cannot be read ends the connection with nothing passed.
TEST_F(SNITest, FramingAndCaseDoNotHideTheServerName) {
    using tlstest::clientHelloMessage;
    using tlstest::inRecords;
    const std::string message = clientHelloMessage({{0, serverNameData("blocked.test")}});
    const std::string large = tlstest::largeClientHelloMessage("blocked.test", 120000);
    const std::string tunnel =
        "CONNECT blocked.test:443 HTTP/1.1\r\nHost: blocked.test:443\r\n\r\n";
    // SIZE_MAX keeps a message in one piece; {1} with size 40 puts the empty record between the
    // first two pieces. The 120000 bytes make 8 records: seven of 16384 and one of 5312. In the
    // overlong record the length field 0x4001 is 16385, one above the TLS limit of 16384 for
    // plaintext.
    struct Case {
        const char* what;
        std::string hello;
        bool behindTunnel;
        const char* lookedUp;  // null: the connection ends
    } cases[] = {
        {"an empty record first", inRecords(message, SIZE_MAX, {0}), false, "https://blocked.test"},
        {"split, an empty record inside", inRecords(message, 40, {1}), false,
         "https://blocked.test"},
        {"120000 bytes", inRecords(large, 16384), false, "https://blocked.test"},
        {"the name in upper case",
         inRecords(clientHelloMessage({{0, serverNameData("BLOCKED.Test")}}), SIZE_MAX), false,
         "https://blocked.test"},
        {"behind a tunnel, an empty record first", inRecords(message, SIZE_MAX, {0}), true,
         "https://blocked.test"},
        {"behind a tunnel, upper case",
         inRecords(clientHelloMessage({{0, serverNameData("BLOCKED.TEST")}}), SIZE_MAX), true,
         "https://blocked.test"},
        {"a record longer than TLS allows",
         std::string("\x16\x03\x01\x40\x01\x01", 6) + std::string(16385, 'x'), false, nullptr},
        {"an empty record, then no handshake",
         std::string("\x16\x03\x01\x00\x00", 5) + "hidden\r\n", false, nullptr},
        {"behind a tunnel, unreadable", inRecords(message, SIZE_MAX, std::vector<size_t>(70, 0)),
         true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Created anew for each case, so the count of one log line below belongs to this hello.
        LogCapture log;
        Recorder rec;
        Engine engine;
        rec.attach(engine.handle(), false);
        if (c.behindTunnel) {
            engine.client(tunnel);
            ASSERT_EQ(rec.urlLookups.size(), 1u);
            engine.verdict(rec.urlLookups[0].token, Verdict::clean());
            engine.server("HTTP/1.1 200 Connection established\r\n\r\n");
            engine.toClient();
            // Both directions are emptied of the CONNECT exchange; otherwise its bytes would show
            // up in passed and the check for nothing passed would fail.
            engine.toServer();
        }
        // In pieces, as a client's writes arrive.
        for (size_t at = 0; at < c.hello.size(); at += 1460)
            engine.client(c.hello.substr(at, 1460));
        const std::string passed = engine.toServer();
        if (c.lookedUp == nullptr) {
            EXPECT_EQ(log.texts("Ending connection: Unreadable TLS ClientHello").size(), 1u);
            EXPECT_EQ(passed, "");
            EXPECT_TRUE(QOVserverIsEos(engine.handle()));
            continue;
        }
        // Behind a tunnel the CONNECT accounts for the first lookup, so the hello's is the last
        // one in either case.
        ASSERT_EQ(rec.urlLookups.size(), c.behindTunnel ? 2u : 1u);
        EXPECT_EQ(rec.urlLookups.back().what, c.lookedUp);
        EXPECT_EQ(rec.urlLookups.back().viaProxy, c.behindTunnel);
        // Blocked: the server's answer never reaches the client.
        engine.server(std::string("\x16\x03\x03\x00\x04\x02\x00\x00\x00", 9));
        engine.verdict(rec.urlLookups.back().token, Verdict::block("Sandbox.Test.Malware"));
        // The three bytes that open the server's record are enough to find it, and they hold no
        // zero, so a plain literal works here.
        EXPECT_EQ(engine.toClient().find("\x16\x03\x03"), std::string::npos);
    }
}
