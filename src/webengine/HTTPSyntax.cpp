#include "webengine/HTTPSyntax.h"

#include <array>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string_view>

#include "webengine/WebEngineException.h"

namespace QOV {

namespace {

bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}

constexpr size_t kLongestMethod = 64;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// "HTTP/1.x" in any case: the versions this engine reads requests of.
bool isRequestVersion(std::string_view w) {
    return w.size() == 8 && startsWithNoCase(w, "http/1.") && isDigit(w[7]);
}

// The line without its leading empty lines and its line end. A CR anywhere but
// right before the LF is a bare CR: some servers end the line there, others take
// it for a space, so the line is refused.
std::string_view lineBody(std::string_view text, const char* what) {
    size_t start = 0;
    while (start < text.size() && isLineEnd(text[start])) ++start;
    text.remove_prefix(start);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find('\r') != std::string_view::npos)
        throw WebEngineException(std::string("Bare CR in ") + what, true);
    return text;
}

}  // namespace

namespace {

// Bit k is set when byte base + k of the line separates words; past the end of
// the line every bit is set.
unsigned separatorBits(const char* p, size_t base, size_t n) {
#if defined(__SSE2__)
    // The last bytes are read from a copy filled up with spaces.
    // (A pointer is never moved outside the copy: that would be undefined.)
    char padded[16];
    const char* from = p + base;
    if (base + 16 > n) {
        std::memset(padded, ' ', sizeof padded);
        std::memcpy(padded, from, n - base);
        from = padded;
    }
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                               _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\v')),
                                               _mm_cmpeq_epi8(v, _mm_set1_epi8('\f')))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
#else
    unsigned bits = 0;
    for (size_t k = 0; k < 16; ++k)
        if (base + k >= n || isLineSpace(p[base + k])) bits |= 1u << k;
    return bits;
#endif
}

// Whether the text holds a control byte or DEL.
bool hasControlByte(std::string_view text) {
    const char* p = text.data();
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i lastControl = _mm_set1_epi8(0x1f);
    const __m128i del = _mm_set1_epi8(0x7f);
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl);
        if (_mm_movemask_epi8(_mm_or_si128(control, _mm_cmpeq_epi8(v, del))) != 0) return true;
    }
#endif
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(p[i]) < 0x20 || p[i] == 0x7f) return true;
    return false;
}

}  // namespace

StartLineWords startLineWords(std::string_view line) {
    StartLineWords words;
    const char* p = line.data();
    const size_t n = line.size();
    constexpr size_t kOutside = SIZE_MAX;
    size_t start = kOutside;  // where the word being read began
    const auto add = [&](size_t end) {
        words.last = std::string_view(p + start, end - start);
        if (words.count < StartLineWords::kKept) words.first[words.count] = words.last;
        ++words.count;
        start = kOutside;
    };
    // Sixteen bytes at a step; within them, from one change between word and
    // separator to the next.
    for (size_t base = 0; base < n; base += 16) {
        const unsigned separator = separatorBits(p, base, n);
        unsigned pos = 0;
        while (pos < 16) {
            const unsigned ahead = 0xffffu << pos;
            const unsigned next = (start == kOutside ? ~separator : separator) & ahead & 0xffffu;
            if (next == 0) break;
            pos = static_cast<unsigned>(__builtin_ctz(next));
            if (start == kOutside)
                start = base + pos;
            else
                add(base + pos);
        }
    }
    if (start != kOutside) add(n);
    return words;
}

RequestStart classifyRequestStart(const char* data, size_t len, size_t limit) {
    size_t i = 0;
    while (i < len && isLineEnd(data[i])) ++i;
    size_t m = i;
    while (m < len && isTokenChar(data[m])) ++m;
    // Only empty lines so far, or the start of what may be a method: a method is
    // short, a long run of name bytes is something else.
    if (m == len)
        return len < limit && m - i <= kLongestMethod ? RequestStart::kUnfinished
                                                      : RequestStart::kNotRequest;
    if (m == i) return RequestStart::kNotRequest;
    // Any separator may follow the method; a CR only when no LF follows it (a CR
    // LF ends a one-word line).
    if (data[m] == '\r') {
        if (m + 1 == len) return len < limit ? RequestStart::kUnfinished : RequestStart::kRequest;
        if (data[m + 1] == '\n') return RequestStart::kNotRequest;
    } else if (!isLineSpace(data[m])) {
        return RequestStart::kNotRequest;
    }
    const void* lf = std::memchr(data + m, '\n', len - m);
    if (lf == nullptr) return len < limit ? RequestStart::kUnfinished : RequestStart::kRequest;
    const size_t end = size_t(static_cast<const char*>(lf) - data);
    std::string_view line(data + i, end - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const StartLineWords w = startLineWords(line);
    if (w.size() == 3 && w[0] == "PRI" && w[1] == "*" && w[2] == "HTTP/2.0")
        return RequestStart::kNotRequest;
    if (w.size() >= 3 && startsWithNoCase(w.back(), "http/")) return RequestStart::kRequest;
    if (w.size() == 2 && w[0] == "GET") return RequestStart::kRequest;
    return RequestStart::kNotRequest;
}

void checkRequestLinePrefix(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (isLineEnd(text[i]) || text[i] == ' ' || text[i] == '\t')) ++i;
    size_t m = i;
    while (m < text.size() && isTokenChar(text[m])) ++m;
    if (m == text.size()) return;
    if (m == i || !isLineSpace(text[m])) throw WebEngineException("Invalid request line", true);
}

StartLineWords checkRequestLine(std::string_view text) {
    std::string_view line = lineBody(text, "request line");
    const StartLineWords w = startLineWords(line);
    if (w.size() != 3 || !isRequestVersion(w[2]))
        throw WebEngineException("Invalid request line", true);
    for (char c : w[0])
        if (!isTokenChar(c)) throw WebEngineException("Invalid request line", true);
    // Control bytes in the target would be cut or read differently on the way to
    // the lookup; bytes of 0x80 and above are passed on as they are.
    if (hasControlByte(w[1])) throw WebEngineException("Invalid request line", true);
    return w;
}

void checkStatusLine(std::string_view text) {
    std::string_view line = lineBody(text, "status line");
    const StartLineWords w = startLineWords(line);
    if (w.size() < 2 || w[0].size() != 8 || !startsWithNoCase(w[0], "http/") || !isDigit(w[0][5]) ||
        w[0][6] != '.' || !isDigit(w[0][7]))
        throw WebEngineException("Invalid status line", true);
    const std::string_view code = w[1];
    if (code.size() != 3 || !isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2]))
        throw WebEngineException("Invalid status code", true);
}

}  // namespace QOV
