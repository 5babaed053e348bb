// The server-name transaction: reads the client's ClientHello, has an https URL
// made from its server name (or, without one, the server address) looked up by the
// reputation service, and holds everything that goes to the client until the
// verdict. Then it steps aside, or puts a reputation block page in place of its
// inner chain. The client's bytes are never held: they reach the server at once.
//
// Used for a connection that starts with a ClientHello (viaProxy false) and for the
// tunnel behind a CONNECT request (viaProxy true).
#pragma once

#include <memory>

#include "webengine/flow/BusinessLogicTransaction.h"
#include "webengine/flow/ScanServices.h"

namespace QOV {

class SNITransaction : public BusinessLogicTransaction {
  public:
    SNITransaction(ScanServices& services, bool viaProxy);
    ~SNITransaction() override;
    SNITransaction(const SNITransaction&) = delete;
    SNITransaction& operator=(const SNITransaction&) = delete;

    // Keeps inner; starts nothing.
    void chainTransaction(std::unique_ptr<Transaction> inner) override;
    // The transaction inside (the block page once blocked); null before one is attached.
    Transaction* innerTransaction() const;

    // Once the server name's verdict let the connection through (or no lookup could
    // be made), as far as the inner transaction does.
    bool passesThroughForGood() const override;

    Flow& left() override;
    Flow& right() override;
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
