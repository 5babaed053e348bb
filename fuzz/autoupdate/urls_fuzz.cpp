// What the update run makes of a server's redirect file and of the server URLs a
// setting names: the redirect file's text as the repository URL (escaped, then
// parsed: only http and https pass), the text a server is shown as in the status
// record, and remote paths appended to a server URL. The input is the redirect
// file as the run reads it (at most kMaxRedirectFileBytes); the text after its first
// line break is also taken as a path relative to it.
//
// Besides "no crash", each answer is checked against an independent reckoning:
// - an escaped URL holds only printable ASCII and reads back (escapes undone) as the
//   text does; only a text with a broken escape (or none at all) is refused;
// - a parsed URL has a scheme of lower-case letters, digits and "+-.", a host, a
//   port of digits, and no blank or control byte; without its user information it
//   parses again with the same host, port and rest and none;
// - the text shown is the URL without user information with its escapes undone,
//   refused exactly when an escape is broken or stands for NUL, or it does not fit;
// - an escaped path holds only unreserved characters, '/' and escapes, and reads
//   back as the path with '\' as '/'.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "autoupdate/fetch/Download.h"
#include "autoupdate/settings/Preferences.h"
#include "autoupdate/settings/UpdateRunUrl.h"

using namespace autoupdate;

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `text` with its escapes undone; nullopt for a '%' not followed by two hex digits.
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
            return std::nullopt;
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    return out;
}

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
    abort();
}

void checkParsed(const std::string& url) {
    auto parts = parseUrl(url);
    if (!parts) return;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) fail("a URL with a blank or control byte parsed", url);
    if (parts->scheme.empty() || parts->host.empty()) fail("a URL without scheme or host", url);
    for (char c : parts->scheme)
        if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            fail("a scheme of other characters", url);
    for (char c : parts->port)
        if (c < '0' || c > '9') fail("a port of other characters", url);
    std::string bare = withoutUserInfo(url);
    auto again = parseUrl(bare);
    if (!again || !again->userInfo.empty() || again->host != parts->host ||
        again->port != parts->port || again->rest != parts->rest || again->scheme != parts->scheme)
        fail("the URL without its user information differs", url);
}

void checkShown(const std::string& url) {
    char text[kLKTextBytes];
    std::memset(text, 'x', sizeof text);
    int r = decodeAndSetUrl(url, text);
    if (!std::memchr(text, 0, sizeof text) && r == 1) fail("a shown text without its end", url);
    auto expected = unescape(withoutUserInfo(url));
    bool fits =
        expected && expected->find('\0') == std::string::npos && expected->size() < kLKTextBytes;
    if ((r == 1) != fits) fail(fits ? "a shown text refused" : "a shown text taken", url);
    if (r == 1 && std::string_view(text) != *expected) fail("a shown text misread", url);
}

void checkEscapedPath(std::string_view relative) {
    std::string escaped = escapePathSegments(relative);
    for (size_t i = 0; i < escaped.size(); ++i) {
        char c = escaped[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '%';
        if (!plain) fail("an escaped path with a byte left as it was", relative);
    }
    std::string slashes(relative);
    for (char& c : slashes)
        if (c == '\\') c = '/';
    if (unescape(escaped) != slashes) fail("an escaped path reads back differently", relative);
    std::string joined = appendPath("http://update.example/base", relative, true);
    if (!relative.empty() && joined != "http://update.example/base/" + escaped)
        fail("a path appended wrongly", relative);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data),
                     std::min<size_t>(size, kMaxRedirectFileBytes));
    // The redirect file, as the run takes it.
    auto escaped = urlWithPercentEscapes(text);
    if (escaped) {
        for (unsigned char c : *escaped)
            if (c <= 0x20 || c >= 0x7f) fail("an escaped URL with a byte left as it was", text);
        if (unescape(*escaped) != unescape(text))
            fail("an escaped URL reads back differently", text);
        checkParsed(*escaped);
        checkShown(*escaped);
    } else if (!text.empty() && unescape(text)) {
        fail("a URL with sound escapes refused", text);
    }
    // Settings hold server URLs escaped, as above; only those are shown.
    checkParsed(text);
    size_t line = text.find('\n');
    checkEscapedPath(line == std::string::npos ? std::string_view(text)
                                               : std::string_view(text).substr(line + 1));
    return 0;
}
