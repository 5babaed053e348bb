// Feeds arbitrary bytes to the ClientHello parser. A name it returns must be bytes
// of the input's record payloads (a hello may be split over several records, which
// the parser joins), and the parser's answers must agree with one another.
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webengine/tls/ClientHello.h"

namespace {

// The payloads of the input's records, one after another, as far as headers are there.
std::string recordPayloads(const uint8_t* data, size_t size) {
    std::string joined;
    for (size_t pos = 0; pos + 5 <= size;) {
        size_t length = static_cast<size_t>(data[pos + 3]) << 8 | data[pos + 4];
        size_t have = std::min(length, size - pos - 5);
        joined.append(reinterpret_cast<const char*>(data) + pos + 5, have);
        pos += 5 + length;
    }
    return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    int r = QOV::isSSL(bytes, size);
    std::string name = QOV::getSNI(bytes, size);
    bool waits = QOV::isIncompleteTLSRecord(bytes, size);

    if (r < QOV::kSSLWithServerName || r > QOV::kSSLNeedMore) std::abort();
    if (waits && r != QOV::kSSLNeedMore) std::abort();
    if (!name.empty() && (name.size() > size || !memmem(data, size, name.data(), name.size()))) {
        std::string joined = recordPayloads(data, size);
        if (!memmem(joined.data(), joined.size(), name.data(), name.size())) std::abort();
    }
    return 0;
}
