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

// A ClientHello record: record header, handshake header, version, random, session
// id, cipher suites, compression methods and, when `withExtensions`, the
// extensions block.
std::string clientHello(const std::vector<Extension>& extensions, bool withExtensions = true,
                        size_t sessionIdLength = 32);

// The first TLS record a real client sends to 127.0.0.1, with `s_client` arguments
// (for example {"-servername", "example.org"} or {"-noservername"}). Empty when the
// openssl program could not be run.
std::string capturedClientHello(const std::vector<std::string>& arguments);

}  // namespace tlstest
