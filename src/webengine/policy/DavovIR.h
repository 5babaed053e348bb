// The prefix stage: some clients send a fixed block of 136 bytes before the real
// protocol (a TLS ClientHello or an HTTP request). The stage sends those bytes to
// the server first and unchanged, and lets the inner chain parse the client's
// stream only from byte 137 on. The direction toward the client is not touched.
#pragma once

#include <cstddef>
#include <memory>

#include "webengine/flow/BusinessLogicTransaction.h"

namespace QOV {

class DavovIR : public BusinessLogicTransaction {
  public:
    explicit DavovIR(size_t count);
    ~DavovIR() override;
    DavovIR(const DavovIR&) = delete;
    DavovIR& operator=(const DavovIR&) = delete;

    // The prefix length the chain choice recognises.
    static constexpr size_t size() { return 136; }

    void chainTransaction(std::unique_ptr<Transaction> inner) override;
    // The transaction inside; null before one is attached.
    Transaction* innerTransaction() const;

    Flow& left() override;
    Flow& right() override;
    using Filter::left;
    using Filter::right;

    URI getUri() const override;      // throws "Unimplemented"
    Message* getRequest() override;   // throws "Unimplemented"
    Message* getResponse() override;  // throws "Unimplemented"
    using Transaction::getRequest;
    using Transaction::getResponse;

    struct Impl;
    class LeftHand;
    class RightHand;

  private:
    std::unique_ptr<Impl> m_impl;
    std::unique_ptr<LeftHand> m_left;
    std::unique_ptr<RightHand> m_right;
};

}  // namespace QOV
