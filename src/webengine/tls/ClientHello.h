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
    // Begins as a ClientHello but cannot be read as one: a record that is no
    // handshake record, a length no TLS peer sends, a hello over the size servers
    // accept or fields that run past their message. A server would read it
    // differently or not at all, so such a connection ends rather than passing
    // unchecked.
    kSSLUnreadable = 4,
};

// Largest payload of one TLS record; a record header that announces more is not TLS
// we wait for.
inline constexpr size_t kTLSRecordHeader = 5;
inline constexpr size_t kTLSMaxRecordPayload = 16384;
inline constexpr size_t kTLSHandshakeHeader = 4;  // type and a 24-bit length
// The longest ClientHello body (the handshake header's length) that common TLS
// servers accept: as long as its length fields let it be (version, random, a
// 32-byte session id, 65534 bytes of cipher suites, 255 compression methods,
// 65535 bytes of extensions). Clients with many cipher suites, key shares and
// padding send hellos past 64 KiB.
inline constexpr size_t kMaxClientHelloLength = 131396;
// Records a hello may be split over, empty ones included: a large hello fills
// nine, and servers skip a few dozen empty records before they give up.
inline constexpr size_t kMaxClientHelloRecords = 64;
// Bytes a whole hello may take on the wire, record headers included: what is
// collected of a connection's first bytes to read it.
inline constexpr size_t kMaxClientHelloBytes =
    kTLSHandshakeHeader + kMaxClientHelloLength + kMaxClientHelloRecords * kTLSRecordHeader;

int isSSL(const char* data, size_t n);

// The host name of the first entry of the server-name extension, or "" when there is
// none, it does not lie wholly within the n bytes, or it holds a byte other than a
// letter, a digit, '-', '.' or '_'. The name is given as sent: case and a trailing
// dot are kept.
std::string getSNI(const char* data, size_t n);

// True while `data` is the start of a ClientHello that has not fully arrived and
// whose records so far are ones a TLS peer may send: the chain choice waits for
// such a hello, and for nothing longer.
bool isIncompleteTLSRecord(const char* data, size_t n);

// Ends the connection over a hello answered kSSLUnreadable, as over an unreadable
// request: the name the client asks for may be hidden in it.
[[noreturn]] void endOnUnreadableHello();

}  // namespace QOV
