#include "webengine/tls/ClientHello.h"

#include <algorithm>
#include <cstdint>

#include "webengine/base/WebEngineException.h"

namespace QOV {
namespace {

constexpr unsigned kContentTypeHandshake = 22;
constexpr unsigned kHandshakeClientHello = 1;
constexpr unsigned kExtensionServerName = 0;
constexpr unsigned kServerNameHost = 0;
constexpr size_t kHandshakeHeader = kTLSHandshakeHeader;

unsigned byteAt(const char* data, size_t i) {
    return static_cast<unsigned char>(data[i]);
}

size_t be16(const char* data, size_t i) {
    return (byteAt(data, i) << 8) | byteAt(data, i + 1);
}

bool isHandshakeRecordHeader(const char* data, size_t i) {
    return byteAt(data, i) == kContentTypeHandshake && byteAt(data, i + 1) == 3 &&
           byteAt(data, i + 2) <= 3;
}

enum class Hello { kNeedMore, kNotTLS, kUnreadable, kComplete };

// Joins the handshake bytes of consecutive handshake records until the ClientHello
// message (header and body) is whole. Every record is checked on its own: its
// type, version and a length a TLS peer may send. Empty records carry nothing and
// are skipped, before the hello and inside it, as servers skip them; a client
// that sends more records than a hello needs is not read further.
Hello reassemble(const char* data, size_t n, std::string* message) {
    if (data == nullptr || n < kTLSRecordHeader) return Hello::kNeedMore;
    if (!isHandshakeRecordHeader(data, 0)) return Hello::kNotTLS;
    // Handshake bytes are counted as the records are walked and copied out only
    // once the message is whole, so asking again as bytes arrive stays cheap.
    size_t joined = 0;
    size_t total = 0;  // the message's length, once its header has arrived
    unsigned char header[kHandshakeHeader];
    size_t records = 0;
    for (size_t pos = 0;; pos += kTLSRecordHeader + be16(data, pos + 3)) {
        if (pos + kTLSRecordHeader > n) return Hello::kNeedMore;
        if (!isHandshakeRecordHeader(data, pos)) return Hello::kUnreadable;
        const size_t length = be16(data, pos + 3);
        if (length > kTLSMaxRecordPayload || ++records > kMaxClientHelloRecords)
            return Hello::kUnreadable;
        const size_t have = std::min(length, n - pos - kTLSRecordHeader);
        // The first handshake byte tells a ClientHello from anything else.
        if (joined == 0 && have > 0 &&
            byteAt(data, pos + kTLSRecordHeader) != kHandshakeClientHello)
            return Hello::kNotTLS;
        for (size_t i = 0; joined + i < kHandshakeHeader && i < have; ++i)
            header[joined + i] = static_cast<unsigned char>(data[pos + kTLSRecordHeader + i]);
        joined += have;
        if (total == 0 && joined >= kHandshakeHeader) {
            total = kHandshakeHeader +
                    ((size_t(header[1]) << 16) | (size_t(header[2]) << 8) | header[3]);
            // Record headers are not counted: the bound is on the hello itself.
            if (total > kHandshakeHeader + kMaxClientHelloLength) return Hello::kUnreadable;
        }
        if (have < length) return Hello::kNeedMore;
        if (total != 0 && joined >= total) break;
    }
    if (message) {
        message->clear();
        for (size_t p = 0; message->size() < total; p += kTLSRecordHeader + be16(data, p + 3)) {
            const size_t length = std::min(be16(data, p + 3), n - p - kTLSRecordHeader);
            message->append(data + p + kTLSRecordHeader, std::min(length, total - message->size()));
        }
    }
    return Hello::kComplete;
}

enum class ServerName { kFound, kAbsent, kMalformed };

// The server-name extension's data within the ClientHello message, as (offset,
// length). Every field is checked against the message's length before it is read;
// a field that runs past its message, or past the extensions block, makes the
// hello malformed: a server reads it differently or refuses it, so no name found
// in it, or missed in it, can be trusted. A hello that ends right after its
// compression methods has no extensions.
ServerName findServerName(const std::string& m, size_t& at, size_t& length) {
    const char* d = m.data();
    const size_t n = m.size();
    size_t o = kHandshakeHeader + 2 + 32;  // version, random
    if (o + 1 > n) return ServerName::kMalformed;
    o += 1 + byteAt(d, o);  // session id
    if (o + 2 > n) return ServerName::kMalformed;
    o += 2 + be16(d, o);  // cipher suites
    if (o + 1 > n) return ServerName::kMalformed;
    o += 1 + byteAt(d, o);  // compression methods
    if (o == n) return ServerName::kAbsent;
    if (o + 2 > n) return ServerName::kMalformed;
    const size_t end = o + 2 + be16(d, o);
    if (end > n) return ServerName::kMalformed;
    o += 2;
    while (o + 4 <= end) {
        const size_t type = be16(d, o), size = be16(d, o + 2);
        if (o + 4 + size > end) return ServerName::kMalformed;
        if (type == kExtensionServerName) {
            at = o + 4;
            length = size;
            return ServerName::kFound;
        }
        o += 4 + size;
    }
    return o == end ? ServerName::kAbsent : ServerName::kMalformed;
}

// Bytes a name in the server-name extension may hold: letters, digits, '-' and
// '.', the bytes of a DNS name in its ASCII form, and '_', which real host names
// carry although the rules for host names leave it out. Anything else (a NUL, a
// blank, ':', '/', '@', a byte above 0x7f) would cut or re-shape the URL that is
// looked up, so that a name such as "good.test\0evil.test" or "evil.test@good.test"
// would be judged as another site than the one the client asked for.
bool isHostNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool isHostName(const char* name, size_t size) {
    return std::all_of(name, name + size, [](char c) { return isHostNameByte(c); });
}

}  // namespace

int isSSL(const char* data, size_t n) {
    std::string message;
    switch (reassemble(data, n, &message)) {
        case Hello::kNeedMore:
            return kSSLNeedMore;
        case Hello::kNotTLS:
            return kNotSSL;
        case Hello::kUnreadable:
            return kSSLUnreadable;
        case Hello::kComplete:
            break;
    }
    size_t at = 0, length = 0;
    switch (findServerName(message, at, length)) {
        case ServerName::kFound:
            return kSSLWithServerName;
        case ServerName::kAbsent:
            return kSSLWithoutServerName;
        case ServerName::kMalformed:
            break;
    }
    return kSSLUnreadable;
}

std::string getSNI(const char* data, size_t n) {
    std::string message;
    if (reassemble(data, n, &message) != Hello::kComplete) return {};
    size_t at = 0, length = 0;
    if (findServerName(message, at, length) != ServerName::kFound) return {};
    // The extension holds a list: its length (2), then entries of type (1),
    // length (2) and name. The first host name counts.
    const char* d = message.data();
    if (length < 2 || be16(d, at) + 2 > length) return {};
    size_t o = at + 2;
    const size_t end = at + 2 + be16(d, at);
    while (o + 3 <= end) {
        const size_t size = be16(d, o + 1);
        if (o + 3 + size > end) return {};
        if (byteAt(d, o) == kServerNameHost) {
            // A first name that is no host name is no server name: the connection
            // is then judged by its address, as for any other unreadable name.
            if (!isHostName(d + o + 3, size)) return {};
            return std::string(d + o + 3, size);
        }
        o += 3 + size;
    }
    return {};
}

bool isIncompleteTLSRecord(const char* data, size_t n) {
    return reassemble(data, n, nullptr) == Hello::kNeedMore;
}

void endOnUnreadableHello() {
    throw WebEngineException("Unreadable TLS ClientHello", true);
}

}  // namespace QOV
