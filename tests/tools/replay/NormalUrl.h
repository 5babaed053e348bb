// The URL a server acts on, worked out from RFC 3986 alone (the generic split of
// appendix B, the normalisation of section 6.2.2 and remove_dot_segments of 5.2.4),
// so that the request oracle can judge the engine's lookups without the engine's
// own parser or normaliser. Bytes are taken as they come: a malformed escape or a
// control byte stays as it stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace replay {

// A URL normalised: scheme and host in lower case, escapes of unreserved characters
// (letters, digits, "-", ".", "_", "~") decoded and every other escape's hex digits
// in upper case, dot segments removed from the path.
struct NormalUrl {
    std::string head;  // scheme and authority, with their delimiters
    std::string path;
    std::string tail;  // query and fragment, with their delimiters
    // The path before its dot segments were removed: a server that decodes
    // separators resolves the dots of the decoded path.
    std::string undotted;

    // `url` split as appendix B splits any URI reference.
    static NormalUrl of(std::string_view url);
    // What an origin-form request names: "http://", the Host value (its port dropped)
    // as the host whatever bytes it holds, and the target as path, query and fragment.
    static NormalUrl ofOrigin(std::string_view host, std::string_view target);

    std::string text() const { return head + path + tail; }
    // For a path with encoded separators ("%2F", "%5C"): the URL a server that
    // decodes them acts on, each read as "/" before the dot segments are removed.
    // Nothing when the path holds none.
    std::optional<std::string> separatorsDecoded() const;
};

}  // namespace replay
