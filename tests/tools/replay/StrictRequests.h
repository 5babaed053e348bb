// Reads the bytes a server received the way a strict HTTP/1.1 server reads them,
// independently of the engine's own parser: every request it can read, and the
// URLs a reputation lookup of that request must name, as a server acts on them
// (normalised, and read with encoded separators decoded). Anything a strict server rejects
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
    std::string target;  // as the request line has it
    // What a lookup names: the resource (the target, or "/" for OPTIONS) and, for an
    // origin-form resource (one that begins with "/"), the host it is served from
    // (the Host value without its port, or the address).
    std::string resource;
    std::string host;
    bool originForm = false;
};

// `address` stands for the host of a request without a Host field.
std::vector<StrictRequest> readStrictRequests(std::string_view bytes, const std::string& address);

// The first request that `lookups`, in the order they were made, leave without a
// lookup of its URL normalised as a server acts on it (NormalUrl), or, when that
// URL's path holds encoded separators, without a later lookup of the URL a server
// that decodes them acts on; null when there is none. The URL of an origin-form
// resource is "http://" + host + resource; any other resource is read as a whole
// URL or, since the scheme is the engine's to add, after the scheme the lookup has.
const StrictRequest* firstRequestNotLookedUp(const std::vector<StrictRequest>& requests,
                                             const std::vector<std::string>& lookups);

}  // namespace replay
