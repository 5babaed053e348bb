// The media-stream policy: sits around the content-scan policy of each HTTP
// request. A live audio or video stream never ends, so holding it for a scan would
// stall it for ever; once 4096 bytes of a held body are there, the response and
// request fields and the content type of those bytes are compared with four known
// streaming forms, and a stream is made to flow: bytes are reported available, and
// the first ones that go out make the content-scan policy give up on the response.
#pragma once

#include <memory>
#include <string>

#include "webengine/base/Flow.h"
#include "webengine/flow/BusinessLogicTransaction.h"
#include "webengine/flow/ScanServices.h"

namespace QOV {

class Message;

class StreamingBusinessLogic : public ExchangePolicy {
  public:
    // Bytes of a held body looked at, and reported available for a stream.
    static constexpr size_t kExamineSize = 4096;

    explicit StreamingBusinessLogic(ScanServices& services);
    ~StreamingBusinessLogic() override;
    StreamingBusinessLogic(const StreamingBusinessLogic&) = delete;
    StreamingBusinessLogic& operator=(const StreamingBusinessLogic&) = delete;

    void chainTransaction(std::unique_ptr<Transaction> inner) override;

    Flow& left() override;
    // Throws "StreamingBusinessLogic has no chain" without an inner chain, as do
    // the three queries.
    Flow& right() override;
    using Filter::left;
    using Filter::right;

    URI getUri() const override;
    Message* getRequest() override;
    Message* getResponse() override;
    using Transaction::getRequest;
    using Transaction::getResponse;

    // The policy's state.
    class Impl {
      public:
        explicit Impl(ScanServices& services) : services(services) {}

        Transaction& inner() const;
        Flow& innerLeft() const;
        // The content type of a message's first body bytes, decoded by its content coding.
        std::string guessType(const Message& message) const;
        bool isStream() const;

        ScanServices& services;
        std::unique_ptr<Transaction> chain;
        Flow* chainLeft = nullptr;  // the chain's left hand, which stays the same
    };

    class LeftHand final : public FlowChain {
      public:
        explicit LeftHand(Impl* impl) : m_impl(impl) {}

        Flow& flow() const override;
        bool needsInput() const override;
        size_t input(const char* data, size_t len) override;
        void eos() override;
        bool hasOutput() const override;
        size_t size() const override;
        size_t content(char* buf, size_t cap, uint64_t offset) const override;
        size_t bytesAvailable() const override;
        size_t output(char* buf, size_t cap) override;

      private:
        Impl* m_impl;
        // Each held response is looked at once; bytesAvailable is a query to the
        // daemon but the first look at a held body happens there.
        mutable bool m_examined = false;
        mutable bool m_stream = false;
    };

  protected:
    Transaction* wrapped() const override;

  private:
    // Held in the policy itself: one allocation per request rather than two.
    Impl m_impl;
    LeftHand m_left{&m_impl};
};

}  // namespace QOV
