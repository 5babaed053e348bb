// Feeds arbitrary bytes to the ClientHello parser. A name it returns must be bytes
// of the input, and the parser's answers must agree with one another.
#include <string.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "webengine/ClientHello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    int r = QOV::isSSL(bytes, size);
    std::string name = QOV::getSNI(bytes, size);
    bool waits = QOV::isIncompleteTLSRecord(bytes, size);

    if (r < QOV::kSSLWithServerName || r > QOV::kSSLNeedMore) std::abort();
    if (waits && r != QOV::kSSLNeedMore) std::abort();
    if (!name.empty() && (name.size() > size || !memmem(data, size, name.data(), name.size())))
        std::abort();
    return 0;
}
