// Reads the bytes a server received the way a strict HTTP/1.1 server reads them,
// independently of the engine's own parser: every request it can read, and the
// URL a reputation lookup of that request names. Anything a strict server rejects
// (and so closes the connection on) ends the reading; so do a tunnel request and a
// request asking to switch protocols, after which the bytes need not be HTTP.
//
// Start lines are split on runs of white space (space, TAB, VT, FF, bare CR), as
// servers may; a bare "GET target" line is read as a request too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace replay {

struct StrictRequest {
    std::string method;
    std::string target;
    // The URL a lookup of this request names: for a target that begins with "/"
    // exactly "http://" + host + target; otherwise the lookup must end with the
    // target (the scheme is the engine's to add).
    std::string url;
    bool originForm = false;
};

// `address` stands for the host of a request without a Host field.
std::vector<StrictRequest> readStrictRequests(std::string_view bytes, const std::string& address);

// Whether `lookup` names the request.
bool lookupNames(const StrictRequest& request, const std::string& lookup);

}  // namespace replay
