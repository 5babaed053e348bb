#include "replay/NormalUrl.h"

#include "foundation/core/HexDigit.h"

namespace replay {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Escapes normalised in one pass from left to right, as a server decodes once: what
// a decoded escape leaves is never read as part of another. `foldCase` lowers the
// letters, written or decoded, but not the hex digits of the escapes kept.
std::string escapesNormalised(std::string_view in, bool foldCase) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const int high =
            i + 2 < in.size() && in[i] == '%' ? foundation::hexDigitValue(in[i + 1]) : -1;
        const int low = high < 0 ? -1 : foundation::hexDigitValue(in[i + 2]);
        if (low < 0) {
            out += foldCase ? lowerAscii(in[i]) : in[i];
            continue;
        }
        const char value = char(high * 16 + low);
        if (unreserved(value)) {
            out += foldCase ? lowerAscii(value) : value;
        } else {
            out += '%';
            out += kHex[high];
            out += kHex[low];
        }
        i += 2;
    }
    return out;
}

// remove_dot_segments as RFC 3986 section 5.2.4 writes it, step for step.
std::string withoutDotSegments(std::string_view in) {
    std::string out;
    const auto dropLastSegment = [&out] {
        const size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.starts_with("../")) {  // A
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {  // A
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {  // B
            in.remove_prefix(2);
        } else if (in == "/.") {  // B
            in = "/";
        } else if (in.starts_with("/../")) {  // C
            in.remove_prefix(3);
            dropLastSegment();
        } else if (in == "/..") {  // C
            in = "/";
            dropLastSegment();
        } else if (in == "." || in == "..") {  // D
            in = {};
        } else {  // E
            size_t end = in.find('/', 1);
            if (end == std::string_view::npos) end = in.size();
            out.append(in.substr(0, end));
            in.remove_prefix(end);
        }
    }
    return out;
}

// userinfo "@" host ":" port: the user information ends at the first "@" (it
// cannot hold one), the port begins at the first ":" after the host (after the
// closing bracket of an address literal).
std::string authorityNormalised(std::string_view authority) {
    std::string out;
    const size_t at = authority.find('@');
    if (at != std::string_view::npos) {
        out = escapesNormalised(authority.substr(0, at + 1), false);
        authority.remove_prefix(at + 1);
    }
    size_t hostEnd = authority.starts_with('[') ? authority.find(']') : 0;
    hostEnd = authority.find(':', hostEnd == std::string_view::npos ? 0 : hostEnd);
    if (hostEnd == std::string_view::npos) hostEnd = authority.size();
    out += escapesNormalised(authority.substr(0, hostEnd), true);
    out += escapesNormalised(authority.substr(hostEnd), false);
    return out;
}

// Path, query and fragment of what follows the authority.
void splitRest(std::string_view rest, NormalUrl& url) {
    const size_t pathEnd = std::min(rest.find('?'), rest.find('#'));
    url.undotted = escapesNormalised(rest.substr(0, pathEnd), false);
    url.path = withoutDotSegments(url.undotted);
    if (pathEnd != std::string_view::npos)
        url.tail = escapesNormalised(rest.substr(pathEnd), false);
}

}  // namespace

NormalUrl NormalUrl::of(std::string_view url) {
    NormalUrl result;
    const size_t colon = url.find(':');
    if (colon != 0 && colon != std::string_view::npos && colon < url.find_first_of("/?#")) {
        for (char c : url.substr(0, colon + 1)) result.head += lowerAscii(c);
        url.remove_prefix(colon + 1);
    }
    if (url.starts_with("//")) {
        const size_t end = std::min(url.find_first_of("/?#", 2), url.size());
        result.head += "//";
        result.head += authorityNormalised(url.substr(2, end - 2));
        url.remove_prefix(end);
    }
    splitRest(url, result);
    return result;
}

NormalUrl NormalUrl::ofOrigin(std::string_view host, std::string_view target) {
    NormalUrl result;
    result.head = "http://" + escapesNormalised(host, true);
    splitRest(target, result);
    return result;
}

std::optional<std::string> NormalUrl::separatorsDecoded() const {
    std::string decoded;
    bool any = false;
    for (size_t i = 0; i < undotted.size(); ++i) {
        const std::string_view rest = std::string_view(undotted).substr(i);
        if (rest.starts_with("%2F") || rest.starts_with("%5C")) {
            decoded += '/';
            i += 2;
            any = true;
        } else {
            decoded += undotted[i];
        }
    }
    if (!any) return std::nullopt;
    return head + withoutDotSegments(decoded) + tail;
}

}  // namespace replay
