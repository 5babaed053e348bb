// The URL policy: wraps one HTTP request's transaction chain, has the request's URL
// looked up once its start line and header block have arrived, lets the request
// through to the server at once and holds the answer until the verdict. A blocking
// verdict gives the client a reputation block page; what the server answers is
// still taken in by the inner transaction but never reaches the client.
#pragma once

#include <memory>
#include <string>

#include "webengine/BusinessLogicTransaction.h"
#include "webengine/ScanServices.h"

namespace QOV {

class Message;

class URLBusinessLogic : public ExchangePolicy {
  public:
    explicit URLBusinessLogic(ScanServices& services);
    ~URLBusinessLogic() override;
    URLBusinessLogic(const URLBusinessLogic&) = delete;
    URLBusinessLogic& operator=(const URLBusinessLogic&) = delete;

    void chainTransaction(std::unique_ptr<Transaction> inner) override;

    Flow& left() override;   // throws "No left" before a chain is attached
    Flow& right() override;  // the inner chain's, before and after a block
    using Filter::left;
    using Filter::right;

    URI getUri() const override;
    Message* getRequest() override;
    Message* getResponse() override;
    using Transaction::getRequest;
    using Transaction::getResponse;

    // Whether a request came in proxy form or as a tunnel request: CONNECT, or a
    // resource that does not start with "/" (an absolute URL), except OPTIONS *.
    static bool isViaProxy(const Message& request);
    // The URL as it may appear in a log line: without its user information.
    static std::string urlForLog(const URI& uri);

    class Impl;

  protected:
    Transaction* wrapped() const override;

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace QOV
