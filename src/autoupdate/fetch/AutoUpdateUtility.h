// Small helpers of the update run: product identifiers, the proxy dictionary the
// downloads and the vendor updater are given, and the vendor path's log lines.
//
// The proxy dictionary holds one host and port per scheme (kProxyHTTPHost, ...),
// plus the proxy user name and password when there are any. curlProxyOptions turns
// it into the values of libcurl's proxy options for one transfer.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "autoupdate/settings/Preferences.h"
#include "foundation/core/Value.h"

namespace autoupdate {

inline constexpr const char* kProxyHTTPHost = "HTTPProxy";
inline constexpr const char* kProxyHTTPPort = "HTTPPort";
inline constexpr const char* kProxyHTTPSHost = "HTTPSProxy";
inline constexpr const char* kProxyHTTPSPort = "HTTPSPort";
inline constexpr const char* kProxyFTPHost = "FTPProxy";
inline constexpr const char* kProxyFTPPort = "FTPPort";
inline constexpr const char* kProxyUser = "HTTPUser";
inline constexpr const char* kProxyPassword = "HTTPPassword";

// libcurl's proxy options for one transfer: CURLOPT_PROXY (empty: explicitly no
// proxy, not even one from the environment), CURLOPT_PROXYPORT, and
// CURLOPT_PROXYUSERNAME / CURLOPT_PROXYPASSWORD when `hasUser`.
struct CurlProxyOptions {
    std::string proxy;
    long port = 0;
    bool hasUser = false;
    std::string user;
    std::string password;
};

class AutoUpdateUtility {
  public:
    // `guid` without the braces at either end.
    static std::string sanitizeGuid(std::string_view guid);

    // For a manual proxy: `host` and `port` for every scheme, then the user name
    // and password (both left out without a user name; the password left out when
    // null). For any other type: the system's proxy settings, which on this
    // platform are the environment's http_proxy, https_proxy and ftp_proxy.
    static foundation::Dictionary proxyDictionary(ProxyType type, const std::string& host,
                                                  uint32_t port, const std::string* userName,
                                                  const std::string* password);

    // Sends "TEXT at TIME" to the product's log.
    static void logWithTimestamp(std::string_view text);
    // "HH:mm:ss dd MMMM yyyy" in local time, English month names.
    static std::string logTime(time_t when);
};

// The options for a transfer to a URL of `scheme` ("http", "https", "ftp").
CurlProxyOptions curlProxyOptions(const foundation::Dictionary& proxy, std::string_view scheme);

}  // namespace autoupdate
