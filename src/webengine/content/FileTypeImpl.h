// The rules of one content-type rule file and the guess made with them.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "webengine/content/MagicRule.h"

namespace QOV {

class FileTypeImpl {
  public:
    // Reads the rule file; one that cannot be opened gives no rules and no error.
    explicit FileTypeImpl(const std::string& path);
    explicit FileTypeImpl(std::istream& rules);

    // The content type of the data: the first result text of a match, "text/plain",
    // "application/octet-stream", or "compressed_error" when the content encoding
    // names a decoder and decoding gives nothing.
    std::string guessContentType(const char* contentEncoding, const char* data,
                                 size_t length) const;

    const std::vector<magic>& rules() const { return rules_; }

  private:
    std::vector<magic> rules_;
};

}  // namespace QOV
