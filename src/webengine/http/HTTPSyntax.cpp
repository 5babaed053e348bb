#include "webengine/http/HTTPSyntax.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string_view>

#include "webengine/base/WebEngineException.h"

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

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read in memory order");

// "HTTP/d.d", its letters in any case, read as one 8-byte word.
inline bool isVersion(std::string_view w) {
    if (w.size() != 8) return false;
    uint64_t word;
    std::memcpy(&word, w.data(), sizeof word);
    // Setting bit 5 of the four letters folds their case: only 'H' and 'h' give
    // 'h', and so on. Bytes are in memory order, the first in the lowest bits.
    constexpr uint64_t kLetters = 0x20202020u;
    constexpr uint64_t kHttpSlash = 0x2f70747468u;  // "http/"
    return ((word | kLetters) & 0xffffffffffu) == kHttpSlash && isDigit(w[5]) && w[6] == '.' &&
           isDigit(w[7]);
}

// "HTTP/1.x" in any case: the versions this engine reads requests of.
bool isRequestVersion(std::string_view w) {
    return isVersion(w) && w[5] == '1';
}

// What sixteen bytes of a line hold: bit k stands for the k-th byte.
struct Block {
    unsigned separator;  // space, TAB, VT, FF or CR
    unsigned cr;
    unsigned control;  // a byte below 0x20, or DEL
};

#if defined(__SSE2__)
// Sixteen bytes that hold the `len` (at most 16) from `from` on, read where they
// lie in the buffer [lo, hi) around them: from `from` itself, or ending at the
// buffer's end when fewer than sixteen bytes are left there. Only a buffer shorter
// than sixteen bytes is copied, into padded (filled up with spaces). A pointer never
// leaves the buffer (that would be undefined). shift: how far before `from` the
// bytes begin.
__m128i load16(const char* from, size_t len, const char* lo, const char* hi, char (&padded)[16],
               unsigned& shift) {
    const char* window = from;
    shift = 0;
    if (len < 16) {
        if (hi - lo >= 16) {
            if (hi - from < 16) {
                window = hi - 16;
                shift = static_cast<unsigned>(from - window);
            }
        } else {
            std::memset(padded, ' ', sizeof padded);
            std::memcpy(padded, from, len);
            window = padded;
        }
    }
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(window));
}
#endif

// The bytes from `from` on, of which `len` (at most 16) belong to the line; the
// others read as spaces. Bytes may be read in [lo, hi), which holds the line.
Block blockAt(const char* from, size_t len, const char* lo, const char* hi) {
#if defined(__SSE2__)
    char padded[16];
    unsigned shift;
    const __m128i v = load16(from, len, lo, hi, padded, shift);
    const __m128i cr = _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'));
    const __m128i lastControl = _mm_set1_epi8(0x1f);
    const __m128i control = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
    const __m128i separator = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\v')),
                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\f'))),
                     cr));
    const unsigned inLine = len >= 16 ? 0xffffu : (1u << len) - 1;
    return {((static_cast<unsigned>(_mm_movemask_epi8(separator)) >> shift) | ~inLine) & 0xffffu,
            (static_cast<unsigned>(_mm_movemask_epi8(cr)) >> shift) & inLine,
            (static_cast<unsigned>(_mm_movemask_epi8(control)) >> shift) & inLine};
#else
    (void)lo;
    (void)hi;
    Block b{0, 0, 0};
    for (size_t k = 0; k < 16; ++k) {
        if (k >= len) {
            b.separator |= 1u << k;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(from[k]);
        if (isLineSpace(char(c))) b.separator |= 1u << k;
        if (c == '\r') b.cr |= 1u << k;
        if (c < 0x20 || c == 0x7f) b.control |= 1u << k;
    }
    return b;
#endif
}

// Whether [from, from + len), inside the buffer [lo, hi), holds only visible bytes:
// no space, control byte or DEL.
bool allVisible(const char* from, size_t len, const char* lo, const char* hi) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i del = _mm_set1_epi8(0x7f);
    for (size_t base = 0; base < len; base += 16) {
        char padded[16];
        unsigned shift;
        const size_t n = std::min<size_t>(16, len - base);
        const __m128i v = load16(from + base, n, lo, hi, padded, shift);
        const __m128i bad =
            _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, space), space), _mm_cmpeq_epi8(v, del));
        const unsigned inRange = n >= 16 ? 0xffffu : (1u << n) - 1;
        if (((static_cast<unsigned>(_mm_movemask_epi8(bad)) >> shift) & inRange) != 0) return false;
    }
    return true;
#else
    (void)lo;
    (void)hi;
    for (size_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(from[i]) <= 0x20 || from[i] == 0x7f) return false;
    return true;
#endif
}

// One pass over a line (without its line end): its words, and whether it holds a
// CR or a control byte (DEL included) that separates no words.
struct LineScan {
    StartLineWords words;
    bool cr = false;
    bool control = false;
};

// line lies in [lo, hi), where bytes may be read.
LineScan scanLine(std::string_view line, const char* lo, const char* hi) {
    const char* p = line.data();
    const size_t n = line.size();
    // Where words start and end: the first kKept and the last. Slot kKept takes
    // the others, so that recording needs no branch.
    size_t starts[StartLineWords::kKept + 1];
    size_t ends[StartLineWords::kKept + 1];
    size_t startCount = 0, endCount = 0, lastStart = 0, lastEnd = 0;
    unsigned cr = 0;
    unsigned control = 0;
    unsigned before = 1;  // whether the byte before the step separates: so does the line's start
    for (size_t base = 0; base < n; base += 16) {
        const Block b = blockAt(p + base, std::min<size_t>(16, n - base), lo, hi);
        cr |= b.cr;
        control |= b.control & ~b.separator;
        const unsigned previous = ((b.separator << 1) | before) & 0xffffu;
        before = b.separator >> 15;
        // A word starts after a separator and ends at one.
        for (unsigned s = ~b.separator & previous & 0xffffu; s != 0; s &= s - 1) {
            lastStart = base + static_cast<unsigned>(__builtin_ctz(s));
            starts[std::min(startCount, StartLineWords::kKept)] = lastStart;
            ++startCount;
        }
        for (unsigned e = b.separator & ~previous & 0xffffu; e != 0; e &= e - 1) {
            lastEnd = base + static_cast<unsigned>(__builtin_ctz(e));
            ends[std::min(endCount, StartLineWords::kKept)] = lastEnd;
            ++endCount;
        }
    }
    // A word that runs to the end of the line (a length that is a multiple of 16).
    if (endCount < startCount) {
        lastEnd = n;
        ends[std::min(endCount, StartLineWords::kKept)] = lastEnd;
    }
    LineScan scan;
    StartLineWords& words = scan.words;
    words.count = startCount;
    for (size_t i = 0; i < std::min(startCount, StartLineWords::kKept); ++i)
        words.first[i] = std::string_view(p + starts[i], ends[i] - starts[i]);
    if (startCount != 0) words.last = std::string_view(p + lastStart, lastEnd - lastStart);
    scan.cr = cr != 0;
    scan.control = control != 0;
    return scan;
}

// The line without its line end (an LF, or CR LF).
// count bytes of text from at, where the caller's checks of its length put them
// (no range check to throw).
inline std::string_view part(std::string_view text, size_t at, size_t count) {
    return std::string_view(text.data() + at, count);
}

std::string_view withoutLineEnd(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

// The words of a line given with its leading empty lines and its line end. A CR
// anywhere but right before the LF is a bare CR, and the line is refused.
LineScan scanBody(std::string_view text, const char* what) {
    const std::string_view whole = text;
    size_t start = 0;
    while (start < text.size() && isLineEnd(text[start])) ++start;
    text = withoutLineEnd(text.substr(start));
    LineScan scan = scanLine(text, whole.data(), whole.data() + whole.size());
    // Some servers end the line at a bare CR, others take it for a space.
    if (scan.cr) throw WebEngineException(std::string("Bare CR in ") + what, true);
    return scan;
}

}  // namespace

StartLineWords startLineWords(std::string_view line) {
    return scanLine(line, line.data(), line.data() + line.size()).words;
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
        return RequestStart::kHTTP2Preface;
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
    // The usual line is read without the general split: a method, one space, a
    // target of visible bytes, one space and the version, with no empty line
    // before it. What it accepts, the split reads as the same three words.
    const std::string_view body = withoutLineEnd(text);
    if (body.size() >= 12) {
        const size_t version = body.size() - 8;
        // A line may be given without its line end: nothing past it is read.
        size_t m = 0;
        while (m < version && isTokenChar(body[m])) ++m;
        if (m != 0 && body[m] == ' ' && m + 2 < version && body[version - 1] == ' ' &&
            isRequestVersion(part(body, version, 8)) &&
            allVisible(body.data() + m + 1, version - 1 - (m + 1), text.data(),
                       text.data() + text.size())) {
            StartLineWords w;
            w.first[0] = part(body, 0, m);
            w.first[1] = part(body, m + 1, version - 1 - (m + 1));
            w.first[2] = w.last = part(body, version, 8);
            w.count = 3;
            return w;
        }
    }
    const LineScan scan = scanBody(text, "request line");
    const StartLineWords& w = scan.words;
    // A control byte anywhere but in a separator fails the line: in the method it
    // is no token byte, in the version it is no digit, and in the target it would
    // be cut or read differently on the way to the lookup. Bytes of 0x80 and above
    // are passed on as they are.
    if (scan.control || w.size() != 3 || !isRequestVersion(w[2]))
        throw WebEngineException("Invalid request line", true);
    for (char c : w[0])
        if (!isTokenChar(c)) throw WebEngineException("Invalid request line", true);
    return w;
}

namespace {

bool isStatusCode(std::string_view code) {
    return code.size() == 3 && isDigit(code[0]) && isDigit(code[1]) && isDigit(code[2]);
}

}  // namespace

StatusLine checkStatusLine(std::string_view text) {
    // The usual line is read without the general split: the version, one space,
    // the code, and a reason that begins and ends with a byte other than a
    // separator and holds no CR, with no empty line before it. What it accepts,
    // the split reads alike.
    const std::string_view body = withoutLineEnd(text);
    if (body.size() >= 12 && body[8] == ' ' && isVersion(part(body, 0, 8)) &&
        isStatusCode(part(body, 9, 3))) {
        if (body.size() == 12) return {part(body, 0, 8), part(body, 9, 3), {}};
        const std::string_view reason = part(body, 13, body.size() - 13);
        if (body[12] == ' ' && !reason.empty() && !isLineSpace(reason.front()) &&
            !isLineSpace(reason.back()) && reason.find('\r') == reason.npos)
            return {part(body, 0, 8), part(body, 9, 3), reason};
    }
    const LineScan scan = scanBody(text, "status line");
    const StartLineWords& w = scan.words;
    if (w.size() < 2 || !isVersion(w[0])) throw WebEngineException("Invalid status line", true);
    if (!isStatusCode(w[1])) throw WebEngineException("Invalid status code", true);
    StatusLine line{w[0], w[1], {}};
    // The reason runs from the third word to the end of the last.
    if (w.size() > 2)
        line.reason = std::string_view(w[2].data(), size_t(w.back().end() - w[2].begin()));
    return line;
}

}  // namespace QOV
