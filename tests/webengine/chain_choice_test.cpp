/*
 * Feeds the first bytes of a connection to the chain choice and checks which layers come back, by
 * turning each chain into text with describe and comparing it with a table entry. Each row gets a
 * fresh helper and Recorder, so tokens, lookups and the single server-address policy never carry
 * over between rows. The chain calls have three outcomes: a chain, a null chain while the bytes do
 * not yet decide, or an exception that ends the connection. Later tests cover the helper's tokens,
 * translations and scan limit, a transaction that only passes bytes, and a whole engine fed in
 * pieces.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "chain_test_support.h"
#include "tls_hello_fixture.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/http/HTTPProtocolHandler.h"
#include "webengine/http/HTTPTransaction.h"
#include "webengine/policy/ContentBusinessLogic.h"
#include "webengine/policy/DavovIR.h"
#include "webengine/policy/IPBusinessLogic.h"
#include "webengine/policy/StreamingBusinessLogic.h"
#include "webengine/policy/URLBusinessLogic.h"
#include "webengine/tls/SNITransaction.h"

using namespace chaintest;

namespace {

// The chain from the outside in, e.g. "prefix,ip,sni,simple-filter"; "null" when none.
std::string describe(const QOV::Transaction* t) {
    std::string out;
    // Each round adds one name. The three wrapping layers move t to their inner transaction and
    // loop on, while any other type ends the walk.
    while (t) {
        if (!out.empty()) out += ",";
        if (auto* p = dynamic_cast<const QOV::DavovIR*>(t)) {
            out += "prefix";
            t = p->innerTransaction();
        } else if (auto* ip = dynamic_cast<const QOV::IPBusinessLogic*>(t)) {
            out += "ip";
            t = ip->innerTransaction();
        } else if (auto* sni = dynamic_cast<const QOV::SNITransaction*>(t)) {
            out += "sni";
            t = sni->innerTransaction();
        } else {
            // These types are treated as the innermost layer. A type not listed gives "?", which
            // matches no table entry, so a new kind of transaction shows up as a failed
            // comparison.
            if (dynamic_cast<const QOV::SimpleFilter*>(t))
                out += "simple-filter";
            else if (dynamic_cast<const QOV::SimpleTransaction*>(t))
                out += "simple-transaction";
            else if (dynamic_cast<const QOV::HTTPProtocolHandler*>(t))
                out += "http-handler";
            else if (dynamic_cast<const QOV::URLBusinessLogic*>(t))
                out += "url-policy";
            else if (dynamic_cast<const QOV::StreamingBusinessLogic*>(t))
                out += "media-policy";
            else if (dynamic_cast<const QOV::ContentBusinessLogic*>(t))
                out += "content-policy";
            else if (dynamic_cast<const QOV::HTTPTransaction*>(t))
                out += "http-exchange";
            else
                out += "?";
            break;
        }
    }
    // The text stays empty only when t was null at the start, because each visited layer adds a
    // name.
    return out.empty() ? "null" : out;
}

// 136 bytes that read as neither TLS nor a request line.
std::string prefixBytes() {
    // Two bytes are added per round, so 68 rounds give exactly 136 bytes with no overshoot.
    std::string p;
    while (p.size() < 136) p += "P ";
    return p;
}
const std::string kPrefix = prefixBytes();

// A record header and the start of a ClientHello that fills the record.
std::string tlsHeaderAnnouncing(size_t length, size_t present) {
    // The record length counts the four bytes of handshake type and length as well, so the hello's
    // own length is four less: 2500 gives 2496. A length below 4 would wrap around.
    const size_t hello = length - 4;
    // Both lengths are written high byte first, the record's in two bytes and the hello's in
    // three. 16384 becomes 40 00 in hex, and 16385 becomes 40 01. The explicit count of 3 fixes
    // how much of the literal is taken.
    std::string bytes = std::string("\x16\x03\x01", 3) + char(length >> 8) + char(length & 0xff) +
                        '\x01' + char(hello >> 16) + char((hello >> 8) & 0xff) + char(hello & 0xff);
    // The nine header bytes count toward present, and the rest is filler. A complete record would
    // have length + 5 bytes, so 9000 present out of 16389 is a record still arriving.
    bytes.resize(present, 'h');
    return bytes;
}

}  // namespace

TEST(ChainChoice, OutcomeTable) {
    EngineTestEnvironment env;
    using tlstest::clientHello;
    using tlstest::serverNameData;
    // Each pair is a TLS extension type with its data, and type 0 is the server name.
    const std::string named = clientHello({{0, serverNameData("www.example.org")}});
    const std::string unnamed = clientHello({}, false);
    // The rows sit on both sides of each limit. Bytes without a line end stay undecided at 2067
    // and become a plain tunnel at 2068. That limit does not cut short an announced TLS record:
    // the last row holds 136 + 2100 = 2236 bytes and is still undecided.
    struct Case {
        const char* what;
        std::string bytes;
        // When set, bytes is ignored and the helper is called with a null pointer and size 0.
        bool serverFirst;
        // The text expected from describe, or "ends" when the call must throw instead of
        // returning.
        const char* chain;
    } cases[] = {
        {"server speaks first", "", true, "ip,simple-filter"},
        {"ClientHello with server name", named, false, "ip,sni,simple-filter"},
        {"ClientHello without server name", unnamed, false, "ip,simple-filter"},
        {"HTTP request line", "GET / HTTP/1.1\r\n", false, "ip,http-handler"},
        {"prefix, ClientHello with name", kPrefix + named, false, "prefix,ip,sni,simple-filter"},
        {"prefix, ClientHello without name", kPrefix + unnamed, false, "prefix,ip,simple-filter"},
        {"prefix, HTTP request line", kPrefix + "GET /x HTTP/1.0\r\n", false,
         "prefix,ip,http-handler"},
        {"4 bytes of a ClientHello", named.substr(0, 4), false, "null"},
        {"request line without its line end", "GET / HTTP/1.1", false, "null"},
        {"136 bytes of prefix alone", kPrefix, false, "null"},
        {"secure-shell banner", "SSH-2.0-OpenSSH_9.2p1\r\n", false, "ip,simple-filter"},
        // Leading empty lines do not hide a request line.
        {"empty lines, then HTTP/1.0", "\r\n\r\nGET / HTTP/1.0\r\n", false, "ip,http-handler"},
        // What is cached while undecided is bounded.
        {"2067 bytes without a line end", std::string(2067, 'x'), false, "null"},
        {"2068 bytes without a line end", std::string(2068, 'x'), false, "ip,simple-filter"},
        {"TLS record of 16384 bytes still arriving", tlsHeaderAnnouncing(16384, 9000), false,
         "null"},
        // What cannot be read as a ClientHello, or is HTTP/2, ends the connection.
        {"TLS header announcing 16385 bytes", tlsHeaderAnnouncing(16385, 2068), false, "ends"},
        {"HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, "ends"},
        {"prefix, HTTP/2 connection preface", kPrefix + "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false,
         "ends"},
        {"HTTP/2 preface still arriving", "PRI * HTTP/2.0", false, "null"},
        {"prefix, a long ClientHello still arriving", kPrefix + tlsHeaderAnnouncing(2500, 2100),
         false, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QOV::BusinessLogicHelper helper;
        Recorder recorder;
        recorder.attach(helper);
        // The ip layer expected in these chains needs an address as well as the callback, so the
        // address has to be set before the chain is made.
        helper.setAddress("198.51.100.10");
        // c.chain is a plain character pointer, so it is wrapped in a string to compare the text
        // and not the addresses.
        if (std::string(c.chain) == "ends") {
            try {
                helper.createProtocolChain(c.bytes.data(), c.bytes.size());
                // ADD_FAILURE records the failure and goes on, so the remaining rows still run;
                // FAIL would leave the whole test.
                ADD_FAILURE() << "no end";
            } catch (const QOV::WebEngineException& e) {
                EXPECT_TRUE(e.endsConnection());
            }
            continue;
        }
        // The chain is held until the end of the round, because both its layers and the lookup
        // count are checked below.
        auto chain = c.serverFirst ? helper.createProtocolChain(nullptr, 0)
                                   : helper.createProtocolChain(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(describe(chain.get()), c.chain);
        // The server-address lookup starts as soon as the policy has its chain.
        EXPECT_EQ(recorder.ipLookups.size(), chain ? 1u : 0u);
    }
}

// Each round withholds one of the two things the server-address policy needs: first the callback
// with the address set, then the address with the callback registered. The sni layer and the
// filter must appear regardless.
TEST(ChainChoice, NoServerAddressPolicyWithoutItsCallbackOrAddress) {
    EngineTestEnvironment env;
    const std::string named = tlstest::clientHello({{0, tlstest::serverNameData("a.example")}});
    for (bool withCallback : {false, true}) {
        QOV::BusinessLogicHelper helper;
        Recorder recorder;
        recorder.attach(helper, withCallback);
        if (!withCallback) helper.setAddress("198.51.100.10");
        auto chain = helper.createProtocolChain(named.data(), named.size());
        EXPECT_EQ(describe(chain.get()), "sni,simple-filter");
        // Calls without callback or address did not use up the one policy.
        helper.registerLYRIPCallback(&Recorder::onIP, &recorder);
        helper.setAddress("198.51.100.10");
        // The first call hands out the policy. The second gets null although callback and address
        // are both still set, so a helper gives out no more than one.
        EXPECT_NE(helper.createIPBL(), nullptr);
        EXPECT_EQ(helper.createIPBL(), nullptr);
    }
}

// Covers the choice made for bytes inside an HTTP exchange. These chains have no prefix or ip
// layer, and unrecognised bytes end in simple-transaction where the outer choice gives
// simple-filter.
TEST(ChainChoice, RequestChainTable) {
    EngineTestEnvironment env;
    const std::string named = tlstest::clientHello({{0, tlstest::serverNameData("t.example")}});
    // The byte limit matches the outer table: 2067 waits and 2068 decides. The last row's header
    // carries the record length 4001 in hex, which is 16385, one more than the largest length the
    // outer table waits for.
    struct Case {
        const char* what;
        std::string bytes;
        bool urlCallback;
        const char* chain;
    } cases[] = {
        {"GET with URL lookups", "GET / HTTP/1.1\r\n", true, "url-policy"},
        {"GET without callbacks", "GET / HTTP/1.1\r\n", false, "media-policy"},
        {"TLS behind a tunnel, with name", named, true, "sni,simple-transaction"},
        {"TLS behind a tunnel, without name", tlstest::clientHello({}, false), true,
         "simple-transaction"},
        {"part of a ClientHello", named.substr(0, 20), true, "null"},
        {"2067 bytes without a line end", std::string(2067, 'x'), true, "null"},
        {"2068 bytes without a line end", std::string(2068, 'x'), true, "simple-transaction"},
        {"a line that is not HTTP", "hello there\n", true, "simple-transaction"},
        {"HTTP/2 behind a tunnel", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", true, "ends"},
        {"an unreadable hello behind a tunnel",
         std::string("\x16\x03\x01\x40\x01\x01", 6) + std::string(100, 'h'), true, "ends"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QOV::BusinessLogicHelper helper;
        Recorder recorder;
        // The ip callback is withheld in every row and the URL callback follows the row. Blocking
        // and translation stay registered even in the row named as having no callbacks.
        recorder.attach(helper, false, c.urlCallback);
        if (std::string(c.chain) == "ends") {
            try {
                helper.createHTTPTransactionChain(c.bytes.data(), c.bytes.size());
                ADD_FAILURE() << "no end";
            } catch (const QOV::WebEngineException& e) {
                EXPECT_TRUE(e.endsConnection());
            }
            continue;
        }
        auto chain = helper.createHTTPTransactionChain(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(describe(chain.get()), c.chain);
    }
}

TEST(BusinessLogicHelper, TokensAndVerdictRouting) {
    EngineTestEnvironment env;
    QOV::BusinessLogicHelper helper;
    Recorder recorder;
    QOV::URI uri("http://a.example/");

    // Two separate counters show which handler a verdict reached, so a verdict routed to the wrong
    // one cannot go unnoticed.
    struct Sink : QOV::ScanResultHandler {
        int verdicts = 0;
        void scan_result(const ScanResults&) override { ++verdicts; }
    } first, second;

    EXPECT_FALSE(helper.lookupURL(uri, &first, false));  // no callback: no token used
    EXPECT_EQ(helper.tokenCount(), 0u);
    recorder.attach(helper);
    // URL and address lookups draw from one token sequence: the URL lookup gets 0 and the address
    // lookup gets 1.
    EXPECT_TRUE(helper.lookupURL(uri, &first, false));
    EXPECT_TRUE(helper.lookupIP("198.51.100.10", &second));
    ASSERT_EQ(recorder.urlLookups.size(), 1u);
    EXPECT_EQ(recorder.urlLookups[0].token, 0u);
    EXPECT_EQ(recorder.ipLookups[0].token, 1u);

    Verdict clean = Verdict::clean();
    helper.scan_results(0, clean.get());
    helper.scan_results(0, clean.get());  // an answered token is released
    EXPECT_EQ(first.verdicts, 1);
    // Token 0 has been answered, so only token 1, for the address lookup, is still live.
    EXPECT_EQ(helper.liveTokenCount(), 1u);
    // Cancelling silences the handler but leaves its token acceptable: the verdict for token 1
    // reaches nobody, yet does not throw.
    helper.cancel(&second);
    helper.scan_results(1, clean.get());
    EXPECT_EQ(second.verdicts, 0);
    EXPECT_EQ(helper.liveTokenCount(), 0u);
    try {
        // Only 0 and 1 were handed out, so 2 is refused. That differs from the answered token 0,
        // whose repeated verdict was ignored quietly.
        helper.scan_results(2, clean.get());
        FAIL() << "no exception";
    } catch (const QOV::WebEngineException& e) {
        EXPECT_STREQ(e.what(), "Invalid token");
    }
}

TEST(BusinessLogicHelper, TranslateAndScanLimit) {
    EngineTestEnvironment env;
    QOV::BusinessLogicHelper helper;
    // No translate callback is registered yet, which must be an error and not an empty text.
    EXPECT_THROW(helper.translate("en", "K"), QOV::WebEngineException);
    Recorder recorder;
    recorder.attach(helper);
    // The texts can be filled in after attach because the callback reads them through the
    // recorder's address at each call.
    recorder.translations = {{"FIVE", "12345"}, {"LONG", std::string(5000, 'z')}};
    EXPECT_EQ(helper.translate("en", "FIVE"), "12345");
    // onTranslate copies no more than the size it is offered, so the 5000-byte text comes back cut
    // to 4096.
    EXPECT_EQ(helper.translate("en", "LONG").size(), 4096u);
    try {
        // An unknown key makes onTranslate return 0, and the helper turns that into an exception.
        helper.translate("en", "NONE");
        FAIL() << "no exception";
    } catch (const QOV::WebEngineException& e) {
        EXPECT_STREQ(e.what(), "No translation");
    }

    // The default limit is 2 * 1024 * 1024 bytes. Registering with 0 keeps it, while 1000 replaces
    // it, even though the callback itself is null both times.
    EXPECT_EQ(helper.maxContentScanSize(), 2097152u);
    helper.registerScanCallback(nullptr, nullptr, 0);
    EXPECT_EQ(helper.maxContentScanSize(), 2097152u);
    helper.registerScanCallback(nullptr, nullptr, 1000);
    EXPECT_EQ(helper.maxContentScanSize(), 1000u);
}

TEST(BusinessLogicHelper, SimpleTransactionPassesBytesAndDescribesNothing) {
    QOV::SimpleTransaction t;
    // What enters on one side leaves on the other, so "abc" put in at the left is drained from the
    // right.
    t.left().input("abc", 3);
    t.right().input("xy", 2);
    EXPECT_EQ(drain(t.right()), "abc");
    EXPECT_EQ(drain(t.left()), "xy");
    try {
        t.getUri();
        FAIL() << "no exception";
    } catch (const QOV::WebEngineException& e) {
        EXPECT_STREQ(e.what(), "getUri not implemented on SimpleTransaction");
    }
    EXPECT_THROW(t.getRequest(), QOV::WebEngineException);
    EXPECT_THROW(t.getResponse(), QOV::WebEngineException);
}

TEST(ChainChoice, EngineCachesUndecidedClientBytesOnlyUpToABound) {
    EngineTestEnvironment env;
    {
        Engine engine;
        std::string noLineEnd(2100, 'x');
        // The first 1000 bytes are below the limit, so nothing may reach the server yet. The next
        // 1100 bring the total to 2100, and the held bytes must then come out first, in order.
        engine.client(noLineEnd.substr(0, 1000));
        EXPECT_EQ(engine.toServer(), "");
        engine.client(noLineEnd.substr(1000));
        EXPECT_EQ(engine.toServer(), noLineEnd);  // a plain tunnel once past the bound
    }
    {
        // A large ClientHello arriving in pieces is waited for as a whole record.
        std::string padding(6000, '\0');
        // The hello is longer than 6000 bytes, so it takes at least five pieces of 1460. After two
        // pieces 2920 bytes are held, already past the limit for bytes without a line end.
        std::string hello =
            tlstest::clientHello({{21, padding}, {0, tlstest::serverNameData("big.example")}});
        Recorder r;
        Engine engine;
        // The address callback is left out, so the only lookup expected is the one for the server
        // name.
        r.attach(engine.handle(), false);
        for (size_t at = 0; at < hello.size(); at += 1460) engine.client(hello.substr(at, 1460));
        EXPECT_EQ(engine.toServer(), hello);
        ASSERT_EQ(r.urlLookups.size(), 1u);
        EXPECT_EQ(r.urlLookups[0].what, "https://big.example");
    }
}
