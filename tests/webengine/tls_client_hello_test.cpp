#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tls_hello_fixture.h"
#include "webengine/tls/ClientHello.h"

using namespace tlstest;

namespace {

// The parser sees exactly `bytes.size()` heap bytes, so that the address sanitizer
// reports any read past the end.
struct Exact {
    std::unique_ptr<char[]> buf;
    size_t n;
    explicit Exact(const std::string& bytes)
        : buf(new char[bytes.size() ? bytes.size() : 1]), n(bytes.size()) {
        std::copy(bytes.begin(), bytes.end(), buf.get());
    }
};

int ssl(const std::string& bytes) {
    Exact e(bytes);
    return QOV::isSSL(e.buf.get(), e.n);
}

std::string sni(const std::string& bytes) {
    Exact e(bytes);
    return QOV::getSNI(e.buf.get(), e.n);
}

const Extension kGrease{0x0a0a, std::string("\x00", 1)};
const Extension kGroups{10, std::string("\x00\x04\x00\x1d\x00\x17", 6)};

}  // namespace

TEST(TlsClientHello, RealClientHellosFromOpenSSL) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int expected;
        std::string name;
    } cases[] = {
        {"TLS 1.3 with a name",
         {"-servername", "www.example.org"},
         QOV::kSSLWithServerName,
         "www.example.org"},
        {"TLS 1.2 with a name",
         {"-tls1_2", "-servername", "a.b.example"},
         QOV::kSSLWithServerName,
         "a.b.example"},
        {"no server name", {"-noservername"}, QOV::kSSLWithoutServerName, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string hello = capturedClientHello(c.args);
        ASSERT_FALSE(hello.empty()) << "openssl s_client gave no ClientHello";
        EXPECT_EQ(ssl(hello), c.expected);
        EXPECT_EQ(sni(hello), c.name);
        // Every prefix is either waiting for more bytes or names nothing it cannot
        // wholly read; none is read past its end.
        for (size_t k = 0; k < hello.size(); ++k) {
            std::string prefix = hello.substr(0, k);
            ASSERT_EQ(ssl(prefix), QOV::kSSLNeedMore) << k;
            std::string got = sni(prefix);
            ASSERT_TRUE(got.empty() || got == c.name) << k;
        }
    }
}

TEST(TlsClientHello, CraftedAndTruncatedTable) {
    auto helloNaming = [](const std::string& host) {
        return clientHello({kGroups, {0, serverNameData(host)}});
    };
    const std::string named = helloNaming("host.example");
    const std::string longName(255, 'n');
    const std::string recordWith200(std::string("\x16\x03\x01\x00\xc8\x01", 6) +
                                    std::string(199, '\0'));

    // Server-name extension as the last one with only 3 data bytes: the walk visits
    // it, but its name-length byte would lie past the end of the record.
    std::string shortLast = clientHello({kGroups, {0, std::string("\x00\x01\x00", 3)}});
    // Name length claims 200 bytes where 4 are present.
    std::string lyingName = clientHello({{0, std::string("\x00\x07\x00\x00\xc8"
                                                         "abcd",
                                                         9)}});
    // Extensions length claims more than the record holds.
    std::string overlong = clientHello({{0, serverNameData("x.example")}});
    overlong[overlong.size() - 20] = '\x7f';
    // The server-name extension's data length claims more than the block holds.
    std::string overlongData = clientHello({{0, serverNameData("x.example")}});
    overlongData[overlongData.size() - 16] = '\x7f';

    struct Case {
        const char* what;
        std::string bytes;
        int expected;
        std::string name;
    } cases[] = {
        {"empty", "", QOV::kSSLNeedMore, ""},
        {"4 bytes", named.substr(0, 4), QOV::kSSLNeedMore, ""},
        {"5 bytes", named.substr(0, 5), QOV::kSSLNeedMore, ""},
        {"complete with name", named, QOV::kSSLWithServerName, "host.example"},
        {"name is the last byte of the record",
         clientHello({kGrease, {0, serverNameData("z.example")}}), QOV::kSSLWithServerName,
         "z.example"},
        {"255-byte name", clientHello({{0, serverNameData(longName)}}), QOV::kSSLWithServerName,
         longName},
        {"without extensions", clientHello({}, false), QOV::kSSLWithoutServerName, ""},
        {"extensions but no name", clientHello({kGroups, kGrease}), QOV::kSSLWithoutServerName, ""},
        {"empty session id", clientHello({{0, serverNameData("s.example")}}, true, 0),
         QOV::kSSLWithServerName, "s.example"},
        {"stated 200, 203 present", recordWith200.substr(0, 203), QOV::kSSLNeedMore, ""},
        // Parsed, but its message (length 0) ends before its version: unreadable.
        {"stated 200, 205 present", recordWith200, QOV::kSSLUnreadable, ""},
        {"record version 3.4", std::string("\x16\x03\x04\x00\x10\x01", 6), QOV::kNotSSL, ""},
        {"alert record", std::string("\x15\x03\x01\x00\x02\x02\x28", 7), QOV::kNotSSL, ""},
        {"ServerHello handshake", std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9),
         QOV::kNotSSL, ""},
        {"HTTP", "GET / HTTP/1.1\r\n\r\n", QOV::kNotSSL, ""},
        {"name-length byte past the end", shortLast, QOV::kSSLWithServerName, ""},
        {"name longer than the bytes", lyingName, QOV::kSSLWithServerName, ""},
        // Fields past their bounds: a server reads such a hello differently or not at
        // all, so no name can be trusted from it.
        {"extensions length past the end", overlong, QOV::kSSLUnreadable, ""},
        {"extension data past the block", overlongData, QOV::kSSLUnreadable, ""},
        // A name holding a byte no host name holds is no name: it would otherwise be
        // looked up cut at the NUL, or as the host behind the '@'.
        {"name with a NUL", helloNaming(std::string("good.test\0evil.test", 19)),
         QOV::kSSLWithServerName, ""},
        {"name with an @", helloNaming("evil.test@good.test"), QOV::kSSLWithServerName, ""},
        {"name with a port", helloNaming("good.test:8443"), QOV::kSSLWithServerName, ""},
        {"name with a blank", helloNaming("good.test "), QOV::kSSLWithServerName, ""},
        {"name in UTF-8",
         helloNaming("b\xc3\xbc"
                     "cher.example"),
         QOV::kSSLWithServerName, ""},
        // Names real clients send stay whole, as sent.
        {"underscore, case and a trailing dot", helloNaming("My_Host-1.Example."),
         QOV::kSSLWithServerName, "My_Host-1.Example."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ssl(c.bytes), c.expected);
        EXPECT_EQ(sni(c.bytes), c.name);
    }
}

// How a hello is framed in records does not hide its name: empty records before it
// and inside it are skipped, a hello past 64 KiB is read up to the size servers
// accept, and what still cannot be read answers "unreadable", never "no name".
TEST(TlsClientHello, FramingTable) {
    using tlstest::clientHelloMessage;
    using tlstest::inRecords;
    const std::string message = clientHelloMessage({kGroups, {0, serverNameData("blocked.test")}});
    // Past 64 KiB, as clients with long cipher lists and padding send them.
    const std::string large = tlstest::largeClientHelloMessage("blocked.test", 120000);
    // A header that announces one byte more than the longest hello servers accept.
    std::string tooLarge = large;
    const size_t claimed = QOV::kMaxClientHelloLength + 1;
    tooLarge[1] = char(claimed >> 16);
    tooLarge[2] = char((claimed >> 8) & 0xff);
    tooLarge[3] = char(claimed & 0xff);
    const std::string empty("\x16\x03\x01\x00\x00", 5);
    std::vector<size_t> emptiesAtStart(32, 0);
    std::vector<size_t> tooManyEmpties(QOV::kMaxClientHelloRecords, 0);

    struct Case {
        const char* what;
        std::string bytes;
        int expected;
    } cases[] = {
        {"one record", inRecords(message, SIZE_MAX), QOV::kSSLWithServerName},
        {"an empty record first", inRecords(message, SIZE_MAX, {0}), QOV::kSSLWithServerName},
        {"32 empty records first", inRecords(message, SIZE_MAX, emptiesAtStart),
         QOV::kSSLWithServerName},
        {"split in three, empty records between",
         inRecords(message, message.size() / 3 + 1, {1, 2, 2}), QOV::kSSLWithServerName},
        {"records of three bytes", inRecords(message, 3, {0, 1}), QOV::kSSLWithServerName},
        {"an empty record after the hello", inRecords(message, SIZE_MAX, {1}),
         QOV::kSSLWithServerName},
        {"a hello of 120000 bytes", inRecords(large, 16384), QOV::kSSLWithServerName},
        {"the same, empty records between", inRecords(large, 16384, {0, 3, 8}),
         QOV::kSSLWithServerName},
        {"announcing more than servers accept", inRecords(tooLarge, 16384), QOV::kSSLUnreadable},
        {"more records than a hello needs", inRecords(message, SIZE_MAX, tooManyEmpties),
         QOV::kSSLUnreadable},
        {"an empty record, then a request", empty + "GET / HTTP/1.1\r\n\r\n", QOV::kSSLUnreadable},
        {"an empty record, then a ServerHello",
         empty + std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9), QOV::kNotSSL},
        {"an alert inside the hello",
         inRecords(message, 40).insert(45, std::string("\x15\x03\x01\x00\x02\x01\x00", 7)),
         QOV::kSSLUnreadable},
        {"empty records only", empty + empty, QOV::kSSLNeedMore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ssl(c.bytes), c.expected);
        EXPECT_EQ(sni(c.bytes), c.expected == QOV::kSSLWithServerName ? "blocked.test" : "");
        Exact e(c.bytes);
        EXPECT_EQ(QOV::isIncompleteTLSRecord(e.buf.get(), e.n), c.expected == QOV::kSSLNeedMore);
    }
    // Every prefix of a split hello with empty records waits for the rest.
    const std::string split = inRecords(message, message.size() / 3 + 1, {0, 1, 2});
    for (size_t k = 0; k < split.size(); ++k)
        ASSERT_EQ(ssl(split.substr(0, k)), QOV::kSSLNeedMore) << k;
}

TEST(TlsClientHello, EveryTruncationOfACraftedHelloStaysInBounds) {
    std::string hello = clientHello({kGrease, kGroups, {0, serverNameData("edge.example")}});
    for (size_t k = 0; k <= hello.size(); ++k) {
        std::string got = sni(hello.substr(0, k));
        ASSERT_TRUE(got.empty() || got == "edge.example") << k;
    }
    EXPECT_EQ(sni(hello), "edge.example");
}

TEST(TlsClientHello, IncompleteRecordWaitIsBounded) {
    struct Case {
        const char* what;
        std::string bytes;
        bool waits;
    } cases[] = {
        {"3 bytes of a record header", std::string("\x16\x03\x01", 3), true},
        {"header announcing 512 bytes", std::string("\x16\x03\x01\x02\x00\x01", 6), true},
        {"header announcing 16384 bytes", std::string("\x16\x03\x01\x40\x00\x01", 6), true},
        {"header announcing 16385 bytes", std::string("\x16\x03\x01\x40\x01\x01", 6), false},
        {"complete record", clientHello({}), false},
        {"not TLS", "SSH-2.0-x\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exact e(c.bytes);
        EXPECT_EQ(QOV::isIncompleteTLSRecord(e.buf.get(), e.n), c.waits);
    }
}
