// The media-stream policy: sits around the content-scan policy of each HTTP
// request. A live audio or video stream never ends, so holding it for a scan would
// stall it for ever; once 4096 bytes of a held body are there, the response and
// request fields and the content type of those bytes are compared with four known
// streaming forms, and a stream is made to flow: bytes are reported available, and
// the first ones that go out make the content-scan policy give up on the response.
#pragma once

#include <memory>

#include "webengine/BusinessLogicTransaction.h"
#include "webengine/Flow.h"
#include "webengine/ScanServices.h"

namespace QOV {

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

    class Impl;
    class LeftHand;
    struct Parts;

  protected:
    Transaction* wrapped() const override;

  private:
    std::unique_ptr<Parts> m_parts;  // the state and the left hand in one allocation
};

}  // namespace QOV
