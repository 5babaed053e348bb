// A header block fed in pieces: it takes a prefix of what it is given, hands out
// exactly the bytes it took, and answers field queries on whatever it holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/http/HTTPHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] % 16 + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t len = size - 1;

    QOV::HTTPHeader header;
    size_t taken = 0;
    try {
        while (taken < len) {
            size_t n = std::min(piece, len - taken);
            size_t t = header.input(bytes + taken, n);
            if (t > n) std::abort();
            taken += t;
            if (t < n) break;
        }
        if (header.needsInput()) header.eos();
    } catch (const QOV::WebEngineException& e) {
        if (!e.endsConnection()) std::abort();
        return 0;
    }
    if (header.needsInput() || !header.isMetadataComplete()) std::abort();
    (void)header.getFieldValue("Host");
    (void)header.getFieldValue("transfer-encoding");
    (void)header.headers();
    if (QOV::StringUtil::output(header) != std::string(bytes, taken)) std::abort();
    return 0;
}
