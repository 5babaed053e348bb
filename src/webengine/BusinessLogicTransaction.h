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

}  // namespace QOV
