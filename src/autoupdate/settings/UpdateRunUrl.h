// URLs of the update run: the server addresses from the preferences, the remote
// paths of catalogue entries, and the text a server is shown as.
//
// The run only ever speaks http and https; a user name or password inside a server
// URL is never shown (status record, log lines): everyone may read those.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "autoupdate/StatusRecord.h"

namespace autoupdate {

struct UrlParts {
    std::string scheme;  // lower case
    std::string userInfo;
    std::string host;
    std::string port;
    std::string rest;  // path, query and fragment as given
};

// "scheme://[userinfo@]host[:port][rest]" with a scheme of letters, digits, "+-.",
// a non-empty host and no blank or control byte anywhere; nullopt otherwise.
std::optional<UrlParts> parseUrl(std::string_view url);

// `url` without its user information ("http://u:pw@host/" -> "http://host/"); other
// texts unchanged.
std::string withoutUserInfo(std::string_view url);

// The text a server is shown as: `url` without user information and with every
// percent escape replaced, NUL-terminated in `text`. -1 when an escape is invalid,
// the result holds a NUL or does not fit; else 1.
int decodeAndSetUrl(std::string_view url, char (&text)[kLKTextBytes]);

// `relative` ("/" or "\" separated) with every byte of each segment that is not
// unreserved percent-escaped, segments joined by "/".
std::string escapePathSegments(std::string_view relative);

// `base` (a folder URL or path) + "/" + `relative`, escaped for a URL when `url`.
std::string appendPath(std::string_view base, std::string_view relative, bool url);

}  // namespace autoupdate
