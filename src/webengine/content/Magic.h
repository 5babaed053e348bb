// The content-type rules of the process, read from one rule file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace QOV {

class Magic {
  public:
    // Reads the rule file at path; a null or empty path means the installed one.
    explicit Magic(const char* path);
    ~Magic();
    Magic(const Magic&) = delete;
    Magic& operator=(const Magic&) = delete;

    // The content type of a body's first bytes; contentEncoding (may be null) names
    // the body's content coding ("gzip" and "deflate" are decoded first).
    std::string type(const char* contentEncoding, const char* data, size_t length) const;

    // Where the installed rule file lies.
    static std::string defaultPath();

    class Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace QOV
