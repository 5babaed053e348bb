// The engine's small ClientHello parser: enough of the TLS record and handshake
// layout to tell a TLS connection from anything else and to read the host name a
// client asks for in its server-name extension. Encrypted traffic cannot be read,
// but this one name is sent in the clear and lets the reputation service judge the
// site.
//
// Both functions look only at the `n` bytes they are given: a short or crafted
// ClientHello yields "not enough bytes", "not TLS" or an empty name, never a read
// outside the buffer.
#pragma once

#include <cstddef>
#include <string>

namespace QOV {

// Answers of isSSL.
enum SSLTest : int {
    kSSLWithServerName = 0,     // a complete ClientHello record with a server-name extension
    kSSLWithoutServerName = 1,  // a complete ClientHello record without one
    kNotSSL = 2,                // not a TLS ClientHello
    kSSLNeedMore = 3,           // not enough bytes yet (the record has not fully arrived)
};

// Largest payload of one TLS record; a record header that announces more is not TLS
// we wait for.
inline constexpr size_t kTLSRecordHeader = 5;
inline constexpr size_t kTLSMaxRecordPayload = 16384;

int isSSL(const char* data, size_t n);

// The host name of the first entry of the server-name extension, or "" when there is
// none, it does not lie wholly within the n bytes, or it holds a byte other than a
// letter, a digit, '-', '.' or '_'. The name is given as sent: case and a trailing
// dot are kept.
std::string getSNI(const char* data, size_t n);

// True while `data` is the start of a TLS handshake record that has not fully
// arrived and whose announced length is one a TLS peer may send: the chain choice
// waits for such a record, and for nothing longer.
bool isIncompleteTLSRecord(const char* data, size_t n);

}  // namespace QOV
