// ClientHellos for the TLS tests: crafted ones built field by field, and real ones
// captured at test time from `openssl s_client` connecting to a listener on
// loopback.
#pragma once

#include <string>
#include <vector>

namespace tlstest {

struct Extension {
    unsigned type;
    std::string data;
};

// The data of a server-name extension naming `host` (one host_name entry).
std::string serverNameData(const std::string& host);

// A ClientHello handshake message: handshake header, version, random, session id,
// cipher suites, compression methods and, when `withExtensions`, the extensions
// block.
std::string clientHelloMessage(const std::vector<Extension>& extensions, bool withExtensions = true,
                               size_t sessionIdLength = 32);

// A ClientHello record: the message above behind one record header.
std::string clientHello(const std::vector<Extension>& extensions, bool withExtensions = true,
                        size_t sessionIdLength = 32);

// A handshake message in handshake records of at most `recordSize` bytes each,
// with an empty record ("16 03 01 00 00") before the piece of every index in
// `emptyBefore` (an index equal to the number of pieces puts one after the last).
std::string inRecords(const std::string& message, size_t recordSize,
                      const std::vector<size_t>& emptyBefore = {});

// A ClientHello message of `size` bytes naming `host`, as large clients send them:
// a long cipher list and a padding extension fill it. `size` from 200 up to about
// 131000 (what the length fields allow).
std::string largeClientHelloMessage(const std::string& host, size_t size);

// The first TLS record a real client sends to 127.0.0.1, with `s_client` arguments
// (for example {"-servername", "example.org"} or {"-noservername"}). Empty when the
// openssl program could not be run.
std::string capturedClientHello(const std::vector<std::string>& arguments);

}  // namespace tlstest
