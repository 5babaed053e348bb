// A filter that can describe the HTTP exchange it carries. Elements that carry no
// HTTP throw WebEngineException from these queries with a fixed text.
#pragma once

#include "webengine/base/Filter.h"
#include "webengine/base/Message.h"
#include "webengine/uri/URI.h"

namespace QOV {

class Request;
class Response;

// What a connection's handler keeps of an exchange for the exchange's whole life,
// got in one question when the exchange joins the connection.
struct ExchangeAnswers {
    // left(), where it stays the same hand for the transaction's life; else null.
    Flow* left = nullptr;
    // right(), where it stays the same hand for the transaction's life; else null.
    Flow* right = nullptr;
    const Request* request = nullptr;       // httpRequest()
    Flow* reading[2] = {nullptr, nullptr};  // readingHand(0), readingHand(1)
};

class Transaction : public Filter {
  public:
    virtual URI getUri() const = 0;
    virtual Message* getRequest() = 0;
    virtual Message* getResponse() = 0;
    virtual const Message* getRequest() const;
    virtual const Message* getResponse() const;

    // The request and the response now going to the client, typed; null where
    // there is none or the transaction carries no HTTP. Never throws. Asked once
    // per exchange by the connection's handler, so wrappers answer by asking the
    // exchange they wrap rather than by a type test.
    virtual const Request* httpRequest() const;
    virtual const Response* httpResponse() const;

    // The hand that decides whether a side still reads (0 client, 1 server), for a
    // transaction whose wrappers never change that answer and whose hand stays the
    // same for its whole life; null otherwise. A caller that asks on every piece
    // may keep it and ask it directly.
    virtual Flow* readingHand(int side);

    // The answers above that stay the same for the transaction's life, all at once.
    virtual ExchangeAnswers exchangeAnswers();

    // Whether what goes to the client in place of the server's answer is a block
    // page. A block page says the connection closes: nothing may follow it.
    virtual bool answersWithBlockPage() const;

    // Whether the transaction has stepped aside for good: from now on it passes both
    // directions on unchanged, looks at no further byte, and nothing that may still
    // happen (a verdict, a later request) can change that. Holding bytes is a
    // separate question: its hands' hasOutput answers it.
    virtual bool passesThroughForGood() const;
};

}  // namespace QOV
