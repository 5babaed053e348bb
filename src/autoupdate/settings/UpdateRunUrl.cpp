/*
 * Splits, cleans and builds URL texts for the update run by plain string scanning. parseUrl and
 * withoutUserInfo cut the authority by the same rule, from "://" up to the first "/", "?" or "#",
 * and both take its last "@" as the end of the user information; a change to one has to be made in
 * the other. appendPath leaves the escaping to escapePathSegments.
 */
#include "autoupdate/settings/UpdateRunUrl.h"

#include <cctype>
#include <cstring>

#include "autoupdate/base/PercentEscape.h"
#include "foundation/core/HexDigit.h"

namespace autoupdate {

std::optional<UrlParts> parseUrl(std::string_view url) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 on and would then count
    // as <= 0x20.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    UrlParts p;
    for (char c : url.substr(0, colon)) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
        p.scheme += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    std::string_view rest = url.substr(colon + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    p.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        p.userInfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    size_t portAt = authority.rfind(':');
    // A colon with a "]" behind it belongs to a bracketed IPv6 address: "[::1]" has no port, while
    // "[::1]:8080" gives host "[::1]" and port "8080". A colon with nothing after it passes as an
    // empty port.
    if (portAt != std::string_view::npos && authority.find(']', portAt) == std::string_view::npos) {
        p.port = std::string(authority.substr(portAt + 1));
        authority = authority.substr(0, portAt);
        for (char c : p.port)
            if (!isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    p.host = std::string(authority);
    if (p.host.empty()) return std::nullopt;
    return p;
}

std::string withoutUserInfo(std::string_view url) {
    size_t colon = url.find("://");
    if (colon == std::string_view::npos) return std::string(url);
    size_t start = colon + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority =
        url.substr(start, end == std::string_view::npos ? end : end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

int decodeAndSetUrl(std::string_view url, char (&text)[kLKTextBytes]) {
    std::string shown = withoutUserInfo(url), decoded;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '%') {
            decoded += shown[i];
            continue;
        }
        int hi = i + 2 < shown.size() ? foundation::hexDigitValue(shown[i + 1]) : -1;
        int lo = hi >= 0 ? foundation::hexDigitValue(shown[i + 2]) : -1;
        if (lo < 0 || (hi == 0 && lo == 0)) return -1;
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // A text of exactly kLKTextBytes is refused too, as the last byte is kept for the NUL. On
    // every -1 `text` is left as it was.
    if (decoded.size() >= sizeof text) return -1;
    memset(text, 0, sizeof text);
    memcpy(text, decoded.data(), decoded.size());
    return 1;
}

std::string escapePathSegments(std::string_view relative) {
    std::string slashes(relative);
    for (char& c : slashes)
        if (c == '\\') c = '/';
    return percentEscape(slashes, "-._~/");
}

std::string appendPath(std::string_view base, std::string_view relative, bool url) {
    std::string out(base);
    if (relative.empty()) return out;
    // A `base` that ends in "/" gets no second one.
    if (out.empty() || out.back() != '/') out += '/';
    if (url) return out + escapePathSegments(relative);
    for (char c : relative) out += c == '\\' ? '/' : c;
    return out;
}

}  // namespace autoupdate
