// Compress then decompress: the block comes back exactly, the compressor
// stays within a destination of the input's size, and a destination one byte
// short is refused.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/Rdc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > RDC_MAX_BLOCK) size = RDC_MAX_BLOCK;
    std::vector<U8> in(data, data + size);
    std::vector<U8> packed(size);
    const int code = rdc_compress(in.data(), static_cast<U32>(size), packed.data());
    if (code < -static_cast<int>(size) || code > static_cast<int>(size)) std::abort();
    if (code < 0 && (static_cast<size_t>(-code) != size || packed != in)) std::abort();
    packed.resize(code < 0 ? size : static_cast<size_t>(code));

    std::vector<U8> out(size);
    if (rdc_decompress(packed.data(), code, out.data(), static_cast<int>(size)) !=
            static_cast<int>(size) ||
        out != in)
        std::abort();
    if (size > 0) {
        std::vector<U8> shorter(size - 1);
        if (rdc_decompress(packed.data(), code, shorter.data(), static_cast<int>(size - 1)) != -1)
            std::abort();
    }
    return 0;
}
