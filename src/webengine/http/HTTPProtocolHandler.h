// Carries an HTTP connection: splits both byte streams into pipelined exchanges,
// routes each byte to the exchange waiting for it, hands responses to the client
// strictly in request order, parks bytes no exchange wants, drops finished
// exchanges, and after a WebSocket upgrade passes everything through unchanged.
#pragma once

#include <memory>

#include "webengine/flow/ScanServices.h"
#include "webengine/flow/Transaction.h"

namespace QOV {

class HTTPProtocolHandler : public Transaction {
  public:
    static const char* const upgradeHeaderField;  // "Upgrade"

    explicit HTTPProtocolHandler(ScanServices& services);
    ~HTTPProtocolHandler() override;
    HTTPProtocolHandler(const HTTPProtocolHandler&) = delete;
    HTTPProtocolHandler& operator=(const HTTPProtocolHandler&) = delete;

    Flow& left() override;
    Flow& right() override;
    using Filter::left;
    using Filter::right;

    // Those of the first exchange; throw "Transaction information not available"
    // while there is none.
    URI getUri() const override;
    Message* getRequest() override;
    Message* getResponse() override;
    using Transaction::getRequest;
    using Transaction::getResponse;

    // Whether the output hand kept for each side (0 client, 1 server) is the one
    // choosing it afresh would give; a side with none kept agrees. Also whether
    // every exchange taken for done reading a side still says so. Moves nothing.
    bool keptOutputHandsAgree() const;

    template <int Side>
    class SideHand;
    class LeftHand;
    class RightHand;
    struct Impl;

  private:
    std::unique_ptr<Impl> m_impl;
    std::unique_ptr<LeftHand> m_left;
    std::unique_ptr<RightHand> m_right;
};

}  // namespace QOV
