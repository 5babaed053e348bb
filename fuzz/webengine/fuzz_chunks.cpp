// A chunked body fed in pieces: every byte it takes passes unchanged, it never
// takes what follows its end, its decoded form is readable at every step, and a
// framing fault ends the connection without passing the faulty piece on.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "webengine/base/StringUtil.h"
#include "webengine/base/WebEngineException.h"
#include "webengine/flow/FlowStore.h"
#include "webengine/http/ChunkEncoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] % 32 + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t len = size - 1;

    QOV::ChunkEncoding body(std::make_unique<QOV::FlowStore>());
    size_t taken = 0;
    while (taken < len && body.needsInput()) {
        size_t n = std::min(piece, len - taken);
        size_t t = 0;
        try {
            t = body.input(bytes + taken, n);
        } catch (const QOV::WebEngineException& e) {
            // A framing fault ends the connection; nothing of that piece passed.
            if (!e.endsConnection()) std::abort();
            break;
        }
        if (t > n) std::abort();
        taken += t;
        char buf[7];
        (void)body.content(buf, sizeof buf, taken % 5);
        if (t < n) break;
    }
    std::string decoded = QOV::StringUtil::content(body);
    if (decoded.size() > body.size()) std::abort();
    if (QOV::StringUtil::output(body) != std::string(bytes, taken)) std::abort();
    return 0;
}
