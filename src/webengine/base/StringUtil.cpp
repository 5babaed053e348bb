/*
 * Scans, trims, compares and prints byte strings, and empties or peeks at a Flow, keeping no state
 * between calls. The trimming functions share the white-space searches and differ only in what
 * they cut and in what they return when nothing else is found. Case folding changes ASCII letters
 * alone, so the locale has no influence: copies are folded byte by byte, while equalsIgnoringCase
 * compares eight bytes at a time.
 */
#include "webengine/base/StringUtil.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "webengine/base/Flow.h"

namespace QOV {

const char* const StringUtil::kWhiteSpaces = " \t\r\n";

namespace {
constexpr size_t kBlock = 4096;
}

std::string StringUtil::toLower(const std::string& s) {
    std::string r = s;
    inPlaceLowerCase(r);
    return r;
}

void StringUtil::inPlaceLowerCase(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

size_t StringUtil::findWhiteSpace(std::string_view s, size_t from) {
    for (size_t i = from; i < s.size(); ++i)
        if (HTTPUtil::isWhiteSpace(s[i])) return i;
    return std::string_view::npos;
}

size_t StringUtil::findNonWhiteSpace(std::string_view s, size_t from) {
    for (size_t i = from; i < s.size(); ++i)
        if (!HTTPUtil::isWhiteSpace(s[i])) return i;
    return std::string_view::npos;
}

// The index runs from size down to 1 and the byte below it is tested, so the unsigned counter
// never wraps, even for an empty view.
size_t StringUtil::findLastNonWhiteSpace(std::string_view s) {
    for (size_t i = s.size(); i > 0; --i)
        if (!HTTPUtil::isWhiteSpace(s[i - 1])) return i - 1;
    return std::string_view::npos;
}

std::string StringUtil::strip(const std::string& s) {
    size_t first = findNonWhiteSpace(s);
    if (first == std::string::npos) return s;
    size_t last = findLastNonWhiteSpace(s);
    // For "  ab \r" first is 2 and last is 3, so two bytes starting at 2 are kept.
    return s.substr(first, last - first + 1);
}

std::string StringUtil::reverseStrip(const std::string& s) {
    size_t last = findLastNonWhiteSpace(s);
    if (last == std::string::npos) return s;
    return s.substr(0, last + 1);
}

std::string StringUtil::trim(const std::string& s) {
    size_t first = findNonWhiteSpace(s);
    if (first == std::string::npos) return {};
    size_t last = findLastNonWhiteSpace(s);
    return s.substr(first, last - first + 1);
}

std::string StringUtil::int2str(int i) {
    return std::to_string(i);
}

std::string StringUtil::output(Flow& flow) {
    std::string result;
    char buf[kBlock];
    while (flow.bytesAvailable() != 0) {
        size_t n = flow.output(buf, sizeof buf);
        // A flow that reports bytes but delivers none would otherwise keep this loop running for
        // ever.
        if (n == 0) break;
        result.append(buf, n);
    }
    return result;
}

std::string StringUtil::content(const Flow& flow) {
    std::string result;
    // No reserve: a size can be declared (a chunk's) before its bytes arrive.
    const size_t total = flow.size();
    char buf[kBlock];
    while (result.size() < total) {
        // What has been gathered so far is also the offset of the next read, and the minimum keeps
        // the last read within the total taken at the start.
        size_t n = flow.content(buf, std::min(sizeof buf, total - result.size()), result.size());
        // Bytes that are declared but not yet there end the read early, so the result can be
        // shorter than the flow's size.
        if (n == 0) break;
        result.append(buf, n);
    }
    return result;
}

std::string StringUtil::dump(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        // The separator goes before every byte but the first, so the text has none at its end; the
        // byte at index 16 starts the second line.
        if (i != 0) r += (i % 16 == 0) ? '\n' : ' ';
        unsigned char c = static_cast<unsigned char>(s[i]);
        r += kHex[c >> 4];
        r += kHex[c & 15];
    }
    return r;
}

bool StringUtil::caseInsensitiveContains(const std::string& a, const std::string& b) {
    // An empty b is found in every a.
    return toLower(a).find(toLower(b)) != std::string::npos;
}

bool StringUtil::caseInsensitiveEquals(const std::string& a, const std::string& b) {
    return equalsIgnoringCase(a, b);
}

namespace {

// Eight bytes with their ASCII capitals lower-cased: each byte's high bit is kept
// apart so that no sum carries into the next byte.
uint64_t lowerWord(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x80 * kOnes;
    const uint64_t low = w & ~kHigh;
    const uint64_t geA = low + (0x80 - 'A') * kOnes;      // high bit: low byte >= 'A'
    const uint64_t gtZ = low + (0x80 - 'Z' - 1) * kOnes;  // high bit: low byte > 'Z'
    // For 'A' (0x41) the first sum is 0x80 and the second 0x66, so the byte counts as a capital;
    // for '[' (0x5b) the second reaches 0x80 and rules it out. ~w drops bytes that had their own
    // high bit set.
    const uint64_t capital = (geA & ~gtZ & ~w) & kHigh;
    // The mark 0x80 shifted right by two is 0x20, the distance from a capital to its small letter.
    return w | (capital >> 2);
}

uint64_t loadWord(const char* p) {
    uint64_t w;
    // The copy allows a load from any address; reading through a cast pointer would need an
    // aligned one.
    std::memcpy(&w, p, sizeof w);
    return w;
}

}  // namespace

bool StringUtil::equalsIgnoringCase(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 8) {
        // Word by word; the last word may overlap the one before it.
        for (size_t i = 0;; i += 8) {
            // With 11 bytes the second round moves back from 8 to 3 and compares bytes 3 to 10, so
            // nothing past the end is read.
            if (i + 8 > n) i = n - 8;
            const uint64_t x = loadWord(a.data() + i), y = loadWord(b.data() + i);
            if (x != y && lowerWord(x) != lowerWord(y)) return false;
            if (i + 8 == n) return true;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string StringUtil::escapeForLog(const std::string& s) {
    std::string r;
    r.reserve(s.size());
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        // The unsigned copy matters: as a negative char, a byte from 0x80 up would pass for a
        // control byte. Such bytes go through unchanged.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            // Backslash, x, two digits and the closing zero.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            r += esc;
        } else {
            r += ch;
        }
    }
    return r;
}

}  // namespace QOV
