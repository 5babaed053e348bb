// A policy wrapped around an inner transaction: once given one, its hands
// interpose on the inner transaction's hands.
#pragma once

#include <memory>

#include "webengine/Transaction.h"

namespace QOV {

class BusinessLogicTransaction : public Transaction {
  public:
    // Takes ownership of inner and deletes the inner transaction held before.
    virtual void chainTransaction(std::unique_ptr<Transaction> inner) = 0;
};

// A policy around one HTTP exchange that never changes when either side reads:
// its typed messages and reading hands are those of the exchange it wraps.
class ExchangePolicy : public BusinessLogicTransaction {
  public:
    const Request* httpRequest() const override;
    const Response* httpResponse() const override;
    Flow* readingHand(int side) override;

  protected:
    // The transaction wrapped, null before one is chained.
    virtual Transaction* wrapped() const = 0;
};

}  // namespace QOV
