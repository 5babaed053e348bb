// The content-scan policy: wraps one HTTP request's exchange, holds the response
// body back until the whole body is there, has the daemon scan it, and then
// releases it or puts a content block page in its place. Bodies that are, or say
// they will be, larger than the maximum content-scan size pass unscanned, and so
// do range answers that do not start at the first byte. Once any byte of the
// response has reached the client the policy loses interest in it.
#pragma once

#include <memory>

#include "webengine/flow/BusinessLogicTransaction.h"
#include "webengine/flow/ScanServices.h"

namespace QOV {

class ContentBusinessLogic : public ExchangePolicy {
  public:
    explicit ContentBusinessLogic(ScanServices& services);
    ~ContentBusinessLogic() override;
    ContentBusinessLogic(const ContentBusinessLogic&) = delete;
    ContentBusinessLogic& operator=(const ContentBusinessLogic&) = delete;

    void chainTransaction(std::unique_ptr<Transaction> inner) override;

    // Both throw "ContentBusinessLogic is incompelete" before a chain is attached.
    Flow& left() override;
    Flow& right() override;
    using Filter::left;
    using Filter::right;

    URI getUri() const override;
    Message* getRequest() override;
    Message* getResponse() override;
    bool answersWithBlockPage() const override;
    using Transaction::getRequest;
    using Transaction::getResponse;

    class Impl;

  protected:
    Transaction* wrapped() const override;
    bool ownsRight() const override { return true; }

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace QOV
