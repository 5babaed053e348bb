// Searches of HTTP text for the first of a few bytes, sixteen bytes at a step: a
// header line, a start line or a URL is looked at once, not once per byte sought.
#pragma once

#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace QOV {

// Where the first of a, b or c lies in [from, len) of data (a buffer of len bytes
// at least), or len.
inline size_t findFirstOf(const char* data, size_t from, size_t len, char a, char b, char c) {
    size_t i = from;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    const __m128i vc = _mm_set1_epi8(c);
    const auto hits = [&](size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                         _mm_cmpeq_epi8(v, vc));
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    for (; i + 16 <= len; i += 16) {
        const unsigned mask = hits(i);
        if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    if (i >= len) return len;
    // Fewer than sixteen bytes are left: the last sixteen of the buffer are read,
    // those before i left out, when the buffer has that many.
    if (len >= 16) {
        const size_t at = len - 16;
        const unsigned mask = hits(at) >> (i - at);
        return mask != 0 ? i + static_cast<size_t>(__builtin_ctz(mask)) : len;
    }
#endif
    for (; i < len; ++i)
        if (data[i] == a || data[i] == b || data[i] == c) return i;
    return len;
}

}  // namespace QOV
