// One HTTP exchange on a connection: a request from the client and the responses
// to it, interim 1xx responses first. The left hand takes the request and hands
// the responses to the client; the right hand hands the request to the server and
// takes the responses.
#pragma once

#include <memory>

#include "webengine/flow/ScanServices.h"
#include "webengine/flow/Transaction.h"

namespace QOV {

class Request;
class Response;

extern const char* const kHTTPContinueResponse;  // "100"
extern const char* const kHTTPContinueExpect;    // "100-continue"
extern const char* const METHOD_CONNECT;         // "connect"

class HTTPTransaction : public Transaction {
  public:
    explicit HTTPTransaction(ScanServices& services);
    ~HTTPTransaction() override;
    HTTPTransaction(const HTTPTransaction&) = delete;
    HTTPTransaction& operator=(const HTTPTransaction&) = delete;

    Flow& left() override;
    Flow& right() override;
    using Filter::left;
    using Filter::right;

    URI getUri() const override;
    Message* getRequest() override;
    // The response now being handed to the client.
    Message* getResponse() override;
    using Transaction::getRequest;
    using Transaction::getResponse;
    const Request* httpRequest() const override;
    const Response* httpResponse() const override;
    Flow* readingHand(int side) override;
    ExchangeAnswers exchangeAnswers() override;

    // After a response's header block: when it was interim, the next response
    // follows. Answers whether a new response was begun.
    bool checkForContinuation();

    class LeftHand;
    class RightHand;
    struct Impl;

  private:
    std::unique_ptr<Impl> m_impl;  // the exchange's state with both hands
};

}  // namespace QOV
