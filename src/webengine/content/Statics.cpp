/*
 * Keeps the one Magic the process shares, created on the first getStatics call and replaced by
 * setMagicPath.
 */
#include "webengine/content/Statics.h"

#include <string>

#include "services/log/Logger.h"
#include "webengine/base/WebEngineException.h"

namespace QOV {

Statics::Statics() : m_magic(std::make_unique<Magic>(nullptr)) {}

Statics& Statics::getStatics() {
    static Statics instance;
    return instance;
}

Magic& Statics::magic() {
    if (!m_magic) throw WebEngineException("Magic not configured");
    return *m_magic;
}

void Statics::setMagicPath(const char* path) {
    if (path && *path && *path != '/') {
        std::string text = std::string("Refusing relative content-type rule file path: ") + path;
        zelmor_log(nullptr, ZELMOR_LEVEL_ERR, "%s", text.c_str());
        return;
    }
    // The old rules go first: references from magic() end here, and a file that fails to load
    // leaves none, so magic() then throws.
    m_magic.reset();
    try {
        m_magic = std::make_unique<Magic>(path);
    } catch (const WebEngineException&) {
        // None is configured; guesses then answer the empty string.
    }
}

}  // namespace QOV
