/*
 * Builds the proxy dictionary from manual settings or environment variables, and reads it back as
 * curl options for one scheme. Both directions go through one scheme table, so they agree on the
 * keys. The remaining helpers strip braces from identifiers and write log lines with a local
 * timestamp.
 */
#include "autoupdate/fetch/AutoUpdateUtility.h"

#include <cstdlib>

#include "autoupdate/report/StatusLog.h"

namespace autoupdate {

std::string AutoUpdateUtility::sanitizeGuid(std::string_view guid) {
    size_t first = guid.find_first_not_of("{}");
    // Empty input or nothing but braces gives an empty string. Braces inside the text stay:
    // "{A}B}" becomes "A}B".
    if (first == std::string_view::npos) return "";
    size_t last = guid.find_last_not_of("{}");
    return std::string(guid.substr(first, last - first + 1));
}

namespace {

struct SchemeKeys {
    const char* scheme;
    const char* host;
    const char* port;
    const char* environment;
};
constexpr SchemeKeys kSchemes[] = {
    {"http", kProxyHTTPHost, kProxyHTTPPort, "http_proxy"},
    {"https", kProxyHTTPSHost, kProxyHTTPSPort, "https_proxy"},
    {"ftp", kProxyFTPHost, kProxyFTPPort, "ftp_proxy"},
};
constexpr uint32_t kEnvironmentDefaultPort = 1080;

// "scheme://[user@]host[:port][/...]" or "host[:port]": host and port.
bool parseProxyVariable(std::string_view text, std::string& host, uint32_t& port) {
    if (auto s = text.find("://"); s != std::string_view::npos) text.remove_prefix(s + 3);
    if (auto slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
    if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
    port = kEnvironmentDefaultPort;
    auto colon = text.rfind(':');
    // A ']' after the last colon means the colon belongs to a bracketed IPv6 address: "[::1]"
    // keeps the default port, while "[::1]:3128" yields 3128.
    if (colon != std::string_view::npos && text.find(']', colon) == std::string_view::npos) {
        std::string digits(text.substr(colon + 1));
        char* end = nullptr;
        unsigned long p = strtoul(digits.c_str(), &end, 10);
        // A bad port rejects the whole variable instead of falling back to the default, so
        // "proxy:" and "proxy:70000" both fail.
        if (digits.empty() || *end || p == 0 || p > 65535) return false;
        port = static_cast<uint32_t>(p);
        text = text.substr(0, colon);
    }
    host = std::string(text);
    return !host.empty();
}

}  // namespace

foundation::Dictionary AutoUpdateUtility::proxyDictionary(ProxyType type, const std::string& host,
                                                          uint32_t port,
                                                          const std::string* userName,
                                                          const std::string* password) {
    foundation::Dictionary d;
    if (type != ProxyType::Manual) {
        for (const auto& s : kSchemes) {
            const char* value = getenv(s.environment);
            std::string h;
            uint32_t p;
            // An unset or rejected variable leaves the scheme's keys out, which curlProxyOptions
            // later turns into no proxy. User information in the variable is dropped.
            if (value && parseProxyVariable(value, h, p)) {
                d[s.host] = h;
                d[s.port] = static_cast<int64_t>(p);
            }
        }
        return d;
    }
    for (const auto& s : kSchemes) {
        d[s.host] = host;
        d[s.port] = static_cast<int64_t>(port);
    }
    if (userName) {
        d[kProxyUser] = *userName;
        if (password) d[kProxyPassword] = *password;
    }
    return d;
}

std::string AutoUpdateUtility::logTime(time_t when) {
    static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
    // tm_mon counts from 0, so it indexes the month table directly; tm_year counts from 1900.
    struct tm t {};
    localtime_r(&when, &t);
    char text[64];
    // The calendar year: a week-based year is wrong around the new year.
    snprintf(text, sizeof text, "%02d:%02d:%02d %02d %s %04d", t.tm_hour, t.tm_min, t.tm_sec,
             t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900);
    return text;
}

void AutoUpdateUtility::logWithTimestamp(std::string_view text) {
    lk_log_file(std::string(text) + " at " + logTime(time(nullptr)));
}

CurlProxyOptions curlProxyOptions(const foundation::Dictionary& proxy, std::string_view scheme) {
    CurlProxyOptions o;
    for (const auto& s : kSchemes) {
        // The comparison is case-sensitive, so callers pass the scheme in lower case.
        if (scheme != s.scheme) continue;
        auto h = proxy.find(s.host);
        // A missing, non-string or empty host leaves the proxy empty, and the credentials are then
        // not read either.
        if (h == proxy.end() || !h->second.isString() || h->second.asString().empty()) break;
        o.proxy = h->second.asString();
        auto p = proxy.find(s.port);
        // Port 0 stands for a missing or non-integer entry.
        o.port = p == proxy.end() ? 0 : static_cast<long>(p->second.integerOr(0));
        break;
    }
    if (o.proxy.empty()) return o;
    auto u = proxy.find(kProxyUser);
    if (u != proxy.end() && u->second.isString()) {
        o.hasUser = true;
        o.user = u->second.asString();
        auto pw = proxy.find(kProxyPassword);
        if (pw != proxy.end() && pw->second.isString()) o.password = pw->second.asString();
    }
    return o;
}

}  // namespace autoupdate
