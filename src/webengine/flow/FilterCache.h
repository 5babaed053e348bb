// Holds both directions of a connection while its protocol is not yet known.
// Its hands report 0 bytes available, so nothing leaves it through the daemon's
// pumps, while hasOutput still tells that bytes are held.
#pragma once

#include <memory>

#include "webengine/flow/SimpleFilter.h"

namespace QOV {

class FilterCache : public Transaction {
  public:
    FilterCache();
    ~FilterCache() override;

    Flow& left() override;
    Flow& right() override;
    using Filter::left;
    using Filter::right;

    URI getUri() const override;
    Message* getRequest() override;
    Message* getResponse() override;
    using Transaction::getRequest;
    using Transaction::getResponse;

    // The bytes held for the client, for passing them on before the chain exists.
    Flow& clientSide() { return m_filter.left(); }

    class Hand;

  private:
    SimpleFilter m_filter;
    std::unique_ptr<Hand> m_left;
    std::unique_ptr<Hand> m_right;
};

}  // namespace QOV
