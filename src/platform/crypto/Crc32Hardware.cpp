// CRC-32 by folding with carry-less multiplication. A 128-bit unit X of the
// message, followed by D more bits, may be replaced by X * x^D mod P without
// changing the CRC; splitting X into its two 64-bit halves, that is two
// products with the constants x^(64 + D - 1) mod P and x^(D - 1) mod P (one
// less than the distance, because the product of two bit-reflected 64-bit
// values comes out one place short). Four units are folded 512 bits ahead at
// a time, then into one unit, whose CRC the table code finishes.
#include "platform/crypto/HashInternals.h"

#if defined(__x86_64__)

#include <immintrin.h>

#define ZELMOR_CLMUL_TARGET __attribute__((target("pclmul")))

namespace zelmor::crypto {
namespace {

// Reflected into bits 32..63 of a 64-bit lane; P is 0x104C11DB7.
constexpr long long kFold512Low = static_cast<long long>(0x653d982200000000ULL);   // x^575 mod P
constexpr long long kFold512High = static_cast<long long>(0xcad38e8f00000000ULL);  // x^511 mod P
constexpr long long kFold128Low = static_cast<long long>(0x65673b4600000000ULL);   // x^191 mod P
constexpr long long kFold128High = static_cast<long long>(0x9ba54c6f00000000ULL);  // x^127 mod P

inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

ZELMOR_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i constants) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, constants, 0x00),
                         _mm_clmulepi64_si128(x, constants, 0x11));
}

}  // namespace

ZELMOR_CLMUL_TARGET std::size_t crc32FoldHardware(uint32_t reg, const uint8_t* data,
                                                  std::size_t length, uint8_t rest[16]) {
    const __m128i by512 = _mm_set_epi64x(kFold512High, kFold512Low);
    const __m128i by128 = _mm_set_epi64x(kFold128High, kFold128Low);

    // The register enters as a change to the message's first four bytes.
    __m128i x0 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = load(data + 16);
    __m128i x2 = load(data + 32);
    __m128i x3 = load(data + 48);
    std::size_t at = 64;
    for (; length - at >= 64; at += 64) {
        x0 = _mm_xor_si128(fold(x0, by512), load(data + at));
        x1 = _mm_xor_si128(fold(x1, by512), load(data + at + 16));
        x2 = _mm_xor_si128(fold(x2, by512), load(data + at + 32));
        x3 = _mm_xor_si128(fold(x3, by512), load(data + at + 48));
    }
    x1 = _mm_xor_si128(fold(x0, by128), x1);
    x2 = _mm_xor_si128(fold(x1, by128), x2);
    x3 = _mm_xor_si128(fold(x2, by128), x3);
    for (; length - at >= 16; at += 16) x3 = _mm_xor_si128(fold(x3, by128), load(data + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), x3);
    return at;
}

}  // namespace zelmor::crypto

#endif
