// The pass-through pipe: bytes put into the left hand come out of the right hand
// unchanged, and the other way round; the two directions never mix.
#pragma once

#include <memory>

#include "webengine/flow/Transaction.h"

namespace QOV {

class SimpleFilter : public Transaction {
  public:
    SimpleFilter();
    ~SimpleFilter() override;
    SimpleFilter(const SimpleFilter&) = delete;
    SimpleFilter& operator=(const SimpleFilter&) = delete;

    Flow& left() override;
    Flow& right() override;
    using Filter::left;
    using Filter::right;

    bool passesThroughForGood() const override { return true; }

    URI getUri() const override;      // throws "Not implemented"
    Message* getRequest() override;   // throws "Not implemented"
    Message* getResponse() override;  // throws "Not implemented"
    using Transaction::getRequest;
    using Transaction::getResponse;

  private:
    struct SimpleFilterImpl;
    std::unique_ptr<SimpleFilterImpl> m_impl;
};

}  // namespace QOV
