/*
 * Rewrites URL text in separate steps, each taking a view and returning a new string, with no
 * state shared between them. Whole-text and host escapes go through one scanning loop that differs
 * only in whether letters are lowered. Order matters to a caller: "%2E" counts as a dot segment
 * only after escapes are normalised, and the separator functions look for upper-case "%2F" and
 * "%5C" alone.
 */
#include "webengine/uri/URINormalization.h"

#include "foundation/core/HexDigit.h"

namespace QOV::URINormalization {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The value of the escape at text[i] ("%" and two hex digits), or -1.
int escapeAt(std::string_view text, size_t i) {
    // The size test comes first, so "%4" at the end of the text gives -1 before text[i + 2] is
    // read.
    if (text[i] != '%' || text.size() - i < 3) return -1;
    int high = foundation::hexDigitValue(text[i + 1]);
    int low = foundation::hexDigitValue(text[i + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Drops the last segment of out, with the "/" before it.
void dropLastSegment(std::string& out) {
    size_t slash = out.rfind('/');
    // "/a/b" becomes "/a". Text without a slash is emptied, and empty text stays empty, which
    // keeps ".." from climbing above the root.
    out.erase(slash == std::string::npos ? 0 : slash);
}

// One pass, so that what an escape decodes to is never read as part of another.
std::string normalizeEscapes(std::string_view text, bool lowerCaseLetters) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        int value = escapeAt(text, i);
        if (value < 0) {
            // For a malformed escape only the "%" is copied here; the next character is examined
            // afresh, so "%%41" gives "%A".
            out += lowerCaseLetters ? lowerAscii(text[i]) : text[i];
            continue;
        }
        if (isUnreserved(static_cast<unsigned char>(value))) {
            const char c = static_cast<char>(value);
            out += lowerCaseLetters ? lowerAscii(c) : c;
        } else {
            out += '%';
            out += kUpperHex[value >> 4];
            out += kUpperHex[value & 15];
        }
        // The loop's own ++i makes the third step. Decoded output is not scanned again: "%2541"
        // keeps "%25" and then copies "41".
        i += 2;
    }
    return out;
}

}  // namespace

std::string normalizePercentEncoding(std::string_view text) {
    return normalizeEscapes(text, false);
}

std::string normalizeHost(std::string_view host) {
    return normalizeEscapes(host, true);
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

std::string removeDotSegments(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            // Two of the three characters go; the remaining "/" starts the next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            dropLastSegment(out);
        } else if (in == "/..") {
            in = "/";
            // The "/" left in the input is copied next, so "/a/b/.." ends as "/a/".
            dropLastSegment(out);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The first segment, with its leading "/" if any, up to the next "/".
            size_t end = in.find('/', 1);
            // The search began at 1, so end is at least 1 and each round shortens the input. Empty
            // segments survive: "//a" stays "//a".
            if (end == std::string_view::npos) end = in.size();
            out.append(in.substr(0, end));
            in.remove_prefix(end);
        }
    }
    return out;
}

bool hasEncodedSeparator(std::string_view path) {
    return path.find("%2F") != std::string_view::npos || path.find("%5C") != std::string_view::npos;
}

std::string decodeSeparators(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        std::string_view rest = path.substr(i);
        if (rest.starts_with("%2F") || rest.starts_with("%5C")) {
            out += '/';
            i += 2;
        } else {
            out += path[i];
        }
    }
    return out;
}

}  // namespace QOV::URINormalization
