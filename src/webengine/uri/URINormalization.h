// The text steps that turn a URL into the one a server acts on (RFC 3986, sections
// 6.2.2 and 5.2.4). A reputation lookup must name that URL: a spelling the server
// reads the same way (an escaped letter, a dot segment) must not name another one.
// Each step works on bytes as they came, never reads past them and keeps every byte
// it does not understand (a malformed escape, a control byte) as it stands.
#pragma once

#include <string>
#include <string_view>

namespace QOV::URINormalization {

// Percent-encodings of unreserved characters (letters, digits, "-", ".", "_", "~")
// decoded; every other encoding kept with its hex digits in upper case.
std::string normalizePercentEncoding(std::string_view text);

// A host: escapes normalised as above, and its letters, written or decoded, in
// lower case (the hex digits of the escapes kept stay in upper case).
std::string normalizeHost(std::string_view host);

// ASCII letters in lower case (a scheme).
std::string lowerCase(std::string_view text);

// remove_dot_segments: "." and ".." segments resolved, as a server resolves them
// before it maps the path. A ".." above the root stays at the root.
std::string removeDotSegments(std::string_view path);

// Whether a path with its escapes normalised holds an encoded separator ("%2F" or "%5C") that
// common servers decode before they act on the path.
bool hasEncodedSeparator(std::string_view path);

// Such a path with each encoded separator read as "/", the separator such a
// server splits it at (a server that decodes "%5C" treats "\" as "/").
std::string decodeSeparators(std::string_view path);

}  // namespace QOV::URINormalization
