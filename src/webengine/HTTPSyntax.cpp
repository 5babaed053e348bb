#include "webengine/HTTPSyntax.h"

#include <array>
#include <cstring>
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

StartLineWords startLineWords(std::string_view line) {
    StartLineWords words;
    const char* p = line.data();
    const size_t n = line.size();
    size_t i = 0;
    while (i < n) {
        while (i < n && isLineSpace(p[i])) ++i;
        const size_t start = i;
        while (i < n && !isLineSpace(p[i])) ++i;
        if (i == start) continue;
        words.last = std::string_view(p + start, i - start);
        if (words.count < StartLineWords::kKept) words.first[words.count] = words.last;
        ++words.count;
    }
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
    for (char c : w[1])
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw WebEngineException("Invalid request line", true);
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
