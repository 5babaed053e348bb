#include "platform/crypto/Crc32.h"

#include <array>

#include "platform/crypto/HashInternals.h"

namespace zelmor::crypto {
namespace {

// tables[0] is the classic byte table of the reflected polynomial; tables[k]
// advances a byte's contribution by k further zero bytes, which lets the loop
// below fold eight input bytes per step.
constexpr std::array<std::array<uint32_t, 256>, 8> makeTables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t[0][i] = r;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
}

constexpr auto kTables = makeTables();

}  // namespace
}  // namespace zelmor::crypto

using zelmor::crypto::kTables;
using zelmor::crypto::loadLe32;

namespace {

uint32_t crcPortable(uint32_t reg, const uint8_t* p, uint32_t length) {
    for (; length >= 8; length -= 8, p += 8) {
        const uint32_t low = loadLe32(p) ^ reg;
        const uint32_t high = loadLe32(p + 4);
        reg = kTables[7][low & 0xff] ^ kTables[6][(low >> 8) & 0xff] ^
              kTables[5][(low >> 16) & 0xff] ^ kTables[4][low >> 24] ^ kTables[3][high & 0xff] ^
              kTables[2][(high >> 8) & 0xff] ^ kTables[1][(high >> 16) & 0xff] ^
              kTables[0][high >> 24];
    }
    for (; length != 0; --length, ++p) reg = kTables[0][(reg ^ *p) & 0xff] ^ (reg >> 8);
    return reg;
}

// Below this many bytes the table code is as quick as setting up the folding.
constexpr uint32_t kFoldMinimum = 128;

}  // namespace

extern "C" uint32_t CRC32_n(uint32_t reg, const void* data, uint32_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
    if (length >= kFoldMinimum && zelmor::crypto::crc32HardwareChosen()) {
        uint8_t rest[16];
        const size_t consumed = zelmor::crypto::crc32FoldHardware(reg, p, length, rest);
        reg = crcPortable(0, rest, sizeof rest);
        return crcPortable(reg, p + consumed, uint32_t(length - consumed));
    }
#endif
    return crcPortable(reg, p, length);
}

extern "C" uint32_t CRC32(const void* data, uint32_t length) {
    return CRC32_n(0xFFFFFFFFu, data, length);
}

extern "C" uint32_t CRC32_1(uint32_t* reg, uint8_t byte) {
    *reg = kTables[0][(*reg ^ byte) & 0xff] ^ (*reg >> 8);
    return *reg;
}
