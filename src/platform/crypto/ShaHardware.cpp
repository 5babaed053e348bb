// SHA-256 and SHA-1 block functions on the x86 SHA extensions. They are
// compiled for those instructions function by function, so that the rest of
// the library still runs on processors without them; the dispatch in
// ShaAccel.cpp calls them only when the processor has the extensions.
#include "platform/crypto/HashConstants.h"
#include "platform/crypto/HashInternals.h"

#if defined(__x86_64__)

#include <immintrin.h>

#define ZELMOR_SHA_TARGET __attribute__((target("sha,sse4.1")))

namespace zelmor::crypto {
namespace {

inline __m128i load128(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline void store128(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Next four schedule words from the previous sixteen (oldest group first).
ZELMOR_SHA_TARGET inline __m128i sha256Schedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    __m128i next = _mm_sha256msg1_epu32(w0, w1);
    next = _mm_add_epi32(next, _mm_alignr_epi8(w3, w2, 4));
    return _mm_sha256msg2_epu32(next, w3);
}

ZELMOR_SHA_TARGET inline __m128i sha1Schedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
    return _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w0, w1), w2), w3);
}

// The round function selector of sha1rnds4 is an immediate.
ZELMOR_SHA_TARGET inline __m128i sha1Rounds4(__m128i abcd, __m128i e, int function) {
    switch (function) {
        case 0:
            return _mm_sha1rnds4_epu32(abcd, e, 0);
        case 1:
            return _mm_sha1rnds4_epu32(abcd, e, 1);
        case 2:
            return _mm_sha1rnds4_epu32(abcd, e, 2);
        default:
            return _mm_sha1rnds4_epu32(abcd, e, 3);
    }
}

}  // namespace

ZELMOR_SHA_TARGET void sha256BlocksHardware(uint32_t state[8], const uint8_t* blocks,
                                            size_t count) {
    const __m128i bigEndianWords = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

    // The round instruction keeps the state as (A, B, E, F) and (C, D, G, H),
    // A and C in the top lanes.
    __m128i dcba = _mm_shuffle_epi32(load128(&state[0]), 0xB1);
    __m128i hgfe = _mm_shuffle_epi32(load128(&state[4]), 0x1B);
    __m128i abef = _mm_alignr_epi8(dcba, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);

    for (; count != 0; --count, blocks += 64) {
        const __m128i abefStart = abef;
        const __m128i cdghStart = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(load128(blocks + 16 * i), bigEndianWords);
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g >= 4)
                w[g & 3] = sha256Schedule(w[g & 3], w[(g + 1) & 3], w[(g + 2) & 3], w[(g + 3) & 3]);
            __m128i wk = _mm_add_epi32(w[g & 3], load128(&kSha256Rounds[4 * g]));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
        abef = _mm_add_epi32(abef, abefStart);
        cdgh = _mm_add_epi32(cdgh, cdghStart);
    }

    const __m128i abfe = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i ghcd = _mm_shuffle_epi32(cdgh, 0xB1);
    store128(&state[0], _mm_blend_epi16(abfe, ghcd, 0xF0));
    store128(&state[4], _mm_alignr_epi8(ghcd, abfe, 8));
}

ZELMOR_SHA_TARGET void sha1BlocksHardware(uint32_t state[5], const uint8_t* blocks, size_t count) {
    // Words go to the lanes in reverse, the first in the top lane.
    const __m128i reversedWords = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);

    __m128i abcd = _mm_shuffle_epi32(load128(state), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

    for (; count != 0; --count, blocks += 64) {
        const __m128i abcdStart = abcd;
        const __m128i eStart = e0;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(load128(blocks + 16 * i), reversedWords);
        __m128i e = _mm_add_epi32(e0, w[0]);
        __m128i previous = abcd;
#pragma GCC unroll 20
        for (int g = 0; g < 20; ++g) {
            if (g >= 4)
                w[g & 3] = sha1Schedule(w[g & 3], w[(g + 1) & 3], w[(g + 2) & 3], w[(g + 3) & 3]);
            if (g > 0) e = _mm_sha1nexte_epu32(previous, w[g & 3]);
            previous = abcd;
            abcd = sha1Rounds4(abcd, e, g / 5);
        }
        e0 = _mm_sha1nexte_epu32(previous, eStart);
        abcd = _mm_add_epi32(abcd, abcdStart);
    }

    store128(state, _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace zelmor::crypto

#endif
