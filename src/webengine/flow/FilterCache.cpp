/*
 * Puts a Hand before each flow of an inner SimpleFilter and answers questions about the URI or
 * messages with an exception.
 */
#include "webengine/flow/FilterCache.h"

#include "webengine/base/WebEngineException.h"

namespace QOV {

class FilterCache::Hand : public FlowChain {
  public:
    // The flow is borrowed from m_filter, which is declared before the hands and so is built
    // earlier and destroyed later.
    explicit Hand(Flow& twist) : m_twist(twist) {}
    Flow& flow() const override { return m_twist; }
    // Held bytes leave the cache only through output, never through a pump.
    size_t bytesAvailable() const override { return 0; }

  private:
    Flow& m_twist;
};

FilterCache::FilterCache()
    : m_left(std::make_unique<Hand>(m_filter.left())),
      m_right(std::make_unique<Hand>(m_filter.right())) {}

// Defined here because unique_ptr needs the complete Hand to delete it.
FilterCache::~FilterCache() = default;

Flow& FilterCache::left() {
    return *m_left;
}
Flow& FilterCache::right() {
    return *m_right;
}

URI FilterCache::getUri() const {
    throw WebEngineException("getUri not implemented on FilterCache");
}
Message* FilterCache::getRequest() {
    throw WebEngineException("getRequest not implemented on FilterCache");
}
Message* FilterCache::getResponse() {
    throw WebEngineException("getResponse not implemented on FilterCache");
}

}  // namespace QOV
