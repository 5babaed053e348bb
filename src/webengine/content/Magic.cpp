/*
 * Keeps one FileTypeImpl behind a pointer: the constructor reads the rule file once, and later
 * type() calls only query those rules.
 */
#include "webengine/content/Magic.h"

#include "foundation/core/Paths.h"
#include "webengine/content/FileTypeImpl.h"

namespace QOV {

class Magic::Impl {
  public:
    explicit Impl(const std::string& path) : fileType(path) {}
    FileTypeImpl fileType;
};

Magic::Magic(const char* path)
    : m_impl(std::make_unique<Impl>(path && *path ? std::string(path) : defaultPath())) {}

// Defined here because the unique_ptr can delete Impl only where its type is complete.
Magic::~Magic() = default;

std::string Magic::type(const char* contentEncoding, const char* data, size_t length) const {
    return m_impl->fileType.guessContentType(contentEncoding, data, length);
}

std::string Magic::defaultPath() {
    return foundation::paths::under(foundation::paths::Location::Resources, "magic/magic.mime");
}

}  // namespace QOV
