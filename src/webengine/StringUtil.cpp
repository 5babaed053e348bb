/*
 * Stateless helpers for byte strings and flows: case folding and comparison, trimming, moving a
 * flow's bytes into a string, and making bytes printable. Case folding changes A to Z alone,
 * whatever the locale. Of the two flow readers, output consumes what it returns while content
 * leaves the flow as it was.
 */
#include "webengine/StringUtil.h"

#include <cstdio>

#include "webengine/Flow.h"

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

// Text of nothing but whitespace comes back unchanged, whereas trim returns an empty string for
// it.
std::string StringUtil::strip(const std::string& s) {
    size_t first = s.find_first_not_of(kWhiteSpaces);
    if (first == std::string::npos) return s;
    size_t last = s.find_last_not_of(kWhiteSpaces);
    return s.substr(first, last - first + 1);
}

std::string StringUtil::reverseStrip(const std::string& s) {
    size_t last = s.find_last_not_of(kWhiteSpaces);
    if (last == std::string::npos) return s;
    return s.substr(0, last + 1);
}

std::string StringUtil::trim(const std::string& s) {
    size_t first = s.find_first_not_of(kWhiteSpaces);
    if (first == std::string::npos) return {};
    size_t last = s.find_last_not_of(kWhiteSpaces);
    return s.substr(first, last - first + 1);
}

std::string StringUtil::int2str(int i) {
    return std::to_string(i);
}

std::string StringUtil::output(Flow& flow) {
    std::string result;
    char buf[kBlock];
    // Bytes the flow holds back count as 0 available, so they stay in it and the loop ends.
    while (flow.bytesAvailable() != 0) {
        size_t n = flow.output(buf, sizeof buf);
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
        // The result's length doubles as the read offset. With 5000 bytes present, this asks for
        // 4096 at offset 0, then 904 at offset 4096.
        size_t n = flow.content(buf, std::min(sizeof buf, total - result.size()), result.size());
        if (n == 0) break;
        result.append(buf, n);
    }
    return result;
}

std::string StringUtil::dump(const std::string& s) {
    static const char kHex[] = "0123456789abcdef";
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        // The separator goes before a byte, so the text never ends in one: byte 15 ends the first
        // line and byte 16 starts the next.
        if (i != 0) r += (i % 16 == 0) ? '\n' : ' ';
        unsigned char c = static_cast<unsigned char>(s[i]);
        r += kHex[c >> 4];
        r += kHex[c & 15];
    }
    return r;
}

bool StringUtil::caseInsensitiveContains(const std::string& a, const std::string& b) {
    return toLower(a).find(toLower(b)) != std::string::npos;
}

bool StringUtil::caseInsensitiveEquals(const std::string& a, const std::string& b) {
    return equalsIgnoringCase(a, b);
}

bool StringUtil::equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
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
        // The backslash is escaped too, so a literal \x0a in the input becomes \x5cx0a and cannot
        // be taken for an escaped newline.
        if (c < 0x20 || c == 0x7f || c == '\\') {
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
