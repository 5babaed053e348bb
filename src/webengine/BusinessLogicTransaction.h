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

// For chainTransaction: given the inner transaction it holds already, a policy
// keeps it as it is and the second owner lets go of it instead of deleting it.
// Answers whether that was the case.
inline bool keepIfHeld(std::unique_ptr<Transaction>& inner, const Transaction* held) {
    if (inner.get() != held) return false;
    (void)inner.release();
    return true;
}

}  // namespace QOV
