// The server-address policy: wraps a whole connection's protocol chain, has the
// server's address looked up once as soon as it gets its inner chain, lets the
// client's bytes through at once and holds what goes to the client until the
// verdict. A blocking verdict puts a reputation block page in front of the client
// and drops whatever either party sends from then on.
#pragma once

#include <memory>

#include "webengine/flow/BusinessLogicTransaction.h"
#include "webengine/flow/ScanServices.h"

namespace QOV {

class IPBusinessLogic : public BusinessLogicTransaction {
  public:
    explicit IPBusinessLogic(ScanServices& services);
    ~IPBusinessLogic() override;
    IPBusinessLogic(const IPBusinessLogic&) = delete;
    IPBusinessLogic& operator=(const IPBusinessLogic&) = delete;

    // Keeps inner and starts the lookup of the server address.
    void chainTransaction(std::unique_ptr<Transaction> inner) override;
    // The transaction inside; null before one is attached.
    Transaction* innerTransaction() const;

    // Once the address's verdict let the connection through, as far as the inner
    // transaction does.
    bool passesThroughForGood() const override;

    Flow& left() override;   // the block page's once blocked; throws "No left" without a hand
    Flow& right() override;  // the block page's once blocked; throws "No child" without a chain
    using Filter::left;
    using Filter::right;

    URI getUri() const override;      // throws "Not implemented"
    Message* getRequest() override;   // throws "Not implemented"
    Message* getResponse() override;  // throws "Not implemented"
    using Transaction::getRequest;
    using Transaction::getResponse;

    class Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace QOV
