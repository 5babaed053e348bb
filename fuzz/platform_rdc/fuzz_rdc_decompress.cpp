// The decompressor on arbitrary input. The first two bytes give the
// destination's capacity and the third whether the rest is taken as a stored
// block; the rest is the block. Buffers are sized exactly, so any read or write
// outside them is a sanitizer finding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Rdc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size - 3 > RDC_MAX_BLOCK) return 0;
    const int capacity = data[0] | (data[1] << 8);
    const bool stored = data[2] & 1;
    std::vector<U8> block(data + 3, data + size);
    std::vector<U8> out(static_cast<size_t>(capacity));
    const int length = static_cast<int>(block.size());
    int n = rdc_decompress(block.data(), stored ? -length : length, out.data(), capacity);
    if (n < -1 || n > capacity) std::abort();
    if (stored && n >= 0 &&
        (n != length || (length && std::memcmp(out.data(), block.data(), block.size()) != 0)))
        std::abort();
    return 0;
}
