// The text of a URI and the positions of its parts, found once by a small offset
// parser; and a server address as dotted-quad text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace QOV {

class Address {
  public:
    Address() = default;
    explicit Address(const std::string& text) : m_text(text) {}
    virtual ~Address();
    std::string getDottedQuad() const { return m_text; }

  private:
    std::string m_text;
};

class URI {
  public:
    URI();
    explicit URI(const std::string& text);
    // scheme://authority followed by target: the same URI as that text, found
    // without searching it for a scheme. scheme: a name without ":" or "/";
    // authority or target not both empty.
    URI(std::string_view scheme, std::string_view authority, std::string_view target);
    explicit URI(const Address& address);
    URI(const Address& address, const std::string& path);
    URI(const URI& other);
    URI& operator=(const URI& other);
    ~URI();

    bool operator==(const URI& other) const;
    bool operator!=(const URI& other) const { return !(*this == other); }

    std::string_view fullUri() const;
    // The same text ended by a NUL, for a caller that speaks C.
    const char* c_str() const;
    std::string scheme() const;  // with its ":" and slashes, e.g. "http://"
    std::string authority() const;
    std::string userInfo() const;
    std::string userName() const;
    std::string password() const;
    std::string host() const;
    uint16_t port(uint16_t defaultPort) const;
    std::string path() const;  // without the leading "/"
    std::string query() const;
    std::string fragment() const;
    std::string uri() const;  // without port and query
    // Replaces the text before the authority with name (up to its ":") and "://".
    void setScheme(const std::string& name);

    // The URI as a server acts on it: scheme and host in lower case, escapes of
    // unreserved characters decoded and the other escapes' hex digits in upper case,
    // dot segments removed from the path. Nothing else changes.
    URI normalized() const;
    // Whether normalized() would give this same text: no escape anywhere, no upper
    // case in scheme or host, no dot segment in the path. The common URL is, and is
    // told so by one pass over its text, without a copy.
    bool isNormalized() const;
    // The normalised URI: this one where it already is, else the one put in
    // `storage`.
    const URI& normalized(std::optional<URI>& storage) const;
    // For a URI whose path holds encoded separators ("%2F", "%5C", in either case)
    // that common servers decode: the URI normalised with them read as "/" before
    // the path's dot segments are removed, as such a server resolves "/a%2Fb/../c"
    // to "/a/c". Nothing when the path holds none.
    std::optional<URI> withSeparatorsDecoded() const;

    struct Impl;

  private:
    URI normalized(bool decodeSeparators) const;

    std::unique_ptr<Impl> m_impl;
};

}  // namespace QOV
