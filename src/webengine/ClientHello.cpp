#include "webengine/ClientHello.h"

#include <cstdint>

namespace QOV {
namespace {

// Handshake header (4) + client version (2) + random (32) put the session-id length
// at this offset from the start of the record header.
constexpr size_t kSessionIdLengthOffset = 43;
constexpr unsigned kContentTypeHandshake = 22;
constexpr unsigned kHandshakeClientHello = 1;
constexpr unsigned kExtensionServerName = 0;

unsigned byteAt(const char* data, size_t i) {
    return static_cast<unsigned char>(data[i]);
}

size_t be16(const char* data, size_t i) {
    return (byteAt(data, i) << 8) | byteAt(data, i + 1);
}

// Offset of the extensions length field, or 0 when the extensions block is not
// wholly present. Each step advances only over a field that lies within the bytes;
// otherwise the next step reads from where the last one stopped.
size_t findExtensionsOffset(const char* data, size_t n) {
    size_t o = kSessionIdLengthOffset;
    if (n >= o + 1 && o + 1 + byteAt(data, o) <= n) o = o + 1 + byteAt(data, o);  // session id
    if (o + 2 <= n) {                                                             // cipher suites
        size_t m = o + 2 + be16(data, o);
        if (m <= n) o = m;
    }
    if (o + 1 <= n) {  // compression methods
        size_t m = o + 1 + byteAt(data, o);
        if (m <= n) o = m;
    }
    if (o + 2 > n) return 0;
    return o + 2 + be16(data, o) <= n ? o : 0;
}

// Offset, counted from the extensions length field, of the first server-name
// extension, or 0 when there is none. `avail` bytes lie from `block` on, at least
// the length field and the length it announces.
size_t findExtensionByType(const char* block, size_t avail) {
    if (avail < 2) return 0;
    size_t length = be16(block, 0);
    if (length + 2 > avail) return 0;
    size_t o = 2;
    // o + 4 < length keeps every type and length field read inside the block.
    while (o + 4 < length) {
        size_t d = be16(block, o + 2);
        if (d + o > length) return 0;
        if (be16(block, o) == kExtensionServerName) return o;
        o = o + 4 + d;
    }
    return 0;
}

}  // namespace

int isSSL(const char* data, size_t n) {
    if (data == nullptr || n < kTLSRecordHeader) return kSSLNeedMore;
    if (byteAt(data, 0) != kContentTypeHandshake || byteAt(data, 1) != 3 || byteAt(data, 2) > 3)
        return kNotSSL;
    if (n < kTLSRecordHeader + 1) return kSSLNeedMore;
    if (byteAt(data, 5) != kHandshakeClientHello) return kNotSSL;
    if (kTLSRecordHeader + be16(data, 3) > n) return kSSLNeedMore;
    size_t e = findExtensionsOffset(data, n);
    if (e == 0) return kSSLWithoutServerName;
    return findExtensionByType(data + e, n - e) != 0 ? kSSLWithServerName : kSSLWithoutServerName;
}

std::string getSNI(const char* data, size_t n) {
    if (data == nullptr) return {};
    size_t e = findExtensionsOffset(data, n);
    if (e == 0) return {};
    size_t t = findExtensionByType(data + e, n - e);
    if (t == 0) return {};
    // Extension: type (2), length (2), list length (2), name type (1), name length
    // (2), name. Only the low byte of the name length is read.
    size_t a = e + t;
    if (a + 9 > n) return {};
    size_t length = byteAt(data, a + 8);
    if (a + 9 + length > n) return {};
    return std::string(data + a + 9, length);
}

bool isIncompleteTLSRecord(const char* data, size_t n) {
    if (isSSL(data, n) != kSSLNeedMore) return false;
    if (n < kTLSRecordHeader) return true;
    return be16(data, 3) <= kTLSMaxRecordPayload;
}

}  // namespace QOV
